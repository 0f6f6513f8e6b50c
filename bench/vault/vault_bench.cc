// Figures for the vault file: writing and opening a vault of 10,000 logins (key derivation
// left out), the peak heap of an open against the file size, and an unlock with the default
// preset against a bare libargon2 call with the same settings.
#include <argon2.h>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace {

// Heap use through operator new, to find the peak of an open.
std::atomic<long long> g_current{0};
std::atomic<long long> g_peak{0};
// Counting costs time: only the memory figure turns it on.
std::atomic<bool> g_track{false};

void noteAlloc(void* p) {
  if (!p || !g_track.load(std::memory_order_relaxed)) return;
  long long now = g_current.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void noteFree(void* p) {
  if (p && g_track.load(std::memory_order_relaxed)) g_current.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  noteFree(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  noteFree(p);
  std::free(p);
}

namespace {

using namespace elvarin;
using namespace elvarin::vault;

constexpr std::string_view kPassword = "correct horse battery staple";

struct Fixture {
  Unlocked vault;
  SecretKey sk;
  Bytes file;
};

Fixture& bigVault() {
  static Fixture* f = [] {
    auto created = Unlocked::CreateProtected(kPassword, MinimumKdf);
    if (!created) std::abort();
    auto* out = new Fixture{std::move(created->first), std::move(created->second), {}};
    for (int i = 0; i < 10000; ++i) {
      Entry e;
      e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      e.title = "Login " + std::to_string(i);
      e.websites = {"https://www.example" + std::to_string(i) + ".com/login",
                    "https://accounts.example" + std::to_string(i) + ".org"};
      e.username = "user" + std::to_string(i) + "@example.com";
      e.password = "pw-" + std::to_string(i * 7919) + "-Xy!93kLmQ";
      e.notes = std::string(200, static_cast<char>('a' + i % 26));
      e.created = e.modified = "2026-01-02T03:04:05Z";
      out->vault.data().entries.push_back(std::move(e));
    }
    auto bytes = out->vault.Bytes();
    if (!bytes) std::abort();
    out->file = std::move(*bytes);
    return out;
  }();
  return *f;
}

void BM_Bytes(benchmark::State& state) {
  Fixture& f = bigVault();
  for (auto _ : state) {
    auto b = f.vault.Bytes();
    if (!b) state.SkipWithError("Bytes failed");
    benchmark::DoNotOptimize(b);
  }
  state.counters["file_bytes"] = static_cast<double>(f.file.size());
}
BENCHMARK(BM_Bytes)->Unit(benchmark::kMillisecond);

// What the store writes: the same text without the copy into bytes.
void BM_FileText(benchmark::State& state) {
  Fixture& f = bigVault();
  for (auto _ : state) {
    auto t = f.vault.FileText();
    if (!t) state.SkipWithError("FileText failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_FileText)->Unit(benchmark::kMillisecond);

// Opening with the remembered unlock key skips the key derivation.
Credentials unlockKeyCredentials(const Fixture& f) {
  Credentials c;
  c.secret_key = f.sk.Clone();
  c.unlock_key = f.vault.UnlockKey();
  return c;
}

void BM_OpenWith(benchmark::State& state) {
  Fixture& f = bigVault();
  Credentials c = unlockKeyCredentials(f);
  for (auto _ : state) {
    auto u = Unlocked::OpenWith(f.file, c);
    if (!u) state.SkipWithError("OpenWith failed");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_OpenWith)->Unit(benchmark::kMillisecond);

// What the file tells without keys: the container read, the payload checked but not decoded.
void BM_Inspect(benchmark::State& state) {
  Fixture& f = bigVault();
  for (auto _ : state) {
    auto info = Inspect(f.file);
    if (!info) state.SkipWithError("Inspect failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMillisecond);

void BM_OpenPeakMemory(benchmark::State& state) {
  Fixture& f = bigVault();
  Credentials c = unlockKeyCredentials(f);
  double ratio = 0;
  for (auto _ : state) {
    g_current.store(0);
    g_peak.store(0);
    g_track.store(true);
    long long peak = 0;
    {
      auto u = Unlocked::OpenWith(f.file, c);
      peak = g_peak.load();
      if (!u) state.SkipWithError("OpenWith failed");
    }
    g_track.store(false);
    ratio = static_cast<double>(peak) / static_cast<double>(f.file.size());
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  }
  state.counters["file_bytes"] = static_cast<double>(f.file.size());
  state.counters["peak_over_file"] = ratio;
  std::printf("open of a %zu-byte file: peak heap %.2f times the file size\n", f.file.size(), ratio);
}
BENCHMARK(BM_OpenPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The default preset of vaults without a Secret Key's password changes: 64 MiB, 3 passes, 4 lanes.
constexpr KdfParams kPreset{65536, 3, 4};

struct PresetFile {
  Bytes file;
  SecretKey sk;
};

PresetFile& presetFile() {
  static PresetFile* f = [] {
    auto created = Unlocked::CreateProtected(kPassword, kPreset);
    if (!created) std::abort();
    auto bytes = created->first.Bytes();
    return new PresetFile{std::move(*bytes), std::move(created->second)};
  }();
  return *f;
}

void BM_UnlockDefaultPreset(benchmark::State& state) {
  PresetFile& f = presetFile();
  Credentials c{kPassword};
  c.secret_key = f.sk.Clone();
  for (auto _ : state) {
    auto u = Unlocked::OpenWith(f.file, c);
    if (!u) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UnlockDefaultPreset)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_BareArgon2DefaultPreset(benchmark::State& state) {
  std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t out[32];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(kPreset.iterations, kPreset.memory_kib, kPreset.parallelism, kPassword.data(),
                               kPassword.size(), salt, sizeof salt, out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareArgon2DefaultPreset)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Both in turn, so that a change in the machine's load hits them alike; the counters give the
// total time of each and the unlock's cost over the bare call.
void BM_UnlockOverBareArgon2(benchmark::State& state) {
  PresetFile& f = presetFile();
  Credentials c{kPassword};
  c.secret_key = f.sk.Clone();
  std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t out[32];
  double unlock_s = 0, bare_s = 0;
  bool bare_first = true;
  for (auto _ : state) {
    int rc = ARGON2_OK;
    bool opened = true;
    auto bare = [&] {
      auto t0 = std::chrono::steady_clock::now();
      rc = argon2id_hash_raw(kPreset.iterations, kPreset.memory_kib, kPreset.parallelism, kPassword.data(),
                             kPassword.size(), salt, sizeof salt, out, sizeof out);
      bare_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto unlock = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto u = Unlocked::OpenWith(f.file, c);
      unlock_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      opened = u.has_value();
    };
    // The order alternates, so that neither call always finds the other's memory warm.
    if (bare_first) {
      bare();
      unlock();
    } else {
      unlock();
      bare();
    }
    bare_first = !bare_first;
    if (rc != ARGON2_OK || !opened) state.SkipWithError("unlock failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["bare_ms"] = 1000 * bare_s / static_cast<double>(state.iterations());
  state.counters["unlock_ms"] = 1000 * unlock_s / static_cast<double>(state.iterations());
  state.counters["overhead_pct"] = 100 * (unlock_s - bare_s) / bare_s;
}
BENCHMARK(BM_UnlockOverBareArgon2)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
