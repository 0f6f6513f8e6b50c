// The Emergency Kit and the two Secret Key flows (adding one to a vault that has none,
// replacing it): a begin step that prepares the new key and gives its kit, and a finish step
// that applies it once the kit is printed. The key derivation of a begin step runs on a copy of
// the open vault without the core's lock, as unlocking does.
#include <filesystem>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/qr/qr.h"
#include "core/vault/errors.h"

namespace elvarin::app {
namespace {

constexpr std::string_view kAlreadyPrinted =
    "Your Emergency Kit has already been printed. To print it again, go to Settings › Secret Key.";
constexpr std::string_view kVaultChanged =
    "Your vault changed while Elvarin was checking your master password. Please try again.";
// These two are shown when a finish step finds no pending key, or one begun by the other flow.
constexpr std::string_view kStartProtect = "Start again from “Add extra protection”.";
constexpr std::string_view kStartReplace = "Start again from “Replace my Secret Key”.";

// Cuts a path down to its file name for display.
std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Tells whether the open vault is still the one a slow step started from. It is taken under the
// lock with the copy and compared again once the lock is retaken.
Core::VaultMark Core::markOf(const vault::Unlocked& v) {
  return VaultMark{v.AccountID(), v.KeyFingerprint(), v.header().salt};
}

// The copy and its mark are taken under one lock, so they describe the same state. The caller
// works on the copy without the lock and must wipe it afterwards.
Result<std::pair<vault::Unlocked, Core::VaultMark>> Core::copyOpenVault() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  return std::pair<vault::Unlocked, VaultMark>(in_.vault->Clone(), markOf(*in_.vault));
}

// Uses no state guarded by the lock, so it is called both with and without it. The QR code is made
// from the same text that is printed, so the two cannot differ.
Result<app::EmergencyKit> Core::kitFor(const vault::SecretKey& key) {
  app::EmergencyKit kit;
  kit.secret_key = key.String();
  ELV_ASSIGN(kit.qr, qr::Encode(kit.secret_key.view()));
  kit.date = LocalDate(clockNow());
  return kit;
}

// The end of starting a protection or a replacement: its kit is made, and the new key is kept
// for the finish only if the vault is still the one it was prepared from.
Result<app::EmergencyKit> Core::holdPendingKey(Result<vault::PendingKey> pending, const VaultMark& mark,
                                               const char* kind) {
  if (!pending) return Fail(std::move(pending).error());
  auto kit = kitFor(*pending->SecretKey());
  if (!kit) {
    // Without a kit the user could not write the new key down, so it is discarded rather than kept
    // for the finish.
    pending->Wipe();
    return Fail(std::move(kit).error());
  }
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  if (markOf(*in_.vault) != mark) return Fail(plain(kVaultChanged));
  // One pending key is held at a time, whichever flow began it. Beginning a replacement thus voids
  // an unfinished protection, and the other way round.
  dropPendingKeyLocked();
  in_.pendingKey = std::move(*pending);
  in_.pendingKind = kind;
  return kit;
}

Result<app::EmergencyKit> Core::EmergencyKitForNewVault() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  // This path asks for no password, so it is open only until ConfirmKit clears the flag. The
  // second check also ensures that there is a key to read below.
  if (!in_.settings.kit_pending || !in_.vault->Protected()) return Fail(plain(kAlreadyPrinted));
  auto key = in_.vault->SecretKey();
  auto kit = kitFor(*key);
  key->Wipe();
  return kit;
}

Status Core::ConfirmKit() {
  std::lock_guard lock(mu_);
  in_.settings.kit_pending = false;
  return saveSettingsLocked();
}

Result<app::EmergencyKit> Core::EmergencyKit(const std::string& password) {
  ELV_ASSIGN(auto copy, copyOpenVault());
  auto checked = copy.first.VerifyPassword(password);
  // Wiped before the result is looked at, so a wrong password leaves no copy behind either.
  WipeVault(copy.first);
  if (!checked) return Fail(std::move(checked).error());
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  // The password was checked against the copy, but the key is read from the open vault, so the two
  // must still be the same vault.
  if (markOf(*in_.vault) != copy.second) return Fail(plain(kVaultChanged));
  auto key = in_.vault->SecretKey();
  if (!key) return Fail(vault::Fixed(vault::ErrNotProtected));
  auto kit = kitFor(*key);
  key->Wipe();
  return kit;
}

Result<app::EmergencyKit> Core::SetupOtherComputer(const std::string& password) { return EmergencyKit(password); }

Result<app::EmergencyKit> Core::ProtectBegin(const std::string& password) {
  std::optional<vault::Unlocked> copy;
  VaultMark mark;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(kLockedText));
    // Checked under the same lock as the copy and before the slow derivation, which would be
    // wasted on a vault that already has a key.
    if (in_.vault->Protected()) return Fail(plain("Your vault already has a Secret Key."));
    copy = in_.vault->Clone();
    mark = markOf(*in_.vault);
  }
  // Checking the password and deriving the new unlock key: the slow part, without the lock.
  auto pending = copy->PrepareProtection(password, protectedKdf_);
  WipeVault(*copy);
  return holdPendingKey(std::move(pending), mark, "protect");
}

// Holds the lock throughout, because it changes the open vault itself. The order is: copy the old
// file, store the key, apply it, check the bytes, save, and read back. Up to ApplyKey a failure
// changes nothing in the vault and keeps the pending key, so the finish can be tried again.
Result<ProtectResult> Core::ProtectFinish() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  if (!in_.pendingKey || in_.pendingKind != "protect") return Fail(plain(kStartProtect));
  vault::Unlocked& v = *in_.vault;

  auto aside = store_.BackupBeforeProtecting();
  if (!aside) {
    return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t make a copy of your vault first, so nothing was changed (%v).",
                            aside.error()));
  }

  const std::string account = in_.pendingKey->AccountID();
  bool stored = false;
  {
    SecretString text = in_.pendingKey->SecretKey()->String();
    // The key is stored before the vault needs it. Having no secure store is no obstacle: the flow
    // goes on with stored false. Any other failure stops it here.
    auto put = secrets_ ? secrets_->Put(account, text.view())
                        : Status(std::unexpected(Error(ErrNoSecureStore, kNoSecureStoreText)));
    if (put) {
      stored = true;
    } else if (!Is(put.error(), ErrNoSecureStore)) {
      std::string msg = "Elvarin couldn’t save the Secret Key in the " + (secrets_ ? secrets_->Name() : std::string()) +
                        ", so nothing was changed (%v). You can try again.";
      return Fail(Error::Wrap(ErrPlain, msg, put.error()));
    }
  }

  const std::string fingerprint = v.KeyFingerprint();
  // Once the key is applied, the vault in memory may differ from the file, so each failure locks.
  // The stored key is deleted only if the file surely lacks the new protection; otherwise it may
  // be needed to unlock.
  auto failed = [&](Error cause, bool possiblySaved) -> std::unexpected<Error> {
    if (stored && !possiblySaved && secrets_) (void)secrets_->Delete(account);
    lockLocked();
    return Fail(Error::Wrap(ErrPlain,
                            "Something went wrong while adding the Secret Key (%v), so Elvarin has locked. Unlock it "
                            "with your master password; if it asks for a Secret Key, use the Emergency Kit you just "
                            "printed.",
                            std::move(cause)));
  };
  if (auto st = v.ApplyKey(*in_.pendingKey); !st) return failed(st.error(), false);
  ++in_.generation;
  dropPendingKeyLocked();
  auto bytes = v.Bytes();
  if (!bytes) return failed(bytes.error(), false);
  // Checked before writing, so bytes that do not pass never replace the file.
  if (auto st = v.CheckBytes(*bytes); !st || v.KeyFingerprint() != fingerprint) {
    return failed(plain("the protected file didn’t check out"), false);
  }
  // An error here does not settle whether the vault file was written, so reading it back decides.
  // If it holds exactly the new bytes, the protection stands and the error becomes a notice about
  // the recovery copy.
  Status saved = store_.SaveFresh(*bytes);
  auto back = store_.ReadCurrent();
  if (!back || !*back || **back != *bytes) {
    return failed(saved ? plain("the saved file reads back differently") : saved.error(), true);
  }
  if (!saved) {
    in_.notice = FormatV(
        "Your vault now has a Secret Key, but Elvarin couldn’t replace its recovery copy (%v). It will be replaced "
        "the next time you make a change.",
        saved.error().message());
  }
  in_.keyStored = stored;
  wantBackupLocked();
  syncKick();
  return ProtectResult{baseName(*aside), stored};
}

Result<app::EmergencyKit> Core::ReplaceKeyBegin(const std::string& password) {
  std::optional<vault::Unlocked> copy;
  VaultMark mark;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(kLockedText));
    copy = in_.vault->Clone();
    mark = markOf(*in_.vault);
  }
  auto pending = copy->PrepareNewSecretKey(password);
  WipeVault(*copy);
  // The kind ties the key to ReplaceKeyFinish; ProtectFinish refuses it.
  return holdPendingKey(std::move(pending), mark, "replace");
}

// Unlike ProtectFinish, this stores the key only after the save, because the old key must stay
// usable for as long as the file may still need it.
Result<ProtectResult> Core::ReplaceKeyFinish() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  if (!in_.pendingKey || in_.pendingKind != "replace") return Fail(plain(kStartReplace));
  vault::Unlocked& v = *in_.vault;
  // Copied out now, because the pending key is dropped before the store needs them.
  SecretString text = in_.pendingKey->SecretKey()->String();
  const std::string account = in_.pendingKey->AccountID();
  const std::string fingerprint = v.KeyFingerprint();

  ELV_TRY(v.ApplyKey(*in_.pendingKey));
  ++in_.generation;
  dropPendingKeyLocked();
  auto bytes = v.Bytes();
  if (!bytes || !v.CheckBytes(*bytes) || v.KeyFingerprint() != fingerprint) {
    lockLocked();
    return Fail(plain(
        "Something went wrong while replacing the Secret Key, so your vault wasn’t changed and Elvarin has locked. "
        "Your old Secret Key still works."));
  }
  if (auto saved = store_.SaveFresh(*bytes); !saved) {
    auto back = store_.ReadCurrent();
    // Locks whether or not the new bytes reached the file. If they did, the new key is in force
    // and the flow goes on, so the code below must use the copied text and account and no longer
    // v.
    lockLocked();
    if (!back || !*back || **back != *bytes) {
      return Fail(Error::Wrap(ErrPlain,
                              "Elvarin couldn’t save your vault with the new Secret Key (%v), so it wasn’t changed and "
                              "Elvarin has locked. Your old Secret Key still works.",
                              saved.error()));
    }
  }
  // The sealed biometric unlock key belongs to the old key material.
  (void)disableBiometricLocked();
  bool stored = false;
  auto put = secrets_ ? secrets_->Put(account, text.view())
                      : Status(std::unexpected(Error(ErrNoSecureStore, kNoSecureStoreText)));
  if (put) {
    stored = true;
  } else if (!Is(put.error(), ErrNoSecureStore)) {
    // The file already needs the new key, so a failure to store it can no longer undo the change
    // and is reported as a notice.
    in_.notice = FormatV(
        "Elvarin couldn’t save the new Secret Key on this computer (%v), so it will ask for it when you unlock. Use "
        "your new Emergency Kit.",
        put.error().message());
  }
  in_.keyStored = stored;
  wantBackupLocked();
  syncKick();
  return ProtectResult{"", stored};
}

void Core::CancelPendingKey() {
  std::lock_guard lock(mu_);
  dropPendingKeyLocked();
}

Result<app::SecretKeyInfo> Core::SecretKeyInfo() {
  // Copied under the lock so that the search of the vault's folder below runs without it.
  bool open, isProtected, stored;
  {
    std::lock_guard lock(mu_);
    open = in_.vault.has_value();
    isProtected = open && in_.vault->Protected();
    stored = in_.keyStored;
  }
  if (!open) return Fail(plain(kLockedText));
  app::SecretKeyInfo info;
  info.is_protected = isProtected;
  info.on_this_computer = stored;
  // With no store in use, the platform store still supplies a name to show.
  info.store_name = secrets_ ? secrets_->Name() : PlatformSecretStore()->Name();
  info.folder = std::filesystem::path(store_.Path()).parent_path().string();
  if (isProtected) {
    ELV_ASSIGN(auto copies, store_.UnprotectedCopies());
    for (const auto& c : copies) info.unprotected_copies.push_back(baseName(c));
  }
  return info;
}

Counted Core::RemoveUnprotectedCopies() {
  {
    std::lock_guard lock(mu_);
    if (!in_.vault || !in_.vault->Protected()) return {0, Fail(plain("Unlock your vault first."))};
  }
  auto r = store_.RemoveUnprotectedCopies();
  // The count is returned together with the status, so copies removed before a failure are still
  // reported.
  return {r.removed, std::move(r.status)};
}

}  // namespace elvarin::app
