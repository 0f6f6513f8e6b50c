/*
 * Exercises vaults protected by a Secret Key from creation to wiping, mostly as round trips: a
 * vault is made, saved to text and opened again with chosen credentials. The open helper turns
 * test arguments into Credentials, and kindOf reduces the outcome to one pointer that can be
 * compared with the expected error kind. Tests of damaged key material go one layer lower and
 * rebuild the file with the internal sealing functions, so that the encryption is valid and only
 * the content is wrong. The rest cover adding or replacing a Secret Key, changing the password,
 * checking saved bytes, cloning and wiping.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/internal/strictjson/strictjson.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/vault/unlocked.h"
#include "core/vault/unlocked_internal.h"
#include "core/vault/test_helpers.h"

namespace elvarin::vault {
namespace {

// The credentials get their own clone or copy of each key, so one test key can serve many calls. A
// null sk leaves the Secret Key unset, which is how a user who gave none is simulated.
Result<Unlocked> open(std::string_view text, const SecretKey* sk, std::string_view password = kPassword,
                      const SecretBytes* unlock = nullptr) {
  Credentials c{password};
  if (sk) c.secret_key = sk->Clone();
  if (unlock) c.unlock_key = unlock->Copy();
  return Unlocked::OpenWith(AsBytes(text), c);
}

// Keeps the first Secret Key apart from the vault, so a test can still try it after the vault has
// moved on to another one.
struct Created {
  Unlocked vault;
  SecretKey sk;
};

Created create() {
  auto c = Unlocked::CreateProtected(kPassword, kKdf);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return {std::move(c->first), std::move(c->second)};
}

// Returns the text from the first match of key up to, but not including, the newline, or an empty
// string when key does not occur. On a last line without a newline the length is huge and substr
// cuts it at the end of the text.
std::string line(const std::string& text, const std::string& key) {
  auto pos = text.find(key);
  return pos == std::string::npos ? std::string() : text.substr(pos, text.find('\n', pos) - pos);
}

// Null means the vault opened. An error outside the listed kinds gives the address of ErrPlain, so
// an unexpected failure can't be mistaken for success or for one of the listed kinds.
const ErrorKind* kindOf(const Result<Unlocked>& r) {
  if (r) return nullptr;
  for (const ErrorKind* k : {&ErrWrongPassword, &ErrDamaged, &ErrSecretKeyNeeded, &ErrOtherVaultsKey,
                             &ErrNewerVersion, &ErrMalformed}) {
    if (Is(r.error(), *k)) return k;
  }
  return &ErrPlain;
}

TEST(Account, CreateAndOpen) {
  auto shortPw = Unlocked::CreateProtected("short", kKdf);
  ASSERT_FALSE(shortPw);
  EXPECT_TRUE(Is(shortPw.error(), ErrPasswordTooShort));

  Created c = create();
  EXPECT_TRUE(c.vault.Protected());
  EXPECT_EQ(c.vault.FileVersion(), 3);
  EXPECT_EQ(c.vault.AccountID().size(), 36u);
  EXPECT_TRUE(c.vault.data().entries.empty());
  EXPECT_FALSE(c.vault.data().saved.empty());
  ASSERT_TRUE(c.vault.SecretKey());
  EXPECT_TRUE(ConstantTimeEqual(c.vault.SecretKey()->bytes(), c.sk.bytes()));
  std::string text = save(c.vault);

  auto ok = open(text, &c.sk);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->AccountID(), c.vault.AccountID());
  EXPECT_EQ(ok->KeyFingerprint(), c.vault.KeyFingerprint());
  // Opening arrives at the same unlock key that creation did, which is what lets the table below
  // pass that key in place of the password.
  EXPECT_TRUE(ConstantTimeEqual(ok->UnlockKey()->span(), c.vault.UnlockKey()->span()));
  auto pub = ok->PublicKeys();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->ed25519, c.vault.header().account->ed25519_public);

  auto otherKey = SecretKey::Generate();
  SecretBytes unlock = c.vault.UnlockKey()->Copy();
  // One byte short of the full 32-byte key.
  SecretBytes shortUnlock(unlock.data(), 31);
  struct Case {
    std::string name;
    Result<Unlocked> result;
    const ErrorKind* want;
  };
  // Each vault is opened while the array is being built; the loop below only compares. The rows
  // with an empty password show that a good unlock key replaces it, and the 31-byte row shows that
  // a right password does not make up for a bad unlock key. A foreign Secret Key is reported as
  // such even beside the right unlock key.
  Case cases[] = {
      {"no secret key", open(text, nullptr), &ErrSecretKeyNeeded},
      {"other secret key", open(text, &*otherKey), &ErrOtherVaultsKey},
      {"wrong password", open(text, &c.sk, "not the password"), &ErrWrongPassword},
      {"unlock key", open(text, &c.sk, "", &unlock), nullptr},
      {"unlock key of 31 bytes", open(text, &c.sk, kPassword, &shortUnlock), &ErrWrongPassword},
      {"unlock key, other secret key", open(text, &*otherKey, "", &unlock), &ErrOtherVaultsKey},
  };
  for (const auto& k : cases) EXPECT_EQ(kindOf(k.result), k.want) << k.name;
  EXPECT_EQ(open(text, nullptr).error().message(),
            "This vault is protected by a Secret Key as well as your master password. Type the Secret Key from your "
            "Emergency Kit.");
  EXPECT_EQ(open(text, &*otherKey).error().message(),
            "That Secret Key belongs to a different vault. Use the Secret Key from this vault’s Emergency Kit. If you "
            "replaced your Secret Key, use the newest kit.");
}

// Rebuilds a version-3 file around a hand-made keyring sealed with the vault's unlock key.
std::string withKeyring(const std::string& text, const Unlocked& vault, const std::vector<std::uint8_t>& ring) {
  auto parsed = internal::ParseFile(AsBytes(text));
  EXPECT_TRUE(parsed);
  Header h = parsed->header;
  // The nonce has to be in the header before sealing, because Seal reads it from there and the
  // container is later written with the same nonce and sealed pair. A fixed value makes the
  // fixture repeatable.
  h.nonce = elvarin::Bytes(24, 3);
  h.sealed = *prim::Seal(testing::UnlockKeyOf(vault).span(), h.nonce, ring, internal::KeyringAAD(h));
  // The payloads are bound to the header nonce: seal them again.
  std::vector<std::string> ids;
  for (const auto& v : vault.others()) ids.push_back(v.id);
  // The main payload is encrypted first: its fresh nonce goes into the additional data of every
  // other vault's payload below, tying them to this save.
  auto payload = internal::EncryptData(vault.data(), testing::MainKey(vault).span(), internal::PayloadAAD(h, ids));
  std::vector<internal::OutVault> vaults;
  for (const auto& v : vault.others()) {
    internal::OutVault ov;
    ov.id = v.id;
    ov.payload = *internal::EncryptData(v.data, v.key.span(), internal::VaultPayloadAAD(h, v.id, payload->nonce));
    vaults.push_back(std::move(ov));
  }
  return textOf(*internal::WriteContainer(h, {h.nonce, h.sealed}, *payload, vaults));
}

// The keyrings here are sealed under the right key, so decryption succeeds and a refusal can come
// only from comparing the ring's content with the file. That is why the expected kind is
// ErrDamaged and not ErrWrongPassword.
TEST(Account, KeyringIsCheckedAgainstTheFile) {
  Created c = create();
  c.vault.others().push_back(other("work", "Work"));
  c.vault.others().push_back(other("home", "Home"));
  std::string text = save(c.vault);
  auto good = open(text, &c.sk);
  ASSERT_TRUE(good);
  auto x = UnlockedAccess::account(*good)->x_priv.Copy();
  auto ed = UnlockedAccess::account(*good)->ed_seed.Copy();

  struct Item {
    std::string id;
    const SecretBytes* key;
  };
  // Lays out a keyring by hand: four letters, a format byte, two 32-byte private values and a
  // two-byte count, 71 bytes in all. Each item then adds a length byte, its id and a 32-byte key.
  // A ring with only "default" is 71 + 1 + 7 + 32 = 111 bytes, as checked below. The count's high
  // byte is fixed at 0 and lengths are cut to one byte, which is enough for these small rings.
  auto ring = [&](std::vector<Item> items, const SecretBytes& xp, std::size_t extra = 0, std::uint8_t format = 1) {
    std::vector<std::uint8_t> r = {'E', 'V', 'K', 'R', format};
    r.insert(r.end(), xp.begin(), xp.end());
    r.insert(r.end(), ed.begin(), ed.end());
    r.push_back(0);
    r.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& i : items) {
      r.push_back(static_cast<std::uint8_t>(i.id.size()));
      r.insert(r.end(), i.id.begin(), i.id.end());
      r.insert(r.end(), i.key->begin(), i.key->end());
    }
    r.insert(r.end(), extra, 0);
    return r;
  };
  const SecretBytes& main = testing::MainKey(c.vault);
  const SecretBytes& work = c.vault.others()[0].key;
  const SecretBytes& home = c.vault.others()[1].key;
  // Random bytes stand in for the private key, so it no longer belongs to the public key in the
  // header.
  SecretBytes wrongX(32);
  ASSERT_TRUE(RandomBytes(wrongX.span()));

  // The hand-made ring in the right form opens, which shows the fixture itself is sound.
  auto sound = open(withKeyring(text, c.vault, ring({{"default", &main}, {"work", &work}, {"home", &home}}, x)), &c.sk);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(ring({{"default", &main}}, x).size(), 111u);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> ring;
  } cases[] = {
      {"other order", ring({{"default", &main}, {"home", &home}, {"work", &work}}, x)},
      {"one too few", ring({{"default", &main}, {"work", &work}}, x)},
      {"one too many", ring({{"default", &main}, {"work", &work}, {"home", &home}, {"more", &home}}, x)},
      {"trailing byte", ring({{"default", &main}, {"work", &work}, {"home", &home}}, x, 1)},
      {"format byte", ring({{"default", &main}, {"work", &work}, {"home", &home}}, x, 0, 2)},
      {"other key pair", ring({{"default", &main}, {"work", &work}, {"home", &home}}, wrongX)},
      {"short", std::vector<std::uint8_t>(70, 0)},
  };
  for (const auto& k : cases) {
    auto r = open(withKeyring(text, c.vault, k.ring), &c.sk);
    EXPECT_EQ(kindOf(r), &ErrDamaged) << k.name;
  }
}

TEST(Account, ProtectingAnOlderVault) {
  auto u = testing::NewUnprotected(kPassword, kKdf);
  ASSERT_TRUE(u);
  u->others().push_back(other("work", "Work"));
  // Ids of 4 and 22 characters make the keyring items differ in length, which the size check
  // further down relies on.
  u->others().push_back(other("a-much-longer-vault-id", "Long"));
  std::string v2 = save(*u);
  std::string fingerprint = u->KeyFingerprint();

  // Both refusals must leave the vault as it was, since the real PrepareProtection that follows
  // still has to succeed.
  auto wrong = u->PrepareProtection("not the password", DefaultKdf);
  EXPECT_TRUE(!wrong && Is(wrong.error(), ErrWrongPassword));
  auto notYet = u->PrepareNewSecretKey(kPassword);
  EXPECT_TRUE(!notYet && Is(notYet.error(), ErrNotProtected));

  auto pending = u->PrepareProtection(kPassword, kKdf);
  ASSERT_TRUE(pending) << pending.error().message();
  ASSERT_NE(pending->SecretKey(), nullptr);
  EXPECT_EQ(pending->AccountID().size(), 36u);
  // The key is cloned while pending still holds it; after the Wipe below, pending can't supply it
  // any more.
  SecretKey sk = pending->SecretKey()->Clone();
  ASSERT_TRUE(u->ApplyKey(*pending));
  pending->Wipe();  // no longer reaches the vault's secrets
  EXPECT_TRUE(ConstantTimeEqual(u->SecretKey()->bytes(), sk.bytes()));
  EXPECT_TRUE(u->Protected());
  EXPECT_EQ(u->FileVersion(), 3);

  std::string v3 = save(*u);
  EXPECT_NE(v3.find("\"version\": 3,"), std::string::npos);
  EXPECT_EQ(v3.find("key_wrap"), std::string::npos);
  // Protection changes how the vault is unlocked, not its identity, so the fingerprint taken
  // beforehand still matches.
  EXPECT_EQ(u->KeyFingerprint(), fingerprint);
  auto parsed = internal::ParseFile(AsBytes(v3));
  ASSERT_TRUE(parsed);
  // The fixed 71 bytes, then 40, 37 and 55 for the three items, then 16 that sealing adds: 219
  // bytes.
  EXPECT_EQ(parsed->header.sealed.size(), 71u + (1 + 7 + 32) + (1 + 4 + 32) + (1 + 22 + 32) + 16);
  auto opened = open(v3, &sk);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->KeyFingerprint(), fingerprint);
  EXPECT_EQ(opened->others().size(), 2u);
  EXPECT_EQ(opened->others()[1].data.name, "Long");

  auto again = u->PrepareProtection(kPassword, kKdf);
  EXPECT_TRUE(!again && Is(again.error(), ErrAlreadyProtected));
  EXPECT_EQ(again.error().message(), "This vault already has a Secret Key.");
}

TEST(Account, NewSecretKeyKeepsTheAccount) {
  Created c = create();
  std::string before = save(c.vault);
  auto pending = c.vault.PrepareNewSecretKey(kPassword);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->AccountID(), c.vault.AccountID());
  SecretKey newKey = pending->SecretKey()->Clone();
  ASSERT_TRUE(c.vault.ApplyKey(*pending));
  std::string after = save(c.vault);
  // The account's identity survives a new Secret Key. The signature staying equal also shows that
  // it does not depend on the two values that the next loop finds changed.
  for (const char* same : {"    \"id\"", "    \"x25519_public\"", "    \"ed25519_public\"", "    \"signature\""}) {
    EXPECT_EQ(line(after, same), line(before, same)) << same;
  }
  for (const char* changed : {"    \"secret_key_id\"", "    \"salt\""}) {
    EXPECT_NE(line(after, changed), line(before, changed)) << changed;
  }
  // The replaced key is recognised as the wrong Secret Key and is not blamed on the password.
  // Inspect below can tell the two keys apart from the file alone, without a password.
  EXPECT_EQ(kindOf(open(after, &c.sk)), &ErrOtherVaultsKey);
  EXPECT_EQ(kindOf(open(after, &newKey)), nullptr);
  EXPECT_TRUE(Inspect(AsBytes(after))->SecretKeyMatches(newKey));
  EXPECT_FALSE(Inspect(AsBytes(after))->SecretKeyMatches(c.sk));
}

TEST(Account, ApplyKeyRefusals) {
  Created c = create();
  PendingKey empty;
  auto st = c.vault.ApplyKey(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "There’s no new Secret Key to use.");
  Created d = create();
  // Prepared by another vault under the same password, so only the account it belongs to can give
  // it away. The last check makes sure the refusal left the vault's own key in place.
  auto foreign = d.vault.PrepareNewSecretKey(kPassword);
  ASSERT_TRUE(foreign);
  st = c.vault.ApplyKey(*foreign);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "That Secret Key is for a different vault.");
  EXPECT_TRUE(ConstantTimeEqual(c.vault.SecretKey()->bytes(), c.sk.bytes()));
}

TEST(Account, PasswordChangeAndVerify) {
  Created c = create();
  ASSERT_TRUE(c.vault.VerifyPassword(kPassword));
  // A password below the minimum length is simply wrong here; the length rule is reported when a
  // password is being set.
  EXPECT_TRUE(Is(c.vault.VerifyPassword("short").error(), ErrWrongPassword));
  std::string before = save(c.vault);
  ASSERT_TRUE(c.vault.ChangePassword("another long password", kKdf));
  std::string after = save(c.vault);
  EXPECT_NE(line(after, "    \"salt\""), line(before, "    \"salt\""));
  // The Secret Key outlives a password change: the salt is new, but the id of the key is not, and
  // the old key opens the file with the new password.
  EXPECT_EQ(line(after, "    \"secret_key_id\""), line(before, "    \"secret_key_id\""));
  EXPECT_EQ(kindOf(open(after, &c.sk)), &ErrWrongPassword);
  EXPECT_EQ(kindOf(open(after, &c.sk, "another long password")), nullptr);
  ASSERT_TRUE(c.vault.VerifyPassword("another long password"));
}

TEST(Account, CheckBytesAndCheckOpens) {
  Created c = create();
  c.vault.others().push_back(other("work", "Work"));
  std::string first = save(c.vault);
  EXPECT_TRUE(c.vault.CheckBytes(AsBytes(first)));
  c.vault.data().entries.push_back(Entry{"e", "t", {}, "", "", "", "c", "m"});
  std::string second = save(c.vault);
  ASSERT_TRUE(c.vault.CheckBytes(AsBytes(second)));
  // CheckBytes wants the bytes to hold the vault's present content, so the save from before the
  // new entry fails. CheckOpens below accepts the same bytes because it asks only whether the
  // vault's keys open them.
  auto stale = c.vault.CheckBytes(AsBytes(first));
  EXPECT_TRUE(!stale && Is(stale.error(), ErrDamaged));
  EXPECT_TRUE(c.vault.CheckOpens(AsBytes(first)));  // same keys, older content

  Created d = create();
  std::string foreign = save(d.vault);
  auto r = c.vault.CheckBytes(AsBytes(foreign));
  EXPECT_TRUE(!r && Is(r.error(), ErrDamaged));
  // Valid JSON, but an array where a vault file has an object, so this is malformed and not
  // damaged.
  EXPECT_TRUE(Is(c.vault.CheckOpens(AsBytes("[]")).error(), ErrMalformed));

  auto u = testing::NewUnprotected(kPassword, kKdf);
  std::string v1 = save(*u);
  EXPECT_TRUE(u->CheckBytes(AsBytes(v1)));
  EXPECT_TRUE(Is(u->CheckBytes(AsBytes(foreign)).error(), ErrDamaged));
  EXPECT_TRUE(Is(c.vault.CheckBytes(AsBytes(v1)).error(), ErrDamaged));
  // Made with the same password and settings as u, which shows that sharing a password is not
  // enough to pass as the same vault.
  auto u2 = testing::NewUnprotected(kPassword, kKdf);
  EXPECT_TRUE(Is(u->CheckBytes(AsBytes(save(*u2))).error(), ErrDamaged));
}

TEST(Account, CloneSharesNothing) {
  Created c = create();
  c.vault.others().push_back(other("work", "Work"));
  Unlocked copy = c.vault.Clone();
  EXPECT_EQ(copy.KeyFingerprint(), c.vault.KeyFingerprint());
  // The copy is emptied and wiped first; if it shared any storage with the original, the checks
  // and the final save and open would fail.
  copy.others().clear();
  copy.Wipe();
  EXPECT_EQ(c.vault.others().size(), 1u);
  ASSERT_TRUE(c.vault.VaultKey("work"));
  // VaultKey does not hand out the main key under "default", although the keyring stores it under
  // that id.
  EXPECT_FALSE(c.vault.VaultKey("default"));
  std::string text = save(c.vault);
  EXPECT_TRUE(open(text, &c.sk));
}

TEST(Account, WipeZeroesEveryKey) {
  Created c = create();
  c.vault.others().push_back(other("work", "Work"));
  c.vault.Wipe();
  // The account object itself outlives the wipe, so its fields can be inspected. Key buffers end
  // up empty, while the Secret Key has a fixed 16 bytes and is compared with zeros instead.
  const auto& acct = UnlockedAccess::account(c.vault);
  ASSERT_TRUE(acct);
  EXPECT_TRUE(acct->unlock_key.empty());
  EXPECT_TRUE(acct->x_priv.empty());
  EXPECT_TRUE(acct->ed_seed.empty());
  std::array<std::uint8_t, 16> zero{};
  EXPECT_TRUE(ConstantTimeEqual(acct->sk.bytes(), zero));
  EXPECT_TRUE(testing::MainKey(c.vault).empty());
  EXPECT_TRUE(c.vault.others()[0].key.empty());
}

TEST(Account, RandomFailureStopsCreation) {
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  auto c = Unlocked::CreateProtected(kPassword, kKdf);
  // The random source is shared by the whole process, so it is restored before any assertion can
  // leave the test early and make later tests fail.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrRandom));
}

}  // namespace
}  // namespace elvarin::vault
