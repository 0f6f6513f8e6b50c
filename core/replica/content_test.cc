/*
 * Checks both directions of the conversion, apart and chained. The Materialize tests build
 * snapshots by hand to pin down vault names, their order and where items without a live vault go.
 * The Extract tests start from one sample content, and where a result depends on an earlier one
 * they pass it through Detect first, since Extract itself leaves the state alone. Times are small
 * millisecond counts, so expected orders and dates can be worked out by hand.
 */
#include "core/replica/content.h"

#include <gtest/gtest.h>

#include "core/replica/test_values.h"

namespace elvarin::replica {
namespace {

using testing::at;

// The title follows from the id, and created may be any short text such as "c1", because
// Materialize merely compares it as a string.
Entry entry(std::string id, std::string created, std::string modified = "2024-01-01T00:00:00Z") {
  return Entry{id, "T" + id, {"x.example"}, "u", "p", "", std::move(created), std::move(modified)};
}

// A non-empty third argument makes this a deleted vault; the key stays empty and the generation 0.
Value vault(std::string name, std::uint64_t order, std::string deleted = "") {
  Value v;
  v.vault = VaultValue{std::move(name), "", order, std::move(deleted), 0, std::nullopt};
  return v;
}

std::vector<std::string> names(const Content& c) {
  std::vector<std::string> out;
  for (const auto& v : c.Vaults) out.push_back(v.ID + ":" + v.Name);
  return out;
}

// The main vault and its fallback name must be there without a single record.
TEST(Materialize, EmptySnapshot) {
  Content c = Materialize({});
  ASSERT_EQ(c.Vaults.size(), 1u);
  EXPECT_EQ(c.Vaults[0].ID, "default");
  EXPECT_EQ(c.Vaults[0].Name, "My Vault");
  EXPECT_TRUE(c.Vaults[0].Entries.empty());
  EXPECT_TRUE(c.Settings.empty());
  EXPECT_FALSE(c.Unlock.has_value());
}

// Orders 3 and 10 occur twice, so the ids decide: y before z, d before e. "Work" (5) comes before
// "work" (7), which therefore takes the suffix. The main record has no name, so "My Vault" applies
// and "my vault" clashes with it. The deleted vault is left out.
TEST(Materialize, VaultNamesAndOrder) {
  Snapshot snap{
      {"v/default", vault("", 0)},      {"v/b", vault("Work", 5)},   {"v/a", vault("work", 7)},
      {"v/c", vault("my vault", 9)},    {"v/e", vault("", 10)},      {"v/d", vault("", 10)},
      {"v/z", vault("Same", 3)},        {"v/y", vault("Other", 3)},  {"v/gone", vault("Old", 1, "2024-05-05T00:00:00Z")},
  };
  EXPECT_EQ(names(Materialize(snap)),
            (std::vector<std::string>{"default:My Vault", "y:Other", "z:Same", "b:Work", "a:work (2)", "c:my vault (2)",
                                      "d:Vault", "e:Vault (2)"}));
  snap["v/default"] = vault("Personal", 0);
  EXPECT_EQ(Materialize(snap).Vaults[0].Name, "Personal");
}

// Entries 1 to 3 cover the ways into the main vault's trash, dated by the vault's deletion, by
// their own deletion and by their modified time; entry 4 belongs to the main vault and stays live.
TEST(Materialize, ItemsOfGoneVaultsEndInTheMainVault) {
  Snapshot snap{{"v/gone", vault("Old", 1, "2024-05-05T00:00:00Z")}};
  auto put = [&](std::string key, EntryValue ev) {
    Value v;
    v.entry = std::move(ev);
    snap[key] = std::move(v);
  };
  put("e/1", EntryValue{"gone", entry("1", "c1"), std::nullopt});
  put("e/2", EntryValue{"gone", entry("2", "c2"), Trashed{"2024-04-04T00:00:00Z", std::nullopt}});
  // No record exists for the vault "never", so its name comes out empty and the date falls back to
  // modified.
  put("e/3", EntryValue{"never", entry("3", "c3", "2023-03-03T00:00:00Z"), std::nullopt});
  put("e/4", EntryValue{"default", entry("4", "c0"), std::nullopt});
  Value pk;
  pk.passkey = PasskeyValue{"gone", Passkey{}};
  pk.passkey->passkey.id = "p";
  snap["k/p"] = pk;
  Content c = Materialize(snap);
  ASSERT_EQ(c.Vaults.size(), 1u);
  const VaultView& main = c.Vaults[0];
  ASSERT_EQ(main.Entries.size(), 1u);
  ASSERT_EQ(main.Trash.size(), 3u);
  // Sorted by deletion time.
  EXPECT_EQ(main.Trash[0].Entry.id, "3");
  EXPECT_EQ(main.Trash[0].Deleted, "2023-03-03T00:00:00Z");
  EXPECT_EQ(main.Trash[0].From, (VaultRef{"never", "", false}));
  EXPECT_EQ(main.Trash[1].Entry.id, "2");
  EXPECT_EQ(main.Trash[1].Deleted, "2024-04-04T00:00:00Z");
  EXPECT_EQ(main.Trash[1].From, (VaultRef{"gone", "Old", true}));
  EXPECT_EQ(main.Trash[2].Entry.id, "1");
  EXPECT_EQ(main.Trash[2].Deleted, "2024-05-05T00:00:00Z");
  EXPECT_EQ(main.Trash[2].From, (VaultRef{"gone", "Old", false}));
  ASSERT_EQ(main.Passkeys.size(), 1u);
  EXPECT_EQ(main.Passkeys[0].from, (VaultRef{"gone", "Old", false}));
}

// The main entries are out of order on purpose: b and a tie on "c1", and c with "c0" belongs in
// front. The second vault carries a key and a share, so a lost field shows up in the comparison.
Content sample() {
  Content c;
  VaultView main{"default", "My Vault", "", {entry("b", "c1"), entry("a", "c1"), entry("c", "c0")}, {}, {}, std::nullopt};
  main.Trash.push_back(TrashView{entry("t", "c"), "2024-02-02T00:00:00Z", VaultRef{"w", "Work", false}});
  Passkey p;
  p.id = "pk";
  p.created = "c";
  main.Passkeys.push_back(p);
  VaultView work{"w", "Work", "a2V5", {entry("w1", "c")}, {}, {}, ShareRef{"s", "owner"}};
  c.Vaults = {main, work};
  c.Settings = {{"theme", "dark"}};
  c.Unlock = UnlockValue{19456, 2, 1, "s", "i", "k", "EV1"};
  return c;
}

// The state holds no records, so the second vault gets a fresh order from the clock, 1000 * 65536,
// while the main one gets 0.
TEST(ExtractMaterialize, RoundTrip) {
  State s;
  s.device = "a";
  Content c = sample();
  Snapshot snap = Extract(s, c, at(1000));
  EXPECT_EQ(snap.at("v/default").vault->order, 0u);
  EXPECT_EQ(snap.at("v/w").vault->order, 1000u * 65536);
  EXPECT_EQ(snap.at("e/t").entry->trashed->deleted, "2024-02-02T00:00:00Z");
  EXPECT_EQ(snap.at("s/theme").setting, "dark");
  Content back = Materialize(snap);
  // Items come back sorted by creation time, then id.
  std::vector<std::string> ids;
  for (const auto& e : back.Vaults[0].Entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // A snapshot does not keep list positions, so the expected entries are sorted by the same rule
  // before the whole contents are compared.
  std::sort(c.Vaults[0].Entries.begin(), c.Vaults[0].Entries.end(),
            [](const Entry& x, const Entry& y) { return std::tie(x.created, x.id) < std::tie(y.created, y.id); });
  EXPECT_EQ(back, c);
}

TEST(Extract, VaultBookkeeping) {
  State s;
  s.device = "a";
  Content c = sample();
  // Stores the first extraction in the state; without it the next call would find no earlier key
  // or order to compare with.
  s.Detect(Extract(s, c, at(1000)), at(1000));
  // A changed key raises the generation; an unchanged one keeps it; the order stays.
  c.Vaults[1].Key = "bmV3";
  Snapshot snap = Extract(s, c, at(5000));
  EXPECT_EQ(snap.at("v/w").vault->key_gen, 1u);
  EXPECT_EQ(snap.at("v/w").vault->order, 1000u * 65536);
  s.Detect(snap, at(5000));
  // The stored key now equals the content's key, so a further extraction must not count up again.
  EXPECT_EQ(Extract(s, c, at(6000)).at("v/w").vault->key_gen, 1u);

  // A vault that left the content is deleted now and loses its key; later it keeps that time.
  c.Vaults.pop_back();
  // 7000 ms after the epoch is the 00:00:07 expected below.
  snap = Extract(s, c, at(7000));
  EXPECT_EQ(snap.at("v/w").vault->deleted, "1970-01-01T00:00:07Z");
  EXPECT_TRUE(snap.at("v/w").vault->key.empty());
  s.Detect(snap, at(7000));
  // Extracted 92 seconds later, the record already has a deletion time, so the new clock value
  // must not replace it.
  EXPECT_EQ(Extract(s, c, at(99000)).at("v/w").vault->deleted, "1970-01-01T00:00:07Z");
}

}  // namespace
}  // namespace elvarin::replica
