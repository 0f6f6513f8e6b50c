/*
 * Seals an unlock key under a key derived from a Windows Hello signature, and opens it again.
 * Sealing packs version, challenge, nonce and ciphertext into one blob. To open it, a caller takes
 * the challenge out of the blob, has it signed again, and passes blob and signature back.
 */
#include "app/secrets/hello_seal.h"

#include <array>

#include "core/base/crypto.h"

namespace elvarin::app {
using crypto::AesGcmOpen;
using crypto::AesGcmSeal;
using crypto::HkdfSha256;
using crypto::kGcmNonceSize;

namespace {

constexpr std::string_view kInfo = "Elvarin Windows Hello unlock key v1";
constexpr std::string_view kAdditional = "Elvarin Windows Hello";
constexpr std::uint8_t kVersion = 1;

// The fixed offsets used to slice a blob rely on this length check, so a change to the layout must
// change it too.
bool wellFormed(ByteView blob) { return blob.size() > 60 && blob[0] == kVersion; }

}  // namespace

// The derivation is deterministic: opening works only if signing the same challenge yields the
// same signature bytes again.
Result<SecretBytes> HelloKey(ByteView challenge, ByteView signature) {
  if (signature.size() < kHelloMinSignature) return Fail(ErrSignatureTooShort, "Windows Hello’s signature is too short");
  return HkdfSha256(signature, challenge, AsBytes(kInfo), 32);
}

// Binds the blob to its account: sealed for one, it fails authentication under another.
Bytes HelloAdditionalData(std::string_view account) {
  Bytes ad = ToBytes(kAdditional);
  ad.push_back(0x00);
  ad.push_back(0x01);
  ad.insert(ad.end(), account.begin(), account.end());
  return ad;
}

Result<Bytes> HelloSeal(std::string_view account, ByteView challenge, ByteView signature, ByteView unlockKey) {
  if (challenge.size() != kHelloChallengeSize) return Fail(ErrBadChallenge, "bad challenge");
  ELV_ASSIGN(SecretBytes key, HelloKey(challenge, signature));
  std::array<std::uint8_t, kGcmNonceSize> nonce{};
  // Sealing again with the same challenge and signature gives the same key, and GCM must not
  // repeat a nonce under one key.
  ELV_TRY(RandomBytes(nonce));
  ELV_ASSIGN(Bytes sealed, AesGcmSeal(key.span(), nonce, unlockKey, HelloAdditionalData(account)));
  key.Clear();
  Bytes blob;
  blob.reserve(1 + challenge.size() + nonce.size() + sealed.size());
  blob.push_back(kVersion);
  blob.insert(blob.end(), challenge.begin(), challenge.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

// Returns a view into the blob, which must outlive it; empty when the blob is malformed.
ByteView HelloChallenge(ByteView blob) {
  if (!wellFormed(blob)) return {};
  return blob.subspan(1, kHelloChallengeSize);
}

Result<SecretBytes> HelloOpen(std::string_view account, ByteView blob, ByteView signature) {
  if (!wellFormed(blob)) return Fail(ErrBlobDamaged, "the saved unlock key is damaged");
  ByteView challenge = blob.subspan(1, kHelloChallengeSize);
  ByteView nonce = blob.subspan(1 + kHelloChallengeSize, kGcmNonceSize);
  ByteView sealed = blob.subspan(1 + kHelloChallengeSize + kGcmNonceSize);
  ELV_ASSIGN(SecretBytes key, HelloKey(challenge, signature));
  auto opened = AesGcmOpen(key.span(), nonce, sealed, HelloAdditionalData(account));
  key.Clear();
  if (!opened) return Fail(ErrKeyChanged, "Windows Hello’s key changed since the unlock key was saved");
  return std::move(*opened);
}

}  // namespace elvarin::app
