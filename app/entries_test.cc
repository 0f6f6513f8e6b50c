/*
 * Checks how the core lists, searches, details, opens and trashes logins, against a fixed set of
 * four logins and one passkey spread over two vaults. The fixture builds that set before each
 * test, so expected lists name its titles even where a test adds entries of its own. Reads go
 * through the core's own calls and are compared by title, text or error message. Entries the
 * core's helpers don't make, such as the passkey and odd trash records, are written straight into
 * the open vault.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/entries.h"
#include "app/helpers.h"
#include "app/testing/core_fixture.h"
#include "core/vault/vaults.h"

namespace elvarin::app::testing {
namespace {

// Keeps the rows' order, so comparing its result checks sorting as well as content.
std::vector<std::string> titles(const std::vector<EntrySummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

class ListTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
    work_ = core_->CreateVault("Work").value();
    addLogin("Bank", {"https://bank.example/login"}, "ann", "pw", "pin is in the drawer");
    // With no title, the first website that parses names the login: "not a site" is passed over
    // and the punycode host is shown as "bücher.example".
    addLogin("", {"not a site", "https://xn--bcher-kva.example/"}, "bob");
    addLogin("apple", {"apple.example"}, "c");
    // Differs from "apple" only in case and vault, which gives the sort a tie to keep stable.
    addLogin("Apple", {"shop.example", "apple.example"}, "d", "", "", work_);
    ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
      vault::Passkey p;
      p.id = "pk1";
      p.rp_id = "login.example";
      p.rp_name = "Login Site";
      // Both user names are empty, so the title falls through to the relying party's name, "Login
      // Site".
      p.user_name = "";
      p.user_display_name = "";
      p.created = "2026-03-01T09:05:07Z";
      p.modified = "2026-03-01T09:05:07Z";
      vault::Vault(v, work_)->data->passkeys.push_back(p);
      return Ok();
    }));
  }
  std::string work_;
};

TEST_F(ListTest, EmptyQueryListsEverythingSortedStably) {
  // A query of spaces alone must act like an empty one.
  for (const std::string q : {"", "   "}) {
    auto rows = core_->ListEntries(q);
    ASSERT_TRUE(rows.has_value());
    // "apple" (main vault) before "Apple" (Work): equal lowered titles keep collection order.
    EXPECT_EQ(titles(*rows), (std::vector<std::string>{"apple", "Apple", "Bank", "bücher.example", "Login Site"}));
  }
  auto rows = *core_->ListEntries("");
  // Index 3 follows from the order checked above; "bücher" sorts after "bank" because the bytes of
  // "ü" are higher than "a".
  const auto& untitled = rows[3];
  EXPECT_EQ(untitled.site, "bücher.example");
  EXPECT_EQ(rows[2].site, "bank.example");
  EXPECT_TRUE(rows[2].has_password);
  EXPECT_EQ(rows[2].vault, "My Vault");
  EXPECT_EQ(rows[1].vault, "Work");
  EXPECT_EQ(rows[4].kind, "passkey");
  EXPECT_EQ(rows[4].site, "login.example");
  EXPECT_FALSE(rows[4].has_password);
}

TEST_F(ListTest, LongListsComeOutInTitleOrder) {
  // Titles in an order whose sorting permutation has long cycles, with repeats that must keep
  // the order in which they were added.
  std::vector<std::string> added;
  // 37 and 41 share no factor, so the numbers repeat only after 41 steps: i = 2 and i = 43 both
  // give "T33". Every seventh title, from i = 0 to 56, becomes "same", nine in all.
  for (int i = 0; i < 60; ++i) {
    std::string t = "T" + std::to_string((i * 37) % 41);
    if (i % 7 == 0) t = "same";
    addLogin(t, {}, "u" + std::to_string(i));
    added.push_back(t);
  }
  auto rows = core_->ListEntriesIn("", "default");
  ASSERT_TRUE(rows.has_value());
  // The fixture's main-vault logins in the order they were added, as the stable sort below needs;
  // "Apple" and the passkey are in the other vault.
  std::vector<std::string> want = {"Bank", "bücher.example", "apple"};
  want.insert(want.end(), added.begin(), added.end());
  std::stable_sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return lower(a) < lower(b);
  });
  EXPECT_EQ(titles(*rows), want);
  // Equal titles look alike in the list above, so only the user names, numbered by i, can show
  // that ties kept their order.
  std::vector<std::string> sames;
  for (const auto& r : *rows)
    if (r.title == "same") sames.push_back(r.username);
  EXPECT_EQ(sames, (std::vector<std::string>{"u0", "u7", "u14", "u21", "u28", "u35", "u42", "u49", "u56"}));
}

TEST_F(ListTest, SearchLowersEveryField) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"DRAWER", {"Bank"}},                          // notes
      {"BANK.EXAMPLE", {"Bank"}},                    // website text
      {"shop.example apple.ex", {"Apple"}},                // across two websites joined by a space
      {"BOB", {"bücher.example"}},                   // username
      {"login site", {"Login Site"}},                // passkey relying party
      {"nothing like this", {}},
  };
  // The query "shop.example apple.ex" must find "Apple" alone; a match on either word by itself
  // would bring in "apple" too.
  for (const auto& c : cases) {
    auto rows = core_->ListEntries(c.query);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(titles(*rows), c.want) << c.query;
  }
}

TEST_F(ListTest, VaultFilterCoversPasskeysToo) {
  EXPECT_EQ(titles(*core_->ListEntriesIn("", work_)), (std::vector<std::string>{"Apple", "Login Site"}));
  EXPECT_EQ(titles(*core_->ListEntriesIn("", "default")),
            (std::vector<std::string>{"apple", "Bank", "bücher.example"}));
  // An unknown vault id gives an empty list, not an error.
  auto none = core_->ListEntriesIn("", "no-such-vault");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ListTest, PasskeyTitleFallsBackToRelyingParty) {
  ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
    auto& p = vault::Vault(v, work_)->data->passkeys[0];
    // The user names are already empty, so clearing this leaves only the relying party's id for
    // the title.
    p.rp_name.clear();
    return Ok();
  }));
  auto rows = *core_->ListEntriesIn("", work_);
  EXPECT_EQ(rows.back().title, "login.example");
}

TEST_F(ListTest, Detail) {
  auto rows = *core_->ListEntries("bob");
  auto d = core_->GetEntry(rows[0].id);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->title, "bücher.example");
  EXPECT_EQ(d->websites.size(), 2u);
  // Only websites that parse give a host, so this list can be shorter than the websites.
  EXPECT_EQ(d->web_hosts, std::vector<std::string>{"bücher.example"});
  // Runs parallel to the websites: index 0 is "not a site", index 1 the real address.
  EXPECT_EQ(d->openable, (std::vector<bool>{false, true}));
  EXPECT_TRUE(d->kind.empty());

  auto pk = core_->GetEntry("pk1");
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->kind, "passkey");
  // A passkey stores no websites; its relying party's id stands in as the only one, and can be
  // opened.
  EXPECT_EQ(pk->websites, std::vector<std::string>{"login.example"});
  EXPECT_EQ(pk->openable, std::vector<bool>{true});
  EXPECT_EQ(pk->created, "2026-03-01T09:05:07Z");

  EXPECT_EQ(msg(core_->GetEntry("nope")), "That login no longer exists.");
}

TEST_F(ListTest, DetailTitleOfALoginWithoutAnyParsableWebsite) {
  std::string id = addLogin("", {"just words"});
  EXPECT_EQ(core_->GetEntry(id)->title, "(no name)");
  // The list shows the first website as stored instead.
  EXPECT_EQ(titles(*core_->ListEntries("just")), std::vector<std::string>{"just words"});
}

TEST_F(ListTest, Fields) {
  std::string id = addLogin("Mail", {"plain words", " mail.example/inbox ", "ftp://files.example"}, "  me  ", "s3cret");
  EXPECT_EQ(core_->SecretField(id, "password").value_or(""), "s3cret");
  EXPECT_EQ(core_->SecretField(id, "username").value_or(""), "me");
  // Field names are matched with their case.
  EXPECT_EQ(msg(core_->SecretField(id, "Password")), "Unknown field.");
  EXPECT_EQ(msg(core_->SecretField("nope", "password")), "That login is no longer available.");

  EXPECT_EQ(core_->FirstURL(id).value_or(""), "https://mail.example/inbox");
  EXPECT_EQ(core_->WebsiteURL(id, 1).value_or(""), "https://mail.example/inbox");
  // Indexes -1 and 3 are out of range, 0 doesn't parse and 2 is an ftp address; all four give the
  // same message.
  for (std::int64_t i : {-1, 0, 2, 3}) {
    EXPECT_EQ(msg(core_->WebsiteURL(id, i)), "That isn't a web address Elvarin can open.") << i;
  }
  // Unlike WebsiteURL, this returns text that can't be opened as it was saved, and fails for an
  // index past the end with its own message.
  EXPECT_EQ(core_->Website(id, 0).value_or(""), "plain words");
  EXPECT_EQ(core_->Website(id, 1).value_or(""), "https://mail.example/inbox");
  EXPECT_EQ(msg(core_->Website(id, 3)), "That website is no longer saved.");

  std::string bare = addLogin("Words", {"not a site"});
  EXPECT_EQ(msg(core_->FirstURL(bare)), "This login doesn't have a web address.");

  core_->Lock();
  EXPECT_EQ(msg(core_->SecretField(id, "password")), "Elvarin is locked.");
  // Once locked, this call reports the login as unavailable, while the others here say that
  // Elvarin is locked.
  EXPECT_EQ(msg(core_->FirstURL(id)), "That login is no longer available.");
  EXPECT_EQ(msg(core_->ListEntries("")), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->ListTrash()), "Elvarin is locked.");
  EXPECT_EQ(msg(core_->GetEntry(id)), "Elvarin is locked.");
}

TEST_F(ListTest, FindCredFillsTheCredential) {
  std::string id = addLogin("Mail", {"mail.example"}, " me ", "pw", "notes");
  // Held to the end of the test, because the result points at the vault's live contents; declared
  // first, it is released after the result is gone.
  std::lock_guard lock(core_->mu());
  auto f = findCredLocked(core_->vaultLocked(), id);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->cred.LoginName(), "me");
  EXPECT_EQ(f->cred.password, "pw");
  EXPECT_TRUE(f->cred.email.empty());
  EXPECT_EQ(f->cred.row, 0);
  EXPECT_EQ(f->vault_id, "default");
  EXPECT_FALSE(findCredLocked(core_->vaultLocked(), "pk1").has_value());
  EXPECT_FALSE(findCredLocked(nullptr, id).has_value());
}

TEST_F(ListTest, Trash) {
  std::string kept = addLogin("Kept", {"kept.example"});
  std::string w1 = addLogin("From work", {}, "", "", "", work_);
  ASSERT_TRUE(core_->TrashEntry(kept));
  clock_.Advance(60);
  ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
    vault::TrashedEntry odd;
    odd.entry.id = "odd";
    odd.entry.title = "Odd";
    // Not a readable time, so this entry gets no purge date and stays when the others expire.
    odd.deleted = "yesterday";
    vault::TrashedEntry gone;
    gone.entry.id = "gone";
    gone.entry.title = "Gone";
    gone.deleted = "2026-03-01T09:05:07Z";
    // No deleted vault with this id is kept, so the listing marks the vault as deleted but gives
    // no id to restore.
    gone.from = vault::VaultRef{"old-vault", "Old", true};
    v.data().trash.push_back(odd);
    v.data().trash.push_back(gone);
    return Ok();
  }));
  // Must come before the vault is deleted, so that this login reaches the trash by itself, while
  // "Apple" gets there with its vault.
  ASSERT_TRUE(core_->TrashEntry(w1));
  ASSERT_TRUE(core_->DeleteVault(work_).status);
  auto rows = core_->ListTrash();
  ASSERT_TRUE(rows.has_value());
  // Holds copies, so the first listing can still be compared after rows is replaced. Looking up a
  // title that isn't there would add a blank row and upset the count at the end.
  std::map<std::string, TrashSummary> by;
  for (auto& r : *rows) by[r.title] = r;
  // Thirty days after the deletion on 1 March at the same time of day.
  EXPECT_EQ(by["Kept"].purge_at, "2026-03-31T09:05:07Z");
  EXPECT_EQ(by["Kept"].from_vault, "My Vault");
  EXPECT_EQ(by["Kept"].restore_to, "My Vault");
  EXPECT_EQ(by["Odd"].purge_at, "");
  EXPECT_TRUE(by["Gone"].from_deleted_vault);
  EXPECT_EQ(by["Gone"].deleted_vault_id, "");
  // A login of a deleted vault goes back to the main vault until that vault is restored.
  EXPECT_TRUE(by["Apple"].from_deleted_vault);
  EXPECT_EQ(by["Apple"].deleted_vault_id, work_);
  EXPECT_EQ(by["Apple"].from_vault, "Work");
  EXPECT_EQ(by["Apple"].restore_to, "My Vault");
  EXPECT_EQ(by["From work"].from_vault, "Work");

  // Listing removes expired trash and saves.
  clock_.Advance(31 * 24 * 3600);
  rows = core_->ListTrash();
  ASSERT_TRUE(rows.has_value());
  for (auto& r : *rows) EXPECT_NE(r.title, "Kept");
  EXPECT_EQ(by.size(), rows->size() + 4);  // Kept, Gone, From work and Apple expired
}

}  // namespace
}  // namespace elvarin::app::testing
