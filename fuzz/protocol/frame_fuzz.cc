// A byte stream from a browser or the pipe: frames, clean ends and framing errors only. The
// input is read in pieces of varying size, as a pipe delivers it.
#include <cstddef>
#include <cstdint>

#include "core/protocol/frame.h"

using namespace elvarin;
using namespace elvarin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 7;  // 0: as much as asked for
  BytesReader r(ByteView(data + 1, size - 1), chunk);
  for (int i = 0; i < 10000; ++i) {
    auto f = ReadFrame(r, kMaxFromBrowser);
    if (!f) {
      if (!Is(f.error(), ErrMessageTooLarge) && !Is(f.error(), ErrUnexpectedEnd)) __builtin_trap();
      break;
    }
    if (!f->has_value()) break;
    if ((*f)->size() > kMaxFromBrowser) __builtin_trap();
    BytesWriter w;
    if (!WriteFrame(w, **f) || w.bytes().size() != (*f)->size() + 4) __builtin_trap();
  }
  return 0;
}
