// elvarin-test-device DATA_DIR SERVICE_BASE NAME: one device as a program of its own, for tests
// that stop it the hard way. A real core with its own data folder and the real sync engine; it
// reads one command per line on standard input and answers on standard output:
//   create | unlock [SECRET_KEY]  -> "ok" or "error: <text>"
//   join CODE SECRET_KEY           -> "ok" once set up, or "error: <text>"
//   add TITLE PASSWORD             -> the new login's id
//   adds N PREFIX                  -> "ok" after N logins saved one by one
//   snapshot                       -> "<id>\t<title>\t<password>\t<0|1 trashed>" lines, then "end"
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "app/core.h"
#include "app/sync/sync.h"
#include "app/testing/fakes.h"
#include "core/vault/vaults.h"
#include "platform/httpclient/curl_client.h"

using namespace elvarin;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: elvarin-test-device DATA_DIR SERVICE_BASE NAME\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string service = argv[2];
  const std::string name = argv[3];
  const std::string password = "correct horse battery staple";
  std::filesystem::create_directories(dir);
  app::Core::Options o;
  o.secrets = std::make_shared<app::testing::FakeSecretStore>();
  o.protected_kdf = vault::MinimumKdf;
  o.new_sync = app::sync::Factory([&](app::sync::Sync& s) {
    s.NewServer = [service](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
      return httpclient::NewSyncServer(service, id.Copy());
    };
    s.Listen = {"/ip4/127.0.0.1/tcp/0"};
    s.LocalNetwork = false;
    s.DeviceName = name;
    s.Times.interval = 400ms;
    s.Times.fast = 150ms;
    s.Times.presence_every = 0s;
    s.Times.redial = 1s;
    s.Times.connect = 2000ms;
    s.Times.stream_open = 5000ms;
  });
  auto core = app::Core::NewCore((dir / "settings.json").string(), (dir / "vault.elvarin").string(),
                                 vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                                 vault::MinimumKdf.parallelism, std::move(o));
  core->sync()->Start(nullptr);
  auto answer = [](const Status& st) {
    if (st) {
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error: " << st.error().message() << std::endl;
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "create") {
      answer(core->VaultCreate(password));
    } else if (cmd == "unlock") {
      app::UnlockInput u;
      u.password = password;
      std::string sk;
      if (in >> sk) u.secret_key = sk;
      auto [result, st] = core->VaultUnlockWith(std::move(u));
      if (st && !result.needs.empty()) st = Fail(Error("needs " + result.needs));
      answer(st);
    } else if (cmd == "join") {
      app::JoinInput j;
      in >> j.code >> j.secret_key;
      j.password = password;
      auto started = core->SyncJoinStart(j);
      if (!started) {
        answer(Fail(started.error()));
        continue;
      }
      std::string state;
      for (int i = 0; i < 1200; ++i) {
        auto v = core->SyncJoinStatus();
        state = v.state + (v.message.empty() ? "" : ": " + v.message);
        if (v.state != "connecting" && v.state != "waiting") break;
        std::this_thread::sleep_for(50ms);
      }
      answer(state == "done" ? Status{} : Status(Fail(Error(state))));
    } else if (cmd == "add" || cmd == "adds") {
      int n = 1;
      std::string title, pw;
      if (cmd == "adds") {
        in >> n >> title;
      } else {
        in >> title >> pw;
      }
      std::string id;
      for (int i = 0; i < n; ++i) {
        app::EntryInput e;
        e.title = cmd == "adds" ? title + "-" + std::to_string(i) : title;
        e.password = cmd == "adds" ? "pw-" + e.title : pw;
        auto r = core->SaveEntry(e);
        if (!r) {
          std::cout << "error: " << r.error().message() << std::endl;
          break;
        }
        id = *r;
      }
      std::cout << (cmd == "adds" ? std::string("ok") : id) << std::endl;
    } else if (cmd == "snapshot") {
      std::lock_guard l(core->mu());
      if (auto* v = core->vaultLocked()) {
        for (const auto& info : vault::Vaults(*v)) {
          for (const auto& e : info.data->entries) std::cout << e.id << '\t' << e.title << '\t' << e.password << "\t0\n";
          for (const auto& t : info.data->trash)
            std::cout << t.entry.id << '\t' << t.entry.title << '\t' << t.entry.password << "\t1\n";
        }
      }
      std::cout << "end" << std::endl;
    } else {
      std::cout << "error: unknown command" << std::endl;
    }
  }
  return 0;
}
