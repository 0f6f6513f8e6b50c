/*
 * Tests how unlock material moves between open copies of one vault, how the sync key is derived,
 * how the set of vaults is replaced, and what cloning and adoption leave behind. The usual path is
 * that newProtected makes a vault with its Secret Key, otherDevice opens the same bytes as a
 * second instance, that instance changes its password or key, and the first one adopts the result.
 * reopen then shows which credentials open the resealed bytes. Refusals are checked by comparing
 * KeyFingerprint before and after, so a half-applied change would show.
 */
#include "core/vault/material.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/vault/adopt_copy.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "core/vault/vaults.h"
#include "tests/support/temp_dir.h"

namespace elvarin::vault {
namespace {

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kNewPassword = "a different passphrase";

// Holds the Secret Key beside the vault because opening the bytes again needs it in the
// credentials. It stays the key the vault was created with, even if another instance later changes
// its own.
struct Device {
  Unlocked vault;
  SecretKey sk;
};

Device newProtected() {
  auto made = Unlocked::CreateProtected(kPassword, MinimumKdf);
  EXPECT_TRUE(made.has_value());
  return Device{std::move(made->first), std::move(made->second)};
}

// The key is cloned so that the caller can go on using sk for further opens. Credentials can be
// moved but not copied, so each open gets a fresh one.
Credentials creds(std::string_view password, const SecretKey& sk) {
  Credentials c(password);
  c.secret_key = sk.Clone();
  return c;
}

// A second device of the same account: the same file opened elsewhere.
Unlocked otherDevice(Device& d) {
  // The bytes carry the state at this moment: entries added to d before the call exist on both
  // devices, later ones on d alone.
  auto bytes = d.vault.Bytes();
  EXPECT_TRUE(bytes.has_value());
  auto opened = Unlocked::OpenWith(*bytes, creds(kPassword, d.sk));
  EXPECT_TRUE(opened.has_value());
  return std::move(*opened);
}

// Seals the current state and opens it again, so a test sees what the file holds and not what
// memory holds. Failures are returned rather than asserted, which lets callers check for a
// particular error such as ErrOtherVaultsKey.
Result<Unlocked> reopen(Unlocked& u, std::string_view password, const SecretKey& sk) {
  auto bytes = u.Bytes();
  if (!bytes) return Fail(bytes.error());
  ELV_TRY(u.CheckBytes(*bytes));
  return Unlocked::OpenWith(*bytes, creds(password, sk));
}

// The times are fixed, so two entries made with the same id compare equal.
Entry materialEntry(std::string id) {
  Entry e;
  e.id = std::move(id);
  e.title = "T";
  e.created = e.modified = "2026-03-01T09:00:00Z";
  return e;
}

// The sync key must be equal on two devices of one account, differ between accounts and be missing
// where there is no Secret Key.
TEST(SyncKey, DerivedFromTheAccount) {
  auto plain = testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(SyncKey(*plain).has_value());

  Device a = newProtected();
  Unlocked b = otherDevice(a);
  auto ka = SyncKey(a.vault), kb = SyncKey(b);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->size(), 32u);
  EXPECT_TRUE(ConstantTimeEqual(ka->span(), kb->span()));
  // The temporary vault and its key live until the end of the full expression, so the span stays
  // valid during the comparison.
  EXPECT_FALSE(ConstantTimeEqual(ka->span(), SyncKey(newProtected().vault)->span()));

  // HKDF-SHA256 (RFC 5869) computed independently for a known seed and account id.
  auto& account = UnlockedAccess::account(a.vault);
  // The seed becomes the bytes 1, 2, up to 32. The expected value below belongs to this seed
  // together with the id set on the next line, so changing either one breaks the match.
  for (std::uint8_t i = 0; i < 32; ++i) account->ed_seed[i] = static_cast<std::uint8_t>(i + 1);
  UnlockedAccess::header(a.vault).account->id = "3f2a6c1e-9b4d-4e7a-8c21-5d6f7a8b9c0d";
  EXPECT_EQ(HexEncode(SyncKey(a.vault)->span()), "d3cbe5a65aaf18f5a00a915f043bf9aafda0c33e9c8e1ff3717b79db6409c581");
}

// Unlock material is a copy of its own: it must match the vault when taken, and wiping it must not
// reach the vault.
TEST(UnlockMaterial, CopiedAndWiped) {
  auto plain = testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(Is(UnlockMaterialOf(*plain).error(), ErrNotProtected));
  EXPECT_EQ(UnlockMaterialOf(*plain).error().message(), "This vault doesn’t have a Secret Key.");

  Device d = newProtected();
  auto m = UnlockMaterialOf(d.vault);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->params, MinimumKdf);
  EXPECT_EQ(m->salt, d.vault.header().salt);
  EXPECT_EQ(m->secret_key_id, d.vault.header().account->secret_key_id);
  // Comparing the key bytes shows that the material carries the derived key itself, so the
  // adopting side needs no password.
  EXPECT_TRUE(ConstantTimeEqual(m->unlock_key.span(), d.vault.UnlockKey()->span()));
  ASSERT_TRUE(m->secret_key.has_value());
  EXPECT_TRUE(ConstantTimeEqual(m->secret_key->bytes(), d.sk.bytes()));
  m->Wipe();
  EXPECT_TRUE(m->unlock_key.empty());
  // Wiping leaves the Secret Key present but zeroed, unlike the unlock key, which becomes empty.
  // The 32 zero digits stand for 16 bytes.
  EXPECT_EQ(HexEncode(m->secret_key->bytes()), std::string(32, '0'));
  // The vault's own copies are untouched.
  EXPECT_TRUE(reopen(d.vault, kPassword, d.sk).has_value());
  UnlockMaterial absent;
  // Material without a Secret Key must survive a wipe too, since the optional is empty here.
  absent.Wipe();
}

// Follows two changes in a row, first the password and then the Secret Key, each adopted by the
// first device without typing anything there.
TEST(UnlockMaterial, AdoptedFromAnotherDevice) {
  Device a = newProtected();
  // Added before the second device is opened, so that the entry count after adoption shows the
  // content came through.
  a.vault.data().entries.push_back(materialEntry("e1"));
  Unlocked b = otherDevice(a);

  // The other device changes the master password, then the Secret Key.
  ASSERT_TRUE(b.ChangePassword(kNewPassword, MinimumKdf).has_value());
  auto m1 = UnlockMaterialOf(b);
  ASSERT_TRUE(m1.has_value());
  // Adoption changes the vault it is given, so it runs on a clone and a.vault remains as the
  // reference for the old password.
  Unlocked clone = a.vault.Clone();
  ASSERT_TRUE(AdoptUnlockMaterial(clone, &*m1).has_value());
  // Only the password has changed so far, so the first Secret Key still fits.
  auto opened = reopen(clone, kNewPassword, a.sk);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->data().entries.size(), 1u);
  // An equal fingerprint shows that adoption replaces the way in and leaves the vault's own keys
  // as they were.
  EXPECT_EQ(opened->KeyFingerprint(), a.vault.KeyFingerprint());
  // The live vault was not touched.
  EXPECT_TRUE(reopen(a.vault, kPassword, a.sk).has_value());

  auto pending = b.PrepareNewSecretKey(kNewPassword);
  ASSERT_TRUE(pending.has_value());
  // Cloned out of pending before ApplyKey gets it, because the reopen below needs the new key in
  // its credentials.
  SecretKey newSK = pending->SecretKey()->Clone();
  ASSERT_TRUE(b.ApplyKey(*pending).has_value());
  auto m2 = UnlockMaterialOf(b);
  ASSERT_TRUE(m2.has_value());
  // The target is the vault that already adopted the first change, so this also proves that
  // adoptions can follow one another.
  ASSERT_TRUE(AdoptUnlockMaterial(*opened, &*m2).has_value());
  EXPECT_EQ(opened->header().account->secret_key_id, b.header().account->secret_key_id);
  auto again = reopen(*opened, kNewPassword, newSK);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The password is right here and the old key is at fault, so the error must name the key and not
  // report a wrong password.
  EXPECT_TRUE(Is(reopen(*opened, kNewPassword, a.sk).error(), ErrOtherVaultsKey));
  // Neither change touches the sync key: the vault with new credentials and the untouched one
  // still derive the same value.
  EXPECT_EQ(SyncKey(*again)->view(), SyncKey(a.vault)->view());
}

// Spoils good material in one field at a time. Each variant must be refused with the same error
// and leave the vault as it was.
TEST(UnlockMaterial, RefusedWhenItDoesNotFit) {
  Device a = newProtected();
  Unlocked b = otherDevice(a);
  ASSERT_TRUE(b.ChangePassword(kNewPassword, MinimumKdf).has_value());
  auto good = UnlockMaterialOf(b);
  ASSERT_TRUE(good.has_value());

  // Takes fresh material from b for each case, so that one spoiled field cannot carry over into
  // the next.
  auto variant = [&](auto change) {
    UnlockMaterial m = std::move(*UnlockMaterialOf(b));
    change(m);
    return m;
  };
  Device stranger = newProtected();
  std::vector<std::pair<std::string, UnlockMaterial>> bad;
  bad.emplace_back("salt of 15 bytes", variant([](UnlockMaterial& m) { m.salt.resize(15); }));
  bad.emplace_back("salt of 65 bytes", variant([](UnlockMaterial& m) { m.salt.resize(65); }));
  // The three settings miss their KdfParams range by one: 21 iterations against a maximum of 20,
  // 19455 KiB against a minimum of 19456, and 17 lanes against a maximum of 16.
  bad.emplace_back("21 iterations", variant([](UnlockMaterial& m) { m.params.iterations = 21; }));
  bad.emplace_back("too little memory", variant([](UnlockMaterial& m) { m.params.memory_kib = 19455; }));
  bad.emplace_back("17 lanes", variant([](UnlockMaterial& m) { m.params.parallelism = 17; }));
  bad.emplace_back("short unlock key", variant([](UnlockMaterial& m) { m.unlock_key.Resize(31); }));
  bad.emplace_back("no Secret Key", variant([](UnlockMaterial& m) { m.secret_key.reset(); }));
  // This key is well formed but belongs to another account, so a check of its length alone would
  // let it through.
  bad.emplace_back("another account's Secret Key",
                   variant([&](UnlockMaterial& m) { m.secret_key = stranger.sk.Clone(); }));
  // Flipping one bit guarantees a different id whatever the random first byte is; writing a fixed
  // value could happen to match.
  bad.emplace_back("key id of another key", variant([](UnlockMaterial& m) { m.secret_key_id[0] ^= 1; }));

  const std::string before = a.vault.KeyFingerprint();
  // A copy and not a reference, since a reference would follow the vault and the comparison below
  // could not fail.
  const Header header = a.vault.header();
  // The cases run against one and the same vault, so a trace left by an early refusal would still
  // be seen by the checks after the loop.
  for (auto& [why, m] : bad) {
    auto r = AdoptUnlockMaterial(a.vault, &m);
    ASSERT_FALSE(r.has_value()) << why;
    EXPECT_TRUE(Is(r.error(), ErrMaterialDoesNotFit)) << why;
    EXPECT_EQ(r.error().message(),
              "The new master password or Secret Key from your other device doesn’t fit this vault.");
  }
  EXPECT_TRUE(Is(AdoptUnlockMaterial(a.vault, nullptr).error(), ErrMaterialDoesNotFit));
  EXPECT_EQ(a.vault.KeyFingerprint(), before);
  EXPECT_EQ(a.vault.header().salt, header.salt);
  EXPECT_TRUE(reopen(a.vault, kPassword, a.sk).has_value());

  auto plain = testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(plain.has_value());
  // The material is good here; the target has no Secret Key, and that is the error reported.
  EXPECT_TRUE(Is(AdoptUnlockMaterial(*plain, &*good).error(), ErrNotProtected));
}

// Calling it twice with the same fill gives equal keys, so a test can rebuild the expected key
// instead of keeping it.
SecretBytes key(std::uint8_t fill) {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; ++i) k[i] = fill;
  return k;
}

// The saved time is fixed in the past so that a test can tell an incoming time from a local one. A
// missing k stands for a sender that gave no key.
VaultContent content(std::string id, std::string name, std::optional<SecretBytes> k, std::vector<Entry> entries) {
  VaultContent c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.key = std::move(k);
  c.data.entries = std::move(entries);
  c.data.saved = "2026-01-01T00:00:00Z";
  return c;
}

// Covers the outcomes for a vault in the list: the main one, an unknown one, a known one with the
// same key, with a new key or with none, and finally known ones left out.
TEST(SetVaults, ReplacesTheSetOfVaults) {
  auto made = testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(made.has_value());
  Unlocked& u = *made;
  auto a = CreateVault(u, "A");
  auto b = CreateVault(u, "B");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(u.Bytes().has_value());  // wraps made
  // The checks further down on keeping or dropping a wrap would prove nothing unless one exists at
  // this point.
  ASSERT_FALSE(u.others()[0].wrapped.empty());
  const std::string savedMain = u.data().saved;
  // Both keys are held outside u so they can be compared once its set has been replaced.
  SecretBytes keyA = *u.VaultKey(*a);
  SecretBytes keyB = *u.VaultKey(*b);

  std::vector<VaultContent> list;
  list.push_back(content("default", "My Vault", key(9), {materialEntry("m1")}));
  list.push_back(content("new-vault", "My Vault", std::nullopt, {materialEntry("n1")}));
  list.push_back(content(*a, "A renamed", keyA.Copy(), {materialEntry("a1")}));  // same key
  list.push_back(content(*b, "B", std::nullopt, {}));                    // no key: kept
  ASSERT_TRUE(SetVaults(u, list).has_value());

  // The main vault's standard name is stored as an empty text, while the extra vault below keeps
  // the same name written out.
  EXPECT_EQ(u.data().name, "");
  EXPECT_EQ(u.data().saved, savedMain);
  ASSERT_EQ(u.data().entries.size(), 1u);
  EXPECT_EQ(u.data().entries[0].id, "m1");
  ASSERT_EQ(u.others().size(), 3u);
  EXPECT_EQ(u.others()[0].id, "new-vault");
  EXPECT_EQ(u.others()[0].data.name, "My Vault");
  EXPECT_EQ(u.others()[0].data.saved, "2026-01-01T00:00:00Z");
  EXPECT_EQ(u.others()[0].key.size(), 32u);
  // The list gave no key for this unknown id, so one had to be made. The 64 zero digits are 32
  // zero bytes, which would mean it was never filled.
  EXPECT_NE(HexEncode(u.others()[0].key.span()), std::string(64, '0'));
  EXPECT_EQ(u.others()[1].id, *a);
  EXPECT_EQ(u.others()[1].data.name, "A renamed");
  EXPECT_NE(u.others()[1].data.saved, "2026-01-01T00:00:00Z");  // the local time stays
  EXPECT_FALSE(u.others()[1].wrapped.empty());                  // same key: wrap kept
  EXPECT_TRUE(ConstantTimeEqual(u.VaultKey(*b)->span(), keyB.span()));

  // A new key replaces the old one and drops its wrap.
  list[2].key = key(7);
  // The first call left the list usable, so only one key differs this time. Its index 2 is
  // others()[1], because the main vault takes index 0 of the list.
  ASSERT_TRUE(SetVaults(u, list).has_value());
  EXPECT_TRUE(u.others()[1].wrapped.empty());
  EXPECT_TRUE(ConstantTimeEqual(u.VaultKey(*a)->span(), key(7).span()));

  // Through the file and back.
  auto bytes = u.Bytes();
  ASSERT_TRUE(bytes.has_value());
  auto opened = Unlocked::OpenWith(*bytes, Credentials(kPassword));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->others().size(), 3u);
  EXPECT_EQ(opened->KeyFingerprint(), u.KeyFingerprint());

  // The main vault alone: every extra vault goes.
  std::vector<VaultContent> mainOnly;
  // Unlike the standard name, "Home" is stored as given.
  mainOnly.push_back(content("default", "Home", std::nullopt, {}));
  ASSERT_TRUE(SetVaults(u, mainOnly).has_value());
  EXPECT_TRUE(u.others().empty());
  EXPECT_EQ(u.data().name, "Home");
  EXPECT_FALSE(u.VaultKey(*a).has_value());
}

// A list is refused as a whole: however many of its vaults are valid, nothing of it may reach the
// open vault.
TEST(SetVaults, RefusedListsChangeNothing) {
  auto made = testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(made.has_value());
  Unlocked& u = *made;
  ASSERT_TRUE(CreateVault(u, "A").has_value());
  const std::string before = u.KeyFingerprint();

  // Puts a valid main vault first, so that the refusal comes from the extra ones. Its entry "x" is
  // a marker: had the main vault been replaced before the extras were checked, the last
  // expectation would find it.
  auto list = [](std::vector<VaultContent> extra) {
    std::vector<VaultContent> l;
    l.push_back(content("default", "Main", std::nullopt, {materialEntry("x")}));
    for (auto& e : extra) l.push_back(std::move(e));
    return l;
  };
  struct Case {
    std::string why;
    std::vector<VaultContent> list;
    // Points at the kind itself, which serves both the identity check and the expected message.
    const ErrorKind* kind;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, &ErrMainVaultFirst});
  {
    std::vector<VaultContent> l;
    l.push_back(content("v1", "One", std::nullopt, {}));
    cases.push_back({"main not first", std::move(l), &ErrMainVaultFirst});
  }
  {
    std::vector<VaultContent> e;
    e.push_back(content("v1", "One", std::nullopt, {}));
    e.push_back(content("v1", "Two", std::nullopt, {}));
    cases.push_back({"repeated id", list(std::move(e)), &ErrBadVaultInSync});
  }
  {
    std::vector<VaultContent> e;
    e.push_back(content("default", "Again", std::nullopt, {}));
    cases.push_back({"default later", list(std::move(e)), &ErrBadVaultInSync});
  }
  {
    std::vector<VaultContent> e;
    e.push_back(content("bad id!", "X", std::nullopt, {}));
    cases.push_back({"invalid id", list(std::move(e)), &ErrBadVaultInSync});
  }
  {
    std::vector<VaultContent> e;
    e.push_back(content("v1", "", std::nullopt, {}));
    cases.push_back({"empty name", list(std::move(e)), &ErrBadVaultInSync});
  }
  {
    std::vector<VaultContent> e;
    // One byte short of the 32 that a vault key has.
    e.push_back(content("v1", "X", SecretBytes(31), {}));
    cases.push_back({"short key", list(std::move(e)), &ErrBadVaultInSync});
  }
  for (auto& c : cases) {
    auto r = SetVaults(u, c.list);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.why;
    EXPECT_EQ(r.error().message(), c.kind->name) << c.why;
  }
  EXPECT_EQ(u.KeyFingerprint(), before);
  EXPECT_EQ(u.others().size(), 1u);
  EXPECT_TRUE(u.data().entries.empty());
}

// Changes and then wipes a clone, and expects the original to keep its vaults, websites and keys.
TEST(Clone, SharesNothing) {
  Device d = newProtected();
  auto id = CreateVault(d.vault, "Work");
  ASSERT_TRUE(id.has_value());
  d.vault.others()[0].data.entries.push_back(materialEntry("w1"));
  d.vault.others()[0].data.entries[0].websites = {"example.com"};
  const std::string fingerprint = d.vault.KeyFingerprint();

  Unlocked clone = d.vault.Clone();
  ASSERT_TRUE(DeleteVault(clone, *id, "2026-03-01T09:00:00Z").has_value());
  // Deleting the vault moved its login to the clone's trash, so this edits the clone's copy of the
  // same websites list that is checked in the original.
  clone.data().trash[0].entry.websites.push_back("changed.example");
  // If key memory were shared, this wipe would destroy the original's keys and the reopen at the
  // end would fail.
  clone.Wipe();

  ASSERT_EQ(d.vault.others().size(), 1u);
  EXPECT_EQ(d.vault.others()[0].data.entries[0].websites, std::vector<std::string>{"example.com"});
  EXPECT_EQ(d.vault.KeyFingerprint(), fingerprint);
  EXPECT_TRUE(d.vault.data().trash.empty());
  EXPECT_TRUE(reopen(d.vault, kPassword, d.sk).has_value());
  // Looking up a key by id covers the extra vaults and not the main one.
  EXPECT_FALSE(d.vault.VaultKey("default").has_value());
}

}  // namespace
}  // namespace elvarin::vault

namespace elvarin::vault {
namespace {

// Walks through an adoption on disk: the old file is kept as a copy, survives a failed unlock and
// goes once the new password has opened the vault file.
TEST(AdoptCopy, OldFileKeptUntilTheNextOpen) {
  elvarin::testing::TempDir dir;
  Store store((dir / "vault.elvarin").string());
  // Nothing has been saved yet, so there is no file to copy.
  EXPECT_TRUE(Is(KeepCopyBeforeAdopting(store).error(), ErrNoVault));

  Device a = newProtected();
  a.vault.data().entries.push_back(materialEntry("e1"));
  ASSERT_TRUE(store.Save(a.vault).has_value());
  Unlocked b = otherDevice(a);
  ASSERT_TRUE(b.ChangePassword(kNewPassword, MinimumKdf).has_value());
  auto material = UnlockMaterialOf(b);
  ASSERT_TRUE(material.has_value());

  // The sync write-back: the clone resealed under the adopted material is saved with a copy
  // of the old file kept beside it.
  Unlocked clone = a.vault.Clone();
  ASSERT_TRUE(AdoptUnlockMaterial(clone, &*material).has_value());
  auto bytes = clone.Bytes();
  ASSERT_TRUE(bytes.has_value());
  auto saved = SaveAdopted(store, *bytes);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto copies = AdoptCopies(store);
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 1u);
  const std::string copy = copies->front();
  EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with(kAdoptCopyPrefix));
  // Masking with perms::all drops special bits such as set-uid. What remains must be read and
  // write for the owner alone.
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The copy still opens with what the user knew before.
  std::string old = elvarin::testing::ReadFile(copy);
  auto fromCopy = Unlocked::OpenWith(AsBytes(old), creds(kPassword, a.sk));
  ASSERT_TRUE(fromCopy.has_value());
  EXPECT_EQ(fromCopy->data().entries.size(), 1u);

  // A wrong guess at the vault file keeps the copy; opening it with the adopted password
  // removes it.
  EXPECT_TRUE(Is(store.UnlockWith(creds(kPassword, a.sk)).error(), ErrWrongPassword));
  EXPECT_EQ(AdoptCopies(store)->size(), 1u);
  // The other device changed the password but not the Secret Key, so the first key goes with the
  // new password.
  auto unlocked = store.UnlockWith(creds(kNewPassword, a.sk));
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error().message();
  EXPECT_TRUE(AdoptCopies(store)->empty());

  // A second adoption keeps a copy of its own even within the same second.
  ASSERT_TRUE(SaveAdopted(store, *bytes).has_value());
  ASSERT_TRUE(SaveAdopted(store, *bytes).has_value());
  // The unlock above had removed the earlier copy, so the count starts from zero and both saves
  // must have left one each.
  EXPECT_EQ(AdoptCopies(store)->size(), 2u);
  RemoveResult removed = RemoveAdoptCopies(store);
  EXPECT_TRUE(removed.status.has_value());
  EXPECT_EQ(removed.removed, 2);

  // Without a file to copy nothing is saved.
  Store empty((dir / "other.elvarin").string());
  EXPECT_TRUE(Is(SaveAdopted(empty, *bytes).error(), ErrNoVault));
  // SaveAdopted must fail before writing: without a copy of the old file there is no way back.
  EXPECT_FALSE(empty.Exists());
}

}  // namespace
}  // namespace elvarin::vault
