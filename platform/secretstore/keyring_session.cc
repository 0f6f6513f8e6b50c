/*
 * Starts a private dbus-daemon and, unless the caller wants a bare bus, a gnome-keyring-daemon on
 * it, and ends both again. The constructor works in strict order: it reads the bus address from
 * the daemon's output, exports it to the environment, starts the keyring daemon, which inherits
 * it, and polls until the service name has an owner. A step that fails leaves its reason in
 * failure_ and ends the construction, and the destructor cleans up whatever had been started by
 * then.
 */
#include "platform/secretstore/keyring_session.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace elvarin::platform::secretstore {
namespace {

constexpr const char kTestPassword[] = "testpw";

// Returns the child's pid, or -1 when fork fails. A negative descriptor means the null device;
// standard error goes there in either case.
pid_t spawn(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdinFd >= 0) dup2(stdinFd, 0);
  if (stdoutFd >= 0) dup2(stdoutFd, 1);
  int devnull = open("/dev/null", O_RDWR);
  if (stdinFd < 0) dup2(devnull, 0);
  if (stdoutFd < 0) dup2(devnull, 1);
  dup2(devnull, 2);
  // This also closes the child's copies of the pipe ends. If the keyring daemon kept the write end
  // of its own password pipe, it would never see end of file on its input.
  for (int fd = 3; fd < 256; ++fd) close(fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Asks with SIGTERM and polls 200 times at 10 ms, about 2 s, before SIGKILL. The pid becomes -1,
// so a second stop does nothing, as when the constructor has already stopped a bus that failed.
// The first check matters because kill(-1) would signal every process it may.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A failed call or one that takes over 2000 ms counts as not owned, so the caller can simply ask
// again.
bool nameOwned(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A session bus that knows no services to start on demand.
constexpr const char kBareBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

KeyringSession::KeyringSession(Service service) {
  std::vector<std::string> busArgs = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
  if (service == Service::kNone) {
    char name[] = "/tmp/elvarin-bus-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      failure_ = "cannot write the bus configuration";
      return;
    }
    ssize_t w = write(fd, kBareBusConfig, sizeof kBareBusConfig - 1);
    (void)w;
    close(fd);
    // Remembered so that the destructor can delete the file; it stays empty for a session with the
    // keyring.
    configFile_ = name;
    busArgs = {"dbus-daemon", "--config-file=" + configFile_, "--nofork", "--print-address=1"};
  }
  int out[2];
  if (pipe(out) != 0) {
    failure_ = "pipe failed";
    return;
  }
  bus_ = spawn(busArgs, -1, out[1]);
  // The parent's write end must be closed before reading. Otherwise a daemon that dies without
  // printing would leave the read waiting forever instead of giving end of file and an empty line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  if (line.empty()) {
    failure_ = "dbus-daemon did not start";
    stop(bus_);
    return;
  }
  address_ = line;
  // Must precede the spawn of the keyring daemon, which finds the bus through this variable, as
  // does libsecret in this process.
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (service == Service::kNone) return;

  int in[2];
  if (pipe(in) != 0) {
    failure_ = "pipe failed";
    return;
  }
  keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  close(in[0]);
  ssize_t w = write(in[1], kTestPassword, sizeof kTestPassword - 1);
  (void)w;
  // End of file marks the end of the password, which is sent without a newline or terminating
  // zero.
  close(in[1]);

  // A connection of its own for polling, closed below, so libsecret's shared one is not involved.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) {
    failure_ = "cannot connect to the test bus";
    return;
  }
  bool up = false;
  // Up to 500 tries 20 ms apart, so at least 10 s before giving up.
  for (int i = 0; i < 500 && !up; ++i) {
    up = nameOwned(bus, "org.freedesktop.secrets");
    if (!up) usleep(20000);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!up) failure_ = "gnome-keyring-daemon did not come up";
}

KeyringSession::~KeyringSession() {
  // Drop libsecret's shared connection first, so that nothing in this process is still
  // talking to the bus when it goes away.
  secret_service_disconnect();
  // The keyring daemon goes before the bus it is connected to.
  stop(keyring_);
  stop(bus_);
  if (!configFile_.empty()) unlink(configFile_.c_str());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool KeyringSession::LockDefaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  bool ok = false;
  if (collection != nullptr) {
    // A one-element list on the stack, so there is nothing to free. The call returns how many
    // objects were locked; zero, like a missing default collection, gives false.
    GList objects = {collection, nullptr, nullptr};
    ok = secret_service_lock_sync(service, &objects, nullptr, nullptr, nullptr) > 0;
    g_object_unref(collection);
  }
  g_object_unref(service);
  return ok;
}

}  // namespace elvarin::platform::secretstore
