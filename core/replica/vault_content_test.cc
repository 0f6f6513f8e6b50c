/*
 * Checks that vault data turned into a view and back compares equal as a whole, once directly and
 * once through Extract and Materialize. Both tests start from the same sample, which puts one item
 * in each of the three lists.
 */
#include "core/replica/vault_content.h"

#include <gtest/gtest.h>

namespace elvarin::replica {
namespace {

// The trashed entry and the passkey carry an origin, one with in_trash true and the other false,
// so both values make the trip.
vault::Data sampleData() {
  vault::Data d;
  vault::Entry e;
  e.id = "e1";
  e.title = "Mail";
  e.websites = {"mail.example", "webmail.example"};
  e.username = "me";
  e.password = "pw";
  e.notes = "n";
  e.created = "2024-01-01T00:00:00Z";
  e.modified = "2024-01-02T00:00:00Z";
  d.entries.push_back(e);
  vault::TrashedEntry t;
  t.entry = e;
  t.entry.id = "e2";
  t.deleted = "2024-03-03T00:00:00Z";
  t.from = vault::VaultRef{"w", "Work", true};
  d.trash.push_back(t);
  vault::Passkey p;
  p.id = "p1";
  p.rp_id = "example.com";
  p.alg = -7;
  p.sign_count = 4;
  p.created = "2024-01-01T00:00:00Z";
  p.from = vault::VaultRef{"old", "Old", false};
  d.passkeys.push_back(p);
  return d;
}

TEST(VaultContent, CopiesEveryMemberBothWays) {
  vault::Data d = sampleData();
  VaultView v = ViewOf("default", "My Vault", "", d);
  EXPECT_EQ(v.Entries[0].websites, d.entries[0].websites);
  EXPECT_EQ(v.Trash[0].From, (VaultRef{"w", "Work", true}));
  EXPECT_EQ(v.Passkeys[0].sign_count, 4u);
  vault::Data back;
  // A marker that FillData must leave alone; it is then set to d's name so that the final
  // comparison covers only the copied lists.
  back.name = "kept";
  FillData(v, back);
  EXPECT_EQ(back.name, "kept");
  back.name = d.name;
  EXPECT_EQ(back, d);
}

TEST(VaultContent, ThroughASnapshotAndBack) {
  vault::Data d = sampleData();
  Content c;
  c.Vaults.push_back(ViewOf("default", "My Vault", "", d));
  State s;
  s.device = "a";
  Content m = Materialize(Extract(s, c, Time(std::chrono::seconds(1))));
  vault::Data back;
  FillData(m.Vaults[0], back);
  // Neither side was given a name, so the two compare equal without adjusting it.
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace elvarin::replica
