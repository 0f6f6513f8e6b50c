/*
 * Checks what edits to the vault leave behind in three places: the core's memory, the vault file
 * on disk and the sync fake's count of notes. The CoreTest fixture supplies the core, a settable
 * clock, a fake secret store and helpers that add logins or make saves fail and work again. A
 * typical test creates a vault, acts through core_, then compares memory, read under core_->mu(),
 * with the file reopened by a separate store. Tests hold that mutex only around direct access to
 * the vault or settings, and let go of it before the next call that changes something.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/helpers.h"
#include "core/masterpw/masterpw.h"
#include "app/testing/core_fixture.h"
#include "core/vault/vaults.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::testing {
namespace {

using elvarin::testing::ReadFile;

// What the vault file on disk holds, opened with the master password and the stored key.
vault::Unlocked openFile(const std::string& path, const std::string& password, FakeSecretStore& secrets) {
  // Goes through a store of its own, so the result shows what was written and not what the core
  // still holds in memory. The password has to be the one the file was last saved with.
  vault::Store store(path);
  auto info = store.Info();
  EXPECT_TRUE(info.has_value());
  vault::Credentials creds(password);
  // A protected file needs the secret key as well as the password. The key is looked up under the
  // account id read from the file itself, so a backup copy opens the same way as the main file. An
  // unprotected file gets the password alone.
  if (info && info->Protected()) {
    auto text = secrets.Item(info->account_id);
    EXPECT_TRUE(text.has_value());
    creds.secret_key = vault::ParseSecretKey(*text).value();
  }
  auto opened = store.UnlockWith(creds);
  EXPECT_TRUE(opened.has_value()) << msg(opened);
  return std::move(opened->vault);
}

// Takes the lock itself and returns a copy, so a test can go on inspecting the list after the lock
// is released. Only the main vault is covered; logins in additional vaults are reached through
// vault::Vault or vault::FindEntry.
std::vector<vault::Entry> mainEntries(Core& core) {
  std::lock_guard lock(core.mu());
  return core.vaultLocked()->data().entries;
}

// Tests each limit on both sides: username 1000 against 1001, password 10000 against 10001, notes
// 50000 against 50001. The long title is 499 letters plus two spaces, which makes 501 against a
// limit of 500. Blank websites count too: 20 blanks are accepted, but 20 blanks and one address
// make 21 and are refused.
TEST_F(CoreTest, SaveEntryChecksItsInput) {
  createVault();
  struct Case {
    std::string title;
    std::vector<std::string> websites;
    std::size_t username = 0, password = 0, notes = 0;
    std::string want;  // empty: saved
  } cases[] = {
      {"   ", {"", "  "}, 0, 0, 0, "Give this login a name or a website."},
      {"", {}, 0, 0, 0, "Give this login a name or a website."},
      {"", {"  example.com "}, 0, 0, 0, ""},
      {std::string(500, 'x'), {}, 0, 0, 0, ""},
      // Over the limit before trimming counts, even when trimming would make it short.
      {std::string(499, 'x') + "  ", {}, 0, 0, 0, "That entry is too long."},
      {"t", {}, 1000, 10000, 50000, ""},
      {"t", {}, 1001, 0, 0, "That entry is too long."},
      {"t", {}, 0, 10001, 0, "That entry is too long."},
      {"t", {}, 0, 0, 50001, "That entry is too long."},
      {"t", std::vector<std::string>(20, ""), 0, 0, 0, ""},
      {"t", [] { std::vector<std::string> w(20, " "); w.push_back("example.com"); return w; }(), 0, 0, 0,
       "That entry is too long."},
  };
  // The rows run in order against one core, so accepted logins pile up in the same vault. The
  // first accepted row is the one with only a website, which is why entries[0] is checked after
  // the loop.
  for (const auto& c : cases) {
    EntryInput in;
    in.title = c.title;
    in.websites = c.websites;
    in.username = std::string(c.username, 'u');
    in.password = std::string(c.password, 'p');
    in.notes = std::string(c.notes, 'n');
    auto r = core_->SaveEntry(in);
    EXPECT_EQ(msg(r), c.want) << c.title.size() << " " << c.websites.size();
  }
  auto entries = mainEntries(*core_);
  ASSERT_FALSE(entries.empty());
  // The address went in with spaces round it and is stored trimmed. The title stays empty in
  // storage; the list and detail views fill in the site when they build what is shown.
  EXPECT_EQ(entries[0].websites, std::vector<std::string>{"example.com"});
  EXPECT_TRUE(entries[0].title.empty());
}

TEST_F(CoreTest, SaveEntryNewAndChanged) {
  createVault();
  clock_.Set(kStart + 10);
  // Mixes padded and blank values: three websites go in and two come out, because the blank one is
  // dropped and the others are trimmed.
  std::string first = addLogin("  First  ", {" a.example ", "", "b.example"}, " ann ", " pw ", " n ");
  std::string second = addLogin("Second");
  auto entries = mainEntries(*core_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, first);
  EXPECT_EQ(entries[1].id, second);
  EXPECT_EQ(entries[0].title, "First");
  EXPECT_EQ(entries[0].websites, (std::vector<std::string>{"a.example", "b.example"}));
  // Username, password and notes are kept exactly.
  EXPECT_EQ(entries[0].username, " ann ");
  EXPECT_EQ(entries[0].password, " pw ");
  // kStart is 09:05:07, so ten seconds later is 09:05:17. A new login gets the same time as
  // created and modified.
  EXPECT_EQ(entries[0].created, "2026-03-01T09:05:17Z");
  EXPECT_EQ(entries[0].created, entries[0].modified);

  clock_.Set(kStart + 100);
  EntryInput change;
  // Giving an id makes this a change to an existing login instead of a new one. Only modified
  // moves, by 90 seconds, from 09:05:17 to 09:06:47; created has to stay.
  change.id = first;
  change.vault_id = "default";
  change.title = "Renamed";
  auto r = core_->SaveEntry(change);
  ASSERT_EQ(r.value_or(""), first);
  entries = mainEntries(*core_);
  EXPECT_EQ(entries[0].title, "Renamed");
  EXPECT_EQ(entries[0].created, "2026-03-01T09:05:17Z");
  EXPECT_EQ(entries[0].modified, "2026-03-01T09:06:47Z");

  change.id = "no-such-id";
  EXPECT_EQ(msg(core_->SaveEntry(change)), "That login no longer exists.");
  // With the id cleared this is a new login again, so the missing vault is the only thing wrong
  // with it.
  change.id.reset();
  change.vault_id = "no-such-vault";
  EXPECT_EQ(msg(core_->SaveEntry(change)), "That vault no longer exists.");
  // Two new logins and one change were saved, which makes three notes. The check is a minimum, so
  // further notes from setting up the vault do no harm.
  EXPECT_GE(sync_->notes.load(), 3);
}

TEST_F(CoreTest, MovingIntoASharedVaultGivesTheLoginANewID) {
  createVault();
  std::string shared = core_->CreateVault("Family").value();
  sync_->Share(shared, "owner");
  std::string id = addLogin("Bank");
  EntryInput in;
  in.id = id;
  // Naming another vault than the one that holds the login turns this save into a move. The id
  // returned by SaveEntry is then the one to use, as the old one no longer belongs to the login.
  in.vault_id = shared;
  in.title = "Bank";
  auto r = core_->SaveEntry(in);
  ASSERT_TRUE(r.has_value()) << msg(r);
  EXPECT_NE(*r, id);
  std::lock_guard lock(core_->mu());
  auto found = vault::FindEntry(*core_->vaultLocked(), *r);
  ASSERT_TRUE(found.found());
  EXPECT_EQ(found.vault.id, shared);
}

TEST_F(CoreTest, MoveEntryReIDsAcrossAShare) {
  createVault();
  std::string plain = core_->CreateVault("Work").value();
  std::string shared = core_->CreateVault("Family").value();
  sync_->Share(shared, "member");
  std::string id = addLogin("Mail");
  // Neither vault is shared here, so the login keeps its id and can be moved on with the same one
  // below.
  ASSERT_TRUE(core_->MoveEntry(id, plain));
  {
    std::lock_guard lock(core_->mu());
    EXPECT_TRUE(vault::FindEntry(*core_->vaultLocked(), id).found());
  }
  ASSERT_TRUE(core_->MoveEntry(id, shared));
  std::lock_guard lock(core_->mu());
  // The old id must be gone from all the vaults, while the shared one holds exactly one login: it
  // was moved under a new id, neither copied nor lost.
  EXPECT_FALSE(vault::FindEntry(*core_->vaultLocked(), id).found());
  EXPECT_EQ(vault::Vault(*core_->vaultLocked(), shared)->data->entries.size(), 1u);
}

TEST_F(CoreTest, LockedEditsFail) {
  // No vault is created in this test, so the core has none open. Backup answers with a sentence of
  // its own, unlike the other calls.
  EntryInput in;
  in.title = "x";
  EXPECT_EQ(msg(core_->SaveEntry(in)), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->TrashEntry("x")), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->EmptyTrash().status), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->CreateVault("Work")), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->Backup((dir_ / "copy.elvarin").string())), "Unlock your vault to make a backup.");
}

TEST_F(CoreTest, AFailedSaveLeavesNeitherMemoryNorFileChanged) {
  createVault();
  std::string kept = addLogin("Kept", {}, "u", "p");
  // Taken after the last good save, so the file and the note count can be compared once the four
  // failing calls are over.
  const std::string file = readVaultFile();
  const int notes = sync_->notes.load();
  breakSaves();
  EntryInput in;
  in.title = "Lost";
  EXPECT_FALSE(core_->SaveEntry(in).has_value());
  EXPECT_FALSE(core_->TrashEntry(kept).has_value());
  EXPECT_FALSE(core_->CreateVault("Work").has_value());
  EXPECT_FALSE(core_->ChangeMasterPassword(kPassword, "another long passphrase").has_value());
  // Memory: nothing of the failed edits.
  auto entries = mainEntries(*core_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, kept);
  {
    std::lock_guard lock(core_->mu());
    EXPECT_TRUE(core_->vaultLocked()->others().empty());
    EXPECT_TRUE(core_->vaultLocked()->data().trash.empty());
    // The old password still has to verify. Otherwise memory would have gone over to the new
    // password while the file still needs the old one.
    EXPECT_TRUE(core_->vaultLocked()->VerifyPassword(kPassword).has_value());
  }
  // File: unchanged; sync heard of nothing.
  EXPECT_EQ(readVaultFile(), file);
  EXPECT_EQ(sync_->notes.load(), notes);
  // The next successful save writes only the new change.
  mendSaves();
  // An edit left over in memory would reach the disk with this save. Finding just Kept and After
  // shows that the lost login did not come through and that Kept was not trashed.
  addLogin("After");
  auto v = openFile(vaultPath(), kPassword, *secrets_);
  ASSERT_EQ(v.data().entries.size(), 2u);
  EXPECT_EQ(v.data().entries[1].title, "After");
}

TEST_F(CoreTest, AFailedSaveOfAChangedLoginPutsBackTheLoginTheTrashAndTheHeader) {
  createVault();
  std::string id = addLogin("Bank", {"bank.example"}, "me", "old secret", "pin 1234");
  std::string other = addLogin("Mail");
  // Trash that has expired but is still stored: the failed save must not lose it either.
  vault::TrashedEntry expired;
  expired.entry.id = "gone";
  expired.entry.title = "Old";
  expired.entry.password = "old trash";
  expired.deleted = FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(kStart - 31 * 24 * 3600)));
  vault::Header header;
  std::string saved;
  std::vector<vault::Entry> entries;
  {
    std::lock_guard lock(core_->mu());
    auto& v = *core_->vaultLocked();
    // Placed straight into memory, past the usual edit path, so nothing is saved or purged yet. It
    // was deleted 31 days before kStart, one day past the limit, so the next edit tries to purge
    // it.
    v.data().trash.push_back(expired);
    header = v.header();
    saved = v.data().saved;
    entries = v.data().entries;
  }
  const std::string file = readVaultFile();
  // Moves time on, so that a modified time written by a failed edit would differ from the
  // remembered one.
  clock_.Advance(60);
  breakSaves();
  struct Case {
    std::string name;
    EntryInput in;
  } cases[] = {
      {"change", [&] {
         EntryInput in;
         in.id = id;
         in.title = "Changed";
         in.password = "new secret";
         return in;
       }()},
      {"new login", [&] {
         EntryInput in;
         in.title = "Lost";
         return in;
       }()},
  };
  // Both failing edits run on the same vault, so the second also shows that undoing the first left
  // a usable state. The lock is taken after SaveEntry returns and is released at the end of each
  // round.
  for (const auto& c : cases) {
    EXPECT_FALSE(core_->SaveEntry(c.in).has_value()) << c.name;
    std::lock_guard lock(core_->mu());
    auto& v = *core_->vaultLocked();
    ASSERT_EQ(v.data().entries.size(), entries.size()) << c.name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& got = v.data().entries[i];
      const auto& want = entries[i];
      EXPECT_TRUE(got.id == want.id && got.title == want.title && got.websites == want.websites &&
                  got.username == want.username && got.password == want.password && got.notes == want.notes &&
                  got.created == want.created && got.modified == want.modified)
          << c.name << ": entry " << i;
    }
    ASSERT_EQ(v.data().trash.size(), 1u) << c.name;
    EXPECT_EQ(v.data().trash[0].entry.password, "old trash") << c.name;
    EXPECT_EQ(v.data().saved, saved) << c.name;
    // The header has to go back along with the data: memory must match the file still on disk,
    // which keeps its old nonce and sealed bytes.
    EXPECT_TRUE(v.header().nonce == header.nonce && v.header().sealed == header.sealed) << c.name;
  }
  EXPECT_EQ(readVaultFile(), file);
  // Once saves work again, the change is saved and the expired trash goes.
  mendSaves();
  EntryInput in;
  in.id = id;
  in.title = "Changed";
  in.password = "new secret";
  ASSERT_TRUE(core_->SaveEntry(in).has_value());
  auto v = openFile(vaultPath(), kPassword, *secrets_);
  ASSERT_EQ(v.data().entries.size(), 2u);
  EXPECT_EQ(v.data().entries[0].title, "Changed");
  EXPECT_EQ(v.data().entries[0].password, "new secret");
  EXPECT_EQ(v.data().entries[1].id, other);
  EXPECT_TRUE(v.data().trash.empty());
}

TEST_F(CoreTest, AFailedEditIsUndone) {
  createVault();
  addLogin("Kept");
  // The callback empties the list before it fails, so the login found afterwards can only have
  // been put back by withVault. The callback's own error reaches the caller unchanged.
  auto st = core_->withVault([](vault::Unlocked& v) -> Status {
    v.data().entries.clear();
    return Fail(Error(std::string("half way")));
  });
  EXPECT_EQ(msg(st), "half way");
  EXPECT_EQ(mainEntries(*core_).size(), 1u);
}

// An edit made on a copy of the vault without the lock: when the vault changed meanwhile, it is
// made again on the new content (and, after three tries, under the lock), so nothing is lost.
TEST_F(CoreTest, APreparedEditStartsAgainWhenTheVaultChangedMeanwhile) {
  createVault();
  addLogin("Before");
  // With one interruption the second try succeeds. With three, the tries without the lock are used
  // up and a fourth run under the lock finishes the edit.
  for (int meanwhile : {1, 3}) {
    const int notes = sync_->notes.load();
    int runs = 0;
    std::vector<std::string> titles;
    // The callback works on v, while addLogin changes the core's live vault, so the copy is out of
    // date before the callback returns. As it may run several times, a real edit must put its
    // results in v and not build up state outside.
    auto st = core_->withVaultPrepared([&](vault::Unlocked& v, Core::Undo&) -> Status {
      ++runs;
      // Until the last try this runs without the lock, so another change can come in.
      if (runs <= meanwhile) titles.push_back(addLogin("Meanwhile " + std::to_string(runs)));
      vault::Entry e;
      e.id = "imported-" + std::to_string(meanwhile);
      e.title = "Imported";
      v.data().entries.push_back(e);
      return Ok();
    });
    ASSERT_TRUE(st) << msg(st);
    // For three interruptions, runs 1 to 3 each add a login and are discarded, and run 4 adds none
    // and is kept. The notes also rise by four: three for the added logins, one for the import and
    // none for the discarded tries.
    EXPECT_EQ(runs, meanwhile + 1);
    EXPECT_EQ(sync_->notes.load(), notes + meanwhile + 1);
    auto inMemory = mainEntries(*core_);
    auto v = openFile(vaultPath(), kPassword, *secrets_);
    ASSERT_EQ(v.data().entries.size(), inMemory.size());
    for (std::size_t i = 0; i < inMemory.size(); ++i) EXPECT_EQ(v.data().entries[i].id, inMemory[i].id);
    // The import comes last because it was made again on content that already held the logins
    // added meanwhile.
    EXPECT_EQ(inMemory.back().id, "imported-" + std::to_string(meanwhile));
    // The second round still sees the login added in the first: 3 titles plus 1 gives 4. In the
    // first round it is 1 plus 0.
    EXPECT_EQ(std::count_if(inMemory.begin(), inMemory.end(),
                            [](const vault::Entry& e) { return e.title.starts_with("Meanwhile"); }),
              static_cast<long>(titles.size()) + (meanwhile == 3 ? 1 : 0));
    EXPECT_FALSE(std::filesystem::exists(vaultPath() + ".prepared"));
  }
}

TEST_F(CoreTest, AFailedPreparedEditChangesNothing) {
  createVault();
  addLogin("Kept");
  const std::string file = readVaultFile();
  const int notes = sync_->notes.load();
  // This edit succeeds by itself, so a failure of the call that uses it comes from the save.
  auto add = [](vault::Unlocked& v, Core::Undo&) -> Status {
    vault::Entry e;
    e.id = "lost";
    e.title = "Lost";
    v.data().entries.push_back(e);
    return Ok();
  };
  // The edit's own failure, and a save whose move into place fails.
  EXPECT_EQ(msg(core_->withVaultPrepared([](vault::Unlocked& v, Core::Undo&) -> Status {
              v.data().entries.clear();
              return Fail(Error(std::string("half way")));
            })),
            "half way");
  breakSaves();
  EXPECT_FALSE(core_->withVaultPrepared(add).has_value());
  mendSaves();
  EXPECT_EQ(mainEntries(*core_).size(), 1u);
  EXPECT_EQ(readVaultFile(), file);
  EXPECT_EQ(sync_->notes.load(), notes);
  EXPECT_FALSE(std::filesystem::exists(vaultPath() + ".prepared"));
  // Locked: the edit does not run.
  core_->Lock();
  int runs = 0;
  EXPECT_EQ(msg(core_->withVaultPrepared([&](vault::Unlocked&, Core::Undo&) -> Status {
              ++runs;
              return Ok();
            })),
            "Elvarin is locked.");
  EXPECT_EQ(runs, 0);
  // A prepared file left by a change that stopped half way is removed by the next unlock.
  elvarin::testing::WriteFile(vaultPath() + ".prepared", "left over");
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_FALSE(std::filesystem::exists(vaultPath() + ".prepared"));
  // The leftover is thrown away and not taken over as the vault: the real file still has its
  // earlier bytes.
  EXPECT_EQ(readVaultFile(), file);
}

TEST_F(CoreTest, TrashExpiresAfterThirtyDaysInEveryVault) {
  createVault();
  std::string work = core_->CreateVault("Work").value();
  const std::int64_t day = 24 * 3600;
  auto trashed = [&](const std::string& id, std::int64_t secondsAgo) {
    vault::TrashedEntry t;
    t.entry.id = id;
    t.deleted = FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(kStart - secondsAgo)));
    return t;
  };
  ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
    // The limit is inclusive. At exactly 30 days, 2592000 seconds, the login goes; at 2591999
    // seconds it stays.
    v.data().trash.push_back(trashed("expired", 30 * day));
    v.data().trash.push_back(trashed("fresh", 30 * day - 1));
    vault::TrashedEntry odd;
    odd.entry.id = "odd";
    // A deletion time that cannot be parsed does not count as expired, so this login is kept.
    odd.deleted = "last tuesday";
    v.data().trash.push_back(odd);
    // Lies in an additional vault, to show that one edit purges the trash of all vaults and not
    // just the main one.
    vault::Vault(v, work)->data->trash.push_back(trashed("other", 31 * day));
    return Ok();
  }));
  // The edit itself saved with the clock at kStart: the expired ones are gone already.
  std::lock_guard lock(core_->mu());
  auto& v = *core_->vaultLocked();
  std::vector<std::string> ids;
  for (auto& t : v.data().trash) ids.push_back(t.entry.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "odd"}));
  EXPECT_TRUE(vault::Vault(v, work)->data->trash.empty());
}

TEST_F(CoreTest, EmptyTrashCountsAndSaves) {
  createVault();
  // Emptying a trash that holds nothing is a success with a count of 0, not an error.
  auto r = core_->EmptyTrash();
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.count, 0);
  std::string a = addLogin("a");
  std::string b = addLogin("b");
  ASSERT_TRUE(core_->TrashEntry(a));
  ASSERT_TRUE(core_->TrashEntry(b));
  ASSERT_TRUE(core_->RestoreEntry(b));
  EXPECT_EQ(msg(core_->RestoreEntry(b)), "That login is no longer in the Trash.");
  const int notes = sync_->notes.load();
  r = core_->EmptyTrash();
  // Two logins were trashed and b was restored, so a is the only one left to delete. Emptying is
  // one change and gives one note.
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(sync_->notes.load(), notes + 1);
  auto v = openFile(vaultPath(), kPassword, *secrets_);
  EXPECT_TRUE(v.data().trash.empty());
  EXPECT_EQ(v.data().entries.size(), 1u);
}

TEST_F(CoreTest, SharedVaultsAreNotDeleted) {
  createVault();
  std::string owned = core_->CreateVault("Family").value();
  std::string joined = core_->CreateVault("Club").value();
  std::string mine = core_->CreateVault("Work").value();
  sync_->Share(owned, "owner");
  sync_->Share(joined, "member");
  // The two sentences depend on the role: the owner is told to stop sharing first, a member is
  // told to leave. Neither vault is deleted.
  auto r = core_->DeleteVault(owned);
  EXPECT_EQ(msg(r.status),
            "“Family” is shared. Stop sharing it first: remove everyone in Settings › Sharing, then delete it.");
  r = core_->DeleteVault(joined);
  EXPECT_EQ(msg(r.status), "“Club” was shared with you. To remove it, leave it in Settings › Sharing.");
  addLogin("w1", {}, "", "", "", mine);
  addLogin("w2", {}, "", "", "", mine);
  r = core_->DeleteVault(mine);
  EXPECT_TRUE(r.status) << msg(r.status);
  EXPECT_EQ(r.count, 2);
  // Restoring brings the vault back under its old id and name with both logins, so anything that
  // refers to it by id still works.
  auto restored = core_->RestoreVault(mine);
  ASSERT_TRUE(restored.has_value()) << msg(restored);
  EXPECT_EQ(restored->id, mine);
  EXPECT_EQ(restored->name, "Work");
  EXPECT_EQ(restored->count, 2);
  std::lock_guard lock(core_->mu());
  // others() leaves out the main vault, so Family, Club and the restored Work make three.
  EXPECT_EQ(core_->vaultLocked()->others().size(), 3u);
}

TEST_F(CoreTest, FirstSaveInANewerFormatKeepsACopyOfTheOldFile) {
  createVault();
  // The running core is dropped before its files are replaced, and a new one is made only when the
  // old vault and the settings are in place.
  core_.reset();
  // An older, unprotected version-1 vault and settings that never made the copy.
  std::filesystem::remove(vaultPath());
  std::filesystem::remove(vaultPath() + ".previous");
  {
    auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(v));
    auto s = LoadSettings(settingsPath());
    s.vaults_migrated = false;
    s.backups.daily = true;
    s.backups.folder = (dir_ / "nowhere").string();
    ASSERT_TRUE(s.Save(settingsPath()));
  }
  core_ = makeCore();
  ASSERT_TRUE(core_->VaultUnlock(kPassword)) ;
  auto copies = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      // Adds 1 for each matching name and 0 otherwise. Only the beginning is compared, so the rest
      // of the name may differ from copy to copy.
      n += e.path().filename().string().starts_with("vault.before-multiple-vaults-");
    }
    return n;
  };
  // Unlocking made the copy already.
  EXPECT_EQ(copies(), 1);
  EXPECT_TRUE(core_->SettingsCopy().vaults_migrated);
  // When that copy could not be made, the first save in the newer format makes it.
  {
    std::lock_guard lock(core_->mu());
    // Clearing the flag puts the settings in the state of a copy that was not made. The file from
    // the unlock stays, so the next copy raises the count to 2.
    core_->settingsLocked().vaults_migrated = false;
  }
  core_->backupWake().WaitFor(std::chrono::milliseconds(0));  // drop any earlier signal
  ASSERT_TRUE(core_->CreateVault("Work"));
  EXPECT_EQ(copies(), 2);
  EXPECT_TRUE(core_->SettingsCopy().vaults_migrated);
  EXPECT_TRUE(core_->backupWake().Pending());
  // The flag was set again by the previous save, so this one makes no third copy.
  ASSERT_TRUE(core_->CreateVault("Home"));
  EXPECT_EQ(copies(), 2);
}

TEST_F(CoreTest, ChangeMasterPassword) {
  createVault();
  {
    std::lock_guard lock(core_->mu());
    // Switched on directly in the settings, to follow it through both outcomes: a refused change
    // must leave it on, a successful one must turn it off.
    core_->settingsLocked().biometric_unlock = true;
    core_->settingsLocked().biometric_account = core_->vaultLocked()->AccountID();
  }
  EXPECT_EQ(msg(core_->ChangeMasterPassword("not the password", "a brand new passphrase")),
            "That master password is not correct.");
  EXPECT_TRUE(core_->SettingsCopy().biometric_unlock);
  // The master-password rules' own sentence.
  EXPECT_EQ(msg(core_->ChangeMasterPassword(kPassword, "short")), msg(masterpw::Require("short")));
  // Guards the comparison above: if the rules had no text for this password, two empty messages
  // would be equal and prove nothing.
  EXPECT_FALSE(msg(masterpw::Require("short")).empty());
  ASSERT_TRUE(core_->ChangeMasterPassword(kPassword, "a brand new passphrase"));
  EXPECT_FALSE(core_->SettingsCopy().biometric_unlock);
  core_->Lock();
  EXPECT_EQ(msg(core_->VaultUnlock(kPassword)), "That master password is not correct.");
  EXPECT_TRUE(core_->VaultUnlock("a brand new passphrase"));
}

TEST_F(CoreTest, PasswordChangeKeepsEditsMadeWhileItDerives) {
  createVault();
  std::atomic<bool> done{false};
  // Keeps adding logins until the password change has returned, and makes at least three even when
  // it returns quickly, which the last check relies on.
  std::thread editor([&] {
    int i = 0;
    while (!done.load() || i < 3) addLogin("edit " + std::to_string(i++));
  });
  auto st = core_->ChangeMasterPassword(kPassword, "a brand new passphrase");
  // Has to come before the join, since the editor loops until it sees the flag. Both come before
  // the assertion, because returning with a thread still joinable would end the program.
  done = true;
  editor.join();
  ASSERT_TRUE(st) << msg(st);
  const auto inMemory = mainEntries(*core_);
  // Opening with the new password and comparing the counts shows that the change did not write an
  // older state over logins saved while it ran.
  auto v = openFile(vaultPath(), "a brand new passphrase", *secrets_);
  EXPECT_EQ(v.data().entries.size(), inMemory.size());
  EXPECT_GE(inMemory.size(), 3u);
}

TEST_F(CoreTest, VaultCreate) {
  // A refused password must leave no file behind, so that the creation that follows starts from
  // nothing.
  EXPECT_EQ(msg(core_->VaultCreate("short")), msg(masterpw::Require("short")));
  EXPECT_FALSE(std::filesystem::exists(vaultPath()));
  createVault();
  EXPECT_TRUE(core_->SettingsCopy().kit_pending);
  EXPECT_TRUE(core_->SettingsCopy().vaults_migrated);
  EXPECT_FALSE(core_->Notice().has_value());
  {
    std::lock_guard lock(core_->mu());
    EXPECT_TRUE(core_->keyStoredLocked());
    EXPECT_TRUE(secrets_->Item(core_->vaultLocked()->AccountID()).has_value());
  }
  // Only a recovery copy left: still a vault on this computer.
  core_->Lock();
  std::filesystem::rename(vaultPath(), vaultPath() + ".previous");
  EXPECT_EQ(msg(core_->VaultCreate(kPassword)),
            "A vault already exists on this computer. Open it instead, or restore a backup.");
}

TEST_F(CoreTest, VaultCreateTellsWhenTheSecretKeyWasNotSaved) {
  // Creating the vault still succeeds when the key cannot be stored. The error's own text appears
  // in brackets in the notice, and the key counts as not stored.
  secrets_->SetPutError(Error(std::string("the keyring is locked")));
  createVault();
  EXPECT_EQ(core_->Notice().value_or(""),
            "Elvarin couldn’t save your Secret Key in the keyring (the keyring is locked), so it will ask for it "
            "each time you unlock. Keep your Emergency Kit handy.");
  std::lock_guard lock(core_->mu());
  EXPECT_FALSE(core_->keyStoredLocked());
}

TEST_F(CoreTest, VaultCreateWithoutASecureStoreSaysNothing) {
  // Storing fails here too, but with the code for having no secure store at all, and that case
  // gives no notice.
  secrets_->SetPutError(Error(ErrNoSecureStore, kNoSecureStoreText));
  createVault();
  EXPECT_FALSE(core_->Notice().has_value());
}

TEST_F(CoreTest, ConcurrentCreationsLeaveOneVaultInMemoryAndOnDisk) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (core_->VaultCreate(kPassword)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // Whichever thread comes first wins; the other two must be refused and must not replace its
  // vault.
  EXPECT_EQ(ok.load(), 1);
  std::lock_guard lock(core_->mu());
  auto bytes = ReadFile(vaultPath());
  // The vault in memory must be able to open the bytes on disk. If one call had won in memory and
  // another on disk, this would fail.
  EXPECT_TRUE(core_->vaultLocked()->CheckOpens(AsBytes(bytes)));
}

TEST_F(CoreTest, BackupToAChosenFile) {
  createVault();
  // The extra "." in the path must not get it past the check on the destination.
  EXPECT_EQ(msg(core_->Backup((dir_ / "." / "vault.elvarin").string())), "Choose a different place for the backup.");
  elvarin::testing::TempDir elsewhere;  // outside the data folder, where no copy may go
  std::string copy = (elsewhere.path() / "copy.elvarin").string();
  ASSERT_TRUE(core_->Backup(copy));
  auto v = openFile(copy, kPassword, *secrets_);
  std::lock_guard lock(core_->mu());
  EXPECT_EQ(v.AccountID(), core_->vaultLocked()->AccountID());
}

}  // namespace
}  // namespace elvarin::app::testing
