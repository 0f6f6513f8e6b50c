/*
 * Checks the round trip between a core's open vault and replicated content, on a vault with one
 * login in "default" and one in a second vault, "Work". The helpers content() and apply() each
 * take the core's lock for one call, so a test reads the content, alters its views or unlock
 * material, and applies the result. The outcome is judged on the returned vault and bytes, while
 * the core's own vault is expected to stay as it was. Replicated settings are tested apart, since
 * they do change the core.
 */
#include "app/sync/content.h"

#include <gtest/gtest.h>

#include "app/testing/core_fixture.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {
namespace {

using app::testing::kPassword;

class ContentTest : public app::testing::CoreTest {
 protected:
  // The base fixture must be set up first, as the calls after it use its core. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
    addLogin("Mail", {"https://mail.example.com"}, "me", "pw-mail", "notes");
    auto id = core_->CreateVault("Work");
    ASSERT_TRUE(id.has_value());
    work_ = *id;
    addLogin("Wiki", {}, "me", "pw-wiki", "", work_);
  }
  // The lock is released on return, so a test can go on to apply(), which takes it again. On
  // failure the test is marked as failed and gets empty content.
  replica::Content content() {
    std::lock_guard l(core_->mu());
    auto c = SyncContent(*core_, *core_->vaultLocked(), Config{});
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : replica::Content{};
  }
  Result<Applied> apply(const std::vector<replica::VaultView>& views,
                        const std::optional<replica::UnlockValue>& unlock) {
    std::lock_guard l(core_->mu());
    return ApplyContent(*core_->vaultLocked(), views, unlock);
  }
  std::string work_;
};

TEST_F(ContentTest, ContentOfTheOpenVault) {
  auto c = content();
  ASSERT_EQ(c.Vaults.size(), 2u);
  EXPECT_EQ(c.Vaults[0].ID, "default");
  EXPECT_EQ(c.Vaults[0].Name, "My Vault");
  EXPECT_TRUE(c.Vaults[0].Key.empty());
  EXPECT_EQ(c.Vaults[1].ID, work_);
  EXPECT_FALSE(c.Vaults[1].Key.empty());
  EXPECT_EQ(c.Vaults[1].Entries.at(0).password, "pw-wiki");
  EXPECT_EQ(c.Settings.at("idle_lock_minutes"), "15");
  EXPECT_EQ(c.Settings.at("sync_mailbox"), "on");
  EXPECT_EQ(c.Settings.at("sync_no_servers"), "off");
  ASSERT_TRUE(c.Unlock.has_value());
  EXPECT_TRUE(c.Unlock->secret_key.starts_with("EV1-"));
}

// The second pass runs on the first one's result, not on the core's vault, so it needs no lock.
// The login count stays 1: applying replaces entries and does not add them again.
TEST_F(ContentTest, ApplyingTheSameContentTwiceChangesNothing) {
  auto c = content();
  auto first = apply(c.Vaults, c.Unlock);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->unlock_changed);
  EXPECT_TRUE(first->vault.CheckBytes(first->bytes).has_value());
  auto second = ApplyContent(first->vault, c.Vaults, c.Unlock);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->unlock_changed);
  EXPECT_EQ(second->vault.data().entries.size(), 1u);
}

TEST_F(ContentTest, VaultKeysAndTheVaultList) {
  auto c = content();
  // Kept before the views are altered, to compare with the key Work has afterwards.
  std::string workKey = c.Vaults[1].Key;
  c.Vaults[0].Key = workKey;  // a key on "default" is ignored
  c.Vaults[1].Key.clear();    // an existing vault without a key keeps its own
  replica::VaultView fresh;
  fresh.ID = "newvault";
  fresh.Name = "Home";
  c.Vaults.push_back(fresh);
  auto r = apply(c.Vaults, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto kept = r->vault.VaultKey(work_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(Base64Encode(kept->span()), workKey);
  auto made = r->vault.VaultKey("newvault");
  ASSERT_TRUE(made.has_value());
  // The new vault came without a key, so it was given one of its own, 32 bytes long.
  EXPECT_EQ(made->size(), 32u);

  // A vault left out of the views is gone from the result.
  auto without = apply({c.Vaults[0]}, std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->vault.VaultKey(work_).has_value());
  EXPECT_TRUE(without->vault.others().empty());

  // Each row breaks one rule, and its error text must match exactly. The unreadable key is caught
  // while ApplyContent decodes the views; the wrong order and the bad id get past that, as Work's
  // key was cleared above, and are refused by SetVaults.
  struct Bad {
    std::vector<replica::VaultView> views;
    std::string text;
  };
  auto badKey = c.Vaults;
  badKey[1].Key = "***";
  auto notFirst = std::vector<replica::VaultView>{c.Vaults[1], c.Vaults[0]};
  auto badID = c.Vaults;
  badID[1].ID = "bad id!";
  for (const auto& b : std::vector<Bad>{{badKey, "a vault key from another device is unreadable"},
                                        {notFirst, "My Vault must come first"},
                                        {badID, "bad vault in sync"}}) {
    auto r2 = apply(b.views, std::nullopt);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().message(), b.text);
  }
  // None of the calls above touched the core's vault: it still has Work as its one other vault,
  // without "newvault".
  std::lock_guard l(core_->mu());
  EXPECT_EQ(core_->vaultLocked()->others().size(), 1u);
}

TEST_F(ContentTest, UnlockMaterialFromAnotherDevice) {
  auto c = content();
  // The same account after a password change on "another device".
  vault::Unlocked other;
  {
    std::lock_guard l(core_->mu());
    other = core_->vaultLocked()->Clone();
  }
  // Only the clone gets the new password, so its unlock material differs from that of the core's
  // vault and has to be adopted.
  ASSERT_TRUE(other.ChangePassword("a different long passphrase", vault::MinimumKdf).has_value());
  auto m = vault::UnlockMaterialOf(other);
  ASSERT_TRUE(m.has_value());
  replica::UnlockValue changed = ToUnlockValue(*m);
  auto r = apply(c.Vaults, changed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->unlock_changed);
  vault::Credentials creds("a different long passphrase");
  creds.secret_key = other.SecretKey();
  // Opening the returned bytes with the new password shows that the change is in the file itself,
  // not just in the vault object.
  EXPECT_TRUE(vault::Unlocked::OpenWith(r->bytes, creds).has_value());

  // Two members are damaged at once. The line break in the message shows that decoding went on
  // after the salt failed and reported the Secret Key as well.
  replica::UnlockValue damaged = changed;
  damaged.salt = "%%%";
  damaged.secret_key = "EV1-nonsense";
  auto bad = apply(c.Vaults, damaged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("salt"), std::string::npos);
  EXPECT_NE(bad.error().message().find("secret_key"), std::string::npos);
  EXPECT_NE(bad.error().message().find('\n'), std::string::npos);
}

// The rows run in order on one core, so each starts from the values the row before it left. The
// fifth sets 60 and 120; the last, with a number too large for 32 bits and a text that is no
// number, must leave both standing.
TEST_F(ContentTest, ReplicatedSettings) {
  struct Case {
    std::string idle, clip;
    bool changed;
    std::uint32_t idleAfter, clipAfter;
  };
  const Case cases[] = {
      {"7", "15", true, 15, 15},        // 7 is not a choice; 15 s of clipboard is
      {"-5", "30", true, 15, 30},
      {" 15", "30", false, 15, 30},
      {"15", "30", false, 15, 30},      // already so: no change, no save
      {"60", "120", true, 60, 120},
      {"4294967296", "x", false, 60, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle + " / " + c.clip);
    std::lock_guard l(core_->mu());
    bool changed = ApplySyncedSettings(*core_, {{"idle_lock_minutes", c.idle}, {"clipboard_clear_seconds", c.clip}});
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(core_->settingsLocked().idle_lock_minutes, c.idleAfter);
    EXPECT_EQ(core_->settingsLocked().clipboard_clear_seconds, c.clipAfter);
  }
  // Read back from the settings file, so this shows that the change to 60 was saved and not only
  // held in memory.
  auto saved = LoadSettings(settingsPath());
  EXPECT_EQ(saved.idle_lock_minutes, 60u);
}

}  // namespace
}  // namespace elvarin::app::sync
