// The page's list with one keystroke of search, and one login edit saved, on a vault of
// 10,000 logins (smallest key-derivation settings).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "app/core.h"
#include "app/testing/fakes.h"
#include "core/fsutil/fsutil.h"
#include "core/mapping/credential.h"
#include "core/vault/store.h"


namespace elvarin::app {
namespace {

constexpr int kLogins = 10000;

// A temporary folder with a real core and its files, filled once and used by all the benchmarks
// below.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  std::string someID;

  Fixture() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/elvarin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    Core::Options o;
    o.secrets = std::make_shared<testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
    if (!core->VaultCreate("correct horse battery staple")) std::abort();
    const char* words[] = {"Bank", "Mail", "Shop", "Forum", "News", "Cloud", "Games", "Music"};
    // Adds all the logins within one withVault call, which spares the set-up 10,000 separate calls
    // of SaveEntry.
    auto st = core->withVault([&](vault::Unlocked& v) -> Status {
      for (int i = 0; i < kLogins; ++i) {
        vault::Entry e;
        e.id = mapping::NewUUID();
        // The eight words take turns, so each starts 1,250 titles; login 4242 is "Shop account
        // 4242", since 4242 % 8 is 2.
        e.title = std::string(words[i % 8]) + " account " + std::to_string(i);
        e.websites = {"https://www.site" + std::to_string(i) + ".example/login"};
        e.username = "user" + std::to_string(i) + "@mail.example";
        e.password = "Pw-" + std::to_string(i * 7919) + "-xyz";
        // Every fifth login has a note, 2,000 in all.
        e.notes = i % 5 == 0 ? "Security question: first pet's name." : "";
        e.created = e.modified = "2026-03-01T09:05:07Z";
        v.data().entries.push_back(std::move(e));
      }
      someID = v.data().entries[kLogins / 2].id;
      return Ok();
    });
    if (!st) std::abort();
  }
  ~Fixture() {
    // The core goes first, while the folder that holds its files still exists.
    core.reset();
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and then shared. The benchmarks call it before their timed loop, so
// filling the vault is not measured, but edits made by one benchmark stay for the next.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListAll(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.core->ListEntries(""));
}
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond);

void BM_SearchOneKeystroke(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.core->ListEntries("b"));
}
BENCHMARK(BM_SearchOneKeystroke)->Unit(benchmark::kMillisecond);

void BM_SearchRareWord(benchmark::State& state) {
  auto& f = fixture();
  // Only one login holds this text, in its website: the numbers stop at 9999, so none goes on from
  // 4242 with a further digit.
  for (auto _ : state) benchmark::DoNotOptimize(f.core->ListEntries("site4242"));
}
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);

void BM_EditOneLoginAndSave(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  for (auto _ : state) {
    EntryInput in;
    in.id = f.someID;
    // The counter gives each pass a new title, so every save has a real change to write.
    in.title = "Edited " + std::to_string(i++);
    in.websites = {"https://edited.example"};
    in.username = "me";
    in.password = "new password";
    if (!f.core->SaveEntry(in)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_EditOneLoginAndSave)->Unit(benchmark::kMillisecond);
// The same edit measured by elapsed time, which includes waiting for the disk; CPU time leaves
// that out.
BENCHMARK(BM_EditOneLoginAndSave)->Name("BM_EditOneLoginAndSave_wall")->Unit(benchmark::kMillisecond)->UseRealTime();

// References for the edit: the file work of a save alone (the store's steps on bytes of the same
// size in the same folder), and the bare floor of any durable replacement of a file that size
// (write, flush, move, flush the folder).
elvarin::Bytes vaultFileBytes() {
  auto& f = fixture();
  vault::Store store(f.core->Store().Path());
  auto bytes = store.ReadCurrent();
  // Both a failed read and a missing file end the run, as there would be nothing to compare with.
  if (!bytes || !*bytes) std::abort();
  return std::move(**bytes);
}

void BM_SaveFileWorkOnly(benchmark::State& state) {
  auto& f = fixture();
  const elvarin::Bytes bytes = vaultFileBytes();
  // Writes to a file of its own, so the core's vault file is not replaced under it.
  vault::Store store((f.dir / "reference.elvarin").string());
  for (auto _ : state) {
    if (!store.SaveBytesWithFault(bytes, vault::FaultPoint::kNone)) state.SkipWithError("save failed");
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SaveFileWorkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWriteSyncMoveSyncFolder(benchmark::State& state) {
  auto& f = fixture();
  const elvarin::Bytes bytes = vaultFileBytes();
  // Both names are in one folder, so the rename stays within one file system and replaces the
  // target in a single step.
  const std::string tmp = (f.dir / ".bare.tmp").string(), target = (f.dir / "bare").string();
  for (auto _ : state) {
    // The content is flushed before the rename, so the final name never points to data that is not
    // yet on disk; the folder flush below then makes the rename itself last.
    if (!fsutil::WriteFileSynced(tmp, AsText(bytes), 0600) || ::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("write failed");
    }
    fsutil::SyncDir(f.dir.string());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_BareWriteSyncMoveSyncFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace elvarin::app
