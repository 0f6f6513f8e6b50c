/*
 * Tests the folder installer on a throwaway install folder, and the real restart helper with
 * forked processes. The fixture builds a running version 0.11.1 and a staging folder for 0.12.0,
 * which the tests zip, spoil or leave as it is and hand to Install(). Its installer records
 * restarts instead of arming them. Refusals are mostly judged by two things: where "current" leads
 * and which entries remain in the install folder. The RestartAfterExit tests fork a child to arm
 * the restart, since it fires when the arming process ends.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/install/install.h"
#include "tests/support/temp_dir.h"

namespace elvarin::platform::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using elvarin::testing::ReadFile;
using elvarin::testing::WriteFile;

// Runs a shell command line; true when it exits with status 0.
bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A shell script stands in for the program: it can be started, and its text tells the versions
// apart.
void writeProgram(const fs::path& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// Drops the file type bits, so the result compares directly with values such as 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Polls until the file exists or the time is up, and returns an empty string in the latter case,
// so the caller's comparison fails instead of hanging. The file is read as soon as it appears, so
// its writer should put it in place complete.
std::string waitForFile(const fs::path& p, std::chrono::milliseconds most = 10s) {
  auto end = std::chrono::steady_clock::now() + most;
  while (!fs::exists(p) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return fs::exists(p) ? ReadFile(p) : std::string();
}

class FolderInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "opt/elvarin";
    fs::create_directories(root_ / "elvarin-0.11.1");
    fs::create_directories(dir_ / "dpkg");
    writeProgram(root_ / "elvarin-0.11.1/elvarin", "echo 0.11.1\n");
    WriteFile(root_ / "elvarin-0.11.1/elvarin-native-host", "old host");
    // The target is relative, as Install() makes it too.
    fs::create_directory_symlink("elvarin-0.11.1", root_ / "current");
    // The new version's folder, as a release is made: files and a folder, zipped by zip.
    stage_ = dir_ / "stage";
    fs::create_directories(stage_ / "share/doc");
    writeProgram(stage_ / "elvarin", "echo 0.12.0\n");
    writeProgram(stage_ / "elvarin-native-host", "echo host\n");
    WriteFile(stage_ / "share/doc/notes.txt", "Release notes\n");
    ::chmod((stage_ / "share/doc/notes.txt").c_str(), 0644);
  }

  // By default the program is reached through "current", as in a real start. The package lists
  // come from the test's own folder, so the machine's dpkg has no say.
  FolderInstaller installer(fs::path program = {}) {
    FolderInstaller::Options o;
    o.program = program.empty() ? root_ / "current/elvarin" : program;
    o.package_lists = dir_ / "dpkg";
    // Records the path before deciding whether to refuse. The default PendingRestart holds no
    // descriptor, so no process waits and nothing is started.
    o.arm_restart = [this](const fs::path& p) -> Result<PendingRestart> {
      restarts_.push_back(p);
      if (refuseRestart_) return Fail(ErrInstall, "fork: Resource temporarily unavailable");
      return PendingRestart();
    };
    return FolderInstaller(o);
  }

  // zip's own archive of the staging folder (extra arguments before the archive name).
  Bytes zipStage(const std::string& options = "") {
    fs::path out = dir_ / "new.zip";
    // zip adds to an archive that already exists, so one from an earlier call must go first.
    fs::remove(out);
    // Running inside the staging folder puts the program at the top level of the archive, where
    // unpack() looks for it.
    EXPECT_TRUE(sh("cd '" + stage_.string() + "' && zip -q -r -X " + options + " '" + out.string() + "' ."));
    return ToBytes(ReadFile(out));
  }

  // An archive with the given member names, made by Python's zipfile (which writes any name).
  Bytes pythonZip(const std::vector<std::string>& names) {
    fs::path out = dir_ / "crafted.zip";
    std::string list;
    for (const auto& n : names) list += "'" + n + "',";
    // Names pass through shell quotes and a Python string, so four backslashes in the C++ source
    // reach Python as one. The program is added after the listed names, so a refusal is not owed
    // to a missing program. The -W ignore option silences Python's warning about duplicate names.
    EXPECT_TRUE(sh("/usr/bin/python3 -W ignore -c \"import zipfile; z = zipfile.ZipFile('" + out.string() +
                   "', 'w'); [z.writestr(n, 'x') for n in [" + list + "]]; z.writestr('elvarin', '#!/bin/sh'); z.close()\""));
    return ToBytes(ReadFile(out));
  }

  // Gives the link's stored text, not the resolved path, so a test can tell a relative target from
  // an absolute one.
  std::string current() { return fs::read_symlink(root_ / "current").string(); }
  // Includes dot names, so a temporary folder left behind shows up; sorted because the iteration
  // order is unspecified.
  std::vector<std::string> rootEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  elvarin::testing::TempDir dir_;
  fs::path root_;
  fs::path stage_;
  std::vector<fs::path> restarts_;
  bool refuseRestart_ = false;
};

TEST_F(FolderInstallerTest, UnpacksBesideAndSwitches) {
  // Both folders must be gone at the end: the first matches the version prefix, the second the
  // same prefix after a dot.
  fs::create_directories(root_ / "elvarin-0.10.0");  // an earlier version, no longer needed
  fs::create_directories(root_ / ".elvarin-0.11.0-Ab12Cd");  // an interrupted try
  auto inst = installer();
  ASSERT_TRUE(inst.CanInstall());
  auto st = inst.Install(zipStage(), "0.12.0");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(current(), "elvarin-0.12.0");  // relative, so the folder can move
  fs::path next = root_ / "elvarin-0.12.0";
  EXPECT_EQ(ReadFile(next / "elvarin"), "#!/bin/sh\necho 0.12.0\n");
  EXPECT_EQ(ReadFile(next / "share/doc/notes.txt"), "Release notes\n");
  // The staged files have modes 0755 and 0644, yet arrive as 0700 and 0600: the execute bit is
  // taken over, access for others is not.
  EXPECT_EQ(modeOf(next), 0700u);
  EXPECT_EQ(modeOf(next / "elvarin"), 0700u);
  EXPECT_EQ(modeOf(next / "elvarin-native-host"), 0700u);
  EXPECT_EQ(modeOf(next / "share"), 0700u);
  EXPECT_EQ(modeOf(next / "share/doc/notes.txt"), 0600u);
  // The running version stays until the next update; older ones and leftovers go.
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"current", "elvarin-0.11.1", "elvarin-0.12.0"}));
  EXPECT_EQ(ReadFile(root_ / "elvarin-0.11.1/elvarin-native-host"), "old host");
  // The root is resolved because place() works from the canonical path, while "current" stays in
  // the path so that it leads to the new version.
  EXPECT_EQ(restarts_, std::vector<fs::path>{fs::canonical(root_) / "current/elvarin"});
}

// Runs broken archives through one installer and the same version, so leftovers of one case would
// show in its folder listing. The intact archive at the end must then install.
TEST_F(FolderInstallerTest, BadPackagesChangeNothing) {
  Bytes good = zipStage();
  // Stored without compression, a file's bytes can be changed in place: its checksum fails.
  Bytes stored = zipStage("-0");
  std::size_t at = std::string(stored.begin(), stored.end()).find("echo 0.12.0");
  ASSERT_NE(at, std::string::npos);
  // Turns the "e" of "echo" (0x65) into "d" (0x64). The size stays the same, so the archive still
  // opens and the stored checksum no longer fits.
  stored[at] ^= 1;
  fs::remove(stage_ / "elvarin");
  Bytes noProgram = zipStage();
  // Puts the program back so that the next archive is refused for its link and not for a missing
  // program.
  writeProgram(stage_ / "elvarin", "echo 0.12.0\n");
  fs::create_symlink("/etc/passwd", stage_ / "link");
  // With -y zip stores the link itself; without it, the file it leads to would be packed.
  Bytes withLink = zipStage("-y");
  // want is searched for as a part of the message, since the end may hold libzip's own text. The
  // "twice" case expects the message for an unreadable archive, not the one file() gives on
  // EEXIST. In "file and folder" the order counts: "x" becomes a file first, then "x/y" needs it
  // as a folder.
  struct Case {
    std::string name;
    Bytes archive;
    std::string want;
  } cases[] = {
      {"not an archive", ToBytes("PK\x03\x04 nothing like a zip"), "the update package cannot be read: "},
      {"damaged member", stored, "the update package cannot be read"},
      {"no program", noProgram, "the update package holds no program file \"elvarin\""},
      {"symbolic link", withLink, "the update package holds \"link\", which is neither a file nor a folder"},
      {"parent folder", pythonZip({"../evil"}), "the update package holds the unsafe name \"../evil\""},
      {"absolute name", pythonZip({"/tmp/evil"}), "the update package holds the unsafe name \"/tmp/evil\""},
      {"dot part", pythonZip({"a/./b"}), "the update package holds the unsafe name \"a/./b\""},
      {"backslash", pythonZip({"a\\\\..\\\\b"}), "the update package holds the unsafe name"},
      {"twice", pythonZip({"x", "x"}), "the update package cannot be read"},
      {"file and folder", pythonZip({"x", "x/y"}), "the update package holds \"x\" both as a file and a folder"},
  };
  auto inst = installer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = inst.Install(c.archive, "0.12.0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrInstall));
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    EXPECT_EQ(current(), "elvarin-0.11.1");
    // Neither the temporary folder nor "elvarin-0.12.0" may remain.
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{"current", "elvarin-0.11.1"}));
  }
  EXPECT_TRUE(restarts_.empty());
  ASSERT_TRUE(inst.Install(good, "0.12.0"));
}

// The refusal comes after the new folder has its final name but before the link is switched, so
// Install() has to remove that folder again. The message of the restart helper must arrive
// unchanged.
TEST_F(FolderInstallerTest, RestartThatCannotBeArrangedChangesNothing) {
  refuseRestart_ = true;
  auto inst = installer();
  auto st = inst.Install(zipStage(), "0.12.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fork: Resource temporarily unavailable");
  EXPECT_EQ(current(), "elvarin-0.11.1");
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"current", "elvarin-0.11.1"}));
}

TEST_F(FolderInstallerTest, VersionsThatCannotNameTheFolder) {
  auto inst = installer();
  Bytes archive = zipStage();
  // The first three fail the name check; "0.11.1" is a fine name but belongs to the running
  // version, which must not be replaced.
  for (std::string v : {"", "../x", "a/b", "0.11.1"}) {
    auto st = inst.Install(archive, v);
    ASSERT_FALSE(st) << v;
    EXPECT_EQ(current(), "elvarin-0.11.1");
  }
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"current", "elvarin-0.11.1"}));
}

TEST_F(FolderInstallerTest, CopiesItCannotUpdate) {
  std::string package = "this copy of Elvarin came with a system package, so its updates come from the package manager";
  // Listed by dpkg as a file of the package "elvarin".
  WriteFile(dir_ / "dpkg/elvarin:amd64.list",
            "/.\n/opt\n" + fs::canonical(root_ / "current/elvarin").string() + "\n");
  auto st = installer().CanInstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), package);
  fs::remove(dir_ / "dpkg/elvarin:amd64.list");
  // Anything under /usr is the package manager's.
  st = installer("/usr/bin/env").CanInstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), package);
  // Install() makes the same check as CanInstall() before it touches the archive.
  EXPECT_FALSE(installer("/usr/bin/env").Install(zipStage(), "0.12.0"));
  // A program outside an install folder, or one that "current" does not lead to.
  fs::create_directories(dir_ / "build");
  // Here the install folder would be the test's top folder, which has no "current" link.
  writeProgram(dir_ / "build/elvarin", "");
  st = installer(dir_ / "build/elvarin").CanInstall();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("this copy of Elvarin does not run from an install folder"))
      << st.error().message();
  fs::create_directories(root_ / "elvarin-0.12.0");
  // This program lies in a proper versioned folder, but "current" still leads to 0.11.1.
  writeProgram(root_ / "elvarin-0.12.0/elvarin", "");
  EXPECT_FALSE(installer(root_ / "elvarin-0.12.0/elvarin").CanInstall());
  EXPECT_FALSE(installer(dir_ / "missing/elvarin").CanInstall());
  // The unused 0.12.0 folder does not stand in the way of the version that "current" names.
  EXPECT_TRUE(installer().CanInstall());
}

// The restart waits for the end of the process that armed it, holds none of its descriptors,
// and can be called off.
TEST(RestartAfterExit, StartsOnceTheProcessHasEnded) {
  elvarin::testing::TempDir dir;
  // The script writes under another name and then moves the file, so waitForFile cannot read it
  // half written. The sleep keeps the program alive long enough for a descriptor it inherited to
  // be noticed below.
  writeProgram(dir / "elvarin", "echo started > '" + (dir / "report.tmp").string() + "'\n"
                                "mv '" + (dir / "report.tmp").string() + "' '" + (dir / "report").string() + "'\n"
                                "sleep 3\n");
  int seen[2];
  ASSERT_EQ(::pipe(seen), 0);  // inherited without close-on-exec: the waiter must still not keep it
  // The child blocks reading this pipe until the test closes the writing end, which lets the test
  // decide when the process ends.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(seen[0]);
    ::close(go[1]);
    auto r = RestartAfterExit(dir / "elvarin");
    // Status 3 reports that arming failed; _exit keeps the child from running on into the rest of
    // the test.
    if (!r) ::_exit(3);
    char b;
    (void)!::read(go[0], &b, 1);  // ends when the test says so
    ::_exit(0);
  }
  ::close(seen[1]);
  ::close(go[0]);
  // Gives a restart that starts too early time to leave its report.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "report"));  // not while the process lives
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto ended = std::chrono::steady_clock::now();
  char b;
  // read returns 0 once no process holds the writing end. The parent has closed its copy and the
  // child has ended, so just the waiter or the program could still delay it.
  EXPECT_EQ(::read(seen[0], &b, 1), 0);
  // The limit lies below the script's sleep of 3 seconds, so a program holding the descriptor
  // would overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s) << "the waiter or the program kept a descriptor";
  ::close(seen[0]);
  EXPECT_EQ(waitForFile(dir / "report"), "started\n");
}

TEST(RestartAfterExit, CalledOff) {
  elvarin::testing::TempDir dir;
  writeProgram(dir / "elvarin", "touch '" + (dir / "report").string() + "'\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = RestartAfterExit(dir / "elvarin");
    if (!r) ::_exit(3);
    // Cancelled before the process ends, because its end is what sets off the restart.
    r->Cancel();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Nothing signals that a start did not happen, so the test waits a while before looking for the
  // file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(dir / "report"));
}

}  // namespace
}  // namespace elvarin::platform::install
