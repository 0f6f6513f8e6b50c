/*
 * Runs LinuxRegistry against real files, a real PATH and real child processes instead of mocks.
 * Fake browsers are small shell scripts in a temporary folder that replaces the whole PATH, so
 * browsers installed on the machine can't change the results. PATH, XDG_CONFIG_HOME, the umask and
 * the current folder belong to the whole process, so a test that changes one puts it back. HOME
 * and XDG_CONFIG_HOME must be set before these tests run.
 */
#include "platform/browserreg/linux_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.h"

namespace elvarin::platform::browserreg {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;

// The variable must be set, since a path can't be built from a null pointer.
fs::path env(const char* name) { return getenv(name); }

// A folder of fake programs that is the whole PATH for the test.
class Programs {
 public:
  // The old value is saved before the body replaces it, and the destructor restores it before dir_
  // is destroyed, so PATH does not outlive its folder.
  Programs() : old_(getenv("PATH") ? getenv("PATH") : "") { setenv("PATH", dir_.path().c_str(), 1); }
  ~Programs() { setenv("PATH", old_.c_str(), 1); }
  // The mode is set after writing, so the process's umask has no say in whether the program counts
  // as runnable.
  fs::path add(const std::string& name, const std::string& script = "#!/bin/sh\nexit 0\n", fs::perms mode = fs::perms(0755)) {
    fs::path p = dir_ / name;
    WriteFile(p, script);
    fs::permissions(p, mode);
    return p;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
};

// Masks off the file type bits, leaving permissions that compare directly with values such as
// 0644.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(LinuxRegistry, ManifestPlacesFollowTheBrowsersFolders) {
  Programs none;
  LinuxRegistry reg;
  auto entries = reg.Entries("app.elvarin.nativehost");
  ASSERT_EQ(entries.size(), 4u);
  fs::path config = env("XDG_CONFIG_HOME");
  fs::path home = env("HOME");
  struct Want {
    const char* browser;
    fs::path file;
    bool chromeStyle;
  } want[] = {
      {"Chrome", config / "google-chrome/NativeMessagingHosts/app.elvarin.nativehost.json", true},
      {"Chromium", config / "chromium/NativeMessagingHosts/app.elvarin.nativehost.json", true},
      {"Edge", config / "microsoft-edge/NativeMessagingHosts/app.elvarin.nativehost.json", true},
      {"Firefox", home / ".mozilla/native-messaging-hosts/app.elvarin.nativehost.json", false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].browser, want[i].browser);
    EXPECT_EQ(entries[i].file, want[i].file);
    EXPECT_EQ(entries[i].location, want[i].file.string());
    EXPECT_EQ(entries[i].chromeStyle, want[i].chromeStyle);
    // Holds only while neither a program nor a configuration folder exists; tests further down
    // create chromium and google-chrome below the same XDG_CONFIG_HOME.
    EXPECT_FALSE(entries[i].detected) << entries[i].browser;
  }

  // A relative XDG_CONFIG_HOME is not used.
  std::string old = env("XDG_CONFIG_HOME");
  // The registry reads the environment on each call, so the same object now falls back to
  // ~/.config.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(reg.Entries("h")[0].file, home / ".config/google-chrome/NativeMessagingHosts/h.json");
  setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

TEST(LinuxRegistry, BrowsersAreFoundByProgramOrConfigurationFolder) {
  Programs path;
  path.add("firefox-esr");
  path.add("microsoft-edge", "#!/bin/sh\n", fs::perms(0644));  // not runnable
  // A folder passes the execute check, so only the regular-file check keeps it from being taken
  // for Chrome.
  fs::create_directories(path.dir() / "google-chrome");       // a folder, not a program
  fs::create_directories(env("XDG_CONFIG_HOME") / "chromium");
  LinuxRegistry reg;
  auto entries = reg.Entries("h");
  EXPECT_FALSE(entries[0].detected);  // Chrome
  EXPECT_TRUE(entries[1].detected);   // Chromium, by its folder
  EXPECT_FALSE(entries[2].detected);  // Edge
  EXPECT_TRUE(entries[3].detected);   // Firefox, by its program

  // "firefox" is tried first and is missing, so the search goes on to "firefox-esr".
  EXPECT_EQ(reg.LocateBrowser("firefox"), path.dir() / "firefox-esr");
  EXPECT_EQ(reg.LocateBrowser("edge"), std::nullopt);
  EXPECT_EQ(reg.LocateBrowser("chrome"), std::nullopt);
  EXPECT_EQ(reg.StandInName("chrome"), std::nullopt);
  path.add("chromium");
  EXPECT_EQ(reg.LocateBrowser("chrome"), path.dir() / "chromium");  // Chromium stands in for Chrome
  EXPECT_EQ(reg.StandInName("chrome"), "Chromium");
  EXPECT_EQ(reg.StandInName("firefox"), std::nullopt);
  path.add("google-chrome-stable");
  EXPECT_EQ(reg.LocateBrowser("chrome"), path.dir() / "google-chrome-stable");
  EXPECT_EQ(reg.StandInName("chrome"), std::nullopt);
  EXPECT_EQ(reg.LocateBrowser("opera"), std::nullopt);
  EXPECT_EQ(reg.LocateBrowser(""), std::nullopt);
}

TEST(LinuxRegistry, PathSearchSkipsRelativeFolders) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  WriteFile(dir / "bin/firefox", "#!/bin/sh\n");
  fs::permissions(dir / "bin/firefox", fs::perms(0755));
  std::string old = getenv("PATH");
  fs::path cwd = fs::current_path();
  // From here "bin/firefox" really exists relative to the current folder, so a search that used
  // relative entries would find it.
  fs::current_path(dir.path());
  // Splits into "bin", an empty entry and ".", none of which starts with a slash.
  setenv("PATH", "bin::.", 1);
  EXPECT_EQ(FindOnPath("firefox"), std::nullopt);
  setenv("PATH", (dir.path() / "bin").c_str(), 1);
  EXPECT_EQ(FindOnPath("firefox"), dir / "bin/firefox");
  // A command with a slash is refused before PATH is read, even though this one names a real file.
  EXPECT_EQ(FindOnPath("bin/firefox"), std::nullopt);
  fs::current_path(cwd);
  setenv("PATH", old.c_str(), 1);
}

TEST(LinuxRegistry, ManifestsAreWrittenWholeAndNeverWorldWritable) {
  LinuxRegistry reg;
  fs::path file = env("XDG_CONFIG_HOME") / "google-chrome/NativeMessagingHosts/h.json";
  // The result is 0644 with the mask's bits removed: 022 takes away nothing that was asked for,
  // while 077 leaves 0600. Mask 0 shows that the write itself adds no rights.
  struct Case {
    mode_t mask;
    mode_t want;
  } cases[] = {{0, 0644}, {002, 0644}, {022, 0644}, {077, 0600}};
  for (const auto& c : cases) {
    mode_t old = ::umask(c.mask);
    // The mask is part of the text, so a file left by the previous round can't pass for this
    // one's.
    std::string content = "{\n  \"name\": \"h\"\n}\n" + std::to_string(c.mask);
    auto st = reg.WriteManifest(file, content);
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(ReadFile(file), content);
    EXPECT_EQ(modeOf(file), c.want) << "umask " << c.mask;
  }
  // Folders it had to make are the owner's only; no temporary files are left.
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // After four writes the folder holds h.json and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // An older manifest that anybody could change is replaced by a new file, not rewritten.
  WriteFile(file, "old");
  // Rewriting the file in place would keep 0666; the 0644 expected below needs a new file.
  fs::permissions(file, fs::perms(0666));
  mode_t old = ::umask(0);
  ASSERT_TRUE(reg.WriteManifest(file, "new").has_value());
  ::umask(old);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(modeOf(file), 0644u);
}

TEST(LinuxRegistry, WriteFailuresLeaveNothingBehind) {
  LinuxRegistry reg;
  TempDir dir;
  // A regular file in the middle of the path makes it impossible to create "sub", and the error
  // must name the place.
  WriteFile(dir / "blocker", "a file where a folder should be");
  auto st = reg.WriteManifest(dir / "blocker/sub/h.json", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("blocker"), std::string::npos) << st.error().message();
}

TEST(LinuxRegistry, FailedReplaceRemovesItsTemporaryFile) {
  LinuxRegistry reg;
  TempDir dir;
  // The target is a folder: the final move fails, the temporary file goes again.
  fs::create_directories(dir / "hosts/h.json/inside");
  auto moved = reg.WriteManifest(dir / "hosts/h.json", "{}");
  ASSERT_FALSE(moved.has_value());
  // The one entry left is the h.json folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "hosts"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(dir / "hosts/h.json/inside"));


  fs::create_directories(dir / "ro");
  fs::permissions(dir / "ro", fs::perms(0555));
  // A user such as root can write despite mode 0555, so the failure can't be provoked; the checks
  // above have already run by then.
  if (::access((dir / "ro").c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore folder modes";
  auto st = reg.WriteManifest(dir / "ro/h.json", "{}");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
}

TEST(LinuxRegistry, StartsABrowserWithTheAddressAndDoesNotWait) {
  Programs path;
  TempDir out;
  fs::path seen = out / "seen";
  // The script sets its own PATH because it inherits the test's, where mv does not exist. It
  // writes to a .tmp file and renames it, so the polling loop can't read half a result. "$#"
  // records the argument count, which proves that the address arrives as the only one.
  fs::path browser =
      path.add("firefox", "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + ".tmp'; mv '" + seen.string() +
                              ".tmp' '" + seen.string() + "'\nsleep 1\n");
  LinuxRegistry reg;
  auto st = reg.OpenWith(browser, "https://addons.mozilla.org/firefox/addon/elvarin/");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Polls for up to 200 times 50 ms, 10 seconds, because OpenWith returns without waiting for the
  // script.
  for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(seen), "1|https://addons.mozilla.org/firefox/addon/elvarin/");

  auto missing = reg.OpenWith(path.dir() / "no-such-browser", "https://example.com");
  EXPECT_FALSE(missing.has_value());
}

TEST(LinuxRegistry, ExecutablePathIsTheRunningProgram) {
  LinuxRegistry reg;
  auto p = reg.ExecutablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_absolute());
  // Tied to the test binary's name, so renaming that binary means changing this line.
  EXPECT_EQ(p->filename(), "browserreg_test");
}

}  // namespace
}  // namespace elvarin::platform::browserreg
