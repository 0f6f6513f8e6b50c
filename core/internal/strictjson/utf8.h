// Text helpers shared by the tokenizer and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/base/utf8.h"

namespace elvarin::strictjson {

using ::elvarin::AppendUTF8;
using ::elvarin::UTF8SequenceLength;
using ::elvarin::ValidUTF8;

// The length of the run from s[i] on that a JSON string holds as it is: ASCII without
// quotation mark, backslash or control character. Eight bytes at a time, then byte by byte.
inline std::size_t PlainRun(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  while (s.size() - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t special = (w & highs) | ((w - 0x2020202020202020ull) & ~w & highs) |
                                  hasZero(w ^ 0x2222222222222222ull) | hasZero(w ^ 0x5C5C5C5C5C5C5C5Cull);
    if (special) break;
    i += 8;
  }
  for (; i < s.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == '"' || u == '\\' || u >= 0x80) break;
  }
  return i - start;
}

}  // namespace elvarin::strictjson
