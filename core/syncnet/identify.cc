/*
 * Turns an IdentifyInfo into protobuf bytes and back, using length-delimited fields only. Both
 * functions share the field numbers below, so what EncodeIdentify writes DecodeIdentify can sort
 * back into the same members. Fields may arrive in any order, and a field that is absent leaves
 * its member empty instead of failing.
 */
#include "core/syncnet/identify.h"

#include "core/syncnet/protobuf.h"

namespace elvarin::syncnet {

// Field numbers of the identify message.
namespace {
constexpr int kPublicKey = 1;
constexpr int kListenAddrs = 2;
constexpr int kProtocols = 3;
constexpr int kObservedAddr = 4;
constexpr int kProtocolVersion = 5;
constexpr int kAgentVersion = 6;

ByteView bytesOf(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
}  // namespace

Bytes EncodeIdentify(const IdentifyInfo& info) {
  Bytes out;
  pb::PutBytesField(out, kProtocolVersion, bytesOf(info.protocol_version));
  pb::PutBytesField(out, kAgentVersion, bytesOf(info.agent_version));
  pb::PutBytesField(out, kPublicKey, info.public_key);
  // A repeated field: one entry per address, in list order, which decoding preserves.
  for (const auto& a : info.listen_addrs) pb::PutBytesField(out, kListenAddrs, a);
  if (!info.observed_addr.empty()) pb::PutBytesField(out, kObservedAddr, info.observed_addr);
  for (const auto& p : info.protocols) pb::PutBytesField(out, kProtocols, bytesOf(p));
  return out;
}

Result<IdentifyInfo> DecodeIdentify(ByteView message) {
  IdentifyInfo info;
  ELV_TRY(pb::ForEachField(message, [&](const pb::Field& f) -> Status {
    // Fields with another wire type are skipped, not treated as errors.
    if (f.wire != pb::kLen) return Ok();
    std::string text(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    switch (f.number) {
      // Single-valued fields overwrite, so the last occurrence wins, while addresses and protocols
      // accumulate across occurrences.
      case kPublicKey: info.public_key.assign(f.bytes.begin(), f.bytes.end()); break;
      case kListenAddrs: info.listen_addrs.emplace_back(f.bytes.begin(), f.bytes.end()); break;
      case kProtocols: info.protocols.push_back(std::move(text)); break;
      case kObservedAddr: info.observed_addr.assign(f.bytes.begin(), f.bytes.end()); break;
      case kProtocolVersion: info.protocol_version = std::move(text); break;
      case kAgentVersion: info.agent_version = std::move(text); break;
      default: break;
    }
    return Ok();
  }));
  return info;
}

}  // namespace elvarin::syncnet
