// Length-framed JSON messages of the sync and pairing streams, read through the stream buffer in
// uneven pieces and decoded as a record would be.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/internal/strictjson/decoder.h"
#include "core/syncnet/wire.h"

using namespace elvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 97;
  std::size_t pos = 1;
  syncnet::MessageReader r([&](std::uint8_t* out, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min({n, chunk, size - pos});
    std::memcpy(out, data + pos, take);
    pos += take;
    return take;
  });
  for (int i = 0; i < 16; ++i) {
    auto m = r.Next();
    if (!m) break;
    strictjson::DecodeOptions opts;
    opts.reject_unknown = false;
    opts.null_as_absent = true;
    strictjson::Decoder d(*m, opts);
    std::string s;
    (void)d.Object([&](std::string_view name) -> Status {
      if (name == "type") return d.String(s);
      return d.Unknown(name);
    });
  }
  return 0;
}
