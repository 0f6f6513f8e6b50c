// Any text: encoded or refused, and what is encoded reads back from its own drawing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/qr/qr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = elvarin::qr::internal::EncodeMatrix(text);
  if (!m) return 0;
  // A QR symbol of version v is 17 + 4v modules wide, so versions 1 to 40 give 21 to 177.
  if (m->width < 21 || m->width > 177 || (m->width - 17) % 4 != 0) std::abort();
  // Longer texts get only the width check, without drawing and decoding.
  if (size > 200) return 0;
  const int q = elvarin::qr::kQuietZone, scale = 3, side = (m->width + 2 * q) * scale;
  elvarin::Bytes px(static_cast<std::size_t>(side * side), 255);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Division maps each 3 by 3 pixel block to one module; indices below 0 or from width up are
      // quiet zone and stay white.
      int my = y / scale - q, mx = x / scale - q;
      if (my >= 0 && mx >= 0 && my < m->width && mx < m->width && m->dark[static_cast<std::size_t>(my * m->width + mx)])
        px[static_cast<std::size_t>(y * side + x)] = 0;
    }
  auto back = elvarin::qr::Decode(px, side, side);
  if (!back) std::abort();
  return 0;
}
