// The stores over the system keyring: one keyring item per vault account for the Secret Key
// text, and one for the sealed biometric unlock blob when a biometric facility is at hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "app/secrets/store.h"
#include "platform/biometric/hello.h"
#include "platform/secretstore/keyring.h"

namespace elvarin::app {

inline constexpr ErrorKind ErrKeyringFailure{"keyring error"};
inline constexpr ErrorKind ErrBadSecretLength{"bad secret length"};
inline constexpr ErrorKind ErrBadUnlockKeyLength{"bad unlock key length"};
inline constexpr ErrorKind ErrNoUnlockKey{"no unlock key"};
inline constexpr ErrorKind ErrBadAccount{"bad account id"};
inline constexpr ErrorKind ErrHelloNotSetUp{"biometric not set up"};
inline constexpr ErrorKind ErrHelloUnavailable{"biometric unavailable"};

inline constexpr std::size_t kMaxStoredSecret = 2560;
inline constexpr const char kKeyringName[] = "keyring";
inline constexpr const char kBiometricName[] = "Windows Hello";

// Secret Key texts in the keyring. Its operations are serialised by its own lock.
class KeyringSecretStore : public SecretStore {
 public:
  explicit KeyringSecretStore(std::shared_ptr<platform::secretstore::Keyring> keyring);

  Status Delete(std::string_view account) override;
  Result<SecretString> Get(std::string_view account, bool allowPrompt) override;
  std::string Name() override { return kKeyringName; }
  Status Put(std::string_view account, std::string_view text) override;

  platform::secretstore::Keyring& keyring() { return *keyring_; }

 private:
  std::shared_ptr<platform::secretstore::Keyring> keyring_;
  std::mutex mu_;
};

// Secret Key texts plus the biometric unlock blob, sealed with the system's biometric key.
class KeyringBiometricStore : public BiometricStore {
 public:
  KeyringBiometricStore(std::shared_ptr<platform::secretstore::Keyring> keyring,
                        std::shared_ptr<platform::biometric::Hello> hello);

  Status Delete(std::string_view account) override { return secrets_.Delete(account); }
  Result<SecretString> Get(std::string_view account, bool allowPrompt) override {
    return secrets_.Get(account, allowPrompt);
  }
  std::string Name() override { return secrets_.Name(); }
  Status Put(std::string_view account, std::string_view text) override { return secrets_.Put(account, text); }

  Status BiometricDelete(std::string_view account) override;
  Result<SecretBytes> BiometricGet(std::string_view account) override;
  std::string BiometricName() override { return kBiometricName; }
  Status BiometricPut(std::string_view account, ByteView unlockKey) override;
  Status BiometricReady() override;

 private:
  Result<Bytes> readBiometricBlob(std::string_view account);
  Status writeBiometricBlob(std::string_view account, ByteView blob);
  Status deleteBiometricBlob(std::string_view account);

  KeyringSecretStore secrets_;
  std::shared_ptr<platform::biometric::Hello> hello_;
};

// The readiness answer is kept for 30 seconds, for the whole process.
using ReadinessClock = std::function<std::chrono::steady_clock::time_point()>;
void SetReadinessClockForTesting(ReadinessClock clock);  // nullptr restores the real clock
void ResetReadinessCacheForTesting();

}  // namespace elvarin::app
