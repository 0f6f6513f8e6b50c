/*
 * Turns a 16-byte key into text that can be typed and back again, and explains to the user what is
 * wrong with text that does not fit. Symbols and DecodeSymbols are each other's inverse over 165
 * bits, and both take the check bits from checksumOf. ParseSecretKey strips separators and prefix,
 * refuses wrong characters and lengths, and then decodes. Only when the check bits disagree does
 * it ask TypoGroup which group to name. Buffers of symbols, characters and key bytes are zeroed as
 * they go out of use.
 */
#include "core/vault/secret_key.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/vault/errors.h"
#include "core/vault/primitives.h"
#include "core/vault/text.h"

namespace elvarin::vault {

using namespace secretkey_internal;

namespace {

// Sums to 33, the number of symbols; String, groupOf and the typo message all cut the text by this
// table.
constexpr int kGroupSizes[6] = {6, 6, 5, 5, 5, 6};
constexpr const char* kGroupNames[6] = {"first", "second", "third", "fourth", "fifth", "sixth"};

// Walks the running ends 6, 12, 17, 22, 27 and 33: position 12 is not below 12 but is below 17, so
// it falls in group 2.
int groupOf(std::size_t pos) {
  std::size_t end = 0;
  for (int g = 0; g < 6; ++g) {
    end += static_cast<std::size_t>(kGroupSizes[g]);
    if (pos < end) return g;
  }
  return 5;
}

// The 37 check bits of a key.
std::uint64_t checksumOf(ByteView key) {
  std::uint8_t buf[3 + SecretKey::kSize];
  // The text prefix is hashed together with the key, so the check bits cover it too although
  // DecodeSymbols never sees the prefix.
  std::memcpy(buf, "EV1", 3);
  std::memcpy(buf + 3, key.data(), SecretKey::kSize);
  auto digest = prim::Sha256(ByteView(buf, sizeof buf));
  SecureZero(buf, sizeof buf);
  std::uint64_t v = 0;
  // The first 8 digest bytes are read most significant first; dropping the low 27 of those 64 bits
  // leaves the top 37.
  for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
  SecureZero(digest.data(), digest.size());
  return v >> 27;
}

// Zeroes a buffer of symbol values on every way out.
struct ValueBuffer {
  std::array<std::uint8_t, kSymbols> v{};
  ~ValueBuffer() { SecureZero(v.data(), v.size()); }
};

}  // namespace

namespace secretkey_internal {

int SymbolValue(char32_t c) {
  if (c == 'I' || c == 'i' || c == 'L' || c == 'l') return 1;
  if (c == 'O' || c == 'o') return 0;
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  // Has to come before the cast below, which would cut a wide character down to a char that might
  // be in the alphabet.
  if (c >= 0x80) return -1;
  auto pos = kAlphabet.find(static_cast<char>(c));
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::array<std::uint8_t, kSymbols> Symbols(ByteView key) {
  // 128 key bits then 37 check bits, cut into 5-bit groups, most significant first.
  std::array<std::uint8_t, kSymbols> out{};
  // 33 symbols of 5 bits hold 165 bits, exactly 128 + 37. Symbol 25 straddles the border: bits 125
  // to 127 come from the key, bits 128 and 129 are the top two check bits.
  std::uint64_t check = checksumOf(key);
  auto bit = [&](std::size_t i) -> unsigned {
    if (i < 128) return (key[i / 8] >> (7 - i % 8)) & 1u;
    return static_cast<unsigned>((check >> (36 - (i - 128))) & 1u);
  };
  for (std::size_t s = 0; s < kSymbols; ++s) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 5; ++b) v = v << 1 | bit(s * 5 + b);
    out[s] = static_cast<std::uint8_t>(v);
  }
  check = 0;
  return out;
}

// The inverse of Symbols. The out buffer is filled even when the answer is false, so callers must
// go by the result and wipe the buffer either way.
bool DecodeSymbols(std::span<const std::uint8_t, kSymbols> values, std::span<std::uint8_t, 16> out) {
  std::fill(out.begin(), out.end(), 0);
  std::uint64_t check = 0;
  for (std::size_t s = 0; s < kSymbols; ++s) {
    for (std::size_t b = 0; b < 5; ++b) {
      std::size_t i = s * 5 + b;
      unsigned bit = (values[s] >> (4 - b)) & 1u;
      if (i < 128) {
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | bit << (7 - i % 8));
      } else {
        check = check << 1 | bit;
      }
    }
  }
  std::uint64_t want = checksumOf(ByteView(out.data(), out.size()));
  // Both 37-bit values are spread over 8 bytes so that they can go through the constant-time
  // comparison.
  std::uint8_t a[8], b[8];
  for (int i = 0; i < 8; ++i) {
    a[i] = static_cast<std::uint8_t>(check >> (56 - 8 * i));
    b[i] = static_cast<std::uint8_t>(want >> (56 - 8 * i));
  }
  bool ok = ConstantTimeEqual(ByteView(a, 8), ByteView(b, 8));
  SecureZero(a, sizeof a);
  SecureZero(b, sizeof b);
  check = want = 0;
  return ok;
}

// Tries each of the 33 × 31 single-symbol changes, then the swaps of neighbours, and notes the
// group of every one that makes the check bits fit. Hits in two different groups give -1, as does
// no hit. Each trial is undone at once, so the caller gets its values back as typed.
int TypoGroup(std::span<std::uint8_t, kSymbols> values) {
  std::array<std::uint8_t, 16> scratch{};
  int noted = -1;
  bool ambiguous = false;
  auto note = [&](int g) {
    if (noted >= 0 && noted != g) {
      ambiguous = true;
    } else {
      noted = g;
    }
  };
  for (std::size_t pos = 0; pos < kSymbols && !ambiguous; ++pos) {
    std::uint8_t typed = values[pos];
    for (std::uint8_t v = 0; v < 32 && !ambiguous; ++v) {
      if (v == typed) continue;
      values[pos] = v;
      bool fits = DecodeSymbols(values, scratch);
      // Restored before the result is looked at, so the next trial again differs from the typed
      // text in one place only.
      values[pos] = typed;
      if (fits) note(groupOf(pos));
    }
  }
  for (std::size_t pos = 0; pos + 1 < kSymbols && !ambiguous; ++pos) {
    if (values[pos] == values[pos + 1]) continue;
    std::swap(values[pos], values[pos + 1]);
    bool fits = DecodeSymbols(values, scratch);
    std::swap(values[pos], values[pos + 1]);
    // A swap over a group border touches two groups, so there is no single one to name and it is
    // not noted.
    if (fits && groupOf(pos) == groupOf(pos + 1)) note(groupOf(pos));
  }
  // After a fitting trial this may still hold a complete key.
  SecureZero(scratch.data(), scratch.size());
  return ambiguous ? -1 : noted;
}

}  // namespace secretkey_internal

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Result<SecretKey> SecretKey::Generate() {
  SecretKey key;
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(key.bytes_)));
  return key;
}

Result<SecretKey> SecretKey::FromBytes(ByteView bytes) {
  if (bytes.size() != kSize) return Fail(Error("a Secret Key is 16 bytes"));
  return SecretKey(std::span<const std::uint8_t, kSize>(bytes.data(), kSize));
}

// The source is zeroed, so a move leaves the key in one place only; the moved-from object then
// holds an all-zero key.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.Wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.Wipe();
  }
  return *this;
}

SecretKey SecretKey::Clone() const { return SecretKey(std::span<const std::uint8_t, kSize>(bytes_)); }

void SecretKey::Wipe() { SecureZero(bytes_.data(), bytes_.size()); }

SecretString SecretKey::String() const {
  ValueBuffer values;
  values.v = Symbols(bytes());
  SecretString out;
  // 3 prefix characters, 6 dashes and 33 symbols make 42.
  out.Reserve(42);
  out.Append("EV1");
  std::size_t pos = 0;
  for (int g = 0; g < 6; ++g) {
    out.PushBack('-');
    for (int i = 0; i < kGroupSizes[g]; ++i) out.PushBack(static_cast<std::uint8_t>(kAlphabet[values.v[pos++]]));
  }
  return out;
}

Result<SecretKey> ParseSecretKey(std::string_view typed) {
  std::string_view trimmed = text::TrimSpace(typed);
  // Characters kept after dropping separators; zeroed on the way out.
  std::vector<char32_t> kept;
  struct Wiper {
    std::vector<char32_t>& v;
    ~Wiper() { SecureZero(v.data(), v.size() * sizeof(char32_t)); }
  } wiper{kept};
  // A character takes at least one byte, so the vector never has to grow; growing would leave a
  // copy of the characters in freed memory that the wiper cannot reach.
  kept.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    char32_t c;
    i += text::DecodeRune(trimmed, i, c);
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_' || c == 0xA0 ||
        (c >= 0x2010 && c <= 0x2014)) {
      continue;
    }
    kept.push_back(c);
  }
  if (kept.empty()) return Fail(SecretKeyError("Type the Secret Key from your Emergency Kit. It starts with “EV1”."));

  std::size_t from = 0;
  // Text of 33 characters or fewer is taken as having no prefix, so a key whose own symbols begin
  // with EV1 is not cut short.
  if (kept.size() > kSymbols) {
    int a = SymbolValue(kept[0]), b = SymbolValue(kept[1]), c = SymbolValue(kept[2]);
    bool prefix = a >= 0 && b >= 0 && c >= 0 && a == SymbolValue('E') && b == SymbolValue('V');
    // The comparison is by symbol value, so "evl" and "EVI" pass as the prefix too.
    if (prefix && c == 1) {
      from = 3;
    } else if (prefix && c >= 2 && c <= 9) {
      return Fail(SecretKeyError(
          "This Secret Key was made by a newer version of Elvarin. Please update Elvarin, then try again."));
    } else if (kept.size() == 36) {
      return Fail(SecretKeyError(
          "That doesn’t look like an Elvarin Secret Key. It should start with “EV1”, like the one on your "
          "Emergency Kit."));
    }
  }

  // Characters are judged before the length, so "EU" is told about the U and not about its count.
  // This pass also guarantees that no SymbolValue below is negative.
  for (std::size_t i = from; i < kept.size(); ++i) {
    char32_t c = kept[i];
    if (c == 'U' || c == 'u') {
      return Fail(SecretKeyError(
          "Secret Keys never use the letter U. Check that character against your Emergency Kit: it may be a V."));
    }
    if (SymbolValue(c) < 0) {
      std::string shown;
      // Control characters, surrogates and values past the Unicode range cannot be shown sensibly
      // and become a question mark.
      if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        shown = "?";
      } else {
        text::AppendUTF8(shown, c);
      }
      return Fail(SecretKeyError("“" + shown + "” isn’t used in Secret Keys. Use only the letters and numbers on your Emergency Kit."));
    }
  }

  std::size_t count = kept.size() - from;
  if (count != kSymbols) {
    return Fail(SecretKeyError("A Secret Key has 33 letters and numbers after “EV1”. This one has " +
                               std::to_string(count) + ". Check it against your Emergency Kit."));
  }

  ValueBuffer values;
  for (std::size_t i = 0; i < kSymbols; ++i) values.v[i] = static_cast<std::uint8_t>(SymbolValue(kept[from + i]));
  SecretKey key;
  std::array<std::uint8_t, 16> raw{};
  bool fits = DecodeSymbols(values.v, raw);
  if (fits) {
    key = SecretKey(std::span<const std::uint8_t, 16>(raw));
    SecureZero(raw.data(), raw.size());
    return key;
  }
  SecureZero(raw.data(), raw.size());
  int group = TypoGroup(values.v);
  if (group < 0) {
    return Fail(SecretKeyError(
        "That Secret Key has a typo. Check each group of letters and numbers against your Emergency Kit."));
  }
  std::string symbols;
  std::size_t start = 0;
  for (int g = 0; g < group; ++g) start += static_cast<std::size_t>(kGroupSizes[g]);
  // Shows the alphabet's own symbols and not the characters typed: a typed "o" appears as "0".
  for (int i = 0; i < kGroupSizes[group]; ++i) symbols.push_back(kAlphabet[values.v[start + static_cast<std::size_t>(i)]]);
  return Fail(SecretKeyError(std::string("That Secret Key has a typo, probably in the ") + kGroupNames[group] +
                             " group, “" + symbols + "”. Check it against your Emergency Kit."));
}

}  // namespace elvarin::vault
