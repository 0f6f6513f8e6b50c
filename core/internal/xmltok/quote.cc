/*
 * Turns raw bytes or a single code point into a quoted, escaped literal. Quote decodes UTF-8 by
 * hand, one sequence at a time, and hands each valid code point to appendEscaped. QuoteRune skips
 * the decoding and passes the other quote character, so only the surrounding kind of quote gets a
 * backslash.
 */
#include "core/internal/xmltok/quote.h"
#include "core/base/utf8.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace elvarin::xmltok {
namespace {

bool printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, char32_t c, char quote) {
  char buf[16];
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (printable(c)) {
    AppendUTF8(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < ' ' || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    // 0xC0 and 0xC1 give 0 because they could only start overlong two-byte forms, so the range
    // check below needs no two-byte case.
    std::size_t need = b < 0x80 ? 1 : (b >= 0xC2 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    char32_t c = 0;
    bool ok = need > 0 && i + need <= s.size();
    if (ok) {
      // The mask drops the length bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
      // U+00E9.
      c = need == 1 ? b : b & (0xFF >> (need + 1));
      for (std::size_t k = 1; k < need && ok; ++k) {
        auto cb = static_cast<std::uint8_t>(s[i + k]);
        ok = (cb & 0xC0) == 0x80;
        c = (c << 6) | (cb & 0x3F);
      }
      ok = ok && !((need == 3 && c < 0x800) || (need == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                   (c >= 0xD800 && c <= 0xDFFF));
    }
    if (!ok) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      // Advance by one byte only, so that a valid sequence starting right after the bad byte is
      // still recognised.
      ++i;
      continue;
    }
    appendEscaped(out, c, '"');
    i += need;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  appendEscaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace elvarin::xmltok
