// The identify message that peers ask for on "/ipfs/id/1.0.0": who this node is, where it
// listens, where it saw the asking peer and which protocols it serves (a protobuf message).
#pragma once

#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::syncnet {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::string_view kIdentifyProtocolVersion = "ipfs/0.1.0";
inline constexpr std::size_t kPingSize = 32;

struct IdentifyInfo {
  std::string protocol_version;
  std::string agent_version;
  Bytes public_key;                // protobuf PublicKey message
  std::vector<Bytes> listen_addrs;  // binary multiaddresses
  Bytes observed_addr;              // binary multiaddress
  std::vector<std::string> protocols;
};

Bytes EncodeIdentify(const IdentifyInfo& info);
Result<IdentifyInfo> DecodeIdentify(ByteView message);

}  // namespace elvarin::syncnet
