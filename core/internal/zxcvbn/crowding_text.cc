#include "core/internal/zxcvbn/crowding_text.h"

#include <algorithm>
#include <bit>
#include <vector>
#include <unordered_set>

#include "core/internal/zxcvbn/zxcvbn.h"

namespace elvarin::zxcvbn::testkit {

std::size_t FixedSlot(std::uint32_t hash, std::size_t slots) {
  const int bits = std::countr_zero(slots);
  return bits == 0 ? 0 : (hash * 0x9e3779b1u) >> (32 - bits);
}

std::string PrintableText(std::size_t n, unsigned seed) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += static_cast<char>(33 + (seed >> 16) % 94);
  }
  return s;
}

std::string CrowdingText(std::size_t n, unsigned seed) {
  std::string s = PrintableText(n, seed);
  // The scan's table: two slots at least for each block on the grid of 64.
  std::size_t slots = 64;
  while (slots < 2 * (n / 64 + 1)) slots *= 2;
  const int bits = std::countr_zero(slots);
  constexpr std::uint32_t kMultiplier = 0x9e3779b1u;
  // A block's hash is its first 28 bytes' part shifted on by four, plus the last four bytes' part;
  // each byte's part is the hash of the byte alone, less that of a zero byte, shifted by its place.
  std::uint32_t part[94];
  for (int c = 0; c < 94; ++c) part[c] = LongBlockHash(std::string(31, '\0') + static_cast<char>(33 + c)) - LongBlockHash(std::string(32, '\0'));
  // Slot 0 takes the hashes whose product with the multiplier is below 2^(32 - bits). So the parts
  // of the last two bytes are kept by their product, sorted: for the first two of the four chosen,
  // the last two that complete a hash for slot 0 are a range of products.
  struct Last {
    std::uint32_t product;
    char c, d;
  };
  std::vector<Last> lasts;
  for (int c = 0; c < 94; ++c)
    for (int d = 0; d < 94; ++d)
      lasts.push_back({((part[c] << 1) + part[d]) * kMultiplier, static_cast<char>(33 + c), static_cast<char>(33 + d)});
  std::sort(lasts.begin(), lasts.end(), [](const Last& x, const Last& y) { return x.product < y.product; });
  const std::uint64_t width = std::uint64_t{1} << (32 - bits);
  std::unordered_set<std::uint32_t> used;
  const std::uint32_t zeros = LongBlockHash(std::string(32, '\0'));
  for (std::size_t y = 0; y + 32 <= n; y += 64) {
    const std::uint32_t base = LongBlockHash(s.substr(y, 28) + std::string(4, '\0')) - LongBlockHash(std::string(28, '\0') + std::string(4, '\0')) + zeros;
    bool found = false;
    for (int a = 0; a < 94 && !found; ++a) {
      for (int b = 0; b < 94 && !found; ++b) {
        const std::uint32_t first = base + (part[a] << 3) + (part[b] << 2);
        // (first + last) * multiplier < width: last's product in [-first * multiplier, ... + width).
        const std::uint32_t lo = 0u - first * kMultiplier;
        for (auto it = std::lower_bound(lasts.begin(), lasts.end(), lo, [](const Last& x, std::uint32_t v) { return x.product < v; });; ++it) {
          if (it == lasts.end()) {
            if (lo + width <= (std::uint64_t{1} << 32)) break;
            it = lasts.begin();  // the range wraps around
          }
          if (static_cast<std::uint32_t>(it->product - lo) >= width) break;
          const std::uint32_t h = first + ((part[static_cast<unsigned char>(it->c) - 33] << 1) + part[static_cast<unsigned char>(it->d) - 33]);
          if (!used.insert(h).second) continue;
          s[y + 28] = static_cast<char>(33 + a);
          s[y + 29] = static_cast<char>(33 + b);
          s[y + 30] = it->c;
          s[y + 31] = it->d;
          found = true;
          break;
        }
      }
    }
  }
  return s;
}

}  // namespace elvarin::zxcvbn::testkit
