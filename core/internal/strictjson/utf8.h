// UTF-8 helpers shared by the tokenizer and the writer.
#pragma once

#include <cstddef>
#include "core/base/utf8.h"
#include <cstdint>
#include <string>
#include <string_view>

namespace elvarin::strictjson {

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one (overlong forms, surrogates and values above U+10FFFF are not well-formed).
inline std::size_t UTF8SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b = at(i);
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  unsigned c1 = at(i + 1);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    unsigned c = at(i + k);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return n;
}

inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = UTF8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

using ::elvarin::AppendUTF8;

}  // namespace elvarin::strictjson
