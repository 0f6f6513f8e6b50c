// Making the first vault, changing the master password and writing a copy to a chosen file.
#include <sys/stat.h>

#include <filesystem>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/masterpw/masterpw.h"
#include "core/vault/vaults.h"
#include "core/backup/backup_files.h"
#include "core/backup/folders.h"
#include "core/vault/errors.h"

namespace elvarin::app {
namespace {

// How often a password change re-derives on a fresh copy when the vault kept changing while
// it derived; after that it derives under the lock, as a plain edit would.
constexpr int kDeriveAttempts = 3;

}  // namespace

Result<SecretString> Core::SuggestMasterPassphrase() {
  ELV_ASSIGN(std::string suggested, masterpw::Suggest());
  SecretString out(suggested);
  WipeString(suggested);
  return out;
}

Status Core::VaultCreate(const std::string& password) {
  // One creation (or setting aside) at a time: the file on disk and the vault in memory are
  // always the same vault.
  std::lock_guard create(createMu_);
  if (store_.Exists()) {
    return Fail(plain("A vault already exists on this computer. Open it instead, or restore a backup."));
  }
  ELV_TRY(masterpw::Require(password));
  ELV_ASSIGN(auto made, vault::Unlocked::CreateProtected(password, protectedKdf_));
  vault::Unlocked& v = made.first;
  vault::SecretKey& key = made.second;
  if (auto st = store_.Save(v); !st) {
    key.Wipe();
    WipeVault(v);
    return st;
  }
  std::optional<std::string> notice;
  bool stored = false;
  {
    SecretString text = key.String();
    key.Wipe();
    auto put = secrets_ ? secrets_->Put(v.AccountID(), text.view())
                        : Status(std::unexpected(Error(ErrNoSecureStore, kNoSecureStoreText)));
    if (put) {
      stored = true;
    } else if (!Is(put.error(), ErrNoSecureStore)) {
      std::string name = secrets_ ? secrets_->Name() : std::string();
      std::string msg = "Elvarin couldn’t save your Secret Key in the " + name +
                        " (%v), so it will ask for it each time you unlock. Keep your Emergency Kit handy.";
      notice = FormatV(msg, put.error().message());
    }
  }

  std::lock_guard lock(mu_);
  auto& s = in_.settings;
  s.mode = Mode::kVault;
  s.onboarded = true;
  s.vaults_migrated = true;
  s.kit_pending = true;
  if (in_.vault) WipeVault(*in_.vault);
  in_.vault = std::move(v);
  ++in_.vaultEpoch;
  if (sync_) sync_->vaultClosedLocked();
  ++in_.generation;
  in_.keyStored = stored;
  dropStaleBiometricLocked();
  in_.notice = notice;
  wantBackupLocked();
  lastActivity_.store(Now());
  return saveSettingsLocked();
}

Status Core::ChangeMasterPassword(const std::string& current, const std::string& next) {
  ELV_TRY(masterpw::Require(next));
  // The two key derivations (checking the current password, deriving the new key) run on a
  // copy of the open vault without the core's lock; the result is applied under the lock only
  // when the vault did not change meanwhile.
  for (int attempt = 0; attempt < kDeriveAttempts; ++attempt) {
    std::optional<vault::Unlocked> copy;
    std::uint64_t generation;
    vault::KdfParams kdf;
    {
      std::lock_guard lock(mu_);
      if (!in_.vault) return Fail(plain(std::string(kLockedText)));
      copy = in_.vault->Clone();
      generation = in_.generation;
      kdf = in_.vault->Protected() ? protectedKdf_ : kdf_;
    }
    auto discard = [&] { WipeVault(*copy); };
    if (auto st = copy->VerifyPassword(current); !st) {
      discard();
      return st;
    }
    if (auto st = copy->ChangePassword(next, kdf); !st) {
      discard();
      return st;
    }
    std::lock_guard lock(mu_);
    if (!in_.vault) {
      discard();
      return Fail(plain(std::string(kLockedText)));
    }
    if (in_.generation != generation) {
      discard();
      continue;  // the vault changed while deriving: start again on the new content
    }
    auto st = withVaultLocked([&](vault::Unlocked& v) -> Status {
      // Only the header and the keys differ from the open vault: take them over whole.
      WipeVault(v);
      v = std::move(*copy);
      return Ok();
    });
    if (!st) {
      discard();
      return st;
    }
    (void)disableBiometricLocked();
    wantBackupLocked();
    return Ok();
  }
  // The vault kept changing: do both steps under the lock.
  auto st = withVault([&](vault::Unlocked& v) -> Status {
    ELV_TRY(v.VerifyPassword(current));
    return v.ChangePassword(next, v.Protected() ? protectedKdf_ : kdf_);
  });
  if (!st) return st;
  std::lock_guard lock(mu_);
  (void)disableBiometricLocked();
  wantBackupLocked();
  return Ok();
}

namespace {

constexpr std::string_view kDifferentPlace = "Choose a different place for the backup.";

// Whether a copy may be written at path (clean, absolute): a regular file there, or a new name in
// a folder that exists; never in Elvarin's own folder, whose files a copy would replace.
Status checkBackupDestination(const std::string& path, const std::string& dataDir) {
  const std::filesystem::path p(path);
  const std::string folder = p.parent_path().string();
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    return Fail(plain("The folder “" + nameExcerpt(folder) + "” doesn’t exist. " + std::string(kDifferentPlace)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(plain("“" + nameExcerpt(folder) + "” isn’t a folder. " + std::string(kDifferentPlace)));
  std::string resolved = backup::Resolved(folder) + "/" + p.filename().string();
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(plain("“" + nameExcerpt(path) + "” isn’t a file. " + std::string(kDifferentPlace)));
    resolved = backup::Resolved(path);
  }
  if (backup::Within(backup::Resolved(dataDir), resolved) || backup::Within(dataDir, path)) {
    return Fail(plain("Please choose a place outside Elvarin’s own folder. A copy there would be lost along with this "
                      "computer."));
  }
  return Ok();
}

}  // namespace

Status Core::Backup(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain("Unlock your vault to make a backup."));
  // Only a full path names one place: a relative one would be taken from wherever the program
  // runs, and the system would cut one with a zero byte short of what was asked.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return Fail(plain(kDifferentPlace));
  const std::string clean = backup::CleanPath(path);
  if (clean == backup::CleanPath(store_.Path()) || clean == "/") return Fail(plain(kDifferentPlace));
  ELV_TRY(checkBackupDestination(clean, std::filesystem::path(store_.Path()).parent_path().string()));
  std::string folder = std::filesystem::path(clean).parent_path().string();
  if (describeFolder(folder).kind == backup::kCloud && !in_.vault->Protected()) {
    return Fail(plain(std::string(CloudRefusalText())));
  }
  auto written = vault::WriteBackup(*in_.vault, clean);
  // A failure to write is told in the person's terms; the system's own text (with the names of
  // temporary files) stays in the cause.
  if (!written && Is(written.error(), vault::ErrIO)) {
    Error cls = backup::Classify(written.error());
    return Fail(plainErr("We couldn’t save your backup because " + BackupProblemSentence(backup::ProblemOf(cls), ""),
                         std::move(cls)));
  }
  return written;
}

}  // namespace elvarin::app
