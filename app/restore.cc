// Restoring the vault from a backup file: checking the file, opening it with its master
// password and Secret Key for a preview, and on confirmation a safety backup of the current
// vault, the replacement of the vault file and the unlock of the restored vault.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/backup/backup_files.h"
#include "core/vault/errors.h"
#include "core/vault/text.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

constexpr std::uint64_t kMaxBackupFile = 67'108'864;

constexpr std::string_view kNoVaultYet = "There’s no vault to back up yet.";

bool chainSays(const Error& err, std::string_view text) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == text) return true;
  }
  return false;
}

// An opening error of a backup as a sentence for the user; errors of other kinds unchanged.
Error restoreErr(Error err) {
  if (Is(err, vault::ErrNewerVersion)) {
    return plainErr("This backup was saved by a newer version of Elvarin. Please update.", std::move(err));
  }
  if (Is(err, vault::ErrWrongPassword)) {
    return plainErr(
        "That master password doesn’t open this backup. Use the master password you had when the backup was saved. It "
        "may be different from the one you use now.",
        std::move(err));
  }
  if (Is(err, vault::ErrDamaged)) {
    return plainErr("This backup file is damaged, so it can’t be restored. Please choose another backup.",
                    std::move(err));
  }
  if (Is(err, vault::ErrMalformed)) {
    return plainErr(
        "This file isn’t an Elvarin backup, or it’s damaged. Please choose another file. Elvarin backups end in "
        "“.elvarin”.",
        std::move(err));
  }
  if (Is(err, vault::ErrNoVault) || err.code() == ENOENT) {
    return plainErr("That backup file couldn’t be found. It may have been moved or deleted.", std::move(err));
  }
  if (Is(err, vault::ErrIO)) {
    return plainErr("Elvarin couldn’t read that backup file. Please choose it again.", std::move(err));
  }
  return err;
}

Result<Bytes> readBackupFile(const std::string& path) {
  // No file has a zero byte in its path: the system would read the one the path is cut to.
  if (path.find('\0') != std::string::npos) return Fail(vault::Fixed(vault::ErrNoVault));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(vault::Fixed(vault::ErrNoVault));
    return Fail(vault::IOErrorFromErrno(errno, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) return Fail(vault::MalformedError("not a file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBackupFile) return Fail(vault::MalformedError("file is too large"));
  ELV_ASSIGN(auto bytes, vault::store_internal::ReadOpt(path));
  if (!bytes) return Fail(vault::Fixed(vault::ErrNoVault));
  return std::move(*bytes);
}

std::int64_t loginCount(vault::Unlocked& v) {
  std::int64_t n = 0;
  for (auto& info : vault::Vaults(v)) n += static_cast<std::int64_t>(info.data->entries.size());
  return n;
}

}  // namespace

Result<BackupFileInfo> Core::CheckBackupFile(const std::string& path) {
  auto bytes = readBackupFile(path);
  if (!bytes) return Fail(restoreErr(std::move(bytes).error()));
  auto info = vault::Inspect(*bytes);
  WipeBytes(*bytes);
  if (!info) return Fail(restoreErr(std::move(info).error()));
  return BackupFileInfo{fileName(path), info->Protected()};
}

Result<Core::Opened> Core::openBackup(const std::string& path, const UnlockInput& input) {
  auto bytes = readBackupFile(path);
  if (!bytes) return Fail(restoreErr(std::move(bytes).error()));
  auto info = vault::Inspect(*bytes);
  if (!info) {
    WipeBytes(*bytes);
    return Fail(restoreErr(std::move(info).error()));
  }
  Opened out;
  out.pending = std::make_unique<PendingRestore>();
  PendingRestore& p = *out.pending;
  p.path = path;
  p.bytes = std::move(*bytes);
  p.account_id = info->account_id;
  p.remember = input.remember;

  vault::Credentials creds(input.password);
  if (info->Protected()) {
    auto choice = secretKeyFor(input, *info);
    if (!choice) return Fail(std::move(choice).error());
    if (choice->needs) {
      out.needs = *choice->needs;
      out.pending.reset();
      return out;
    }
    creds.secret_key = std::move(choice->key);
    if (typedKey(input.secret_key)) p.secret_key = creds.secret_key->Clone();
  }
  auto opened = vault::Unlocked::OpenWith(p.bytes, creds);
  if (opened) openReplaced(p, creds);
  vault::WipeKey(creds.secret_key);
  if (!opened) {
    out.pending.reset();
    return Fail(restoreErr(std::move(opened).error()));
  }
  p.vault = std::move(*opened);
  return out;
}

// While the vault is locked, a computer in step with others opens the vault file the backup
// would replace with the same master password and Secret Key, so that what it holds is kept.
// When they don't open it, the restore goes on without it.
void Core::openReplaced(PendingRestore& p, const vault::Credentials& creds) {
  {
    std::lock_guard lock(mu_);
    if (in_.vault || !sync_ || !sync_->keepsOthersLocked()) return;
  }
  if (p.account_id.empty()) return;
  auto current = store_.ReadCurrent();
  if (!current || !*current) return;
  auto info = vault::Inspect(**current);
  if (info && info->account_id == p.account_id) {
    if (auto replaced = vault::Unlocked::OpenWith(**current, creds)) p.replaced = std::move(*replaced);
  }
  WipeBytes(**current);
}

Result<RestorePreview> Core::PreviewRestore(const std::string& path, const UnlockInput& input) {
  auto opened = openBackup(path, input);
  if (!opened) return Fail(std::move(opened).error());
  RestorePreview out;
  if (opened->needs) {
    out.needs = opened->needs->needs;
    out.message = opened->needs->message;
    return out;
  }
  std::unique_ptr<PendingRestore> pending = std::move(opened->pending);
  vault::Unlocked& v = *pending->vault;
  out.file_name = fileName(path);
  out.vaults = static_cast<std::int64_t>(vault::Vaults(v).size());
  out.logins = loginCount(v);
  if (auto saved = ParseRFC3339(v.data().saved)) out.saved = FormatRFC3339(*saved);
  std::error_code ec;
  out.has_current = std::filesystem::exists(store_.Path(), ec);

  std::lock_guard lock(mu_);
  if (in_.vault) out.current_logins = loginCount(*in_.vault);
  const auto& b = in_.settings.backups;
  if (!b.folder.empty()) out.backup_to = b.folder_label;
  out.keeps_others = out.has_current && sync_ && sync_->keepsOthersLocked();
  in_.restore = std::move(pending);  // the one before, if any, wipes itself
  return out;
}

void Core::CancelRestore() {
  std::lock_guard lock(mu_);
  in_.restore.reset();
}

Result<RestoreResult> Core::ConfirmRestore() {
  std::unique_ptr<PendingRestore> pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(in_.restore);
  }
  if (!pending) return Fail(plain("Please choose the backup again."));
  return applyRestore(std::move(pending));
}

Result<RestoreResult> Core::RestoreWith(const std::string& path, const UnlockInput& input) {
  auto opened = openBackup(path, input);
  if (!opened) return Fail(std::move(opened).error());
  if (opened->needs) {
    RestoreResult out;
    out.needs = opened->needs->needs;
    out.message = opened->needs->message;
    return out;
  }
  return applyRestore(std::move(opened->pending));
}

Result<std::string> Core::Restore(const std::string& path, const std::string& password) {
  UnlockInput in;
  in.password = password;
  ELV_ASSIGN(RestoreResult r, RestoreWith(path, in));
  if (!r.needs.empty()) return Fail(vault::Fixed(vault::ErrSecretKeyNeeded));
  return r.kept.value_or("");
}

Result<std::string> Core::backupBeforeRestore(const std::string& backupPath) {
  BackupSettings b;
  {
    std::lock_guard lock(mu_);
    b = in_.settings.backups;
  }
  if (b.folder.empty()) return std::string();
  auto current = store_.ReadCurrent();
  if (!current || !*current || !vault::Inspect(**current)) return std::string();
  WipeBytes(**current);
  auto made = backupCurrent(clockNow(), backupPath);
  if (made) return b.folder_label;
  const Error& err = made.error();
  if (chainSays(err, kNoVaultYet) || chainSays(err, CloudRefusalText())) return std::string();
  std::string problem = backup::ProblemOf(err);
  if (problem.empty()) problem = backup::ProblemOf(backup::Classify(err));
  return Fail(plainErr(
      "Nothing was restored, and your vault is as it was. Elvarin saves a backup of your vault before restoring, and "
      "it couldn’t because " +
          BackupProblemSentence(problem, b.folder_kind),
      err));
}

Result<RestoreResult> Core::applyRestore(std::unique_ptr<PendingRestore> pending) {
  // The safety backup runs without the core's lock.
  ELV_ASSIGN(std::string backedUp, backupBeforeRestore(pending->path));

  const bool typed = pending->secret_key.has_value();
  std::optional<SecretString> remember;
  if (typed && pending->remember && secrets_) remember = pending->secret_key->String();
  const std::string accountID = pending->account_id;
  std::unique_lock lock(mu_);
  // The vault file is replaced and the restored vault opened in one hold of the lock, so that no
  // save of the vault it replaces comes between. A computer in step with others first takes in
  // what the replaced vault holds.
  vault::Unlocked& restored = *pending->vault;
  vault::Unlocked* current = nullptr;
  if (in_.vault && restored.Protected() && in_.vault->AccountID() == restored.AccountID()) {
    current = &*in_.vault;
  } else if (pending->replaced) {
    current = &*pending->replaced;
  }
  auto replace = [&]() -> Result<std::string> {
    bool merged = false;
    if (sync_) {
      ELV_ASSIGN(merged, sync_->restoringLocked(restored, current));
    }
    if (!merged) return store_.RestoreBytes(pending->bytes);
    ELV_ASSIGN(Bytes bytes, restored.Bytes());
    Status checked = restored.CheckBytes(bytes);
    Result<std::string> put = checked ? store_.RestoreBytes(bytes) : Result<std::string>(Fail(checked.error()));
    WipeBytes(bytes);
    return put;
  };
  auto replaced = replace();
  if (sync_) sync_->restoredLocked(replaced.has_value());
  // The vault file is replaced in one step or not at all: a failure is told in the person's
  // terms, and the system's own text (with the names of temporary files) stays in the cause.
  if (!replaced && Is(replaced.error(), vault::ErrIO)) {
    return Fail(plainErr("Nothing was restored, and your vault is as it was. Elvarin couldn’t write the restored vault "
                         "in its folder. Please try again.",
                         std::move(replaced).error()));
  }
  ELV_ASSIGN(std::string kept, std::move(replaced));

  vault::Unlocked opened = std::move(restored);
  pending->vault.reset();
  const auto version = opened.FileVersion();
  pending.reset();

  auto& s = in_.settings;
  s.mode = Mode::kVault;
  s.onboarded = true;
  s.vaults_migrated = version > 1;
  dropPendingKeyLocked();
  if (in_.vault) WipeVault(*in_.vault);
  in_.vault = std::move(opened);
  ++in_.vaultEpoch;
  if (sync_) sync_->vaultClosedLocked();
  ++in_.generation;
  in_.keyStored = in_.vault->Protected() && !typed;
  // What a browser last did was done with the vault just replaced: the restored one may lack it.
  in_.lastBrowser.reset();
  dropStaleBiometricLocked();
  lastActivity_.store(Now());
  Status saved = saveSettingsLocked();
  const std::uint64_t epoch = in_.vaultEpoch;
  lock.unlock();
  if (remember) {
    // The platform's secret store is not asked under the core's lock.
    const bool stored = secrets_->Put(accountID, remember->view()).has_value();
    std::lock_guard again(mu_);
    if (in_.vaultEpoch == epoch) in_.keyStored = stored;
  }
  ELV_TRY(std::move(saved));
  RestoreResult out;
  if (!kept.empty()) out.kept = kept;
  out.backed_up_to = backedUp;
  return out;
}

}  // namespace elvarin::app
