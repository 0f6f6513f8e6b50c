/*
 * Turns byte strings into UTF-8, either by taking each byte as the character of the same number or
 * by letting text that is already valid UTF-8 through unchanged.
 */
#include "core/sheet/legacy_text.h"

namespace elvarin::sheet {

std::optional<LegacyText> LegacyText::ForCodePage(std::uint16_t cp) {
  if (cp == 1200 || cp == 1201) return LegacyText();
  return std::nullopt;
}

std::string LegacyText::Decode(std::string_view bytes) const {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Two bytes are enough up to U+00FF: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the pair C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace elvarin::sheet

#include "core/internal/xmltok/xmltok.h"

namespace elvarin::sheet {
std::string utf8Lossy(std::string_view bytes) {
  if (xmltok::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}
}  // namespace elvarin::sheet
