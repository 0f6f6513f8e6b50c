#include "core/vault/primitives.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>

namespace elvarin::vault::prim {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) abort();
  }
};
void ensureSodium() { static SodiumInit init; }
}  // namespace

Status Argon2id(ByteView password, ByteView salt, std::uint32_t iterations, std::uint32_t memory_kib,
                std::uint32_t lanes, std::span<std::uint8_t> out) {
  int rc = argon2id_hash_raw(iterations, memory_kib, lanes, password.data(), password.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return Fail(Error(std::string("key derivation failed: ") + argon2_error_message(rc)));
  }
  return Ok();
}

Result<Bytes> Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return Fail(Error("bad key or nonce size"));
  }
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

Result<SecretBytes> Unseal(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  ensureSodium();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
      sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return Fail(Error("bad key, nonce or sealed size"));
  }
  SecretBytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return Fail(Error("authentication failed"));
  }
  return out;
}

Status HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(Error("HKDF is not available"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return Fail(Error("HKDF is not available"));
  char digest[] = "SHA256";
  static const std::uint8_t kEmpty[1] = {0};
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.empty() ? kEmpty : salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.empty() ? kEmpty : info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    sodium_memzero(out.data(), out.size());
    return Fail(Error("HKDF failed"));
  }
  return Ok();
}

std::array<std::uint8_t, 32> Sha256(ByteView data) {
  ensureSodium();
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Status X25519Public(ByteView priv, std::span<std::uint8_t, 32> pub) {
  ensureSodium();
  if (priv.size() != crypto_scalarmult_SCALARBYTES) return Fail(Error("X25519 private key is not 32 bytes"));
  if (crypto_scalarmult_base(pub.data(), priv.data()) != 0) return Fail(Error("X25519 failed"));
  return Ok();
}

namespace {
Status expand(ByteView seed, std::uint8_t pk[32], std::uint8_t sk[64]) {
  if (seed.size() != crypto_sign_SEEDBYTES) return Fail(Error("Ed25519 seed is not 32 bytes"));
  if (crypto_sign_seed_keypair(pk, sk, seed.data()) != 0) return Fail(Error("Ed25519 failed"));
  return Ok();
}
}  // namespace

Status Ed25519Public(ByteView seed, std::span<std::uint8_t, 32> pub) {
  ensureSodium();
  std::uint8_t sk[64];
  auto st = expand(seed, pub.data(), sk);
  sodium_memzero(sk, sizeof sk);
  return st;
}

Status Ed25519Sign(ByteView seed, ByteView message, std::span<std::uint8_t, 64> sig) {
  ensureSodium();
  std::uint8_t pk[32], sk[64];
  auto st = expand(seed, pk, sk);
  if (st) crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return st;
}

bool Ed25519Verify(ByteView pub, ByteView message, ByteView sig) {
  ensureSodium();
  if (pub.size() != 32 || sig.size() != 64) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pub.data()) == 0;
}

}  // namespace elvarin::vault::prim
