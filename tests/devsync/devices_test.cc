#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/devsync/device.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::devsync {
namespace {

bool SameEverywhere(const std::vector<Device*>& devices) {
  Logins first = devices[0]->Snapshot();
  if (first.empty()) return false;
  for (auto* d : devices) {
    if (d->Snapshot() != first) return false;
  }
  return true;
}

// Every expected login is there with its password on every device, and all devices agree.
bool Converged(const std::vector<Device*>& devices, const std::map<std::string, std::string>& expected) {
  if (!SameEverywhere(devices)) return false;
  Logins all = devices[0]->Snapshot();
  for (const auto& [id, pw] : expected) {
    auto it = all.find(id);
    if (it == all.end() || it->second.password != pw || it->second.trashed) return false;
  }
  return true;
}

int ConflictCopies(const Logins& logins) {
  int n = 0;
  for (const auto& [id, l] : logins) {
    if (l.title.ends_with(" (older copy)")) ++n;
  }
  return n;
}

// Only the vault file family, the settings and the sync folder's own files lie in a data folder,
// and no password appears in any of them in the clear.
void CheckDisk(Device& d, const std::vector<std::string>& passwords) {
  static const std::regex allowed(
      R"(^(settings\.json|vault\.elvarin(\.new|\.previous)?|vault\.before-adopted-unlock-[0-9-]+\.elvarin|)"
      R"(sync/(device\.json|config\.json|peers\.json|state\.sealed|outbox/[a-z2-7]{24}\.json|inbox/[0-9a-f]{24}\.json)|)"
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
  ASSERT_TRUE(b->core().SetSyncOptions({.enabled = false}).second.has_value());
  a->Edit(shared, "shared by alpha", "pw-shared-a");
  b->Edit(shared, "shared by beta", "pw-shared-b");
  ASSERT_TRUE(b->core().SetSyncOptions({.enabled = true}).second.has_value());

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
  auto [view, removed] = a->core().RemoveSyncDevice(gammaID);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(view.devices.size(), 2u);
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

}  // namespace
}  // namespace elvarin::devsync
