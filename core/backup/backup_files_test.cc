/*
 * Runs the backup functions on real folders, with one real vault file as the source of good bytes.
 * The fixture makes an empty backup folder for each test, fixes the time zone and removes the move
 * hook afterwards. Tests pass a fixed noon as the current time, so that expected names and file
 * ages do not depend on the clock. A derived fixture puts a tiny in-memory disk over the same
 * folder to cause full-disk and read-only errors.
 */
#include "core/backup/backup_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "core/vault/unlocked.h"
#include "tests/support/temp_dir.h"

namespace elvarin::backup {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;

// 2026-12-14 12:00:00 UTC.
const Clock::time_point kNoon = Clock::from_time_t(1797249600);

// A real vault file, made once per test program with the smallest key-derivation settings;
// copies number n differ in their last byte of white space so that each backup is distinct.
const std::string& realVault() {
  // Failure gives an empty string instead of a crash here; SetUp asserts on it, so each test then
  // fails with a clear cause.
  static const std::string bytes = [] {
    auto made = vault::Unlocked::CreateProtected("correct horse battery", vault::MinimumKdf);
    if (!made) return std::string();
    auto file = made->first.Bytes();
    return file ? std::string(AsText(*file)) : std::string();
  }();
  return bytes;
}
// Adds 0 to 3 spaces: copy 3 gets three and copy 4 none. The tests rely on the vault check
// accepting white space after the vault's end.
std::string vaultBytes(int n) { return realVault() + std::string(static_cast<std::size_t>(n % 4), ' '); }

class BackupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // File names use the local date, and one test changes the zone, so it is set again before each
    // test. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_FALSE(realVault().empty());
    folder = (dir.path() / "backups").string();
    fs::create_directory(folder);
  }
  // The hook is global to the process and a test's hook may hold a pointer to its fixture, so it
  // must be gone before the fixture is destroyed.
  void TearDown() override { SetBeforeMoveForTesting(nullptr); }

  std::string at(std::string_view name) const { return folder + "/" + std::string(name); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare the whole list.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> writeMany(int count) {
    std::vector<std::string> made;
    for (int i = 1; i <= count; ++i) {
      // All copies get the same moment, so they share a date and differ by number. The returned
      // list is oldest first, as Prune expects.
      auto p = Write(folder, AsBytes(vaultBytes(i)), kNoon);
      EXPECT_TRUE(p) << p.error().message();
      made.push_back(*p);
    }
    return made;
  }

  TempDir dir;
  std::string folder;
};

TEST_F(BackupFiles, NamesCarryTheLocalDateAndANumberFromTwo) {
  EXPECT_EQ(FileName(kNoon, 1), "Elvarin Backup 2026-12-14.elvarin");
  EXPECT_EQ(FileName(kNoon, 0), "Elvarin Backup 2026-12-14.elvarin");
  EXPECT_EQ(FileName(kNoon, 2), "Elvarin Backup 2026-12-14 (2).elvarin");
  EXPECT_EQ(FileName(kNoon, 9999), "Elvarin Backup 2026-12-14 (9999).elvarin");
  // 22:30 UTC is already the next day two hours east.
  setenv("TZ", "XST-02", 1);
  tzset();
  // The sign in a TZ value is reversed, so "-02" lies two hours east. Noon plus 630 minutes is
  // 22:30 UTC and 00:30 local time on the 15th; plus 590 minutes is 21:50 UTC and 23:50 local
  // time, still the 14th.
  EXPECT_EQ(FileName(kNoon + std::chrono::minutes(630), 1), "Elvarin Backup 2026-12-15.elvarin");
  EXPECT_EQ(FileName(kNoon + std::chrono::minutes(590), 1), "Elvarin Backup 2026-12-14.elvarin");
}

// Digits are tested for shape alone, so 0000-99-99 passes, and " (1)" passes although FileName
// does not produce it. The case with a final line feed would match without the DOLLAR_ENDONLY
// option. The temporary name must fail, or Prune could take an unfinished copy for a backup.
TEST_F(BackupFiles, NamePattern) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"Elvarin Backup 2026-12-14.elvarin", true},
      {"Elvarin Backup 2026-12-14 (1).elvarin", true},
      {"Elvarin Backup 2026-12-14 (9999).elvarin", true},
      {"Elvarin Backup 0000-99-99.elvarin", true},
      {"Elvarin Backup 2026-12-14 (0).elvarin", false},
      {"Elvarin Backup 2026-12-14 (01).elvarin", false},
      {"Elvarin Backup 2026-12-14 (10000).elvarin", false},
      {"Elvarin Backup 2026-12-14.elvarin\n", false},
      {"elvarin backup 2026-12-14.elvarin", false},
      {".Elvarin Backup 2026-12-14.elvarin.tmp-0011223344556677", false},
      {"Elvarin Backup 2026-12-14.elvarin.bak", false},
      {"Elvarin Backup 2026-1-14.elvarin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBackupName(c.name), c.matches) << c.name;
}

TEST_F(BackupFiles, WritesNumberedCopiesThatAreExactOwnerOnlyAndLeaveNothingElse) {
  auto made = writeMany(3);
  EXPECT_EQ(made[0], at("Elvarin Backup 2026-12-14.elvarin"));
  EXPECT_EQ(made[1], at("Elvarin Backup 2026-12-14 (2).elvarin"));
  EXPECT_EQ(made[2], at("Elvarin Backup 2026-12-14 (3).elvarin"));
  for (int i = 0; i < 3; ++i) {
    // Copies are numbered from 1 in writeMany, while made starts at index 0.
    EXPECT_EQ(ReadFile(made[i]), vaultBytes(i + 1));
    struct stat st;
    ASSERT_EQ(stat(made[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(entries().size(), 3u);  // no temporary file left
  // A new date starts again without a number, whatever the day before holds.
  auto tomorrow = Write(folder, AsBytes(vaultBytes(4)), kNoon + std::chrono::hours(24));
  ASSERT_TRUE(tomorrow);
  EXPECT_EQ(*tomorrow, at("Elvarin Backup 2026-12-15.elvarin"));
}

TEST_F(BackupFiles, ANameTakenMeanwhileIsNeverOverwritten) {
  // Someone takes the name after it was last tested, just before the copy is moved there.
  SetBeforeMoveForTesting([this] { WriteFile(at("Elvarin Backup 2026-12-14.elvarin"), "someone else's file"); });
  // The hook runs in the first round only. The move there finds the name taken, and the second
  // round sees the entry and picks number 2.
  auto p = Write(folder, AsBytes(vaultBytes(1)), kNoon);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, at("Elvarin Backup 2026-12-14 (2).elvarin"));
  EXPECT_EQ(ReadFile(at("Elvarin Backup 2026-12-14.elvarin")), "someone else's file");
  EXPECT_EQ(ReadFile(*p), vaultBytes(1));
}

TEST_F(BackupFiles, BadFoldersAndBadBytesFailBeforeAnythingIsWritten) {
  WriteFile(dir / "plain-file", "x");
  std::string cut = realVault().substr(0, realVault().size() / 2);
  // The expected text is taken from the vault inspector itself, so a change in its wording does
  // not break these cases.
  auto inspectorSays = [](const std::string& b) { return vault::Inspect(AsBytes(b)).error().message(); };
  struct Case {
    std::string folder;
    std::string data;
    std::string_view problem;
    std::string message;
  } cases[] = {
      {"backups", vaultBytes(1), kFolderMissing, "backup folder_missing: not an absolute path"},
      {(dir / "plain-file").string(), vaultBytes(1), kFolderMissing, "backup folder_missing: not a folder"},
      {(dir / "gone").string(), vaultBytes(1), kFolderMissing,
       "backup folder_missing: stat " + (dir / "gone").string() + ": No such file or directory"},
      {folder, "", kCheckFailed, "backup check_failed: " + inspectorSays("")},
      {folder, cut, kCheckFailed, "backup check_failed: " + inspectorSays(cut)},
      {folder, "{}", kCheckFailed, "backup check_failed: " + inspectorSays("{}")},
  };
  for (const auto& c : cases) {
    auto r = Write(c.folder, AsBytes(c.data), kNoon);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_TRUE(Is(r.error(), ErrBackup));
    EXPECT_EQ(ProblemOf(r.error()), c.problem);
    EXPECT_EQ(r.error().message(), c.message);
    auto check = CheckFolder(c.folder);
    // Rows with good bytes are the ones with a bad folder, so CheckFolder must fail in the same
    // way. The other rows use the good folder, where it succeeds and has no error to read.
    if (c.data == vaultBytes(1)) {
      EXPECT_EQ(ProblemOf(check.error()), c.problem);
    }
  }
  // Covers the probes as well: CheckFolder succeeded several times in this folder and left
  // nothing.
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(ReadFile(dir / "plain-file"), "x");
}

TEST_F(BackupFiles, CheckFolderLeavesNoProbeBehind) {
  ASSERT_TRUE(CheckFolder(folder));
  EXPECT_TRUE(entries().empty());
}

TEST_F(BackupFiles, OnlyOldLeftoverTemporaryFilesAreCleanedUp) {
  // Sets a file's times to so many minutes before noon. Without AT_SYMLINK_NOFOLLOW the link's
  // target would be aged instead of the link.
  auto age = [](const std::string& path, int minutes) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = Clock::to_time_t(kNoon) - minutes * 60;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string old = ".Elvarin Backup 2026-12-13.elvarin.tmp-0011223344556677";
  const std::string young = ".Elvarin Backup 2026-12-14.elvarin.tmp-8899aabbccddeeff";
  const std::string noMark = ".Elvarin Backup 2026-12-12.elvarin";
  const std::string folderLike = ".Elvarin Backup dir.tmp-0000000000000000";
  const std::string link = ".Elvarin Backup link.tmp-1111111111111111";
  WriteFile(at(old), "x");
  WriteFile(at(young), "x");
  WriteFile(at(noMark), "x");
  // The folder and the link have fitting names and are old enough, so their being no regular files
  // is all that keeps them.
  fs::create_directory(at(folderLike));
  fs::create_symlink(at(noMark), at(link));
  // The limit is 3600 seconds: 61 minutes are 3660 and go, 59 minutes are 3540 and stay.
  age(at(old), 61);
  age(at(young), 59);
  age(at(noMark), 600);
  age(at(folderLike), 600);
  age(at(link), 600);
  // Write does the cleaning, with noon as its current time, so the ages above count from noon and
  // not from the real clock.
  ASSERT_TRUE(Write(folder, AsBytes(vaultBytes(1)), kNoon));
  std::vector<std::string> want = {folderLike, link, young, noMark, "Elvarin Backup 2026-12-14.elvarin"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
}

TEST_F(BackupFiles, ClassifyMapsSystemErrorsToProblems) {
  struct Case {
    int err;
    std::string_view problem;
  } cases[] = {{ENOENT, kFolderMissing}, {ENOTDIR, kFolderMissing}, {ENODEV, kFolderMissing},
               {EACCES, kNotAllowed},    {EPERM, kNotAllowed},      {EROFS, kNotAllowed},
               {ENOSPC, kDiskFull},      {EDQUOT, kDiskFull},       {EIO, kFailed}};
  for (const auto& c : cases) {
    Error e = Classify(SystemError(c.err, "open", "/x"));
    EXPECT_EQ(ProblemOf(e), c.problem) << c.err;
    // The errno value must survive in the cause, although the backup error itself carries a
    // problem code.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->code(), c.err);
  }
  EXPECT_EQ(ProblemOf(Classify(Error("random source failed"))), kFailed);
  Error already = BackupError(kCheckFailed, "the copy reads back differently");
  // Equal text shows that the error was not wrapped again, which would have put a second "backup
  // ...:" in front.
  EXPECT_EQ(Classify(already).message(), "backup check_failed: the copy reads back differently");
}

TEST_F(BackupFiles, PruneKeepsTheNewestAndTheProtectedCopy) {
  struct Case {
    const char* what;
    int made, keep, protect;  // protect: index of the protected copy, -1 none
    std::vector<int> left;
  } cases[] = {
      {"keep 3 of 6", 6, 3, -1, {3, 4, 5}},
      {"keep 0 keeps the newest", 6, 0, -1, {5}},
      {"keep more than made", 2, 5, -1, {0, 1}},
      {"oldest protected", 6, 3, 0, {0, 4, 5}},
      {"keep 1, older protected", 2, 1, 0, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each row, so that numbering starts afresh and the count of entries below holds.
    for (auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    auto made = writeMany(c.made);
    // With the oldest of 6 protected and keep 3, the excess is 3: copy 0 stays without lowering
    // it, 1, 2 and 3 go, and 4 and 5 remain. With 2 made and keep 1, one copy is protected and the
    // other is the newest, so both stay although that is more than keep.
    auto r = Prune(folder, made, c.keep, c.protect >= 0 ? made[c.protect] : "");
    EXPECT_FALSE(r.failure);
    std::vector<std::string> want;
    for (int i : c.left) want.push_back(made[i]);
    EXPECT_EQ(r.created, want);
    EXPECT_EQ(entries().size(), want.size());
    for (auto& p : want) EXPECT_TRUE(fs::exists(p));
  }
}

TEST_F(BackupFiles, PruneForgetsWhatIsNotItsOwnAndNeverTouchesOtherFolders) {
  auto made = writeMany(5);
  WriteFile(made[0], "replaced by the user with something else");  // no longer a vault file
  fs::remove(made[1]);                                              // already deleted
  std::string elsewhere = (dir.path() / "old-folder" / "Elvarin Backup 2026-01-01.elvarin").string();
  fs::create_directory(dir.path() / "old-folder");
  // A real vault under a proper backup name, so its folder is the one thing that keeps it from
  // being a candidate.
  WriteFile(elsewhere, vaultBytes(9));
  WriteFile(at("notes.txt"), vaultBytes(1));  // a vault file, but not by a backup name
  std::vector<std::string> list = {elsewhere, made[0], made[1], folder + "//" + fs::path(made[2]).filename().string(),
                                   made[2], at("notes.txt"), made[3], made[4]};
  // Four candidates remain: made[0], made[2], made[3] and made[4]. The path with two slashes is
  // made[2] again, made[1] is gone and notes.txt has no backup name. Keep 2 gives an excess of 2,
  // used up by made[0], which is forgotten, and made[2], which is deleted.
  auto r = Prune(folder, list, 2, "");
  EXPECT_FALSE(r.failure);
  // made[0] counts toward the removed ones but stays on disk; made[2] is deleted (once).
  EXPECT_EQ(r.created, (std::vector<std::string>{elsewhere, made[3], made[4]}));
  EXPECT_EQ(ReadFile(made[0]), "replaced by the user with something else");
  EXPECT_FALSE(fs::exists(made[2]));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(at("notes.txt")));
}

TEST(BackupPaths, CleanAndSame) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},         {"/", "/"},         {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
               {"/../a", "/a"},    {"a/../../b", "../b"}, {"./", "."},      {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_TRUE(SamePath("/b/x/", "/b//x"));
  EXPECT_FALSE(SamePath("/b/X", "/b/x"));
}

// Full and read-only file systems, on tmpfs mounts private to this test process (they vanish
// with it even if the test dies). Needs the right to make mounts; skipped without it.
class BackupFilesOnSmallDisk : public BackupFiles {
 protected:
  void SetUp() override {
    // Comes first because it creates the folder that the small disk is mounted on.
    BackupFiles::SetUp();
    // The mounts are made private so that the new one does not spread to the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make private mounts here";
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) GTEST_SKIP() << "no tmpfs";
    // Set only after a successful mount, because TearDown also runs when SetUp skips the test.
    mounted_ = true;
  }
  void TearDown() override {
    // Must happen before the temporary folder is removed, since a mount point cannot be deleted
    // while in use.
    if (mounted_) umount2(folder.c_str(), MNT_DETACH);
    BackupFiles::TearDown();
  }
  void remountReadOnly() {
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  }
  bool mounted_ = false;
};

TEST_F(BackupFilesOnSmallDisk, AFullDiskIsDiskFullAndLeavesEarlierBackupsAlone) {
  auto first = Write(folder, AsBytes(vaultBytes(1)), kNoon);
  ASSERT_TRUE(first);
  // Still a well-formed vault file, with white space making it larger than the disk.
  std::string big = realVault() + std::string(200 * 1024, ' ');
  // The bytes pass the vault check but need over 200 KiB on a 64 KiB disk, so the failure comes
  // while the temporary file is being written. The entry list below shows that this file was
  // removed again.
  auto r = Write(folder, AsBytes(big), kNoon);
  ASSERT_FALSE(r);
  EXPECT_EQ(ProblemOf(r.error()), kDiskFull);
  EXPECT_EQ(entries(), std::vector<std::string>{"Elvarin Backup 2026-12-14.elvarin"});
  EXPECT_EQ(ReadFile(*first), vaultBytes(1));
}

TEST_F(BackupFilesOnSmallDisk, AReadOnlyFolderIsNotAllowed) {
  auto made = writeMany(3);
  remountReadOnly();
  // The folder can still be looked up, so the error comes from creating the temporary file and is
  // mapped from EROFS.
  EXPECT_EQ(ProblemOf(Write(folder, AsBytes(vaultBytes(4)), kNoon).error()), kNotAllowed);
  EXPECT_EQ(ProblemOf(CheckFolder(folder).error()), kNotAllowed);
  // Nothing can be deleted: the list stays whole and the first failure is reported.
  auto pruned = Prune(folder, made, 1, "");
  // Keep 1 gives an excess of 2. Both older copies can still be read and pass the check, but
  // deleting them fails, and the newest is not tried.
  ASSERT_TRUE(pruned.failure);
  EXPECT_EQ(ProblemOf(*pruned.failure), kNotAllowed);
  EXPECT_EQ(pruned.created, made);
}

}  // namespace
}  // namespace elvarin::backup
