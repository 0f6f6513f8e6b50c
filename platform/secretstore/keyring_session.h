// For tests: a private session bus with a real Secret Service (gnome-keyring-daemon) on it,
// its login keyring created and unlocked with a test password. Started by the test, stopped
// (both processes ended and waited for) when the object goes away. The bus address is put
// into DBUS_SESSION_BUS_ADDRESS of this process while the session lives.
#pragma once

#include <sys/types.h>

#include <string>

namespace elvarin::platform::secretstore {

class KeyringSession {
 public:
  enum class Service { kKeyring, kNone };
  // kNone: a bus on which nothing offers (or can be started to offer) a Secret Service.
  explicit KeyringSession(Service service = Service::kKeyring);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Empty when the session is up; otherwise why it could not be started.
  const std::string& failure() const { return failure_; }
  const std::string& address() const { return address_; }

  // Locks the default collection (as the desktop does when the screen locks), so that reads
  // need an unlock.
  bool LockDefaultCollection();

 private:
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
  std::string address_;
  std::string failure_;
  std::string configFile_;
};

}  // namespace elvarin::platform::secretstore
