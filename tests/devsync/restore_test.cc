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

// Alpha with a new vault that holds one login, and beta paired with it, both holding the login
// (expected: its id and password).
void PairWithOneLogin(Device& a, Device& b, std::map<std::string, std::string>& expected) {
  a.Open();
  a.CreateVault();
  expected = {{a.Add("Before", "pw-before"), "pw-before"}};
  b.Open();
  ASSERT_TRUE(PairByCode(a, b));
  ASSERT_TRUE(Eventually([&] { return Converged({&a, &b}, expected); }, 60s));
}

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

// Beta's folder put back, and beta started as a computer starts: its sync reaches alpha while its
// vault is still locked (it says then what the old folder says it holds), and beta changes
// nothing once unlocked; the two reach each other directly only. What alpha made after the copy,
// and beta's own change that only alpha kept, still come to beta, at once and not when alpha is
// next due for a visit.
TEST_F(DevicesTest, AFolderPutBackThatStartsLockedCatchesUp) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  std::map<std::string, std::string> expected;
  PairWithOneLogin(*a, *b, expected);
  if (HasFatalFailure()) return;
  // Direct connections only: nothing goes by mail, which would tell alpha too.
  ASSERT_TRUE(a->core().SetSyncOptions({.mailbox = false}).has_value());
  ASSERT_TRUE(Eventually([&] { return !b->core().SyncView().mailbox; }, 30s));
  // Nothing left to send either way (an outbox item would make beta dial alpha again).
  auto quiet = [&] {
    return !a->sync().files().Outbox(b->sync().DeviceID()) && !b->sync().files().Outbox(a->sync().DeviceID()) &&
           a->core().SyncView().status == "Up to date" && b->core().SyncView().status == "Up to date";
  };
  ASSERT_TRUE(Eventually(quiet, 60s));
  const auto copy = tmp_.path() / "beta copy";
  b->Close();
  CopyFolder(b->dir(), copy);
  b->Open();
  ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
  expected[a->Add("alpha after the copy", "pw-a-after")] = "pw-a-after";
  expected[b->Add("beta after the copy", "pw-b-after")] = "pw-b-after";
  ASSERT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 60s));
  ASSERT_TRUE(Eventually(quiet, 60s));
  b->Close();
  CopyFolder(copy, b->dir());
  // Started, rounds while locked until one reached alpha (its time of last contact, to the
  // second, moves on from the old folder's), then unlocked; then its loop runs.
  b->Open(false);
  auto seen = [&]() -> std::int64_t {
    for (const auto& [id, p] : b->sync().files().LoadPeers()) return p.last_seen;
    return 0;
  };
  const std::int64_t before = seen();
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(Eventually([&] {
    b->sync().Round();
    return seen() > before;
  }, 20s)) << "beta never reached alpha while locked";
  ASSERT_TRUE(b->core().VaultUnlock(kPassword).has_value());
  const auto start = std::chrono::steady_clock::now();
  b->core().sync()->Start([] {});
  const bool converged = Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 30s);
  std::cout << "folder put back, started locked: converged " << (converged ? "yes" : "no") << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  std::string missing;
  for (Device* d : {a.get(), b.get()}) {
    const Logins got = d->Snapshot();
    for (const auto& [id, pw] : expected) {
      if (!got.contains(id) || got.at(id).password != pw) missing += d->name() + " lacks " + pw + "\n";
    }
  }
  EXPECT_TRUE(converged) << missing;
  ExpectIdle({a.get(), b.get()});
}

// An ordinary start, where nothing was lost and neither side has anything to send: once alpha
// said what it holds (nothing beta lacks), beta no longer holds back what it surely holds of its
// own, and its changes count with alpha as usual (its state keeps no "firm" number), also when it
// makes none. Then neither goes round faster than its pace.
TEST_F(DevicesTest, AStartWithNothingToCatchUpEndsTheCatchUp) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  std::map<std::string, std::string> expected;
  PairWithOneLogin(*a, *b, expected);
  if (HasFatalFailure()) return;
  b->Restart();
  // What beta's next local step finds of its own numbers.
  auto firm = [&]() -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> out;
    app::sync::StateCallback take = [&](replica::State& st, replica::Time) -> Status {
      out = st.firm;
      return Ok();
    };
    EXPECT_TRUE(b->sync().localStep(&take).has_value());
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return !firm().has_value(); }, 30s)) << "beta still holds back its own numbers";
  EXPECT_TRUE(Eventually([&] {
    return a->core().SyncView().status == "Up to date" && b->core().SyncView().status == "Up to date";
  }, 30s)) << a->core().SyncView().status << " / " << b->core().SyncView().status;
  ExpectIdle({a.get(), b.get()}, " after a start");
  expected[b->Add("After", "pw-after")] = "pw-after";
  EXPECT_TRUE(Eventually([&] { return Converged({a.get(), b.get()}, expected); }, 30s));
}

// Beta's whole data folder put back from a copy taken earlier, over a direct connection: what
// either side made after the copy comes to the other (beta's own changes that alpha already had
// come back to beta), and beta's new changes are not taken for ones alpha already holds.
TEST_F(DevicesTest, AFolderPutBackFromACopyCatchesUp) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  std::map<std::string, std::string> expected;
  PairWithOneLogin(*a, *b, expected);
  if (HasFatalFailure()) return;
  auto open = [](Device& d) {
    d.Open();
    ASSERT_TRUE(d.core().VaultUnlock(kPassword).has_value());
  };
  ExpectPutBackCatchesUp(*a, *b, tmp_.path() / "beta copy", open, expected, "direct");
}

}  // namespace
}  // namespace elvarin::devsync
