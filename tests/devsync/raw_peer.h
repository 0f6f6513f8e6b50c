// A bare peer-to-peer node for tests that play a device which does not follow the protocol: it
// opens a pair stream to a device and sends what the test gives, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncwire/identity.h"

namespace elvarin::devsync {

struct RawAnswer {
  bool replied = false;  // a whole message came back
  std::string reply;     // its JSON
  std::string error;     // why none came (the stream ended, was reset, ...)
};

// Connects as the identity to the device with the given key at the addresses, opens a pair
// stream and sends the bytes (already framed by the caller, or not), then reads one answer.
Result<RawAnswer> RawPair(const syncwire::Identity& as, ByteView deviceEd, const std::vector<std::string>& addrs,
                          const std::string& bytes);

// A length-framed message: 4 bytes big-endian, then the JSON.
std::string Frame(const std::string& json);
// Only a length field announcing that many bytes, and a little of them.
std::string Announce(std::uint32_t length);

}  // namespace elvarin::devsync
