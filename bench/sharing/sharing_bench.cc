// Vault sharing: the state document of a vault with 50 shares, cold (the core made again on its
// folder and unlocked, so that no share summary is cached), and the longest time the core's
// lock is held while an invite is accepted (a watcher thread takes the lock over and over and
// records its longest wait). The test sync web service runs on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/core.h"
#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "app/testing/fakes.h"
#include "core/vault/vaults.h"
#include "platform/httpclient/curl_client.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::app::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs whole cores against a local test sync service and measures two things: how long StateView
// takes just after a restart with 50 shares, and how long another thread can wait for a core's
// lock during AcceptShareInvite. Dev stands for one device, with its own folder, secret store and
// core. Its open() can be called again to restart the core on the same data. Setup, restarts and
// clean-up are kept out of the timing.
constexpr char kPassword[] = "correct horse battery staple";

std::filesystem::path tempDir() {
  char tmpl[] = "/tmp/elvarin-sharing-bench-XXXXXX";
  return mkdtemp(tmpl);
}

struct Dev {
  std::filesystem::path dir;
  std::string service, name;
  // Held by the device and not by the core, so a core that is made again finds the secrets of the
  // one before.
  std::shared_ptr<testing::FakeSecretStore> secrets = std::make_shared<testing::FakeSecretStore>();
  std::unique_ptr<Core> core;

  Dev(std::filesystem::path d, std::string n, std::string svc) : dir(std::move(d)), service(std::move(svc)), name(std::move(n)) {}
  void open() {
    Core::Options o;
    o.secrets = secrets;
    o.protected_kdf = vault::MinimumKdf;
    std::string svc = service, nm = name;
    // The names are captured by value, so the callbacks do not depend on this Dev or on the locals
    // of open().
    o.new_sync = Factory([svc, nm](Sync& s) {
      s.NewServer = [svc](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
        return httpclient::NewSyncServer(svc, id.Copy());
      };
      // Port 0 lets the system pick a free port, so two devices can listen on one machine.
      s.Listen = {"/ip4/127.0.0.1/tcp/0"};
      s.LocalNetwork = false;
      s.DeviceName = nm;
      s.Times.interval = 3600s;  // no rounds of the loop while measuring
    });
    o.new_sharing = [](Core& c) { return std::make_unique<RealSharing>(c); };
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
  }
};

void BM_StateDocumentWith50SharesCold(benchmark::State& state) {
  elvarin::testing::TestSyncService svc;
  const std::string base = svc.Listen();
  auto dir = tempDir();
  Dev d(dir / "ann", "Ann's laptop", base);
  d.open();
  (void)d.core->VaultCreate(kPassword);
  for (int i = 0; i < 50; ++i) {
    auto id = d.core->CreateVault("Shared " + std::to_string(i));
    ShareInput in;
    in.vault_id = *id;
    in.to = "Person " + std::to_string(i);
    in.from = "Ann";
    auto inv = d.core->ShareVault(in);
    if (!inv) state.SkipWithError(inv.error().message().c_str());
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The old core must be gone before open(): the assignment there builds the new core first and
    // would otherwise have two of them on one folder for a moment.
    d.core.reset();
    d.open();
    (void)d.core->VaultUnlock(kPassword);
    state.ResumeTiming();
    auto st = d.core->StateView();
    benchmark::DoNotOptimize(st);
    // Checks that the document really lists every share, so that a quick but incomplete answer is
    // not taken as a good time.
    if (st.sharing.owned.size() != 50) state.SkipWithError("not 50 shares");
  }
  d.core.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateDocumentWith50SharesCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LongestCoreLockDuringAccept(benchmark::State& state) {
  elvarin::testing::TestSyncService svc;
  const std::string base = svc.Listen();
  auto dir = tempDir();
  Dev ann(dir / "ann", "Ann's laptop", base), bob(dir / "bob", "Bob's laptop", base);
  ann.open();
  bob.open();
  (void)ann.core->VaultCreate(kPassword);
  (void)bob.core->VaultCreate(kPassword);
  double longest = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto id = ann.core->CreateVault("Family " + std::to_string(n++));
    ShareInput in;
    in.vault_id = *id;
    in.to = "Bob";
    in.from = "Ann";
    auto inv = ann.core->ShareVault(in);
    if (!inv) {
      state.SkipWithError(inv.error().message().c_str());
      break;
    }
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> worst{0};
    // The watcher takes the lock of Bob's core, because the accept runs there. Nothing may leave
    // the loop between here and join(), since destroying a running std::thread ends the program.
    std::thread watcher([&] {
      while (!done.load()) {
        auto t0 = Clock::now();
        { std::lock_guard l(bob.core->mu()); }
        auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        // Only this thread writes worst, so the separate load and store cannot lose a larger
        // value.
        if (waited > worst.load()) worst = waited;
        // The pause leaves the lock free for the accept. A hold that starts and ends within it
        // goes unseen, and one that starts within it is measured slightly short.
        std::this_thread::sleep_for(50us);
      }
    });
    state.ResumeTiming();
    AcceptInput a;
    a.code = inv->code;
    a.password = kPassword;
    auto accepted = bob.core->AcceptShareInvite(a);
    state.PauseTiming();
    done = true;
    watcher.join();
    if (!accepted) state.SkipWithError(accepted.error().message().c_str());
    // worst is read after the join, when it is final. Microseconds become milliseconds, so 12500
    // counts as 12.5, and the largest value over all passes is reported.
    longest = std::max(longest, worst.load() / 1000.0);
    state.ResumeTiming();
  }
  state.counters["longest_core_lock_ms"] = longest;
  ann.core.reset();
  // Both cores are closed before their folders are deleted; the service was declared first and so
  // outlives them.
  bob.core.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LongestCoreLockDuringAccept)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace elvarin::app::sync

