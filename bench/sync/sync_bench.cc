// Device sync: how long the local step holds the core's lock on a vault of 10,000 logins after
// one edit (with one peer to prepare a change package for), and how long three devices take to
// converge over loopback on 1,000 edits made on each (the test sync web service on 127.0.0.1,
// the real peer-to-peer node).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/core.h"
#include "app/sync/sync.h"
#include "app/testing/fakes.h"
#include "core/mapping/credential.h"
#include "core/vault/vaults.h"
#include "platform/httpclient/curl_client.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::app::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "correct horse battery staple";

std::filesystem::path tempDir() {
  char tmpl[] = "/tmp/elvarin-sync-bench-XXXXXX";
  return mkdtemp(tmpl);
}

struct Dev {
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  Sync* sync = nullptr;

  Dev(std::filesystem::path d, const std::string& name, const std::string& service, bool start) : dir(std::move(d)) {
    Core::Options o;
    o.secrets = std::make_shared<testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    o.new_sync = Factory([&](Sync& s) {
      s.NewServer = [service](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
        return httpclient::NewSyncServer(service, id.Copy());
      };
      s.Listen = {"/ip4/127.0.0.1/tcp/0"};
      s.LocalNetwork = false;
      s.DeviceName = name;
      s.Times.interval = 200ms;
      s.Times.fast = 100ms;
      s.Times.presence_every = 0s;
      sync = &s;
    });
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
    if (start) core->sync()->Start(nullptr);
  }
  ~Dev() {
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::size_t count() {
    std::lock_guard l(core->mu());
    auto* v = core->vaultLocked();
    if (!v) return 0;
    std::size_t n = 0;
    for (auto& info : vault::Vaults(*v)) n += info.data->entries.size();
    return n;
  }
};

void addMany(Core& core, int n, const std::string& prefix) {
  auto st = core.withVault([&](vault::Unlocked& v) -> Status {
    for (int i = 0; i < n; ++i) {
      vault::Entry e;
      e.id = mapping::NewUUID();
      e.title = prefix + " " + std::to_string(i);
      e.websites = {"https://" + prefix + std::to_string(i) + ".example.com"};
      e.username = "user" + std::to_string(i) + "@example.com";
      e.password = "pw-" + std::to_string(i) + "-correct-horse";
      e.notes = "notes for " + std::to_string(i);
      e.created = e.modified = "2026-03-01T09:00:00Z";
      v.data().entries.push_back(std::move(e));
    }
    return Ok();
  });
  if (!st) std::abort();
}

bool pair(Dev& from, Dev& to) {
  auto view = from.core->SyncPairStart(kPassword);
  if (!view) return false;
  JoinInput in;
  in.code = view->code;
  in.secret_key = view->secret_key;
  in.password = kPassword;
  if (!to.core->SyncJoinStart(in)) return false;
  auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    auto s = to.core->SyncJoinStatus();
    if (s.state == "done") return true;
    if (s.state == "failed" || s.state == "none") return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The local step after one edit of a 10,000-login vault with one peer: the time it holds the
// core's lock (and, as a counter, the time the files it saved take to write afterwards).
void BM_LocalStepOneEdit(benchmark::State& state) {
  elvarin::testing::TestSyncService svc;
  std::string base = svc.Listen();
  Dev a(tempDir(), "alpha", base, true);
  Dev b(tempDir(), "beta", base, true);
  if (!a.core->VaultCreate(kPassword)) std::abort();
  addMany(*a.core, 10000, "login");
  if (!pair(a, b)) std::abort();
  while (b.count() < 10000) std::this_thread::sleep_for(20ms);
  // Beta goes away, so alpha prepares a package for it at every step.
  b.core.reset();
  a.core->sync()->Halt();
  std::string id;
  {
    std::lock_guard l(a.core->mu());
    id = a.core->vaultLocked()->data().entries[5000].id;
  }
  int n = 0;
  double writeMs = 0;
  for (auto _ : state) {
    {
      std::lock_guard l(a.core->mu());
      auto& e = a.core->vaultLocked()->data().entries[5000];
      e.password = "pw-changed-" + std::to_string(++n);
    }
    // As the loop's step runs it: the step under the core's lock, then the files it saved written.
    auto t0 = Clock::now();
    Result<LocalOutcome> out = LocalOutcome{};
    {
      std::lock_guard l(a.core->mu());
      Files::Deferred deferred;
      out = a.sync->localLocked(nullptr);
    }
    auto t1 = Clock::now();
    auto written = a.sync->files().Flush();
    auto t2 = Clock::now();
    if (!out) state.SkipWithError(out.error().message().c_str());
    if (!written) state.SkipWithError(written.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    writeMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["files_written_after_ms"] = writeMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LocalStepOneEdit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The whole edit path of one login edit (edit, save, local step) on the same vault.
void BM_EditPathOneEdit(benchmark::State& state) {
  elvarin::testing::TestSyncService svc;
  std::string base = svc.Listen();
  Dev a(tempDir(), "alpha", base, true);
  Dev b(tempDir(), "beta", base, true);
  if (!a.core->VaultCreate(kPassword)) std::abort();
  addMany(*a.core, 10000, "login");
  if (!pair(a, b)) std::abort();
  while (b.count() < 10000) std::this_thread::sleep_for(20ms);
  b.core.reset();
  a.core->sync()->Halt();
  std::string id;
  {
    std::lock_guard l(a.core->mu());
    id = a.core->vaultLocked()->data().entries[5000].id;
  }
  int n = 0;
  for (auto _ : state) {
    EntryInput in;
    in.id = id;
    in.title = "edited " + std::to_string(++n);
    in.password = "pw";
    auto t0 = Clock::now();
    auto r = a.core->SaveEntry(in);
    auto t1 = Clock::now();
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_EditPathOneEdit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Three devices, 1,000 edits made on each while they sync; the time from the first edit until
// all three hold the same 3,000 logins, and from the last edit until then.
void BM_ThreeDevicesConverge(benchmark::State& state) {
  for (auto _ : state) {
    elvarin::testing::TestSyncService svc;
    std::string base = svc.Listen();
    Dev a(tempDir(), "alpha", base, true);
    Dev b(tempDir(), "beta", base, true);
    Dev c(tempDir(), "gamma", base, true);
    if (!a.core->VaultCreate(kPassword)) std::abort();
    if (!pair(a, b) || !pair(b, c)) std::abort();
    auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (Dev* d : {&a, &b, &c}) {
      writers.emplace_back([d] {
        for (int i = 0; i < 1000; ++i) {
          EntryInput in;
          in.title = "login " + std::to_string(i);
          in.username = "user" + std::to_string(i) + "@example.com";
          in.password = "pw-" + std::to_string(i);
          if (!d->core->SaveEntry(in)) std::abort();
        }
      });
    }
    for (auto& w : writers) w.join();
    auto edited = Clock::now();
    while (a.count() < 3000 || b.count() < 3000 || c.count() < 3000) std::this_thread::sleep_for(10ms);
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["after_last_edit_ms"] = std::chrono::duration<double, std::milli>(t1 - edited).count();
  }
}
BENCHMARK(BM_ThreeDevicesConverge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same 1,000 edits on each of three devices made while each device's sync is off; the time
// from turning sync on again on all three until they hold the same 3,000 logins.
void BM_ThreeDevicesConvergeAfterOffline(benchmark::State& state) {
  for (auto _ : state) {
    elvarin::testing::TestSyncService svc;
    std::string base = svc.Listen();
    Dev a(tempDir(), "alpha", base, true);
    Dev b(tempDir(), "beta", base, true);
    Dev c(tempDir(), "gamma", base, true);
    if (!a.core->VaultCreate(kPassword)) std::abort();
    if (!pair(a, b) || !pair(b, c)) std::abort();
    SyncOptions off, on;
    off.enabled = false;
    on.enabled = true;
    std::vector<std::thread> writers;
    for (Dev* d : {&a, &b, &c}) {
      if (!d->core->SetSyncOptions(off)) std::abort();
      writers.emplace_back([d] {
        for (int i = 0; i < 1000; ++i) {
          EntryInput in;
          in.title = "login " + std::to_string(i);
          in.password = "pw-" + std::to_string(i);
          if (!d->core->SaveEntry(in)) std::abort();
        }
      });
    }
    for (auto& w : writers) w.join();
    auto t0 = Clock::now();
    for (Dev* d : {&a, &b, &c}) (void)d->core->SetSyncOptions(on);
    while (a.count() < 3000 || b.count() < 3000 || c.count() < 3000) std::this_thread::sleep_for(10ms);
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_ThreeDevicesConvergeAfterOffline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace elvarin::app::sync
