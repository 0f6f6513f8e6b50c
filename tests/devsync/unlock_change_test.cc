// A new master password and Secret Key made on one device, end to end with real cores: the other
// device, locked meanwhile, says so on its lock screen, opens with what it knew, then switches to
// the new ones: the notice, the new Secret Key kept in place of the old one, the new password.
#include <gtest/gtest.h>

#include "core/vault/store.h"
#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

constexpr char kNewPassword[] = "quiet harbour lantern seventy";

// Unlocks with the password and what the computer remembers: "" when the vault opened, else what
// it needs or the error's text.
std::string Unlock(Device& d, const std::string& password, std::optional<std::string> key = std::nullopt) {
  app::UnlockInput in;
  in.password = password;
  in.secret_key = std::move(key);
  auto [r, st] = d.core().VaultUnlockWith(std::move(in));
  if (!st) return st.error().message();
  return r.needs.empty() ? "" : "needs " + r.needs;
}

TEST_F(DevicesTest, MasterPasswordAndSecretKeyChangedOnAnotherDevice) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  const std::string first = a->Add("first", "pw-first");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  ASSERT_TRUE(Eventually([&] { return b->Snapshot().contains(first); }));
  const std::string account = vault::InspectFile((b->dir() / "vault.elvarin").string()).value().account_id;
  const auto oldKey = b->secrets().Item(account);
  ASSERT_TRUE(oldKey.has_value());
  b->core().Lock();

  ASSERT_TRUE(a->core().ChangeMasterPassword(kPassword, kNewPassword).has_value());
  auto kit = a->core().ReplaceKeyBegin(kNewPassword);
  ASSERT_TRUE(kit.has_value()) << kit.error().message();
  ASSERT_TRUE(a->core().ReplaceKeyFinish().has_value());
  const std::string newKey(kit->secret_key.view());
  ASSERT_TRUE(newKey != *oldKey);  // (keys are not printed)
  const std::string later = a->Add("after the change", "pw-later");

  // Locked, beta has the change waiting and says how to unlock; the new password does not open
  // its vault file yet.
  ASSERT_TRUE(Eventually([&] { return !b->core().GetLockInfo().sync_hint.empty(); }, 60s));
  EXPECT_EQ(b->core().GetLockInfo().sync_hint,
            "Your master password or Secret Key was changed on another of your devices. Until this computer catches "
            "up, unlock it with the master password you used here before. Elvarin will then switch to the new one.");
  EXPECT_EQ(Unlock(*b, kNewPassword), "That master password is not correct.");

  // The old password and the remembered old key open it; then it catches up.
  ASSERT_EQ(Unlock(*b, kPassword), "");
  ASSERT_TRUE(Eventually([&] { return b->core().Notice().has_value() && b->Snapshot().contains(later); }, 60s));
  EXPECT_EQ(*b->core().Notice(),
            "Your master password or Secret Key was changed on another of your devices. Use the new one next time you "
            "unlock Elvarin on this computer.");
  EXPECT_TRUE(b->secrets().Item(account) == newKey) << "the new Secret Key is kept in place of the old one";
  // (A batch with the change sent again before beta's acknowledgement arrived may still come in.)
  EXPECT_TRUE(Eventually([&] { return b->core().GetLockInfo().sync_hint.empty(); }));

  // From now on only the new password opens beta, with the new key it remembers.
  b->core().Lock();
  EXPECT_EQ(Unlock(*b, kPassword), "That master password is not correct.");
  ASSERT_EQ(Unlock(*b, kNewPassword), "");
  EXPECT_EQ(b->Snapshot(), a->Snapshot());
  // And the new key is the one: typed on its own, with the new password.
  b->core().Lock();
  b->secrets().Clear();
  EXPECT_EQ(Unlock(*b, kNewPassword, *oldKey),
            "That Secret Key belongs to a different vault. Use the Secret Key from this vault’s Emergency Kit. If you "
            "replaced your Secret Key, use the newest kit.");
  EXPECT_EQ(Unlock(*b, kNewPassword, newKey), "");
}

}  // namespace
}  // namespace elvarin::devsync
