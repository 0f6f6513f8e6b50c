/*
 * Derives the data folder, the file paths in it and the per-user channel names from environment
 * variables, with the password database as a fallback, and makes the data folder private.
 * DataDir() is the root: the settings and vault paths, the socket's fallback place and
 * EnsureDataDir() all start from its text. The pipe and socket names share one recipe, so two
 * processes meet only when their user name and ELVARIN_DATA_DIR agree. Only EnsureDataDir()
 * creates or changes anything on disk.
 */
#include "core/paths/paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base/utf8.h"

namespace elvarin::paths {

namespace {

const char* env(const char* name) { return ::getenv(name); }

// An empty dir gives the bare name, which then resolves against the current folder. Normalising
// works on the text alone: "/xdg/./data/" with "Elvarin" gives "/xdg/data/Elvarin".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / std::string(name)).lexically_normal().string();
}

// The home folder: HOME when set and absolute, else the password database.
std::string homeDir() {
  if (const char* h = env("HOME"); h != nullptr && h[0] == '/') return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when the user has no entry, so both are tested. The
  // strings in pw point into buf and must be copied out before it goes.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/')
    return result->pw_dir;
  return {};
}

std::string loginName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_name != nullptr && result->pw_name[0] != '\0')
    return result->pw_name;
  return {};
}

// Length of the UTF-8 character at s[i]; an invalid byte counts as one character.
std::size_t charLength(std::string_view s, std::size_t i) {
  const std::size_t n = UTF8SequenceLength(s, i);
  return n == 0 ? 1 : n;
}

// Hashes the raw text, so "/x" and "/x/" give different suffixes; both programs must be given the
// same spelling. Unset gives no suffix, while set but empty still gives one.
std::string dataDirSuffix() {
  const char* d = env("ELVARIN_DATA_DIR");
  if (d == nullptr) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "-%08x", Fnv1a(d));
  return buf;
}

}  // namespace

std::string DataDir() {
  if (const char* d = env("ELVARIN_DATA_DIR"); d != nullptr) return d;
  if (const char* x = env("XDG_DATA_HOME"); x != nullptr && x[0] == '/') return joinPath(x, "Elvarin");
  std::string home = homeDir();
  // Joining onto an empty home would give a relative folder under the current one, so stop here.
  if (home.empty()) return {};
  return joinPath(home, ".local/share/Elvarin");
}

std::string SettingsPath() { return joinPath(DataDir(), kSettingsFile); }
std::string VaultPath() { return joinPath(DataDir(), kVaultFile); }

std::uint32_t Fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : bytes) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and change
    // the upper 24 bits too.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string NormaliseUserName(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  // i moves by bytes and count by characters, so the limit never splits a character. Each
  // character adds one ASCII byte, so the result is at most 64 bytes long.
  for (std::size_t i = 0; i < name.size() && count < 64; ++count) {
    std::size_t len = charLength(name, i);
    char c = name[i];
    // Plain ASCII ranges, unlike tolower(), don't depend on the locale.
    if (len == 1 && c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      out.push_back(c);
    else
      out.push_back('_');
    i += len;
  }
  return out;
}

std::string UserName() {
  if (const char* u = env("USERNAME"); u != nullptr) return u;
  std::string login = loginName();
  if (!login.empty()) return login;
  return "user";
}

std::string IPCPipeName() {
  return "\\\\.\\pipe\\elvarin-v1-" + NormaliseUserName(UserName()) + dataDirSuffix();
}

std::string IPCSocketPath() {
  std::string name = "elvarin-v1-" + NormaliseUserName(UserName()) + dataDirSuffix();
  if (const char* r = env("XDG_RUNTIME_DIR"); r != nullptr && r[0] == '/') return joinPath(r, name);
  return joinPath(DataDir(), name);
}

Status EnsureDataDir() {
  std::string dir = DataDir();
  if (dir.empty()) {
    // ELVARIN_DATA_DIR set to the empty text names the current folder, which is left as it is.
    if (env("ELVARIN_DATA_DIR") != nullptr) return Ok();
    return Fail(ErrDataDir,
                "Elvarin couldn’t find a folder for its data. Set HOME or ELVARIN_DATA_DIR and start "
                "Elvarin again.");
  }
  // Create every missing folder on the way with owner-only permissions.
  std::filesystem::path full = std::filesystem::path(dir).lexically_normal();
  std::filesystem::path walk;
  for (const auto& part : full) {
    walk /= part;
    if (part.empty() || part == "/") continue;
    // EEXIST also covers a plain file: in the middle of the path the next mkdir fails, and at the
    // end the S_ISDIR test below catches it. Parents that already exist keep their permissions.
    if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because building the message may overwrite errno.
      int e = errno;
      return Fail(Error(ErrDataDir, "Elvarin couldn’t create its data folder " + dir + ": " +
                                        std::strerror(e) + ".")
                      .WithCode(e));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int e = errno;
    return Fail(Error(ErrDataDir, "Elvarin couldn’t open its data folder " + dir + ": " +
                                      std::strerror(e) + ".")
                    .WithCode(e));
  }
  if (!S_ISDIR(st.st_mode))
    return Fail(ErrDataDir, "Elvarin can’t use " + dir + " as its data folder because it isn’t a folder.");
  // Tested before the chmod, which root could carry out on another user's folder.
  if (st.st_uid != ::geteuid())
    return Fail(ErrDataDir, "Elvarin can’t use its data folder " + dir +
                                " because another user owns it. Choose a folder of your own with "
                                "ELVARIN_DATA_DIR.");
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is reset as well as 0755.
  if ((st.st_mode & 07777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      int e = errno;
      return Fail(Error(ErrDataDir, "Elvarin couldn’t make its data folder " + dir +
                                        " private: " + std::strerror(e) + ".")
                      .WithCode(e));
    }
  }
  return Ok();
}

}  // namespace elvarin::paths
