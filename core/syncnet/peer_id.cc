/*
 * Converts between Ed25519 public keys, peer ids and their text form, and derives device ids from
 * the keys. Bytes and text both end in PeerId::FromBytes, so a PeerId that is not empty has a
 * checked header and length. PeerID wraps a key in a protobuf message behind a two-byte multihash
 * header; EdOf undoes both steps, and DeviceOf hashes what EdOf returns. No state is kept between
 * calls.
 */
#include "core/syncnet/peer_id.h"

#include "core/base/crypto.h"
#include "core/syncnet/protobuf.h"

namespace elvarin::syncnet {
using namespace elvarin::crypto;
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kIdentityHash = 0x00;
constexpr std::uint8_t kSha256Hash = 0x12;
constexpr std::size_t kMaxInlineKey = 42;
constexpr std::uint64_t kKeyTypeEd25519 = 1;

}  // namespace

std::string Base58Encode(ByteView in) {
  // A leading zero byte adds nothing to the number's value, so each one is counted here and
  // written as a '1'; otherwise 00 05 and 05 would give the same text.
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < in.size(); ++i) {
    // Multiplies the number so far by 256 and adds the byte. For 01 00 the digits go from [1] to
    // [24, 4], as 256 = 4 * 58 + 24, and the text is "5R".
    unsigned carry = in[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  // The work below grows with the square of the length, so long text is refused first.
  if (text.size() > 256) return Fail(ErrBadPeerId, "base58 text too long");
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  Bytes bytes;  // base 256, least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto p = kAlphabet.find(text[i]);
    if (p == std::string_view::npos) return Fail(ErrBadPeerId, "invalid base58 character");
    unsigned carry = static_cast<unsigned>(p);
    // The reverse step, times 58 plus the digit: "5R" gives [4], then 4 * 58 + 24 = 256, held as
    // [0, 1] and turned round to 01 00 at the end.
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

Result<PeerId> PeerId::FromBytes(ByteView mh) {
  if (mh.size() < 2) return Fail(ErrBadPeerId, "peer id too short");
  std::uint8_t code = mh[0];
  std::uint8_t len = mh[1];
  // The length is a varint, where a set high bit means that more bytes of it follow. The lengths
  // accepted below are all under 128, so one byte is enough.
  if (len & 0x80) return Fail(ErrBadPeerId, "peer id length too large");
  // Trailing bytes are refused too, since EdOf takes everything after the header as the message.
  if (mh.size() != std::size_t{2} + len) return Fail(ErrBadPeerId, "peer id length mismatch");
  if (code == kIdentityHash) {
    if (len == 0 || len > kMaxInlineKey) return Fail(ErrBadPeerId, "inline key too long");
  } else if (code == kSha256Hash) {
    if (len != 32) return Fail(ErrBadPeerId, "bad sha2-256 digest length");
  } else {
    return Fail(ErrBadPeerId, "unsupported multihash");
  }
  PeerId id;
  id.raw_.assign(mh.begin(), mh.end());
  return id;
}

std::string PeerId::String() const { return Base58Encode(raw_); }

Result<PeerId> PeerIdFromText(std::string_view text) {
  if (text.empty()) return Fail(ErrBadPeerId, "empty peer id");
  ELV_ASSIGN(auto raw, Base58Decode(text));
  return PeerId::FromBytes(raw);
}

Bytes MarshalEd25519PublicKey(ByteView key) {
  Bytes out;
  pb::PutVarintField(out, 1, kKeyTypeEd25519);
  pb::PutBytesField(out, 2, key);
  return out;
}

Result<Bytes> UnmarshalEd25519PublicKey(ByteView message) {
  std::optional<std::uint64_t> type;
  std::optional<Bytes> data;
  ELV_TRY(pb::ForEachField(message, [&](const pb::Field& f) -> Status {
    if (f.number == 1 && f.wire == pb::kVarint) type = f.varint;
    if (f.number == 2 && f.wire == pb::kLen) data = Bytes(f.bytes.begin(), f.bytes.end());
    return Ok();
  }));
  if (!type || *type != kKeyTypeEd25519 || !data) return Fail(ErrNotEd25519, "not an Ed25519 peer");
  if (data->size() != kEd25519PublicKeySize) return Fail(ErrNotEd25519, "not an Ed25519 peer");
  return *data;
}

Result<PeerId> PeerID(ByteView key) {
  if (key.size() != kEd25519PublicKeySize)
    return Fail(ErrBadPeerId, "invalid Ed25519 public key size: " + std::to_string(key.size()));
  Bytes pk = MarshalEd25519PublicKey(key);
  // For a 32-byte key the message has 36 bytes (08 01, 12 20, the key), so the header is 00 24 and
  // the whole id has 38 bytes.
  Bytes mh{kIdentityHash, static_cast<std::uint8_t>(pk.size())};
  mh.insert(mh.end(), pk.begin(), pk.end());
  return PeerId::FromBytes(mh);
}

Result<Bytes> EdOf(const PeerId& id) {
  const Bytes& raw = id.Raw();
  // An empty PeerId stops here, and so does a SHA-256 one, from which the key cannot be recovered.
  if (raw.size() < 2 || raw[0] != kIdentityHash) return Fail(ErrNotEd25519, "not an Ed25519 peer");
  return UnmarshalEd25519PublicKey(ByteView(raw).subspan(2));
}

std::string DeviceOf(const PeerId& id) {
  auto ed = EdOf(id);
  if (!ed) return "";
  return DeviceIDOfKey(*ed);
}

std::string DeviceIDOfKey(ByteView key) {
  Bytes msg(AsBytes("elvarin device id v1").begin(), AsBytes("elvarin device id v1").end());
  msg.push_back(0);
  msg.insert(msg.end(), key.begin(), key.end());
  Bytes h = Sha256(msg);
  constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // 15 bytes are 120 bits: exactly 24 symbols of 5 bits.
  for (std::size_t i = 0; i < 15; i += 5) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 5; ++j) v = (v << 8) | h[i + j];
    // The 40 bits in v give 8 symbols, highest first: k = 7 shifts by 35, so a first byte of 0x08
    // starts with the bits 00001, the letter b.
    for (int k = 7; k >= 0; --k) out += kB32[(v >> (5 * k)) & 31];
  }
  return out;
}

}  // namespace elvarin::syncnet
