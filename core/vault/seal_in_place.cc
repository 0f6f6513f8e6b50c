// XChaCha20-Poly1305 sealing a buffer where it lies, which the crypto wrapper does not offer.
#include <sodium.h>

#include "core/vault/primitives.h"

namespace elvarin::vault::prim {

Status SealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> buffer,
                   std::span<std::uint8_t, kTagSize> tag, ByteView aad) {
  // libsodium gets bare pointers and reads 32 key bytes and 24 nonce bytes whatever the views
  // hold, so both sizes are settled first.
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return Fail(Error("xchacha20poly1305: bad key or nonce size"));
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return Fail(Error("libsodium could not be initialised"));
  unsigned long long tag_len = 0;
  // Message and output are the same memory, which libsodium permits; the detached form keeps the
  // tag out of the buffer, whose length stays unchanged.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(buffer.data(), tag.data(), &tag_len, buffer.data(),
                                                          buffer.size(), aad.data(), aad.size(), nullptr,
                                                          nonce.data(), key.data()) != 0 ||
      tag_len != kTagSize) {
    return Fail(Error("xchacha20poly1305: sealing failed"));
  }
  return Ok();
}

}  // namespace elvarin::vault::prim
