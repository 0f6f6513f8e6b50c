// The protocol-negotiation reader over a run of messages.
#include <cstdint>
#include <cstdlib>

#include "core/syncnet/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  elvarin::ByteView in(data, size);
  while (!in.empty()) {
    auto m = elvarin::syncnet::ParseMultistream(in);
    // Stops on an error, and also on a success that holds no message.
    if (!m || !*m) break;
    // Consuming nothing would loop forever, and consuming too much would put subspan out of range.
    if ((*m)->consumed == 0 || (*m)->consumed > in.size()) std::abort();
    if (elvarin::syncnet::EncodeMultistream((*m)->text).size() > (*m)->consumed) std::abort();
    in = in.subspan((*m)->consumed);
  }
  return 0;
}
