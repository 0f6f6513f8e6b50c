// Import at its limits: a CSV of 50,000 rows at the spreadsheet size limit (50 MiB) taken from
// inspection to commit into a vault of 10,000 logins, with the longest hold of the core's lock;
// an export of 100,000 items inspected and committed; and FindDuplicates of 100,000 export items
// against 10,000 logins. Smallest key-derivation settings.
//
// The longest hold is measured from outside: a thread takes and releases the core's lock in a
// tight loop, and the longest it ever waits is (within a few microseconds) the longest time
// anything else held it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/core.h"
#include "app/importflow/importflow.h"
#include "app/testing/fakes.h"
#include "core/fsutil/fsutil.h"
#include "core/mapping/credential.h"
#include "core/pmimport/pmimport.h"
#include "core/sheet/sheet.h"

namespace elvarin::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLogins = 10000;
constexpr int kRows = 50000;  // the header and 49,999 logins
const char* const kWords[] = {"Bank", "Mail", "Shop", "Forum", "News", "Cloud", "Games", "Music"};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

vault::Entry login(int i) {
  vault::Entry e;
  e.id = mapping::NewUUID();
  e.title = std::string(kWords[i % 8]) + " account " + std::to_string(i);
  e.websites = {"https://www.site" + std::to_string(i) + ".example/login"};
  e.username = "user" + std::to_string(i) + "@mail.example";
  e.password = "Pw-" + std::to_string(i * 7919) + "-xyz";
  e.notes = i % 5 == 0 ? "Security question: first pet's name." : "";
  e.created = e.modified = "2026-03-01T09:05:07Z";
  return e;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  std::string csvPath, exportPath;

  Fixture() {
    char tmpl[] = "/tmp/elvarin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    Core::Options o;
    o.secrets = std::make_shared<testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
    if (!core->VaultCreate("correct horse battery staple")) std::abort();
    resetVault();
    writeCSV();
    writeExport();
  }
  ~Fixture() {
    core.reset();
    std::filesystem::remove_all(dir);
  }

  // The vault back at its 10,000 logins, saved.
  void resetVault() {
    auto st = core->withVault([&](vault::Unlocked& v) -> Status {
      v.others().clear();
      v.data().entries.clear();
      for (int i = 0; i < kLogins; ++i) v.data().entries.push_back(login(i));
      return Ok();
    });
    if (!st) std::abort();
  }

  // Name, website, username, password and notes as a person keeps them, and an exported column
  // of history that pads each row to make the file exactly 50 MiB; that column is not imported.
  void writeCSV() {
    std::string text = "Name,Website,Username,Password,Notes,Password history\n";
    const std::size_t budget = sheet::kMaxFileBytes;
    const std::size_t perRow = (budget - text.size()) / (kRows - 1);
    for (int i = 0; i < kRows - 1; ++i) {
      std::string row = std::string(kWords[i % 8]) + " login " + std::to_string(i) + ",https://www.imported" +
                        std::to_string(i) + ".example/signin,person" + std::to_string(i) + "@mail.example,Pw" +
                        std::to_string(i * 31) + "!aB,\"Recovery codes are kept in the drawer, second from the "
                        "top; the account was opened in spring.\",";
      std::size_t want = perRow - 1;
      if (i == kRows - 2) want = budget - text.size() - 1;
      row.append(want - row.size(), 'h');
      text += row;
      text += '\n';
    }
    if (text.size() != budget) std::abort();
    csvPath = (dir / "logins.csv").string();
    if (!fsutil::WriteFileSynced(csvPath, text, 0600)) std::abort();
  }

  // A Bitwarden export of 100,000 logins in 50 folders, a tenth of them logins the vault has.
  void writeExport() {
    std::string text = R"({"encrypted":false,"folders":[)";
    for (int f = 0; f < 50; ++f) text += std::string(f ? "," : "") + R"({"id":"f)" + std::to_string(f) + R"(","name":"Folder )" + std::to_string(f) + R"("})";
    text += R"(],"items":[)";
    for (int i = 0; i < pmimport::kMaxItems; ++i) {
      const bool dup = i % 10 == 0 && i / 10 < kLogins;
      const int n = dup ? i / 10 : kLogins + i;
      text += std::string(i ? "," : "") + R"({"type":1,"folderId":"f)" + std::to_string(i % 50) + R"(","name":")" +
              std::string(kWords[n % 8]) + " account " + std::to_string(n) +
              R"(","notes":"Exported from another manager.","login":{"uris":[{"uri":"https://www.site)" +
              std::to_string(n) + R"(.example/login"}],"username":"user)" + std::to_string(n) +
              R"(@mail.example","password":"Pw-)" + std::to_string(n * 7919) + R"(-xyz"}})";
    }
    text += "]}";
    exportPath = (dir / "bitwarden.json").string();
    if (!fsutil::WriteFileSynced(exportPath, text, 0600)) std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Takes and releases the core's lock in a loop, keeping the longest wait.
class LockProbe {
 public:
  explicit LockProbe(Core& core) : core_(core), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return ms(longest_);
  }

 private:
  void run() {
    while (!done_) {
      auto t0 = Clock::now();
      { std::lock_guard lock(core_.mu()); }
      longest_ = std::max(longest_, Clock::now() - t0);
      std::this_thread::yield();
    }
  }
  Core& core_;
  std::atomic<bool> done_{false};
  Clock::duration longest_{};
  std::thread thread_;
};

// Each step's wall time and the longest hold of the core's lock during it (for the commit that
// is the one save of the edit path, which writes the whole vault).
struct Step {
  const char* name;
  double wall = 0, lock = 0;
};

template <class F>
bool timed(Core& core, Step& step, F&& f) {
  LockProbe probe(core);
  auto t0 = Clock::now();
  bool ok = f();
  step.wall += ms(Clock::now() - t0);
  step.lock = std::max(step.lock, probe.stop());
  return ok;
}

void report(benchmark::State& state, const std::vector<Step>& steps) {
  const double it = static_cast<double>(state.iterations());
  double longest = 0;
  for (const auto& s : steps) {
    state.counters[std::string(s.name) + "_ms"] = s.wall / it;
    state.counters[std::string(s.name) + "_lock_ms"] = s.lock;
    longest = std::max(longest, s.lock);
  }
  state.counters["lock_longest_ms"] = longest;
}

void BM_SpreadsheetAtTheLimitIntoTenThousandLogins(benchmark::State& state) {
  auto& f = fixture();
  std::vector<Step> steps = {{"inspect"}, {"preview"}, {"review"}, {"commit"}};
  for (auto _ : state) {
    state.PauseTiming();
    f.resetVault();
    state.ResumeTiming();
    Result<importflow::InspectResult> in = Fail(Error("not run"));
    Result<importflow::PreviewResult> pv = Fail(Error("not run"));
    Result<std::vector<mapping::ImportCandidate>> rv = Fail(Error("not run"));
    Result<std::int64_t> n = Fail(Error("not run"));
    // The page's mapping: the guesses, with the history column left out.
    const std::vector<mapping::ColumnMapping> columns = {{5, "Password history", "ignore"}};
    bool ok = timed(*f.core, steps[0], [&] { return (in = f.core->InspectFile(f.csvPath, std::nullopt)).has_value(); }) &&
              timed(*f.core, steps[1], [&] { return (pv = f.core->Preview(in->sheets[0], std::nullopt, columns)).has_value(); }) &&
              timed(*f.core, steps[2], [&] { return (rv = f.core->ImportReview(pv->mapping)).has_value(); }) &&
              timed(*f.core, steps[3], [&] {
                std::vector<std::int64_t> chosen;
                for (const auto& c : *rv) {
                  if (c.selected) chosen.push_back(c.index);
                }
                return (n = f.core->ImportCommit(chosen)).has_value() && *n == kRows - 1;
              });
    if (!ok) {
      state.SkipWithError("the import failed");
      break;
    }
  }
  report(state, steps);
  state.counters["vault_bytes"] = static_cast<double>(std::filesystem::file_size(f.dir / "vault.elvarin"));
}
BENCHMARK(BM_SpreadsheetAtTheLimitIntoTenThousandLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExportOfTheItemLimitIntoTenThousandLogins(benchmark::State& state) {
  auto& f = fixture();
  std::vector<Step> steps = {{"inspect"}, {"commit"}};
  for (auto _ : state) {
    state.PauseTiming();
    f.resetVault();
    state.ResumeTiming();
    bool ok = timed(*f.core, steps[0], [&] {
                auto in = f.core->InspectExport(f.exportPath);
                return in && in->duplicate_count == kLogins;
              }) &&
              timed(*f.core, steps[1], [&] {
                auto done = f.core->ImportExportCommit({"", true, true});
                return done && done->imported == pmimport::kMaxItems - kLogins;
              });
    if (!ok) {
      state.SkipWithError("the import failed");
      break;
    }
  }
  report(state, steps);
  state.counters["vault_bytes"] = static_cast<double>(std::filesystem::file_size(f.dir / "vault.elvarin"));
}
BENCHMARK(BM_ExportOfTheItemLimitIntoTenThousandLogins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindDuplicates100kAgainst10k(benchmark::State& state) {
  vault::Data main, work;
  for (int i = 0; i < kLogins; ++i) (i % 4 ? main : work).entries.push_back(login(i));
  std::vector<vault::VaultInfo> vaults = {{"default", "My Vault", &main}, {"w", "Work", &work}};
  std::vector<pmimport::Item> items(pmimport::kMaxItems);
  for (int i = 0; i < pmimport::kMaxItems; ++i) {
    const int n = i % 10 == 0 ? i / 10 : kLogins + i;  // one in ten is already in the vault
    auto e = login(n);
    items[i].title = e.title;
    items[i].websites = e.websites;
    items[i].username = e.username;
    items[i].password = i % 20 == 0 ? e.password : "changed";
  }
  std::size_t found = 0;
  for (auto _ : state) {
    auto d = pmimport::FindDuplicates(items, vaults);
    found = d.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_FindDuplicates100kAgainst10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace elvarin::app
