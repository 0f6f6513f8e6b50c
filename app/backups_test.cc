/*
 * Tests the automatic backups and the single copy to a chosen file by running a Core on temporary
 * folders and comparing its messages word for word. Some tests take the core's lock, set the
 * settings by hand and call the methods ending in Locked with chosen times; the others go through
 * the public methods, which lock for themselves and so must be called without the lock. Results
 * are checked in the returned view, in the settings file read back from disk and in the files
 * found in the folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "app/helpers.h"
#include "app/testing/core_fixture.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using TimePoint = std::chrono::system_clock::time_point;

// Adds a backup folder of its own beside the fixture's data folder dir_. The two must be separate,
// because a folder inside dir_ is refused.
class BackupTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    folder_ = std::make_unique<elvarin::testing::TempDir>();
  }
  TimePoint now() const { return clock_(); }
  std::string folder() const { return folder_->path().string(); }
  // Counts by the start of the name and looks only at the top level, so an "Elvarin" subfolder or
  // a test's other files don't count.
  int backupFiles() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(folder_->path())) {
      n += e.path().filename().string().starts_with("Elvarin Backup ");
    }
    return n;
  }
  // Uses the folder itself, without an "Elvarin" subfolder. A failed ASSERT leaves only this
  // helper, not the calling test, though the test is still marked as failed.
  void useFolder() { ASSERT_TRUE(core_->SetBackupFolder(folder(), false).has_value()); }

  std::unique_ptr<elvarin::testing::TempDir> folder_;
};

// Takes each rule of backupDueLocked on both sides of its limit. For the future times, 30 minutes
// ahead less the tolerated hour is 30 minutes ago, so nothing is due; 2 hours ahead less an hour
// is still to come, so a backup is due.
TEST_F(BackupTest, WhenABackupIsDue) {
  struct Case {
    const char* what;
    bool daily;
    bool folder;
    // A negative value puts the last backup in the future, since it is subtracted from now.
    std::optional<std::chrono::seconds> lastAgo;  // nothing: never
    bool want;
  } cases[] = {
      {"off", false, true, std::nullopt, false},
      {"no folder", true, false, std::nullopt, false},
      {"never", true, true, std::nullopt, true},
      {"23 hours ago", true, true, hours(23), false},
      {"24 hours ago", true, true, hours(24), true},
      {"2 hours ahead (clock set back)", true, true, -hours(2), true},
      {"30 minutes ahead", true, true, -minutes(30), false},
  };
  // Held for the whole table, as both settingsLocked and backupDueLocked are used inside the loop.
  std::lock_guard lock(core_->mu());
  for (const auto& c : cases) {
    auto& b = core_->settingsLocked().backups;
    b.daily = c.daily;
    b.folder = c.folder ? folder() : "";
    b.last_at = c.lastAgo ? FormatRFC3339(now() - *c.lastAgo) : "";
    EXPECT_EQ(core_->backupDueLocked(now()), c.want) << c.what;
  }
}

TEST_F(BackupTest, AFailurePausesAutomaticBackupsForAnHour) {
  std::lock_guard lock(core_->mu());
  auto& b = core_->settingsLocked().backups;
  b.daily = true;
  b.folder = folder();
  (void)core_->backupFailedLocked(now(), "failed", Error(std::string("boom")));
  // No backup has been made yet, so one would be due at once; the pause alone holds it back.
  EXPECT_FALSE(core_->backupDueLocked(now() + minutes(59)));
  // The end of the pause is not part of it: at exactly 60 minutes the backup is due.
  EXPECT_TRUE(core_->backupDueLocked(now() + minutes(60)));
  // A clock set back ends the pause.
  EXPECT_TRUE(core_->backupDueLocked(now() - minutes(1)));
  // A wanted backup ignores it.
  core_->wantBackupLocked();
  // One minute after the failure is well within the pause, so only the wish can make this true.
  EXPECT_TRUE(core_->backupDueLocked(now() + minutes(1)));
}

// Goes through the stages in order: no folder, a folder but no vault, then both. The first two are
// answers to the person and not recorded problems.
TEST_F(BackupTest, BackupNowWritesAndRecords) {
  auto [view0, st0] = core_->BackupNow();
  EXPECT_EQ(msg(st0), "Please choose a folder for your backups first.");
  EXPECT_FALSE(view0.problem.has_value());

  useFolder();
  auto [view1, st1] = core_->BackupNow();
  EXPECT_EQ(msg(st1), "There’s no vault to back up yet.");

  createVault();
  auto [view, st] = core_->BackupNow();
  ASSERT_TRUE(st) << msg(st);
  EXPECT_EQ(backupFiles(), 1);
  // The time of the fixture's clock, written in UTC. value_or turns a missing time into a plain
  // mismatch instead of an exception.
  EXPECT_EQ(view.last_at.value_or(""), "2026-03-01T09:05:07Z");
  EXPECT_FALSE(view.problem.has_value());
  EXPECT_FALSE(view.running);
  EXPECT_EQ(view.keep_max, 365u);
  // Read back from disk to show that the result was saved and not just kept in memory.
  auto s = LoadSettings(settingsPath());
  ASSERT_EQ(s.backups.created.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(s.backups.created[0]));
}

TEST_F(BackupTest, CloudFolderNeedsASecretKey) {
  {
    // A vault without a Secret Key, saved straight to the file. The core has not opened it, so
    // backupCurrent skips the comparison with the open vault and judges the file by its header.
    auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(v));
  }
  // Declares the temporary folder a cloud folder, so no real cloud client is needed.
  places_.push_back(backup::Place{"Dropbox", "Dropbox", folder(), "cloud"});
  EXPECT_EQ(msg(core_->SetBackupFolder(folder(), false)), std::string(CloudRefusalText()));
  {
    // SetBackupFolder has just refused this folder, so the settings are filled in by hand to reach
    // the second check, the one in backupCurrent, which goes by the stored folder_kind.
    std::lock_guard lock(core_->mu());
    auto& b = core_->settingsLocked().backups;
    b.daily = true;
    b.folder = folder();
    b.folder_kind = "cloud";
  }
  auto [view, st] = core_->BackupNow();
  const std::string sentence =
      "We couldn’t save your backup because the folder is a cloud folder and your vault doesn’t have a Secret Key "
      "yet. A copy stored online would open with your master password alone. Add a Secret Key in Settings › Secret "
      "Key, or choose a folder on an external drive.";
  EXPECT_EQ(msg(st), sentence);
  EXPECT_EQ(view.problem.value_or(""), sentence);
  EXPECT_TRUE(view.overdue);  // never backed up
  EXPECT_EQ(backupFiles(), 0);
  // The settings keep the short code; the sentence is built from it for each view.
  EXPECT_EQ(LoadSettings(settingsPath()).backups.problem, "needs_secret_key");
}

TEST_F(BackupTest, CloudFoldersOfThisComputerByDefault) {
  // The Dropbox client's own info file in the (temporary) home names the folder.
  const std::string home = getenv("HOME");
  const std::string dropbox = home + "/Dropbox";
  std::filesystem::create_directories(home + "/.dropbox");
  std::filesystem::create_directories(dropbox + "/Backups");
  elvarin::testing::WriteFile(home + "/.dropbox/info.json",
                              R"({"personal": {"path": ")" + dropbox + R"(", "host": 1, "is_team": false}})");
  {
    auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(v));
  }
  // A core of its own with no places option set, so that the cloud folders come from the default
  // lookup and not from the fixture's list.
  Core::Options o;
  o.secrets = secrets_;
  o.clock = [this] { return clock_(); };
  auto core = Core::NewCore(settingsPath(), vaultPath(), vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                            vault::MinimumKdf.parallelism, std::move(o));
  // The chosen folder lies below the Dropbox folder, so this also shows that the whole tree counts
  // as cloud.
  EXPECT_EQ(msg(core->SetBackupFolder(dropbox + "/Backups", false)), std::string(CloudRefusalText()));
  // The same vault is accepted for an ordinary folder: the refusal depends on the place.
  EXPECT_TRUE(core->SetBackupFolder(folder(), false).has_value());
}

// The limit of 72 hours is included: 71 hours is not overdue, 72 is.
TEST_F(BackupTest, OverdueAfterThreeDaysWithAProblem) {
  std::lock_guard lock(core_->mu());
  auto& b = core_->settingsLocked().backups;
  b.daily = true;
  b.folder = folder();
  // Without a problem the view doesn't work out overdue at all, so one is set before the times are
  // compared.
  b.problem = "disk_full";
  b.last_at = FormatRFC3339(now() - hours(71));
  EXPECT_FALSE(core_->backupViewLocked(now()).overdue);
  b.last_at = FormatRFC3339(now() - hours(72));
  BackupView v = core_->backupViewLocked(now());
  EXPECT_TRUE(v.overdue);
  EXPECT_EQ(v.problem.value_or(""),
            "We couldn’t save your backup because the drive it’s on is full. Please make some room on it, or choose a "
            "different folder.");
  b.problem = "folder_missing";
  // The hint about plugging in the drive appears only for a missing folder of this kind.
  b.folder_kind = "external";
  EXPECT_EQ(core_->backupViewLocked(now()).problem.value_or(""),
            "We couldn’t save your backup because the folder is missing. If it’s on an external drive, please plug "
            "the drive in. Otherwise, please choose a folder again.");
  // The last backup is still 72 hours old here, yet without a problem it isn't reported as
  // overdue.
  b.problem.clear();
  EXPECT_FALSE(core_->backupViewLocked(now()).overdue);
  EXPECT_FALSE(core_->backupViewLocked(now()).problem.has_value());
}

TEST_F(BackupTest, TheFileMustBeTheOpenVault) {
  createVault();
  useFolder();
  {
    // Replaces the file behind the core's back while the first vault stays open. The folder isn't
    // a cloud folder, so the missing Secret Key doesn't stop the backup earlier and CheckOpens is
    // what fails.
    auto other = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(other));
  }
  auto [view, st] = core_->BackupNow();
  EXPECT_EQ(msg(st),
            "We couldn’t save your backup because the copy didn’t match your vault when Elvarin checked it. Your "
            "earlier backups weren’t changed. Please try again.");
  // The comparison comes before the write, so no file was made.
  EXPECT_EQ(backupFiles(), 0);
}

TEST_F(BackupTest, ChoosingAFolder) {
  EXPECT_EQ(msg(core_->SetBackupFolder("relative/path", false)), "Please choose a folder for your backups.");
  // Spaces are trimmed first, which leaves an empty path.
  EXPECT_EQ(msg(core_->SetBackupFolder("   ", false)), "Please choose a folder for your backups.");
  const std::string inside =
      "Please choose a folder outside Elvarin’s own folder. Backups there would be lost along with this computer.";
  EXPECT_EQ(msg(core_->SetBackupFolder(dir_.string(), false)), inside);
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_EQ(msg(core_->SetBackupFolder((dir_ / "sub").string(), false)), inside);
  // A link outside the data folder that leads into it: its own path looks harmless, and only
  // resolving it shows where it goes.
  std::filesystem::create_directory_symlink(dir_, folder_->path() / "link");
  EXPECT_EQ(msg(core_->SetBackupFolder((folder_->path() / "link").string(), false)), inside);
  // With create set, only the "Elvarin" subfolder is made; the chosen folder itself must exist.
  EXPECT_EQ(msg(core_->SetBackupFolder((folder_->path() / "missing").string(), true)),
            "That place isn’t available any more. Please choose a folder.");

  ASSERT_TRUE(core_->SetBackupOptions(std::nullopt, std::nullopt));
  ASSERT_TRUE(core_->SetBackupFolder(folder(), false));
  ASSERT_TRUE(core_->SetBackupOptions(true, std::nullopt));
  // Uses up the wake-up left by choosing the folder for the first time, so that the check below
  // sees only what the second choice does.
  core_->backupWake().WaitFor(std::chrono::milliseconds(0));
  // The same folder again: nothing to do.
  ASSERT_TRUE(core_->SetBackupFolder(folder() + "/", false));
  // The trailing slash is removed before the comparison, so the folder counts as unchanged and no
  // backup is asked for.
  EXPECT_FALSE(core_->backupWake().Pending());
  // An "Elvarin" subfolder that already exists is used.
  std::filesystem::create_directory(folder_->path() / "Elvarin");
  // mkdir reports that the folder exists, and since it is a folder that is accepted.
  auto view = core_->SetBackupFolder(folder(), true);
  ASSERT_TRUE(view.has_value()) << msg(view);
  EXPECT_EQ(view->folder, (folder_->path() / "Elvarin").string());
  // The subfolder differs from the folder stored before, so a backup is wanted again.
  EXPECT_TRUE(core_->backupWake().Pending());
}

// A copy goes to a regular file or a new name in a folder that exists, outside Elvarin's own
// folder; anything else is refused and left as it was, and no folder is made on the way. The
// messages quote a short part of the name at most.
TEST_F(BackupTest, ACopyGoesOnlyWhereAFileMayBeWritten) {
  // Backup needs an open vault; without one each case would stop at the message about unlocking,
  // before its path is looked at.
  createVault();
  namespace fs = std::filesystem;
  const fs::path out = folder_->path();
  elvarin::testing::WriteFile(dir_ / "vault.elvarin.previous", "the vault's own recovery copy");
  fs::create_directory(out / "adir");
  // Opening a FIFO for writing can wait for a reader without end, so it has to be refused by its
  // type, before it is opened.
  ASSERT_EQ(::mkfifo((out / "fifo").c_str(), 0600), 0);
  // Far beyond any usual limit for a name, to show that the messages shorten what they quote.
  const std::string longName(10'000'000, 'a');
  const std::string inside =
      "Please choose a place outside Elvarin’s own folder. A copy there would be lost along with this computer.";
  const std::string different = "Choose a different place for the backup.";
  // The zero byte is built with an explicit length, because a string made from the bare literal
  // would be empty.
  const struct {
    const char* what;
    std::string path;
    std::string message;  // empty: only short, and naming no temporary file
  } cases[] = {
      {"the settings", settingsPath(), inside},
      {"the vault's recovery copy", (dir_ / "vault.elvarin.previous").string(), inside},
      {"a new name in the data folder", (dir_ / "copy.elvarin").string(), inside},
      {"through another way into it", (dir_ / "." / "sub" / ".." / "settings.json").string(), inside},
      {"a FIFO", (out / "fifo").string(), "“fifo” isn’t a file. " + different},
      {"a device", "/dev/null", "“null” isn’t a file. " + different},
      {"a folder", (out / "adir").string(), "“adir” isn’t a file. " + different},
      {"a missing folder", (out / "missing" / "deeper" / "copy.elvarin").string(),
       "The folder “deeper” doesn’t exist. " + different},
      {"a file as its folder", (out / "fifo" / "copy.elvarin").string(), "“fifo” isn’t a folder. " + different},
      {"a relative path", "copy.elvarin", different},
      {"a zero byte", (out / "cut").string() + std::string("\0", 1) + "/copy.elvarin", different},
      {"a name too long", (out / longName).string(), ""},
      {"a folder name too long", (out / longName / "copy.elvarin").string(),
       "The folder “" + std::string(40, 'a') + "…” doesn’t exist. " + different},
  };
  // Taken before the loop, as two of the cases aim at this very file.
  const std::string settings = elvarin::testing::ReadFile(settingsPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = core_->Backup(c.path);
    ASSERT_FALSE(st);
    // Only the name too long has no fixed text. Its folder exists and stat fails on the name, so
    // the check treats it as a new name and the refusal comes from the write itself.
    if (!c.message.empty()) {
      EXPECT_EQ(msg(st), c.message);
    }
    // Counted in bytes, where each curly quote and the ellipsis takes three. The limit leaves room
    // for the 40 quoted characters and the sentences around them.
    EXPECT_LT(msg(st).size(), 300u);
    // A failed write may name its temporary file in the system's text, which belongs in the cause
    // and not in the message.
    EXPECT_EQ(msg(st).find(".tmp-"), std::string::npos) << msg(st);
  }
  EXPECT_EQ(elvarin::testing::ReadFile(settingsPath()), settings);
  EXPECT_EQ(elvarin::testing::ReadFile(dir_ / "vault.elvarin.previous"), "the vault's own recovery copy");
  EXPECT_FALSE(fs::exists(dir_ / "copy.elvarin"));
  EXPECT_TRUE(fs::is_fifo(out / "fifo"));
  EXPECT_TRUE(fs::is_empty(out / "adir"));
  EXPECT_FALSE(fs::exists(out / "missing"));
  // This is the name the system would have used if the path had been cut at the zero byte.
  EXPECT_FALSE(fs::exists(out / "cut"));
  // A relative path would have ended up in the test's working directory.
  EXPECT_FALSE(fs::exists("copy.elvarin"));

  // A new name in a folder, and a regular file there.
  ASSERT_TRUE(core_->Backup((out / "copy.elvarin").string()));
  // The call before made the file, so this one takes the branch for an existing regular file and
  // replaces it.
  ASSERT_TRUE(core_->Backup((out / "copy.elvarin").string()));
  // Taken only now, because Backup locks the same mutex itself.
  std::lock_guard lock(core_->mu());
  // Shows that the copy belongs to the open vault, not merely that some file was written.
  EXPECT_TRUE(core_->vaultLocked()->CheckOpens(AsBytes(elvarin::testing::ReadFile(out / "copy.elvarin"))));
}

// The data folder as the backup folder is refused before an "Elvarin" folder is made inside it.
TEST_F(BackupTest, TheDataFolderIsRefusedBeforeAnythingIsMadeInIt) {
  const std::string inside =
      "Please choose a folder outside Elvarin’s own folder. Backups there would be lost along with this computer.";
  EXPECT_EQ(msg(core_->SetBackupFolder(dir_.string(), true)), inside);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Elvarin"));
  // A zero byte: the folder it would be cut to is not taken, and nothing is made there.
  const std::string cut = folder() + std::string("\0", 1) + "/more";
  // Cut at the zero byte, the path would be the existing backup folder, and an "Elvarin" folder
  // would be made in it.
  EXPECT_EQ(msg(core_->SetBackupFolder(cut, true)), "Please choose a folder for your backups.");
  EXPECT_FALSE(std::filesystem::exists(folder_->path() / "Elvarin"));
}

TEST_F(BackupTest, ChoosingANewFolderClearsAProblem) {
  useFolder();
  {
    // The lock is released at the end of this block because SetBackupFolder takes it itself.
    std::lock_guard lock(core_->mu());
    (void)core_->backupFailedLocked(now(), "disk_full", Error(std::string("full")));
  }
  // Made by hand, since with create false a folder has to exist already.
  std::filesystem::create_directory(folder_->path() / "other");
  auto view = core_->SetBackupFolder((folder_->path() / "other").string(), false);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->problem.has_value());
}

TEST_F(BackupTest, Options) {
  // The nearest values outside the range; the loop below takes the two ends, which are allowed.
  for (std::uint32_t keep : {0u, 366u}) {
    EXPECT_EQ(msg(core_->SetBackupOptions(std::nullopt, keep)), "Please choose a number of copies from 1 to 365.");
  }
  for (std::uint32_t keep : {1u, 365u}) {
    EXPECT_EQ(core_->SetBackupOptions(std::nullopt, keep).value().keep, keep);
  }
  // Must come before useFolder: the refusal depends on no folder being set.
  EXPECT_EQ(msg(core_->SetBackupOptions(true, std::nullopt)), "Please choose a folder for your backups first.");
  useFolder();
  EXPECT_TRUE(core_->SetBackupOptions(true, 10).value().daily);
  EXPECT_EQ(LoadSettings(settingsPath()).backups.keep, 10u);
}

TEST_F(BackupTest, TheTaskRunsAtOnceAndWhenWoken) {
  createVault();
  useFolder();
  ASSERT_TRUE(core_->SetBackupOptions(true, std::nullopt));
  // Guards only the counter shared with the task's thread and is separate from the core's own
  // lock.
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // With an hour between regular runs, a second run within the 30 seconds waited below has to come
  // from the wake-up.
  core_->StartBackupLoop(
      [&] {
        std::lock_guard lock(mu);
        ++runs;
        cv.notify_all();
      },
      std::chrono::hours(1));
  {
    std::unique_lock lock(mu);
    // The 30 seconds are only an upper limit for a slow machine. The condition is tested before
    // waiting, so a run that finished earlier isn't missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= 1; }));
  }
  EXPECT_EQ(backupFiles(), 1);
  // A change of the file version is one of the wake-ups: here, a wanted backup.
  {
    // Released again at the end of the block, so that the task can take the lock. The first backup
    // has just been made, so this wish is what makes another one due.
    std::lock_guard lock(core_->mu());
    core_->wantBackupLocked();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= 2; }));
  }
  // Stopped before the local mutex, condition variable and counter go out of scope, as the
  // callback refers to them.
  core_->StopTasks();
  EXPECT_EQ(backupFiles(), 2);
}

}  // namespace
}  // namespace elvarin::app::testing
