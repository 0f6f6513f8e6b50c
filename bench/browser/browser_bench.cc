// The browser side on a vault of 10,000 logins with two websites each: "list_matches" for one
// page in the dispatcher, and a "get_fill" round trip from a browser's pipe through the real
// native host program and the socket to the server and back.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/browser/ipc_server.h"
#include "app/core.h"
#include "app/testing/fakes.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/mapping/credential.h"
#include "core/protocol/protocol.h"
#include "platform/clipboard/fake_clipboard.h"

// Handed to posix_spawn, so the host program inherits the two folder variables that Fixture sets.
extern char** environ;

namespace elvarin::app {
namespace {

constexpr int kLogins = 10000;

// The shared vault, clipboard and clock for both benchmarks, kept in a temporary folder.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Core> core;
  std::string pageID;
  clipboard::FakeClipboard clip;
  std::atomic<std::int64_t> steadyCalls{0};

  Fixture() {
    char tmpl[] = "/tmp/elvarin-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directory(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    // Set before the core, the server and the host start, so that all of them look in the
    // temporary folder and not in the user's own.
    setenv("ELVARIN_DATA_DIR", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    Core::Options o;
    o.secrets = std::make_shared<testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    // Every request looks three seconds later than the one before, so that the rate limit never
    // refuses one: the figures are of answering, not of refusing.
    o.steady = [this] {
      // Time moves on with each call of this clock: the first reads 0 seconds, the second 3, the
      // third 6. The lambda keeps a pointer to this fixture, which must therefore stay in place.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(3 * steadyCalls.fetch_add(1)));
    };
    core = Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
    if (!core->VaultCreate("correct horse battery staple")) std::abort();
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
      // Login 5000, whose websites are on site5000.example, the origin that both benchmarks ask
      // for.
      pageID = v.data().entries[kLogins / 2].id;
      return Ok();
    });
    if (!st) std::abort();
  }
  ~Fixture() {
    // Needed before the members are destroyed: steadyCalls is declared after core and would go
    // first, leaving the core with a clock that reads a dead counter.
    core.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Turns JSON into the parsed message through the protocol's own parser. It is called outside the
// timed loop, so parsing is not part of the figure.
protocol::RequestMsg request(const std::string& json) {
  auto v = strictjson::ParseValue(json);
  auto m = protocol::ParseRequestValue(*v);
  if (!m) std::abort();
  return std::move(*m);
}

const protocol::Caller kChrome{"chrome", protocol::ChromeAllowedOrigins()[0]};

void BM_ListMatchesOnePage(benchmark::State& state) {
  auto& f = fixture();
  auto msg = request(R"({"v":1,"id":"m","type":"list_matches","origin":"https://site5000.example"})");
  for (auto _ : state) {
    // Calls the core directly, with no pipe, socket or host program in between.
    auto reply = f.core->HandleBrowser(kChrome, msg, f.clip);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ListMatchesOnePage)->Unit(benchmark::kMillisecond);

// The host program as a browser starts it, with pipes for its standard input and output.
struct Host {
  pid_t pid = 0;
  int in = -1, out = -1;

  explicit Host(const std::string& program) {
    // Index 0 of each pair is the reading end and index 1 the writing end.
    int toHost[2], fromHost[2];
    if (pipe(toHost) != 0 || pipe(fromHost) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toHost[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromHost[1], 1);
    // The child must not keep the writing end of its own input: with that copy open, it would
    // never see the end of input when ~Host closes the pipe.
    posix_spawn_file_actions_addclose(&fa, toHost[1]);
    posix_spawn_file_actions_addclose(&fa, fromHost[0]);
    // The browser passes the extension's origin as the first argument; this copy gives argv the
    // writable characters it needs.
    std::string origin = kChrome.Extension;
    char* argv[] = {const_cast<char*>(program.c_str()), origin.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends, so a host that exits makes the read in receive end
    // instead of waiting for ever.
    close(toHost[0]);
    close(fromHost[1]);
    in = toHost[1];
    out = fromHost[0];
  }
  ~Host() {
    // Closing the pipe tells the host that its input is over. This must come before waitpid, which
    // would otherwise wait for a program still waiting for input.
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
  }
  void send(const std::string& payload) {
    // Each message starts with its length in four bytes, lowest first: 300 bytes give 2C 01 00 00.
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
    frame += payload;
    if (write(in, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  }
  std::string receive() {
    // A pipe may deliver a message in pieces, so this reads on until all n bytes are there; an
    // early end or an error ends the run.
    auto readAll = [&](char* p, std::size_t n) {
      while (n > 0) {
        ssize_t got = read(out, p, n);
        if (got <= 0) std::abort();
        p += got;
        n -= static_cast<std::size_t>(got);
      }
    };
    unsigned char len[4];
    readAll(reinterpret_cast<char*>(len), 4);
    // Reverses the framing of send: 2C 01 00 00 is 44 + 256 = 300. The top byte is widened first,
    // because shifting it by 24 as an int could run into the sign bit.
    std::string body(len[0] | len[1] << 8 | len[2] << 16 | static_cast<std::size_t>(len[3]) << 24, '\0');
    readAll(body.data(), body.size());
    return body;
  }
};

void BM_GetFillThroughTheHost(benchmark::State& state) {
  auto& f = fixture();
  // The server answers only the host program it expects: here the one just built.
  browser::ServeOptions o;
  o.expectedHost = std::filesystem::path(ELVARIN_HOST_PROGRAM);
  auto server = browser::ServeIPC(*f.core, f.clip, [] {}, std::move(o));
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  // Declared after the server, so it is destroyed first and the host can finish while the server
  // is still there.
  Host host(ELVARIN_HOST_PROGRAM);
  const std::string req = R"({"v":1,"id":"g","type":"get_fill","entry_id":")" + f.pageID +
                          R"(","origin":"https://site5000.example"})";
  // One round trip before the timing starts keeps the host's start-up out of the figures and
  // proves that the request is really answered, not refused.
  host.send(req);
  if (host.receive().find("\"ok\":true") == std::string::npos) {
    state.SkipWithError("get_fill was not served");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    // Each trip is also timed by hand, because the median and the 95th percentile need the single
    // values, not just the average.
    auto t0 = std::chrono::steady_clock::now();
    host.send(req);
    benchmark::DoNotOptimize(host.receive());
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  // With 500 sorted times this takes index 250, and the line below takes 500 * 95 / 100 = 475.
  state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
  state.counters["p95_ms"] = times.empty() ? 0 : times[times.size() * 95 / 100];
}
// A fixed number of passes, so that both percentiles rest on the same number of samples in every
// run.
BENCHMARK(BM_GetFillThroughTheHost)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
}  // namespace elvarin::app
