// Turning bytes in legacy encodings into valid UTF-8 text, without ever failing: byte-order
// marks, lenient UTF-8, UTF-16 in either byte order, Windows-1252 and the other encodings of
// the WHATWG Encoding Standard that Windows code pages name. Undecodable input becomes U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace elvarin::textenc {

namespace detail {
struct Codec;
}

// An encoding, a cheap handle; the five fixed encodings below are recognised by identity.
class Encoding {
 public:
  std::string_view Name() const;
  bool IsSingleByte() const;
  // Honours a byte-order mark (UTF-8, UTF-16LE, UTF-16BE), which wins over this encoding.
  std::string Decode(std::string_view bytes) const;
  // Decodes with this encoding only.
  std::string DecodeWithoutBOM(std::string_view bytes) const;

  friend bool operator==(const Encoding& a, const Encoding& b) { return a.codec_ == b.codec_; }

 private:
  friend Encoding fromCodec(const detail::Codec* codec);
  explicit Encoding(const detail::Codec* codec) : codec_(codec) {}
  const detail::Codec* codec_;
};

Encoding UTF8();
Encoding UTF16LE();
Encoding UTF16BE();
Encoding Replacement();
Encoding Windows1252();

// The encoding of a Windows code page (as Excel files name them), or nothing for a code page
// outside the table.
std::optional<Encoding> ForCodePage(std::uint16_t code_page);

// Valid UTF-8 unchanged; otherwise each maximal invalid subpart becomes one U+FFFD.
std::string UTF8Lossy(std::string_view bytes);

}  // namespace elvarin::textenc
