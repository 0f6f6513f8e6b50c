// The peer-to-peer node's costs: the Noise handshake alone; a connection from dial to the first
// stream; message round trips; and one 64 MiB message between two nodes over loopback, over TCP
// and over QUIC, beside bare seal-and-open loops over the same bytes in the same frame sizes
// (what each secure channel cannot avoid), measured in the same run: ChaCha20-Poly1305 in Noise
// frames for TCP, AES-128-GCM (the suite QUIC's TLS handshake picks, through the same library
// that QUIC uses) in QUIC packet payloads.
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "core/syncnet/node.h"
#include "core/syncnet/noise.h"

namespace elvarin::syncnet {
namespace {

constexpr std::size_t kBig = 64u << 20;  // JSON bytes of the large message
// Plaintext per Noise message on TCP, and per QUIC packet (roughly: what fits a 1452-byte
// datagram after the QUIC headers).
constexpr std::size_t kTcpFrame = 65535 - 16;
constexpr std::size_t kQuicFrame = 1400;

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

// Seal and open of kBig bytes in frames of the given size, one key each way as on the wire.
void BM_SealOpenLoop(benchmark::State& state) {
  std::size_t frame = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(frame + 16), key(32, 7), nonce(12, 0);
  std::vector<std::uint8_t> data(kBig, 'x');
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::size_t pos = 0; pos < kBig; pos += frame) {
      std::size_t len = std::min(frame, kBig - pos);
      std::memcpy(nonce.data() + 4, &n, 8);
      unsigned long long ml = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + len, &ml, data.data() + pos, len,
                                                         nullptr, 0, nullptr, nonce.data(), key.data());
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), len, buf.data() + len,
                                                             nullptr, 0, nonce.data(), key.data()) != 0)
        state.SkipWithError("open failed");
      ++n;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
  state.counters["frame"] = static_cast<double>(frame);
}
BENCHMARK(BM_SealOpenLoop)->Arg(kTcpFrame)->Arg(kQuicFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with AES-128-GCM through GnuTLS, per QUIC packet payload.
void BM_AesGcmSealOpenLoop(benchmark::State& state) {
  std::size_t frame = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key(16, 7), nonce(12, 0), data(kBig, 'x'), sealed(frame + 16), opened(frame);
  gnutls_datum_t k{key.data(), static_cast<unsigned int>(key.size())};
  gnutls_aead_cipher_hd_t h;
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k) < 0) {
    state.SkipWithError("no AES-128-GCM");
    return;
  }
  std::uint8_t ad[24] = {0};  // about a short header's worth of associated data
  for (auto _ : state) {
    std::uint64_t n = 0;
    for (std::size_t pos = 0; pos < kBig; pos += frame) {
      std::size_t len = std::min(frame, kBig - pos);
      std::memcpy(nonce.data() + 4, &n, 8);
      std::size_t sl = sealed.size(), ol = opened.size();
      if (gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), ad, sizeof ad, 16, data.data() + pos, len,
                                     sealed.data(), &sl) < 0 ||
          gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), ad, sizeof ad, 16, sealed.data(), sl,
                                     opened.data(), &ol) < 0)
        state.SkipWithError("seal or open failed");
      ++n;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  gnutls_aead_cipher_deinit(h);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
  state.counters["frame"] = static_cast<double>(frame);
}
BENCHMARK(BM_AesGcmSealOpenLoop)->Arg(kQuicFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

Config MakeConfig(const crypto::Ed25519KeyPair& k, std::string other_device, const char* listen) {
  Config c;
  c.identity.public_key = k.public_key;
  c.identity.secret = k.secret.Copy();
  c.listen = {listen};
  c.allowed = [other_device](const std::string& id) { return id == other_device; };
  // Echoes small messages; answers a large one with its length only.
  c.handle_sync = [](const std::string&, Stream& s) {
    for (;;) {
      auto m = s.RecvRaw();
      if (!m) return;
      if (!s.Send(m->size() > 4096 ? std::to_string(m->size()) : *m)) return;
    }
  };
  return c;
}

struct Pair {
  crypto::Ed25519KeyPair ka = crypto::Ed25519Generate().value();
  crypto::Ed25519KeyPair kb = crypto::Ed25519Generate().value();
  std::unique_ptr<Node> a, b;
  std::vector<std::string> addrs;

  explicit Pair(const char* listen) {
    a = Node::Start(MakeConfig(ka, DeviceIDOfKey(kb.public_key), listen)).value();
    b = Node::Start(MakeConfig(kb, DeviceIDOfKey(ka.public_key), listen)).value();
    for (const auto& x : b->AllAddrs())
      if (x.starts_with("/ip4/127.")) addrs.push_back(x);
  }
  bool Connect() { return a->Connect(Context::WithTimeout(std::chrono::seconds(5)), kb.public_key, addrs, false).has_value(); }
};

const char* listenOf(std::int64_t quic) { return quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"; }

void BM_MessageRoundTrip(benchmark::State& state) {
  Pair p(listenOf(state.range(1)));
  if (!p.Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  auto s = p.a->Open(Context::WithTimeout(std::chrono::seconds(5)), p.kb.public_key, kSyncProtocol).value();
  std::string msg = "\"" + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"";
  for (auto _ : state) {
    if (!s->Send(msg) || !s->RecvRaw()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(msg.size()));
}
BENCHMARK(BM_MessageRoundTrip)->Args({100, 0})->Args({100, 1})->UseRealTime();

// One 64 MiB message from one node to the other, answered with its length.
void BM_LargeMessage(benchmark::State& state) {
  Pair p(listenOf(state.range(0)));
  if (!p.Connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  auto s = p.a->Open(Context::WithTimeout(std::chrono::seconds(5)), p.kb.public_key, kSyncProtocol).value();
  std::string msg = "\"" + std::string(kBig - 2, 'x') + "\"";
  for (auto _ : state) {
    auto r = s->Send(msg);
    auto back = r ? s->RecvRaw() : Result<std::string>(Fail(std::move(r).error()));
    if (!back || *back != std::to_string(kBig)) {
      state.SkipWithError(back ? ("wrong answer " + back->substr(0, 40)).c_str() : back.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBig));
}
BENCHMARK(BM_LargeMessage)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// From the dial to the first answered message on a new stream, with a fresh node pair's listener.
void BM_HandshakeToFirstStream(benchmark::State& state) {
  Pair p(listenOf(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Config c = MakeConfig(p.ka, DeviceIDOfKey(p.kb.public_key), listenOf(state.range(0)));
    auto a = Node::Start(std::move(c)).value();
    state.ResumeTiming();
    if (!a->Connect(Context::WithTimeout(std::chrono::seconds(5)), p.kb.public_key, p.addrs, false)) {
      state.SkipWithError("connect failed");
      break;
    }
    auto s = a->Open(Context::WithTimeout(std::chrono::seconds(5)), p.kb.public_key, kSyncProtocol);
    if (!s || !(*s)->Send("1") || !(*s)->RecvRaw()) {
      state.SkipWithError("stream failed");
      break;
    }
    state.PauseTiming();
    s->reset();
    (void)a->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandshakeToFirstStream)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace elvarin::syncnet
