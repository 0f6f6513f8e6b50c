// Thin wrappers over libsodium, OpenSSL and libargon2: the one place that calls them.
// Every operation that can fail returns a Result; decrypted or derived bytes come back as
// SecretBytes, which zero themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::crypto {

inline constexpr ErrorKind ErrCrypto{"crypto failure"};
// Authentication of a sealed message failed (wrong key or tampered bytes).
inline constexpr ErrorKind ErrAuth{"message authentication failed"};

// Gives back what the crypto library keeps for the calling thread. The library does that itself
// when a thread ends, but only after the thread's function has returned; a thread that others
// wait for (and after which the process may exit, freeing the library's locks) calls this as its
// last use of the library, before it tells them it is done.
void EndThread();

// ---- Hashes and MACs -------------------------------------------------------------------
enum class Digest { kSha1, kSha256, kSha384, kSha512 };
std::size_t DigestSize(Digest d);

Bytes Hash(Digest d, ByteView data);
inline Bytes Sha1(ByteView data) { return Hash(Digest::kSha1, data); }
inline Bytes Sha256(ByteView data) { return Hash(Digest::kSha256, data); }
inline Bytes Sha384(ByteView data) { return Hash(Digest::kSha384, data); }
inline Bytes Sha512(ByteView data) { return Hash(Digest::kSha512, data); }

// Incremental hashing of data that arrives in pieces.
class Hasher {
 public:
  explicit Hasher(Digest d);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(ByteView data);
  Bytes Finish();  // the hasher can be used again afterwards

 private:
  struct State;
  std::unique_ptr<State> s_;
  Digest d_;
};

Bytes Hmac(Digest d, ByteView key, ByteView data);
// HMAC-SHA256 and SHA-256 / SHA-512 with outputs that hold secrets.
SecretBytes HmacSecret(Digest d, ByteView key, ByteView data);

// HKDF (RFC 5869) with SHA-256.
Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// ---- BLAKE2b ---------------------------------------------------------------------------
// outlen 1..64; key empty or up to 64 bytes.
Bytes Blake2b(ByteView data, std::size_t outlen = 64, ByteView key = {});
class Blake2bHasher {
 public:
  explicit Blake2bHasher(std::size_t outlen = 64, ByteView key = {});
  ~Blake2bHasher();
  Blake2bHasher(const Blake2bHasher&) = delete;
  Blake2bHasher& operator=(const Blake2bHasher&) = delete;
  void Update(ByteView data);
  Bytes Finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::size_t outlen_;
};

// ---- Symmetric encryption ----------------------------------------------------------------
inline constexpr std::size_t kXChaChaKeySize = 32;
inline constexpr std::size_t kXChaChaNonceSize = 24;
inline constexpr std::size_t kXChaChaTagSize = 16;
// XChaCha20-Poly1305 (IETF): returns ciphertext followed by the 16-byte tag.
Result<Bytes> XChaChaSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Fails with ErrAuth when the tag does not verify.
Result<SecretBytes> XChaChaOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// AES-256-GCM with a 12-byte nonce: returns ciphertext followed by the 16-byte tag.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
Result<SecretBytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);

// AES-CBC without padding (data a multiple of 16 bytes); key of 16, 24 or 32 bytes.
Result<SecretBytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView data);
Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView data);

// ---- Signatures and key agreement --------------------------------------------------------
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  Bytes public_key;    // 32 bytes
  SecretBytes secret;  // 64 bytes: seed followed by the public key
};
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed);
Result<Ed25519KeyPair> Ed25519Generate();
// secret: the 64-byte form above (a 32-byte seed is accepted too).
Result<Bytes> Ed25519Sign(ByteView secret, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

inline constexpr std::size_t kX25519Size = 32;
Result<Bytes> X25519PublicKey(ByteView secret_scalar);
// Fails when the result is all zeros (a low-order peer key).
Result<SecretBytes> X25519(ByteView secret_scalar, ByteView peer_public);

// ---- Key derivation ------------------------------------------------------------------------
struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t lanes = 0;
};
// Argon2id (version 0x13) with the given lane count, as libargon2 computes it.
Result<SecretBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& p, std::size_t outlen);
// The full form with a secret and associated data (RFC 9106 test vectors use them).
Result<SecretBytes> Argon2idWith(ByteView password, ByteView salt, ByteView secret, ByteView ad,
                                 const Argon2Params& p, std::size_t outlen);

}  // namespace elvarin::crypto
