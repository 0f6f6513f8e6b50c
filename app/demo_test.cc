/*
 * Checks the table of demo logins, the address comparison, and adding the logins to real vaults
 * through the core. The vault tests run AddDemoLogins and then read the entries back from memory
 * under the lock, comparing them with the table by position. They therefore depend on the order of
 * the table as well as its content.
 */
#include "app/demo.h"

#include <gtest/gtest.h>

#include "app/testing/core_fixture.h"
#include "core/vault/vaults.h"

namespace elvarin::app::testing {
namespace {

// Returns a copy, so the entries can be examined after the lock is released. A vault must be open
// and vaultID must exist, because both results are dereferenced directly.
std::vector<vault::Entry> entriesOf(Core& core, const std::string& vaultID) {
  std::lock_guard lock(core.mu());
  return vault::Vault(*core.vaultLocked(), vaultID)->data->entries;
}

TEST(DemoLogins, TableIsComplete) {
  const auto& demo = DemoLogins();
  ASSERT_EQ(demo.size(), 5u);
  EXPECT_EQ(demo[0].title, "Elm Street Public Library");
  EXPECT_EQ(demo[4].title, "Cedar Photo Album");
  for (const auto& d : demo) {
    ASSERT_EQ(d.websites.size(), 2u);
    EXPECT_NE(d.websites[0], d.websites[1]);
    for (const auto& w : d.websites) EXPECT_TRUE(w.starts_with("https://")) << w;
    // Passwords come in two shapes: four groups of four joined by three hyphens, 4 × 4 + 3 = 19,
    // or 16 characters without hyphens.
    EXPECT_TRUE(d.password.size() == 19 || d.password.size() == 16) << d.password.size();
  }
}

TEST(DemoLogins, SameSite) {
  EXPECT_TRUE(sameSite("  HTTPS://Demo.Example/Path//  ", "https://demo.example/path"));
  EXPECT_FALSE(sameSite("https://demo.example/a", "https://demo.example/b"));
}

// The first run needs an open vault and adds all five; the second matches each of them and adds
// none.
TEST_F(CoreTest, DemoLoginsAreAddedOnce) {
  auto r = core_->AddDemoLogins();
  EXPECT_EQ(msg(r.status), "Elvarin is locked.");
  EXPECT_EQ(r.count, 0);

  createVault();
  r = core_->AddDemoLogins();
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.count, 5);
  auto entries = entriesOf(*core_, "default");
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].title, DemoLogins()[i].title);
    EXPECT_EQ(entries[i].websites, DemoLogins()[i].websites);
    EXPECT_EQ(entries[i].created, entries[i].modified);
  }
  // Counts the edits reported to sync. The second run changes nothing but still goes through the
  // edit path, which saves and reports once.
  const int notes = sync_->notes.load();
  r = core_->AddDemoLogins();
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(entriesOf(*core_, "default").size(), 5u);
  EXPECT_EQ(sync_->notes.load(), notes + 1);  // saved all the same
}

TEST_F(CoreTest, DemoLoginsCompleteMatchingLogins) {
  createVault();
  std::string work = core_->CreateVault("Work").value();
  const auto& library = DemoLogins()[0];
  const auto& garden = DemoLogins()[2];
  // Same user name in other letter case, one demo website written with capitals and a "/".
  std::string upper = library.websites[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The table's address already ends in "/", so this one ends in two, and the comparison strips
  // both. The login sits in a second vault to show that the search goes beyond the main one.
  std::string found = addLogin("My library", {upper + "/"}, library.username, "", "", work);
  // Same user name but unrelated websites: not the demo login.
  addLogin("Garden", {"https://other.example"}, "LDIDGUXB_MDJJ2832");
  clock_.Advance(100);
  auto r = core_->AddDemoLogins();
  ASSERT_TRUE(r.status);
  // Five less the library login, which is completed in place. The garden login counts as new,
  // since its user name matches but no website does.
  EXPECT_EQ(r.count, 4);
  auto inWork = entriesOf(*core_, work);
  ASSERT_EQ(inWork.size(), 1u);
  EXPECT_EQ(inWork[0].id, found);
  // The address as typed is kept, and only the missing second one is appended.
  EXPECT_EQ(inWork[0].websites, (std::vector<std::string>{upper + "/", library.websites[1]}));
  // The clock starts at 09:05:07 and was moved on by 100 seconds.
  EXPECT_EQ(inWork[0].modified, "2026-03-01T09:06:47Z");
  EXPECT_EQ(inWork[0].title, "My library");
  auto main = entriesOf(*core_, "default");
  // The user's own Garden login comes first, then the four new ones in table order: clinic,
  // garden, recipes, photos. That puts the demo garden login at index 2.
  ASSERT_EQ(main.size(), 5u);
  EXPECT_EQ(main[2].title, garden.title);
}

}  // namespace
}  // namespace elvarin::app::testing
