// Verifying a downloaded 100 MB update package against Debian's minisign -V on the same file,
// both measured in this run: the updater's check of the bytes it holds in memory, the same
// with reading the file first, and the minisign program (process start included), for the
// default (prehashed) and the legacy signature forms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/update/updater.h"
#include "core/base/bytes.h"

// Times signature checks of one generated package along three routes: bytes already in memory, the
// file read first, and a spawned minisign process. The first benchmark to run builds the shared
// fixture, which writes the package and has minisign create the key pair and both signatures. If
// any of that fails, the fixture's flag stays false and each benchmark skips itself with an error.
// The three routes use the same package, key pair and signatures, so their times can be compared.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace elvarin;

// Decimal megabytes: 100,000,000 bytes, not 100 MiB.
constexpr std::size_t kSize = 100 * 1000 * 1000;

// Returns the program's exit code, or -1 when it could not be spawned or was ended by a signal, so
// a comparison with 0 covers each failure.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which is held by value and so outlives the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole file into memory with read(2), as the updater would hold a downloaded package.
Bytes readBytes(const fs::path& p) {
  Bytes out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.resize(fs::file_size(p));
  std::size_t got = 0;
  // read may deliver less than asked: if the first call returns 60,000,000 of 100,000,000 bytes,
  // the next asks for the other 40,000,000 at that offset.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // After an error or an early end, only the bytes actually read are kept, without the zero-filled
  // tail.
  out.resize(got);
  return out;
}

std::string readFile(const fs::path& p) {
  Bytes b = readBytes(p);
  return std::string(b.begin(), b.end());
}

// The package, a key pair and both signatures, made once in a private temporary folder.
struct Fixture {
  fs::path dir;
  fs::path package;
  std::string publicKey;  // as the updater takes it
  std::string prehashed, legacy;
  Bytes data;
  bool ok = false;

  Fixture() {
    std::string t = (fs::temp_directory_path() / "elvarin-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside t itself. On failure dir stays empty, which tells the
    // destructor that there is nothing to remove.
    if (mkdtemp(t.data()) == nullptr) return;
    dir = t;
    package = dir / "elvarin-0.12.0-linux-x86_64.zip";
    data.resize(kSize);
    // A xorshift state must not start at zero, or it would stay zero. The fixed seed gives the
    // same package bytes in each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // minisign reads it.
    std::ofstream(package, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    std::string key = (dir / "key.sec").string(), pub = (dir / "key.pub").string();
    // The version must stay the same text that the benchmarks pass to verifyUpdate.
    std::string comment = "timestamp:1772355907\tfile:" + package.filename().string() + "\tversion:0.12.0";
    // -W makes a key without a password, so signing never stops at a prompt; -l selects the legacy
    // form.
    ok = run({"minisign", "-G", "-W", "-p", pub, "-s", key}) == 0 &&
         run({"minisign", "-S", "-s", key, "-m", package.string(), "-x", (dir / "ph.minisig").string(), "-t", comment}) == 0 &&
         run({"minisign", "-S", "-l", "-s", key, "-m", package.string(), "-x", (dir / "legacy.minisig").string(), "-t",
              comment}) == 0;
    publicKey = Base64Encode(AsBytes(readFile(pub))) + "\n";
    prehashed = Base64Encode(AsBytes(readFile(dir / "ph.minisig")));
    legacy = Base64Encode(AsBytes(readFile(dir / "legacy.minisig")));
  }
  ~Fixture() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop; destroyed at exit,
// which removes the folder.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void verifyInMemory(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("minisign not available");
  for (auto _ : state) {
    auto st = app::update::verifyUpdate(f.data, legacy ? f.legacy : f.prehashed, f.publicKey, "0.12.0");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void verifyFile(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("minisign not available");
  for (auto _ : state) {
    // Allocation and reading are inside the timed loop, the only difference from verifyInMemory.
    Bytes bytes = readBytes(f.package);
    auto st = app::update::verifyUpdate(bytes, legacy ? f.legacy : f.prehashed, f.publicKey, "0.12.0");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void minisignV(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  if (!f.ok) return state.SkipWithError("minisign not available");
  std::string sig = (f.dir / (legacy ? "legacy.minisig" : "ph.minisig")).string();
  for (auto _ : state) {
    if (run({"minisign", "-V", "-q", "-p", (f.dir / "key.pub").string(), "-m", f.package.string(), "-x", sig}) != 0) {
      state.SkipWithError("minisign -V refused the signature");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK_CAPTURE(verifyInMemory, prehashed_100MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(verifyFile, prehashed_100MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
// Wall time matters here: minisign works in a child process, whose CPU time is not counted as this
// process's own.
BENCHMARK_CAPTURE(minisignV, prehashed_100MB, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(verifyInMemory, legacy_100MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(verifyFile, legacy_100MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(minisignV, legacy_100MB, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
