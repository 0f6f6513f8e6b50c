/*
 * Builds random passwords from character classes and random passphrases from a word list parsed on
 * first use. Options are first turned into classes, which fix both the resulting length and the
 * characters that must appear. Each random choice goes through one helper returning a Result, so a
 * failing draw ends the call before any text is handed back. Characters and words gather in a
 * SecretBytes buffer and are copied to a string only at the end.
 */
#include "core/generator/generator.h"

#include <algorithm>
#include <cstdio>

#include "core/base/bytes.h"
#include "core/base/secret.h"

namespace elvarin::generator {

std::string_view EffShortWordListText();  // embedded at build time

namespace {

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*?-_+=~";
constexpr std::uint32_t kMaxLength = 128;
constexpr std::uint32_t kMinLength = 5;

// Draws an index below n. The callers pass sizes far below 2^32, so the narrowing cast loses
// nothing.
Result<std::uint32_t> uniform(std::size_t n) { return RandomBelow(static_cast<std::uint32_t>(n)); }

}  // namespace

namespace internal {

std::string Quote(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Control bytes without a short escape become two hex digits: 0x01 gives \x01.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A valid UTF-8 sequence is kept; a byte that does not start one is written as \xHH.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off at the
    // end of the text is never read past.
    bool valid = len > 0 && c <= 0xf4 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    // E0 followed by less than A0 is an overlong form, and ED followed by A0 or more is a
    // surrogate; neither is valid UTF-8.
    if (valid && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    // Limits four-byte forms to U+10000 through U+10FFFF.
    if (valid && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!valid) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    out.append(text.substr(i, len));
    // The loop's own increment steps over the last byte of the sequence.
    i += len - 1;
  }
  out += '"';
  return out;
}

std::vector<CharClass> Classes(const PasswordOptions& o) {
  std::vector<CharClass> out;
  auto add = [&](std::string_view set, std::string_view extra, std::uint32_t required) {
    std::string s(set);
    if (!o.avoidAmbiguous) s += extra;
    out.push_back({std::move(s), required});
  };
  if (o.uppercase) add(kUpper, "IO", 1);
  if (o.lowercase) add(kLower, "lo", 1);
  // A minimum of 0 keeps the class in the alphabet but guarantees none of its characters.
  if (o.numbers) add(kDigits, "01", std::min<std::uint32_t>(o.minNumbers, 9));
  if (o.symbols) add(kSymbols, "", std::min<std::uint32_t>(o.minSymbols, 9));
  if (out.empty()) add(kLower, "lo", 1);
  return out;
}

std::vector<std::string> ParseWordList(std::string_view text) {
  std::vector<std::string> words;
  // Without this, the final newline would yield one more, empty line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (true) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    // Lines without a tab add nothing, so an empty text gives an empty list.
    if (tab != std::string_view::npos) {
      std::string_view field = line.substr(tab + 1);
      field = field.substr(0, field.find('\t'));
      while (!field.empty() && isSpace(field.front())) field.remove_prefix(1);
      while (!field.empty() && isSpace(field.back())) field.remove_suffix(1);
      if (field.find('-') == std::string_view::npos) words.emplace_back(field);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return words;
}

}  // namespace internal

Result<Kind> ParseKind(std::string_view text) {
  if (text == "password") return Kind::Password;
  if (text == "passcode") return Kind::Passcode;
  return Fail(ErrUnknownKind, "unknown kind " + internal::Quote(text));
}

const std::vector<std::string>& WordList() {
  static const std::vector<std::string> words = internal::ParseWordList(EffShortWordListText());
  return words;
}

// With all classes on and both minimums at 9, the need is 1 + 1 + 9 + 9 = 20, so a requested 10
// becomes 20. The defaults need only 4, which the floor raises to 5.
std::uint32_t EffectiveLength(const PasswordOptions& options) {
  std::uint32_t required = 0;
  for (const auto& c : internal::Classes(options)) required += c.required;
  required = std::max(required, kMinLength);
  return std::min(std::max(options.length, required), kMaxLength);
}

Result<std::string> Password(const PasswordOptions& options) {
  const auto classes = internal::Classes(options);
  std::string alphabet;
  // The sets share no characters, so each character has equal weight in the joined alphabet.
  for (const auto& c : classes) alphabet += c.set;
  const std::uint32_t n = EffectiveLength(options);

  SecretBytes buf;
  buf.Reserve(n);
  // Required characters are drawn first, class by class; the rest then come from the whole
  // alphabet. EffectiveLength guarantees they fit within n.
  for (const auto& c : classes) {
    for (std::uint32_t k = 0; k < c.required; ++k) {
      ELV_ASSIGN(std::uint32_t r, uniform(c.set.size()));
      buf.PushBack(static_cast<std::uint8_t>(c.set[r]));
    }
  }
  while (buf.size() < n) {
    ELV_ASSIGN(std::uint32_t r, uniform(alphabet.size()));
    buf.PushBack(static_cast<std::uint8_t>(alphabet[r]));
  }
  // Fisher-Yates shuffle. Without it the required characters would always lead, in class order. As
  // n is at least 5, n - 1 cannot wrap.
  for (std::size_t j = n - 1; j >= 1; --j) {
    ELV_ASSIGN(std::uint32_t r, uniform(j + 1));
    std::swap(buf[j], buf[r]);
  }
  return std::string(buf.view());
}

Result<std::string> Passcode(std::uint32_t words, bool number, bool symbol) {
  words = std::clamp<std::uint32_t>(words, 3, 8);
  const auto& list = WordList();
  // The loop below stops at i == words, so this value is never matched.
  std::uint32_t k = words + 1;  // no number
  if (number) {
    // There are words + 1 gaps, counting those before the first and after the last word.
    ELV_ASSIGN(k, uniform(words + 1));
  }
  SecretBytes buf;
  buf.Reserve(64);
  bool first = true;
  auto part = [&](std::string_view text) {
    if (!first) buf.PushBack(' ');
    buf.Append(text);
    first = false;
  };
  for (std::uint32_t i = 0; i <= words; ++i) {
    if (i == k) {
      // r runs from 0 to 89, giving 10 to 99: r = 37 yields "47", and the first digit is never 0.
      ELV_ASSIGN(std::uint32_t r, uniform(90));
      char digits[3] = {static_cast<char>('0' + (10 + r) / 10), static_cast<char>('0' + (10 + r) % 10), 0};
      part(std::string_view(digits, 2));
    }
    if (i < words) {
      ELV_ASSIGN(std::uint32_t r, uniform(list.size()));
      part(list[r]);
    }
  }
  // Appended directly, without part(), so no space separates it from the last word or number.
  if (symbol) {
    ELV_ASSIGN(std::uint32_t r, uniform(kPassphraseSymbols.size()));
    buf.PushBack(static_cast<std::uint8_t>(kPassphraseSymbols[r]));
  }
  return std::string(buf.view());
}

}  // namespace elvarin::generator
