/*
 * Encodes integers, strings and maps as CBOR, using the shortest head and sorted map keys so that
 * the same content gives the same bytes. Each item starts with cborHead; cborMap expects keys and
 * values that are already encoded and only orders and joins them.
 */
#include "core/passkey/cbor.h"

#include <algorithm>

namespace elvarin::passkey {

void cborHead(Bytes& out, std::uint8_t major, std::uint64_t n) {
  const auto top = static_cast<std::uint8_t>(major << 5);
  auto bigEndian = [&](int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  // The low five bits hold n itself below 24, otherwise 24 to 27 for 1, 2, 4 or 8 following bytes.
  // 500 with major 0 gives 19 01 F4.
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(top | n));
  } else if (n < 256) {
    out.push_back(top | 24);
    bigEndian(1);
  } else if (n <= 0xFFFF) {
    out.push_back(top | 25);
    bigEndian(2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(top | 26);
    bigEndian(4);
  } else {
    out.push_back(top | 27);
    bigEndian(8);
  }
}

Bytes cborUint(std::uint64_t n) {
  Bytes out;
  cborHead(out, 0, n);
  return out;
}

Bytes cborNint(std::int64_t v) {
  if (v >= 0) return cborUint(static_cast<std::uint64_t>(v));
  Bytes out;
  // -500 is stored as 499. Subtracting from -1 cannot overflow, even for the smallest int64.
  cborHead(out, 1, static_cast<std::uint64_t>(-1 - v));
  return out;
}

Bytes cborInt(std::int64_t v) { return cborNint(v); }

Bytes cborBstr(ByteView bytes) {
  Bytes out;
  // 9 is the longest head: one byte plus eight.
  out.reserve(bytes.size() + 9);
  cborHead(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes cborTstr(std::string_view text) {
  Bytes out;
  out.reserve(text.size() + 9);
  cborHead(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Length decides before content: 0A (10), 20 (-1), 18 64 (100).
bool cborKeyLess(ByteView a, ByteView b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

Bytes cborMap(std::vector<std::pair<Bytes, Bytes>> pairs) {
  // Duplicate keys are all kept, in their given order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return cborKeyLess(x.first, y.first); });
  std::size_t size = 9;
  for (const auto& [k, v] : pairs) size += k.size() + v.size();
  Bytes out;
  out.reserve(size);
  cborHead(out, 5, pairs.size());
  for (const auto& [k, v] : pairs) {
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

}  // namespace elvarin::passkey
