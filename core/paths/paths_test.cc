/*
 * Checks folder precedence, channel names and the creation of the data folder by changing the real
 * process environment and working on real temporary folders. Each test owns an Env that puts the
 * variables back when it goes out of scope, so tests don't see each other's settings. The name
 * tests compare whole strings, which pins the format that both ends of the channel rely on. The
 * folder tests read permissions back from disk instead of trusting the returned status alone.
 */
#include "core/paths/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace elvarin::paths {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  // An empty optional means the variable was absent and is unset again. This keeps "unset" apart
  // from "set to empty", which the code under test treats differently.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first save counts; a second Set() of the same name would otherwise record the
    // test's own value as the old one.
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The mask keeps the permission and special bits and drops the file type, so results compare
// directly with 0700. If stat fails, the test is marked failed and the mode reads as 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDir, Precedence) {
  Env env;
  env.Set("ELVARIN_DATA_DIR", "relative/./dir/");
  EXPECT_EQ(DataDir(), "relative/./dir/");  // unchanged
  // Set but empty still wins over XDG_DATA_HOME and HOME, and the file names then stand alone
  // without a leading slash.
  env.Set("ELVARIN_DATA_DIR", "");
  EXPECT_EQ(DataDir(), "");
  EXPECT_EQ(SettingsPath(), "settings.json");
  EXPECT_EQ(VaultPath(), "vault.elvarin");

  env.Unset("ELVARIN_DATA_DIR");
  env.Set("XDG_DATA_HOME", "/xdg/data");
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(DataDir(), "/xdg/data/Elvarin");
  EXPECT_EQ(SettingsPath(), "/xdg/data/Elvarin/settings.json");
  // An empty or relative XDG_DATA_HOME is ignored, as the XDG rules say.
  for (std::string x : {"", "relative"}) {
    env.Set("XDG_DATA_HOME", x);
    EXPECT_EQ(DataDir(), "/home/someone/.local/share/Elvarin") << x;
  }
  env.Unset("XDG_DATA_HOME");
  EXPECT_EQ(VaultPath(), "/home/someone/.local/share/Elvarin/vault.elvarin");
  // Without HOME the password database names the home folder; never a temporary folder.
  env.Unset("HOME");
  // The result depends on the account that runs the test, so either an empty text or a path with
  // the right ending is accepted.
  std::string dir = DataDir();
  EXPECT_TRUE(dir.empty() || dir.ends_with("/.local/share/Elvarin")) << dir;
  EXPECT_FALSE(dir.starts_with("/tmp")) << dir;
}

TEST(PipeName, NormalisesTheUserName) {
  Env env;
  // With this variable unset there is no hash suffix, so the expected names end right after the
  // user part.
  env.Unset("ELVARIN_DATA_DIR");
  struct Case {
    std::string user, want;
  };
  // In the first row the two bytes \xC3\xBC form one character and give one "_", and the space
  // gives another: "b_ro_7".
  const std::vector<Case> cases = {
      {"B\xC3\xBCro 7", "b_ro_7"},
      {"ADMIN", "admin"},
      {"a.b-c", "a_b_c"},
      {"", ""},
      {"z09", "z09"},
      {"\xFF\xFE" "x", "__x"},                     // each invalid byte is one character
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "__"},      // one "_" per character, not per byte
  };
  for (const Case& c : cases) {
    env.Set("USERNAME", c.user);
    EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-" + c.want) << c.user;
  }
  env.Set("USERNAME", std::string(70, 'Q'));
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-" + std::string(64, 'q'));
  // The literal is split because "bcd" are hex digits and would be read as part of \xA9. The 63
  // letters and the two-byte character fill the 64 places, so "bcd" is cut off; a limit in bytes
  // would have split the character.
  env.Set("USERNAME", std::string(63, 'a') + "\xC3\xA9" "bcd");
  EXPECT_EQ(NormaliseUserName(std::string(63, 'a') + "\xC3\xA9" "bcd"), std::string(63, 'a') + "_");
}

TEST(PipeName, DataFolderSuffix) {
  Env env;
  env.Set("USERNAME", "ann");
  // Hashing no bytes leaves the FNV starting value, so the suffix is present even for an empty
  // folder name.
  env.Set("ELVARIN_DATA_DIR", "");
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-ann-811c9dc5");
  env.Set("ELVARIN_DATA_DIR", "a");
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-ann-e40c292c");  // FNV-1a("a")
  env.Set("ELVARIN_DATA_DIR", "foobar");
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-ann-bf9cf968");  // FNV-1a("foobar")
  env.Set("USERNAME", "");
  env.Unset("ELVARIN_DATA_DIR");
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-");
}

TEST(PipeName, WithoutUSERNAMEUsesTheLoginName) {
  Env env;
  env.Unset("USERNAME");
  env.Unset("ELVARIN_DATA_DIR");
  struct passwd* pw = ::getpwuid(::geteuid());
  // Worked out from the running account, so the test holds for whatever login it has; an account
  // without an entry gets "user".
  std::string want = pw ? NormaliseUserName(pw->pw_name) : "user";
  EXPECT_EQ(IPCPipeName(), "\\\\.\\pipe\\elvarin-v1-" + want);
}

TEST(SocketPath, RuntimeFolderElseDataFolder) {
  Env env;
  env.Set("USERNAME", "Ann");
  env.Set("ELVARIN_DATA_DIR", "/data/x");
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  // Normalised names hold no "-", so the last one in the pipe name starts the hash suffix.
  std::string suffix = IPCPipeName().substr(IPCPipeName().rfind('-'));
  EXPECT_EQ(IPCSocketPath(), "/run/user/1000/elvarin-v1-ann" + suffix);
  env.Unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(IPCSocketPath(), "/data/x/elvarin-v1-ann" + suffix);
  // Removing the override changes two things at once: the folder now comes from XDG_DATA_HOME, and
  // the suffix disappears.
  env.Unset("ELVARIN_DATA_DIR");
  env.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(IPCSocketPath(), "/xdg/Elvarin/elvarin-v1-ann");
}

TEST(EnsureDataDir, CreatesPrivateFoldersWithParents) {
  testing::TempDir tmp;
  Env env;
  fs::path dir = tmp / "a/b/Elvarin";
  env.Set("ELVARIN_DATA_DIR", dir.string());
  // Under this umask a folder made with the usual 0777 would end up as 0755, so finding 0700 shows
  // that the code asks for it, for the parents as well.
  mode_t old = ::umask(022);
  ASSERT_TRUE(EnsureDataDir());
  ::umask(old);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(tmp / "a"), 0700);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700);
  ASSERT_TRUE(EnsureDataDir());  // again: nothing changes
  EXPECT_EQ(modeOf(dir), 0700);
}

TEST(EnsureDataDir, NarrowsAWideFolderOfOurOwn) {
  testing::TempDir tmp;
  Env env;
  fs::path dir = tmp / "wide";
  // The mode given here is cut down by the umask, so the chmod that follows is needed to get a
  // full 0777.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  env.Set("ELVARIN_DATA_DIR", dir.string());
  ASSERT_TRUE(EnsureDataDir());
  EXPECT_EQ(modeOf(dir), 0700);
}

TEST(EnsureDataDir, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  testing::TempDir tmp;
  Env env;
  fs::path dir = tmp / "theirs";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  env.Set("ELVARIN_DATA_DIR", dir.string());
  // As root the chmod would succeed, so only the ownership test stands in its way; the unchanged
  // 0755 below shows that it ran first.
  auto st = EnsureDataDir();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDataDir));
  EXPECT_NE(st.error().message().find("another user owns it"), std::string::npos);
  EXPECT_EQ(modeOf(dir), 0755);  // left alone
}

TEST(EnsureDataDir, RefusesAFile) {
  testing::TempDir tmp;
  Env env;
  testing::WriteFile(tmp / "file", "x");
  env.Set("ELVARIN_DATA_DIR", (tmp / "file").string());
  EXPECT_FALSE(EnsureDataDir());
  // The refusal comes from a different step here: "file" passes as already existing, then mkdir of
  // "below" fails because its parent isn't a folder. The case above gets past mkdir and fails the
  // folder test.
  env.Set("ELVARIN_DATA_DIR", (tmp / "file/below").string());
  EXPECT_FALSE(EnsureDataDir());
}

}  // namespace
}  // namespace elvarin::paths
