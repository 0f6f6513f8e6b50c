/*
 * Rewrites UTF-8 JSON text as ASCII in one pass. AppendAsciiJSON copies ASCII runs unchanged, has
 * decode read the sequence after each run, and writes the result through appendEscape. Text that
 * is ASCII throughout is appended whole.
 */
#include "platform/webview/answer.h"

#include <cstdint>

namespace elvarin::platform::webview {
namespace {

void appendEscape(SecretBytes& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
                        kHex[unit & 15]};
  out.Append(std::string_view(text, 6));
}

// The code point of the UTF-8 sequence at s[i], and its length; 0 when it is not valid.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end of s counts as
  // invalid.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  std::uint32_t cp = 0;
  // C0 and C1 could only start overlong forms. Example: C3 AB gives (3 << 6) | 0x2B = 0xEB.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    len = 3;
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Refuses overlong forms and the surrogate range, which UTF-8 may not encode.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) cp = 0;
  }
  // Only one byte is skipped on failure, so the caller resumes at the next: a trailing E2 82
  // becomes two U+FFFD.
  if (cp == 0) len = 1;
  return cp;
}

}  // namespace

void AppendAsciiJSON(SecretBytes& out, std::string_view json) {
  std::size_t plain = 0;
  while (plain < json.size() && static_cast<unsigned char>(json[plain]) < 0x80) ++plain;
  if (plain == json.size()) {
    out.Append(json);
    return;
  }
  // Characters beyond ASCII only ever stand inside JSON strings, where an escape means the same.
  out.Reserve(out.size() + json.size() + json.size() / 8);
  std::size_t i = 0;
  while (i < json.size()) {
    std::size_t run = i;
    while (run < json.size() && static_cast<unsigned char>(json[run]) < 0x80) ++run;
    out.Append(json.substr(i, run - i));
    if (run == json.size()) break;
    std::size_t len = 1;
    std::uint32_t cp = decode(json, run, len);
    if (cp == 0) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D give D83D and low ten bits
      // 0x200 give DE00.
      cp -= 0x10000;
      appendEscape(out, 0xD800 + (cp >> 10));
      appendEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      appendEscape(out, cp);
    }
    i = run + len;
  }
}

}  // namespace elvarin::platform::webview
