// elvarin-test-app: the real Core with the real socket server, for tests that drive the real
// native host or a real browser. It keeps its files in the data folder that ELVARIN_DATA_DIR
// names, key derivation is small, the Secret Key is remembered in memory and the clipboard is a
// recording double. It must lie beside elvarin-native-host (the only program it serves).
//
// Commands come one per line on standard input as JSON objects {"cmd": ..., ...}; each gets one
// line of JSON on standard output: {"ok": true, ...} or {"ok": false, "error": text}.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/browser/ipc_server.h"
#include "app/core.h"
#include "app/hostreg/hostreg.h"
#include "app/testing/fakes.h"
#include "core/base/bytes.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/paths/paths.h"
#include "core/protocol/protocol.h"
#include "core/vault/model.h"
#include "core/vault/vaults.h"
#include "platform/browserreg/linux_registry.h"
#include "platform/clipboard/fake_clipboard.h"

namespace {

using namespace elvarin;
using strictjson::Value;

// A member that is missing and one that is not a string both read as empty, so callers that must
// tell absence apart ask Find themselves.
std::string textOf(const Value& cmd, std::string_view name) {
  const Value* v = cmd.Find(name);
  return v && v->IsString() ? v->Text() : std::string();
}

Value ok() {
  Value out = Value::Object();
  out.Set("ok", Value::Bool(true));
  return out;
}

Value failed(std::string_view message) {
  Value out = Value::Object();
  out.Set("ok", Value::Bool(false));
  out.Set("error", Value::String(std::string(message)));
  return out;
}

Value fromStatus(const Status& st) { return st ? ok() : failed(st.error().message()); }

Value strings(const std::vector<std::string>& list) {
  Value out = Value::Array();
  for (const auto& s : list) out.Append(Value::String(s));
  return out;
}

// The vault's id comes from the caller, which walks the entries vault by vault. The password goes
// out in plain text so that a test can compare it.
Value entryJSON(const vault::Entry& e, const std::string& vaultID) {
  Value out = Value::Object();
  out.Set("id", Value::String(e.id));
  out.Set("title", Value::String(e.title));
  out.Set("websites", strings(e.websites));
  out.Set("username", Value::String(e.username));
  out.Set("password", Value::String(e.password));
  out.Set("created", Value::String(e.created));
  out.Set("modified", Value::String(e.modified));
  out.Set("vault_id", Value::String(vaultID));
  return out;
}

// Owns the core, the socket server and the threads that hold the core's lock, and turns each
// command into one reply. The main thread alone calls Run, so server_ and holders_ need no lock;
// released_ is shared with the hold threads and has one.
class App {
 public:
  // MinimumKdf goes in twice, as the protected_kdf option and as three separate numbers, so a
  // change of cost has to be made in both places.
  App() {
    app::Core::Options o;
    o.secrets = std::make_shared<app::testing::FakeSecretStore>();
    o.protected_kdf = vault::MinimumKdf;
    core_ = app::Core::NewCore(paths::SettingsPath(), paths::VaultPath(), vault::MinimumKdf.memory_kib,
                               vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism, std::move(o));
  }
  // The hold threads are joined first, because they use the core and the release members, and
  // destroying a joinable std::thread ends the program. A hold that was not released delays this
  // until its time runs out.
  ~App() {
    for (auto& t : holders_) t.join();
    server_.reset();
  }

  // Compares the name with one command after another and returns at the first match. The next
  // command is read only after this one has returned, so a command that blocks also keeps a later
  // release from being read.
  Value Run(const Value& cmd) {
    const std::string name = textOf(cmd, "cmd");
    if (name == "create") return fromStatus(core_->VaultCreate(textOf(cmd, "password")));
    if (name == "unlock") return fromStatus(core_->VaultUnlock(textOf(cmd, "password")));
    if (name == "lock") {
      core_->Lock();
      return ok();
    }
    if (name == "vault") {
      auto id = core_->CreateVault(textOf(cmd, "name"));
      if (!id) return failed(id.error().message());
      Value out = ok();
      out.Set("id", Value::String(*id));
      return out;
    }
    if (name == "add") {
      app::EntryInput in;
      in.title = textOf(cmd, "title");
      in.username = textOf(cmd, "username");
      in.password = textOf(cmd, "password");
      if (const Value* w = cmd.Find("websites")) {
        for (const auto& item : w->Items()) in.websites.push_back(item.Text());
      }
      // Set only when the command names a vault; otherwise the field keeps the value EntryInput
      // starts with.
      if (cmd.Find("vault_id")) in.vault_id = textOf(cmd, "vault_id");
      auto id = core_->SaveEntry(in);
      if (!id) return failed(id.error().message());
      Value out = ok();
      out.Set("id", Value::String(*id));
      return out;
    }
    if (name == "entries") return entries();
    if (name == "passkeys") return passkeys();
    // Changes the counter directly in the unlocked vault, which is why it takes the core's lock
    // itself. A command without a count sets it to 0.
    if (name == "set_sign_count") {
      std::lock_guard lock(core_->mu());
      vault::Unlocked* v = core_->vaultLocked();
      if (!v) return failed("locked");
      auto at = vault::FindPasskey(*v, textOf(cmd, "id"));
      if (!at.found()) return failed("no such passkey");
      const Value* count = cmd.Find("count");
      // The index is used only after found() has answered true above.
      at.vault.data->passkeys[static_cast<std::size_t>(at.index)].sign_count =
          static_cast<std::uint32_t>(count ? std::stoull(count->Text()) : 0);
      return ok();
    }
    if (name == "delete_passkey") return fromStatus(core_->DeletePasskey(textOf(cmd, "id")));
    if (name == "list_entries") {
      // The rows of the Logins page.
      auto rows = core_->ListEntries(textOf(cmd, "query"));
      if (!rows) return failed(rows.error().message());
      Value list = Value::Array();
      for (const auto& r : *rows) {
        Value row = Value::Object();
        row.Set("id", Value::String(r.id));
        row.Set("title", Value::String(r.title));
        row.Set("site", Value::String(r.site));
        row.Set("username", Value::String(r.username));
        row.Set("vault_id", Value::String(r.vault_id));
        row.Set("kind", Value::String(r.kind));
        list.Append(std::move(row));
      }
      Value out = ok();
      out.Set("rows", std::move(list));
      return out;
    }
    if (name == "serve") {
      // The callback only adds to an atomic, so changes can read the count whichever thread the
      // server calls it on.
      auto s = app::browser::ServeIPC(*core_, clipboard_, [this] { ++changes_; });
      if (!s) return failed(s.error().message());
      // Assigned only after a successful start, so a failed serve leaves the server from before in
      // place.
      server_ = std::move(*s);
      Value out = ok();
      out.Set("socket", Value::String(paths::IPCSocketPath()));
      return out;
    }
    // Also answers ok when no server runs, since resetting an empty pointer does nothing.
    if (name == "stop") {
      server_.reset();
      return ok();
    }
    if (name == "changes") {
      Value out = ok();
      // Counts from the start of the program; neither stop nor a new serve sets it back to 0.
      // Without a server the answering count is 0.
      out.Set("changes", Value::Uint(static_cast<std::uint64_t>(changes_.load())));
      out.Set("answering", Value::Uint(server_ ? server_->Answering() : 0));
      return out;
    }
    if (name == "clipboard") {
      Value out = ok();
      Value list = Value::Array();
      for (const auto& c : clipboard_.Copies()) list.Append(Value::String(c.text));
      out.Set("copies", std::move(list));
      return out;
    }
    // A command that needs the core's lock, such as entries, waits here until the hold's time runs
    // out, because release cannot be read in the meantime.
    if (name == "hold") {
      // Takes the core's lock on a thread of its own, as a stalled task would, until "release"
      // (or at most the given milliseconds); answers once the lock is held.
      auto held = std::make_shared<std::promise<void>>();
      auto ms = std::chrono::milliseconds(std::stoll(cmd.Find("ms")->Text()));
      {
        // Clears the flag an earlier release left set; otherwise the new thread's wait would end
        // at once.
        std::lock_guard l(releaseMu_);
        released_ = false;
      }
      // The thread shares ownership of the promise, because it may still be inside set_value when
      // the main thread wakes and leaves this block.
      holders_.emplace_back([this, held, ms] {
        // The core's lock is taken before releaseMu_, and release takes only releaseMu_, so it
        // gets through while the core is held.
        std::lock_guard lock(core_->mu());
        held->set_value();
        std::unique_lock l(releaseMu_);
        // Waiting gives up releaseMu_ but keeps the core's lock until the lambda returns. The
        // condition covers a release that arrives before the wait begins, and wake-ups without a
        // cause.
        releaseCv_.wait_for(l, ms, [this] { return released_; });
      });
      // Without this wait the reply could go out before the thread has the lock, and the test's
      // next step would race with it.
      held->get_future().wait();
      return ok();
    }
    if (name == "release") {
      {
        // The flag changes under the mutex so that the change cannot fall between a thread's check
        // of it and its going to sleep, where the notification would be missed.
        std::lock_guard l(releaseMu_);
        released_ = true;
      }
      // The reply may go out shortly before the hold threads have let go of the core's lock.
      releaseCv_.notify_all();
      return ok();
    }
    if (name == "prefs") {
      // Gives nothing, rather than false, for a member that is missing or not a boolean, so a
      // preference the command leaves out differs from one it switches off.
      auto flag = [&](std::string_view key) -> std::optional<bool> {
        const Value* v = cmd.Find(key);
        if (!v || !v->IsBool()) return std::nullopt;
        return v->AsBool();
      };
      return fromStatus(core_->SetPreferences(std::nullopt, std::nullopt, flag("browser_integration"), std::nullopt,
                                              flag("save_login_prompt")));
    }
    if (name == "register") {
      platform::browserreg::LinuxRegistry reg;
      auto statuses = app::BrowserInstall(reg);
      if (!statuses) return failed(statuses.error().message());
      Value out = ok();
      Value list = Value::Array();
      for (const auto& s : *statuses) list.Append(s.JSON());
      out.Set("browsers", std::move(list));
      return out;
    }
    if (name == "device_keys") {
      auto keys = core_->DeviceKeysFor(textOf(cmd, "password"));
      if (!keys) return failed(keys.error().message());
      auto info = core_->Store().Info();
      Value out = ok();
      // The unlock key and the salt are raw bytes and go out as Base64, while the autofill key
      // goes out as its own text. The account and salt are empty when the store gives no info.
      out.Set("unlock_key", Value::String(Base64Encode(keys->unlock_key.span())));
      out.Set("autofill_key", Value::String(std::string(AsText(keys->autofill_key))));
      out.Set("account", Value::String(info ? info->account_id : ""));
      out.Set("vault_salt", Value::String(info ? Base64Encode(info->salt) : ""));
      return out;
    }
    if (name == "change_password") {
      return fromStatus(core_->ChangeMasterPassword(textOf(cmd, "current"), textOf(cmd, "next")));
    }
    if (name == "autofill_unlock") {
      // Locks first, so that the state reported below comes from this unlock and not from an
      // earlier one.
      core_->Lock();
      app::AutoFillUnlockInput in;
      in.Password = textOf(cmd, "password");
      // Takes the text's bytes as they are, without decoding, to match how device_keys gives out
      // autofill_key.
      in.AutoFillKey = ToBytes(textOf(cmd, "key_file"));
      Status st = core_->UnlockForAutoFill(std::move(in));
      if (!st) return failed(st.error().message());
      Value out = ok();
      out.Set("state", Value::String(core_->LockState()));
      return out;
    }
    return failed("unknown command");
  }

 private:
  Value entries() {
    // Held for the whole walk, because the entries are read in place in the unlocked vault and a
    // request being served could change or lock it meanwhile.
    std::lock_guard lock(core_->mu());
    vault::Unlocked* v = core_->vaultLocked();
    if (!v) return failed("locked");
    Value live = Value::Array(), trash = Value::Array();
    for (auto& info : vault::Vaults(*v)) {
      for (const auto& e : info.data->entries) live.Append(entryJSON(e, info.id));
      for (const auto& t : info.data->trash) trash.Append(entryJSON(t.entry, info.id));
    }
    Value out = ok();
    out.Set("entries", std::move(live));
    out.Set("trash", std::move(trash));
    return out;
  }

  // Every stored passkey as the vault holds it, key material included.
  Value passkeys() {
    // Held until the list is complete, for the same reason as in entries.
    std::lock_guard lock(core_->mu());
    vault::Unlocked* v = core_->vaultLocked();
    if (!v) return failed("locked");
    Value list = Value::Array();
    for (auto& info : vault::Vaults(*v)) {
      for (const auto& p : info.data->passkeys) {
        Value item = Value::Object();
        item.Set("id", Value::String(p.id));
        item.Set("vault_id", Value::String(info.id));
        item.Set("rp_id", Value::String(p.rp_id));
        item.Set("rp_name", Value::String(p.rp_name));
        item.Set("user_id", Value::String(p.user_id));
        item.Set("user_name", Value::String(p.user_name));
        item.Set("user_display_name", Value::String(p.user_display_name));
        item.Set("credential_id", Value::String(p.credential_id));
        item.Set("public_key", Value::String(p.public_key));
        item.Set("private_key", Value::String(p.private_key));
        item.Set("alg", Value::Int(p.alg));
        item.Set("sign_count", Value::Uint(p.sign_count));
        item.Set("created", Value::String(p.created));
        item.Set("modified", Value::String(p.modified));
        list.Append(std::move(item));
      }
    }
    Value out = ok();
    out.Set("passkeys", std::move(list));
    return out;
  }

  // Members are destroyed in reverse order, so the core, the clipboard and the counter, which the
  // server is given, have to stay declared before server_.
  std::unique_ptr<app::Core> core_;
  clipboard::FakeClipboard clipboard_;
  std::atomic<int> changes_{0};
  std::unique_ptr<app::browser::IPCServer> server_;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> holders_;
  std::mutex releaseMu_;
  std::condition_variable releaseCv_;
  // Guarded by releaseMu_; set by release and cleared by the next hold.
  bool released_ = false;
};

}  // namespace

int main() {
  // Writing to a socket or pipe whose other end has closed would otherwise end the program; now
  // the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Comes before App is built, since the core is given paths for its settings and vault.
  if (!paths::EnsureDataDir()) {
    std::cout << R"({"error":"no data folder","ok":false})" << std::endl;
    return 1;
  }
  App app;
  std::string line;
  // The end of the input stops the program just as quit does, and both leave through App's
  // destructor.
  while (std::getline(std::cin, line)) {
    auto cmd = strictjson::ParseValue(line);
    // Handled here and not in Run, and the only command that gets no reply line.
    if (cmd && cmd->IsObject() && textOf(*cmd, "cmd") == "quit") break;
    // A line that is not a JSON object is answered as well, so replies stay matched one to one
    // with the lines read.
    Value reply = cmd && cmd->IsObject() ? app.Run(*cmd) : failed("not a command");
    auto text = protocol::Marshal(reply);
    // Flushed line by line, because the other side waits for the reply. If the reply cannot be
    // turned into text, a fixed line takes its place.
    std::cout << (text ? *text : R"({"error":"unprintable","ok":false})") << std::endl;
  }
  return 0;
}
