// Byte strings and their text forms, constant-time comparison and the secure random source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace elvarin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string HexEncode(ByteView bytes);          // lower case
Result<Bytes> HexDecode(std::string_view text);  // either case, even length

// Standard alphabet with "=" fill. (The strict decoder lives with the strict JSON reader.)
std::string Base64Encode(ByteView bytes);
// Standard alphabet without fill / URL-safe alphabet without fill.
std::string Base64RawEncode(ByteView bytes);
std::string Base64URLEncode(ByteView bytes);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

inline constexpr ErrorKind ErrRandom{"random source failed"};

// Fills out from the system's secure random source. Fails (and leaves nothing usable) when the
// source is not available; callers stop the operation then.
Status RandomBytes(std::span<std::uint8_t> out);
Result<Bytes> RandomBytes(std::size_t n);
// A uniformly random value below bound (bound > 0), by rejection sampling of 32-bit values.
Result<std::uint32_t> RandomBelow(std::uint32_t bound);

// Test hook: replaces the random source (nullptr restores the system's).
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace elvarin
