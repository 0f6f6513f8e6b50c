// Multiaddress text and binary readers: no crash, and what parses writes back to a form that
// parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/syncnet/multiaddr.h"

using elvarin::syncnet::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::Parse(text)) {
    auto again = Multiaddr::Parse(m->String());
    if (!again || !(*again == *m)) std::abort();
    auto bin = Multiaddr::FromBytes(m->ToBytes());
    if (!bin || !(*bin == *m)) std::abort();
  }
  if (auto m = Multiaddr::FromBytes({data, size})) {
    (void)m->String();
    (void)m->IsLoopback();
    if (m->ToBytes() != elvarin::Bytes(data, data + size)) std::abort();
  }
  return 0;
}
