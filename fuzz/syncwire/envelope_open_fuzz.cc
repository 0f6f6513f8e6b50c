// Received sync items: an envelope opened by a fixed device that knows one sender, and the
// same bytes as an inner-sealed item. Bad input must give the formats' errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/syncwire/seal.h"

using namespace elvarin;
using namespace elvarin::syncwire;

namespace {
Identity fixed(std::uint8_t fill) {
  Identity id;
  id.EdSeed = SecretBytes(32);
  id.XPriv = SecretBytes(32);
  for (std::size_t i = 0; i < 32; ++i) {
    id.EdSeed[i] = fill;
    id.XPriv[i] = static_cast<std::uint8_t>(fill + i);
  }
  id.ID = DeviceID(id.EdPub());
  return id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Identity self = fixed(1);
  static const Identity peer = fixed(2);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = Open(self, text, [](std::string_view id) -> Bytes {
    return id == peer.ID ? peer.EdPub() : Bytes{};
  });
  if (!r && !Is(r.error(), ErrUnopenable) && !Is(r.error(), ErrNewerVersion)) std::abort();
  Bytes key(32, 3);
  auto inner = OpenInner(key, "a", "b", ByteView(data, size));
  if (!inner && !Is(inner.error(), ErrUnopenable) && !Is(inner.error(), ErrNewerVersion)) std::abort();
  return 0;
}
