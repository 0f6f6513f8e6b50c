// The browser's passkey requests in the dispatcher, on a vault of 10,000 logins and 1,000
// passkeys of other sites: "list_passkeys" for one page, and "create_passkey" and
// "assert_passkey" with the vault file saved each time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/core.h"
#include "app/testing/fakes.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/mapping/credential.h"
#include "core/passkey/passkey.h"
#include "core/protocol/protocol.h"
#include "platform/clipboard/fake_clipboard.h"

namespace elvarin::app {
namespace {

// Sends browser messages straight to a Core's dispatcher and times the replies. One Fixture, built
// on first use and shared by the three benchmarks, creates a vault in a temporary folder and fills
// it with logins and passkeys through withVault. Each benchmark parses its message once before the
// loop, so only HandleBrowser and the check of its reply are timed. What the create and assert
// requests leave in the vault is still there for the benchmarks that run later.
constexpr int kLogins = 10000;
constexpr int kOtherPasskeys = 1000;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  clipboard::FakeClipboard clip;
  std::atomic<std::int64_t> steadyCalls{0};

  Fixture() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/elvarin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ELVARIN_DATA_DIR", dir.c_str(), 1);
    Core::Options o;
    o.secrets = std::make_shared<testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    // Each request a few seconds after the one before: the rate limit never refuses one.
    o.steady = [this] {
      // Time advances by the number of readings, not by real time: the first three return 0 s, 3 s
      // and 6 s. The counter is atomic, so two threads never get the same reading. The lambda
      // keeps a pointer to the fixture, which must therefore stay at one address while the core
      // lives.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(3 * steadyCalls.fetch_add(1)));
    };
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
    if (!core->VaultCreate("correct horse battery staple")) std::abort();
    const std::string challenge = passkey::b64enc(Bytes(32, 7));
    auto st = core->withVault([&](vault::Unlocked& v) -> Status {
      for (int i = 0; i < kLogins; ++i) {
        vault::Entry e;
        e.id = mapping::NewUUID();
        e.title = "Account " + std::to_string(i);
        e.websites = {"https://www.site" + std::to_string(i) + ".example/login", "site" + std::to_string(i) + ".example"};
        e.username = "user" + std::to_string(i) + "@mail.example";
        e.password = "Pw-" + std::to_string(i * 7919) + "-xyz";
        e.created = e.modified = "2026-03-01T09:05:07Z";
        v.data().entries.push_back(std::move(e));
      }
      // Hosts are multiples of 7, from site0 to site6993, and each of them also has a login.
      // site700 has a passkey (i = 100), while site5001 and site9999 have a login but no passkey
      // at this stage.
      for (int i = 0; i < kOtherPasskeys; ++i) {
        const std::string host = "site" + std::to_string(i * 7) + ".example";
        auto made = passkey::Generate(passkey::GenerateInput{"https://" + host, "", "", "dXNlcg", "u", "U", challenge, {}});
        if (!made) return Fail(made.error());
        vault::Passkey p;
        ELV_ASSIGN(p.id, vault::NewID());
        // Generate was given an empty relying party id, so the stored one is read back from the
        // record it made.
        p.rp_id = made->Record.RPID;
        p.user_id = made->Record.UserID;
        p.credential_id = made->Record.CredentialID;
        p.public_key = made->Record.PublicKey;
        p.private_key = std::string(made->Record.PrivateKey.view());
        p.alg = -7;
        p.created = p.modified = "2026-03-01T09:05:07Z";
        v.data().passkeys.push_back(std::move(p));
      }
      return Ok();
    });
    if (!st) std::abort();
  }
  ~Fixture() {
    // The core goes first, so that it no longer uses the folder when the folder is deleted.
    core.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Turns JSON text into the message type the dispatcher takes; a message that the protocol refuses
// stops the program, since no figure would mean anything.
protocol::RequestMsg request(const std::string& json) {
  auto v = strictjson::ParseValue(json);
  auto m = protocol::ParseRequestValue(*v);
  if (!m) std::abort();
  return std::move(*m);
}

const protocol::Caller kChrome{"chrome", protocol::ChromeAllowedOrigins()[0]};
const std::string kChallenge = passkey::b64enc(ToBytes("a sign-in challenge of 32 bytes!"));

// A reply without an "ok" key counts as a failure, the same as one where it is false.
bool ok(const strictjson::Value& reply) { return reply.Find("ok") && reply.Find("ok")->AsBool(); }

void BM_ListPasskeysOnePage(benchmark::State& state) {
  auto& f = fixture();
  auto msg = request(R"({"v":1,"id":"l","type":"list_passkeys","origin":"https://www.site700.example","rp_id":"site700.example"})");
  for (auto _ : state) {
    auto reply = f.core->HandleBrowser(kChrome, msg, f.clip);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListPasskeysOnePage)->Unit(benchmark::kMillisecond);

// Key generation, the walk for the vault of the site's login, and the save of the whole vault.
void BM_CreatePasskeyRequest(benchmark::State& state) {
  auto& f = fixture();
  auto msg = request(R"({"v":1,"id":"c","type":"create_passkey","origin":"https://site5001.example","user_id":"dXNlcg","challenge":")" +
                     kChallenge + R"("})");
  for (auto _ : state) {
    auto reply = f.core->HandleBrowser(kChrome, msg, f.clip);
    if (!ok(reply)) std::abort();
  }
}
// The fixed count makes the library run the function once with 30 requests, instead of repeating
// it with growing counts against a vault that each request saves.
BENCHMARK(BM_CreatePasskeyRequest)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_AssertPasskeyRequest(benchmark::State& state) {
  auto& f = fixture();
  auto made = request(R"({"v":1,"id":"c","type":"create_passkey","origin":"https://site9999.example","user_id":"dXNlcg","challenge":")" +
                      kChallenge + R"("})");
  // site9999 gets no passkey from the fixture, so one is made here, outside the timed loop;
  // without it the assertions would have nothing to sign with.
  if (!ok(f.core->HandleBrowser(kChrome, made, f.clip))) std::abort();
  auto msg = request(R"({"v":1,"id":"a","type":"assert_passkey","origin":"https://site9999.example","challenge":")" +
                     kChallenge + R"("})");
  for (auto _ : state) {
    auto reply = f.core->HandleBrowser(kChrome, msg, f.clip);
    if (!ok(reply)) std::abort();
  }
}
BENCHMARK(BM_AssertPasskeyRequest)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace elvarin::app
