/*
 * Wraps OpenSSL, libsodium and Argon2 in functions that take byte views and return owned buffers,
 * with derived keys and decrypted text held in SecretBytes. Sizes are checked before pointers
 * reach calls that read a fixed number of bytes. ErrCrypto reports bad arguments or a failing
 * library, while ErrAuth means that sealed data did not pass authentication. The libsodium paths
 * run initSodium before their first library call; sealed output is the ciphertext with its tag at
 * the end, which the matching open function splits off again.
 */
#include "core/base/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/mman.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace elvarin::crypto {

namespace {

// The once flag lets several threads arrive here together: one runs the setup and the others wait
// for it to finish. Later calls cost almost nothing, so each entry point can simply call it.
void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // sodium_init only fails when the system offers no random source at all; the random
      // operations report that themselves through RandomBytes.
    }
  });
}

const EVP_MD* md(Digest d) {
  switch (d) {
    case Digest::kSha1: return EVP_sha1();
    case Digest::kSha256: return EVP_sha256();
    case Digest::kSha384: return EVP_sha384();
    case Digest::kSha512: return EVP_sha512();
  }
  // Reached only by a value outside the cases above, so that callers never get a null digest.
  return EVP_sha256();
}

Error cryptoError(const char* what) { return Error(ErrCrypto, std::string(what) + " failed"); }

// Frees the context on every early return of the cipher functions. Creation can fail and leave ctx
// null, so users test it before the first call; freeing null does nothing. A copy would free the
// same context twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// OpenSSL's cipher calls take lengths as int, so a larger size has to be refused before the cast
// would change it.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Releases what OpenSSL keeps for the calling thread, so it belongs after that thread's last use
// of OpenSSL.
void EndThread() { OPENSSL_thread_stop(); }

std::size_t DigestSize(Digest d) { return static_cast<std::size_t>(EVP_MD_get_size(md(d))); }

Bytes Hash(Digest d, ByteView data) {
  Hasher h(d);
  h.Update(data);
  return h.Finish();
}

struct Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Digest d) : s_(std::make_unique<State>()), d_(d) { EVP_DigestInit_ex(s_->ctx, md(d), nullptr); }
// Defined here because unique_ptr needs the complete State to delete it.
Hasher::~Hasher() = default;
void Hasher::Update(ByteView data) { EVP_DigestUpdate(s_->ctx, data.data(), data.size()); }
Bytes Hasher::Finish() {
  Bytes out(DigestSize(d_));
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out.data(), &n);
  out.resize(n);
  // Starts a fresh digest, so the same Hasher can take another message after Finish. Without it,
  // further updates would go to a finished context.
  EVP_DigestInit_ex(s_->ctx, md(d_), nullptr);
  return out;
}

Bytes Hmac(Digest d, ByteView key, ByteView data) {
  // Room for the longest digest; the length HMAC reports then cuts it down, to 32 bytes for
  // SHA-256 for example.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty view may carry a null pointer. This byte gives HMAC a valid address, and as the
  // length passed is still zero it is not read.
  static const std::uint8_t empty = 0;
  HMAC(md(d), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &empty : data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

SecretBytes HmacSecret(Digest d, ByteView key, ByteView data) {
  Bytes mac = Hmac(d, key, data);
  SecretBytes out(mac);
  // mac is an ordinary buffer that would leave the secret behind in freed memory, so it is wiped
  // once its bytes are in out.
  WipeBytes(mac);
  return out;
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(cryptoError("HKDF"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once and the
  // returns below need not release it.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(cryptoError("HKDF"));
  static std::uint8_t empty = 0;
  char digest[] = "SHA256";
  // Digest, key, salt, info and the end marker: five entries at most, so a further parameter needs
  // a larger array.
  OSSL_PARAM params[5];
  int i = 0;
  // The length 0 makes OpenSSL measure the string itself. The array is writable because the
  // parameter takes a non-const pointer.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  // An empty salt or info is left out. HKDF then uses its defaults, which give the same key as
  // empty strings would.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  if (!info.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  // HKDF with SHA-256 can give at most 255 * 32 = 8160 bytes; a longer request fails here. The
  // context is freed before the result is looked at, so both outcomes release it.
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return Fail(cryptoError("HKDF"));
  return out;
}

struct Blake2bHasher::State {
  crypto_generichash_blake2b_state st;
};

// BLAKE2b gives 1 to 64 bytes and takes a key of at most 64; an empty key selects the unkeyed
// hash. The output length is mixed into the hash, so a 32-byte result is not the first half of a
// 64-byte one.
Blake2bHasher::Blake2bHasher(std::size_t outlen, ByteView key) : s_(std::make_unique<State>()), outlen_(outlen) {
  initSodium();
  crypto_generichash_blake2b_init(&s_->st, key.empty() ? nullptr : key.data(), key.size(), outlen);
}
// The state can hold key material, so it is zeroed in the destructor's body, before s_ frees it.
Blake2bHasher::~Blake2bHasher() { sodium_memzero(&s_->st, sizeof s_->st); }
void Blake2bHasher::Update(ByteView data) { crypto_generichash_blake2b_update(&s_->st, data.data(), data.size()); }
// Ends the hash for good: unlike Hasher::Finish it starts no new one, so each object gives one
// digest. The length must equal the one given at the start, which is why outlen_ is kept.
Bytes Blake2bHasher::Finish() {
  Bytes out(outlen_);
  crypto_generichash_blake2b_final(&s_->st, out.data(), out.size());
  return out;
}

Bytes Blake2b(ByteView data, std::size_t outlen, ByteView key) {
  Blake2bHasher h(outlen, key);
  h.Update(data);
  return h.Finish();
}

// The nonce is the caller's to choose and must not repeat under one key. It is not part of the
// output, and neither is aad, so both have to be on hand again for XChaChaOpen.
Result<Bytes> XChaChaSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  initSodium();
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize)
    return Fail(Error(ErrCrypto, "bad XChaCha20-Poly1305 key or nonce size"));
  Bytes out(plaintext.size() + kXChaChaTagSize);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  out.resize(n);
  return out;
}

Result<SecretBytes> XChaChaOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  initSodium();
  if (key.size() != kXChaChaKeySize || nonce.size() != kXChaChaNonceSize)
    return Fail(Error(ErrCrypto, "bad XChaCha20-Poly1305 key or nonce size"));
  // This comes before the subtraction below, which would wrap around to a huge size. Input too
  // short for a tag gets the same error as a forged one.
  if (sealed.size() < kXChaChaTagSize) return Fail(ErrAuth, "message authentication failed");
  SecretBytes out(sealed.size() - kXChaChaTagSize);
  unsigned long long n = 0;
  // The tag is checked over ciphertext and aad together, so a change to either, or a wrong key or
  // nonce, ends here and no plaintext is returned.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return Fail(ErrAuth, "message authentication failed");
  }
  return out;
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != 32 || nonce.size() != kGcmNonceSize || !fitsInt(plaintext.size()) || !fitsInt(aad.size()))
    return Fail(Error(ErrCrypto, "bad AES-GCM key, nonce or size"));
  CipherCtx c;
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  // The cipher is set first without key or nonce, because the nonce length has to be fixed before
  // the nonce is handed over.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return Fail(cryptoError("AES-GCM"));
  // A null output tells OpenSSL that these bytes are associated data: authenticated but not
  // encrypted. They must go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return Fail(cryptoError("AES-GCM"));
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return Fail(cryptoError("AES-GCM"));
    total = len;
  }
  // GCM writes no bytes here, but this call completes the tag, so it has to come before the tag is
  // read.
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + total, &len) != 1) return Fail(cryptoError("AES-GCM"));
  total += len;
  // The tag goes right behind the ciphertext: 5 bytes of plaintext give 5 + 16 = 21 bytes.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1)
    return Fail(cryptoError("AES-GCM"));
  out.resize(static_cast<std::size_t>(total) + kGcmTagSize);
  return out;
}

Result<SecretBytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != 32 || nonce.size() != kGcmNonceSize || !fitsInt(sealed.size()) || !fitsInt(aad.size()))
    return Fail(Error(ErrCrypto, "bad AES-GCM key, nonce or size"));
  if (sealed.size() < kGcmTagSize) return Fail(ErrAuth, "message authentication failed");
  // Everything before the tag is ciphertext. A sealed empty text is the tag alone, giving n = 0;
  // the decrypting step is then skipped and the tag still checked.
  std::size_t n = sealed.size() - kGcmTagSize;
  CipherCtx c;
  SecretBytes out(n);
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return Fail(cryptoError("AES-GCM"));
  if (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return Fail(cryptoError("AES-GCM"));
  int total = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(c.ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
      return Fail(cryptoError("AES-GCM"));
    total = len;
  }
  // OpenSSL takes the expected tag through a non-const pointer, so it gets a copy instead of the
  // caller's bytes.
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return Fail(cryptoError("AES-GCM"));
  std::uint8_t scratch[16];
  // Only this call compares the tags. Until it succeeds, out holds unverified plaintext, which is
  // why it is cleared on failure and not returned. scratch only supplies an output address, as GCM
  // has no bytes left to write.
  if (EVP_DecryptFinal_ex(c.ctx, scratch, &len) != 1) {
    out.Clear();
    return Fail(ErrAuth, "message authentication failed");
  }
  (void)total;
  return out;
}

namespace {
// The key length alone picks AES-128, AES-192 or AES-256; null for another length makes cbc refuse
// the key.
const EVP_CIPHER* cbcCipher(std::size_t keySize) {
  switch (keySize) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
  }
  return nullptr;
}

// One body for both directions; Out is SecretBytes when the result is plaintext and Bytes when it
// is ciphertext. There is no padding, so input must be whole blocks and output has the same size:
// 32 bytes stay 32, and 20 are refused. Adding or removing padding is up to the caller.
template <class Out>
Result<Out> cbc(ByteView key, ByteView iv, ByteView data, bool encrypt) {
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (cipher == nullptr || iv.size() != 16 || data.size() % 16 != 0 || !fitsInt(data.size()))
    return Fail(Error(ErrCrypto, "bad AES-CBC key, IV or data size"));
  CipherCtx c;
  Out out(data.size());
  if (data.empty()) return out;
  int len = 0;
  if (c.ctx == nullptr || EVP_CipherInit_ex(c.ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1 ||
      EVP_CipherUpdate(c.ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    return Fail(cryptoError("AES-CBC"));
  int fin = 0;
  // With padding off and whole blocks given, nothing is left to write, so out already has its
  // final size.
  if (EVP_CipherFinal_ex(c.ctx, out.data() + len, &fin) != 1) return Fail(cryptoError("AES-CBC"));
  return out;
}
}  // namespace

// CBC carries no tag and the padding is not looked at, so a wrong key or altered data yields
// garbage instead of an error. Callers need their own check of integrity.
Result<SecretBytes> AesCbcDecrypt(ByteView key, ByteView iv, ByteView data) {
  return cbc<SecretBytes>(key, iv, data, false);
}
Result<Bytes> AesCbcEncrypt(ByteView key, ByteView iv, ByteView data) { return cbc<Bytes>(key, iv, data, true); }

// The same seed always gives the same pair. The 64-byte secret that libsodium writes is the
// 32-byte seed followed by the public key.
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed) {
  initSodium();
  if (seed.size() != kEd25519SeedSize) return Fail(Error(ErrCrypto, "bad Ed25519 seed size"));
  Ed25519KeyPair kp;
  kp.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  kp.secret.Resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret.data(), seed.data());
  return kp;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  SecretBytes seed(kEd25519SeedSize);
  // A failing random source ends the call here with its own error, before a key can be made from a
  // seed that was not filled.
  ELV_TRY(RandomBytes(seed.span()));
  return Ed25519FromSeed(seed.span());
}

Result<Bytes> Ed25519Sign(ByteView secret, ByteView message) {
  initSodium();
  SecretBytes full;
  // A bare seed is expanded to the long form on each call, as libsodium signs only with that; the
  // long form is used as it is. Signatures are the same either way, since Ed25519 takes no
  // randomness.
  if (secret.size() == kEd25519SeedSize) {
    ELV_ASSIGN(auto kp, Ed25519FromSeed(secret));
    full = std::move(kp.secret);
  } else if (secret.size() == crypto_sign_SECRETKEYBYTES) {
    full = SecretBytes(secret);
  } else {
    return Fail(Error(ErrCrypto, "bad Ed25519 secret key size"));
  }
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), full.data());
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  initSodium();
  // libsodium gets no lengths for the key and signature, so other sizes must stop here. A
  // malformed input thus looks the same to the caller as a wrong signature.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// Any 32 bytes will do as a scalar: libsodium sets and clears the bits X25519 requires on its own
// copy.
Result<Bytes> X25519PublicKey(ByteView secret_scalar) {
  initSodium();
  if (secret_scalar.size() != kX25519Size) return Fail(Error(ErrCrypto, "bad X25519 key size"));
  Bytes out(kX25519Size);
  if (crypto_scalarmult_base(out.data(), secret_scalar.data()) != 0) return Fail(cryptoError("X25519"));
  return out;
}

Result<SecretBytes> X25519(ByteView secret_scalar, ByteView peer_public) {
  initSodium();
  if (secret_scalar.size() != kX25519Size || peer_public.size() != kX25519Size)
    return Fail(Error(ErrCrypto, "bad X25519 key size"));
  SecretBytes out(kX25519Size);
  // Fails when the result is all zeros, which a peer key of small order causes whatever the secret
  // is. Such a shared value would be known to everyone.
  if (crypto_scalarmult(out.data(), secret_scalar.data(), peer_public.data()) != 0)
    return Fail(Error(ErrCrypto, "X25519 produced a weak shared secret"));
  return out;
}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Selects the two allocation functions below and their use in Argon2idWith; both depend on this
// one name, so they are switched together.
#define ELVARIN_ARGON2_MAPPED_MEMORY 1
#endif
#endif

#ifdef ELVARIN_ARGON2_MAPPED_MEMORY
// In the sanitizer builds Argon2's working memory (19 MiB or more with a vault's settings) comes
// straight from the kernel, every page of it at once. Their allocators map each large block afresh
// and hand it over untouched, so the derivation took a page fault for every 4 KiB of it: a
// derivation with the smallest settings took 130–160 ms that way and 45–55 ms mapped whole. (The
// C library's allocator keeps such a block for the next one: there the library's own allocation
// is the faster, 26–34 ms against 75–83 ms, so the other builds keep it.) The library wipes the
// memory before it gives it back.
int argonAllocate(std::uint8_t** memory, std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  *memory = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  // Argon2 stops with this code when memory is refused, and Argon2idWith turns it into an ordinary
  // error.
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// munmap needs the size of the mapping; Argon2 passes back the same number of bytes it asked for.
void argonFree(std::uint8_t* memory, std::size_t bytes) {
  if (memory) munmap(memory, bytes);
}
#endif

}  // namespace

Result<SecretBytes> Argon2idWith(ByteView password, ByteView salt, ByteView secret, ByteView ad,
                                 const Argon2Params& p, std::size_t outlen) {
  // The context stores lengths in 32 bits, so longer ones must not reach the casts. Argon2's finer
  // limits, such as a salt of at least 8 bytes, are left to argon2_ctx, which reports them as an
  // error code.
  if (p.lanes == 0 || p.iterations == 0 || p.memory_kib == 0 || outlen == 0 ||
      password.size() > UINT32_MAX || salt.size() > UINT32_MAX || outlen > UINT32_MAX)
    return Fail(Error(ErrCrypto, "bad Argon2id parameters"));
  SecretBytes out(outlen);
  SecretBytes pwd(password);  // argon2_ctx may clear the password buffer; keep the caller's intact
  // Zeroed, so the allocation callbacks stay null unless set below, and the library then uses its
  // own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(outlen);
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = p.iterations;
  // Counted in KiB: 19 MiB is 19 * 1024 = 19456.
  ctx.m_cost = p.memory_kib;
  // The number of lanes is part of the computation and changes the key; the number of threads only
  // decides how many lanes run at once.
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  // The version goes into the hash, so another one would give different keys for the same password
  // and salt.
  ctx.version = ARGON2_VERSION_13;
  // The default flags ask for no clearing of inputs, so the caller's secret behind the const_cast
  // is left as it was.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
#ifdef ELVARIN_ARGON2_MAPPED_MEMORY
  // Set as a pair: memory from mmap must go back through munmap and not to the library's own free.
  ctx.allocate_cbk = argonAllocate;
  ctx.free_cbk = argonFree;
#endif
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    out.Clear();
    return Fail(Error(ErrCrypto, std::string("Argon2id failed: ") + argon2_error_message(rc)));
  }
  return out;
}

// Without a secret and associated data this is the common form of Argon2id, and it gives the same
// key as Argon2idWith with both empty.
Result<SecretBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& p, std::size_t outlen) {
  return Argon2idWith(password, salt, {}, {}, p, outlen);
}

}  // namespace elvarin::crypto

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// ThreadSanitizer's own suppressions for every program of the thread build that derives keys.
// Argon2's library is not instrumented, so its own reads and writes go unchecked; but its calls
// to the C library's memcpy and memset (it copies and clears its 1 KiB blocks through them, tens
// of thousands of calls a derivation with the smallest settings) went through the sanitizer's
// checks of every byte: about a fifth of the thread build's test time went to them. Calls from
// that library are passed straight on. The password it reads is a copy made just before on the
// same thread, and the key it writes is read by our code after it, which is checked; its reads of
// the caller's salt, secret and associated data are no longer checked there.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  // The name is matched as part of the library's path, so libargon2.so.1 counts too. A program
  // with Argon2 linked in statically has no such library, and the entry has no effect there.
  return "called_from_lib:libargon2.so\n";
}
#endif
#endif
