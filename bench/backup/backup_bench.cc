// Writing a backup of a vault file near the 64 MiB limit, with its flushes, read-back and
// checks, against a plain copy of the same bytes with one flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/backup/backup_files.h"
#include "core/vault/unlocked.h"

namespace {

using namespace elvarin;

// A real vault file with entries of 1 MiB notes each, sealed and written by the vault writer:
// 47 of them make about 63 MiB, just under the reader's 64 MiB limit.
Bytes makeVault(int entries) {
  {
    auto made = vault::Unlocked::CreateProtected("correct horse battery", vault::MinimumKdf);
    if (!made) return Bytes();
    auto& v = made->first;
    std::string notes(1 << 20, 'n');
    for (std::size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<char>('a' + (i * 7919) % 26);
    for (int i = 0; i < entries; ++i) {
      vault::Entry e;
      e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      e.title = "Entry " + std::to_string(i);
      e.notes = notes;
      e.created = e.modified = "2026-12-14T12:00:00Z";
      v.data().entries.push_back(std::move(e));
    }
    auto bytes = v.Bytes();
    return bytes ? *bytes : Bytes();
  }
}

const Bytes& vaultOf(int entries) {
  static std::map<int, Bytes> made;
  auto it = made.find(entries);
  if (it == made.end()) it = made.emplace(entries, makeVault(entries)).first;
  return it->second;
}

std::string benchFolder() {
  static const std::string dir = [] {
    std::string base = (std::filesystem::current_path() / "elvarin-bench-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) return std::string();
    return base;
  }();
  return dir;
}

void emptyFolder(const std::string& folder) {
  for (auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::remove(e.path());
}

void BM_BackupWrite(benchmark::State& state) {
  const Bytes& data = vaultOf(static_cast<int>(state.range(0)));
  const std::string folder = benchFolder();
  if (data.empty() || folder.empty()) {
    state.SkipWithError("no vault file or folder");
    return;
  }
  for (auto _ : state) {
    auto path = backup::Write(folder, data, backup::Clock::now());
    if (!path) {
      state.SkipWithError(path.error().message().c_str());
      break;
    }
    state.PauseTiming();
    emptyFolder(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["file_MiB"] = static_cast<double>(data.size()) / (1 << 20);
}

void BM_PlainCopyOneFsync(benchmark::State& state) {
  const Bytes& data = vaultOf(static_cast<int>(state.range(0)));
  const std::string folder = benchFolder();
  const std::string path = folder + "/plain-copy";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (fd < 0 || done != data.size() || fsync(fd) != 0) state.SkipWithError("plain copy failed");
    if (fd >= 0) close(fd);
    state.PauseTiming();
    emptyFolder(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The vault reader's check of the same bytes, which a backup runs once before writing.
void BM_VaultCheck(benchmark::State& state) {
  const Bytes& data = vaultOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto info = vault::Inspect(data);
    if (!info) state.SkipWithError(info.error().message().c_str());
  }
}

// Argument: entries of 1 MiB notes (47: the 64 MiB case; 1: a large everyday vault).
BENCHMARK(BM_VaultCheck)->Arg(47)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainCopyOneFsync)->Arg(47)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BackupWrite)->Arg(47)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(benchFolder(), ec);
  }
} cleanup;

}  // namespace
