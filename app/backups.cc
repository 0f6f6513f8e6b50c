// Automatic backups: when one is due, the checks before writing, the locks held, what is
// recorded in the settings and the sentences the user sees.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/backup/backup_files.h"
#include "core/backup/folders.h"
#include "core/vault/text.h"

namespace elvarin::app {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::hours;

// Upper bound for the number of copies: SetBackupOptions refuses 0 and anything above this, and
// the view hands the same value on as keep_max.
constexpr std::uint32_t kKeepMax = 365;
// Both openings stop after "because ", so every text in problemSentence starts in lower case and
// finishes the sentence.
constexpr std::string_view kSaveOpening = "We couldn’t save your backup because ";
constexpr std::string_view kFolderOpening = "We couldn’t use that folder because ";
// These two problem codes are decided in this file rather than by backup::Classify. The code, not
// the sentence, is what the settings store, so a changed spelling would send an already stored
// problem to the general text at the end of problemSentence.
constexpr std::string_view kNeedsSecretKey = "needs_secret_key";
constexpr std::string_view kVaultUnreadable = "vault_unreadable";

// An error whose text is a finished sentence and which unwraps to err.
std::string problemSentence(std::string_view problem, std::string_view folderKind, bool shortMissing = false) {
  if (problem == backup::kDiskFull) {
    return "the drive it’s on is full. Please make some room on it, or choose a different folder.";
  }
  if (problem == backup::kNotAllowed) {
    return "Elvarin isn’t allowed to save files in that folder. Please choose a different folder.";
  }
  if (problem == backup::kCheckFailed) {
    return "the copy didn’t match your vault when Elvarin checked it. Your earlier backups weren’t changed. "
           "Please try again.";
  }
  if (problem == backup::kFolderMissing) {
    // SetBackupFolder passes shortMissing because the person is choosing a folder at that moment;
    // the hint about plugging in a drive is for a folder chosen earlier.
    if (folderKind == backup::kExternal && !shortMissing) {
      return "the folder is missing. If it’s on an external drive, please plug the drive in. Otherwise, please "
             "choose a folder again.";
    }
    return "the folder is missing. Please choose a folder again.";
  }
  if (problem == kNeedsSecretKey) {
    return "the folder is a cloud folder and your vault doesn’t have a Secret Key yet. A copy stored online "
           "would open with your master password alone. Add a Secret Key in Settings › Secret Key, or choose a "
           "folder on an external drive.";
  }
  if (problem == kVaultUnreadable) return "your vault file couldn’t be read. Your earlier backups weren’t changed.";
  // Any code not matched above ends here, so an unknown problem read from the settings still gives
  // a full sentence.
  return "something went wrong while saving it. Your earlier backups weren’t changed. Please try again.";
}

}  // namespace

// With an empty folderKind, as Core::Backup passes it, a missing folder gets the short text
// without the external drive hint.
std::string BackupProblemSentence(std::string_view problem, std::string_view folderKind) {
  return problemSentence(problem, folderKind);
}

// A complete sentence that needs no opening, unlike the text for kNeedsSecretKey, which follows
// one.
std::string_view CloudRefusalText() {
  return "Your vault doesn’t have a Secret Key yet, so Elvarin won’t save it to a cloud folder: a copy stored "
         "online would open with your master password alone. Add a Secret Key in Settings › Secret Key, or "
         "choose a folder on an external drive.";
}

// Both inputs may be absent: HOME can be unset, which getenv reports as null, and places_ can be
// an empty function, which must not be called.
backup::FolderDescription Core::describeFolder(const std::string& path) {
  const char* home = std::getenv("HOME");
  std::vector<backup::Place> places = places_ ? places_() : std::vector<backup::Place>{};
  return backup::DescribeIn(path, home ? home : "", places);
}

// Returns true when a backup was attempted, even if it failed; the outcome is left in the settings
// by backupCurrent. The lock is held only for the decision, because backupCurrent takes mu_
// itself.
bool Core::RunBackups() {
  TimePoint now = clockNow();
  bool due;
  {
    std::lock_guard lock(mu_);
    due = backupDueLocked(now);
    // Cleared under the same lock as the decision and before the backup starts, so a wish that
    // arrives while the copy is being written stays set for the next run.
    in_.backupWanted = false;
  }
  if (!due) return false;
  std::error_code ec;
  (void)std::filesystem::status(store_.Path(), ec);
  if (ec) return false;  // no vault yet
  (void)backupCurrent(now, "");
  return true;
}

// The order of the tests is the rule: daily off or no folder beats everything, a wanted backup
// beats the pause after a failure, and only then does the age of the last backup count. The caller
// holds mu_.
bool Core::backupDueLocked(TimePoint now) {
  const auto& b = in_.settings.backups;
  if (!b.daily || b.folder.empty()) return false;
  if (in_.backupWanted) return true;
  // After a failure at 09:05 this holds until 10:04:59, and at 10:05 the age decides again. A
  // clock set back to before the failure ends the pause, which could otherwise last far longer
  // than an hour. The zero time point means that no failure is on record.
  if (in_.backupFailedAt != TimePoint{} && now >= in_.backupFailedAt && now < in_.backupFailedAt + hours(1)) {
    return false;
  }
  // An empty or unreadable time counts as never backed up.
  auto last = ParseRFC3339(b.last_at);
  if (!last) return true;
  if (now >= *last + hours(24)) return true;
  // A last backup in the future means the clock was set back. Up to an hour ahead is tolerated: at
  // 09:05, a last_at of 09:35 is not due (09:05 is after 08:35), but one of 11:05 is (09:05 is
  // before 10:05).
  return now < *last - hours(1);
}

// Records the failure for the view and starts the pause, then builds the error to return. The
// caller holds mu_. The result of saving the settings is dropped so that the caller still gets the
// reason the backup failed.
Error Core::backupFailedLocked(TimePoint now, const std::string& problem, Error cause) {
  in_.settings.backups.problem = problem;
  in_.backupFailedAt = now;
  (void)saveSettingsLocked();
  // A cause that already carries ErrBackup is kept as it is; any other is wrapped under the given
  // problem. Only one branch runs, so cause is moved once.
  Error inner = Find(cause, backup::ErrBackup) ? std::move(cause) : backup::BackupError(problem, std::move(cause));
  return plainErr(std::string(kSaveOpening) + problemSentence(problem, in_.settings.backups.folder_kind),
                  std::move(inner));
}

// backupMu_ is taken before mu_ and kept to the end, so backups run one at a time even while mu_
// is released for the slow write. Code that already holds mu_ must not call this. On success the
// result is the path of the new copy.
Result<std::string> Core::backupCurrent(TimePoint now, const std::string& protect) {
  std::lock_guard backupLock(backupMu_);
  std::unique_lock lock(mu_);
  // A copy, not a reference: the settings may change while mu_ is released, and writing and
  // pruning must use the same folder.
  const BackupSettings b = in_.settings.backups;
  if (b.folder.empty()) return Fail(plain("Please choose a folder for your backups first."));
  auto read = store_.ReadCurrent();
  if (!read) return Fail(backupFailedLocked(now, std::string(kVaultUnreadable), read.error()));
  // The read worked but there is no file. This is returned without recording a problem, so no
  // pause starts.
  if (!*read) return Fail(plain("There’s no vault to back up yet."));
  const Bytes& bytes = **read;
  auto info = vault::Inspect(bytes);
  if (!info) return Fail(backupFailedLocked(now, std::string(kVaultUnreadable), info.error()));
  // Tested again on the very bytes to be copied, because the file may have changed since the
  // folder was chosen.
  if (b.folder_kind == backup::kCloud && !info->Protected()) {
    return Fail(backupFailedLocked(now, std::string(kNeedsSecretKey), plain(std::string(CloudRefusalText()))));
  }
  // With no vault open there is nothing to compare with, and the bytes go on after Inspect alone.
  if (in_.vault) {
    // The file on disk must be the vault that is open.
    if (auto st = in_.vault->CheckOpens(bytes); !st) {
      return Fail(backupFailedLocked(now, std::string(backup::kCheckFailed), st.error()));
    }
  }
  // Set before the lock is released, so a view taken during the write shows the backup as running.
  in_.backupRunning = true;
  lock.unlock();

  auto written = backup::Write(b.folder, bytes, now);
  std::vector<std::string> created;
  if (written) {
    // The new copy joins the list before pruning, so Prune sees it too. After a failed write
    // neither step runs and the recorded copies stay as they were.
    created = b.created;
    created.push_back(*written);
    created = backup::Prune(b.folder, created, static_cast<int>(b.keep), protect).created;
  }

  lock.lock();
  in_.backupRunning = false;
  if (!written) {
    Error cls = backup::Classify(written.error());
    return Fail(backupFailedLocked(now, backup::ProblemOf(cls), cls));
  }
  // From here s is the live settings and b the earlier copy. Only the results are written back, so
  // a folder or option changed during the write is kept, and last_label names the folder that
  // really received the copy.
  auto& s = in_.settings.backups;
  s.created = std::move(created);
  s.last_at = FormatRFC3339(now);
  s.last_label = b.folder_label;
  s.problem.clear();
  in_.backupFailedAt = TimePoint{};
  (void)saveSettingsLocked();
  return *written;
}

BackupView Core::backupViewLocked(TimePoint now) {
  const auto& b = in_.settings.backups;
  BackupView v;
  v.daily = b.daily;
  v.folder = b.folder;
  v.folder_label = b.folder_label;
  v.folder_kind = b.folder_kind;
  v.keep = b.keep;
  v.keep_max = kKeepMax;
  auto last = ParseRFC3339(b.last_at);
  // Passed on only when it parses, so the view never carries an unreadable time.
  if (last) v.last_at = b.last_at;
  v.last_label = b.last_label;
  v.running = in_.backupRunning;
  if (!b.problem.empty()) {
    v.problem = std::string(kSaveOpening) + problemSentence(b.problem, b.folder_kind);
    // Overdue needs a recorded problem as well as age: daily backups with a problem and no success
    // for 72 hours, or none at all.
    v.overdue = b.daily && (!last || now >= *last + hours(72));
  }
  return v;
}

BackupView Core::GetBackupView() {
  std::lock_guard lock(mu_);
  return backupViewLocked(clockNow());
}

// The view is taken after backupCurrent has let go of its locks, so it already shows the new time
// or the recorded problem.
std::pair<BackupView, Status> Core::BackupNow() {
  auto r = backupCurrent(clockNow(), "");
  Status st = r ? Status() : Status(Fail(std::move(r).error()));
  return {GetBackupView(), std::move(st)};
}

// All checks on disk run without mu_, and the settings are touched only after every one has
// passed, so a refused folder leaves the earlier choice in place.
Result<BackupView> Core::SetBackupFolder(const std::string& path, bool create) {
  std::string folder(vault::text::TrimSpace(path));
  // A zero byte would cut the path short of what was asked wherever the system takes it.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    return Fail(plain("Please choose a folder for your backups."));
  }
  folder = backup::CleanPath(folder);

  // Asked before the subfolder is made, so a refusal leaves nothing behind. If the vault's info
  // can't be had, that counts as no Secret Key.
  if (describeFolder(folder).kind == backup::kCloud) {
    auto info = store_.Info();
    if (!info || !info->Protected()) return Fail(plain(std::string(CloudRefusalText())));
  }
  std::string dataDir = std::filesystem::path(store_.Path()).parent_path().string();
  // Both sides are resolved so that a link leading into the data folder is recognised as well.
  auto inDataDir = [&](const std::string& f) { return backup::Within(backup::Resolved(dataDir), backup::Resolved(f)).has_value(); };
  const std::string kInside =
      "Please choose a folder outside Elvarin’s own folder. Backups there would be lost along with this computer.";
  if (create) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(plain("That place isn’t available any more. Please choose a folder."));
    }
    // Joining to the root in the usual way would give "//Elvarin".
    std::string sub = folder == "/" ? "/Elvarin" : folder + "/Elvarin";
    // Refused before the subfolder is made, so that none is left in Elvarin's own folder.
    if (inDataDir(folder) || backup::Within(backup::Resolved(dataDir), backup::Resolved(folder) + "/Elvarin")) {
      return Fail(plain(kInside));
    }
    if (::mkdir(sub.c_str(), 0700) != 0) {
      // Kept at once, because the stat below may overwrite errno. A folder that already exists
      // under this name is used; a file there is an error.
      int e = errno;
      struct stat existing{};
      if (!(e == EEXIST && ::stat(sub.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
        Error cls = backup::Classify(backup::SystemError(e, "mkdir", sub));
        return Fail(plainErr(std::string(kFolderOpening) + problemSentence(backup::ProblemOf(cls), "", true), cls));
      }
    }
    folder = sub;
  }
  // Needed after create too: an existing "Elvarin" may be a link into the data folder.
  if (inDataDir(folder)) return Fail(plain(kInside));
  if (auto st = backup::CheckFolder(folder); !st) {
    Error cls = backup::Classify(st.error());
    return Fail(plainErr(std::string(kFolderOpening) + problemSentence(backup::ProblemOf(cls), "", true), cls));
  }
  // Described again because the folder may now be the subfolder.
  backup::FolderDescription desc = describeFolder(folder);

  std::lock_guard lock(mu_);
  auto& b = in_.settings.backups;
  bool changed = b.folder != folder;
  b.folder = folder;
  b.folder_label = desc.label;
  b.folder_kind = desc.kind;
  b.problem.clear();
  // Ends the pause as well, since the failure belonged to the earlier choice.
  in_.backupFailedAt = TimePoint{};
  ELV_TRY(saveSettingsLocked());
  // Choosing the same folder again asks for no extra copy.
  if (changed) wantBackupLocked();
  return backupViewLocked(clockNow());
}

// An option left as nullopt keeps its value; with both missing, the settings are saved as they are
// and the view is returned.
Result<BackupView> Core::SetBackupOptions(std::optional<bool> daily, std::optional<std::uint32_t> keep) {
  std::lock_guard lock(mu_);
  auto& b = in_.settings.backups;
  if (keep) {
    if (*keep == 0 || *keep > kKeepMax) {
      return Fail(plain("Please choose a number of copies from 1 to " + std::to_string(kKeepMax) + "."));
    }
    b.keep = *keep;
  }
  if (daily) {
    // Only turning daily on needs a folder; it can be turned off without one.
    if (*daily && b.folder.empty()) return Fail(plain("Please choose a folder for your backups first."));
    b.daily = *daily;
  }
  ELV_TRY(saveSettingsLocked());
  return backupViewLocked(clockNow());
}

std::vector<backup::FolderSuggestion> Core::BackupFolderSuggestions() {
  return backup::BackupFolderSuggestions(places_ ? places_() : std::vector<backup::Place>{});
}

}  // namespace elvarin::app
