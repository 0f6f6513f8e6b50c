// The Secret Key: 16 random bytes, shown as "EV1" and six dash-separated groups of base-32
// symbols whose last 37 bits are a check value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::vault {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 16;

  // An all-zero key; real keys come from Generate() or ParseSecretKey().
  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  // 16 bytes from the secure random source.
  static Result<SecretKey> Generate();
  // From exactly 16 bytes.
  static Result<SecretKey> FromBytes(ByteView bytes);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { Wipe(); }

  SecretKey Clone() const;
  void Wipe();

  // "EV1-XXXXXX-XXXXXX-XXXXX-XXXXX-XXXXX-XXXXXX" (42 characters).
  SecretString String() const;

  ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Wipes an optional key in place; nothing happens for an absent key.
inline void WipeKey(std::optional<SecretKey>& key) {
  if (key) key->Wipe();
}

// Reads what the user typed (separators, case, confusable letters and the prefix are
// forgiven); a refusal is a SecretKeyError with one sentence for the user.
Result<SecretKey> ParseSecretKey(std::string_view typed);

namespace secretkey_internal {
inline constexpr std::size_t kSymbols = 33;
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The value (0..31) of one typed character, or -1.
int SymbolValue(char32_t c);
// The 33 symbol values of a key.
std::array<std::uint8_t, kSymbols> Symbols(ByteView key);
// Rebuilds the key into out and tells whether the check bits fit.
bool DecodeSymbols(std::span<const std::uint8_t, kSymbols> values, std::span<std::uint8_t, 16> out);
// The group (0..5) that single-symbol corrections point to, or -1.
int TypoGroup(std::span<std::uint8_t, kSymbols> values);
}  // namespace secretkey_internal

}  // namespace elvarin::vault
