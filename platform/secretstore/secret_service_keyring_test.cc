// The Secret Service keyring against a real gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/secretstore/keyring.h"
#include "platform/secretstore/keyring_session.h"

namespace elvarin::platform::secretstore {
namespace {

// Each test gets a fixture of its own, so it starts from a new KeyringSession. Members are built
// before SetUp runs, which puts the session in place before the keyring is made.
class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body is not run, so the null keyring_ is never
    // used.
    if (!session_.failure().empty()) GTEST_SKIP() << "no test keyring: " << session_.failure();
    keyring_ = NewSecretServiceKeyring();
  }
  // Declared before keyring_ and therefore destroyed after it: the keyring goes while its session
  // still stands.
  KeyringSession session_;
  std::unique_ptr<Keyring> keyring_;
};

const ItemKey kKey{"secret-key", "6f1c2a9e-0b7d-4e55-9a61-3c1f0e8d2b47"};

TEST_F(SecretServiceKeyringTest, StoresReplacesReadsAndRemovesOneItemPerAccount) {
  // The second argument says whether the lookup may ask for an unlock; with false it has to answer
  // without a prompt.
  auto missing = keyring_->Lookup(kKey, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrItemNotFound)) << missing.error().message();

  ASSERT_TRUE(keyring_->Store(kKey, "Elvarin Secret Key/x", AsBytes("EV-ONE"), "text/plain"));
  // Same key, new secret: the lookup below must give EV-TWO, so a second store replaces the first.
  ASSERT_TRUE(keyring_->Store(kKey, "Elvarin Secret Key/x", AsBytes("EV-TWO"), "text/plain"));
  // Shares the account but not the first part of the key, so removing kKey must leave this item
  // readable.
  ItemKey other{"biometric-unlock", kKey.account};
  ASSERT_TRUE(keyring_->Store(other, "Elvarin Biometric Unlock/x", AsBytes("blob"), "application/octet-stream"));

  auto got = keyring_->Lookup(kKey, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), "EV-TWO");

  ASSERT_TRUE(keyring_->Remove(kKey));
  ASSERT_TRUE(keyring_->Remove(kKey));  // already gone
  EXPECT_TRUE(Is(keyring_->Lookup(kKey, false).error(), ErrItemNotFound));
  auto kept = keyring_->Lookup(other, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->view(), "blob");
}

TEST_F(SecretServiceKeyringTest, LockedCollectionNeedsPermissionAndAFailedPromptIsARefusal) {
  // Stored before the lock, so the failures below come from the locked collection and not from a
  // missing item.
  ASSERT_TRUE(keyring_->Store(kKey, "Elvarin Secret Key/x", AsBytes("EV-ONE"), "text/plain"));
  ASSERT_TRUE(session_.LockDefaultCollection());
  auto quiet = keyring_->Lookup(kKey, false);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(Is(quiet.error(), ErrLocked)) << quiet.error().message();
  // There is no display here, so the unlock prompt cannot be answered.
  auto asked = keyring_->Lookup(kKey, true);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(Is(asked.error(), ErrUnlockRefused)) << asked.error().message();
}

TEST(SecretServiceKeyringNoBus, WithoutASessionBusThereIsNoService) {
  // Cleared before the keyring is made, so neither its creation nor its calls find a bus address
  // in the environment.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto keyring = NewSecretServiceKeyring();
  auto got = keyring->Lookup(kKey, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoService)) << got.error().message();
  auto put = keyring->Store(kKey, "l", AsBytes("x"), "text/plain");
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), ErrNoService));
  EXPECT_TRUE(Is(keyring->Remove(kKey).error(), ErrNoService));
}

TEST(SecretServiceKeyringNoService, ABusWithoutASecretServiceHasNoStore) {
  // Here the bus runs but nothing on it offers the service; callers get the same ErrNoService as
  // with no bus at all.
  KeyringSession bus(KeyringSession::Service::kNone);
  if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
  auto keyring = NewSecretServiceKeyring();
  auto got = keyring->Lookup(kKey, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoService)) << got.error().message();
  EXPECT_TRUE(Is(keyring->Store(kKey, "l", AsBytes("x"), "text/plain").error(), ErrNoService));
}

}  // namespace
}  // namespace elvarin::platform::secretstore
