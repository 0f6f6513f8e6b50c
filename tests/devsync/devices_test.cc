#include <gtest/gtest.h>

#include "tests/devsync/device.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::devsync {
namespace {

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

}  // namespace
}  // namespace elvarin::devsync
