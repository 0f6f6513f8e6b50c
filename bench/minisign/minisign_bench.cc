// Verifying a prehashed signature over a 100 MB installer should cost what BLAKE2b-512 over the
// same bytes costs: the data is hashed once, the two Ed25519 checks are over 64 bytes and the
// comment.
#include <benchmark/benchmark.h>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/minisign/minisign.h"

namespace {

using namespace elvarin;

// Builds one 100 MB buffer and times three passes over it: a bare BLAKE2b-512 hash, verification
// of a prehashed signature and verification of a legacy one. Both signatures come from
// makeSignature, which signs with a fixed seed before the timed loop begins, so the loops hold
// verification alone. The three report bytes per second over the same size and can be compared
// directly. A last benchmark parses a signature text and needs no buffer.
constexpr std::size_t kSize = 100 * 1000 * 1000;

const Bytes& installer() {
  static Bytes data = [] {
    Bytes d(kSize);
    // The multiplier spreads the index over the higher bits and the cast keeps bits 24 to 31 of
    // the product: i = 1 gives 158, i = 2 gives 60. The contents are the same in every run.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    return d;
  }();
  return data;
}

struct Signed {
  minisign::PublicKey key;
  minisign::Signature sig;
};

Signed makeSignature(bool prehashed) {
  auto pair = *crypto::Ed25519FromSeed(Bytes(32, 9));
  Signed s;
  std::copy(pair.public_key.begin(), pair.public_key.end(), s.key.Key.begin());
  s.sig.Prehashed = prehashed;
  s.sig.TrustedComment = "timestamp:1\tfile:setup.exe\tversion:0.12.0";
  // A prehashed signature covers the 64-byte digest, a legacy one the whole installer, so the
  // legacy branch copies all 100 MB here.
  Bytes msg = prehashed ? crypto::Blake2b(installer(), 64) : installer();
  Bytes sig = *crypto::Ed25519Sign(pair.secret.span(), msg);
  std::copy(sig.begin(), sig.end(), s.sig.Sig.begin());
  // The second signature covers the first one followed by the trusted comment, so the comment must
  // be set before this point and not changed afterwards.
  Bytes global = sig;
  global.insert(global.end(), s.sig.TrustedComment.begin(), s.sig.TrustedComment.end());
  Bytes gsig = *crypto::Ed25519Sign(pair.secret.span(), global);
  std::copy(gsig.begin(), gsig.end(), s.sig.GlobalSig.begin());
  return s;
}

void BM_Blake2b512_100MB(benchmark::State& state) {
  const Bytes& data = installer();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Blake2b(data, 64));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake2b512_100MB)->Unit(benchmark::kMillisecond);

void BM_VerifyPrehashed_100MB(benchmark::State& state) {
  const Bytes& data = installer();
  Signed s = makeSignature(true);
  for (auto _ : state) {
    auto st = s.key.Verify(data, s.sig);
    if (!st) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_VerifyPrehashed_100MB)->Unit(benchmark::kMillisecond);

void BM_VerifyLegacy_100MB(benchmark::State& state) {
  const Bytes& data = installer();
  Signed s = makeSignature(false);
  for (auto _ : state) {
    auto st = s.key.Verify(data, s.sig);
    if (!st) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_VerifyLegacy_100MB)->Unit(benchmark::kMillisecond);

void BM_ParseSignature(benchmark::State& state) {
  std::string text =
      "untrusted comment: signature from minisign secret key\n"
      "RUTQqcQSmp6NuZHV6dLA40BOPNEBneryJRvSfHPOWCjsiJLitON7WZ/QQQ64w9xPVvvfN7iwdSOkamdJHddh2SjHpmZB4xIVAQI=\n"
      "trusted comment: timestamp:1765791234\tfile:elvarin-0.12.0-setup.exe\tversion:0.12.0\n"
      "8K49xlF2kiq3QEURigGYS7UWKj8RTW/tq9sAsGMBmYGUl89X4lmkj7++UK8T3URiCI1Ji/1aUGxQVk0luV/gDw==\n";
  for (auto _ : state) benchmark::DoNotOptimize(minisign::ParseSignature(text));
}
BENCHMARK(BM_ParseSignature);

}  // namespace
