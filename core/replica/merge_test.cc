#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/replica/state.h"
#include "core/replica/test_values.h"

namespace elvarin::replica {
namespace {

using testing::at;
using testing::login;
using testing::setting;

// One device: its state and its vault content as a snapshot.
struct Device {
  State state;
  Snapshot snap;
  explicit Device(std::string id) { state.device = std::move(id); }
  void set(const std::string& key, Value v, std::int64_t ms) {
    snap[key] = std::move(v);
    state.Detect(snap, at(ms));
  }
  void erase(const std::string& key, std::int64_t ms) {
    snap.erase(key);
    state.Detect(snap, at(ms));
  }
  Batch deltaFor(const Device& peer) const { return state.Delta(peer.state.vv, snap); }
  MergeResult receive(const Device& from, std::int64_t ms = 100000) {
    return state.Merge(from.deltaFor(*this), snap, at(ms));
  }
};

std::string encoded(const State& s) { return std::string(EncodeState(s)->view()); }

TEST(Merge, SameBatchTwiceChangesNothing) {
  Device a("a"), b("b");
  a.set("s/theme", setting("dark"), 1);
  a.set("e/1", login("1", "Mail"), 2);
  Batch batch = a.deltaFor(b);
  auto first = b.state.Merge(batch, b.snap, at(10));
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.complete);
  std::string after = encoded(b.state);
  Snapshot snap = b.snap;
  auto second = b.state.Merge(batch, b.snap, at(11));
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(encoded(b.state), after);
  EXPECT_EQ(b.snap, snap);
  EXPECT_EQ(b.state.peers.at("a"), a.state.vv);
}

TEST(Merge, CoveredRecordStillRaisesTheClock) {
  Device a("a"), b("b");
  a.set("s/x", setting("1"), 1);
  b.receive(a);
  Batch batch = a.deltaFor(Device("c"));
  batch.records[0].t = 999ull * 65536 * 65536;
  b.state.Merge(batch, b.snap, at(2));
  EXPECT_EQ(b.state.clock, 999ull * 65536 * 65536);
}

TEST(Merge, TieBreaks) {
  // Equal clocks: the larger device id wins, on both sides.
  Device a("a"), z("z");
  a.set("s/x", setting("from a"), 5);
  z.set("s/x", setting("from z"), 5);
  Batch from_a = a.deltaFor(z), from_z = z.deltaFor(a);
  a.state.Merge(from_z, a.snap, at(6));
  z.state.Merge(from_a, z.snap, at(6));
  EXPECT_EQ(*a.snap["s/x"].setting, "from z");
  EXPECT_EQ(*z.snap["s/x"].setting, "from z");

  // Equal clocks and device ids: the higher sequence number wins.
  State s;
  s.device = "q";
  Snapshot snap{{"s/x", setting("mine")}};
  s.records["s/x"] = MakeMeta(7, Dot{"d", 1}, {{"d", 1}}, snap["s/x"]);
  Batch b{1, "d", {}, {}, {Record{"s/x", 7, Dot{"d", 2}, {{"d", 2}, {"e", 1}}, setting("theirs")}}};
  b.records[0].vv.erase("d");
  b.records[0].vv["d"] = 2;
  // Make the two versions concurrent: each holds a change the other lacks.
  s.records["s/x"].vv["f"] = 1;
  s.Merge(b, snap, at(1));
  EXPECT_EQ(*snap["s/x"].setting, "theirs");
}

TEST(Merge, EditAgainstDeletionKeepsAnOlderCopy) {
  Device a("a"), b("b");
  a.set("e/1", login("1", "Mail"), 1);
  b.receive(a);
  a.set("e/1", login("1", "Mail edited"), 1000);  // the edit
  b.erase("e/1", 2000);                           // the later deletion wins
  auto res = b.receive(a, 3000);
  EXPECT_EQ(res.copies, 1);
  EXPECT_FALSE(b.snap.contains("e/1"));
  std::string copy_key = "e/" + CopyID("e/1", "a", a.state.records["e/1"].dot.n);
  ASSERT_TRUE(b.snap.contains(copy_key));
  const EntryValue& copy = *b.snap[copy_key].entry;
  EXPECT_EQ(copy.entry.title, "Mail edited (older copy)");
  EXPECT_EQ(copy.vault, "default");
  ASSERT_TRUE(copy.trashed.has_value());
  // Dated when this device made it, by its own clock.
  EXPECT_EQ(copy.trashed->deleted, RFC3339(at(3000)));
  EXPECT_FALSE(copy.trashed->from.has_value());

  // The other side resolves the same way and ends with the same content.
  a.receive(b, 4000);
  b.receive(a, 5000);
  EXPECT_EQ(a.snap, b.snap);
  EXPECT_FALSE(a.snap.contains("e/1"));
}

TEST(Merge, NoCopyWhenTheEditWinsOrTheLoginsAgree) {
  Device a("a"), b("b");
  a.set("e/1", login("1", "Mail"), 1);
  b.receive(a);
  b.erase("e/1", 1000);
  a.set("e/1", login("1", "Mail edited"), 2000);  // the edit is later and wins
  auto res = b.receive(a, 3000);
  EXPECT_EQ(res.copies, 0);
  EXPECT_EQ(b.snap["e/1"].entry->entry.title, "Mail edited");

  Device c("c"), d("d");
  c.set("e/2", login("2", "Same"), 1);
  d.receive(c);
  Value moved = login("2", "Same", "work");
  moved.entry->entry.modified = "later";
  c.set("e/2", moved, 10);
  Value touched = login("2", "Same");
  touched.entry->entry.modified = "other";
  d.set("e/2", touched, 20);
  EXPECT_EQ(d.receive(c).copies, 0);
  EXPECT_EQ(c.receive(d).copies, 0);
}

TEST(Merge, CopyOfACopyKeepsOneSuffix) {
  Device a("a"), b("b");
  a.set("e/1", login("1", "Mail (older copy)"), 1);
  b.receive(a);
  a.set("e/1", login("1", "Mail (older copy)", "w"), 10);
  Value changed = login("1", "Other (older copy)");
  b.set("e/1", changed, 20);
  b.receive(a, 30);
  int copies = 0;
  for (const auto& [k, v] : b.snap)
    if (k != "e/1" && v.entry) {
      ++copies;
      EXPECT_EQ(v.entry->entry.title, "Mail (older copy)");
      EXPECT_EQ(v.entry->vault, "w");
    }
  EXPECT_EQ(copies, 1);
}

TEST(Merge, OneWayFacts) {
  // A removed device stays removed when a later rename wins.
  Device a("a"), b("b");
  DeviceValue dev{"PC", "e", "x", "t", false, ""};
  a.state.SetDevice("p", dev, at(1));
  b.receive(a);
  dev.removed = true;
  a.state.SetDevice("p", dev, at(10));
  DeviceValue renamed{"New name", "e", "x", "t", false, ""};
  b.state.SetDevice("p", renamed, at(20));
  b.receive(a);
  a.receive(b);
  for (Device* d : {&a, &b}) {
    EXPECT_EQ(d->state.Devices().at("p").name, "New name");
    EXPECT_TRUE(d->state.Devices().at("p").removed);
  }

  // The higher key generation wins over a later clock; a deleted vault stands as it is.
  Value v1;
  v1.vault = VaultValue{"W", "a2V5MQ==", 1, "", 0, std::nullopt};
  Device c("c"), d("d");
  c.set("v/w", v1, 1);
  d.receive(c);
  Value newer_key = v1;
  newer_key.vault->key = "a2V5Mg==";
  newer_key.vault->key_gen = 2;
  c.set("v/w", newer_key, 10);
  Value renamed_vault = v1;
  renamed_vault.vault->name = "Work";
  renamed_vault.vault->key_gen = 1;
  d.set("v/w", renamed_vault, 20);
  d.receive(c);
  c.receive(d);
  for (Device* x : {&c, &d}) {
    EXPECT_EQ(x->snap["v/w"].vault->name, "Work");
    EXPECT_EQ(x->snap["v/w"].vault->key, "a2V5Mg==");
    EXPECT_EQ(x->snap["v/w"].vault->key_gen, 2u);
  }
  EXPECT_EQ(Sticky(renamed_vault, [&] {
              Value del = newer_key;
              del.vault->deleted = "t";
              return del;
            }()),
            renamed_vault);

  // Two keys of one generation: the same one stands whichever side wins.
  Value k1 = newer_key, k2 = newer_key;
  k2.vault->key = "a2V5Mw==";
  EXPECT_EQ(Sticky(k1, k2).vault->key, "a2V5Mw==");
  EXPECT_EQ(Sticky(k2, k1).vault->key, "a2V5Mw==");

  // The higher signature count survives.
  Value pk;
  pk.passkey = PasskeyValue{"default", Passkey{}};
  pk.passkey->passkey.id = "k";
  pk.passkey->passkey.sign_count = 5;
  Value pk2 = pk;
  pk2.passkey->passkey.sign_count = 9;
  pk2.passkey->passkey.user_name = "x";
  EXPECT_EQ(Sticky(pk, pk2).passkey->passkey.sign_count, 9u);
  EXPECT_EQ(Sticky(pk2, pk), pk2);

  // Members and invites.
  Value m1, m2;
  m1.member = MemberValue{"A", "member", "", "", "t", false, false};
  m2.member = MemberValue{"B", "member", "", "", "t", false, true};
  EXPECT_TRUE(Sticky(m1, m2).member->left);
  EXPECT_EQ(Sticky(m1, m2).member->name, "A");
  Value i1, i2;
  i1.invite = InviteValue{"x", "c", "e", "v", false, ""};
  i2.invite = InviteValue{"x", "c", "e", "v", true, "acc"};
  EXPECT_TRUE(Sticky(i1, i2).invite->revoked);
  EXPECT_EQ(Sticky(i1, i2).invite->member, "acc");
  Value i3 = i2;
  i3.invite->member = "abc";
  EXPECT_EQ(Sticky(i2, i3).invite->member, "abc");
  EXPECT_EQ(Sticky(i3, i2).invite->member, "abc");
}

TEST(Merge, UnlockAndIncompleteBase) {
  Device a("a"), b("b");
  Value u;
  u.unlock = UnlockValue{19456, 2, 1, "s", "i", "k", "EV1"};
  a.set("a/unlock", u, 1);
  EXPECT_TRUE(b.receive(a).unlock);

  // A batch computed against a base that b does not hold yet.
  Device c("c"), d("d");
  c.set("s/1", setting("1"), 1);
  c.set("s/2", setting("2"), 2);
  Batch partial = c.state.Delta(VV{{"c", 1}, {"x", 5}}, c.snap);
  auto res = d.state.Merge(partial, d.snap, at(3));
  EXPECT_TRUE(res.changed);
  EXPECT_FALSE(res.complete);
  // d holds c's second change but not its first: its vector claims neither, so that what it
  // tells c of itself makes c send the first again.
  EXPECT_EQ(d.state.vv, VV{});
  EXPECT_FALSE(d.snap.contains("s/1"));
  EXPECT_EQ(d.state.peers.at("c"), c.state.vv);
  EXPECT_TRUE(d.state.Merge(c.state.Delta(d.state.vv, c.snap), d.snap, at(4)).complete);
  EXPECT_EQ(d.state.vv, c.state.vv);
  EXPECT_TRUE(d.snap.contains("s/1"));

  // A conflict copy made while merging such a batch is the merging device's own change: its
  // number stays in the vector.
  Device e("e"), f("f");
  e.set("e/1", login("1", "Mail"), 1);
  f.receive(e);
  e.set("e/1", login("1", "Mail on e"), 2);
  f.set("e/1", login("1", "Mail on f"), 3);
  auto copied = e.state.Merge(f.state.Delta(VV{{"e", 2}, {"x", 5}}, f.snap), e.snap, at(4));
  EXPECT_FALSE(copied.complete);
  EXPECT_EQ(copied.copies, 1);
  EXPECT_EQ(e.state.vv, (VV{{"e", 3}}));
}

TEST(Merge, InvalidRecordsAreDroppedOneByOne) {
  Device b("b");
  Batch batch{1, "a", {}, {{"a", 2}}, {}};
  batch.records.push_back(Record{"v/x", 1, Dot{"a", 1}, {{"a", 1}}, Value::Tombstone()});
  batch.records.push_back(Record{"s/y", 2, Dot{"a", 2}, {{"a", 2}}, setting("ok")});
  auto res = b.state.Merge(batch, b.snap, at(1));
  EXPECT_TRUE(res.changed);
  EXPECT_FALSE(b.snap.contains("v/x"));
  EXPECT_EQ(*b.snap["s/y"].setting, "ok");
}

// ---- Properties -----------------------------------------------------------------------------

// Random edits on a small key space, with clocks that often tie.
void randomEdit(Device& d, std::mt19937& rng, std::int64_t& now) {
  now += rng() % 3;
  int key = static_cast<int>(rng() % 4);
  std::string tag = d.state.device + std::to_string(rng() % 1000);
  switch (rng() % 7) {
    case 0:
    case 1:
      d.set("s/" + std::to_string(key), setting(tag), now);
      break;
    case 2:
      d.set("e/" + std::to_string(key), login(std::to_string(key), tag, rng() % 2 ? "default" : "w"), now);
      break;
    case 3:
      d.erase("e/" + std::to_string(key), now);
      break;
    case 4: {
      Value pk;
      pk.passkey = PasskeyValue{"default", Passkey{}};
      pk.passkey->passkey.id = std::to_string(key);
      pk.passkey->passkey.sign_count = rng() % 50;
      pk.passkey->passkey.user_name = tag;
      d.set("k/" + std::to_string(key), pk, now);
      break;
    }
    case 5: {
      Value v;
      v.vault = VaultValue{tag, "a2V5" + std::to_string(rng() % 3), 1, "", rng() % 4, std::nullopt};
      d.set("v/" + std::to_string(key), v, now);
      break;
    }
    default: {
      DeviceValue dv{tag, "e", "x", "t", rng() % 3 == 0, ""};
      d.state.SetDevice(std::to_string(key), dv, at(now));
      break;
    }
  }
}

TEST(MergeProperty, AnyOrderOfBatchesGivesTheSameContent) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Device> senders;
    for (const char* id : {"a", "b", "c"}) senders.emplace_back(id);
    std::int64_t now = 1000;
    // Some shared history, then concurrent edits.
    randomEdit(senders[0], rng, now);
    for (int i = 1; i < 3; ++i) senders[i].receive(senders[0]);
    for (int round = 0; round < 6; ++round)
      for (auto& s : senders) randomEdit(s, rng, now);

    Device base("r");
    base.receive(senders[0]);
    std::vector<Batch> batches;
    for (const auto& s : senders) {
      // Full batches and batches against the receiver's base, split in two halves.
      Batch b = s.deltaFor(base);
      Batch half = b;
      half.records.resize(b.records.size() / 2);
      batches.push_back(half);
      batches.push_back(b);
    }
    std::vector<std::size_t> order(batches.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

    std::optional<Snapshot> want;
    std::optional<std::map<std::string, DeviceValue>> want_devices;
    for (int perm = 0; perm < 8; ++perm) {
      std::shuffle(order.begin(), order.end(), rng);
      Device r = base;
      for (std::size_t i : order) r.state.Merge(batches[i], r.snap, at(50000));
      // Merging everything again is idempotent.
      std::string once = encoded(r.state);
      Snapshot snap_once = r.snap;
      for (std::size_t i : order) EXPECT_FALSE(r.state.Merge(batches[i], r.snap, at(60000)).changed);
      EXPECT_EQ(encoded(r.state), once);
      EXPECT_EQ(r.snap, snap_once);
      if (!want) {
        want = r.snap;
        want_devices = r.state.Devices();
      } else {
        EXPECT_EQ(r.snap, *want) << "seed " << seed;
        EXPECT_EQ(r.state.Devices(), *want_devices) << "seed " << seed;
      }
    }
  }
}

TEST(MergeProperty, DevicesThatExchangeEverythingAgree) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed * 7919);
    std::vector<Device> devs;
    for (const char* id : {"a", "b", "c", "d"}) devs.emplace_back(id);
    std::int64_t now = 1000;
    for (int step = 0; step < 40; ++step) {
      if (rng() % 2) {
        randomEdit(devs[rng() % devs.size()], rng, now);
      } else {
        auto& from = devs[rng() % devs.size()];
        auto& to = devs[rng() % devs.size()];
        if (&from != &to) to.receive(from, now);
      }
    }
    // Everyone exchanges with everyone until nothing changes.
    for (int pass = 0; pass < 6; ++pass)
      for (auto& to : devs)
        for (auto& from : devs)
          if (&from != &to) to.receive(from, now);
    for (std::size_t i = 1; i < devs.size(); ++i) {
      EXPECT_EQ(devs[i].snap, devs[0].snap) << "seed " << seed;
      EXPECT_EQ(devs[i].state.Devices(), devs[0].state.Devices()) << "seed " << seed;
      EXPECT_EQ(devs[i].state.vv, devs[0].state.vv) << "seed " << seed;
      EXPECT_FALSE(devs[0].state.Pending(devs[i].state.device) && devs[i].state.Pending(devs[0].state.device));
    }
  }
}

TEST(MergeProperty, TwoBatchesCommute) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 rng(seed * 31);
    Device a("a"), b("b"), r("r");
    std::int64_t now = 1;
    randomEdit(a, rng, now);
    r.receive(a);
    b.receive(a);
    for (int i = 0; i < 5; ++i) {
      randomEdit(a, rng, now);
      randomEdit(b, rng, now);
      randomEdit(r, rng, now);
    }
    Batch ba = a.deltaFor(r), bb = b.deltaFor(r);
    Device r1 = r, r2 = r;
    r1.state.Merge(ba, r1.snap, at(9999));
    r1.state.Merge(bb, r1.snap, at(9999));
    r2.state.Merge(bb, r2.snap, at(9999));
    r2.state.Merge(ba, r2.snap, at(9999));
    EXPECT_EQ(r1.snap, r2.snap) << "seed " << seed;
    EXPECT_EQ(r1.state.vv, r2.state.vv) << "seed " << seed;
  }
}

// What a batch may make this device believe: numbers no device reaches are not taken, and a
// clock far in the future neither wraps this device's clock nor dates a conflict copy.
TEST(Merge, CountersAndClocksFromAPeerAreBounded) {
  constexpr std::uint64_t kTop = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t n;  // the forged number for a's device
  };
  for (const Case& c : {Case{"far ahead", kMaxCounter + 1}, Case{"at the top", kTop}}) {
    SCOPED_TRACE(c.name);
    Device a("a"), b("b");
    a.set("e/1", login("1", "Mail"), 1);
    b.receive(a);
    // b's batch: a record and a sender vector that claim a's device at the forged number.
    b.set("e/2", login("2", "Other"), 2);
    Batch batch = b.deltaFor(a);
    ASSERT_EQ(batch.records.size(), 1u);
    batch.records[0].vv["a"] = c.n;
    batch.sender["a"] = c.n;
    Batch sane = b.deltaFor(a);
    sane.records.clear();
    sane.sender["x"] = c.n;
    a.state.Merge(batch, a.snap, at(3));
    a.state.Merge(sane, a.snap, at(3));
    EXPECT_FALSE(a.snap.contains("e/2")) << "a record with a number no device reaches is dropped";
    EXPECT_LE(a.state.vv["a"], 1u);
    EXPECT_FALSE(a.state.vv.contains("x"));
    EXPECT_FALSE(a.state.peers["b"].contains("x"));
    EXPECT_LE(a.state.peers["b"]["a"], 1u);
    a.set("e/1", login("1", "Mail 2"), 4);
    EXPECT_EQ(a.state.records["e/1"].dot.n, 2u);
  }

  // A record whose clock is at the top: it merges, but this device's clock stays within the
  // lead of its wall clock, and its next edits keep going up.
  Device a("a"), b("b");
  a.set("e/1", login("1", "Mail"), 1000);
  b.receive(a, 1000);
  b.set("e/3", login("3", "Decoy"), 2000);
  Batch batch = b.deltaFor(a);
  ASSERT_EQ(batch.records.size(), 1u);
  batch.records[0].t = kTop;
  a.state.Merge(batch, a.snap, at(3000));
  EXPECT_TRUE(a.snap.contains("e/3"));
  const std::uint64_t lead = (3000 + std::chrono::milliseconds(kClockLead).count()) * 65536ull;
  EXPECT_LE(a.state.clock, lead);
  // Concurrent edits of one login: the copy of the losing one is dated by the merging device.
  a.set("e/1", login("1", "Mail from a"), 4000);
  b.set("e/1", login("1", "Mail from b"), 5000);
  EXPECT_GT(a.state.records["e/1"].t, 3000u * 65536);
  auto res = a.receive(b, 6000);
  EXPECT_EQ(res.copies, 1);
  int copies = 0;
  for (const auto& [k, v] : a.snap) {
    if (!v.entry || !v.entry->entry.title.ends_with(" (older copy)")) continue;
    ++copies;
    ASSERT_TRUE(v.entry->trashed.has_value());
    EXPECT_EQ(v.entry->trashed->deleted, RFC3339(at(6000)));
  }
  EXPECT_EQ(copies, 1);

  // A state whose clock was dragged to the top before clocks were bounded: the next edit starts
  // again from the wall clock instead of wrapping to 0.
  Device old("o");
  old.state.clock = kTop;
  old.set("s/x", setting("1"), 7000);
  EXPECT_EQ(old.state.records["s/x"].t, 7000u * 65536);
  old.set("s/x", setting("2"), 7000);
  EXPECT_EQ(old.state.records["s/x"].t, 7000u * 65536 + 1);
}

// One sender speaks only for its own person's devices.
TEST(BoundBatch, ForeignDotsAndNumbers) {
  Batch b;
  b.from = "m1";
  Value v = login("1", "Mail");
  b.records.push_back(Record{"e/1", 10, Dot{"m1", 3}, {{"m1", 3}, {"a1", 99}, {"m2", 7}, {"z", 4}}, v});
  b.records.push_back(Record{"e/2", 10, Dot{"a1", 50}, {{"a1", 50}}, login("2", "Forged")});
  b.records.push_back(Record{"e/3", 10, Dot{"m2", 7}, {{"m2", 7}}, login("3", "Relayed")});
  b.sender = {{"m1", 3}, {"m2", 7}, {"a1", 1000000000000}, {"z", 4}};
  const VV held{{"a1", 5}, {"m1", 1}};
  BoundBatch(b, held, [](const std::string& d) { return d.starts_with("a") || d == "z"; });
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.records[0].k, "e/1");
  EXPECT_EQ(b.records[0].vv, (VV{{"m1", 3}, {"a1", 5}, {"m2", 7}}));
  EXPECT_EQ(b.records[1].k, "e/3") << "a record of the sender's own person's device passes";
  EXPECT_EQ(b.sender, (VV{{"m1", 3}, {"m2", 7}, {"a1", 5}}));
}

TEST(CopyID, DerivedUUID) {
  EXPECT_EQ(CopyID("e/abc", "dev1", 42), "d43b7778-3f2d-44f2-90d9-24b8f46c8901");
}

}  // namespace
}  // namespace elvarin::replica
