// Benchmarks of the desktop program, in its real window under Xvfb (started for itself when no
// display is set):
//   - start-up to the lock screen drawn, against a bare window of the same shell that loads an
//     empty page from the same kind of scheme, both measured in the same run, alternating;
//   - "get_state" and "list_entries" on a vault of 10,000 logins through the real bridge, timed
//     in the page (invoke to resolved promise), and the same calls made straight to the bridge.
// Prints figures; never fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/core.h"
#include "app/testing/fakes.h"
#include "cmd/elvarin/desktop.h"
#include "core/vault/model.h"
#include "platform/browserreg/fake_registry.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/webview/fake_shell.h"
#include "platform/webview/gtk_shell.h"

namespace fs = std::filesystem;
using namespace elvarin;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count makes the median one measured run (the fourth of seven once sorted) rather than the
// mean of two, as long as no run is dropped.
constexpr int kStartRuns = 7;
constexpr int kLogins = 10000;
constexpr char kPassword[] = "correct horse battery staple";

// Posts "ready" to the probe once the page marks its screen as drawn (data-ready).
constexpr char kReadyProbe[] = R"JS((function () {
  const post = (m) => window.webkit.messageHandlers.elvarinProbe.postMessage(m);
  let sent = false;
  const check = () => {
    const r = document.documentElement && document.documentElement.dataset.ready;
    if (r && !sent) { sent = true; post("ready " + r); }
    return sent;
  };
  document.addEventListener("DOMContentLoaded", () => {
    if (check()) return;
    new MutationObserver((_, o) => { if (check()) o.disconnect(); })
      .observe(document.documentElement, { attributes: true });
  });
})();)JS";

// For the bare page: drawn once two frames were painted after the document was read.
constexpr char kBareProbe[] = R"JS((function () {
  document.addEventListener("DOMContentLoaded", () => {
    requestAnimationFrame(() => requestAnimationFrame(() =>
      window.webkit.messageHandlers.elvarinProbe.postMessage("ready bare")));
  });
})();)JS";

// Times the bridge calls in the page once the vault is unlocked with the given key.
std::string callsProbe(const std::string& key) {
  // Password and key are pasted into JavaScript string literals unescaped, so neither may hold a
  // quote, a backslash or a line break. The first list_entries call is untimed: it supplies the
  // row count and keeps the cost of a first listing out of the samples. Each timed call is awaited
  // before the next starts, so no two overlap. A rejected call ends the sequence with an "error"
  // object in place of the timing arrays.
  return std::string(R"JS((function () {
  const post = (m) => window.webkit.messageHandlers.elvarinProbe.postMessage(m);
  async function time(name, args, n) {
    const out = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await window.elvarin.invoke(name, args);
      out.push(performance.now() - t);
    }
    return out;
  }
  document.addEventListener("DOMContentLoaded", async () => {
    try {
      await window.elvarin.invoke("vault_unlock", { password: ")JS") +
         kPassword + R"JS(", secretKey: ")JS" + key + R"JS(" });
      const rows = await window.elvarin.invoke("list_entries", { query: "", vaultId: "" });
      const state = await time("get_state", {}, 40);
      const list = await time("list_entries", { query: "", vaultId: "" }, 40);
      const search = await time("list_entries", { query: "login 12", vaultId: "" }, 40);
      post(JSON.stringify({ rows: rows.length, get_state: state, list_entries: list, search: search }));
    } catch (e) {
      post(JSON.stringify({ error: String(e) }));
    }
  });
})();)JS";
}

// Takes the vector by value, so sorting leaves the caller's order alone. Of {4, 1, 3, 2} it
// averages the sorted second and third, giving 2.5. An empty vector gives 0, which benchStartup
// reads as "no samples".
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// makeVault and benchCalls both build their core here, so the second one looks for the vault under
// the file names the first one wrote. benchStartup copies files by the same two names; a rename
// here must be made there too.
std::unique_ptr<app::Core> newCore(const fs::path& data, std::shared_ptr<app::SecretStore> secrets) {
  app::Core::Options o;
  o.secrets = std::move(secrets);
  // With an empty list of backup places, the measurements do not depend on what this machine has
  // to offer.
  o.places = [] { return std::vector<backup::Place>{}; };
  o.protected_kdf = vault::MinimumKdf;
  return app::Core::NewCore((data / "settings.json").string(), (data / "vault.elvarin").string(),
                            vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                            std::move(o));
}

// A data folder with a vault of n logins; returns its Secret Key.
std::string makeVault(const fs::path& data, int n) {
  // The folder may exist already (freshEnv made it for the calls benchmark) or not (the start-up
  // template); create_directories accepts both.
  fs::create_directories(data);
  auto secrets = std::make_shared<app::testing::FakeSecretStore>();
  auto core = newCore(data, secrets);
  if (!core->VaultCreate(kPassword)) return "";
  (void)core->ConfirmKit();
  // No update check reaches the network from a benchmark.
  (void)core->SetPreferences(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt);
  (void)core->withVault([&](vault::Unlocked& v) -> Status {
    // The logins are added inside a single withVault call, so its cost is paid once and not once
    // per login.
    for (int i = 0; i < n; ++i) {
      vault::Entry e;
      // The added constant has twelve digits, so the last group of the id keeps its length: i = 42
      // gives "...-100000000042".
      e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      e.title = "Login " + std::to_string(i);
      e.websites = {"https://site" + std::to_string(i) + ".example.com/login"};
      e.username = "user" + std::to_string(i) + "@example.com";
      e.password = "pw-" + std::to_string(i * 7919);
      e.created = e.modified = "2026-03-01T09:05:07Z";
      v.data().entries.push_back(std::move(e));
    }
    return Ok();
  });
  std::string account;
  {
    // vaultLocked() is used with the core's mutex held; the inner block lets go of it before the
    // key is looked up.
    std::lock_guard lock(core->mu());
    account = core->vaultLocked()->AccountID();
  }
  // The core was given a shared pointer to this same store, so the key that vault creation put
  // there under the account id can be read back. A store without that item gives an empty string.
  return secrets->Item(account).value_or("");
}

// A run's private folder tree and the variables that point a child into it. The parent's own
// environment stays as it is.
struct Env {
  fs::path root;
  std::vector<std::pair<std::string, std::string>> vars;
};

Env freshEnv(const fs::path& base, const std::string& name) {
  Env e;
  e.root = base / name;
  // Runs reuse the same name, so the old tree goes first; a web cache left by an earlier run would
  // make later starts quicker than the first.
  fs::remove_all(e.root);
  for (const char* d : {"data", "home", "xdg-data", "xdg-cache", "xdg-config", "runtime"}) {
    fs::create_directories(e.root / d);
  }
  // The XDG rules want the runtime folder open to its owner alone; replacing the bits outright
  // makes that hold whatever the umask is.
  fs::permissions(e.root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  e.vars = {{"ELVARIN_DATA_DIR", (e.root / "data").string()},
            {"HOME", (e.root / "home").string()},
            {"XDG_DATA_HOME", (e.root / "xdg-data").string()},
            {"XDG_CACHE_HOME", (e.root / "xdg-cache").string()},
            {"XDG_CONFIG_HOME", (e.root / "xdg-config").string()},
            {"XDG_RUNTIME_DIR", (e.root / "runtime").string()}};
  return e;
}

// Starts this program as a child in the given mode; returns the first line it prints and the
// time until then, then ends the child.
std::pair<std::string, double> runChild(const std::string& self, const std::string& mode, const Env& env,
                                        std::vector<std::string> extra = {}, int timeoutSec = 120) {
  int fds[2];
  if (pipe(fds) != 0) return {"", 0};
  // The clock starts before the fork, so process creation, exec and library loading count towards
  // the start-up time.
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // Set after the fork, on top of the inherited environment: the child still gets DISPLAY and
    // the session bus from the parent.
    for (const auto& [k, v] : env.vars) setenv(k.c_str(), v.c_str(), 1);
    // The order must match main's reading of it: "--child", then the mode as argv[2], then the
    // key, if there is one, as argv[3].
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                            const_cast<char*>(mode.c_str())};
    for (auto& x : extra) argv.push_back(x.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise print its pending output twice.
    _exit(127);
  }
  // While the parent held this write end open, read would never report end of file, and a child
  // that died without a line would not be noticed.
  close(fds[1]);
  std::string line;
  char c;
  alarm(static_cast<unsigned>(timeoutSec));
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  alarm(0);
  // Taken before the child is ended, so its shutdown is not part of the figure.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  close(fds[0]);
  // The child's window stays open after its message, so it has to be told to stop. Waiting for it
  // keeps it from overlapping the next run or still using folders that freshEnv is about to
  // delete.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return {line, ms};
}

// ---- Children ------------------------------------------------------------------------------

int childApp(char* argv0, bool calls, const std::string& key) {
  desktop::Probe probe;
  probe.script = calls ? callsProbe(key) : kReadyProbe;
  // For the calls mode, a file named in ELV_PROBE_FILE replaces the built-in script entirely. Only
  // the first "@KEY@" in it is filled in; 5 is the length of that mark.
  if (calls && getenv("ELV_PROBE_FILE")) {
    std::ifstream f(getenv("ELV_PROBE_FILE"));
    std::string t((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto at = t.find("@KEY@");
    if (at != std::string::npos) t.replace(at, 5, key);
    probe.script = t;
  }
  // The line break is what runChild waits for. Standard output is a pipe here and so fully
  // buffered; without the flush the message would sit in the child.
  probe.on_message = [](std::string m) {
    std::printf("%s\n", m.c_str());
    std::fflush(stdout);
  };
  // Only the program name is passed on, which keeps "--child", the mode and the key away from the
  // window's own argument handling.
  char* argv[] = {argv0, nullptr};
  return desktop::Run(1, argv, std::move(probe));
}

// The baseline: an empty document with a title, served and shown by the same shell. The page makes
// no bridge calls, so invoke merely answers with empty bytes.
int childBare(char* argv0) {
  static const platform::webview::Asset files[] = {{"index.html", "<!doctype html><title></title>"}};
  platform::webview::WindowOptions w;
  w.app_id = "app.elvarin.BareBench";
  w.assets = platform::webview::WithCSP(platform::webview::FileServer(files));
  w.invoke = [](std::string_view, std::string_view) -> Result<SecretBytes> { return SecretBytes(); };
  w.probe_script = kBareProbe;
  w.on_probe = [](std::string m) {
    std::printf("%s\n", m.c_str());
    std::fflush(stdout);
  };
  char* argv[] = {argv0, nullptr};
  return platform::webview::RunWindow(std::move(w), 1, argv).status;
}

// ---- The parent ----------------------------------------------------------------------------

void benchStartup(const std::string& self, const fs::path& base) {
  // One vault made once and copied for each run, so each start shows the lock screen.
  fs::path tmpl = base / "template";
  // The returned key is dropped because no start-up run unlocks the vault.
  makeVault(tmpl, 3);
  std::vector<double> app, bare;
  for (int i = 0; i < kStartRuns; ++i) {
    Env b = freshEnv(base, "bare");
    auto [bl, bms] = runChild(self, "bare", b);
    // A child that died or printed something else leaves no sample; the counts printed beside the
    // medians show how many runs were kept.
    if (bl == "ready bare") bare.push_back(bms);
    Env a = freshEnv(base, "app");
    // Copied after freshEnv has emptied the folder, so no start sees files that an earlier one
    // changed.
    for (const char* f : {"settings.json", "vault.elvarin"}) fs::copy_file(tmpl / f, a.root / "data" / f);
    auto [al, ams] = runChild(self, "app", a);
    // kReadyProbe sends "ready " and the page's data-ready value, so a start that drew a screen
    // other than the lock screen is not counted.
    if (al == "ready locked") app.push_back(ams);
  }
  double ma = median(app), mb = median(bare);
  std::printf("start-up to the lock screen drawn: elvarin %.0f ms, bare WebKitGTK window %.0f ms (median of %zu/%zu)\n",
              ma, mb, app.size(), bare.size());
  // Skipped when no bare run succeeded, as its median is then 0. Medians of 520 and 400 ms print
  // 1.30, just within the target.
  if (mb > 0) std::printf("  ratio %.2f (target: at most 1.30)\n", ma / mb);
}

void benchCalls(const std::string& self, const fs::path& base) {
  Env e = freshEnv(base, "calls");
  // The vault goes where ELVARIN_DATA_DIR points the child, so the page unlocks this very vault
  // with the key returned here.
  std::string key = makeVault(e.root / "data", kLogins);
  auto [line, ms] = runChild(self, "calls", e, {key}, 300);
  std::printf("bridge calls from the page on a vault of %d logins: %s\n", kLogins, line.c_str());
  // Medians from the page's own timings.
  auto pick = [&](const std::string& name) {
    // A plain text search that relies on flat arrays of numbers. For "search":[1.5,2] the list is
    // "1.5,2": the comma at 3 yields 1.5, then no comma is found, substr runs to the end and
    // yields 2, and the loop stops. An error message has no such array, so the result is empty and
    // the printed median is 0.00.
    std::vector<double> v;
    auto at = line.find("\"" + name + "\":[");
    if (at == std::string::npos) return v;
    at = line.find('[', at) + 1;
    auto end = line.find(']', at);
    std::string list = line.substr(at, end - at);
    for (std::size_t p = 0; p < list.size();) {
      auto q = list.find(',', p);
      v.push_back(std::atof(list.substr(p, q - p).c_str()));
      if (q == std::string::npos) break;
      p = q + 1;
    }
    return v;
  };
  for (const char* n : {"get_state", "list_entries", "search"}) {
    std::printf("  %s: median %.2f ms in the page (target: under 10 ms)\n", n, median(pick(n)));
  }

  // The same calls straight to the bridge, without the page.
  auto secrets = std::make_shared<app::testing::FakeSecretStore>();
  // Opens the folder the child was using; runChild has already ended and reaped it, so two
  // programs never have the vault open together.
  auto core = newCore(e.root / "data", secrets);
  app::UnlockInput in;
  in.password = kPassword;
  // This core has a new, empty secret store, so the key must be supplied along with the password.
  in.secret_key = key;
  (void)core->VaultUnlockWith(std::move(in));
  platform::webview::FakeShell shell;
  clipboard::FakeClipboard clip;
  platform::sound::SilentSound sound;
  platform::browserreg::FakeRegistry reg(e.root / "browsers");
  app::NullUpdates updates;
  app::NullImport imports(*core);
  // Declared last, so the bridge is destroyed before the services it was given.
  bridge::Bridge b(bridge::Services{*core, updates, imports, shell, clip, sound, reg});
  for (auto [name, args] : {std::pair<const char*, const char*>{"get_state", "{}"},
                            {"list_entries", "{\"query\":\"\",\"vaultId\":\"\"}"}}) {
    std::vector<double> t;
    std::size_t bytes = 0;
    // As many rounds as the page makes, so the two medians compare directly. A failed call is
    // timed too but leaves the byte count as it was; 0 bytes means that none succeeded.
    for (int i = 0; i < 40; ++i) {
      auto t0 = Clock::now();
      auto r = b.Invoke(name, args);
      t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r) bytes = r->size();
    }
    std::printf("  %s straight to the bridge: median %.2f ms, %zu bytes of JSON\n", name, median(t), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so a child goes straight to its window without looking for a display or making
  // a folder of its own.
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    std::string mode = argv[2];
    if (mode == "bare") return childBare(argv[0]);
    return childApp(argv[0], mode == "calls", argc >= 4 ? argv[3] : "");
  }
  // The children and the restart under Xvfb need a full path: argv[0] may be relative or a bare
  // name, and execv does not search PATH.
  std::string self = fs::canonical("/proc/self/exe").string();
  // The marker variable prevents an endless restart should DISPLAY still be unset under xvfb-run.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("ELVARIN_BENCH_UNDER_XVFB") == nullptr) {
    if (system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0) {
      std::printf("desktop benchmarks skipped: no display and no xvfb-run/dbus-run-session\n");
      return 0;
    }
    setenv("ELVARIN_BENCH_UNDER_XVFB", "1", 1);
    // On success this replaces the process and main begins again with a display, so the lines
    // below run only on failure. Without an argument the first null ends the list and the second
    // is not read; the casts are needed because a variadic call does not convert nullptr to the
    // char pointer expected.
    execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x900x24", "dbus-run-session", "--", self.c_str(),
           argc >= 2 ? argv[1] : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
    std::printf("desktop benchmarks skipped: xvfb-run could not be started\n");
    return 0;
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/elvarin-desktop-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  fs::path base = tmpl;
  // An argument ("startup" or "calls") runs that benchmark alone.
  std::string only = argc >= 2 ? argv[1] : "";
  if (only.empty() || only == "startup") benchStartup(self, base);
  if (only.empty() || only == "calls") benchCalls(self, base);
  std::error_code ec;
  // The error_code form does not throw, so a leftover that cannot be deleted does not turn
  // finished figures into a failed run.
  fs::remove_all(base, ec);
  return 0;
}
