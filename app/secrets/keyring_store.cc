/*
 * Keeps two kinds of keyring item per account, the Secret Key text and the sealed unlock blob, and
 * turns keyring errors into the kinds the core tells apart. Enabling biometric unlock signs a
 * fresh random challenge with the system key, seals the unlock key under that signature and stores
 * the blob; unlocking reads the blob, signs its stored challenge again and opens it. Account ids
 * pass through itemKey before they reach the keyring. The readiness answer lives in one
 * process-wide record with its own lock, shared by the biometric stores.
 */
#include "app/secrets/keyring_store.h"

#include <array>
#include <optional>
#include <string>

#include "app/secrets/hello_seal.h"

namespace elvarin::app {
namespace keyring = platform::secretstore;
namespace biometric = platform::biometric;

namespace {

constexpr const char kSecretKeyKind[] = "secret-key";
constexpr const char kBlobKind[] = "biometric-unlock";
constexpr const char kSecretKeyLabel[] = "Elvarin Secret Key/";
constexpr const char kBlobLabel[] = "Elvarin Biometric Unlock/";
constexpr const char kHelloKeyName[] = "Elvarin unlock key ";

Error keyringError(Error cause) { return Error::Wrap(ErrKeyringFailure, "Keyring error: %v", std::move(cause)); }

// Strict decoder: the lead byte gives the length n, then each continuation byte adds six bits to
// cp. For example, E2 82 AC has n = 3 and yields 0x20AC.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // 0 marks a byte that cannot start a sequence, such as a stray continuation byte 0x80 or 0xff.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Well-formed bits can still be invalid: C0 80 decodes to 0, an overlong form; ED A0 80 gives
    // the surrogate 0xD800; F5 80 80 80 gives 0x140000, past the last code point.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// The keyring's attributes are D-Bus strings: an account id that cannot be one (a NUL
// character, broken UTF-8) would name another item or be refused by the bus.
Result<keyring::ItemKey> itemKey(const char* kind, std::string_view account) {
  if (account.find('\0') != std::string_view::npos || !validUtf8(account))
    return Fail(ErrBadAccount, "invalid argument");
  return keyring::ItemKey{kind, std::string(account)};
}

std::string helloKeyName(std::string_view account) { return kHelloKeyName + std::string(account); }

// mu guards the other three fields. at is empty until a first check has been made, so no clock
// value, not even the epoch, can pass for a cached answer.
struct Readiness {
  std::mutex mu;
  ReadinessClock clock;
  std::optional<std::chrono::steady_clock::time_point> at;
  Status answer;
};

// A function-local static is built on first use, and thread-safely, so there is no dependence on
// static initialisation order.
Readiness& readiness() {
  static Readiness r;
  return r;
}

// Call with r.mu held. A test clock therefore runs under the lock and must not call the two
// testing functions below, which take the same mutex.
std::chrono::steady_clock::time_point now(Readiness& r) {
  return r.clock ? r.clock() : std::chrono::steady_clock::now();
}

}  // namespace

void SetReadinessClockForTesting(ReadinessClock clock) {
  std::lock_guard lock(readiness().mu);
  readiness().clock = std::move(clock);
}

void ResetReadinessCacheForTesting() {
  std::lock_guard lock(readiness().mu);
  readiness().at.reset();
  readiness().answer = Ok();
}

// ---- Secret Key texts --------------------------------------------------------------------

KeyringSecretStore::KeyringSecretStore(std::shared_ptr<keyring::Keyring> keyring) : keyring_(std::move(keyring)) {}

// The keyring's states map one to one onto the core's answers; ErrLocked becomes "permission
// needed" and ErrUnlockRefused "permission refused". Whatever else goes wrong is wrapped as a
// keyring failure with its cause.
Result<SecretString> KeyringSecretStore::Get(std::string_view account, bool allowPrompt) {
  std::lock_guard lock(mu_);
  ELV_ASSIGN(auto key, itemKey(kSecretKeyKind, account));
  auto got = keyring_->Lookup(key, allowPrompt);
  if (got) return SecretString(std::move(*got));
  const Error& e = got.error();
  if (Is(e, keyring::ErrItemNotFound)) return Fail(ErrSecretKeyNotFound, kSecretKeyNotFoundText);
  if (Is(e, keyring::ErrNoService)) return Fail(ErrNoSecureStore, kNoSecureStoreText);
  if (Is(e, keyring::ErrLocked)) return Fail(ErrPermissionNeeded, kPermissionNeededText);
  if (Is(e, keyring::ErrUnlockRefused)) return Fail(ErrPermissionRefused, kPermissionRefusedText);
  return Fail(keyringError(e));
}

Status KeyringSecretStore::Put(std::string_view account, std::string_view text) {
  std::lock_guard lock(mu_);
  ELV_ASSIGN(auto key, itemKey(kSecretKeyKind, account));
  // Checked before the keyring is touched, so a refused text leaves an earlier item as it was. 1
  // to 2560 bytes are accepted.
  if (text.empty() || text.size() > kMaxStoredSecret) return Fail(ErrBadSecretLength, "bad secret length");
  // The keyring call copies the bytes into its own wiped memory; nothing is copied here.
  auto put = keyring_->Store(key, kSecretKeyLabel + key.account, AsBytes(text), "text/plain");
  if (put) return Ok();
  if (Is(put.error(), keyring::ErrNoService)) return Fail(ErrNoSecureStore, kNoSecureStoreText);
  return Fail(keyringError(put.error()));
}

Status KeyringSecretStore::Delete(std::string_view account) {
  std::lock_guard lock(mu_);
  ELV_ASSIGN(auto key, itemKey(kSecretKeyKind, account));
  auto removed = keyring_->Remove(key);
  if (removed) return Ok();
  if (Is(removed.error(), keyring::ErrNoService)) return Fail(ErrNoSecureStore, kNoSecureStoreText);
  return Fail(keyringError(removed.error()));
}

// ---- Biometric unlock blob ---------------------------------------------------------------

KeyringBiometricStore::KeyringBiometricStore(std::shared_ptr<keyring::Keyring> keyring,
                                             std::shared_ptr<biometric::Hello> hello)
    : secrets_(std::move(keyring)), hello_(std::move(hello)) {}

Status KeyringBiometricStore::BiometricReady() {
  Readiness& r = readiness();
  // Held over the check itself, so that checks never overlap.
  std::lock_guard lock(r.mu);
  auto t = now(r);
  // An answer 29 seconds old is reused; at exactly 30 the check runs again. Failures are kept just
  // like successes.
  if (r.at && t - *r.at < std::chrono::seconds(30)) return r.answer;
  auto supported = hello_->Supported();
  Status answer;
  if (!supported) {
    answer = Fail(Error::Wrap(ErrHelloUnavailable, "Windows Hello isn’t available right now (%v).", supported.error()));
  } else if (!*supported) {
    answer = Fail(ErrHelloNotSetUp,
                  "Windows Hello isn’t set up on this computer. Set it up in Windows Settings, under Accounts, then "
                  "Sign-in options.");
  }
  // t was read before the check, so the 30 seconds count from its start, not its end.
  r.at = t;
  r.answer = answer;
  return answer;
}

Status KeyringBiometricStore::BiometricPut(std::string_view account, ByteView unlockKey) {
  if (unlockKey.empty()) return Fail(ErrNoUnlockKey, "no unlock key");
  // Only the validation matters here, the key is dropped: a bad account has to fail before a
  // system key is created for it.
  ELV_TRY(itemKey(kBlobKind, account));
  std::array<std::uint8_t, kHelloChallengeSize> challenge{};
  ELV_TRY(RandomBytes(challenge));
  // true lets the key be created; BiometricGet passes false, because a newly made key could not
  // open an existing blob.
  ELV_ASSIGN(auto key, hello_->Credential(helloKeyName(account), true));
  ELV_ASSIGN(SecretBytes signature, biometric::Sign(*key, challenge));
  ELV_ASSIGN(Bytes blob, HelloSeal(account, challenge, signature.span(), unlockKey));
  // The signature is the input to the sealing key, so it is wiped before the keyring call rather
  // than at scope end.
  signature.Clear();
  return writeBiometricBlob(account, blob);
}

Result<SecretBytes> KeyringBiometricStore::BiometricGet(std::string_view account) {
  ELV_ASSIGN(Bytes blob, readBiometricBlob(account));
  // A view of the stored challenge, so blob must stay alive and unchanged until the signing below
  // is done. Empty means a short blob or another version, and then the user is not asked to sign.
  ByteView challenge = HelloChallenge(blob);
  if (challenge.empty()) return Fail(ErrMissingBlob, kMissingBlobText);
  // The lambda gathers the early returns of all three steps into one Result, so their errors are
  // sorted in one place below.
  auto opened = [&]() -> Result<SecretBytes> {
    ELV_ASSIGN(auto key, hello_->Credential(helloKeyName(account), false));
    ELV_ASSIGN(SecretBytes signature, biometric::Sign(*key, challenge));
    return HelloOpen(account, blob, signature.span());
  }();
  if (opened) return std::move(*opened);
  // A key that is gone or was replaced cannot open the blob ever again: the same as no blob,
  // so that the core turns the feature off.
  if (Is(opened.error(), biometric::ErrNoKey) || Is(opened.error(), ErrKeyChanged))
    return Fail(ErrMissingBlob, kMissingBlobText);
  // Cancellation, a locked device and the like keep their own kind, since the blob may still open
  // next time.
  return Fail(std::move(opened).error());
}

Status KeyringBiometricStore::BiometricDelete(std::string_view account) {
  // The caller gets this status alone; the system key's removal is attempted even when deleting
  // the blob failed.
  Status first = deleteBiometricBlob(account);
  (void)hello_->Remove(helloKeyName(account));
  return first;
}

Result<Bytes> KeyringBiometricStore::readBiometricBlob(std::string_view account) {
  ELV_ASSIGN(auto key, itemKey(kBlobKind, account));
  // Prompting is allowed, unlike in Get, where the caller decides.
  auto got = secrets_.keyring().Lookup(key, true);
  if (!got) {
    if (Is(got.error(), keyring::ErrItemNotFound)) return Fail(ErrMissingBlob, kMissingBlobText);
    return Fail(keyringError(got.error()));
  }
  return Bytes(got->begin(), got->end());
}

Status KeyringBiometricStore::writeBiometricBlob(std::string_view account, ByteView blob) {
  ELV_ASSIGN(auto key, itemKey(kBlobKind, account));
  // The limit applies to the sealed size, so the longest unlock key is 2560 - 61 = 2499 bytes.
  if (blob.empty() || blob.size() > kMaxStoredSecret) return Fail(ErrBadUnlockKeyLength, "bad unlock key length");
  auto put = secrets_.keyring().Store(key, kBlobLabel + key.account, blob, "application/octet-stream");
  if (!put) return Fail(keyringError(put.error()));
  return Ok();
}

Status KeyringBiometricStore::deleteBiometricBlob(std::string_view account) {
  ELV_ASSIGN(auto key, itemKey(kBlobKind, account));
  auto removed = secrets_.keyring().Remove(key);
  if (!removed) return Fail(keyringError(removed.error()));
  return Ok();
}

// ---- The platform's store ----------------------------------------------------------------

std::shared_ptr<SecretStore> PlatformSecretStore() {
  std::shared_ptr<keyring::Keyring> ring = keyring::NewSecretServiceKeyring();
  std::shared_ptr<biometric::Hello> hello = biometric::NewPlatformHello();
  // The choice of class is what AsBiometric later detects with its dynamic_cast; without a
  // facility the object has no biometric operations at all.
  if (hello->Present()) return std::make_shared<KeyringBiometricStore>(std::move(ring), std::move(hello));
  return std::make_shared<KeyringSecretStore>(std::move(ring));
}

}  // namespace elvarin::app
