// A frame: two bytes of width, two of height, then the pixels. Size checks come first; no input
// crashes the decoder.
#include <cstdint>

#include "core/qr/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::int64_t w = data[0] | (data[1] << 8);
  const std::int64_t h = data[2] | (data[3] << 8);
  elvarin::qr::Decode(elvarin::ByteView(data + 4, size - 4), w, h);
  return 0;
}
