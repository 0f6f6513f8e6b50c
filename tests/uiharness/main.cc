// ui-harness: the page of the desktop program in an ordinary browser, against the real core and
// the real command bridge, for page tests.
//
// usage: ui-harness [--port N] [--ui DIR] [--real-kdf] [--biometric] [--data DIR]
//                   [--unprotected-vault PASSWORD] [--logins N --password PASSWORD]
//                   [--sync-service URL [--device-name NAME] [--pairing-life SECONDS]]
//                   [--update-endpoint URL --update-ca FILE --update-key FILE
//                    [--update-program PATH] [--update-package-lists DIR] [--update-stall MS]
//                    [--update-wake MS]]
//
// It serves the page's files from DIR (default: the source tree's ui/ folder, whose app.js is then
// joined from ui/src/*.js in name order on each request, as the build joins it) on
// http://127.0.0.1:N/ (N = 0: a free port) with the program's Content-Security-Policy, and
// inserts /__elvarin/bridge.js into index.html: that script defines window.elvarin, whose
// invoke(name, args) posts to the bridge and whose on(event, fn) listens to the program's events
// over server-sent events. Once ready it prints "listening on http://127.0.0.1:N/" on its
// standard output, then serves until its standard input closes or it receives SIGTERM.
//
// The core runs on a temporary data folder (or --data DIR, which is kept), with the smallest
// key-derivation settings (--real-kdf: the program's own), an in-memory secret store (with
// --biometric: one that also offers biometric unlock, over a stand-in for the system's
// facility), no cloud folders or drives (--unprotected-vault: with a vault file as an older
// version wrote it, without a Secret Key, before anything else runs; --logins: with a vault of N
// made-up logins under PASSWORD, set up and locked, for benchmarks), a recording clipboard, a silent sound player, a browser
// registry in the data folder, and a window that records what the page asked of it. Device sync
// is the null one unless --sync-service names a sync web service (the test service): then the
// core has the real sync engine, talking to that service, its peer-to-peer node listening on
// 127.0.0.1 only and looking for no peers on the local network, with short pauses between
// rounds, under the device name NAME (default: the computer's), its pairing codes living
// SECONDS (default: as in the program); the sharing service is then the real one too.
//
// Updates: without --update-endpoint a stand-in answers that there is no update server, so the
// harness never reaches the network. With it, the program's own updater checks the manifest at
// URL (a local test server), trusting only the certificate authority in FILE (--update-ca) and
// releases signed by the minisign public-key file --update-key, all set on the updater itself;
// nothing the page can change reaches them. It installs through the folder installer, taking
// --update-program as the running program (the file in the install folder's versioned folder;
// default: the harness itself, which runs from no install folder) and --update-package-lists as
// dpkg's file lists (default: the system's); the new version is started once the harness ends.
// --update-stall ends a download that sends nothing for MS milliseconds (default: the program's
// 30 seconds). The update task runs only with --update-wake: it waits MS milliseconds before its
// first round and between rounds, and each round checks when automatic checks are on.
//
// Tests read and steer those through:
//   POST /__test/dialog       body: a path, or empty for "cancelled": the next dialog's answer
//   GET  /__test/dialogs      the dialogs shown so far, as JSON
//   GET  /__test/clipboard    {"secrets": [{"text", "seconds"}...], "text": plain text or null}
//   GET  /__test/opened       the web addresses opened, as a JSON list
//   GET  /__test/sounds       the number of trash sounds played
//   POST /__test/emit/NAME    body: JSON payload or empty: sends an event to the page
//   GET  /__test/data         the data folder's path
//   GET  /__test/quits        how often the program was asked to quit
//   GET  /__test/streams      how many event streams pages have opened so far
//   POST /__test/reset        forgets what was recorded
//   POST /__test/forget-secret-keys  the secret store forgets every Secret Key (without --biometric)
//   POST /__test/browsers     body: {"found": [browser ids], "undetected": [display names],
//                             "host": bool}: the browsers on this computer (none at start), those
//                             never opened, and whether the host program lies beside the program
//   GET  /__test/browsers     the store pages opened: [{"program", "address"}...]
//   POST /__test/extension    body: a request of the browser protocol: answered by the core as
//                             the published Chrome extension's request (?browser=firefox: the
//                             Firefox add-on's), the reply as the answer;
//                             the page then hears "state-changed", as from the socket server
// POST /__elvarin/invoke/NAME with the argument text as body answers
// {"ok":true,"result":...} or {"ok":false,"error":"..."}.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <cctype>

#include "app/bridge/bridge.h"
#include "app/bridge/services.h"
#include "app/core.h"
#include "app/import_service.h"
#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "app/secrets/keyring_store.h"
#include "app/testing/fakes.h"
#include "app/update/updater.h"
#include "app/updates.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/protocol/protocol.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "platform/biometric/fake_hello.h"
#include "platform/browserreg/fake_registry.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/httpclient/curl_client.h"
#include "platform/install/install.h"
#include "platform/secretstore/fake_keyring.h"
#include "platform/sound/sound.h"
#include "platform/webview/csp.h"
#include "platform/webview/fake_shell.h"

namespace fs = std::filesystem;

// source_dir.cc
extern const char* const kSourceDir;
using namespace elvarin;

namespace {

constexpr char kBridgeScript[] = R"JS((function () {
  "use strict";
  const listeners = new Map();
  async function invoke(name, args) {
    const body = args === undefined ? "{}" : JSON.stringify(args);
    const res = await fetch("/__elvarin/invoke/" + encodeURIComponent(name), { method: "POST", body });
    const answer = await res.json();
    if (!answer.ok) throw new Error(answer.error);
    return answer.result;
  }
  function on(event, fn) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  }
  const source = new EventSource("/__elvarin/events");
  source.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    for (const fn of listeners.get(ev.name) || []) {
      try { ev.payload === undefined ? fn() : fn(ev.payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "elvarin", { value: Object.freeze({ invoke, on }) });
})();
)JS";

// The in-memory secret store, which a test can make forget every Secret Key it keeps.
class ForgettingStore : public app::testing::FakeSecretStore {
 public:
  Status Put(std::string_view account, std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      accounts_.emplace_back(account);
    }
    return FakeSecretStore::Put(account, text);
  }
  void ForgetAll() {
    std::vector<std::string> accounts;
    {
      std::lock_guard lock(mu_);
      accounts.swap(accounts_);
    }
    for (const auto& a : accounts) (void)Delete(a);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> accounts_;
};

// The events sent to the page, fanned out to every listening page.
class EventHub {
 public:
  void Publish(std::string line) {
    {
      std::lock_guard lock(mu_);
      ++seq_;
      log_.push_back(std::move(line));
      if (log_.size() > 1000) {
        log_.pop_front();
        ++first_;
      }
    }
    cv_.notify_all();
  }
  // Waits for the event after seq; false on time-out or when closing.
  bool Next(std::uint64_t& seq, std::string& line) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return closed_ || seq < seq_; });
    if (closed_ || seq >= seq_) return false;
    if (seq < first_) seq = first_;
    line = log_[seq - first_];
    ++seq;
    return true;
  }
  std::uint64_t Now() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Event streams opened so far: a page hears the events published after its stream opened.
  void Opened() {
    std::lock_guard lock(mu_);
    ++streams_;
  }
  std::uint64_t Streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> log_;
  std::uint64_t first_ = 0, seq_ = 0, streams_ = 0;
  bool closed_ = false;
};

std::string jsonText(std::string_view text) {
  strictjson::Writer w;
  w.String(text);
  return w.Finish().value_or("\"\"");
}

std::string readFile(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers with the body as it is. Given the body itself, the HTTP library compresses a text
// answer for a browser that accepts Brotli, at Brotli's slowest setting: a third of a second of
// work for each load of the page's script. A body given through a provider of known length goes
// out uncompressed. `wipe` clears the body's copy once it is sent (answers that may hold secrets).
void send(httplib::Response& res, std::string body, const std::string& type, bool wipe = false) {
  auto kept = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(
      kept->size(), type,
      [kept](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(kept->data() + offset, length);
      },
      [kept, wipe](bool) {
        if (wipe) WipeString(*kept);
      });
}

std::string contentType(const fs::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

// A new vault of n made-up logins, each title of two words and a number, then locked.
bool addLogins(app::Core& core, const std::string& password, int n) {
  static const char* const words[] = {
      "amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "harbor", "island", "juniper", "kestrel",
      "lagoon", "maple", "nectar", "orchid", "prairie", "quartz", "river", "summit", "tundra", "umber", "valley",
      "willow", "yarrow", "zephyr", "bank", "mail", "shop", "travel", "school", "clinic", "library", "garden",
      "photos", "music", "news", "games", "forum", "cloud", "energy"};
  constexpr int kWords = sizeof words / sizeof words[0];
  if (!core.VaultCreate(password) || !core.ConfirmKit()) return false;
  (void)core.FinishBrowserStep();
  auto added = core.withVault([&](vault::Unlocked& v) -> Status {
    for (int i = 0; i < n; ++i) {
      std::string a = words[i % kWords], b = words[(i / kWords) % kWords];
      vault::Entry e;
      e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      a[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
      e.title = a + " " + b + " " + std::to_string(i);
      e.websites = {"https://" + b + std::to_string(i % 97) + ".example.com/login"};
      e.username = "user" + std::to_string(i) + "@example.com";
      e.password = "pw-" + std::to_string(i * 7919);
      e.created = e.modified = "2026-03-01T09:05:07Z";
      v.data().entries.push_back(std::move(e));
    }
    return Ok();
  });
  if (!added) return false;
  core.Lock();
  return true;
}

std::atomic<bool> stopping{false};
httplib::Server* server = nullptr;

void onSignal(int) {
  stopping = true;
  if (server != nullptr) server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  fs::path ui = fs::path(kSourceDir) / "ui";
  bool realKdf = false, withBiometric = false;
  std::string dataArg, unprotectedPassword, benchPassword, syncService, deviceName;
  int benchLogins = 0, pairingLife = 0;
  std::string updateEndpoint, updateCA, updateKey, updateProgram, updatePackageLists;
  long updateStall = 0, updateWake = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--ui" && i + 1 < argc) {
      ui = argv[++i];
    } else if (a == "--data" && i + 1 < argc) {
      dataArg = argv[++i];
    } else if (a == "--real-kdf") {
      realKdf = true;
    } else if (a == "--unprotected-vault" && i + 1 < argc) {
      unprotectedPassword = argv[++i];
    } else if (a == "--logins" && i + 1 < argc) {
      benchLogins = std::atoi(argv[++i]);
    } else if (a == "--password" && i + 1 < argc) {
      benchPassword = argv[++i];
    } else if (a == "--biometric") {
      withBiometric = true;
    } else if (a == "--sync-service" && i + 1 < argc) {
      syncService = argv[++i];
    } else if (a == "--device-name" && i + 1 < argc) {
      deviceName = argv[++i];
    } else if (a == "--pairing-life" && i + 1 < argc) {
      pairingLife = std::atoi(argv[++i]);
    } else if (a == "--update-endpoint" && i + 1 < argc) {
      updateEndpoint = argv[++i];
    } else if (a == "--update-ca" && i + 1 < argc) {
      updateCA = argv[++i];
    } else if (a == "--update-key" && i + 1 < argc) {
      updateKey = argv[++i];
    } else if (a == "--update-program" && i + 1 < argc) {
      updateProgram = argv[++i];
    } else if (a == "--update-package-lists" && i + 1 < argc) {
      updatePackageLists = argv[++i];
    } else if (a == "--update-stall" && i + 1 < argc) {
      updateStall = std::atol(argv[++i]);
    } else if (a == "--update-wake" && i + 1 < argc) {
      updateWake = std::atol(argv[++i]);
    } else {
      std::cerr << "usage: ui-harness [--port N] [--ui DIR] [--real-kdf] [--biometric] [--data DIR]"
                   " [--unprotected-vault PASSWORD] [--logins N --password PASSWORD]"
                   " [--update-endpoint URL --update-ca FILE --update-key FILE [--update-program PATH]"
                   " [--update-package-lists DIR] [--update-stall MS] [--update-wake MS]]"
                   " [--sync-service URL [--device-name NAME] [--pairing-life SECONDS]]\n";
      return 2;
    }
  }
  if (!updateEndpoint.empty() && (updateCA.empty() || updateKey.empty())) {
    std::cerr << "ui-harness: --update-endpoint needs --update-ca and --update-key\n";
    return 2;
  }

  // The data folder: a fresh temporary one unless given.
  fs::path data;
  bool removeData = false;
  if (!dataArg.empty()) {
    data = dataArg;
    fs::create_directories(data);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "elvarin-ui-harness-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    data = tmpl;
    removeData = true;
  }
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  setenv("ELVARIN_DATA_DIR", data.c_str(), 1);

  if (!unprotectedPassword.empty() && !fs::exists(data / "vault.elvarin")) {
    auto old = vault::testing::NewUnprotected(unprotectedPassword, vault::MinimumKdf);
    vault::Store store((data / "vault.elvarin").string());
    if (!old || !store.Save(*old)) {
      std::cerr << "ui-harness: cannot write the unprotected vault\n";
      return 1;
    }
  }

  std::shared_ptr<app::SecretStore> secrets;
  std::shared_ptr<ForgettingStore> forgetting;
  if (withBiometric) {
    secrets = std::make_shared<app::KeyringBiometricStore>(std::make_shared<platform::secretstore::FakeKeyring>(),
                                                           std::make_shared<platform::biometric::FakeHello>());
  } else {
    forgetting = std::make_shared<ForgettingStore>();
    secrets = forgetting;
  }
  app::Core::Options options;
  options.secrets = secrets;
  options.places = [] { return std::vector<backup::Place>{}; };
  vault::KdfParams kdf = realKdf ? vault::UnprotectedKdf : vault::MinimumKdf;
  options.protected_kdf = realKdf ? vault::DefaultKdf : vault::MinimumKdf;
  if (!syncService.empty()) {
    options.new_sync = app::sync::Factory([syncService, deviceName, pairingLife](app::sync::Sync& s) {
      s.NewServer = [syncService](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
        return httpclient::NewSyncServer(syncService, id.Copy());
      };
      s.Listen = {"/ip4/127.0.0.1/tcp/0"};
      s.LocalNetwork = false;
      if (!deviceName.empty()) s.DeviceName = deviceName;
      using namespace std::chrono_literals;
      s.Times.interval = 1s;
      s.Times.fast = 300ms;
      s.Times.presence_every = 0s;
      s.Times.redial = 2s;
      s.Times.net.close_grace = 200ms;
      if (pairingLife > 0) s.Times.pairing_life = std::chrono::seconds(pairingLife);
    });
    options.new_sharing = [](app::Core& c) { return std::make_unique<app::sync::RealSharing>(c); };
  }
  auto core = app::Core::NewCore((data / "settings.json").string(), (data / "vault.elvarin").string(), kdf.memory_kib,
                                 kdf.iterations, kdf.parallelism, std::move(options));

  if (benchLogins > 0 && !addLogins(*core, benchPassword, benchLogins)) {
    std::cerr << "ui-harness: cannot make the vault of logins\n";
    return 1;
  }

  EventHub hub;
  platform::webview::FakeShell shell;
  shell.OnEmit([&](const platform::webview::FakeShell::Event& e) {
    std::string line = "{\"name\":" + jsonText(e.name);
    if (!e.payload.empty()) line += ",\"payload\":" + e.payload;
    line += "}";
    hub.Publish(std::move(line));
  });
  clipboard::FakeClipboard clip;
  platform::sound::SilentSound sound;
  platform::browserreg::FakeRegistry registry(data / "browsers");
  registry.executable = data / "bin" / "elvarin";
  app::NullUpdates noUpdates;
  app::update::Updater updater;
  std::unique_ptr<bridge::UpdaterService> realUpdates;
  if (!updateEndpoint.empty()) {
    bool read = false;
    std::string keyFile = readFile(updateKey, read);
    if (!read) {
      std::cerr << "ui-harness: cannot read " << updateKey << "\n";
      return 1;
    }
    updater.Core = core.get();
    updater.Emit = [&shell](const std::string& event, const std::optional<strictjson::Value>& payload) {
      std::string text;
      if (payload) {
        strictjson::Writer w;
        w.Write(*payload);
        text = w.Finish().value_or("");
      }
      shell.Emit(event, text);
    };
    updater.Quit = [&shell] { shell.Quit(); };
    updater.Endpoint = updateEndpoint;
    updater.PublicKey = Base64Encode(AsBytes(keyFile)) + "\n";
    updater.network.ca_file = updateCA;
    if (updateStall > 0) updater.network.download.stall = std::chrono::milliseconds(updateStall);
    platform::install::FolderInstaller::Options install;
    install.program = updateProgram;
    if (!updatePackageLists.empty()) install.package_lists = updatePackageLists;
    updater.Installer = std::make_shared<platform::install::FolderInstaller>(std::move(install));
    if (updateWake > 0) {
      updater.timing.first_wait = updater.timing.wake = std::chrono::milliseconds(updateWake);
      updater.timing.after_success = updater.timing.after_failure = 0;  // every round is due
    }
    realUpdates = std::make_unique<bridge::UpdaterService>(updater);
  }
  app::Updates& updates = realUpdates ? static_cast<app::Updates&>(*realUpdates) : noUpdates;
  bridge::CoreImport imports(*core);
  bridge::Bridge bridge(bridge::Services{*core, updates, imports, shell, clip, sound, registry});
  core->sync()->Start([&shell] { shell.Emit("state-changed", ""); });

  httplib::Server srv;
  srv.set_tcp_nodelay(true);  // answers go out at once, not after the peer's delayed acknowledgement
  // A browser keeps idle connections for reuse; the server keeps them long enough that it never
  // closes one just as the browser sends a request on it. (The tests' own requests use a connection
  // each, so that none is left open when the harness stops.) Every open connection (each page's
  // event stream and its idle ones) holds a thread, so there are plenty.
  srv.set_keep_alive_timeout(30);
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server = &srv;
  const std::string csp(platform::webview::kContentSecurityPolicy);

  srv.Post(R"(/__elvarin/invoke/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    std::string args = req.body;
    auto r = bridge.Invoke(name, args);
    WipeString(args);
    std::string body;
    if (r) {
      body = "{\"ok\":true,\"result\":" + std::string(r->view()) + "}";
    } else {
      body = "{\"ok\":false,\"error\":" + jsonText(r.error().message()) + "}";
    }
    res.set_header("Cache-Control", "no-store");
    send(res, std::move(body), "application/json; charset=utf-8", true);
  });

  srv.Get("/__elvarin/events", [&](const httplib::Request&, httplib::Response& res) {
    auto seq = std::make_shared<std::uint64_t>(hub.Now());
    hub.Opened();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [&hub, seq](size_t, httplib::DataSink& sink) {
      std::string line;
      if (hub.Next(*seq, line)) {
        std::string msg = "data: " + line + "\n\n";
        return sink.write(msg.data(), msg.size());
      }
      if (hub.Closed()) {
        sink.done();
        return false;
      }
      static const char keep[] = ": keep-alive\n\n";
      return sink.write(keep, sizeof keep - 1);
    });
  });

  srv.Get("/__elvarin/bridge.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", csp);
    send(res, kBridgeScript, "text/javascript; charset=utf-8");
  });

  // Test controls.
  srv.Post("/__test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    shell.QueueAnswer(req.body.empty() ? std::nullopt : std::optional<std::string>(req.body));
    send(res, "null", "application/json");
  });
  srv.Get("/__test/dialogs", [&](const httplib::Request&, httplib::Response& res) {
    strictjson::Writer w;
    w.BeginArray();
    for (const auto& d : shell.Dialogs()) {
      w.BeginObject().Name("kind").String(d.kind).Name("title").String(d.dialog.title);
      w.Name("default_name").String(d.dialog.default_name).Name("filters").BeginArray();
      for (const auto& f : d.dialog.filters) {
        w.BeginObject().Name("label").String(f.label).Name("patterns").BeginArray();
        for (const auto& p : f.patterns) w.String(p);
        w.EndArray().EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray();
    send(res, w.Finish().value_or("[]"), "application/json");
  });
  srv.Get("/__test/clipboard", [&](const httplib::Request&, httplib::Response& res) {
    strictjson::Writer w;
    w.BeginObject().Name("secrets").BeginArray();
    for (const auto& c : clip.Copies()) w.BeginObject().Name("text").String(c.text).Name("seconds").Uint(c.seconds).EndObject();
    w.EndArray().Name("text");
    if (auto t = shell.Clipboard()) {
      w.String(*t);
    } else {
      w.Null();
    }
    w.EndObject();
    send(res, w.Finish().value_or("{}"), "application/json");
  });
  srv.Get("/__test/opened", [&](const httplib::Request&, httplib::Response& res) {
    strictjson::Writer w;
    w.BeginArray();
    for (const auto& u : shell.Opened()) w.String(u);
    w.EndArray();
    send(res, w.Finish().value_or("[]"), "application/json");
  });
  srv.Get("/__test/sounds", [&](const httplib::Request&, httplib::Response& res) {
    send(res, std::to_string(sound.played.load()), "application/json");
  });
  srv.Post(R"(/__test/emit/([a-z-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    shell.Emit(std::string(req.matches[1]), req.body);
    send(res, "null", "application/json");
  });
  srv.Get("/__test/data", [&](const httplib::Request&, httplib::Response& res) {
    send(res, jsonText(data.string()), "application/json");
  });
  srv.Get("/__test/streams", [&](const httplib::Request&, httplib::Response& res) {
    send(res, std::to_string(hub.Streams()), "application/json");
  });
  srv.Get("/__test/quits", [&](const httplib::Request&, httplib::Response& res) {
    send(res, std::to_string(shell.Quits()), "application/json");
  });
  srv.Post("/__test/forget-secret-keys", [&](const httplib::Request&, httplib::Response& res) {
    if (forgetting) forgetting->ForgetAll();
    send(res, "null", "application/json");
  });
  srv.Post("/__test/browsers", [&](const httplib::Request& req, httplib::Response& res) {
    auto v = strictjson::ParseValue(req.body);
    if (!v || !v->IsObject()) {
      res.status = 400;
      return;
    }
    registry.programs.clear();
    registry.undetected.clear();
    if (const auto* found = v->Find("found"); found && found->IsArray()) {
      for (const auto& id : found->Items()) {
        if (id.IsString()) registry.programs[id.Text()] = data / "bin" / id.Text();
      }
    }
    if (const auto* un = v->Find("undetected"); un && un->IsArray()) {
      for (const auto& name : un->Items()) {
        if (name.IsString()) registry.undetected.insert(name.Text());
      }
    }
    if (const auto* host = v->Find("host"); host && host->IsBool() && host->AsBool()) {
      std::error_code ec;
      fs::create_directories(registry.executable->parent_path(), ec);
      std::ofstream(registry.executable->parent_path() / "elvarin-native-host") << "#!/bin/sh\n";
      fs::permissions(registry.executable->parent_path() / "elvarin-native-host", fs::perms::owner_all, ec);
    }
    send(res, "null", "application/json");
  });
  srv.Get("/__test/browsers", [&](const httplib::Request&, httplib::Response& res) {
    strictjson::Writer w;
    w.BeginArray();
    for (const auto& [program, address] : registry.opened) {
      w.BeginObject().Name("program").String(program.string()).Name("address").String(address).EndObject();
    }
    w.EndArray();
    send(res, w.Finish().value_or("[]"), "application/json");
  });
  srv.Post("/__test/extension", [&](const httplib::Request& req, httplib::Response& res) {
    auto v = strictjson::ParseValue(req.body);
    auto msg = v ? protocol::ParseRequestValue(*v) : std::unexpected(protocol::ProtoError{});
    if (!msg) {
      res.status = 400;
      return;
    }
    const protocol::Caller caller =
        req.get_param_value("browser") == "firefox"
            ? protocol::Caller{"firefox", std::string(protocol::FirefoxExtensionIDs()[0])}
            : protocol::Caller{"chrome", "chrome-extension://" + std::string(protocol::ChromeExtensionIDs()[0]) + "/"};
    auto reply = strictjson::Marshal(core->HandleBrowser(caller, *msg, clip));
    shell.Emit("state-changed", "");
    send(res, reply.value_or("null"), "application/json");
  });
  srv.Post("/__test/reset", [&](const httplib::Request&, httplib::Response& res) {
    shell.Reset();
    send(res, "null", "application/json");
  });

  // The page's own files, index.html with the bridge script put in front of the page's scripts.
  srv.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string rel = req.matches[1];
    if (rel.empty()) rel = "index.html";
    fs::path p = (ui / rel).lexically_normal();
    auto within = p.lexically_relative(ui.lexically_normal());
    bool ok = false;
    std::string body;
    if (!within.empty() && *within.begin() != "..") body = readFile(p, ok);
    if (!ok && rel == "app.js" && fs::is_directory(ui / "src")) {
      // A source folder: the script is its parts joined in name order.
      std::vector<fs::path> parts;
      for (const auto& e : fs::directory_iterator(ui / "src")) {
        if (e.is_regular_file() && e.path().extension() == ".js") parts.push_back(e.path());
      }
      std::sort(parts.begin(), parts.end());
      ok = !parts.empty();
      for (const auto& part : parts) {
        bool read = false;
        body += "// ---- src/" + part.filename().string() + "\n" + readFile(part, read);
        ok = ok && read;
      }
      if (!parts.empty()) p = parts.front();
    }
    res.set_header("Content-Security-Policy", csp);
    res.set_header("Cache-Control", "no-store");
    if (!ok || !fs::is_regular_file(p)) {
      res.status = 404;
      send(res, "not found", "text/plain");
      return;
    }
    if (rel == "index.html") {
      const std::string tag = "<script src=\"/__elvarin/bridge.js\"></script>";
      auto at = body.find("<script");
      if (at == std::string::npos) at = body.find("</body>");
      body.insert(at == std::string::npos ? body.size() : at, tag);
    }
    send(res, std::move(body), contentType(p));
  });

  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);
  int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::cerr << "ui-harness: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  // Ends when standard input closes (the test that started it went away).
  std::thread watcher([&] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    stopping = true;
    hub.Close();  // ends the event streams at once, so that stopping does not wait for them
    srv.stop();
  });
  watcher.detach();
  if (realUpdates && updateWake > 0) updates.StartLoop();
  std::cout << "listening on http://127.0.0.1:" << bound << "/" << std::endl;
  srv.listen_after_bind();
  hub.Close();
  core->Lock();
  core.reset();
  if (removeData) {
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  std::_Exit(0);
}
