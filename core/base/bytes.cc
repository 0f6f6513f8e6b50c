/*
 * Converts bytes to and from text, compares them and supplies random ones. The base64 forms share
 * one encoder and differ only in table and fill. Random numbers take a single path: RandomBelow
 * and the sized RandomBytes go through the span version, which uses the test source if one is set
 * and the system's otherwise, and whose failure travels up as an error.
 */
#include "core/base/bytes.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace elvarin {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64With(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // One byte left over is 8 bits, so two characters whose last four bits are zero; two bytes are
  // 16 bits, so three characters whose last two bits are zero.
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// The mutex and the source are function-local statics, so they exist from first use, even during
// another file's static initialisation.
std::mutex& sourceMu() {
  static std::mutex mu;
  return mu;
}
RandomSource& testSource() {
  static RandomSource source;
  return source;
}

bool systemRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal can interrupt the call before any byte arrives; that is no failure, so it is
      // tried again. A short read simply continues from done.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::string HexEncode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error("odd length hex"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("invalid hex"));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView bytes) { return base64With(bytes, kB64, true); }
std::string Base64RawEncode(ByteView bytes) { return base64With(bytes, kB64, false); }
std::string Base64URLEncode(ByteView bytes) { return base64With(bytes, kB64URL, false); }

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Status RandomBytes(std::span<std::uint8_t> out) {
  bool ok;
  {
    // Held during the call too, so the source cannot be replaced while it runs. A test source must
    // not call RandomBytes itself, as the mutex is not recursive.
    std::lock_guard lock(sourceMu());
    ok = testSource() ? testSource()(out) : systemRandom(out);
  }
  if (!ok) {
    // A source may fail after filling part of the buffer; zeroing keeps a half-random result from
    // being used as a key.
    sodium_memzero(out.data(), out.size());
    return Fail(ErrRandom, "The system’s secure random source failed.");
  }
  return Ok();
}

Result<Bytes> RandomBytes(std::size_t n) {
  Bytes out(n);
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(out)));
  return out;
}

Result<std::uint32_t> RandomBelow(std::uint32_t bound) {
  if (bound <= 1) return 0u;
  // Reject the values of the last incomplete run so that every residue is equally likely.
  const std::uint32_t limit = static_cast<std::uint32_t>((std::uint64_t{1} << 32) % bound);
  for (;;) {
    std::uint8_t buf[4];
    ELV_TRY(RandomBytes(std::span<std::uint8_t>(buf)));
    std::uint32_t v = std::uint32_t{buf[0]} | std::uint32_t{buf[1]} << 8 | std::uint32_t{buf[2]} << 16 |
                      std::uint32_t{buf[3]} << 24;
    // For bound 7 the limit is 2^32 mod 7 = 4, so 0 to 3 are drawn again and the remaining 2^32 -
    // 4 values divide evenly among the seven residues.
    if (v >= limit) return v % bound;
  }
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard lock(sourceMu());
  testSource() = std::move(source);
}

}  // namespace elvarin
