/*
 * Reads UTF-8 one code point at a time to trim white space and upper-case text. The trimming and
 * upper-casing functions share DecodeRune, whose one-byte U+FFFD result for malformed input lets
 * them go on without failing.
 */
#include "core/syncwire/text.h"

#include <unicode/uchar.h>

#include "core/internal/strictjson/utf8.h"

namespace elvarin::syncwire {

// The index i must be inside s.
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(s[k]); };
  if (b(i) < 0x80) return {b(i), 1};
  std::size_t n = strictjson::UTF8SequenceLength(s, i);
  if (n == 0) return {0xFFFD, 1};
  // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three. E2 82
  // AC gives 0x2, then 0x82, then 0x20AC.
  std::uint32_t cp = b(i) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return {cp, n};
}

bool IsUnicodeSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::uint32_t ToUpper(std::uint32_t cp) { return static_cast<std::uint32_t>(u_toupper(static_cast<UChar32>(cp))); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s, 0);
    if (!IsUnicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = DecodeRune(s, start);
    // The sequence found doesn't reach the end, so the last byte is a stray one. It counts as
    // U+FFFD, which isn't white space, and trimming stops.
    if (start + n != s.size()) {
      start = s.size() - 1;
      cp = 0xFFFD;
    }
    if (!IsUnicodeSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string TrimUpper(std::string_view s) {
  s = TrimSpace(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // A real U+FFFD takes three bytes, so n == 1 singles out malformed input.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // a byte that is not UTF-8 stays as it is
    } else {
      strictjson::AppendUTF8(out, ToUpper(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace elvarin::syncwire
