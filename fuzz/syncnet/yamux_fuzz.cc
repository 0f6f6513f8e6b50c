// The multiplexer's frame header reader over a run of frames (header, then the data of data frames).
#include <cstdint>
#include <cstdlib>

#include "core/syncnet/wire.h"

using namespace elvarin::syncnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  elvarin::ByteView in(data, size);
  while (in.size() >= kYamuxHeaderSize) {
    auto h = ParseYamuxHeader(in.first(kYamuxHeaderSize));
    if (!h) break;
    if (EncodeYamuxFrame(*h) != elvarin::Bytes(in.begin(), in.begin() + kYamuxHeaderSize)) std::abort();
    in = in.subspan(kYamuxHeaderSize);
    if (h->type == YamuxType::kData) {
      if (h->length > in.size()) break;
      in = in.subspan(h->length);
    }
  }
  return 0;
}
