// The cryptographic steps of the vault file, in one place: Argon2id with a chosen lane count,
// XChaCha20-Poly1305 seals, HKDF-SHA256, SHA-256, X25519 and Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::vault::prim {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// Argon2id version 19, no secret value, no associated data. Derivations run one at a time in the
// process, a call waiting for the one before it: each holds memory_kib of memory while it runs
// (hundreds of megabytes with the real settings), and unlocks, restores and password changes at
// once would otherwise add them up.
Status Argon2id(ByteView password, ByteView salt, std::uint32_t iterations, std::uint32_t memory_kib,
                std::uint32_t lanes, std::span<std::uint8_t> out);

namespace internal {
// Called by every derivation while it runs, in its turn (for tests that watch them); none: nothing.
void SetDerivationProbe(std::function<void()> probe);
}  // namespace internal

// XChaCha20-Poly1305: returns ciphertext followed by the tag. Fails only for a key or nonce of
// the wrong size.
Result<Bytes> Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// The same in place: the plaintext in buffer becomes the ciphertext, and the tag goes to tag.
// Fails only for a key or nonce of the wrong size.
Status SealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> buffer, std::span<std::uint8_t, kTagSize> tag,
                   ByteView aad);
// Fails when the tag does not verify (or for wrong sizes); the plaintext is secret.
Result<SecretBytes> Unseal(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// HKDF-SHA256 (RFC 5869).
Status HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> Sha256(ByteView data);

// X25519 public key of a 32-byte private key (RFC 7748, base point 9).
Status X25519Public(ByteView priv, std::span<std::uint8_t, 32> pub);

// Ed25519 (RFC 8032) from a 32-byte seed.
Status Ed25519Public(ByteView seed, std::span<std::uint8_t, 32> pub);
Status Ed25519Sign(ByteView seed, ByteView message, std::span<std::uint8_t, 64> sig);
bool Ed25519Verify(ByteView pub, ByteView message, ByteView sig);

}  // namespace elvarin::vault::prim
