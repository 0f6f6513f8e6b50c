/*
 * Collects candidate backup folders by reading what the sync clients and the kernel already
 * record. CurrentEnvironment gathers the home folder, login name and paths to search; small
 * parsers turn configuration files and the mount table into paths; PlatformPlaces tests them and
 * pushes them in its fixed order. A file that cannot be read counts the same as a client that is
 * not installed. The same folder may be pushed more than once, so the functions that serve callers
 * pass the list through DedupePlaces.
 */
#include "platform/drives/places.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::platform::drives {
namespace {

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDir(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out = a;
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Reads to the end of the stream and not by file size, because files under /proc report a size of
// zero. An empty file succeeds with an empty text; a text over the limit gives false although out
// has been filled.
bool readText(const std::string& path, std::string& out, std::size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return out.size() <= limit;
}

// Drops the carriage return of files with Windows line ends: "a\r\nb" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// With home "/home/ann", "~/Sync" becomes "/home/ann/Sync". A form such as "~bob/Sync" is returned
// unchanged.
std::string expandHome(const std::string& p, const std::string& home) {
  if (p == "~") return home;
  if (p.starts_with("~/") && !home.empty()) return join(home, p.substr(2));
  return p;
}

// The onedrive client's configured folder ("sync_dir" in ~/.config/onedrive/config).
std::vector<std::string> oneDrivePaths(const std::string& home) {
  std::vector<std::string> out;
  std::string text;
  if (!home.empty() && readText(join(home, ".config/onedrive/config"), text)) {
    for (const auto& raw : lines(text)) {
      std::string line = trim(raw);
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      // The key is compared whole after trimming, so a longer key that merely contains sync_dir
      // does not match.
      if (eq == std::string::npos || trim(line.substr(0, eq)) != "sync_dir") continue;
      std::string value = trim(line.substr(eq + 1));
      // The length check keeps a lone quote character from being taken as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) out.push_back(expandHome(value, home));
    }
  }
  // The default folder is a candidate even when the configuration names another; add() drops it if
  // it does not exist.
  if (!home.empty()) out.push_back(join(home, "OneDrive"));
  return out;
}

// The folders a Nextcloud or ownCloud desktop client keeps in step: every "...\localPath="
// line of its configuration file.
std::vector<std::string> syncClientPaths(const std::string& home, const char* configFile, const char* defaultName) {
  std::vector<std::string> out;
  std::string text;
  if (!home.empty() && readText(join(home, configFile), text)) {
    for (const auto& raw : lines(text)) {
      auto eq = raw.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(std::string_view(raw).substr(0, eq));
      // Keys look like 0\Folders\1\localPath, so matching the end accepts any account and folder
      // number. The backslash in the suffix keeps out longer names that happen to end in
      // localPath.
      if (!key.ends_with("\\localPath")) continue;
      std::string value = trim(std::string_view(raw).substr(eq + 1));
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      if (!value.empty()) out.push_back(expandHome(value, home));
    }
  }
  if (!home.empty()) out.push_back(join(home, defaultName));
  return out;
}

// major and minor form the device number that PlatformPlaces compares with the home folder's. The
// mount point is held with its escapes already undone.
struct Mount {
  unsigned major = 0, minor = 0;
  std::string point;
  std::string fstype;
};

// Undoes the octal escapes (\040 for a space and so on) of a mountinfo field.
std::string unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash, otherwise it is kept as an ordinary character.
    // For \040 the sum is 0*64 + 4*8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Together with the loop's own step this passes all four characters of the escape.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<Mount> readMounts(const std::string& path) {
  std::vector<Mount> out;
  std::string text;
  if (!readText(path, text, 16 << 20)) return out;
  for (const auto& line : lines(text)) {
    // Splitting at white space works because the kernel writes spaces inside paths as \040;
    // unescape must therefore come after the split.
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    // id parent major:minor root mount-point options [optional...] - fstype source super
    if (f.size() < 10) continue;
    // The number of optional fields varies and may be zero, so the dash has to be searched for.
    // Six fixed fields come before them, which makes index 6 its earliest position; starting there
    // also keeps an earlier field from being mistaken for it.
    auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || dash + 1 == f.end()) continue;
    Mount m;
    if (sscanf(f[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.point = unescape(f[4]);
    m.fstype = *(dash + 1);
    out.push_back(std::move(m));
  }
  return out;
}

// Cloud folders use one text for both leading fields. Removable drives need two different ones, so
// PlatformPlaces pushes those directly.
void add(std::vector<backup::Place>& out, const std::string& path, const std::string& name, std::string_view kind) {
  if (isDir(path)) out.push_back({name, name, path, std::string(kind)});
}

}  // namespace

std::vector<std::string> DropboxPaths(const std::string& home) {
  std::vector<std::string> out;
  std::string text;
  if (home.empty() || !readText(join(home, ".dropbox/info.json"), text)) return out;
  auto doc = strictjson::ParseValue(text);
  if (!doc || !doc->IsObject()) return out;
  // Every member must be an account record; "path" must be a text where it is given.
  for (const auto& m : doc->Members()) {
    // A null account is passed over, but a member of another type, such as "extra": 5, voids the
    // whole file, including the good paths in it.
    if (m.value.IsNull()) continue;
    if (!m.value.IsObject()) return {};
    const auto* p = m.value.Find("path");
    if (p != nullptr && !p->IsString() && !p->IsNull()) return {};
  }
  // The fixed list decides the order, whatever the order in the file.
  for (const char* account : {"personal", "business"}) {
    const auto* a = doc->Find(account);
    const auto* p = a != nullptr ? a->Find("path") : nullptr;
    if (p != nullptr && p->IsString() && !p->Text().empty()) out.push_back(p->Text());
  }
  return out;
}

Environment CurrentEnvironment() {
  Environment env;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // found stays null when there is no entry or it does not fit in buf. The strings in pw point
  // into buf, so they are copied into env before this function returns.
  getpwuid_r(getuid(), &pw, buf, sizeof buf, &found);
  if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') {
    env.home = h;
  } else if (found != nullptr && found->pw_dir != nullptr) {
    env.home = found->pw_dir;
  }
  // The login name prefers the password database and falls back to USER, the reverse of the order
  // used for the home folder.
  if (found != nullptr && found->pw_name != nullptr) {
    env.user = found->pw_name;
  } else if (const char* u = getenv("USER")) {
    env.user = u;
  }
  if (const char* r = getenv("XDG_RUNTIME_DIR")) env.runtimeDir = r;
  return env;
}

std::vector<backup::Place> PlatformPlaces(const Environment& env) {
  std::vector<backup::Place> out;
  const std::string& home = env.home;
  // Read once and used three times below: for the two FUSE clients and for the removable drives.
  auto mounts = readMounts(env.mountinfo);

  for (const auto& p : oneDrivePaths(home)) add(out, p, "OneDrive", backup::kCloud);
  for (const auto& m : mounts)
    if (m.fstype == "fuse.onedriver") add(out, m.point, "OneDrive", backup::kCloud);

  for (const auto& p : DropboxPaths(home)) add(out, p, "Dropbox", backup::kCloud);
  // This folder is often the one info.json names too, and then appears twice until the list is
  // de-duplicated.
  if (!home.empty()) add(out, join(home, "Dropbox"), "Dropbox", backup::kCloud);

  for (const auto& p : syncClientPaths(home, ".config/Nextcloud/nextcloud.cfg", "Nextcloud"))
    add(out, p, "Nextcloud", backup::kCloud);
  for (const auto& p : syncClientPaths(home, ".config/ownCloud/owncloud.cfg", "ownCloud"))
    add(out, p, "ownCloud", backup::kCloud);

  if (!home.empty()) {
    add(out, join(home, "Google Drive"), "Google Drive", backup::kCloud);
    add(out, join(home, "GoogleDrive"), "Google Drive", backup::kCloud);
  }
  for (const auto& m : mounts)
    if (m.fstype == "fuse.google-drive-ocamlfuse") add(out, m.point, "Google Drive", backup::kCloud);
  // GNOME Online Accounts mounts Google Drive through GVfs.
  if (!env.runtimeDir.empty()) {
    std::vector<std::string> gvfs;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable gvfs folder from throwing; the loop then
    // simply ends.
    for (auto it = std::filesystem::directory_iterator(join(env.runtimeDir, "gvfs"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("google-drive:")) gvfs.push_back(it->path().string());
    }
    // Directory iteration has no defined order, so sorting keeps the result the same from call to
    // call.
    std::sort(gvfs.begin(), gvfs.end());
    for (const auto& p : gvfs) add(out, p, "Google Drive", backup::kCloud);
  }

  // Removable drives: the mounts one level below the desktop's media folders, unless they
  // are the file system the home folder is on (that is the computer itself).
  std::vector<std::string> roots = env.mediaRoots;
  if (roots.empty() && !env.user.empty()) roots = {"/run/media/" + env.user, "/media/" + env.user};
  struct stat homeSt;
  bool haveHome = !home.empty() && stat(home.c_str(), &homeSt) == 0;
  std::vector<std::pair<std::string, std::string>> removable;  // name, path
  for (const auto& m : mounts) {
    // Compares device numbers and not paths, so a second mount of the home file system is also
    // left out. When the home folder is unknown or cannot be read, no mount is excluded here.
    if (haveHome && makedev(m.major, m.minor) == homeSt.st_dev) continue;
    for (const auto& root : roots) {
      auto rel = backup::Within(root, m.point);
      // Under /run/media/ann, a mount at "USB STICK" is kept, while "USB STICK/sub" has a slash
      // and is skipped.
      if (!rel || *rel == "." || rel->find('/') != std::string::npos) continue;
      // The mount table can list one mount point several times, for instance when something is
      // mounted over it.
      if (std::none_of(removable.begin(), removable.end(), [&](auto& r) { return r.second == m.point; }))
        removable.emplace_back(*rel, m.point);
    }
  }
  // Pairs compare by name first and by path second, so drives with equal names still have a fixed
  // order.
  std::stable_sort(removable.begin(), removable.end());
  for (const auto& [name, path] : removable) {
    if (isDir(path)) out.push_back({"External drive (" + name + ")", name, path, std::string(backup::kExternal)});
  }
  return out;
}

std::vector<backup::Place> CurrentPlaces() { return backup::DedupePlaces(PlatformPlaces(CurrentEnvironment())); }

std::vector<backup::FolderSuggestion> BackupFolderSuggestions() {
  return backup::BackupFolderSuggestions(CurrentPlaces());
}

// Reads the environment once, so that the home folder and the places used for the label belong
// together.
backup::FolderDescription DescribeFolder(std::string_view path) {
  Environment env = CurrentEnvironment();
  return backup::DescribeIn(path, env.home, backup::DedupePlaces(PlatformPlaces(env)));
}

}  // namespace elvarin::platform::drives
