// Peer identities: the multihash of a protobuf-encoded public key, written in base58btc. An
// Ed25519 key's encoding is short, so its peer id holds the key itself (identity multihash).
#pragma once

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrBadPeerId{"bad peer id"};
inline constexpr ErrorKind ErrNotEd25519{"not an Ed25519 peer"};

class PeerId {
 public:
  PeerId() = default;
  // A multihash: identity (0x00) of at most 42 bytes, or SHA-256 (0x12) of 32 bytes.
  static Result<PeerId> FromBytes(ByteView multihash);

  const Bytes& Raw() const { return raw_; }
  std::string String() const;  // base58btc
  bool Empty() const { return raw_.empty(); }
  bool operator==(const PeerId& o) const { return raw_ == o.raw_; }
  bool operator<(const PeerId& o) const { return raw_ < o.raw_; }

 private:
  Bytes raw_;
};

// The peer id of an Ed25519 public key; an error when the key is not 32 bytes.
Result<PeerId> PeerID(ByteView ed25519_public);
// The Ed25519 public key inside a peer id, or "not an Ed25519 peer".
Result<Bytes> EdOf(const PeerId& id);
// The device id of the peer's Ed25519 key; empty when the peer id carries none.
std::string DeviceOf(const PeerId& id);

// Reads the base58btc text form of a peer id.
Result<PeerId> PeerIdFromText(std::string_view text);

// The protobuf PublicKey message of an Ed25519 key (type 1, data), as peers exchange it.
Bytes MarshalEd25519PublicKey(ByteView ed25519_public);
// Reads a protobuf PublicKey message and returns the key bytes when it is an Ed25519 key.
Result<Bytes> UnmarshalEd25519PublicKey(ByteView message);

std::string Base58Encode(ByteView bytes);
Result<Bytes> Base58Decode(std::string_view text);

// Device id of an Ed25519 public key: SHA-256 over "elvarin device id v1", 0x00 and the key,
// first 15 bytes in lower-case base32 (24 characters).
std::string DeviceIDOfKey(ByteView ed25519_public);

}  // namespace elvarin::syncnet
