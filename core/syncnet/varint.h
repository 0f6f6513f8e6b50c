// Unsigned LEB128 varints as the peer-to-peer formats use them (at most 9 bytes, minimal form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"

namespace elvarin::syncnet {

inline void PutUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Uvarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken
};

// Reads a varint at the start of in. Nothing when the input ends first; the error flag is set
// when the varint is longer than 9 bytes or not in its shortest form.
inline std::optional<Uvarint> ReadUvarint(ByteView in, bool* malformed = nullptr) {
  if (malformed) *malformed = false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= 9) {
      if (malformed) *malformed = true;
      return std::nullopt;
    }
    std::uint8_t b = in[i];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) {
        if (malformed) *malformed = true;
        return std::nullopt;
      }
      return Uvarint{v, i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace elvarin::syncnet
