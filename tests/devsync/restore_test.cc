// A backup restored on one of the user's computers, while the others went on: the restore brings
// back what the backup holds, and takes nothing from the other computers. Logins made or changed
// since the backup, on any computer, stay as they are (live) everywhere; what the backup holds
// that was deleted since comes back everywhere; where the backup's version of a login differs
// from the newer one, the newer stays and the backup's lies in the Trash as an "(older copy)".
// The other computers are told that a backup was restored on that computer.
#include <chrono>
#include <iostream>

#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

// What each login of the case should be on every computer after the restore.
struct Want {
  std::string title, password;
  bool trashed = false;
};

// Whether the logins of a device are exactly the wanted ones (by id, older copies by title).
std::string Mismatch(const Logins& got, const std::map<std::string, Want>& byID, const std::vector<Want>& copies) {
  std::string out;
  std::map<std::string, Login> left = got;
  for (const auto& [id, w] : byID) {
    auto it = left.find(id);
    if (it == left.end()) {
      out += "lost: " + w.title + "\n";
      continue;
    }
    if (it->second.password != w.password || it->second.trashed != w.trashed)
      out += "wrong: " + w.title + " is " + it->second.title + " " + it->second.password +
             (it->second.trashed ? " (in Trash)" : "") + "\n";
    left.erase(it);
  }
  for (const auto& w : copies) {
    auto it = std::find_if(left.begin(), left.end(), [&](const auto& kv) {
      return kv.second.title == w.title && kv.second.password == w.password && kv.second.trashed == w.trashed;
    });
    if (it == left.end()) {
      out += "no copy: " + w.title + " " + w.password + "\n";
      continue;
    }
    left.erase(it);
  }
  for (const auto& [id, l] : left) out += "unexpected: " + l.title + " " + l.password + "\n";
  return out;
}

void Restore(Device& d, const std::string& path) {
  app::UnlockInput in;
  in.password = kPassword;
  auto r = d.core().RestoreWith(path, in);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->needs.empty()) << r->needs;
  ASSERT_TRUE(r->kept.has_value());  // the replaced vault file is kept aside
}

TEST_F(DevicesTest, ARestoreTakesNothingFromTheOtherComputers) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  std::map<std::string, std::string> start;
  const std::string kept = a->Add("Kept", "pw-kept");
  const std::string changed = a->Add("Changed", "pw-changed");
  const std::string trashed = a->Add("Trashed", "pw-trashed");
  const std::string purged = a->Add("Purged", "pw-purged");
  for (const auto& [id, l] : a->Snapshot()) start[id] = l.password;
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, start); }, 60s));

  // Beta makes a backup; then both computers go on.
  const std::string backup = (tmp_.path() / "beta backup.elvarin").string();
  ASSERT_TRUE(b->core().Backup(backup).has_value());
  const std::string onA = a->Add("Made on alpha", "pw-alpha-new");
  const std::string onB = b->Add("Made on beta", "pw-beta-new");
  a->Edit(changed, "Changed", "pw-changed-2");
  ASSERT_TRUE(a->core().TrashEntry(purged).has_value());
  ASSERT_TRUE(a->core().EmptyTrash().status.has_value());
  ASSERT_TRUE(b->core().TrashEntry(trashed).has_value());
  std::map<std::string, std::string> since = {{kept, "pw-kept"}, {onA, "pw-alpha-new"},
                                              {onB, "pw-beta-new"}, {changed, "pw-changed-2"}};
  ASSERT_TRUE(Eventually([&] {
    return Converged({a.get(), b.get()}, since) && a->Snapshot().contains(trashed) &&
           a->Snapshot().at(trashed).trashed && !b->Snapshot().contains(purged);
  }, 60s)) << "before the restore";

  const auto restored = std::chrono::steady_clock::now();
  Restore(*b, backup);

  const std::map<std::string, Want> byID = {
      {kept, {"Kept", "pw-kept"}},
      {onA, {"Made on alpha", "pw-alpha-new"}},
      {onB, {"Made on beta", "pw-beta-new"}},
      {changed, {"Changed", "pw-changed-2"}},
      {trashed, {"Trashed", "pw-trashed"}},  // deleted since: back
      {purged, {"Purged", "pw-purged"}},
  };
  const std::vector<Want> copies = {{"Changed (older copy)", "pw-changed", true}};
  auto done = [&] {
    return Mismatch(a->Snapshot(), byID, copies).empty() && Mismatch(b->Snapshot(), byID, copies).empty();
  };
  const bool converged = Eventually(done, 60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count();
  std::cout << "restore on beta: converged " << (converged ? "yes" : "no") << " after " << seconds << " s; alpha "
            << a->Snapshot().size() << " logins, " << ConflictCopies(a->Snapshot()) << " older copies\n";
  EXPECT_TRUE(converged) << "alpha:\n"
                         << Mismatch(a->Snapshot(), byID, copies) << "beta:\n"
                         << Mismatch(b->Snapshot(), byID, copies);

  // Alpha is told where its logins came from.
  std::optional<std::string> notice;
  EXPECT_TRUE(Eventually([&] {
    notice = a->core().Notice();
    return notice.has_value();
  }, 30s));
  EXPECT_EQ(notice.value_or(""), std::string(app::sync::RestoredElsewhereNotice("beta")));
  EXPECT_FALSE(b->core().Notice().has_value());

  // Both stay in step afterwards, and a restore of the same backup again makes no further copy.
  Restore(*b, backup);
  const std::string later = b->Add("Later", "pw-later");
  auto byIDLater = byID;
  byIDLater[later] = {"Later", "pw-later"};
  EXPECT_TRUE(Eventually([&] {
    return Mismatch(a->Snapshot(), byIDLater, copies).empty() && Mismatch(b->Snapshot(), byIDLater, copies).empty();
  }, 60s)) << "alpha:\n"
           << Mismatch(a->Snapshot(), byIDLater, copies) << "beta:\n"
           << Mismatch(b->Snapshot(), byIDLater, copies);
}

// The forgotten-password restore: beta's master password changed after its backup, and beta,
// locked, is restored from the backup with the old one, which doesn't open the vault it replaces.
// What alpha holds stays; what the backup holds that was deleted since comes back; the backup's
// older version lies in the Trash.
TEST_F(DevicesTest, ARestoreWithAnOlderPasswordTakesNothingFromTheOthers) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  const std::string changed = a->Add("Changed", "pw-changed");
  const std::string purged = a->Add("Purged", "pw-purged");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  const std::map<std::string, std::string> start = {{changed, "pw-changed"}, {purged, "pw-purged"}};
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, start); }, 60s));
  const std::string backup = (tmp_.path() / "beta backup.elvarin").string();
  ASSERT_TRUE(b->core().Backup(backup).has_value());

  const std::string newer = "a newer master password";
  ASSERT_TRUE(b->core().ChangeMasterPassword(kPassword, newer).has_value());
  const std::string onA = a->Add("Made on alpha", "pw-alpha-new");
  const std::string onB = b->Add("Made on beta", "pw-beta-new");
  a->Edit(changed, "Changed", "pw-changed-2");
  ASSERT_TRUE(a->core().TrashEntry(purged).has_value());
  ASSERT_TRUE(a->core().EmptyTrash().status.has_value());
  const std::map<std::string, std::string> since = {{onA, "pw-alpha-new"}, {onB, "pw-beta-new"},
                                                    {changed, "pw-changed-2"}};
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, since) && !a->Snapshot().contains(purged); }, 60s));

  b->core().Lock();
  const auto restored = std::chrono::steady_clock::now();
  Restore(*b, backup);
  const std::map<std::string, Want> byID = {
      {onA, {"Made on alpha", "pw-alpha-new"}},
      {onB, {"Made on beta", "pw-beta-new"}},
      {changed, {"Changed", "pw-changed-2"}},
      {purged, {"Purged", "pw-purged"}},
  };
  const std::vector<Want> copies = {{"Changed (older copy)", "pw-changed", true}};
  const bool converged = Eventually([&] {
    return Mismatch(a->Snapshot(), byID, copies).empty() && b->Snapshot().contains(purged) &&
           a->core().Notice().has_value();
  }, 60s);
  std::cout << "restore with an older password on beta: alpha in order " << (converged ? "yes" : "no") << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count() << " s; beta:\n"
            << Mismatch(b->Snapshot(), byID, copies);
  EXPECT_TRUE(converged) << "alpha:\n" << Mismatch(a->Snapshot(), byID, copies);
  // Beta never shows the backup's older version as the live one.
  for (const auto& [id, l] : b->Snapshot()) {
    if (id == changed) {
      EXPECT_EQ(l.password, "pw-changed-2");
    }
  }
  EXPECT_EQ(a->core().Notice().value_or("").rfind(app::sync::RestoredElsewhereNotice("beta"), 0), 0u)
      << a->core().Notice().value_or("");
  // Afterwards both go on in step.
  const std::string later = b->Add("Later", "pw-later");
  const std::string laterA = a->Add("Later on alpha", "pw-later-a");
  EXPECT_TRUE(Eventually([&] {
    auto la = a->Snapshot(), lb = b->Snapshot();
    return la.contains(later) && lb.contains(laterA) && la.contains(onB) && la.contains(onA);
  }, 60s));
}

}  // namespace
}  // namespace elvarin::devsync
