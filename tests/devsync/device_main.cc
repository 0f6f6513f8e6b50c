// elvarin-test-device DATA_DIR SERVICE_BASE NAME [manual]: one device as a program of its own, for
// tests that stop it the hard way. A real core with its own data folder and the real sync engine,
// whose loop runs its rounds; with "manual" no loop runs, and rounds come only by the command
// "round" (and while joining). It reads one command per line on standard input and answers on
// standard output:
//   create | unlock [SECRET_KEY [PASSWORD]]
//                                  -> "ok" or "error: <text>" (the password: the usual one unless
//                                     given)
//   password NEW                   -> "ok" once the master password is NEW (the commands go on
//                                     using the usual one)
//   lock                           -> "ok" once the vault is locked
//   join CODE SECRET_KEY           -> "ok" once set up, or "error: <text>"
//   pair                           -> "<code> <secret key>" of a new pairing (the loop, or the
//                                     rounds asked for, finish it), or "error: <text>"
//   paired                         -> "ok" once the pairing is done (at most 60 s), else its state
//   mailbox on|off                 -> "ok" after the option changed on this computer
//   status                         -> the sync status line
//   add TITLE PASSWORD             -> the new login's id
//   adds N PREFIX                  -> "ok" after N logins saved one by one
//   put ID TITLE PASSWORD          -> the id, once the login with that id is saved
//   backup PATH                    -> "ok" once a copy of the vault file was written to PATH
//   restore PATH [SECRET_KEY]      -> "ok" once the vault was restored from the backup at PATH
//   edit ID TITLE PASSWORD         -> "ok" once the login's new title and password are saved
//   trash ID | untrash ID          -> "ok" once the login went to the Trash or came back
//   round                          -> "ok" after one sync round (run beside the commands that
//                                     follow it)
//   snapshot                       -> "<id>\t<title>\t<password>\t<0|1 trashed>" lines, then "end"
//   fault kill WHEN KIND           -> "ok"; the program ends at once (as if killed) when it comes
//                                     to that point: WHEN "before" or "after" the write of a KIND
//                                     of sync file ("state", "outbox", "inbox", "config", "peers",
//                                     "next" for the state a write-back leads to, "vault" for the
//                                     vault file written back by sync, or "restore" for the vault
//                                     file a restore writes); points
//                                     of the files that every round may write count only from the
//                                     next save of the vault file on
//   fault hold WHEN KIND           -> "ok"; at that point it says "at WHEN KIND" and waits there
//                                     until the vault file was saved once more (at most 10 s),
//                                     says "hold: saved" or "hold: no save", then ends
//   fault fail KIND                -> "ok"; every write of a KIND fails until "fault off"
//   fault off                      -> "ok"
//   wait                           -> "ok" once every round asked for so far has ended
//   status                         -> "<status>\t<0|1 set up again>\t<device id>" of the sync view
// The kinds of the sync keys' own writes ("keys": device.json written or moved aside, "place":
// device.place, "marker": set-up-again) count at once. ELVARIN_TEST_FAULT="kill WHEN KIND" arms a
// kill before the core is made, for the writes that the start itself makes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/sync/sync.h"
#include "app/testing/fakes.h"
#include "core/vault/vaults.h"
#include "platform/httpclient/curl_client.h"

using namespace elvarin;
using namespace std::chrono_literals;

namespace {

std::mutex outMu;

// One line of output; the fault point may speak from another thread.
void say(const std::string& line) {
  std::lock_guard l(outMu);
  std::cout << line << std::endl;
}

// The file that the vault file's name stands for: a save moves a new file into place, and the file
// it replaces lives on as the previous copy (so its inode number can't go to another file
// meanwhile). A later save frees that number, and the file system may give it to a file made
// after: the number alone doesn't tell that file from the one a fault was armed on, but the time
// its inode last changed does (a save starts by giving the vault file its second name).
struct FileID {
  ino_t ino = 0;
  std::int64_t changed = 0;  // ns
  bool operator==(const FileID&) const = default;
};
FileID fileOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The fault armed by "fault".
struct Fault {
  std::mutex mu;
  std::string mode;  // empty: none
  bool after = false;
  std::string kind;
  std::filesystem::path vault;
  // Points of the files written at every round come into force with the next save of the vault.
  bool live = false;
  FileID armedOn;
};
Fault fault;


Status atWrite(std::string_view kind, bool written) {
  std::unique_lock l(fault.mu);
  if (fault.mode.empty() || kind != fault.kind) return Ok();
  if (!fault.live) {
    if (fileOf(fault.vault) == fault.armedOn) return Ok();
    fault.live = true;
  }
  if (fault.mode == "fail") {
    if (written) return Ok();
    return Fail(Error("simulated write failure"));
  }
  if (written != fault.after) return Ok();
  if (fault.mode == "hold") {
    // Saved once the name stands for another file (the one it stood for lives on as the previous
    // copy, so its number isn't given to the new one).
    const ino_t before = fileOf(fault.vault).ino;
    say(std::string("at ") + (written ? "after " : "before ") + std::string(kind));
    // A save may not come: when a thread that serves the peer stands here, a round may hold the
    // core's lock while it waits for this write.
    bool saved = false;
    for (int i = 0; i < 5000 && !saved; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      saved = fileOf(fault.vault).ino != before;
    }
    say(saved ? "hold: saved" : "hold: no save");
  }
  std::_Exit(9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string_view(argv[4]) == "manual")) {
    std::cerr << "usage: elvarin-test-device DATA_DIR SERVICE_BASE NAME [manual]\n";
    return 2;
  }
  const bool manual = argc == 5;
  const std::filesystem::path dir = argv[1];
  const std::string service = argv[2];
  const std::string name = argv[3];
  const std::string password = "correct horse battery staple";
  std::filesystem::create_directories(dir);
  app::Core::Options o;
  o.secrets = std::make_shared<app::testing::FakeSecretStore>();
  o.protected_kdf = vault::MinimumKdf;
  fault.vault = dir / "vault.elvarin";
  if (const char* armed = std::getenv("ELVARIN_TEST_FAULT")) {
    std::istringstream in(armed);
    std::string mode, when;
    if ((in >> mode >> when >> fault.kind) && mode == "kill" && (when == "before" || when == "after")) {
      fault.mode = mode;
      fault.after = when == "after";
      fault.live = true;
    }
  }
  o.new_sync = app::sync::Factory([&](app::sync::Sync& s) {
    s.SetWritePoint(atWrite);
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
  if (!manual) core->sync()->Start(nullptr);
  std::vector<std::thread> rounds;
  auto answer = [](const Status& st) { say(st ? std::string("ok") : "error: " + st.error().message()); };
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
      std::string sk, other;
      if (in >> sk) u.secret_key = sk;
      if (in >> other) u.password = other;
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
        if (manual) core->sync()->Round();
        std::this_thread::sleep_for(50ms);
      }
      answer(state == "done" ? Status{} : Status(Fail(Error(state))));
    } else if (cmd == "pair") {
      auto view = core->SyncPairStart(password);
      say(view ? view->code + " " + view->secret_key : "error: " + view.error().message());
    } else if (cmd == "paired") {
      std::string state;
      for (int i = 0; i < 1200; ++i) {
        auto v = core->SyncPairStatus();
        state = v ? v->state : "error: " + v.error().message();
        if (state != "waiting") break;
        if (manual) core->sync()->Round();
        std::this_thread::sleep_for(50ms);
      }
      say(state == "paired" ? std::string("ok") : "error: " + state);
    } else if (cmd == "mailbox") {
      std::string on;
      in >> on;
      app::SyncOptions opts;
      opts.mailbox = on == "on";
      auto v = core->SetSyncOptions(opts);
      answer(v ? Status{} : Status(Fail(v.error())));
    } else if (cmd == "status") {
      say(core->SyncView().status);
    } else if (cmd == "edit") {
      app::EntryInput e;
      std::string id;
      in >> id >> e.title >> e.password;
      e.id = id;
      auto r = core->SaveEntry(e);
      answer(r ? Status{} : Status(Fail(r.error())));
    } else if (cmd == "trash" || cmd == "untrash") {
      std::string id;
      in >> id;
      answer(cmd == "trash" ? core->TrashEntry(id) : core->RestoreEntry(id));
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
          say("error: " + r.error().message());
          break;
        }
        id = *r;
      }
      say(cmd == "adds" ? std::string("ok") : id);
    } else if (cmd == "put") {
      vault::Entry e;
      in >> e.id >> e.title >> e.password;
      e.created = e.modified = "2026-03-01T09:00:00Z";
      Status st = core->withVault([&](vault::Unlocked& v) -> Status {
        v.data().entries.push_back(e);
        return Ok();
      });
      say(st ? e.id : "error: " + st.error().message());
    } else if (cmd == "password") {
      std::string next;
      in >> next;
      answer(core->ChangeMasterPassword(password, next));
    } else if (cmd == "lock") {
      core->Lock();
      say("ok");
    } else if (cmd == "backup") {
      std::string path;
      in >> path;
      answer(core->Backup(path));
    } else if (cmd == "restore") {
      app::UnlockInput u;
      u.password = password;
      std::string path, sk;
      in >> path;
      if (in >> sk) u.secret_key = sk;
      auto r = core->RestoreWith(path, u);
      Status st = r ? Status{} : Status(Fail(r.error()));
      if (r && !r->needs.empty()) st = Fail(Error("needs " + r->needs));
      answer(st);
    } else if (cmd == "round") {
      // On a thread of its own, so that a round held at a fault point leaves the commands free.
      rounds.emplace_back([&] {
        core->sync()->Round();
        say("ok");
      });
    } else if (cmd == "fault") {
      std::string mode, when, kind;
      in >> mode;
      std::lock_guard l(fault.mu);
      if (mode == "off") {
        fault.mode.clear();
      } else if (mode == "fail" && (in >> kind)) {
        fault.mode = mode;
        fault.kind = kind;
        fault.live = true;
      } else if ((mode == "kill" || mode == "hold") && (in >> when >> kind) && (when == "before" || when == "after")) {
        fault.mode = mode;
        fault.after = when == "after";
        fault.kind = kind;
        fault.live = kind == "vault" || kind == "inbox" || kind == "next" || kind == "restore" || kind == "keys" ||
                     kind == "place" || kind == "marker";
        fault.armedOn = fileOf(fault.vault);
      } else {
        say("error: usage");
        continue;
      }
      say("ok");
    } else if (cmd == "steps") {
      say(std::to_string(static_cast<app::sync::Sync*>(core->sync())->LocalSteps()));
    } else if (cmd == "wait") {
      for (auto& t : rounds) t.join();
      rounds.clear();
      say("ok");
    } else if (cmd == "status") {
      auto v = core->SyncView();
      say(v.status + "\t" + (v.set_up_again ? "1" : "0") + "\t" + static_cast<app::sync::Sync*>(core->sync())->DeviceID());
    } else if (cmd == "snapshot") {
      std::ostringstream out;
      {
        std::lock_guard l(core->mu());
        if (auto* v = core->vaultLocked()) {
          for (const auto& info : vault::Vaults(*v)) {
            for (const auto& e : info.data->entries) out << e.id << '\t' << e.title << '\t' << e.password << "\t0\n";
            for (const auto& t : info.data->trash)
              out << t.entry.id << '\t' << t.entry.title << '\t' << t.entry.password << "\t1\n";
          }
        }
      }
      out << "end";
      say(out.str());
    } else {
      say("error: unknown command");
    }
  }
  for (auto& t : rounds) t.join();
  return 0;
}
