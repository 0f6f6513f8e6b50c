#include "core/internal/hashflood/hashflood.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace elvarin::hashflood {
namespace {

// libstdc++'s _Hash_bytes for 64-bit size_t, as far as 16-byte texts go.
constexpr std::uint64_t kSeed = 0xc70f6907u;
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793u} << 32) + 0x5bd1e995u;
constexpr std::uint64_t inverse(std::uint64_t a) {
  std::uint64_t x = a;  // Newton's iteration doubles the correct low bits each time
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
// The mixing of one 8-byte word, and its inverse.
constexpr std::uint64_t mixWord(std::uint64_t w) { return shiftMix(w * kMul) * kMul; }
constexpr std::uint64_t unmixWord(std::uint64_t m) { return shiftMix(m * kMulInverse) * kMulInverse; }
static_assert(unmixWord(mixWord(0x0123456789abcdefull)) == 0x0123456789abcdefull);

// The state after both words of every flooding text (any fixed value does).
constexpr std::uint64_t kState = 0x5eed5eed5eed5eedull;
constexpr std::uint64_t finish(std::uint64_t h) { return shiftMix(shiftMix(h) * kMul); }

std::atomic<std::size_t> g_floods{0};

using HashBytes = std::size_t (*)(const void*, std::size_t, std::size_t);
HashBytes standardHash() {
  static const HashBytes f = reinterpret_cast<HashBytes>(dlsym(RTLD_NEXT, "_ZSt11_Hash_bytesPKvmm"));
  return f;
}

}  // namespace

std::size_t FloodValue() { return static_cast<std::size_t>(finish(kState)); }

std::vector<std::string> Colliding(std::size_t count, std::string_view alphabet) {
  bool allowed[256] = {};
  for (char c : alphabet) allowed[static_cast<unsigned char>(c)] = true;
  std::vector<std::string> out;
  const std::uint64_t start = kSeed ^ (16 * kMul);
  // First words of the alphabet's bytes, counted through in turn; the second word is the one that
  // reaches kState, kept when its bytes are the alphabet's too.
  std::size_t digits[8] = {};
  char text[16];
  for (int i = 0; i < 8; ++i) text[i] = alphabet[0];
  while (out.size() < count) {
    for (int i = 0; i < 8; ++i) {
      if (++digits[i] < alphabet.size()) {
        text[i] = alphabet[digits[i]];
        break;
      }
      digits[i] = 0;
      text[i] = alphabet[0];
    }
    std::uint64_t first;
    std::memcpy(&first, text, 8);
    const std::uint64_t h1 = (start ^ mixWord(first)) * kMul;
    const std::uint64_t second = unmixWord(h1 ^ (kState * kMulInverse));
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) ok = allowed[(second >> (8 * i)) & 0xff];
    if (!ok) continue;
    std::memcpy(text + 8, &second, 8);
    out.emplace_back(text, 16);
  }
  return out;
}

std::string_view XmlSafeAlphabet() {
  static const std::string a = [] {
    std::string s;
    for (char c = '!'; c <= '~'; ++c)
      if (std::string_view("\"'&<>=/").find(c) == std::string_view::npos) s += c;
    return s;
  }();
  return a;
}

void ResetFloodHashes() { g_floods = 0; }
std::size_t FloodHashes() { return g_floods.load(); }

}  // namespace elvarin::hashflood

// The probe: every std::hash of a string or string view in the program comes here.
namespace std {
size_t _Hash_bytes(const void* ptr, size_t len, size_t seed) {
  const size_t h = elvarin::hashflood::standardHash()(ptr, len, seed);
  if (h == elvarin::hashflood::FloodValue()) ++elvarin::hashflood::g_floods;
  return h;
}
}  // namespace std
