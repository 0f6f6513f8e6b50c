/*
 * Runs the autofill operations of the core against the fixture's vault, settings and secret store.
 * Vaults and logins are made through the core or fixture helpers, then matched, filled, listed,
 * locked and unlocked, with the exact user texts compared. The tests about keys follow one path:
 * DeviceKeysFor hands out the keys while the vault is open, Lock closes it, and UnlockForAutoFill
 * has to open it again from different combinations of them. One test writes a vault without a
 * Secret Key straight to the store to reach the other branch.
 */
#include <gtest/gtest.h>

#include "app/testing/core_fixture.h"
#include "core/vault/autofill_key.h"
#include "core/vault/errors.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

using testing::kPassword;
using testing::msg;

class AutoFill : public testing::CoreTest {};

// Spelled out again here rather than shared with the code under test, so that a change to the
// wording makes the test fail.
constexpr std::string_view kNotWeb = "Elvarin can only fill logins for web addresses that start with https:// or http://.";

// The steps build on each other: each fill with a valid web address counts towards the rate limit
// checked at the end, so adding or removing one changes the loop count there.
TEST_F(AutoFill, MatchesAndFill) {
  for (std::string address : {"ftp://example.com", "example.com"}) {
    auto m = core_->AutofillMatches(address);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), kNotWeb);  // before the lock state is looked at
    auto f = core_->AutofillFill("x", address);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), kNotWeb);
  }
  // No vault has been created yet, and the answer is still the one for a locked vault.
  EXPECT_EQ(msg(core_->AutofillMatches("https://example.com")), "Elvarin is locked.");

  createVault();
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  // Gives the Work vault a share, which is what makes the shared flag true for Shop further down.
  sync_->Share(*work, "owner", "Shared with Bob");
  // The spaces are deliberate: the match list shows the username as stored, while filling returns
  // it trimmed.
  std::string mail = addLogin("Mail", {"mail.example.com"}, " ann ", "pw-1");
  std::string shop = addLogin("Shop", {"shop.example.com"}, "ann", "pw-2", "", *work);
  std::string other = addLogin("Other", {"other.org"}, "ann", "pw-3");

  auto m = core_->AutofillMatches("https://login.example.com");
  ASSERT_TRUE(m) << msg(m);
  // Other is saved for a different domain and must not appear. The two that remain are both
  // related, so they come in title order, Mail before Shop.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].entry_id, mail);
  EXPECT_EQ((*m)[0].match, "related");
  EXPECT_EQ((*m)[0].username, " ann ");
  EXPECT_FALSE((*m)[0].shared);
  EXPECT_EQ((*m)[1].entry_id, shop);
  EXPECT_EQ((*m)[1].match, "related");
  EXPECT_EQ((*m)[1].vault, "Work");
  EXPECT_TRUE((*m)[1].shared);

  // A login that only relates to the page is filled all the same.
  auto f = core_->AutofillFill(shop, "https://login.example.com");
  ASSERT_TRUE(f) << msg(f);
  EXPECT_EQ(f->username, "ann");
  EXPECT_EQ(f->password.view(), "pw-2");
  // The activity carries the page's host, login.example.com, and not the shop.example.com saved
  // with the entry.
  EXPECT_EQ(*core_->LastBrowser(),
            (BrowserActivity{"fill", "Shop", "login.example.com", "autofill", "2026-03-01T09:05:07Z"}));
  // The address is given in its ASCII form, and the message must show the host in Unicode.
  EXPECT_EQ(msg(core_->AutofillFill(other, "https://xn--bcher-kva.example")),
            "That login isn’t saved for bücher.example, so Elvarin won’t fill it in there.");
  // The entry lookup comes before the page check, so an unknown id gets its own message although
  // the address is fine.
  EXPECT_EQ(msg(core_->AutofillFill("gone", "https://other.org")), "That login is no longer available.");

  auto c = core_->AutoFillCredential(mail);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "ann");
  EXPECT_EQ(c->password.view(), "pw-1");
  EXPECT_EQ(msg(core_->AutoFillCredential("gone")), "That login is no longer available.");

  // The fills share the browser's rate limit.
  for (int i = 0; i < 27; ++i) ASSERT_TRUE(core_->AutofillFill(mail, "https://mail.example.com"));
  // Three earlier fills reached the limiter: Shop, Other and the unknown id, even though two of
  // them failed. With the 27 in the loop that makes 30, so this one is the first to be refused.
  // The fills with unusable addresses were turned away earlier and did not count.
  EXPECT_EQ(msg(core_->AutofillFill(mail, "https://mail.example.com")),
            "Elvarin filled in a lot of logins in the last minute. Wait a minute, then try again.");
}

TEST_F(AutoFill, IdentitiesAndOffers) {
  createVault();
  // Three of the four websites are usable; "not a site" is dropped without failing the rest.
  std::string three = addLogin("Three", {"b.example.com", "https://a.example.com/x", "not a site", "192.168.0.1:8080"},
                               "ann", "pw");
  addLogin("No password", {"example.com"}, "ann", "");
  addLogin("No name", {"example.com"}, "   ", "pw");
  // At 250 characters the name is over the listing limit of 200, so it is cut to 199 plus the
  // ellipsis.
  std::string longUser = addLogin("Long", {"example.net"}, std::string(250, 'u'), "pw");
  auto ids = core_->AutoFillIdentities();
  ASSERT_TRUE(ids) << msg(ids);
  std::vector<std::string> services;
  for (auto& i : *ids) services.push_back(i.service + (i.domain ? " (domain)" : ""));
  // Three from the first entry and one from Long; the entries without a password or with a blank
  // name add none.
  ASSERT_EQ(ids->size(), 4u);
  for (auto& i : *ids) {
    if (i.id == longUser) EXPECT_EQ(i.user, std::string(199, 'u') + "…");
    if (i.id == three) EXPECT_EQ(i.user, "ann");
  }
  EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end(), [](const AutoFillIdentity& a, const AutoFillIdentity& b) {
    return a.service < b.service;
  }));

  // Two services that list the same login give one offer, "exact" once any of them fits exactly.
  std::string mail = addLogin("mail", {"mail.example.org"}, "ann", "pw");
  std::string zed = addLogin("Zed", {"example.org"}, "zed", "pw");
  // The first service cannot be parsed, so host and site must come from the second.
  auto offers = core_->AutoFillOffers({"::not a service::", "https://shop.example.org", "mail.example.org"});
  ASSERT_TRUE(offers) << msg(offers);
  EXPECT_EQ(offers->host, "shop.example.org");
  EXPECT_EQ(offers->site, "example.org");
  ASSERT_EQ(offers->matches.size(), 2u);
  // The exact match leads; Zed stays in the list as a weaker one.
  EXPECT_EQ(offers->matches[0].id, mail);
  EXPECT_EQ(offers->matches[0].match, "exact");
  EXPECT_EQ(offers->matches[0].site, "mail.example.org");
  EXPECT_EQ(offers->matches[1].id, zed);
  // No share exists in this test, so the label is empty.
  EXPECT_EQ(offers->matches[1].shared, "");
}

TEST_F(AutoFill, LockInfo) {
  AutoFillLock none = core_->AutoFillLockInfo({});
  EXPECT_FALSE(none.vault_exists);
  EXPECT_EQ(none.password_memory_kib, 0u);
  EXPECT_EQ(none.account, "");

  createVault();
  auto keys = core_->DeviceKeysFor(kPassword);
  ASSERT_TRUE(keys) << msg(keys);
  // This vault has a Secret Key, so the memory figure has to come from the key file passed in.
  AutoFillLock info = core_->AutoFillLockInfo(keys->autofill_key);
  EXPECT_TRUE(info.vault_exists);
  EXPECT_TRUE(info.protected_file);
  EXPECT_EQ(info.key, "stored");
  EXPECT_TRUE(info.unlocked);
  EXPECT_EQ(info.password_memory_kib, vault::MinimumKdf.memory_kib);
  // An unreadable key file is no error here; it only leaves the figure at 0.
  EXPECT_EQ(core_->AutoFillLockInfo(AsBytes("junk")).password_memory_kib, 0u);
  core_->Lock();
  EXPECT_FALSE(core_->AutoFillLockInfo({}).unlocked);
}

TEST_F(AutoFill, DeviceKeysAndUnlock) {
  EXPECT_EQ(msg(core_->UnlockForAutoFill({})), "Elvarin isn’t set up on this iPhone yet. Open the Elvarin app to set it up.");
  createVault();
  EXPECT_EQ(msg(core_->DeviceKeysFor("not the password!")), "That master password is not correct.");
  auto keys = core_->DeviceKeysFor(kPassword);
  ASSERT_TRUE(keys) << msg(keys);
  // The session key must equal the unlock key handed out by DeviceKeysFor, and it must vanish with
  // the lock.
  auto session = core_->AutoFillSessionKey();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), 32u);
  EXPECT_EQ(session->view(), keys->unlock_key.view());
  core_->Lock();
  EXPECT_FALSE(core_->AutoFillSessionKey());

  // Neither an unlock key nor a key file: the password alone cannot open a vault with a Secret Key.
  AutoFillUnlockInput bare;
  bare.Password = kPassword;
  EXPECT_EQ(msg(core_->UnlockForAutoFill(std::move(bare))),
            "To use your master password here, open the Elvarin app, go to Settings, then “Password AutoFill”, and "
            "type your master password there once. After that, it works here too.");
  // The password with the key file.
  AutoFillUnlockInput withFile;
  withFile.Password = "not the password!";
  withFile.AutoFillKey = keys->autofill_key;
  EXPECT_EQ(msg(core_->UnlockForAutoFill(std::move(withFile))), "That master password is not correct.");
  AutoFillUnlockInput right;
  right.Password = kPassword;
  // Copied rather than moved, because keys is needed again for the later attempts.
  right.AutoFillKey = keys->autofill_key;
  ASSERT_TRUE(core_->UnlockForAutoFill(std::move(right)));
  EXPECT_EQ(core_->LockState(), "unlocked");
  // The unlock key alone.
  core_->Lock();
  AutoFillUnlockInput byKey;
  byKey.UnlockKey = keys->unlock_key.Copy();
  ASSERT_TRUE(core_->UnlockForAutoFill(std::move(byKey)));
  EXPECT_EQ(core_->LockState(), "unlocked");

  // Without the Secret Key on this device nothing opens.
  secrets_->Clear();
  core_->Lock();
  AutoFillUnlockInput noKey;
  // The unlock key is the one that worked a moment ago. It fails now because the Secret Key is
  // looked for first and the secret store has been emptied.
  noKey.UnlockKey = keys->unlock_key.Copy();
  EXPECT_EQ(msg(core_->UnlockForAutoFill(std::move(noKey))),
            "This iPhone doesn’t have your Secret Key yet. Open the Elvarin app and unlock it there first.");
}

// The key file is made before the password changes, so it no longer fits the vault. Typing the old
// password that once opened it must lead to the text about the change and not to a plain wrong
// password.
TEST_F(AutoFill, KeyFileAfterAPasswordChange) {
  createVault();
  auto keys = core_->DeviceKeysFor(kPassword);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(core_->ChangeMasterPassword(kPassword, "another long master password"));
  core_->Lock();
  AutoFillUnlockInput in;
  in.Password = kPassword;
  in.AutoFillKey = keys->autofill_key;
  EXPECT_EQ(msg(core_->UnlockForAutoFill(std::move(in))),
            "Your master password was changed on another device. Open the Elvarin app and type your new master "
            "password there once. After that, you can use it here too.");
}

TEST_F(AutoFill, VaultWithoutASecretKey) {
  {
    // Written straight through a Store, without the core, so the core starts out locked with this
    // file in place. The scope closes the vault and store before the core reads it.
    auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    ASSERT_TRUE(vault::CreateVault(v, "Work"));  // a version-2 file
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(v));
  }
  AutoFillLock info = core_->AutoFillLockInfo({});
  EXPECT_FALSE(info.protected_file);
  // No key file is passed, yet the figure is known, as it comes from the vault file itself.
  EXPECT_EQ(info.password_memory_kib, vault::MinimumKdf.memory_kib);
  AutoFillUnlockInput byKey;
  // The contents of the key do not matter: its mere presence is refused for such a vault.
  byKey.UnlockKey = SecretBytes(32);
  EXPECT_EQ(msg(core_->UnlockForAutoFill(std::move(byKey))), "That master password is not correct.");
  AutoFillUnlockInput byPassword;
  byPassword.Password = kPassword;
  ASSERT_TRUE(core_->UnlockForAutoFill(std::move(byPassword)));
  {
    // The scope releases the mutex before DeviceKeysFor below, which takes it itself.
    std::lock_guard lock(core_->mu());
    ASSERT_NE(core_->vaultLocked(), nullptr);
  }
  EXPECT_EQ(msg(core_->DeviceKeysFor(kPassword)), "This vault doesn’t have a Secret Key.");
}

}  // namespace
}  // namespace elvarin::app
