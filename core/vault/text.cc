/*
 * Walks UTF-8 one character at a time, builds trimming, counting and quoting on that walk, and
 * brings passwords into NFC through ICU. DecodeRune gives a width of at least one byte for
 * whatever it meets, which is what lets the loops of the other helpers end even on broken UTF-8.
 * NormalizeNFC takes its own path: UTF-8 to UTF-16, through the normaliser, and back.
 */
#include "core/vault/text.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <vector>

namespace elvarin::vault::text {

// pos must be below s.size(), since the first byte is read unchecked. On a bad or cut-off sequence
// out stays U+FFFD and the width is 1, so the walk resumes at the next byte. For C3 A9, c starts
// as 3 and becomes (3 << 6) | 0x29 = 0xE9, with width 2.
std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  out = 0xFFFD;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t c;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (left < need + 1) return 1;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 1;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return need + 1;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // start == s.size() means that only white space has been seen so far. end moves past each other
  // character, so spaces inside the text stay.
  std::size_t start = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t w = DecodeRune(s, i, c);
    if (!IsSpace(c)) {
      if (start == s.size()) start = i;
      end = i + w;
    }
    i += w;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    i += DecodeRune(s, i, c);
  }
  return n;
}

namespace {
// The vector must keep its size: growing it would free the old block without zeroing it.
template <class T>
struct ZeroVec {
  std::vector<T> v;
  explicit ZeroVec(std::size_t n) : v(n) {}
  ~ZeroVec() { SecureZero(v.data(), v.size() * sizeof(T)); }
};
}  // namespace

Result<SecretBytes> NormalizeNFC(std::string_view password) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return Fail(Error("Unicode normalisation is not available"));
  int32_t len16 = 0;
  status = U_ZERO_ERROR;
  if (password.size() > 0x3FFFFFFF) return Fail(Error("password too long"));
  // UTF-16 takes at most one unit per UTF-8 byte; the extra unit is room for the terminator.
  ZeroVec<UChar> utf16(password.size() + 1);
  u_strFromUTF8WithSub(utf16.v.data(), static_cast<int32_t>(utf16.v.size()), &len16, password.data(),
                       static_cast<int32_t>(password.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return Fail(Error("password is not text"));
  // NFC of a text is at most three times as long in UTF-16 code units.
  ZeroVec<UChar> norm(static_cast<std::size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lenN = unorm2_normalize(nfc, utf16.v.data(), len16, norm.v.data(),
                                  static_cast<int32_t>(norm.v.size()), &status);
  if (U_FAILURE(status)) return Fail(Error("password could not be normalised"));
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair becomes four for its two
  // units.
  SecretBytes out(static_cast<std::size_t>(lenN) * 3 + 1);
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()), &len8, norm.v.data(), lenN,
              &status);
  if (U_FAILURE(status)) return Fail(Error("password could not be normalised"));
  // Only the len8 bytes written are returned; the unused tail of out would otherwise count as part
  // of the password.
  SecretBytes exact(out.data(), static_cast<std::size_t>(len8));
  return exact;
}

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t w = DecodeRune(s, i, c);
    // The width tells a broken byte from a real U+FFFD, which is three bytes long.
    if (c == 0xFFFD && w == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
    } else if (c >= 0x80 && !u_isprint(static_cast<UChar32>(c))) {
      char buf[16];
      if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

}  // namespace elvarin::vault::text
