/*
 * Exercises unlocking through Core with vault files on disk and a secret store whose contents and
 * errors the tests set. The UnlockTest fixture creates a protected vault, notes its account and
 * key, and locks it again, so its tests begin locked with the key remembered. Within a test the
 * steps build on each other: a store error or item set earlier stays until it is replaced or
 * cleared. Results are checked as the pair from VaultUnlockWith, as the error text of VaultUnlock,
 * or through the core's state afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/testing/core_fixture.h"
#include "core/qr/qr.h"
#include "core/vault/errors.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"

namespace elvarin::app::testing {
namespace {

// Spelled out again because the constant in unlock.cc is in an unnamed namespace; a change of
// wording there has to be made here too.
constexpr char kStale[] =
    "The Secret Key saved on this computer doesn’t open this vault. It may have been replaced on another "
    "computer. Type the Secret Key from your newest Emergency Kit.";

class UnlockTest : public CoreTest {
 protected:
  // The account can only be read while the vault is open, so locking comes last. The saved key is
  // copied now because several tests clear or replace it.
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
    std::lock_guard lock(core_->mu());
    account_ = core_->vaultLocked()->AccountID();
    key_ = *secrets_->Item(account_);
    core_->lockLocked();
  }
  // By default it types no key and uses the right password. The input's other fields keep their
  // defaults.
  std::pair<UnlockResult, Status> unlock(std::optional<std::string> key = std::nullopt, bool remember = false,
                                         std::string password = kPassword) {
    UnlockInput in;
    in.password = std::move(password);
    in.secret_key = std::move(key);
    in.remember = remember;
    return core_->VaultUnlockWith(std::move(in));
  }
  bool keyStored() {
    std::lock_guard lock(core_->mu());
    return core_->keyStoredLocked();
  }
  // A well-formed key that belongs to no vault here, so it passes parsing and fails matching.
  std::string otherKey() { return std::string(vault::SecretKey::Generate().value().String().view()); }

  std::string account_, key_;
};

TEST_F(UnlockTest, RemembersAndUsesTheSecretKey) {
  // Nothing typed (or only white space): the remembered key.
  for (std::optional<std::string> typed : {std::optional<std::string>(), std::optional<std::string>("  \t")}) {
    auto [r, st] = unlock(typed);
    ASSERT_TRUE(st) << msg(st);
    EXPECT_EQ(r.needs, "");
    EXPECT_EQ(core_->LockState(), "unlocked");
    EXPECT_TRUE(keyStored());
    core_->Lock();
  }
  // Nothing remembered: ask for it.
  secrets_->Clear();
  // A missing key is not an error: the status is Ok, and only `needs` shows that the vault stayed
  // locked.
  auto [r, st] = unlock();
  EXPECT_TRUE(st);
  EXPECT_EQ(r.needs, "secret_key");
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(core_->LockState(), "locked");
  // Typed (in lower case) and remembered.
  std::string lowered = key_;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  auto [r2, st2] = unlock(lowered, true);
  ASSERT_TRUE(st2) << msg(st2);
  EXPECT_EQ(r2.needs, "");
  // The key was typed in lower case, so equality with key_ shows that the canonical spelling is
  // what gets saved.
  EXPECT_EQ(secrets_->Item(account_).value_or(""), key_);
  EXPECT_TRUE(keyStored());
  EXPECT_GE(sync_->kicks.load(), 1);
}

TEST_F(UnlockTest, TypedKeyWithoutRememberIsNotKept) {
  // Without this the key saved by the fixture would still be there, and the last check could not
  // tell whether the unlock had saved one.
  secrets_->Clear();
  auto [r, st] = unlock(key_, false);
  ASSERT_TRUE(st) << msg(st);
  EXPECT_FALSE(keyStored());
  EXPECT_FALSE(secrets_->Item(account_).has_value());
}

// The vault stays locked throughout, which lets every step start from the same state. Typed keys
// that are wrong give a failed status; trouble with the saved key gives Ok and a request.
TEST_F(UnlockTest, WrongKeysAndStoreAnswers) {
  auto [r1, st1] = unlock(otherKey());
  EXPECT_EQ(msg(st1),
            "That Secret Key belongs to a different vault. Use the Secret Key from this vault’s Emergency Kit. If you "
            "replaced your Secret Key, use the newest kit.");
  // Fails in parsing, before it is compared with the vault, hence a different error kind from the
  // key above.
  auto [r2, st2] = unlock("EV1-not-a-key");
  EXPECT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), vault::ErrSecretKey)) << msg(st2);

  // The saved key is well formed but wrong, as after a replacement on another computer; this must
  // lead to the stale-key message and not to an error.
  secrets_->SetItem(account_, otherKey());
  auto [r3, st3] = unlock();
  EXPECT_TRUE(st3);
  EXPECT_EQ(r3.needs, "secret_key");
  EXPECT_EQ(r3.message, kStale);

  secrets_->SetGetError(Error(ErrPermissionNeeded, kPermissionNeededText));
  auto [r4, st4] = unlock();
  EXPECT_TRUE(st4);
  EXPECT_EQ(r4.needs, "keychain_permission");
  EXPECT_EQ(r4.message, "");

  secrets_->SetGetError(Error(ErrPermissionRefused, kPermissionRefusedText));
  auto [r5, st5] = unlock();
  EXPECT_EQ(r5.needs, "secret_key");
  EXPECT_EQ(r5.message,
            "Elvarin wasn’t allowed to use the Secret Key saved on this computer. Type the Secret Key from your "
            "Emergency Kit instead.");
  // The password-only call turns the same request into an error with the same words.
  EXPECT_EQ(msg(core_->VaultUnlock(kPassword)), r5.message);

  secrets_->SetGetError(std::nullopt);
  secrets_->Clear();
  // With the store empty the request carries no message, so the fixed text for a needed key is
  // expected.
  EXPECT_EQ(msg(core_->VaultUnlock(kPassword)),
            "This vault is protected by a Secret Key as well as your master password. Type the Secret Key from your "
            "Emergency Kit.");
  EXPECT_EQ(core_->LockState(), "locked");
}

TEST_F(UnlockTest, WrongPasswordAndNoVault) {
  auto [r, st] = unlock(std::nullopt, false, "not the password");
  EXPECT_EQ(msg(st), "That master password is not correct.");
  EXPECT_EQ(core_->LockState(), "locked");
  std::filesystem::remove(vaultPath());
  // The previous copy has to go as well, because an unlock can recover the vault from it.
  std::filesystem::remove(vaultPath() + ".previous");
  EXPECT_EQ(msg(core_->VaultUnlock(kPassword)), "No vault was found on this computer.");
}

TEST_F(UnlockTest, Notices) {
  // A notice from before goes away with a successful unlock.
  secrets_->SetPutError(Error(std::string("keyring locked")));
  // The failing store must not stop the unlock: the status is Ok and the reason shows up in the
  // notice, with the store's own text in brackets.
  auto [r1, st1] = unlock(key_, true);
  ASSERT_TRUE(st1);
  EXPECT_EQ(core_->Notice().value_or(""),
            "Elvarin couldn’t save the Secret Key on this computer (keyring locked), so it will ask for it each time "
            "you unlock.");
  EXPECT_FALSE(keyStored());
  core_->Lock();
  secrets_->SetPutError(std::nullopt);
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_FALSE(core_->Notice().has_value());
  core_->Lock();

  // A recovery notice wins over the one about the Secret Key.
  std::filesystem::rename(vaultPath(), vaultPath() + ".new");
  secrets_->SetPutError(Error(std::string("keyring locked")));
  auto [r2, st2] = unlock(key_, true);
  ASSERT_TRUE(st2) << msg(st2);
  EXPECT_EQ(core_->Notice().value_or(""),
            "Elvarin was interrupted while saving last time. Your vault was recovered from the copy it had just "
            "finished writing.");
  EXPECT_TRUE(std::filesystem::exists(vaultPath()));
}

// The second unlock reads the file again, so exactly one entry means the login had reached the
// disk and the reloaded vault replaced the open one instead of being merged with it.
TEST_F(UnlockTest, UnlockingWhileOpenReplacesTheVault) {
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  addLogin("one");
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_EQ(core_->LockState(), "unlocked");
  EXPECT_EQ(core_->ListEntries("")->size(), 1u);
}

TEST_F(UnlockTest, UnlockCompletesTheFirstRun) {
  {
    // Puts the core back into first-run state although a vault file exists, the case of opening a
    // vault from the set-up screen.
    std::lock_guard lock(core_->mu());
    core_->settingsLocked().onboarded = false;
    core_->settingsLocked().mode = Mode::kNone;
  }
  ASSERT_EQ(core_->LockState(), "setup");
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_EQ(core_->LockState(), "unlocked");
  // Read from disk rather than from the core, to show that the unlock also saved the settings.
  auto s = LoadSettings(settingsPath());
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.mode, Mode::kVault);
}

TEST_F(UnlockTest, CheckSecretKey) {
  std::string lowered = key_;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  EXPECT_EQ(core_->CheckSecretKey(lowered).value_or(""), key_);
  std::string other = otherKey();
  // Refused only because the vault is locked and the file can be compared; the same key is
  // accepted after the unlock below.
  EXPECT_FALSE(core_->CheckSecretKey(other).has_value());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  // While unlocked any well-formed key passes.
  EXPECT_EQ(core_->CheckSecretKey(other).value_or(""), other);
  EXPECT_FALSE(core_->CheckSecretKey("nonsense").has_value());
}

// A camera frame showing the QR code of text: 4 pixels a module, white around it.
Bytes frame(const std::string& text, int& side) {
  auto m = qr::internal::EncodeMatrix(text).value();
  const int scale = 4, quiet = 4;
  // The white border counts on both sides: a code 21 modules wide gives (21 + 8) * 4 = 116 pixels.
  side = (m.width + 2 * quiet) * scale;
  Bytes px(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < m.width; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.dark[static_cast<std::size_t>(y * m.width + x)]) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          // Each dark module becomes a 4 by 4 black square; module (0, 0) starts at row 16, column
          // 16, just inside the border.
          px[static_cast<std::size_t>(((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx)] = 0;
        }
      }
    }
  }
  return px;
}

TEST_F(UnlockTest, ScanQR) {
  int side = 0;
  std::string lowered = key_;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
  // The lower-case text covers both the prefix test, which ignores case, and the return of the
  // canonical spelling.
  Bytes px = frame(lowered, side);
  EXPECT_EQ(core_->ScanQR(px, side, side).value_or("?"), key_);
  Bytes blank(64 * 64, 255);
  // No code in the picture has to be a success with empty text, unlike the readable but foreign
  // code below.
  auto none = core_->ScanQR(blank, 64, 64);
  ASSERT_TRUE(none.has_value()) << msg(none);
  EXPECT_EQ(*none, "");
  px = frame("https://example.com/", side);
  EXPECT_EQ(msg(core_->ScanQR(px, side, side)), "That QR code isn’t from an Elvarin Emergency Kit.");
}

TEST_F(UnlockTest, LockInfo) {
  LockInfo info = core_->GetLockInfo();
  EXPECT_TRUE(info.protected_file);
  EXPECT_EQ(info.key, "stored");
  EXPECT_EQ(info.store_name, "keyring");
  EXPECT_FALSE(info.biometric_available);
  secrets_->SetGetError(Error(ErrPermissionNeeded, kPermissionNeededText));
  EXPECT_EQ(core_->GetLockInfo().key, "permission");
  secrets_->SetGetError(std::nullopt);
  // A saved key of another vault is reported like no key at all.
  secrets_->SetItem(account_, otherKey());
  EXPECT_EQ(core_->GetLockInfo().key, "missing");
}

// Built on CoreTest directly, because UnlockTest would already have created a protected vault. The
// file is written behind the core's back, with the cheapest key derivation to keep the test quick.
TEST_F(CoreTest, UnprotectedVaultIgnoresATypedKey) {
  {
    auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
    vault::Store store(vaultPath());
    ASSERT_TRUE(store.Save(v));
  }
  LockInfo info = core_->GetLockInfo();
  EXPECT_FALSE(info.protected_file);
  EXPECT_EQ(info.key, "");
  // The first text doesn't parse and is dropped; the second parses and is passed along, yet the
  // vault opens all the same. Although `remember` is set, neither may count as stored.
  for (std::string typed : {std::string("not a key"), std::string(vault::SecretKey::Generate().value().String().view())}) {
    UnlockInput in;
    in.password = kPassword;
    in.secret_key = typed;
    in.remember = true;
    auto [r, st] = core_->VaultUnlockWith(std::move(in));
    ASSERT_TRUE(st) << msg(st);
    EXPECT_EQ(r.needs, "");
    // Taken only after VaultUnlockWith, which locks the same mutex itself, and released at the end
    // of each round.
    std::lock_guard lock(core_->mu());
    EXPECT_FALSE(core_->keyStoredLocked());
  }
}

}  // namespace
}  // namespace elvarin::app::testing
