// The authenticator alone: making a passkey (key generation, PKCS #8 and both public-key forms,
// the attestation object) and signing a sign-in challenge with a stored one.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/passkey/passkey.h"

namespace elvarin::passkey {
namespace {

const std::string kChallenge = b64enc(ToBytes("a sign-in challenge of 32 bytes!"));
const std::string kUserID = b64enc(ToBytes("user-0001"));
const std::int64_t kAlgs[] = {-7, -257};

GenerateInput input() {
  return GenerateInput{"https://login.example.com", "example.com", "Example", kUserID, "ann@example.com", "Ann",
                       kChallenge, kAlgs};
}

void BM_CreatePasskey(benchmark::State& state) {
  for (auto _ : state) {
    auto made = Generate(input());
    if (!made) std::abort();
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_CreatePasskey)->Unit(benchmark::kMicrosecond);

void BM_Assertion(benchmark::State& state) {
  auto made = Generate(input());
  if (!made) std::abort();
  PasskeyRecord& record = made->Record;
  record.SignCount = 1;  // one that counts: the counter is written each time
  for (auto _ : state) {
    auto a = Sign(&record, "https://login.example.com", "example.com", kChallenge);
    if (!a) std::abort();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Assertion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace elvarin::passkey
