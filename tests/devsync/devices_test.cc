#include <gtest/gtest.h>

#include <set>

#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

TEST_F(DevicesTest, PairTwoByCodeAndConverge) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  std::string first = a->Add("first", "pw-first");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(first); }));
  std::string second = b->Add("second", "pw-second");
  EXPECT_TRUE(Eventually([&] { return a->Snapshot() == b->Snapshot() && a->Snapshot().contains(second); }));
}

// Device 2 is paired from device 1 by code, device 3 from device 2 by QR; all three edit at once,
// two of them the same login; one is restarted in the middle of its rounds; a device is removed.
TEST_F(DevicesTest, ThreeDevicesConvergeWithOneConflictCopyAndRemoval) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  auto c = MakeDevice("gamma");
  a->Open();
  a->CreateVault();
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 5; ++i) expected[a->Add("start " + std::to_string(i), "pw-start-" + std::to_string(i))] =
      "pw-start-" + std::to_string(i);
  const std::string shared = a->Add("shared", "pw-shared-0");
  b->Open();
  c->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  ASSERT_TRUE(PairByQR(*b, *c));
  std::vector<Device*> all{a.get(), b.get(), c.get()};
  ASSERT_TRUE(Eventually([&] { return Converged(all, expected); }, 60s));
  for (auto* d : all) EXPECT_EQ(d->core().SyncView().devices.size(), 3u) << d->name();

  // The same login on two devices while they cannot exchange: beta's sync is off meanwhile.
  ASSERT_TRUE(b->core().SetSyncOptions({.enabled = false}).has_value());
  a->Edit(shared, "shared by alpha", "pw-shared-a");
  b->Edit(shared, "shared by beta", "pw-shared-b");
  ASSERT_TRUE(b->core().SetSyncOptions({.enabled = true}).has_value());

  // Edits on all three at once, and beta restarted in the middle of it.
  std::mutex mu;
  std::vector<std::thread> writers;
  for (auto* d : {a.get(), b.get(), c.get()}) {
    writers.emplace_back([&, d] {
      for (int i = 0; i < 15; ++i) {
        std::string pw = "pw-" + d->name() + "-" + std::to_string(i);
        std::string id = d->Add(d->name() + " " + std::to_string(i), pw);
        std::lock_guard l(mu);
        expected[id] = pw;
      }
    });
    if (d == b.get()) {
      writers.back().join();
      writers.pop_back();
      b->Restart();
    }
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(Eventually([&] { return Converged(all, expected); }, 90s));
  Logins now = a->Snapshot();
  EXPECT_EQ(ConflictCopies(now), 1);
  std::set<std::string> titles;
  for (const auto& [id, l] : now) {
    if (l.title.starts_with("shared")) titles.insert(l.title + (l.trashed ? " [trash]" : ""));
  }
  EXPECT_TRUE(titles == std::set<std::string>({"shared by alpha", "shared by beta (older copy) [trash]"}) ||
              titles == std::set<std::string>({"shared by beta", "shared by alpha (older copy) [trash]"}))
      << ::testing::PrintToString(titles);

  // Removing gamma: it no longer receives what changes afterwards, and learns it was removed.
  const std::string gammaID = c->id();
  auto view = a->core().RemoveSyncDevice(gammaID);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->devices.size(), 2u);
  std::string after = a->Add("after removal", "pw-after-removal");
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(after); }, 60s));
  EXPECT_TRUE(Eventually([&] { return c->core().SyncView().removed; }, 60s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(c->Snapshot().contains(after));
  EXPECT_EQ(c->core().SyncView().status,
            "This computer was removed from sync on another of your devices. Its logins stay here, but they no "
            "longer sync.");
  for (auto* d : {a.get(), b.get()}) {
    auto v = d->core().SyncView();
    for (const auto& dev : v.devices) EXPECT_NE(dev.id, gammaID) << d->name();
  }
  std::vector<std::string> passwords;
  for (const auto& [id, pw] : expected) passwords.push_back(pw);
  for (auto* d : all) CheckDisk(*d, passwords);
}

// Each of two computers asked the service to knock the other (its change could not be dialled
// while the other was closed), and each took the other's knock in when it started. A knock makes
// the knocked computer dial every round, and the knocking one go round at the fast pace, so that
// the two get through to each other: once they have, and are in step, both go quiet again, well
// within the knocks' two minutes (an exchange that the other starts wakes a round, and a round
// that dialled back would wake the other's in turn, without pause).
TEST_F(DevicesTest, ComputersThatKnockedForEachOtherGoQuietOnceInStep) {
  // A knock is sent at most once a window: the window is short enough here that a knock either
  // computer sent while pairing (dialling the other before it listened) can be waited out, and
  // long enough that both knocks below still hold when the idle check ends.
  auto timing = FastTiming();
  timing.knock_window = 30s;
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->SetTiming(timing);
  b->SetTiming(timing);
  a->Open();
  a->CreateVault();
  std::map<std::string, std::string> expected = {{a->Add("first", "pw-first"), "pw-first"}};
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 60s));
  // The knocks a computer sent, and when it sent the last.
  auto knocks = [&](Device& d) {
    std::size_t n = 0;
    std::chrono::steady_clock::time_point last{};
    for (const auto& r : svc_.Requests()) {
      if (r.path != "/api/v1/sync/knock" || r.Header("Elvarin-Device") != d.id()) continue;
      ++n;
      last = std::max(last, r.at);
    }
    return std::pair{n, last};
  };
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    auto [before, last] = knocks(*from);
    if (before > 0) std::this_thread::sleep_until(last + timing.knock_window + 1s);
    to->Close();
    expected[from->Add("while " + to->name() + " was closed", "pw-" + from->name())] = "pw-" + from->name();
    ASSERT_TRUE(Eventually([&] { return knocks(*from).first > before; }, 30s)) << from->name() << " never knocked";
    to->Open();
    ASSERT_TRUE(to->core().VaultUnlock(kPassword).has_value());
    ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 60s)) << to->name();
  }
  ASSERT_TRUE(Eventually([&] {
    return a->core().SyncView().status == "Up to date" && b->core().SyncView().status == "Up to date";
  }, 30s)) << a->core().SyncView().status << " / " << b->core().SyncView().status;
  ExpectIdle({a.get(), b.get()}, " after the knocks");
}

}  // namespace
}  // namespace elvarin::devsync
