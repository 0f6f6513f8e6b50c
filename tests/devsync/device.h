// One of the user's devices for the sync tests: a real Core with its own data folder and the
// real sync engine, talking to the test sync web service and listening with the real
// peer-to-peer node on the loopback network, with the engine's pauses shortened.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "app/testing/fakes.h"
#include "core/mapping/credential.h"
#include "core/qr/qr.h"
#include "core/vault/vaults.h"
#include "platform/httpclient/curl_client.h"
#include "tests/support/temp_dir.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::devsync {

using namespace std::chrono_literals;

inline constexpr char kPassword[] = "correct horse battery staple";

// Pauses short enough for a test, long enough for two cores on a small machine.
inline app::sync::Timing FastTiming() {
  app::sync::Timing t;
  t.interval = 400ms;
  t.fast = 150ms;
  t.presence_every = 0s;
  t.redial = 1s;
  t.connect = 2000ms;
  t.join_connect = 2000ms;
  t.stream_open = 5000ms;
  t.net.handshake = 3000ms;
  t.net.dial = 2000ms;
  t.net.stream_deadline = 30000ms;
  t.net.close_grace = 200ms;
  return t;
}

// Waits until the condition holds; false when it did not within the limit.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A login as the tests compare it.
struct Login {
  std::string title, username, password, notes, vault;
  bool trashed = false;
  bool operator==(const Login&) const = default;
};
using Logins = std::map<std::string, Login>;

class Device {
 public:
  Device(std::filesystem::path dir, std::string name, std::string service)
      : dir_(std::move(dir)), name_(std::move(name)), service_(std::move(service)) {
    std::filesystem::create_directories(dir_);
    secrets_ = std::make_shared<app::testing::FakeSecretStore>();
  }
  ~Device() { Close(); }

  // Makes the core (again) on the data folder and starts its sync loop.
  void Open(bool start = true) {
    app::Core::Options o;
    o.secrets = secrets_;
    o.protected_kdf = vault::MinimumKdf;
    o.new_sharing = [](app::Core& c) { return std::make_unique<app::sync::RealSharing>(c); };
    std::string service = service_;
    auto timing = timing_;
    auto clockShift = &clockShift_;
    std::string name = name_;
    auto tweak = tweak_;
    o.new_sync = app::sync::Factory([=, this](app::sync::Sync& s) {
      s.NewServer = [service](const syncwire::Identity& id) -> std::shared_ptr<syncnet::Server> {
        return httpclient::NewSyncServer(service, id.Copy());
      };
      s.Listen = {"/ip4/127.0.0.1/tcp/0"};
      s.LocalNetwork = false;
      s.DeviceName = name;
      s.Times = timing;
      s.Now = [clockShift] { return std::chrono::system_clock::now() + std::chrono::seconds(clockShift->load()); };
      sync_ = &s;
      if (tweak) tweak(s);
    });
    core_ = app::Core::NewCore((dir_ / "settings.json").string(), (dir_ / "vault.elvarin").string(),
                               vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                               vault::MinimumKdf.parallelism, std::move(o));
    if (start) core_->sync()->Start([this] { ++notified_; });
  }
  // Ends the core as the program's shutdown would: the loop stops, the vault locks.
  void Close() {
    if (!core_) return;
    core_.reset();
    sync_ = nullptr;
  }
  void Restart() {
    Close();
    Open();
    ASSERT_TRUE(core_->VaultUnlock(kPassword).has_value());
  }

  app::Core& core() { return *core_; }
  // What this computer keeps in its secret store (the remembered Secret Key).
  app::testing::FakeSecretStore& secrets() { return *secrets_; }
  app::sync::Sync& sync() { return *sync_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  std::string id() { return sync_->DeviceID(); }
  void SetTiming(app::sync::Timing t) { timing_ = t; }
  void SetTweak(std::function<void(app::sync::Sync&)> tweak) { tweak_ = std::move(tweak); }
  // Moves this device's sync clock by seconds (negative: back).
  void ShiftClock(std::int64_t seconds) { clockShift_ = seconds; }

  void CreateVault() { ASSERT_TRUE(core_->VaultCreate(kPassword).has_value()); }

  std::string Add(const std::string& title, const std::string& password, std::string vaultID = "") {
    app::EntryInput in;
    in.title = title;
    in.username = title + "@example.com";
    in.password = password;
    if (!vaultID.empty()) in.vault_id = vaultID;
    auto id = core_->SaveEntry(in);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : "";
  }
  // Many logins in one change (as an import makes them): id to password.
  std::map<std::string, std::string> AddMany(int n, const std::string& prefix, std::size_t padding = 0) {
    std::map<std::string, std::string> out;
    auto st = core_->withVault([&](vault::Unlocked& v) -> Status {
      for (int i = 0; i < n; ++i) {
        vault::Entry e;
        e.id = mapping::NewUUID();
        e.title = prefix + " " + std::to_string(i);
        e.username = e.title + "@example.com";
        e.password = "pw-" + prefix + "-" + std::to_string(i) + std::string(padding, 'x');
        e.created = e.modified = "2026-03-01T09:00:00Z";
        out[e.id] = e.password;
        v.data().entries.push_back(std::move(e));
      }
      return Ok();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }
  void Edit(const std::string& id, const std::string& title, const std::string& password) {
    app::EntryInput in;
    in.id = id;
    in.title = title;
    in.username = title + "@example.com";
    in.password = password;
    auto r = core_->SaveEntry(in);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  }

  // Every login of the open vault (trash included) by id; empty when locked.
  Logins Snapshot() {
    Logins out;
    std::lock_guard lock(core_->mu());
    auto* v = core_->vaultLocked();
    if (!v) return out;
    for (const auto& info : vault::Vaults(*v)) {
      for (const auto& e : info.data->entries)
        out[e.id] = Login{e.title, e.username, e.password, e.notes, info.id, false};
      for (const auto& t : info.data->trash)
        out[t.entry.id] = Login{t.entry.title, t.entry.username, t.entry.password, t.entry.notes, info.id, true};
    }
    return out;
  }

  // The pairing QR as the camera would see it: the QR text drawn as grey pixels, two per module.
  std::vector<std::uint8_t> PairingQRImage(int& side) {
    SecretString text = core_->PairingQRText();
    EXPECT_FALSE(text.empty());
    auto m = qr::internal::EncodeMatrix(text.view());
    EXPECT_TRUE(m.has_value());
    const int scale = 3, quiet = 4;
    side = (m->width + 2 * quiet) * scale;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < m->width; ++y) {
      for (int x = 0; x < m->width; ++x) {
        if (!m->dark[static_cast<std::size_t>(y) * m->width + x]) continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            grey[static_cast<std::size_t>((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx] = 0;
      }
    }
    return grey;
  }

  int Notified() const { return notified_.load(); }
  // The local steps the device's sync engine and its shares' engines ran so far.
  std::uint64_t LocalSteps() const {
    if (!core_ || !sync_) return 0;
    std::uint64_t n = sync_->LocalSteps();
    if (auto* shares = app::sync::Shares::Of(*core_)) {
      for (const auto& c : shares->shareList()) n += c->engine().LocalSteps();
    }
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::string service_;
  std::shared_ptr<app::testing::FakeSecretStore> secrets_;
  std::unique_ptr<app::Core> core_;
  app::sync::Sync* sync_ = nullptr;
  app::sync::Timing timing_ = FastTiming();
  std::function<void(app::sync::Sync&)> tweak_;
  std::atomic<std::int64_t> clockShift_{0};
  std::atomic<int> notified_{0};
};

// Pairs a new device from one that holds the vault, by typed code or by scanning the QR code;
// true once the new device is set up and unlocked.
inline bool PairByCode(Device& from, Device& to) {
  auto view = from.core().SyncPairStart(kPassword);
  EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message());
  if (!view) return false;
  EXPECT_EQ(view->state, "waiting");
  app::JoinInput in;
  in.code = view->code;
  in.secret_key = view->secret_key;
  in.password = kPassword;
  auto started = to.core().SyncJoinStart(in);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
  if (!started) return false;
  std::string last;
  bool done = Eventually([&] {
    auto s = to.core().SyncJoinStatus();
    last = s.state + ": " + s.message;
    return s.state == "done" || s.state == "failed" || s.state == "none";
  }, 60s);
  EXPECT_EQ(last, "done: ") << "joining " << to.name() << " from " << from.name();
  return done && last == "done: ";
}

inline bool PairByQR(Device& from, Device& to) {
  auto view = from.core().SyncPairStart(kPassword);
  EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message());
  if (!view) return false;
  int side = 0;
  auto grey = from.PairingQRImage(side);
  auto text = to.core().ScanPairingQR(grey, side, side);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  if (!text || text->empty()) return false;
  app::JoinInput in;
  in.qr = *text;
  in.password = kPassword;
  auto started = to.core().SyncJoinStart(in);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
  if (!started) return false;
  std::string last;
  bool done = Eventually([&] {
    auto s = to.core().SyncJoinStatus();
    last = s.state + ": " + s.message;
    return s.state == "done" || s.state == "failed" || s.state == "none";
  }, 60s);
  EXPECT_EQ(last, "done: ") << "joining " << to.name() << " from " << from.name() << " by QR";
  return done && last == "done: ";
}

inline bool SameEverywhere(const std::vector<Device*>& devices) {
  Logins first = devices[0]->Snapshot();
  if (first.empty()) return false;
  for (auto* d : devices) {
    if (d->Snapshot() != first) return false;
  }
  return true;
}

// Every expected login is there with its password on every device, and all devices agree.
inline bool Converged(const std::vector<Device*>& devices, const std::map<std::string, std::string>& expected) {
  if (!SameEverywhere(devices)) return false;
  Logins all = devices[0]->Snapshot();
  for (const auto& [id, pw] : expected) {
    auto it = all.find(id);
    if (it == all.end() || it->second.password != pw || it->second.trashed) return false;
  }
  return true;
}

inline int ConflictCopies(const Logins& logins) {
  int n = 0;
  for (const auto& [id, l] : logins) {
    if (l.title.ends_with(" (older copy)")) ++n;
  }
  return n;
}

// Only the vault file family, the settings and the sync folder's own files lie in a data folder,
// and no password appears in any of them in the clear.
inline void CheckDisk(Device& d, const std::vector<std::string>& passwords) {
  d.Close();  // nothing is being written while the folder is read
  static const std::regex allowed(
      R"(^(settings\.json|vault\.elvarin(\.new|\.previous)?|vault\.before-adopted-unlock-[0-9-]+\.elvarin|)"
      R"(sync/(device\.json|device\.place|restored|config\.json|peers\.json|state\.sealed|state\.next|outbox/[a-z2-7]{24}\.json|inbox/[0-9a-f]{24}\.json)|)"
      R"(vault\.before-[a-z-]+[0-9-]+\.elvarin)$)");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(d.dir())) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), d.dir()).string();
    EXPECT_TRUE(std::regex_match(rel, allowed)) << d.name() << ": unexpected file " << rel;
    std::string bytes = elvarin::testing::ReadFile(entry.path());
    for (const auto& pw : passwords) {
      EXPECT_EQ(bytes.find(pw), std::string::npos) << d.name() << ": a password in the clear in " << rel;
    }
    auto perms = entry.status().permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << d.name() << ": " << rel << " is readable by others";
  }
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = svc_.Listen(); }
  std::unique_ptr<Device> MakeDevice(const std::string& name) {
    return std::make_unique<Device>(tmp_.path() / name, name, base_);
  }
  elvarin::testing::TempDir tmp_;
  elvarin::testing::TestSyncService svc_;
  std::string base_;
};

}  // namespace elvarin::devsync

namespace elvarin::devsync {

// How many local steps a device runs in a second while nothing changes (steps: its count so
// far), over a few seconds. Idle, a device runs one a round, and one more for what arrived; a
// computer whose sync goes round without pause runs hundreds.
inline double IdleStepRate(const std::function<std::uint64_t()>& steps, std::chrono::milliseconds over = 3s) {
  const std::uint64_t before = steps();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(over);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(steps() - before) / seconds;
}
// The most local steps a second an idle device may run: its rounds come every 400 ms, each with
// its step, and an exchange that a peer starts wakes one more round (measured idle: 2 to 4.5; a
// loop that every presence answer woke went round 12 to 16 times a second).
inline constexpr double kIdleStepsPerSecond = 8;
// Each device's idle rate, printed (when: after what, for the figures), within the limit.
inline void ExpectIdle(std::initializer_list<Device*> devices, const std::string& when = "") {
  for (Device* d : devices) {
    const double rate = IdleStepRate([d] { return d->LocalSteps(); });
    std::cout << "  " << d->name() << " idle" << when << ": " << rate << " local steps a second\n";
    EXPECT_LE(rate, kIdleStepsPerSecond) << d->name() << when;
  }
}

// A device's whole data folder copied aside, and such a copy put back in place of the folder (as
// a disk image or a file-level backup would); the device must be closed for both.
inline void CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// What a case of a folder put back saw: the logins missing on each side when it ended, and how
// long after the start on the old folder both sides held every login.
struct PutBackOutcome {
  bool converged = false;
  double seconds = 0;
  std::string missing;  // "alpha lacks ..." lines
};

// Beta's folder is copied while it is stopped; logins are added on both sides and cross; beta is
// stopped, its folder put back, and started (open: opens a device where it lives, and unlocks);
// more logins are added on both sides at once. Then both must hold every login, within limit.
inline PutBackOutcome PutBackFolder(Device& a, Device& b, const std::filesystem::path& copy,
                                    const std::function<void(Device&)>& open,
                                    std::map<std::string, std::string>& expected,
                                    std::chrono::milliseconds limit = 60s) {
  PutBackOutcome out;
  b.Close();
  CopyFolder(b.dir(), copy);
  open(b);
  // After the copy: on both sides a new login, and on beta a changed one.
  const std::string older = expected.empty() ? std::string() : expected.begin()->first;
  expected[a.Add("alpha after the copy", "pw-a-after")] = "pw-a-after";
  expected[b.Add("beta after the copy", "pw-b-after")] = "pw-b-after";
  if (!older.empty()) {
    b.Edit(older, "changed on beta after the copy", "pw-b-changed");
    expected[older] = "pw-b-changed";
  }
  EXPECT_TRUE(Eventually([&] { return Converged({&a, &b}, expected); }, limit)) << "before the folder is put back";
  EXPECT_TRUE(Eventually([&] {
    return a.core().SyncView().status == "Up to date" && b.core().SyncView().status == "Up to date";
  }, limit)) << a.core().SyncView().status << " / " << b.core().SyncView().status;
  b.Close();
  CopyFolder(copy, b.dir());
  const auto start = std::chrono::steady_clock::now();
  open(b);
  // Right after the start, before beta can hear from anyone: a new login on each side.
  expected[b.Add("beta after the put back", "pw-b-back")] = "pw-b-back";
  expected[a.Add("alpha after the put back", "pw-a-back")] = "pw-a-back";
  out.converged = Eventually([&] { return Converged({&a, &b}, expected); }, limit);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (Device* d : {&a, &b}) {
    Logins got = d->Snapshot();
    for (const auto& [id, pw] : expected) {
      auto it = got.find(id);
      if (it == got.end())
        out.missing += d->name() + " lacks " + id + "\n";
      else if (it->second.password != pw)
        out.missing += d->name() + " has " + it->second.password + " for " + pw + "\n";
    }
  }
  return out;
}

// The case of PutBackFolder, and then what must hold: every login on both sides, and both "Up to
// date". how names the way the two reach each other, in the figures printed.
inline void ExpectPutBackCatchesUp(Device& a, Device& b, const std::filesystem::path& copy,
                                   const std::function<void(Device&)>& open,
                                   std::map<std::string, std::string>& expected, const std::string& how) {
  auto got = PutBackFolder(a, b, copy, open, expected);
  std::cout << "folder put back on " << b.name() << ", " << how << ": converged " << (got.converged ? "yes" : "no")
            << " after " << got.seconds << " s\n"
            << got.missing;
  EXPECT_TRUE(got.converged) << got.missing;
  EXPECT_TRUE(Eventually([&] {
    return a.core().SyncView().status == "Up to date" && b.core().SyncView().status == "Up to date";
  }, 60s));
  EXPECT_TRUE(Converged({&a, &b}, expected));
  // Caught up, neither goes on telling the other what it holds without pause.
  ExpectIdle({&a, &b});
}

}  // namespace elvarin::devsync
