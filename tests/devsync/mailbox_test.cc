// Pairing and changes through the mailbox alone, as two computers that never reach each other
// directly: a change mailed while the new device is still joining, a mailed change whose copy on
// the service is lost, a join cancelled and tried again with a new code, and a typed Secret Key
// of another vault. Real cores with the test sync service; the service's faults hold one
// device's calls where the order matters.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/syncwire/identity.h"
#include "core/syncwire/pairing.h"
#include "tests/devsync/device.h"
#include "tests/support/netns.h"

namespace elvarin::devsync {
namespace {

const std::string kList = "/api/v1/sync/mailbox/list";
const std::string kPresence = "/api/v1/sync/presence";
const std::string kDelete = "/api/v1/sync/mailbox/delete";
const std::string kKnock = "/api/v1/sync/knock";

// "state: message" once the join is done or failed (read once: the join is then dropped).
std::string Outcome(Device& d, std::chrono::milliseconds limit = 60s) {
  std::string last;
  Eventually([&] {
    auto s = d.core().SyncJoinStatus();
    last = s.state + ": " + s.message;
    return s.state == "done" || s.state == "failed" || s.state == "none";
  }, limit);
  return last;
}

// Each device in a network namespace of its own, reaching the one test sync service through a
// listener inside it: the devices never reach each other directly.
class MailboxTest : public DevicesTest {
 protected:
  Device* MailOnly(const std::string& name) {
    auto ns = std::make_unique<elvarin::testing::NetnsThread>();
    if (!ns->Problem().empty()) {
      skip_ = ns->Problem();
      return nullptr;
    }
    std::string base;
    ns->Run([&] { base = svc_.Listen("127.0.0.1"); });
    auto d = std::make_unique<Device>(tmp_.path() / name, name, base);
    auto t = FastTiming();
    t.mail_resend = 2s;
    t.knock_window = 1s;
    d->SetTiming(t);
    ns_[d.get()] = std::move(ns);
    devices_.push_back(std::move(d));
    return devices_.back().get();
  }
  // Runs fn where the device lives: whatever starts its loop or its node, or calls the service.
  void In(Device& d, const std::function<void()>& fn) { ns_.at(&d)->Run(fn); }
  void Open(Device& d) {
    In(d, [&] { d.Open(); });
  }
  Result<app::PairView> PairStart(Device& a) {
    std::optional<Result<app::PairView>> v;
    In(a, [&] { v = a.core().SyncPairStart(kPassword); });
    return std::move(*v);
  }
  std::string skip_;
  std::map<Device*, std::unique_ptr<elvarin::testing::NetnsThread>> ns_;
  std::vector<std::unique_ptr<Device>> devices_;  // closed before their namespaces go

  // Starts joining b with the code of the view, as typed.
  bool Typed(Device& b, const app::PairView& view, const std::string& secretKey = "") {
    app::JoinInput in;
    in.code = view.code;
    in.secret_key = secretKey.empty() ? view.secret_key : secretKey;
    in.password = kPassword;
    std::optional<Result<app::JoinView>> started;
    In(b, [&] { started = b.core().SyncJoinStart(in); });
    EXPECT_TRUE(started->has_value()) << (*started ? "" : started->error().message());
    return started->has_value();
  }
  // Requests to the path that the device made.
  std::size_t From(const std::string& path, const std::string& device) {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests()) {
      if (r.path == path && r.Header("Elvarin-Device") == device) ++n;
    }
    return n;
  }
  // Two devices paired through the mailbox, in step.
  void PairTwo(Device*& a, Device*& b, const std::string& suffix) {
    a = MailOnly("alpha" + suffix);
    b = MailOnly("beta" + suffix);
    if (!a || !b) GTEST_SKIP() << "This computer can't make network namespaces here: " << skip_;
    Open(*a);
    a->CreateVault();
    a->Add("first", "pw-first");
    Open(*b);
    auto view = PairStart(*a);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    ASSERT_TRUE(Typed(*b, *view));
    ASSERT_EQ(Outcome(*b), "done: ");
    ASSERT_TRUE(Eventually([&] { return SameEverywhere({a, b}); }, 60s));
    ASSERT_TRUE(Eventually([&] { return a->core().SyncView().status == "Up to date"; }, 60s))
        << a->core().SyncView().status;
  }
};

// The inviter mails the Welcome and, right after, a change; the new device fetches both before
// its join is finished. The change waits on the service and is taken in once the join is done;
// the inviter's pairing shows the new device as set up once it answers.
TEST_F(MailboxTest, ChangeMailedDuringTheJoinArrives) {
  auto a = MailOnly("alpha");
  auto b = MailOnly("beta");
  if (!a || !b) GTEST_SKIP() << "This computer can't make network namespaces here: " << skip_;
  Open(*a);
  a->CreateVault();
  const std::string first = a->Add("first", "pw-first");
  Open(*b);
  auto view = PairStart(*a);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_TRUE(Typed(*b, *view));
  const std::string bID = b->id();
  svc_.Inject({.path = kList, .device = bID, .times = 0, .status = 503});
  // alpha has mailed the Welcome once beta is its peer; then a change follows it.
  ASSERT_TRUE(Eventually([&] { return a->core().SyncView().paired; }, 60s));
  const std::string second = a->Add("second", "pw-second");
  ASSERT_TRUE(Eventually([&] {
    auto item = a->sync().files().Outbox(bID);
    return item && !item->uploaded.empty();
  }, 60s));
  EXPECT_EQ(a->core().SyncPairStatus().value().state, "waiting");
  svc_.ClearFaults();
  // alpha's mail goes from the service slowly from here on: once alpha has taken in beta's last
  // acknowledgement (and says "Up to date"), the rest of its round waits until the knocks below
  // are counted.
  svc_.Inject({.path = kDelete, .device = a->id(), .times = 0, .after = true, .delay = 5s});
  EXPECT_EQ(Outcome(*b), "done: ");
  EXPECT_TRUE(Eventually([&] {
    auto s = b->Snapshot();
    return s.contains(second) && s.at(second).password == "pw-second";
  })) << "the change mailed during the join never arrived";
  EXPECT_TRUE(b->Snapshot().contains(first));
  EXPECT_TRUE(Eventually([&] { return a->core().SyncView().status == "Up to date"; }))
      << a->core().SyncView().status;
  auto done = a->core().SyncPairStatus().value();
  EXPECT_EQ(done.state, "paired");
  EXPECT_EQ(done.device, "beta");
  EXPECT_GT(svc_.RequestCount("/api/v1/sync/mailbox/put"), 0u);

  // In step, neither asks the service to knock the other any more (a knock keeps both at the
  // fast pace, with a presence call every round), and both return to the normal pace.
  a->core().SyncPairCancel();
  ASSERT_TRUE(Eventually([&] { return b->core().SyncView().status == "Up to date"; })) << b->core().SyncView().status;
  const std::size_t fromA = From(kKnock, a->id()), fromB = From(kKnock, bID);
  const int rounds = a->Notified() + b->Notified();
  ASSERT_TRUE(Eventually([&] { return a->Notified() + b->Notified() >= rounds + 40; }, 60s));
  EXPECT_EQ(From(kKnock, a->id()), fromA) << "alpha knocked beta once they were in step";
  EXPECT_EQ(From(kKnock, bID), fromB) << "beta knocked alpha once they were in step";
}

// A change stays owed until the peer acknowledges it, however its copy on the service was lost:
// the service forgot everything, or the item alone went (as when it expires).
TEST_F(MailboxTest, ChangeLostOnTheServiceIsMailedAgain) {
  struct Case {
    const char* name;
    std::function<void(Device& a, const std::vector<std::string>& uploaded)> lose;
  };
  const Case cases[] = {
      {"the service forgot everything", [&](Device&, const std::vector<std::string>&) { svc_.Reset(); }},
      {"the item went",
       [&](Device& a, const std::vector<std::string>& uploaded) {
         auto id = syncwire::LoadIdentity((a.dir() / "sync/device.json").string());
         ASSERT_TRUE(id.has_value());
         auto as = httpclient::NewSyncServer(base_, id->Copy());
         ASSERT_TRUE(as->Delete(uploaded).has_value());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device* a = nullptr;
    Device* b = nullptr;
    PairTwo(a, b, "-" + std::to_string(n++));
    if (HasFatalFailure()) return;
    const std::string bID = b->id();
    b->Close();
    const std::string later = a->Add("later", "pw-later");
    std::vector<std::string> uploaded;
    ASSERT_TRUE(Eventually([&] {
      auto item = a->sync().files().Outbox(bID);
      if (item) uploaded = item->uploaded;
      return !uploaded.empty() && svc_.MailCount(bID) >= uploaded.size();
    }, 60s));
    c.lose(*a, uploaded);
    ASSERT_EQ(svc_.MailCount(bID), 0u);
    Open(*b);
    ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
    EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(later); }, 60s))
        << "the lost change was never mailed again";
    EXPECT_TRUE(Eventually([&] { return a->core().SyncView().status == "Up to date"; }))
        << a->core().SyncView().status;
  }
}

// A new device with nothing of its own to send, set up by mail (also with the mailbox turned off
// for changes, when the Welcome is the only mail): the inviting device shows it as set up from
// what it did once its join was done, not as one that didn't finish setting up; also when the new
// device stopped before its acknowledgement of the join could be mailed, and sends it once started
// again.
TEST_F(MailboxTest, JoinWithNothingToSendShowsAsSetUp) {
  struct Case {
    const char* name;
    bool mailbox;
    bool stopBeforeAck;
  };
  const Case cases[] = {
      {"mailbox on", true, false},
      {"mailbox off", false, false},
      {"mailbox off, stopped before the acknowledgement went", false, true},
      {"mailbox on, stopped before the acknowledgement went", true, true},
  };
  const std::string kPut = "/api/v1/sync/mailbox/put";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = "-" + std::to_string(++n);
    Device* a = MailOnly("alpha" + suffix);
    Device* b = MailOnly("beta" + suffix);
    if (!a || !b) GTEST_SKIP() << "This computer can't make network namespaces here: " << skip_;
    Open(*a);
    a->CreateVault();
    a->Add("first", "pw-first");
    if (!c.mailbox) {
      app::SyncOptions o;
      o.mailbox = false;
      std::optional<Result<app::SyncView>> set;
      In(*a, [&] { set = a->core().SetSyncOptions(o); });
      ASSERT_TRUE(set->has_value()) << set->error().message();
    }
    Open(*b);
    auto view = PairStart(*a);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    const std::string aID = a->id();
    ASSERT_FALSE(aID.empty());
    // The service takes no mail for alpha (only the new device mails it) until beta has stopped.
    if (c.stopBeforeAck) svc_.Inject({.path = kPut, .body_has = aID, .times = 0, .status = 503});
    ASSERT_TRUE(Typed(*b, *view));
    ASSERT_EQ(Outcome(*b), "done: ");
    if (c.stopBeforeAck) {
      ASSERT_TRUE(Eventually([&] {
        for (const auto& r : svc_.Requests())
          if (r.path == kPut && r.body.find(aID) != std::string::npos) return true;
        return false;
      }, 60s)) << "the acknowledgement was never tried";
      b->Close();
      svc_.ClearFaults();
      EXPECT_EQ(a->core().SyncPairStatus().value().state, "waiting");
      Open(*b);
      ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
    }
    std::string last;
    EXPECT_TRUE(Eventually([&] {
      auto v = a->core().SyncPairStatus().value();
      last = v.state + ": " + v.message;
      return v.state == "paired";
    }, 60s)) << last;
    a->ShiftClock(13 * 60);
    auto v = a->core().SyncPairStatus().value();
    EXPECT_EQ(v.state, "paired") << v.message;
    EXPECT_EQ(v.device, "beta" + suffix);
    a->ShiftClock(0);
  }
}

// A locked computer calls the service and fetches its mail, but takes nothing in (and
// acknowledges nothing) until it is unlocked. A change mailed to it is mailed again ever more
// rarely while it stays locked, not each time the resend wait has passed again; once unlocked it
// has the change, and the two are in step.
TEST_F(MailboxTest, ResendsToALockedComputerThinOut) {
  Device* a = nullptr;
  Device* b = nullptr;
  PairTwo(a, b, "");
  if (HasFatalFailure()) return;
  const std::string aID = a->id(), bID = b->id();
  const std::string kPut = "/api/v1/sync/mailbox/put";
  auto batches = [&] {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == kPut && r.Header("Elvarin-Device") == aID && r.body.find(bID) != std::string::npos) ++n;
    return n;
  };
  b->core().Lock();
  const std::size_t before = batches();
  const std::string later = a->Add("later", "pw-later");
  ASSERT_TRUE(Eventually([&] { return batches() > before; }, 60s)) << "the change was never mailed";
  const std::size_t mailed = batches();
  // beta goes on calling the service, locked, for 40 seconds of the service's clock (twenty
  // times the resend wait of these tests), and alpha sees it.
  const std::int64_t from = svc_.Device(bID)->last_seen;
  const std::int64_t span = 40;
  ASSERT_TRUE(Eventually([&] { return svc_.Device(bID)->last_seen >= from + span; }, 120s));
  const std::size_t aPresence = From(kPresence, aID);
  ASSERT_TRUE(Eventually([&] { return From(kPresence, aID) >= aPresence + 2; }, 60s));
  const std::size_t again = batches() - mailed;
  // Waits of 2, 4, 8 and 16 seconds fit into 40 seconds; a fifth would need 62.
  EXPECT_LE(again, 5u) << "the change was mailed again each time the wait had passed";
  const double hours = static_cast<double>(span) * 600 / 2 / 3600;  // at the real wait of 600 seconds
  std::printf("mailed again %zu times while the locked computer called the service for %lld s (%.1f hours "
              "at the real wait): %.1f a simulated hour\n",
              again, static_cast<long long>(span), hours, static_cast<double>(again) / hours);
  RecordProperty("resends", static_cast<int>(again));

  ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(later); }, 60s));
  EXPECT_TRUE(Eventually([&] { return a->core().SyncView().status == "Up to date"; }, 60s))
      << a->core().SyncView().status;
}

// The new device goes Back while "Setting up…" (its Welcome is on the service by then) and
// tries again with a new code: the first Welcome is skipped, not taken as a forgery, and the
// inviter never showed the cancelled join as set up.
TEST_F(MailboxTest, RetryAfterACancelledJoinTakesItsOwnWelcome) {
  auto a = MailOnly("alpha");
  auto b = MailOnly("beta");
  if (!a || !b) GTEST_SKIP() << "This computer can't make network namespaces here: " << skip_;
  Open(*a);
  a->CreateVault();
  const std::string first = a->Add("first", "pw-first");
  Open(*b);
  auto view = PairStart(*a);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  const std::string aID = a->id();
  ASSERT_TRUE(Typed(*b, *view));
  const std::string bID = b->id();
  svc_.Inject({.path = kList, .device = bID, .times = 0, .status = 503});
  ASSERT_TRUE(Eventually([&] { return a->core().SyncView().paired; }, 60s));  // the Welcome is mailed
  b->core().SyncJoinCancel();
  EXPECT_EQ(a->core().SyncPairStatus().value().state, "waiting");
  // Past the code's ten minutes, the pairing still waits for the device it set up, but the code
  // and the Secret Key are no longer shown.
  a->ShiftClock(11 * 60);
  auto late = a->core().SyncPairStatus().value();
  EXPECT_EQ(late.state, "waiting");
  EXPECT_EQ(late.code, "");
  EXPECT_EQ(late.secret_key, "");
  EXPECT_TRUE(!late.qr || late.qr->size == 0);
  a->ShiftClock(13 * 60);  // the new device never answered
  auto gaveUp = a->core().SyncPairStatus().value();
  EXPECT_EQ(gaveUp.state, "failed");
  EXPECT_EQ(gaveUp.message, "“beta” didn’t finish setting up. Make a new code to try again.");
  a->ShiftClock(0);

  // The second attempt: alpha does not see the new claim until beta has dealt with the first
  // Welcome.
  view = PairStart(*a);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  svc_.Inject({.path = kPresence, .device = aID, .times = 0, .status = 503});
  svc_.Inject({.path = kList, .device = bID, .times = 0, .status = 503});
  ASSERT_TRUE(Typed(*b, *view));
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    auto s = b->core().SyncJoinStatus();
    seen = s.state + ": " + s.message;
    return s.state == "waiting";
  }, 60s)) << seen;
  svc_.ClearFaults();
  svc_.Inject({.path = kPresence, .device = aID, .times = 0, .status = 503});
  EXPECT_TRUE(Eventually([&] { return From(kDelete, bID) > 0; }, 60s))
      << "the first Welcome was not put aside";
  EXPECT_EQ(b->core().SyncJoinStatus().state, "waiting");
  svc_.ClearFaults();
  EXPECT_EQ(Outcome(*b), "done: ");
  EXPECT_TRUE(b->Snapshot().contains(first));
  EXPECT_TRUE(Eventually([&] { return a->core().SyncPairStatus().value().state == "paired"; }));
}

// A code typed with the Secret Key of another vault: the service gives the code out, the inviter
// finds that the claim's proof fails, and both devices say so at once.
TEST_F(MailboxTest, ClaimWithAnotherVaultsSecretKeyIsRefusedAtOnce) {
  auto other = MakeDevice("other");
  other->Open(false);
  other->CreateVault();
  const std::string otherKey(other->core().EmergencyKit(kPassword).value().secret_key.view());
  other->Close();

  auto a = MailOnly("alpha");
  auto b = MailOnly("beta");
  if (!a || !b) GTEST_SKIP() << "This computer can't make network namespaces here: " << skip_;
  Open(*a);
  a->CreateVault();
  Open(*b);
  auto view = PairStart(*a);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_NE(otherKey, view->secret_key);
  ASSERT_TRUE(Typed(*b, *view, otherKey));
  EXPECT_EQ(Outcome(*b), "failed: " + std::string(app::sync::kWrongKeyJoinText));
  EXPECT_FALSE(b->core().Store().Exists());
  auto v = a->core().SyncPairStatus().value();
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.message, app::sync::kWrongKeyPairText);
  EXPECT_TRUE(v.code.empty());
}

// A computer whose sync keys were damaged is set up again by mail alone: the other device makes
// a code, the computer with new keys types it and keeps its vault, and the two are in step again,
// the old keys' device gone from the other's list.
TEST_F(MailboxTest, SetUpAgainByMail) {
  Device* a = nullptr;
  Device* b = nullptr;
  PairTwo(a, b, "");
  if (HasFatalFailure()) return;
  const std::string oldID = a->id();
  a->Close();
  elvarin::testing::WriteFile(a->dir() / "sync/device.json", "{\"version\":1,");
  Open(*a);
  ASSERT_TRUE(a->core().VaultUnlock(kPassword).has_value());
  const std::string onA = a->Add("made on alpha", "pw-alpha");
  const std::string onB = b->Add("made on beta", "pw-beta");
  const auto started = std::chrono::steady_clock::now();
  auto view = PairStart(*b);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_TRUE(Typed(*a, *view));
  ASSERT_EQ(Outcome(*a), "done: ");
  EXPECT_NE(a->id(), oldID);
  EXPECT_TRUE(Eventually([&] {
    return SameEverywhere({a, b}) && a->Snapshot().contains(onB) && b->Snapshot().contains(onA);
  }, 60s)) << "alpha " << a->Snapshot().size() << ", beta " << b->Snapshot().size();
  const auto synced = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] {
    auto v = b->core().SyncView();
    return v.status == "Up to date" && v.devices.size() == 2 && a->core().SyncView().status == "Up to date";
  }, 60s)) << "beta: " << b->core().SyncView().status << "; alpha: " << a->core().SyncView().status;
  std::printf("set up again by mail: in step %lld ms after the code was typed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(synced - started).count()));
}

// Beta's whole data folder put back from a copy taken earlier, over the mailbox only: both catch
// up as over a direct connection.
TEST_F(MailboxTest, AFolderPutBackFromACopyCatchesUp) {
  Device *a = nullptr, *b = nullptr;
  PairTwo(a, b, "");
  if (!a || !b) return;
  std::map<std::string, std::string> expected;
  for (const auto& [id, l] : a->Snapshot()) expected[id] = l.password;
  auto open = [&](Device& d) {
    Open(d);
    ASSERT_TRUE(d.core().VaultUnlock(kPassword).has_value());
  };
  ExpectPutBackCatchesUp(*a, *b, tmp_.path() / "beta copy", open, expected, "mailbox only");
}

}  // namespace
}  // namespace elvarin::devsync
