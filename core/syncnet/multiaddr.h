// Multiaddresses: the self-describing network addresses of the peer-to-peer stack, in their
// text form ("/ip4/127.0.0.1/tcp/4001") and their binary form (varint protocol code, then the
// value). The protocols known here are those the node uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrBadMultiaddr{"bad multiaddress"};

// Protocol codes from the multicodec table.
enum class Proto : std::uint32_t {
  kIp4 = 0x04,
  kTcp = 0x06,
  kUdp = 0x0111,
  kIp6 = 0x29,
  kDns = 0x35,
  kDns4 = 0x36,
  kDns6 = 0x37,
  kP2p = 0x01a5,
  kQuicV1 = 0x01cd,
};

struct Component {
  Proto proto;
  Bytes value;  // binary value: 4 or 16 address bytes, a 2-byte big-endian port, a name, a multihash
};

class Multiaddr {
 public:
  Multiaddr() = default;

  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteView bytes);

  std::string String() const;
  Bytes ToBytes() const;

  const std::vector<Component>& Components() const { return parts_; }
  bool Empty() const { return parts_.empty(); }
  // The value of the first component of that protocol, as text (an address, a port, a name).
  std::optional<std::string> ValueText(Proto p) const;
  bool Has(Proto p) const;
  std::string FirstName() const;  // "ip4", "ip6", ... of the first component; empty when none
  // The port of a tcp or udp component.
  std::optional<std::uint16_t> Port(Proto p) const;
  // Whether the address is on a loopback network (127.0.0.0/8 or ::1).
  bool IsLoopback() const;

  void Append(Component c) { parts_.push_back(std::move(c)); }

  bool operator==(const Multiaddr& o) const { return ToBytes() == o.ToBytes(); }

 private:
  std::vector<Component> parts_;
};

// Text of a component value; empty when the value is not valid for the protocol.
std::optional<std::string> ComponentValueText(Proto p, ByteView value);

}  // namespace elvarin::syncnet
