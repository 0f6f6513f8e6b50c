#include "core/sheet/legacy_text.h"

namespace elvarin::sheet {

std::optional<LegacyText> LegacyText::ForCodePage(std::uint16_t cp) {
  auto enc = textenc::ForCodePage(cp);
  if (!enc) return std::nullopt;
  LegacyText t;
  if (*enc != textenc::UTF16LE() && *enc != textenc::UTF16BE()) t.enc_ = *enc;
  return t;
}

std::string LegacyText::Decode(std::string_view bytes) const {
  if (enc_) return enc_->Decode(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace elvarin::sheet
