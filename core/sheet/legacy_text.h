// The decoding of 8-bit strings in older .xls files, by the workbook's code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/internal/textenc/textenc.h"

namespace elvarin::sheet {

class LegacyText {
 public:
  // As before any code page is named (and for the UTF-16 code pages): each byte is one
  // character U+0000 to U+00FF.
  LegacyText() = default;
  static std::optional<LegacyText> ForCodePage(std::uint16_t code_page);
  std::string Decode(std::string_view bytes) const;

 private:
  std::optional<textenc::Encoding> enc_;
};

inline std::string utf8Lossy(std::string_view bytes) { return textenc::UTF8Lossy(bytes); }

}  // namespace elvarin::sheet
