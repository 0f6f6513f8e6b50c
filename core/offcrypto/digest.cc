/*
 * Computes digests with one OpenSSL context that is allocated once and restarted for each hash. A
 * failed allocation leaves ctx_ null, which Hash and Spin report as false. Both change the
 * context, so one object must not be used by two threads at once.
 */
#include "core/offcrypto/digest.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/base/secret.h"

namespace elvarin::offcrypto {
namespace {

const EVP_MD* mdOf(crypto::Digest d) {
  switch (d) {
    case crypto::Digest::kSha1: return EVP_sha1();
    case crypto::Digest::kSha256: return EVP_sha256();
    case crypto::Digest::kSha384: return EVP_sha384();
    default: return EVP_sha512();
  }
}

}  // namespace

DigestCtx::DigestCtx(crypto::Digest d) : ctx_(EVP_MD_CTX_new()), md_(mdOf(d)), size_(crypto::DigestSize(d)) {}

DigestCtx::~DigestCtx() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

bool DigestCtx::Hash(std::initializer_list<ByteView> parts, std::uint8_t* out) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, static_cast<const EVP_MD*>(md_), nullptr) != 1) return false;
  for (ByteView p : parts) {
    // Empty parts are skipped, since their data pointer may be null.
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) return false;
  }
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == size_;
}

bool DigestCtx::Spin(std::uint32_t rounds, std::uint8_t* h) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const auto* md = static_cast<const EVP_MD*>(md_);
  // Four counter bytes, then room for the longest digest, the 64 bytes of SHA-512.
  std::uint8_t buf[4 + 64];
  std::memcpy(buf + 4, h, size_);
  bool ok = ctx != nullptr;
  for (std::uint32_t i = 0; ok && i < rounds; ++i) {
    // Round 258 gives 02 01 00 00.
    buf[0] = static_cast<std::uint8_t>(i);
    buf[1] = static_cast<std::uint8_t>(i >> 8);
    buf[2] = static_cast<std::uint8_t>(i >> 16);
    buf[3] = static_cast<std::uint8_t>(i >> 24);
    unsigned int n = 0;
    // The new hash overwrites the previous one in place.
    ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, buf, 4 + size_) == 1 &&
         EVP_DigestFinal_ex(ctx, buf + 4, &n) == 1;
  }
  // With zero rounds h comes back unchanged. After a failure its content is not a finished result,
  // so callers must check the return value.
  std::memcpy(h, buf + 4, size_);
  SecureZero(buf, sizeof buf);
  return ok;
}

}  // namespace elvarin::offcrypto
