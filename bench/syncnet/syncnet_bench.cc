// The Noise handshake alone, and a message round trip between two nodes over loopback TCP.
#include <benchmark/benchmark.h>

#include "core/syncnet/node.h"
#include "core/syncnet/noise.h"

namespace elvarin::syncnet {
namespace {

void BM_NoiseHandshake(benchmark::State& state) {
  auto is = X25519Generate().value();
  auto rs = X25519Generate().value();
  for (auto _ : state) {
    NoiseXX i(true, X25519FromSecret(is.secret.span()).value(), {});
    NoiseXX r(false, X25519FromSecret(rs.secret.span()).value(), {});
    (void)r.ReadMessage(i.WriteMessage({}).value());
    (void)i.ReadMessage(r.WriteMessage({}).value());
    (void)r.ReadMessage(i.WriteMessage({}).value());
    benchmark::DoNotOptimize(i.Finish());
  }
}
BENCHMARK(BM_NoiseHandshake);

Config MakeConfig(const crypto::Ed25519KeyPair& k, std::string other_device) {
  Config c;
  c.identity.public_key = k.public_key;
  c.identity.secret = k.secret.Copy();
  c.listen = {"/ip4/127.0.0.1/tcp/0"};
  c.allowed = [other_device](const std::string& id) { return id == other_device; };
  c.handle_sync = [](const std::string&, Stream& s) {
    for (;;) {
      auto m = s.RecvRaw();
      if (!m || !s.Send(*m)) return;
    }
  };
  return c;
}

void BM_MessageRoundTrip(benchmark::State& state) {
  auto ka = crypto::Ed25519Generate().value();
  auto kb = crypto::Ed25519Generate().value();
  auto a = Node::Start(MakeConfig(ka, DeviceIDOfKey(kb.public_key))).value();
  auto b = Node::Start(MakeConfig(kb, DeviceIDOfKey(ka.public_key))).value();
  std::vector<std::string> addrs;
  for (const auto& x : b->AllAddrs())
    if (x.starts_with("/ip4/127.")) addrs.push_back(x);
  if (!a->Connect(Context::WithTimeout(std::chrono::seconds(5)), kb.public_key, addrs, false)) {
    state.SkipWithError("connect failed");
    return;
  }
  auto s = a->Open(Context::WithTimeout(std::chrono::seconds(5)), kb.public_key, kSyncProtocol).value();
  std::string msg = "\"" + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"";
  for (auto _ : state) {
    if (!s->Send(msg) || !s->RecvRaw()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(msg.size()) * 2);
}
BENCHMARK(BM_MessageRoundTrip)->Arg(100)->Arg(1 << 20);

}  // namespace
}  // namespace elvarin::syncnet
