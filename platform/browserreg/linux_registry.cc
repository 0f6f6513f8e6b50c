#include "platform/browserreg/linux_registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "core/fsutil/fsutil.h"

extern char** environ;

namespace elvarin::platform::browserreg {

namespace fs = std::filesystem;

namespace {

struct Known {
  const char* browser;
  const char* profile;  // below $XDG_CONFIG_HOME; Firefox keeps ~/.mozilla instead
  bool chromeStyle;
  std::initializer_list<const char*> commands;
};

const std::array<Known, 4> kBrowsers = {{
    {"Chrome", "google-chrome", true, {"google-chrome", "google-chrome-stable"}},
    {"Chromium", "chromium", true, {"chromium", "chromium-browser"}},
    {"Edge", "microsoft-edge", true, {"microsoft-edge", "microsoft-edge-stable"}},
    {"Firefox", nullptr, false, {"firefox", "firefox-esr"}},
}};

fs::path homeDir() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

fs::path configHome() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;  // relative values are to be ignored
  return homeDir() / ".config";
}

// The browser's own configuration folder and the folder it reads host manifests from.
std::pair<fs::path, fs::path> foldersOf(const Known& b) {
  if (b.profile == nullptr) {
    fs::path mozilla = homeDir() / ".mozilla";
    return {mozilla, mozilla / "native-messaging-hosts"};
  }
  fs::path profile = configHome() / b.profile;
  return {profile, profile / "NativeMessagingHosts"};
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

std::vector<BrowserEntry> LinuxRegistry::Entries(std::string_view hostName) {
  std::vector<BrowserEntry> out;
  for (const auto& b : kBrowsers) {
    auto [profile, hosts] = foldersOf(b);
    BrowserEntry e;
    e.browser = b.browser;
    e.file = hosts / (std::string(hostName) + ".json");
    e.location = e.file.string();
    e.chromeStyle = b.chromeStyle;
    e.detected = isDir(profile);
    for (const char* c : b.commands) e.detected = e.detected || FindOnPath(c).has_value();
    out.push_back(std::move(e));
  }
  return out;
}

Status LinuxRegistry::WriteManifest(const fs::path& file, std::string_view content) {
  // Asked for as 0644 and never more: whatever the process's file-creation mask, no other
  // user may change a file that names a program for the browser to run.
  return fsutil::AtomicWrite(file.string(), content, 0644);
}

// The manifest's place is all a Linux browser reads.
Status LinuxRegistry::Point(const BrowserEntry&) { return Ok(); }
bool LinuxRegistry::PointsAt(const BrowserEntry&) { return true; }
void LinuxRegistry::Unpoint(const BrowserEntry&) {}

std::optional<fs::path> LinuxRegistry::ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> LinuxRegistry::LocateBrowser(std::string_view id) {
  // Chromium reads the same store as Chrome, so it stands in for Chrome where Chrome is missing.
  static const std::initializer_list<const char*> kChrome = {"google-chrome", "google-chrome-stable", "chromium",
                                                             "chromium-browser"};
  static const std::initializer_list<const char*> kEdge = {"microsoft-edge", "microsoft-edge-stable"};
  static const std::initializer_list<const char*> kFirefox = {"firefox", "firefox-esr"};
  const std::initializer_list<const char*>* commands = id == "chrome"    ? &kChrome
                                                       : id == "edge"    ? &kEdge
                                                       : id == "firefox" ? &kFirefox
                                                                         : nullptr;
  if (commands == nullptr) return std::nullopt;
  for (const char* c : *commands) {
    if (auto p = FindOnPath(c)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxRegistry::StandInName(std::string_view id) {
  if (id != "chrome") return std::nullopt;
  auto program = LocateBrowser(id);
  if (program && program->filename().string().starts_with("chromium")) return "Chromium";
  return std::nullopt;
}

Status LinuxRegistry::OpenWith(const fs::path& program, std::string_view address) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // A session of its own, the standard streams on the null device, default signal handling.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = program.string();
  std::string arg(address);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error(std::strerror(rc)).WithCode(rc));
  // Someone has to collect the child when it ends; the caller never waits.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

std::optional<fs::path> FindOnPath(std::string_view command) {
  if (command.empty() || command.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative and empty entries would make the answer depend on the current folder.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / command;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace elvarin::platform::browserreg
