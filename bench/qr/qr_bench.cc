// Camera frames arrive repeatedly while the camera view is open: decoding a 640x480 frame that
// holds no code should take under 10 ms.
#include <benchmark/benchmark.h>

#include "core/qr/qr.h"

namespace {

using elvarin::Bytes;
namespace qr = elvarin::qr;

// Times QR decoding on four grey 640x480 frames, three without a code and one with, and the
// encoding of one secret key. Frames hold one byte per pixel, row after row, so pixel (x, y) is at
// y * kW + x.
constexpr int kW = 640, kH = 480;

Bytes blank() { return Bytes(kW * kH, 255); }

Bytes noise() {
  Bytes px(kW * kH);
  unsigned v = 1;
  for (auto& p : px) {
    // Unsigned overflow wraps, and the fixed start value repeats the same noise in each run. The
    // byte comes from bits 16 to 23, as the low bits of such a generator repeat quickly; the first
    // pixel is 198.
    v = v * 1103515245u + 12345u;
    p = static_cast<std::uint8_t>(v >> 16);
  }
  return px;
}

// A grey scene with soft gradients, like an out-of-focus room.
Bytes scene() {
  Bytes px(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) px[static_cast<std::size_t>(y * kW + x)] = static_cast<std::uint8_t>(60 + (x * 3 + y * 5) % 140);
  return px;
}

Bytes withCode() {
  Bytes px = blank();
  auto m = qr::internal::EncodeMatrix("EV1-ABCDEF-GHJKMN-PQRST-VWXYZ-01234-567890");
  const int scale = 6, side = m->width * scale;
  // Centres the code; it fits only up to 80 modules, since 80 * 6 = 480. A 29-module matrix would
  // span 174 pixels and start at (233, 153).
  const int ox = (kW - side) / 2, oy = (kH - side) / 2;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      if (m->dark[static_cast<std::size_t>((y / scale) * m->width + x / scale)])
        px[static_cast<std::size_t>((oy + y) * kW + ox + x)] = 20;
  return px;
}

void BM_Decode(benchmark::State& state, Bytes px) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::Decode(px, kW, kH));
}
BENCHMARK_CAPTURE(BM_Decode, blank_640x480, blank())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, noise_640x480, noise())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, scene_640x480, scene())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, secret_key_640x480, withCode())->Unit(benchmark::kMillisecond);

void BM_EncodeSecretKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::Encode("EV1-ABCDEF-GHJKMN-PQRST-VWXYZ-01234-567890"));
}
BENCHMARK(BM_EncodeSecretKey)->Unit(benchmark::kMicrosecond);

}  // namespace
