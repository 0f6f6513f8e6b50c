// Unlocking: choosing the Secret Key (typed or remembered), opening the vault file without the
// core's lock, installing the result under it; the lock-screen summary; checking typed keys.
#include "app/core.h"
#include "app/flow_helpers.h"
#include "core/vault/vaults.h"
#include "app/helpers.h"
#include "core/qr/qr.h"
#include "core/vault/errors.h"
#include "core/vault/text.h"

namespace elvarin::app {
namespace {

constexpr std::string_view kRefusedKey =
    "Elvarin wasn’t allowed to use the Secret Key saved on this computer. Type the Secret Key from your "
    "Emergency Kit instead.";
constexpr std::string_view kStaleKey =
    "The Secret Key saved on this computer doesn’t open this vault. It may have been replaced on another "
    "computer. Type the Secret Key from your newest Emergency Kit.";
constexpr std::string_view kRecoveredNew =
    "Elvarin was interrupted while saving last time. Your vault was recovered from the copy it had just "
    "finished writing.";
constexpr std::string_view kRecoveredPrevious =
    "Your vault file was damaged, so Elvarin restored the last good copy. Changes made after that copy may "
    "be missing.";

}  // namespace

// Ends in one of three ways: a key in `key`, a request for the screen in `needs`, or an error. A
// typed key is decisive: if it fails to parse or to match, that is an error and the remembered key
// is not tried. A remembered key that can't be had or used becomes a request instead, so the user
// can still type one.
Result<Core::KeyChoice> Core::secretKeyFor(const UnlockInput& in, const vault::FileInfo& info) {
  SecretStore* store = secrets_.get();
  KeyChoice out;
  if (typedKey(in.secret_key)) {
    ELV_ASSIGN(vault::SecretKey key, vault::ParseSecretKey(*in.secret_key));
    // Matching against the file's public information lets a wrong key be told apart here, before
    // the slow key derivation and without blaming the password.
    if (info.SecretKeyMatches(key)) {
      out.key = std::move(key);
      return out;
    }
    key.Wipe();
    return Fail(vault::Fixed(vault::ErrOtherVaultsKey));
  }
  // Without a store the answer is made to look like "not found", so it takes the last branch below
  // and asks for the key with no message.
  auto got = store ? store->Get(info.account_id, in.allow_prompt)
                   : Result<SecretString>(std::unexpected(Error(ErrSecretKeyNotFound, kSecretKeyNotFoundText)));
  if (!got) {
    if (Is(got.error(), ErrPermissionNeeded)) {
      out.needs = UnlockResult{"keychain_permission", ""};
    } else if (Is(got.error(), ErrPermissionRefused)) {
      out.needs = UnlockResult{"secret_key", std::string(kRefusedKey)};
    } else {
      out.needs = UnlockResult{"secret_key", ""};
    }
    return out;
  }
  auto parsed = vault::ParseSecretKey(got->view());
  if (parsed && info.SecretKeyMatches(*parsed)) {
    out.key = std::move(*parsed);
    return out;
  }
  // Saved text that doesn't parse gets the same message as a key that parses but fits another
  // vault; only the latter has something to wipe.
  if (parsed) parsed->Wipe();
  out.needs = UnlockResult{"secret_key", std::string(kStaleKey)};
  return out;
}

// The Status carries failures. Ok with a non-empty `needs` means the vault did not open and more
// input is wanted; only Ok with an empty `needs` means it is open. Nothing in in_ changes before
// mu_ is taken, so an early return leaves the current state as it was.
std::pair<UnlockResult, Status> Core::VaultUnlockWith(UnlockInput input) {
  const bool typed = typedKey(input.secret_key);
  std::optional<vault::SecretKey> key;

  // An error from Info() is not reported here: the flow goes on and UnlockWith gives the final
  // answer about the file.
  auto info = store_.Info();
  if (info && info->Protected()) {
    auto choice = secretKeyFor(input, *info);
    if (!choice) return {UnlockResult{}, Fail(std::move(choice).error())};
    if (choice->needs) return {*choice->needs, Ok()};
    key = std::move(choice->key);
  } else if (typed) {
    // An unprotected file needs no key; one that does not parse is ignored.
    if (auto parsed = vault::ParseSecretKey(*input.secret_key)) key = std::move(*parsed);
  }

  // The slow step (key derivation) runs without the core's lock.
  vault::Credentials creds(input.password);
  // The credentials get their own copy, so the local key can be wiped right after the attempt,
  // whether it succeeded or not.
  if (key) creds.secret_key = key->Clone();
  if (input.unlock_key) creds.unlock_key = input.unlock_key->Copy();
  auto opened = store_.UnlockWith(creds);
  if (key) key->Wipe();
  if (!opened) {
    const Error& err = opened.error();
    if (Is(err, vault::ErrNoVault)) return {UnlockResult{}, Fail(plain("No vault was found on this computer."))};
    if (Is(err, vault::ErrSecretKeyNeeded)) return {UnlockResult{"secret_key", ""}, Ok()};
    return {UnlockResult{}, Fail(err)};
  }
  vault::Unlocked& v = opened->vault;

  std::optional<std::string> notice;
  bool stored = false;
  // Protection is asked of the opened vault, so a key typed for an unprotected one is not saved. A
  // failed save does not undo the unlock; it only becomes a notice.
  if (typed && input.remember && v.Protected()) {
    auto sk = v.SecretKey();
    SecretString text = sk ? sk->String() : SecretString();
    auto put = secrets_ ? secrets_->Put(v.AccountID(), text.view())
                        : Status(std::unexpected(Error(ErrNoSecureStore, kNoSecureStoreText)));
    if (put) {
      stored = true;
    } else {
      notice = Error::Wrap(ErrPlain,
                           "Elvarin couldn’t save the Secret Key on this computer (%v), so it will ask for it "
                           "each time you unlock.",
                           put.error())
                   .message();
    }
  }
  // With nothing typed, the key of a protected vault can only have come from the store. A typed
  // key counts as stored only if it was saved just now.
  const bool keyStored = stored || (!typed && v.Protected());

  std::lock_guard lock(mu_);
  // Assigned even when empty, which clears the notice of an earlier unlock. There is room for one
  // notice, so a recovery text below replaces the one about saving the key.
  in_.notice = notice;
  if (opened->recovered_from == vault::RecoveredFrom::kNewCopy) in_.notice = std::string(kRecoveredNew);
  if (opened->recovered_from == vault::RecoveredFrom::kPreviousCopy) in_.notice = std::string(kRecoveredPrevious);
  in_.settings.mode = Mode::kVault;
  // Opening a vault from the set-up screen completes the first run.
  in_.settings.onboarded = true;
  dropPendingKeyLocked();
  // An unlock may arrive while a vault is already open; the old contents are wiped before being
  // replaced.
  if (in_.vault) WipeVault(*in_.vault);
  // `v` refers to the object moved from here and must not be used below this line.
  in_.vault = std::move(opened->vault);
  ++in_.vaultEpoch;
  if (sync_) sync_->vaultClosedLocked();
  ++in_.generation;
  in_.keyStored = keyStored;
  dropStaleBiometricLocked();
  (void)ensureUpgradeBackupLocked();
  // The file is written again only if the purge reports a change, and a failed write does not fail
  // the unlock.
  if (purgeTrash(*in_.vault, clockNow())) (void)store_.Save(*in_.vault);
  lastActivity_.store(Now());
  syncKick();
  // The vault is already installed by now, so an error from here concerns saving the settings, not
  // opening the vault.
  return {UnlockResult{}, saveSettingsLocked()};
}

// The form for callers that can't ask for more: each request in `needs` becomes an error, with its
// own message if it has one. A "keychain_permission" request has none and so ends as
// ErrSecretKeyNeeded.
Status Core::VaultUnlock(const std::string& password) {
  UnlockInput in;
  in.password = password;
  auto [result, st] = VaultUnlockWith(std::move(in));
  if (!st) return st;
  if (result.needs.empty()) return Ok();
  if (!result.message.empty()) return Fail(plain(result.message));
  return Fail(vault::Fixed(vault::ErrSecretKeyNeeded));
}

LockInfo Core::GetLockInfo() {
  LockInfo out;
  std::shared_ptr<SecretStore> store = secrets_ ? secrets_ : PlatformSecretStore();
  out.store_name = store->Name();
  out.sync_hint = syncLockHint();
  auto info = store_.Info();
  if (!info || !info->Protected()) return out;
  out.protected_file = true;
  out.key = "missing";
  // Passing false rules out a permission prompt; a store that would need one yields "permission"
  // instead. Other errors, and keys that don't match, leave "missing".
  auto got = store->Get(info->account_id, false);
  if (!got) {
    if (Is(got.error(), ErrPermissionNeeded)) out.key = "permission";
    return out;
  }
  if (auto parsed = vault::ParseSecretKey(got->view())) {
    if (info->SecretKeyMatches(*parsed)) out.key = "stored";
    parsed->Wipe();
  }
  if (out.key == "stored") {
    auto [name, offered] = biometricOffered(info->account_id);
    out.biometric_available = offered;
    out.biometric_name = name;
  }
  return out;
}

// Returns the key in its canonical spelling. While locked, it must also match a protected file;
// mu_ is held just long enough to read whether a vault is open, not during the file access.
Result<SecretString> Core::CheckSecretKey(const std::string& text) {
  ELV_ASSIGN(vault::SecretKey key, vault::ParseSecretKey(text));
  bool open;
  {
    std::lock_guard lock(mu_);
    open = in_.vault.has_value();
  }
  if (!open) {
    auto info = store_.Info();
    if (info && info->Protected() && !info->SecretKeyMatches(key)) {
      key.Wipe();
      return Fail(vault::Fixed(vault::ErrOtherVaultsKey));
    }
  }
  SecretString canonical = key.String();
  key.Wipe();
  return canonical;
}

// A frame without a code is a success with empty text, so a caller can go on to the next frame.
// Errors are left for failed decoding, foreign codes and keys that CheckSecretKey refuses.
Result<SecretString> Core::ScanQR(ByteView grey, std::int64_t width, std::int64_t height) {
  auto decoded = qr::Decode(grey, width, height);
  if (!decoded) {
    if (Is(decoded.error(), qr::ErrNoCode)) return SecretString();
    return Fail(std::move(decoded).error());
  }
  // The decoded text is the Secret Key's: both plain copies are wiped before returning.
  std::string upper(vault::text::TrimSpace(*decoded));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // non-ASCII bytes can be.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool kit = upper.size() >= 2 && upper.starts_with("EV");
  WipeString(upper);
  if (!kit) {
    WipeString(*decoded);
    return Fail(plain("That QR code isn’t from an Elvarin Emergency Kit."));
  }
  auto checked = CheckSecretKey(*decoded);
  WipeString(*decoded);
  return checked;
}

// The pointer leads into in_.vault, so it holds only until the vault is replaced or removed; keep
// mu_ held while using it.
Result<vault::Unlocked*> Core::verifyPasswordLocked(const std::string& password) {
  if (!in_.vault) return Fail(plain(std::string(kLockedText)));
  ELV_TRY(in_.vault->VerifyPassword(password));
  return &*in_.vault;
}

}  // namespace elvarin::app
