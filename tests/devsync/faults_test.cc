// Device sync through faults: the sync web service failing in every way, a peer that goes away
// in the middle of a transfer, clocks set back, a device that was offline for long, a pairing
// whose Welcome cannot be delivered, and replicated device records that try to name files.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>

#include "app/sync/files.h"
#include "core/syncwire/seal.h"
#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

using testing::Fault;

class FaultsTest : public DevicesTest {
 protected:
  // Two paired devices with one login each way.
  void PairTwo() {
    a_ = MakeDevice("alpha");
    b_ = MakeDevice("beta");
    a_->Open();
    a_->CreateVault();
    expected_[a_->Add("one", "pw-one")] = "pw-one";
    b_->Open();
    ASSERT_TRUE(PairByCode(*a_, *b_));
    ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
  }
  void AddOn(Device& d, const std::string& title) {
    std::string pw = "pw-" + title;
    expected_[d.Add(title, pw)] = pw;
  }
  std::vector<std::string> Passwords() const {
    std::vector<std::string> out;
    for (const auto& [id, pw] : expected_) out.push_back(pw);
    return out;
  }

  std::unique_ptr<Device> a_, b_;
  std::map<std::string, std::string> expected_;
};

// Whatever the service answers, two devices that reach each other directly keep in step, and
// nothing is lost or duplicated once it answers properly again.
TEST_F(FaultsTest, ServiceFailuresLeaveDirectSyncWorking) {
  PairTwo();
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"500", {.times = 0, .status = 500}},
      {"429", {.times = 0, .status = 429}},
      {"garbage", {.times = 0, .status = 200, .body = std::string("{{not json")}},
      {"duplicate members", {.times = 0, .status = 200, .body = std::string(R"({"mail":1,"mail":2})")}},
      {"cut answer", {.times = 0, .after = true, .drop_after = 3}},
      {"slow", {.times = 0, .delay = 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Inject(c.fault);
    AddOn(*a_, std::string("from alpha ") + c.name);
    AddOn(*b_, std::string("from beta ") + c.name);
    EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
    svc_.ClearFaults();
  }
  // The service gone for good.
  svc_.Stop();
  AddOn(*a_, "service gone");
  EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
  EXPECT_EQ(ConflictCopies(a_->Snapshot()), 0);
  EXPECT_EQ(a_->Snapshot().size(), expected_.size());
  CheckDisk(*a_, Passwords());
  CheckDisk(*b_, Passwords());
}

// A service that says there is mail and lists thousands of ids it holds nothing for, named as
// coming from nobody the device knows or from its peer (whose items a fetch takes first): no
// round is held up. One fetch asks for at most 64 of them, an id whose fetch failed is never
// asked for again (for a while), and the two devices go on keeping in step directly meanwhile.
TEST_F(FaultsTest, BogusMailboxListIsBounded) {
  PairTwo();
  const std::string bID = b_->id();
  const std::string list = "/api/v1/sync/mailbox/list";
  const std::string get = "/api/v1/sync/mailbox/get";
  struct Case {
    const char* name;
    std::string from;
  };
  for (const Case& c : {Case{"unknown sender", "x"}, Case{"the peer as sender", a_->id()}}) {
    SCOPED_TRACE(c.name);
    std::string blobs = "{\"blobs\":[";
    for (int i = 0; i < 8000; ++i) {
      if (i) blobs += ",";
      blobs += "{\"id\":\"bogus-" + std::string(c.name) + "-" + std::to_string(i) + "\",\"from\":\"" + c.from +
               "\",\"size\":10,\"created\":0}";
    }
    blobs += "]}";
    auto from = [&](const std::string& path) {
      std::size_t n = 0;
      for (const auto& r : svc_.Requests())
        if (r.path == path && r.Header("Elvarin-Device") == bID) ++n;
      return n;
    };
    svc_.ClearRequests();
    svc_.Inject({.path = "/api/v1/sync/presence", .device = bID, .times = 0, .status = 200,
                 .body = "{\"observed_ip\":\"127.0.0.1\",\"devices\":[],\"knocks\":[],\"claims\":[],\"mail\":1}"});
    svc_.Inject({.path = list, .device = bID, .times = 0, .status = 200, .body = blobs});
    ASSERT_TRUE(Eventually([&] { return from(list) >= 3; }, 60s));
    // Direct sync goes on meanwhile.
    AddOn(*a_, std::string("while listed, ") + c.name);
    EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
    svc_.ClearFaults();
    // Each list answer led to at most 64 fetches, and none of an item that already failed. (Only
    // this case's items count: a round of the case before may still be fetching its own.)
    const std::size_t lists = from(list);
    const std::string ours = "bogus-" + std::string(c.name) + "-";
    std::set<std::string> asked;
    for (const auto& r : svc_.Requests()) {
      if (r.path == get && r.Header("Elvarin-Device") == bID && r.body.find(ours) != std::string::npos) {
        EXPECT_TRUE(asked.insert(r.body).second) << r.body;
      }
    }
    EXPECT_LE(asked.size(), lists * 64) << lists << " lists";
  }
}

// A service that holds its presence answers (longer than the client waits for one) holds up no
// direct sync: edits made just after both devices' held calls began cross between the two,
// which reach each other directly, long before the calls give up.
TEST_F(FaultsTest, HeldPresenceAnswersDoNotSlowDirectSync) {
  PairTwo();
  auto held = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == "/api/v1/sync/presence" && r.faulted && r.Header("Elvarin-Device") == id) ++n;
    return n;
  };
  svc_.Inject({.path = "/api/v1/sync/presence", .times = 0, .delay = 10min});
  ASSERT_TRUE(Eventually([&] { return held(a_->id()) > 0 && held(b_->id()) > 0; }, 30s)) << "no presence call was held";
  for (Device* d : {a_.get(), b_.get()}) {
    SCOPED_TRACE(d->name());
    const auto edited = std::chrono::steady_clock::now();
    AddOn(*d, "while held, on " + d->name());
    // The service's client gives up after 60 seconds: an edit that waits for the held answer
    // takes about that long.
    EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 30s))
        << "the edit waited for the held presence answer";
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - edited).count();
    std::cout << "edit on " << d->name() << " crossed after " << ms << " ms\n";
  }
  svc_.ClearFaults();
  svc_.ReleaseDelayed();
  AddOn(*a_, "after the hold");
  EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
}

// A pairing by QR code while the service fails works over the direct path alone.
TEST_F(FaultsTest, PairingByQRWithoutTheService) {
  svc_.Inject({.times = 0, .status = 503});
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  std::string id = a->Add("one", "pw-one");
  b->Open();
  ASSERT_TRUE(PairByQR(*a, *b));
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(id); }));
  auto pair = a->core().SyncPairStatus();
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->state, "paired");
  EXPECT_EQ(pair->device, "beta");
  EXPECT_FALSE(pair->server);
}

// A device that goes away while a large change is on its way, again and again, catches up once
// it stays.
TEST_F(FaultsTest, PeerVanishingMidTransfer) {
  PairTwo();
  b_->Close();
  for (auto& [id, pw] : a_->AddMany(1500, "bulk", 200)) expected_[id] = pw;
  for (int round = 0; round < 4; ++round) {
    b_->Restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 120 * round));
    b_->Close();
  }
  b_->Restart();
  EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 90s));
  EXPECT_EQ(b_->Snapshot().size(), expected_.size());
}

// A device whose clock is days behind: what it changes after seeing the others' changes still
// wins, and concurrent changes give exactly one conflict copy.
TEST_F(FaultsTest, ClockSetBack) {
  PairTwo();
  const std::string x = expected_.begin()->first;
  b_->ShiftClock(-3 * 24 * 3600);
  a_->Edit(x, "edited by alpha", "pw-alpha-x");
  expected_[x] = "pw-alpha-x";
  ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }));
  b_->Edit(x, "edited by beta later", "pw-beta-x");
  expected_[x] = "pw-beta-x";
  AddOn(*b_, "from the past");
  ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }));
  EXPECT_EQ(a_->Snapshot()[x].title, "edited by beta later");
  EXPECT_EQ(ConflictCopies(a_->Snapshot()), 0);

  // Both change one login while apart.
  std::string y = a_->Add("both", "pw-both");
  expected_[y] = "pw-both";
  ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }));
  ASSERT_TRUE(b_->core().SetSyncOptions({.enabled = false}).has_value());
  a_->Edit(y, "both by alpha", "pw-both-a");
  b_->Edit(y, "both by beta", "pw-both-b");
  ASSERT_TRUE(b_->core().SetSyncOptions({.enabled = true}).has_value());
  expected_.erase(y);
  ASSERT_TRUE(Eventually([&] { return SameEverywhere({a_.get(), b_.get()}) && ConflictCopies(a_->Snapshot()) == 1; }));
  // The device whose clock is ahead made the newer version.
  EXPECT_EQ(a_->Snapshot()[y].title, "both by alpha");
}

// A device that was away while many changes happened (logins added, changed, trashed) catches up
// on all of them.
TEST_F(FaultsTest, LongOfflineDevice) {
  PairTwo();
  auto c = MakeDevice("gamma");
  c->Open();
  ASSERT_TRUE(PairByCode(*a_, *c));
  std::vector<Device*> all{a_.get(), b_.get(), c.get()};
  ASSERT_TRUE(Eventually([&] { return Converged(all, expected_); }, 60s));
  c->Close();
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    std::string pw = "pw-away-" + std::to_string(i);
    std::string id = (i % 2 ? a_ : b_)->Add("away " + std::to_string(i), pw);
    expected_[id] = pw;
    ids.push_back(id);
  }
  for (int i = 0; i < 20; ++i) {
    a_->Edit(ids[i], "changed " + std::to_string(i), "pw-changed-" + std::to_string(i));
    expected_[ids[i]] = "pw-changed-" + std::to_string(i);
  }
  for (int i = 20; i < 30; ++i) {
    ASSERT_TRUE(b_->core().TrashEntry(ids[i]).has_value());
    expected_.erase(ids[i]);
  }
  ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
  c->ShiftClock(40 * 24 * 3600);
  c->Restart();
  EXPECT_TRUE(Eventually([&] { return Converged(all, expected_); }, 90s));
  Logins now = c->Snapshot();
  for (int i = 20; i < 30; ++i) EXPECT_TRUE(now[ids[i]].trashed);
  EXPECT_EQ(ConflictCopies(now), 0);
}

// When the Welcome can reach the new device neither directly nor by mail, the pairing fails and
// no device is recorded for it anywhere.
TEST_F(FaultsTest, UndeliveredWelcomeLeavesNoDevice) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  a->Add("one", "pw-one");
  b->Open();
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value());
  // beta's presence never gets through, so alpha knows no address for it, and the mailbox
  // refuses everything.
  ASSERT_TRUE(b->sync().ensureIdentity().has_value());
  svc_.Inject({.path = "/api/v1/sync/presence", .device = b->id(), .times = 0, .status = 500});
  svc_.Inject({.path = "/api/v1/sync/mailbox/put", .times = 0, .status = 500});
  app::JoinInput in;
  in.code = view->code;
  in.secret_key = view->secret_key;
  in.password = kPassword;
  ASSERT_TRUE(b->core().SyncJoinStart(in).has_value());
  ASSERT_TRUE(Eventually([&] {
    auto s = a->core().SyncPairStatus();
    return s && s->state == "failed";
  }, 60s));
  auto v = a->core().SyncView();
  for (const auto& d : v.devices) EXPECT_TRUE(d.this_device) << d.name;
  EXPECT_FALSE(v.paired);
  app::sync::Files files((a->dir() / "sync").string());
  EXPECT_FALSE(files.LoadPeers().contains(b->id()));
  // A later local step does not bring it back either.
  a->Add("two", "pw-two");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(files.LoadPeers().contains(b->id()));
  EXPECT_FALSE(a->core().SyncView().paired);
}

// The service answering that this computer was removed (403) is not believed: only the
// person's other devices say so, over their own streams. The refusal shows as a problem while
// it lasts; the computer keeps syncing directly, can still make a pairing code, and is back to
// normal once the service answers again. A real removal still ends sync there.
TEST_F(FaultsTest, ARefusalOfTheServiceEndsNothing) {
  PairTwo();
  const std::string bID = b_->id();
  auto refusals = [&] {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == "/api/v1/sync/presence" && r.status == 403 && r.Header("Elvarin-Device") == bID) ++n;
    return n;
  };
  svc_.Inject({.path = "/api/v1/sync/presence", .device = bID, .times = 0, .status = 403});
  ASSERT_TRUE(Eventually([&] { return refusals() >= 3; }, 60s));
  auto v = b_->core().SyncView();
  EXPECT_FALSE(v.removed);
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.tone, "problem");
  EXPECT_EQ(v.status,
            "The Elvarin server refused this computer. Elvarin will try again; until then, changes sync only directly "
            "between your devices.");
  AddOn(*a_, "while refused");
  EXPECT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }, 60s));
  svc_.ClearFaults();
  ASSERT_TRUE(Eventually([&] { return b_->core().SyncView().tone != "problem"; }, 60s))
      << b_->core().SyncView().status;
  EXPECT_FALSE(b_->core().SyncView().removed);
  auto code = b_->core().SyncPairStart(kPassword);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->state, "waiting");
  b_->core().SyncPairCancel();

  // Removed by alpha: beta is told so directly and stops.
  ASSERT_TRUE(a_->core().RemoveSyncDevice(bID).has_value());
  EXPECT_TRUE(Eventually([&] { return b_->core().SyncView().removed; }, 60s));
}

// A device record from another device whose id is not a device id, or not the id of its key,
// never becomes a peer, so it never names a file.
TEST_F(FaultsTest, DeviceRecordsCannotNameFiles) {
  PairTwo();
  auto other = syncwire::NewIdentity("other").value();
  struct Bad {
    std::string id;
    std::string ed;
  };
  const Bad bad[] = {
      {"../../../escaped", Base64Encode(other.EdPub())},
      {"aaaaaaaaaaaaaaaaaaaaaaaa", Base64Encode(other.EdPub())},  // a device id's form, another key
      {other.ID, "AAAA"},
  };
  app::sync::StateCallback write = [&](replica::State& state, app::sync::Time now) -> Status {
    for (const auto& b : bad) {
      replica::DeviceValue d;
      d.name = "intruder";
      d.ed25519 = b.ed;
      d.x25519 = Base64Encode(other.XPub());
      d.added = "2026-01-01T00:00:00Z";
      state.SetDevice(b.id, d, now);
    }
    return Ok();
  };
  ASSERT_TRUE(a_->sync().localStep(&write).has_value());
  AddOn(*a_, "after the records");
  ASSERT_TRUE(Eventually([&] { return Converged({a_.get(), b_.get()}, expected_); }));
  for (auto* d : {a_.get(), b_.get()}) {
    auto peers = app::sync::Files((d->dir() / "sync").string()).LoadPeers();
    for (const auto& b : bad) EXPECT_FALSE(peers.contains(b.id)) << d->name() << " " << b.id;
    EXPECT_EQ(d->core().SyncView().devices.size(), 2u);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "escaped.json"));
  EXPECT_FALSE(std::filesystem::exists(b_->dir() / "escaped.json"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("escaped"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace elvarin::devsync
