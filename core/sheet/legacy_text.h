// The decoding of 8-bit strings in older .xls files, by the workbook's code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace elvarin::sheet {

class LegacyText {
 public:
  // As before any code page is named: each byte is one character U+0000 to U+00FF.
  LegacyText() = default;
  static std::optional<LegacyText> ForCodePage(std::uint16_t code_page);
  std::string Decode(std::string_view bytes) const;

 private:
  std::uint16_t code_page_ = 0;  // 0: bytes as U+0000..U+00FF
};

}  // namespace elvarin::sheet

namespace elvarin::sheet {
// Valid UTF-8 unchanged; each invalid sequence becomes one U+FFFD.
std::string utf8Lossy(std::string_view bytes);
}  // namespace elvarin::sheet
