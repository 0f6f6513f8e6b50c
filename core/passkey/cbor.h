// The small CBOR encoder of the authenticator: unsigned and negative integers, byte and text
// strings, and maps whose pairs are written in the canonical order of CTAP2 (shorter encoded
// key first, equal lengths by their bytes). Nothing else is ever encoded.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"

namespace elvarin::passkey {

// The initial byte of major type major (0 to 7) with argument n, and the argument's bytes.
void cborHead(Bytes& out, std::uint8_t major, std::uint64_t n);

Bytes cborUint(std::uint64_t n);
// A non-negative v as an unsigned integer, a negative one as major type 1 with -1 - v.
Bytes cborNint(std::int64_t v);
Bytes cborInt(std::int64_t v);
Bytes cborBstr(ByteView bytes);
Bytes cborTstr(std::string_view text);

// Whether encoded key a comes before b in the canonical order.
bool cborKeyLess(ByteView a, ByteView b);
// A map of already encoded pairs, sorted stably by cborKeyLess of their keys.
Bytes cborMap(std::vector<std::pair<Bytes, Bytes>> pairs);

}  // namespace elvarin::passkey
