// The little of the protobuf wire format that key and handshake messages need.
#pragma once

#include <cstdint>
#include <functional>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncnet/varint.h"

namespace elvarin::syncnet::pb {

inline constexpr int kVarint = 0;
inline constexpr int kLen = 2;

// One decoded field. varint is filled only for kVarint and bytes only for kLen; bytes points into
// the message being walked, so a callback that keeps the data must copy it.
struct Field {
  std::uint64_t number = 0;
  int wire = 0;
  std::uint64_t varint = 0;
  ByteView bytes;
};

// The tag holds the field number above three bits of wire type: field 1 with value 1 becomes 08
// 01.
inline void PutVarintField(Bytes& out, std::uint64_t number, std::uint64_t v) {
  PutUvarint(out, number << 3 | kVarint);
  PutUvarint(out, v);
}

inline void PutBytesField(Bytes& out, std::uint64_t number, ByteView b) {
  PutUvarint(out, number << 3 | kLen);
  PutUvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// Walks the fields of a message; fixed-size fields are skipped, groups refused.
inline Status ForEachField(ByteView in, const std::function<Status(const Field&)>& fn) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto tag = ReadUvarint(in.subspan(pos));
    if (!tag) return Fail(ErrPlain, "malformed protobuf field");
    pos += tag->length;
    Field f;
    // A tag of 0x12 is 18: 18 >> 3 gives field 2, and 18 & 7 gives wire type 2, kLen.
    f.number = tag->value >> 3;
    f.wire = static_cast<int>(tag->value & 7);
    if (f.number == 0) return Fail(ErrPlain, "malformed protobuf field");
    switch (f.wire) {
      case kVarint: {
        auto v = ReadUvarint(in.subspan(pos));
        if (!v) return Fail(ErrPlain, "malformed protobuf varint");
        pos += v->length;
        f.varint = v->value;
        break;
      }
      case kLen: {
        auto n = ReadUvarint(in.subspan(pos));
        if (!n) return Fail(ErrPlain, "malformed protobuf length");
        pos += n->length;
        // Compared with the bytes left, not as pos + length, since a huge length could wrap that
        // sum past the check.
        if (n->value > in.size() - pos) return Fail(ErrPlain, "protobuf field runs past the end");
        f.bytes = in.subspan(pos, static_cast<std::size_t>(n->value));
        pos += static_cast<std::size_t>(n->value);
        break;
      }
      // Types 1 and 5 take 8 and 4 bytes. The callback still runs for them, without a value, so it
      // has to look at wire before it reads one.
      case 1:
        if (in.size() - pos < 8) return Fail(ErrPlain, "protobuf field runs past the end");
        pos += 8;
        break;
      case 5:
        if (in.size() - pos < 4) return Fail(ErrPlain, "protobuf field runs past the end");
        pos += 4;
        break;
      default:
        return Fail(ErrPlain, "unsupported protobuf wire type");
    }
    // An error from the callback ends the walk; fields handed over before it have already taken
    // effect.
    ELV_TRY(fn(f));
  }
  return Ok();
}

}  // namespace elvarin::syncnet::pb
