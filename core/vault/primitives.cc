/*
 * Wraps the base library's cryptography in the shapes the vault code uses. The derivation,
 * public-key and signing functions get a result from crypto, then copy it into a buffer the caller
 * owns; sealing and opening pass straight through. Argon2id is the one with shared state: a mutex
 * lets one derivation run at a time.
 */
#include "core/vault/primitives.h"

#include <algorithm>
#include <mutex>

#include "core/base/crypto.h"

namespace elvarin::vault::prim {

namespace {

// Also guards derivationProbe, which is both set and called under it.
std::mutex derivationTurn;
std::function<void()> derivationProbe;  // set only by tests, before derivations run

}  // namespace

void internal::SetDerivationProbe(std::function<void()> probe) {
  std::lock_guard turn(derivationTurn);
  derivationProbe = std::move(probe);
}

Status Argon2id(ByteView password, ByteView salt, std::uint32_t iterations, std::uint32_t memory_kib,
                std::uint32_t lanes, std::span<std::uint8_t> out) {
  std::lock_guard turn(derivationTurn);
  // The probe runs with the lock held, so it must not call Argon2id or SetDerivationProbe itself:
  // the mutex is not recursive.
  if (derivationProbe) derivationProbe();
  // The order changes here: memory comes first in the braces, while this function takes iterations
  // first.
  ELV_ASSIGN(SecretBytes key, crypto::Argon2id(password, salt, {memory_kib, iterations, lanes}, out.size()));
  std::copy(key.begin(), key.end(), out.begin());
  return Ok();
}

Result<Bytes> Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return crypto::XChaChaSeal(key, nonce, plaintext, aad);
}

Result<SecretBytes> Unseal(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return crypto::XChaChaOpen(key, nonce, sealed, aad);
}

Status HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  // The length of out decides how many bytes are derived, so the copy below fits exactly.
  ELV_ASSIGN(SecretBytes key, crypto::HkdfSha256(ikm, salt, info, out.size()));
  std::copy(key.begin(), key.end(), out.begin());
  return Ok();
}

std::array<std::uint8_t, 32> Sha256(ByteView data) {
  Bytes d = crypto::Sha256(data);
  std::array<std::uint8_t, 32> out;
  std::copy(d.begin(), d.end(), out.begin());
  WipeBytes(d);
  return out;
}

Status X25519Public(ByteView priv, std::span<std::uint8_t, 32> pub) {
  if (priv.size() != 32) return Fail(Error("X25519 private key is not 32 bytes"));
  ELV_ASSIGN(Bytes p, crypto::X25519PublicKey(priv));
  // pub has a fixed size of 32, so a longer result would be copied past its end.
  if (p.size() != 32) return Fail(Error("X25519 failed"));
  std::copy(p.begin(), p.end(), pub.begin());
  return Ok();
}

Status Ed25519Public(ByteView seed, std::span<std::uint8_t, 32> pub) {
  if (seed.size() != 32) return Fail(Error("Ed25519 seed is not 32 bytes"));
  ELV_ASSIGN(crypto::Ed25519KeyPair kp, crypto::Ed25519FromSeed(seed));
  std::copy(kp.public_key.begin(), kp.public_key.end(), pub.begin());
  return Ok();
}

Status Ed25519Sign(ByteView seed, ByteView message, std::span<std::uint8_t, 64> sig) {
  if (seed.size() != 32) return Fail(Error("Ed25519 seed is not 32 bytes"));
  // The key pair is rebuilt from the seed for each signature, so callers store the seed alone.
  ELV_ASSIGN(crypto::Ed25519KeyPair kp, crypto::Ed25519FromSeed(seed));
  ELV_ASSIGN(Bytes s, crypto::Ed25519Sign(kp.secret.span(), message));
  if (s.size() != 64) return Fail(Error("Ed25519 failed"));
  std::copy(s.begin(), s.end(), sig.begin());
  return Ok();
}

bool Ed25519Verify(ByteView pub, ByteView message, ByteView sig) {
  // Wrong lengths count as a failed verification and not as an error.
  if (pub.size() != 32 || sig.size() != 64) return false;
  return crypto::Ed25519Verify(pub, message, sig);
}

}  // namespace elvarin::vault::prim
