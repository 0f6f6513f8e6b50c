// Small text helpers of the sync formats: UTF-8 reading, Unicode white space, upper-casing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace elvarin::syncwire {

// The code point at s[i] and the bytes it takes; a byte that does not start a well-formed
// sequence reads as U+FFFD taking one byte.
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i);
// The Unicode White_Space property.
bool IsUnicodeSpace(std::uint32_t cp);
// The simple Unicode upper-case mapping of one code point.
std::uint32_t ToUpper(std::uint32_t cp);
// White space trimmed at both ends, then every code point upper-cased.
std::string TrimUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace elvarin::syncwire
