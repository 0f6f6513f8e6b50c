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

#include "core/base/bytes.h"

extern char** environ;

namespace elvarin::platform::browserreg {

namespace fs = std::filesystem;

namespace {

struct Known {
  const char* browser;
  const char* id;  // the browser-program id that finds it
  bool chromeStyle;
  std::initializer_list<const char*> commands;
};

const std::array<Known, 4> kBrowsers = {{
    {"Chrome", "chrome", true, {"google-chrome", "google-chrome-stable"}},
    {"Chromium", "chromium", true, {"chromium", "chromium-browser"}},
    {"Edge", "edge", true, {"microsoft-edge", "microsoft-edge-stable"}},
    {"Firefox", "firefox", false, {"firefox", "firefox-esr"}},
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
std::pair<fs::path, fs::path> foldersOf(std::string_view browser) {
  if (browser == "Firefox") {
    fs::path mozilla = homeDir() / ".mozilla";
    return {mozilla, mozilla / "native-messaging-hosts"};
  }
  fs::path profile = configHome() / (browser == "Chrome" ? "google-chrome" : browser == "Chromium" ? "chromium" : "microsoft-edge");
  return {profile, profile / "NativeMessagingHosts"};
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Error sysError(std::string_view what, const fs::path& p, int err) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(err)).WithCode(err);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)).WithCode(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Creates the missing folders of p, each for the owner only.
Status makeFolders(const fs::path& p) {
  if (p.empty() || isDir(p)) return Ok();
  ELV_TRY(makeFolders(p.parent_path()));
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", p, errno));
  return Ok();
}

void syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::vector<BrowserEntry> LinuxRegistry::Entries(std::string_view hostName) {
  std::vector<BrowserEntry> out;
  for (const auto& b : kBrowsers) {
    auto [profile, hosts] = foldersOf(b.browser);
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
  fs::path folder = file.parent_path();
  ELV_TRY(makeFolders(folder));
  ELV_ASSIGN(Bytes rnd, RandomBytes(8));
  fs::path tmp = folder / ("." + file.filename().string() + ".tmp-" + HexEncode(rnd));
  // Created for the owner only and then opened up to 0644 explicitly: the mask of the process
  // never decides who may change a file that names a program to run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("open", tmp, errno));
  Status st = Ok();
  if (::fchmod(fd, 0644) != 0) {
    st = Fail(sysError("chmod", tmp, errno));
  } else if (auto w = writeAll(fd, content); !w) {
    st = Fail(sysError("write", tmp, static_cast<int>(w.error().code())));
  } else if (::fsync(fd) != 0) {
    st = Fail(sysError("sync", tmp, errno));
  }
  if (::close(fd) != 0 && st) st = Fail(sysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), file.c_str()) != 0) st = Fail(sysError("rename", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  syncFolder(folder);
  return Ok();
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
