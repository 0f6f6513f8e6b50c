// Devices that cannot reach each other at all: each in a network namespace of its own made by
// the test, with only a loopback interface, each reaching the one test sync web service through
// a listener inside its namespace. Pairing and every change travel through the mailbox.
#include <gtest/gtest.h>

#include "tests/devsync/device.h"
#include "tests/support/netns.h"

namespace elvarin::devsync {
namespace {

TEST(NamespacesTest, DevicesApartSyncThroughTheMailbox) {
  elvarin::testing::TempDir tmp;
  elvarin::testing::TestSyncService svc;
  const char* names[] = {"alpha", "beta", "gamma"};
  std::vector<std::unique_ptr<elvarin::testing::NetnsThread>> ns;
  std::vector<std::unique_ptr<Device>> dev;
  for (int i = 0; i < 3; ++i) {
    ns.push_back(std::make_unique<elvarin::testing::NetnsThread>());
    if (!ns.back()->Problem().empty())
      GTEST_SKIP() << "This computer can't make network namespaces here: " << ns.back()->Problem();
    std::string base;
    ns.back()->Run([&] { base = svc.Listen("127.0.0.1"); });
    dev.push_back(std::make_unique<Device>(tmp.path() / names[i], names[i], base));
    ns.back()->Run([&] { dev.back()->Open(); });
  }
  Device& a = *dev[0];
  std::map<std::string, std::string> expected;
  ns[0]->Run([&] {
    a.CreateVault();
    expected[a.Add("first", "pw-first")] = "pw-first";
  });
  auto pair = [&](int from, int to) {
    std::optional<app::PairView> view;
    ns[from]->Run([&] {
      auto v = dev[from]->core().SyncPairStart(kPassword);
      ASSERT_TRUE(v.has_value()) << v.error().message();
      view = std::move(*v);
    });
    ASSERT_TRUE(view);
    ns[to]->Run([&] {
      app::JoinInput in;
      in.code = view->code;
      in.secret_key = view->secret_key;
      in.password = kPassword;
      auto s = dev[to]->core().SyncJoinStart(in);
      ASSERT_TRUE(s.has_value()) << s.error().message();
    });
    std::string last;
    Eventually([&] {
      auto s = dev[to]->core().SyncJoinStatus();
      last = s.state + ": " + s.message;
      return s.state == "done" || s.state == "failed" || s.state == "none";
    }, 90s);
    ASSERT_EQ(last, "done: ");
  };
  pair(0, 1);
  pair(1, 2);
  std::vector<Device*> all{dev[0].get(), dev[1].get(), dev[2].get()};
  ASSERT_TRUE(Eventually([&] { return Converged(all, expected); }, 90s));

  // A conflict and edits on all three.
  const std::string shared = expected.begin()->first;
  ns[1]->Run([&] { ASSERT_TRUE(dev[1]->core().SetSyncOptions({.enabled = false}).has_value()); });
  ns[0]->Run([&] { a.Edit(shared, "first by alpha", "pw-first-a"); });
  ns[1]->Run([&] { dev[1]->Edit(shared, "first by beta", "pw-first-b"); });
  ns[1]->Run([&] { ASSERT_TRUE(dev[1]->core().SetSyncOptions({.enabled = true}).has_value()); });
  expected.erase(shared);
  for (int i = 0; i < 3; ++i) {
    ns[i]->Run([&] {
      for (int k = 0; k < 5; ++k) {
        std::string pw = std::string("pw-") + names[i] + std::to_string(k);
        expected[dev[i]->Add(std::string(names[i]) + " " + std::to_string(k), pw)] = pw;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return Converged(all, expected) && ConflictCopies(a.Snapshot()) == 1; }, 120s));
  EXPECT_GT(svc.RequestCount("/api/v1/sync/mailbox/put"), 0u);
  // Nothing waits on the service once everything was taken in.
  EXPECT_TRUE(Eventually([&] {
    for (auto* d : all) {
      if (svc.MailCount(d->id()) != 0) return false;
    }
    return true;
  }, 60s));
  std::vector<std::string> passwords;
  for (const auto& [id, pw] : expected) passwords.push_back(pw);
  for (int i = 0; i < 3; ++i) ns[i]->Run([&] { CheckDisk(*dev[i], passwords); });
}

}  // namespace
}  // namespace elvarin::devsync
