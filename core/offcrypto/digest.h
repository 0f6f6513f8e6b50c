// Hashing into caller-owned buffers, for the password hash and its thousands of rounds: one
// reusable context, no allocation per round, nothing left behind in temporary vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/base/bytes.h"
#include "core/base/crypto.h"

namespace elvarin::offcrypto {

class DigestCtx {
 public:
  explicit DigestCtx(crypto::Digest d);
  ~DigestCtx();
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  std::size_t size() const { return size_; }
  // out receives size() bytes; false when the library fails.
  bool Hash(std::initializer_list<ByteView> parts, std::uint8_t* out);
  // H = hash(i as 32 bits LE ‖ H) for i = 0 .. rounds - 1, in place.
  bool Spin(std::uint32_t rounds, std::uint8_t* h);

 private:
  void* ctx_;
  const void* md_;
  std::size_t size_;
};

}  // namespace elvarin::offcrypto
