#include "core/replica/state.h"
#include "core/replica/test_values.h"

#include <gtest/gtest.h>

namespace elvarin::replica {
namespace {

using testing::at;
using testing::login;
using testing::setting;

State fresh(std::string dev) {
  State s;
  s.device = std::move(dev);
  return s;
}

TEST(StateEdit, SequenceVectorAndClock) {
  State s = fresh("a");
  const Meta& m1 = s.Edit("s/x", at(1000), setting("1"));
  EXPECT_EQ(m1.dot, (Dot{"a", 1}));
  EXPECT_EQ(m1.t, 1000u * 65536);
  // Same millisecond: the clock moves on by one.
  const Meta& m2 = s.Edit("s/y", at(1000), setting("2"));
  EXPECT_EQ(m2.t, 1000u * 65536 + 1);
  EXPECT_EQ(s.seq, 2u);
  EXPECT_EQ(s.vv, (VV{{"a", 2}}));
  // A clock from the future: later edits continue from it.
  s.Observe(5000u * 65536);
  s.Observe(10);
  EXPECT_EQ(s.Edit("s/x", at(2000), setting("3")).t, 5000u * 65536 + 1);
  EXPECT_EQ(s.records["s/x"].vv, (VV{{"a", 3}}));
}

TEST(StateDetect, EditsTombstonesAndUntouchedKinds) {
  State s = fresh("a");
  Snapshot snap{{"e/1", login("1", "Mail")}, {"s/theme", setting("dark")}, {"a/unlock", Value{}}};
  snap["a/unlock"].unlock = UnlockValue{};
  EXPECT_EQ(s.Detect(snap, at(1)), (std::vector<std::string>{"a/unlock", "e/1", "s/theme"}));
  auto seq = s.seq;
  auto clock = s.clock;
  EXPECT_TRUE(s.Detect(snap, at(2)).empty());
  EXPECT_EQ(s.seq, seq);
  EXPECT_EQ(s.clock, clock);

  // A removed login gets one tombstone; a removed setting or unlock material is left alone.
  Snapshot less{{"e/2", login("2", "New")}};
  EXPECT_EQ(s.Detect(less, at(3)), (std::vector<std::string>{"e/2", "e/1"}));
  EXPECT_EQ(s.records["e/1"].h, TombstoneHash());
  EXPECT_EQ(s.records["s/theme"].h, Hash(setting("dark")));
  EXPECT_TRUE(s.Detect(less, at(4)).empty());
  // It comes back under the same id.
  less["e/1"] = login("1", "Mail");
  EXPECT_EQ(s.Detect(less, at(5)), (std::vector<std::string>{"e/1"}));

  // The predicate exempts snapshot keys, but not the tombstone pass.
  Snapshot skip{{"e/9", login("9", "x")}};
  auto changed = s.DetectExcept(skip, at(6), [](const std::string& k, const Value&) { return k == "e/9"; });
  EXPECT_EQ(changed, (std::vector<std::string>{"e/1", "e/2"}));
}

TEST(StateOnlyValues, SetAndRead) {
  State s = fresh("a");
  DeviceValue d{"PC", "ed", "x", "t", false, ""};
  s.SetDevice("b", d, at(1));
  s.SetDevice("b", d, at(2));
  EXPECT_EQ(s.seq, 1u);
  d.removed = true;
  s.SetDevice("b", d, at(3));
  EXPECT_EQ(s.seq, 2u);
  s.SetMember("acc", MemberValue{"Ann", "owner", "", "", "t", false, false}, at(4));
  s.SetInvite("inv", InviteValue{"Bob", "c", "e", "v", false, ""}, at(5));
  s.SetShareDevice("sh", "dev1", ShareDeviceValue{"dev1", "n", "e", "x", false}, at(6));
  s.SetShareDevice("sh2", "dev2", ShareDeviceValue{"dev2", "n", "e", "x", false}, at(7));
  EXPECT_EQ(s.Devices().size(), 1u);
  EXPECT_TRUE(s.Devices().at("b").removed);
  EXPECT_EQ(s.Members().at("acc").name, "Ann");
  EXPECT_EQ(s.Invites().at("inv").to, "Bob");
  ASSERT_EQ(s.ShareDevices("sh").size(), 1u);
  EXPECT_TRUE(s.ShareDevices("sh").contains("dev1"));
  // State-only values come from the bookkeeping, never from the snapshot.
  auto v = s.CurrentValue("d/b", {});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->device->removed);
}

TEST(StateDelta, ListsWhatTheBaseLacks) {
  State s = fresh("a");
  Snapshot snap{{"e/1", login("1", "x")}, {"s/b", setting("1")}, {"s/a", setting("2")}};
  s.Detect(snap, at(1));
  Batch all = s.Delta({}, snap);
  ASSERT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.records[0].k, "e/1");
  EXPECT_EQ(all.records[1].k, "s/a");
  EXPECT_EQ(all.from, "a");
  EXPECT_EQ(all.sender, s.vv);
  EXPECT_TRUE(s.Delta(s.vv, snap).records.empty());
  // A content key absent from the snapshot that is not a tombstone is left out.
  snap.erase("s/a");
  EXPECT_EQ(s.Delta({}, snap).records.size(), 2u);
}

TEST(StatePeers, PendingAckedAndFork) {
  State s = fresh("a");
  EXPECT_FALSE(s.Pending("b"));
  s.Edit("s/x", at(1), setting("1"));
  EXPECT_TRUE(s.Pending("b"));
  s.Acked("b", s.vv);
  EXPECT_FALSE(s.Pending("b"));
  s.Acked("a", s.vv);
  EXPECT_FALSE(s.peers.contains("a"));

  State f = s.Fork("n");
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.peers, (std::map<std::string, VV>{{"a", s.vv}}));
  const Meta& m = f.Edit("s/x", at(2), setting("2"));
  EXPECT_EQ(m.dot, (Dot{"n", 1}));
  EXPECT_EQ(m.vv, (VV{{"a", 1}, {"n", 1}}));
  EXPECT_EQ(s.records["s/x"].vv, (VV{{"a", 1}}));
}

TEST(StateJSON, RoundTripAndForm) {
  State s = fresh("a");
  Value vault;
  vault.vault = VaultValue{"W", "a2V5", 7, "", 1, std::nullopt};
  s.Edit("v/w", at(1), vault);
  s.Acked("b", {{"b", 2}});
  auto j = EncodeState(s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->view(),
            std::string(R"({"format":1,"device":"a","seq":1,"clock":65536,"vv":{"a":1},"records":{"v/w":{"t":65536,"dot":{"d":"a","n":1},"vv":{"a":1},"h":")") +
                Hash(vault) +
                R"(","vault":{"name":"W","key":"a2V5","order":7,"key_gen":1}}},"peers":{"b":{"b":2}}})");
  auto back = DecodeState(j->view());
  ASSERT_TRUE(back.has_value());
  auto j2 = EncodeState(*back);
  ASSERT_TRUE(j2.has_value());
  EXPECT_EQ(j2->view(), j->view());
  EXPECT_FALSE(DecodeState(R"({"format":1,"format":1})").has_value());

  Batch b = s.Delta({}, {});
  auto bj = EncodeBatch(b);
  ASSERT_TRUE(bj.has_value());
  auto bb = DecodeBatch(bj->view());
  ASSERT_TRUE(bb.has_value());
  EXPECT_EQ(bb->records.size(), 1u);
  auto empty = EncodeBatch(Batch{1, "a", {}, {}, {}});
  EXPECT_EQ(empty->view(), R"({"format":1,"from":"a","base":{},"sender":{},"records":[]})");
}

// A start numbers on from a floor and keeps, as firm, the own number held before: what the
// device says it surely holds stays there until it is reset, across further starts, and is kept
// by the JSON form (absent when not set).
TEST(StateResume, SkipsNumbersAndKeepsWhatItSurelyHolds) {
  State s = fresh("a");
  s.Edit("s/x", at(1), setting("1"));
  s.Edit("s/y", at(2), setting("2"));
  s.vv["b"] = 7;
  EXPECT_EQ(s.Held(), s.vv);  // nothing skipped yet
  s.Resume(1000);
  EXPECT_EQ(s.seq, 1000u);
  EXPECT_EQ(s.Firm(), 2u);
  EXPECT_EQ(s.Edit("s/x", at(3), setting("3")).dot, (Dot{"a", 1001}));
  EXPECT_EQ(s.vv, (VV{{"a", 1001}, {"b", 7}}));
  EXPECT_EQ(s.Held(), (VV{{"a", 2}, {"b", 7}}));
  // A floor below seq moves nothing; a second start keeps the lower firm.
  s.Resume(5);
  EXPECT_EQ(s.seq, 1001u);
  EXPECT_EQ(s.Firm(), 2u);
  auto back = DecodeState(EncodeState(s)->view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->firm, std::optional<std::uint64_t>(2));
  EXPECT_EQ(back->Held(), s.Held());
  s.firm.reset();
  EXPECT_EQ(s.Held(), s.vv);
  EXPECT_EQ(std::string(EncodeState(s)->view()).find("firm"), std::string::npos);
  // A device with no change of its own holds none: its own number is left out.
  State n = fresh("n");
  n.vv["b"] = 3;
  n.Resume(50);
  n.Edit("s/x", at(1), setting("1"));
  EXPECT_EQ(n.Held(), (VV{{"b", 3}}));
}

}  // namespace
}  // namespace elvarin::replica
