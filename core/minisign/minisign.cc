/*
 * Turns the text of minisign key and signature files into fixed-size records and checks signatures
 * with them. Both parsers split the text into lines, decode the base64 ones and test the decoded
 * lengths before copying bytes from fixed offsets. Verification then compares key ids, checks the
 * signature over the data, and last checks the one that binds the trusted comment. A caller
 * holding a whole file in base64 decodes that outer layer first. The version lookup reads plain
 * text only, so its answer means something only once the comment has been verified.
 */
#include "core/minisign/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/base/crypto.h"

namespace elvarin::minisign {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Error invalidEncoding() { return Error(ErrInvalidEncoding, std::string(ErrInvalidEncoding.name)); }
Error unsupportedAlgorithm() {
  return Error(ErrUnsupportedAlgorithm, std::string(ErrUnsupportedAlgorithm.name));
}
Error differentKey() { return Error(ErrDifferentKey, std::string(ErrDifferentKey.name)); }
Error invalidSignature() { return Error(ErrInvalidSignature, std::string(ErrInvalidSignature.name)); }

// Standard base64 with "=" fill required and line breaks skipped.
std::optional<std::string> decodeBase64(std::string_view text) {
  // Three bytes per four characters, plus three to cover an incomplete last group: 7 characters
  // get 6 bytes of room and can yield at most 5.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  // With a null end pointer, sodium fails unless the whole text was consumed, so trailing junk is
  // an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        "\r\n", &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// Length in bytes of the Unicode white-space character that starts (forward) or ends (backward)
// the text, or 0 when the text does not start/end with one.
bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 character of 1 to 3 bytes (every white-space character fits
// in 3) at s[0..len); 0 on anything else.
char32_t rune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) {
    char32_t c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // An overlong form gives 0: C0 A0 would otherwise come out as 0x20 and pass for a space.
    return c >= 0x80 ? c : 0;
  }
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    char32_t c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return c >= 0x800 ? c : 0;
  }
  return 0;
}

std::size_t leadingSpace(std::string_view s) {
  // The shortest prefix that decodes is the character. E3 80 80 fails at one and two bytes and
  // gives U+3000 at three.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    char32_t c = rune(s.substr(0, len));
    if (c != 0) return isSpaceRune(c) ? len : 0;
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  // A continuation byte alone never decodes, so the suffix grows until its lead byte is included:
  // A0 fails, C2 A0 gives U+00A0.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    char32_t c = rune(s.substr(s.size() - len));
    if (c != 0) return isSpaceRune(c) ? len : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// The source must hold at least N bytes, since memcpy checks nothing; the parsers compare exact
// decoded sizes first.
template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

// The views point into the text, which must outlive them. There is always at least one, so empty
// text gives one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> DecodeBase64Text(std::string_view text) {
  // Only this outer layer is trimmed; the parsers decode their lines untrimmed, so a space there
  // is an error.
  auto decoded = decodeBase64(trimSpace(text));
  if (!decoded) return Fail(invalidEncoding());
  return std::move(*decoded);
}

Result<PublicKey> ParsePublicKey(std::string_view file_text) {
  auto ls = lines(file_text);
  if (ls.size() < 2) return Fail(invalidEncoding());
  auto raw = decodeBase64(ls[1]);
  // 42 bytes are 2 algorithm letters, 8 of key id and 32 of key.
  if (!raw || raw->size() != 42) return Fail(invalidEncoding());
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) return Fail(unsupportedAlgorithm());
  PublicKey key;
  copyInto(key.KeyID, std::string_view(*raw).substr(2, 8));
  copyInto(key.Key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature> ParseSignature(std::string_view file_text) {
  auto ls = lines(file_text);
  if (ls.size() < 4) return Fail(invalidEncoding());
  auto sigLine = decodeBase64(ls[1]);
  auto globalLine = decodeBase64(ls[3]);
  // 74 bytes are 2 letters, 8 of key id and 64 of signature. Lengths and prefix are tested before
  // the letters, so a file wrong in both ways reports invalid encoding.
  if (!sigLine || sigLine->size() != 74 || !globalLine || globalLine->size() != 64 ||
      !ls[2].starts_with(kTrustedPrefix)) {
    return Fail(invalidEncoding());
  }
  Signature sig;
  sig.UntrustedComment = std::string(ls[0]);
  sig.TrustedComment = std::string(ls[2].substr(kTrustedPrefix.size()));
  std::string_view raw = *sigLine;
  if (raw.substr(0, 2) == "Ed") {
    sig.Prehashed = false;
  } else if (raw.substr(0, 2) == "ED") {
    sig.Prehashed = true;
  } else {
    return Fail(unsupportedAlgorithm());
  }
  copyInto(sig.KeyID, raw.substr(2, 8));
  copyInto(sig.Sig, raw.substr(10, 64));
  copyInto(sig.GlobalSig, std::string_view(*globalLine));
  return sig;
}

Status PublicKey::Verify(ByteView data, const Signature& sig) const {
  // Comparing ids first lets a signature by another key be reported as such; the id itself proves
  // nothing.
  if (!ConstantTimeEqual(sig.KeyID, KeyID)) return Fail(differentKey());
  // The "ED" form signs the unkeyed 64-byte BLAKE2b digest, so the data is read only once.
  bool ok = sig.Prehashed ? crypto::Ed25519Verify(Key, crypto::Blake2b(data, 64), sig.Sig)
                          : crypto::Ed25519Verify(Key, data, sig.Sig);
  if (!ok) return Fail(invalidSignature());
  // The signed message is the raw signature followed directly by the comment without its prefix.
  Bytes global;
  global.reserve(sig.Sig.size() + sig.TrustedComment.size());
  global.insert(global.end(), sig.Sig.begin(), sig.Sig.end());
  global.insert(global.end(), sig.TrustedComment.begin(), sig.TrustedComment.end());
  if (!crypto::Ed25519Verify(Key, global, sig.GlobalSig)) return Fail(invalidSignature());
  return Ok();
}

std::optional<std::string> SignedVersion(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    std::size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    // The name must open the field, so "my version:2.0" does not match.
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace elvarin::minisign
