// Biometric unlock: the settings summary, turning it on (sealing the vault's unlock key with
// the system's biometric key) and off, and unlocking with it. The system's prompt is always
// waited for without the core's lock.
#include "app/core.h"
#include "app/flow_helpers.h"
#include "core/vault/errors.h"

namespace elvarin::app {
namespace {

// Fills in the name and leaves other text, "%v" included, for a later formatting step. With the
// name "X", "Elvarin couldn’t turn on %s (%v)." becomes "Elvarin couldn’t turn on X (%v).". A
// format with several "%s" gets the name at each one.
std::string withName(std::string_view format, const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The length test lets a lone "%" at the very end be copied as it stands instead of reading
    // past the text.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += name;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

BiometricInfo Core::BiometricUnlockInfo() {
  BiometricAnswer answer = biometricStore();
  BiometricInfo info;
  info.available = answer.ready.has_value();
  info.name = answer.name;
  if (!answer.ready) {
    info.reason = answer.ready.error().message();
    // A store that exists but isn't ready keeps its name, so the page can name it next to the
    // reason. With no store there is nothing to name.
    if (answer.store == nullptr) info.name.clear();
  }
  std::lock_guard lock(mu_);
  const auto& s = in_.settings;
  // Enabled means enabled for the vault open now. While the vault is locked, or when another
  // account's vault is open, this is false even though the setting is still on.
  info.enabled = info.available && in_.vault && s.biometric_unlock && !s.biometric_account.empty() &&
                 s.biometric_account == in_.vault->AccountID();
  return info;
}

// Works in three stages: check the password on a copy, let the system prompt without the lock,
// then take the lock again and confirm that the vault is still the one that was checked before
// saving the setting.
Result<BiometricInfo> Core::BiometricUnlockEnable(const std::string& password) {
  BiometricAnswer answer = biometricStore();
  if (!answer.ready) return Fail(std::move(answer.ready).error());
  const std::string& name = answer.name;

  std::string account;
  std::optional<SecretBytes> key;
  std::optional<vault::Unlocked> copy;
  VaultMark mark;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(std::string(kLockedText)));
    copy = in_.vault->Clone();
    // The mark is taken under the same lock as the copy, so both describe one state of the vault.
    mark = markOf(*in_.vault);
  }
  // The password check derives a key: done on the copy, without the lock.
  auto checked = copy->VerifyPassword(password);
  if (!checked) {
    WipeVault(*copy);
    return Fail(std::move(checked).error());
  }
  if (!copy->Protected()) {
    WipeVault(*copy);
    return Fail(plain(withName(
        "Your vault needs a Secret Key before you can turn on %s. Add one in Settings, under Secret Key.", name)));
  }
  {
    std::lock_guard lock(mu_);
    // keyStored describes the vault open now, so it counts against the request only if that is
    // still the copied vault. If the vault has changed, the comparison after the prompt refuses
    // instead.
    bool same = in_.vault && markOf(*in_.vault) == mark;
    bool stored = in_.keyStored;
    if (same && !stored) {
      WipeVault(*copy);
      return Fail(plain(withName(
          "%s works only when this computer keeps your Secret Key. Lock Elvarin, unlock it with your Secret Key and "
          "choose to remember it on this computer, then try again.",
          name)));
    }
    // The account and key are taken out before the copy is wiped, because the prompt and the later
    // comparison need them.
    account = copy->AccountID();
    key = copy->UnlockKey();
  }
  WipeVault(*copy);

  // The system asks the user; no lock is held meanwhile.
  auto put = answer.store->BiometricPut(account, key->span());
  if (!put) {
    const Error& e = put.error();
    if (Is(e, ErrCanceled)) return Fail(plain(withName("%s wasn’t turned on, because it was canceled.", name)));
    if (Is(e, ErrNotRecognised)) return Fail(plain(withName("%s didn’t recognize you, so it wasn’t turned on.", name)));
    return Fail(Error::Wrap(ErrPlain, withName("Elvarin couldn’t turn on %s (%v).", name), e));
  }

  std::unique_lock lock(mu_);
  // The vault may have been locked, replaced or given a new key during the prompt. Comparing the
  // account alone would miss a new key, and the sealed key would then no longer open the vault.
  auto nowKey = in_.vault ? in_.vault->UnlockKey() : std::nullopt;
  bool same = in_.vault && in_.vault->AccountID() == account && nowKey &&
              ConstantTimeEqual(nowKey->span(), key->span());
  if (!same) {
    // The lock is released first, so the call into the system's store doesn't hold up the core.
    lock.unlock();
    (void)answer.store->BiometricDelete(account);
    return Fail(plain(withName("%s wasn’t turned on, because your vault changed in the meantime. Try again.", name)));
  }
  // The settings are changed in memory first because saving takes them from there. If saving
  // fails, both fields go back to off and the sealed key is deleted, so neither is left without
  // the other.
  in_.settings.biometric_unlock = true;
  in_.settings.biometric_account = account;
  if (auto st = saveSettingsLocked(); !st) {
    in_.settings.biometric_unlock = false;
    in_.settings.biometric_account.clear();
    lock.unlock();
    (void)answer.store->BiometricDelete(account);
    return Fail(std::move(st).error());
  }
  return BiometricInfo{true, name, true, ""};
}

Result<BiometricInfo> Core::BiometricUnlockDisable() {
  Status st;
  {
    std::lock_guard lock(mu_);
    st = disableBiometricLocked();
  }
  // BiometricUnlockInfo takes mu_ itself, so it is called after the block above has released it.
  // It runs before the status is checked, but its result is returned only on success.
  BiometricInfo info = BiometricUnlockInfo();
  if (!st) return Fail(std::move(st).error());
  return info;
}

// A result of "password" asks for the typed master password, with a message or without one. A
// default UnlockResult means that the vault is now open.
UnlockResult Core::BiometricUnlock() {
  auto password = [](std::string message = "") { return UnlockResult{"password", std::move(message)}; };
  std::string account;
  {
    std::lock_guard lock(mu_);
    if (!in_.settings.biometric_unlock || in_.settings.biometric_account.empty()) return password();
    account = in_.settings.biometric_account;
  }
  BiometricAnswer answer = biometricStore();
  const std::string& name = answer.name;
  if (!answer.ready) return password(withName("%s isn’t available right now. Type your master password instead.", name));
  auto info = store_.Info();
  if (!info) return password();

  auto turnedOff = [&] {
    disableBiometric();
    return password(withName(
        "%s was turned off on this computer, so type your master password. You can turn %s on again in Settings.",
        name));
  };
  // The sealed key belongs to the account in the settings. If the stored vault has another
  // account, the feature is turned off before the user is prompted.
  if (info->account_id != account || syncRemovedHere()) return turnedOff();

  auto got = answer.store->BiometricGet(account);
  if (!got) {
    const Error& e = got.error();
    // Canceling is the user's own choice, so no message is shown. A missing sealed key turns the
    // feature off, since later tries would fail too, while the remaining errors leave it on.
    if (Is(e, ErrCanceled)) return password();
    if (Is(e, ErrNotRecognised)) return password(withName("%s didn’t recognize you. Type your master password instead.", name));
    if (Is(e, ErrMissingBlob)) return turnedOff();
    return password(FormatV(withName("%s didn’t work (%v). Type your master password instead.", name), e.message()));
  }
  UnlockInput in;
  in.unlock_key = std::move(*got);
  auto [result, st] = VaultUnlockWith(std::move(in));
  if (!st) {
    // The key was unsealed but doesn't open the vault, so it is out of date. Leaving the feature
    // on would repeat this failure at each unlock.
    if (Is(st.error(), vault::ErrWrongPassword)) {
      disableBiometric();
      return password(withName(
          "Your master password or Secret Key was changed, so %s was turned off. Type your master password. You can "
          "turn %s on again in Settings.",
          name));
    }
    return password(st.error().message());
  }
  // An ok status can still come with something left to supply. The vault isn't open then, so the
  // message is passed on with the request for the password.
  if (!result.needs.empty()) return password(result.message);
  return UnlockResult{};
}

}  // namespace elvarin::app
