/*
 * Drives the vault operations on real in-memory vaults and pins down their results along with the
 * exact sentences a user sees on failure. Each test builds its own Unlocked through newVault,
 * often plants logins, trash items or passkeys straight into its Data, calls the operations and
 * reads the live Data back. Failures are compared through message, which turns success into an
 * empty string, so one comparison covers both outcomes. Where a result must also survive storage,
 * the vault takes a trip through reopened before the checks go on.
 */
#include "core/vault/vaults.h"

#include <gtest/gtest.h>

#include "core/vault/unlocked_internal.h"
#include "core/vault/test_helpers.h"

namespace elvarin::vault {
namespace {

// Both stamps have the same fixed-width UTC form, so comparing them as strings orders them by
// time, kT1 first. An item that still shows kT1 after an operation was given kT2 has kept its own
// stamp.
constexpr std::string_view kT1 = "2026-03-01T09:00:00Z";
constexpr std::string_view kT2 = "2026-03-02T09:00:00Z";

// ASSERT_TRUE returns without a value and so can't be used in a function with a result; this
// helper and reopened use EXPECT_TRUE instead. The Unlocked is moved out, so each caller owns a
// separate vault.
Unlocked newVault() {
  auto u = testing::NewUnprotected(kPassword, MinimumKdf);
  EXPECT_TRUE(u.has_value());
  return std::move(*u);
}

// Only the id and title vary. Two calls with the same arguments therefore give equal entries,
// which lets a test compare a moved login with a freshly built one and notice a change in any
// compared field, stamps included.
Entry entry(std::string id, std::string title = "Login") {
  Entry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.websites = {"example.com"};
  e.username = "alice";
  e.password = "pw";
  e.created = std::string(kT1);
  e.modified = std::string(kT1);
  return e;
}

// Leaves the passkey's from unset, as for one that has not come out of a deleted vault. An empty
// id is allowed here: AddPasskey then makes one.
Passkey passkey(std::string id, std::string credential) {
  Passkey p;
  p.id = std::move(id);
  p.rp_id = "example.com";
  p.credential_id = std::move(credential);
  p.created = std::string(kT1);
  p.modified = std::string(kT1);
  return p;
}

// error() is only reached when the status holds one; success gives "", which no expected error
// text equals.
std::string message(const Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// The vault after a trip through its file.
Unlocked reopened(Unlocked& u) {
  // Opening with the same password from nothing but the bytes means that whatever the tests find
  // afterwards was really written, not left over in memory.
  auto bytes = u.Bytes();
  EXPECT_TRUE(bytes.has_value()) << message(bytes);
  auto again = Unlocked::OpenWith(*bytes, Credentials(kPassword));
  EXPECT_TRUE(again.has_value()) << message(again);
  return std::move(*again);
}

TEST(VaultNames, CheckedCleanedAndCompared) {
  Unlocked u = newVault();
  auto work = CreateVault(u, "  Work  ");
  ASSERT_TRUE(work.has_value());
  ASSERT_EQ(u.others().size(), 1u);
  // Trimming happens before the name is stored, so the spaces typed around it are gone.
  EXPECT_EQ(u.others()[0].data.name, "Work");
  EXPECT_EQ(u.others()[0].key.size(), 32u);
  EXPECT_TRUE(ValidVaultID(*work));

  // Case is ignored in the comparison, but the message quotes the existing vault's spelling, not
  // the one just typed.
  EXPECT_EQ(message(CreateVault(u, "work")), "You already have a vault called “Work”. Choose a different name.");
  // The main vault has no stored name at this point, yet the name shown in its place counts as
  // taken too.
  EXPECT_EQ(message(CreateVault(u, "my vault")),
            "You already have a vault called “My Vault”. Choose a different name.");
  // Its own name does not clash when renaming; NFC and case folding apply.
  EXPECT_TRUE(RenameVault(u, *work, "WORK").has_value());
  EXPECT_EQ(u.others()[0].data.name, "WORK");
  ASSERT_TRUE(CreateVault(u, "Cafe\xCC\x81").has_value());  // e + combining acute
  // Six bytes went in, with the accent as a separate character, and the composed five-byte form is
  // stored. The upper-case form below, already composed, must still meet it.
  EXPECT_EQ(u.others()[1].data.name, "Caf\xC3\xA9");
  EXPECT_EQ(message(CreateVault(u, "CAF\xC3\x89")),
            "You already have a vault called “Caf\xC3\xA9”. Choose a different name.");

  struct Case {
    std::string name;
    std::string want;  // error text, empty when accepted
  };
  // Fifty characters of four bytes each make 200 bytes, or 100 UTF-16 units. Accepting this and
  // refusing one more shows that the limit of 50 counts characters, not storage units.
  std::string emoji50;
  for (int i = 0; i < 50; ++i) emoji50 += "\xF0\x9F\x94\x91";
  // The order of the steps shows in the pairs. Fifty letters with blanks around them pass because
  // trimming comes before the length check. U+0085 is White_Space, so it vanishes at the ends but
  // is refused between words, while the bell character is not White_Space and is refused even at
  // the end.
  const Case cases[] = {
      {"", "Give the vault a name."},
      {" \t\xE3\x80\x80\n", "Give the vault a name."},
      {emoji50, ""},
      {emoji50 + "\xF0\x9F\x94\x91", "A vault name can be at most 50 characters long."},
      {std::string(50, 'a'), ""},
      {"  " + std::string(50, 'a') + "\t", ""},
      {"Two\twords", "A vault name can’t contain line breaks or tabs."},
      {"Two\xC2\x85words", "A vault name can’t contain line breaks or tabs."},
      {"\xC2\x85Trimmed\xC2\x85", ""},
      {"Bell\x07", "A vault name can’t contain line breaks or tabs."},
      {"Bad \xFF bytes", ""},  // stored with U+FFFD in their place
  };
  // The empty except_id stands for a new vault, so each name is also held against the vaults made
  // above; none of the accepted ones may match those.
  for (const auto& c : cases) {
    auto r = CheckVaultName(u, c.name, "");
    EXPECT_EQ(message(r), c.want) << c.name;
  }
  // The message is filled from a template, so the kind is checked apart from the text: callers can
  // tell this error by Is without parsing the sentence.
  EXPECT_TRUE(Is(CheckVaultName(u, emoji50 + "x", "").error(), ErrVaultNameTooLong));
  EXPECT_EQ(CheckVaultName(u, "Bad \xFF bytes", "").value(), "Bad \xEF\xBF\xBD bytes");
}

TEST(VaultNames, MainVaultRename) {
  Unlocked u = newVault();
  ASSERT_TRUE(RenameVault(u, "default", "Personal").has_value());
  EXPECT_EQ(u.data().name, "Personal");
  EXPECT_EQ(Vaults(u)[0].name, "Personal");
  // "my vault" is free while the main vault has another name.
  auto other = CreateVault(u, "My Vault");
  ASSERT_TRUE(other.has_value());
  // The clash check runs for the main vault as well: its default name is refused while another
  // vault holds it, and accepted once that vault is called "Other".
  EXPECT_EQ(message(RenameVault(u, "default", "My Vault")),
            "You already have a vault called “My Vault”. Choose a different name.");
  ASSERT_TRUE(RenameVault(u, *other, "Other").has_value());
  ASSERT_TRUE(RenameVault(u, "default", "My Vault").has_value());
  // Taking the default name back is stored as an empty name, and DefaultName supplies the text
  // again.
  EXPECT_EQ(u.data().name, "");
  EXPECT_EQ(DefaultName(u), "My Vault");
  EXPECT_EQ(message(RenameVault(u, "nope", "X")), "That vault no longer exists.");
  EXPECT_EQ(message(RenameVault(u, "nope", "")), "Give the vault a name.");  // name checked first
  EXPECT_EQ(message(DeleteVault(u, "default", kT1)),
            "“My Vault” is your main vault, so it can’t be deleted. You can rename it instead.");
}

TEST(Vaults, DeleteAndRestoreWholeVault) {
  Unlocked u = newVault();
  u.data().entries.push_back(entry("m1"));
  auto id = CreateVault(u, "Work");
  ASSERT_TRUE(id.has_value());
  // A reference into the others list. DeleteVault removes that element, so work must not be
  // touched after the call.
  Data& work = u.others()[0].data;
  work.entries = {entry("w1"), entry("w2"), entry("w3")};
  // Already in the vault's own trash before the vault goes. It must stay distinguishable from the
  // three live logins, or a restore would bring it back to life.
  work.trash.push_back(TrashedEntry{entry("w0"), std::string(kT1), std::nullopt});
  work.passkeys.push_back(passkey("p1", "cred1"));

  auto moved = DeleteVault(u, *id, kT2);
  ASSERT_TRUE(moved.has_value());
  // Counts the live logins only: the trashed login and the passkey move as well but are left out.
  EXPECT_EQ(*moved, 3);
  EXPECT_TRUE(u.others().empty());
  ASSERT_EQ(u.data().trash.size(), 4u);
  // The live logins come first in their old order, with the time of the vault's deletion. The
  // false in the VaultRef marks them as not trashed on their own account.
  for (int i = 0; i < 3; ++i) {
    const auto& t = u.data().trash[static_cast<size_t>(i)];
    EXPECT_EQ(t.deleted, kT2);
    EXPECT_EQ(t.from, (VaultRef{*id, "Work", false}));
  }
  // The item from the old trash keeps its earlier deletion time, and true in its VaultRef says it
  // was in the trash before.
  EXPECT_EQ(u.data().trash[3].deleted, kT1);
  EXPECT_EQ(u.data().trash[3].from, (VaultRef{*id, "Work", true}));
  ASSERT_EQ(u.data().passkeys.size(), 1u);
  EXPECT_EQ(u.data().passkeys[0].from, (VaultRef{*id, "Work", false}));

  // The deletion survives the file, and the vault is listed as deleted.
  Unlocked v = reopened(u);
  auto deleted = DeletedVaults(v);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].id, *id);
  EXPECT_EQ(deleted[0].name, "Work");
  EXPECT_EQ(deleted[0].deleted, kT2);
  // Three of the four trash items: w0 has to come back too, but into the restored vault's trash,
  // so it isn't counted as an entry.
  EXPECT_EQ(deleted[0].entries.size(), 3u);

  // A vault of the old name exists again: the restored one is renamed.
  ASSERT_TRUE(CreateVault(v, "work").has_value());
  auto restored = RestoreVault(v, *id);
  ASSERT_TRUE(restored.has_value()) << message(restored);
  EXPECT_EQ(restored->id, *id);
  // "work" and "Work" clash once case is folded, so the restored vault gives way and the new one
  // keeps its name.
  EXPECT_EQ(restored->name, "Work (restored)");
  EXPECT_EQ(restored->entries, 3);
  auto back = Vault(v, *id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->data->entries.size(), 3u);
  EXPECT_EQ(back->data->entries[0].id, "w1");
  ASSERT_EQ(back->data->trash.size(), 1u);
  // The reference back to the vault is cleared now that the item sits in it again; its old
  // deletion time stays.
  EXPECT_FALSE(back->data->trash[0].from.has_value());
  EXPECT_EQ(back->data->trash[0].deleted, kT1);
  ASSERT_EQ(back->data->passkeys.size(), 1u);
  EXPECT_FALSE(back->data->passkeys[0].from.has_value());
  EXPECT_TRUE(v.data().trash.empty());
  EXPECT_TRUE(v.data().passkeys.empty());
  EXPECT_TRUE(DeletedVaults(v).empty());
  EXPECT_EQ(message(RestoreVault(v, *id)), "That vault is no longer in the Trash.");

  Unlocked w = reopened(v);
  // Both the newly made "work" and the restored vault are written and read back as separate
  // vaults.
  EXPECT_EQ(w.others().size(), 2u);
}

TEST(Vaults, RestoreChecksAndIds) {
  Unlocked u = newVault();
  // Items of a vault whose id the reader would not take as a vault id.
  VaultRef bad{"not a valid id!", "Old", false};
  u.data().trash.push_back(TrashedEntry{entry("a"), std::string(kT1), bad});
  u.data().trash.push_back(TrashedEntry{entry("b"), std::string(kT2), VaultRef{bad.id, "Newer name", false}});
  u.data().trash.push_back(TrashedEntry{entry("c"), std::string(kT1), VaultRef{bad.id, "Old", true}});

  auto groups = DeletedVaults(u);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Newer name");  // from the latest deletion
  // "a" and "b" share an id and so form one group, despite their different names; "c" was in the
  // old vault's trash and is left out.
  EXPECT_EQ(groups[0].entries.size(), 2u);

  // A live login with the id of one of its entries: nothing changes.
  u.data().entries.push_back(entry("b"));
  // Only "b" is in the way, yet "a" isn't restored either: the trash still holds all three items
  // afterwards.
  EXPECT_EQ(message(RestoreVault(u, bad.id)), "That login is already in your vault.");
  EXPECT_EQ(u.data().trash.size(), 3u);
  u.data().entries.clear();

  auto r = RestoreVault(u, bad.id);
  ASSERT_TRUE(r.has_value());
  // The old id can't be used again for a live vault, so a fresh valid one is made, and the caller
  // has to go on with the id in the result.
  EXPECT_NE(r->id, bad.id);
  EXPECT_TRUE(ValidVaultID(r->id));
  EXPECT_EQ(r->name, "Newer name");
  EXPECT_EQ(r->entries, 2);
  EXPECT_EQ(u.others()[0].data.trash.size(), 1u);  // the in-trash item
  EXPECT_TRUE(u.data().trash.empty());

  // A group of only in-trash items is not listed.
  u.data().trash.push_back(TrashedEntry{entry("d"), std::string(kT1), VaultRef{"gone", "Gone", true}});
  EXPECT_TRUE(DeletedVaults(u).empty());
}

TEST(Vaults, FreeNameWhenEveryTryIsTaken) {
  Unlocked u = newVault();
  u.data().trash.push_back(TrashedEntry{entry("a"), std::string(kT1), VaultRef{"old", "Work", false}});
  ASSERT_TRUE(CreateVault(u, "Work").has_value());
  ASSERT_TRUE(CreateVault(u, "Work (restored)").has_value());
  // Planted directly, with distinct ids and 32-byte keys. Together with the two created above, the
  // plain name, "Work (restored)" and the numbers 2 to 998 are all taken, which leaves the
  // numbered tries no free name.
  for (int i = 2; i <= 998; ++i) {
    OtherVault o;
    o.id = "v" + std::to_string(i);
    o.key = SecretBytes(32);
    o.data.name = "Work (restored " + std::to_string(i) + ")";
    u.others().push_back(std::move(o));
  }
  auto r = RestoreVault(u, "old");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->name.starts_with("Restored vault ")) << r->name;
  // The fallback name ends in eight more characters after its fixed text.
  EXPECT_EQ(r->name.size(), std::string("Restored vault ").size() + 8);
}

TEST(Vaults, LongNameCutForSuffix) {
  Unlocked u = newVault();
  std::string name(50, 'n');
  u.data().trash.push_back(TrashedEntry{entry("a"), std::string(kT1), VaultRef{"old", name, false}});
  ASSERT_TRUE(CreateVault(u, name).has_value());
  auto r = RestoreVault(u, "old");
  ASSERT_TRUE(r.has_value());
  // The suffix takes 11 characters, so the name is cut to 39 to stay within 50. Appending without
  // the cut would give 61, more than CheckVaultName accepts.
  EXPECT_EQ(r->name, std::string(39, 'n') + " (restored)");
}

TEST(Entries, MoveDuplicateTrashRestore) {
  Unlocked u = newVault();
  u.data().entries = {entry("e1", "Bank"), entry("e2")};
  auto work = CreateVault(u, "Work");
  ASSERT_TRUE(work.has_value());

  EXPECT_TRUE(MoveEntry(u, "e1", "default").has_value());  // already there
  EXPECT_EQ(u.data().entries[0].id, "e1");
  EXPECT_EQ(message(MoveEntry(u, "nope", *work)), "That login no longer exists.");
  EXPECT_EQ(message(MoveEntry(u, "e1", "nope")), "That vault no longer exists.");
  ASSERT_TRUE(MoveEntry(u, "e1", *work).has_value());
  EXPECT_EQ(u.data().entries.size(), 1u);
  ASSERT_EQ(u.others()[0].data.entries.size(), 1u);
  // Compares the whole entry, so a move must not touch the modified stamp.
  EXPECT_EQ(u.others()[0].data.entries[0], entry("e1", "Bank"));  // unchanged

  auto copy = DuplicateEntry(u, "e1", *work, kT2);
  ASSERT_TRUE(copy.has_value());
  const auto& entries = u.others()[0].data.entries;
  ASSERT_EQ(entries.size(), 2u);
  // The copy goes to the end under an id of its own, with both stamps set to the time passed in.
  // The original keeps its place and its id.
  EXPECT_EQ(entries[1].id, *copy);
  EXPECT_EQ(entries[1].title, "Bank");
  EXPECT_EQ(entries[1].websites, entries[0].websites);
  EXPECT_EQ(entries[1].created, kT2);
  EXPECT_EQ(entries[1].modified, kT2);
  EXPECT_EQ(message(DuplicateEntry(u, "e1", "nope", kT2)), "That vault no longer exists.");

  ASSERT_TRUE(TrashEntry(u, "e1", kT2).has_value());
  EXPECT_EQ(message(TrashEntry(u, "e1", kT2)), "That login no longer exists.");
  Place t = FindTrashed(u, "e1");
  ASSERT_TRUE(t.found());
  EXPECT_EQ(t.vault.id, *work);
  EXPECT_EQ(t.vault.data->trash[0].deleted, kT2);
  // Trashed on its own, the login stays in its vault's trash and needs no reference back; that is
  // why the restore below returns it to Work.
  EXPECT_FALSE(t.vault.data->trash[0].from.has_value());

  auto back = RestoreEntry(u, "e1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *work);
  EXPECT_EQ(message(RestoreEntry(u, "e1")), "That login is no longer in the Trash.");
  EXPECT_EQ(FindEntry(u, "e1").vault.id, *work);
  EXPECT_EQ(FindEntry(u, "nope").index, -1);
  // A failed search carries a null data pointer, so found() has to be checked before the vault is
  // used.
  EXPECT_EQ(FindEntry(u, "nope").vault.data, nullptr);

  // An item whose id is live again stays in the trash.
  u.data().trash.push_back(TrashedEntry{entry("e2"), std::string(kT1), std::nullopt});
  // "e2" is still live in the main vault, and restoring would give two logins the same id.
  EXPECT_EQ(message(RestoreEntry(u, "e2")), "That login is already in your vault.");
  EXPECT_EQ(u.data().trash.size(), 1u);
}

TEST(Entries, RestoreFromDeletedVaultGoesToMain) {
  Unlocked u = newVault();
  auto work = CreateVault(u, "Work");
  ASSERT_TRUE(work.has_value());
  u.others()[0].data.entries = {entry("w1"), entry("w2")};
  ASSERT_TRUE(DeleteVault(u, *work, kT2).has_value());
  auto back = RestoreEntry(u, "w1");
  ASSERT_TRUE(back.has_value());
  // The trash item names Work, but no vault with that id is open, so the main vault takes the
  // login.
  EXPECT_EQ(*back, "default");
  EXPECT_EQ(u.data().entries.back().id, "w1");
  // The other entry still lists the deleted vault.
  ASSERT_EQ(DeletedVaults(u).size(), 1u);
  EXPECT_EQ(DeletedVaults(u)[0].entries.size(), 1u);

  // With its vault back, a trashed item returns there.
  auto r = RestoreVault(u, *work);
  ASSERT_TRUE(r.has_value());
  // Only w2 was still in the trash. Restoring the vault doesn't pull w1 back out of the main
  // vault.
  EXPECT_EQ(r->entries, 1);
}

TEST(Passkeys, FindAddDelete) {
  Unlocked u = newVault();
  auto work = CreateVault(u, "Work");
  ASSERT_TRUE(work.has_value());
  auto id = AddPasskey(u, *work, passkey("", "cred"));
  ASSERT_TRUE(id.has_value());
  // An empty id is replaced by a generated one of the same form as vault ids; below, a given id is
  // kept as it is.
  EXPECT_TRUE(ValidVaultID(*id));
  EXPECT_EQ(*AddPasskey(u, "default", passkey("given", "cred")), "given");  // no duplicate check
  EXPECT_EQ(message(AddPasskey(u, "nope", passkey("", "x"))), "That vault no longer exists.");

  // Two passkeys now share this credential. Work's was added first, but the search starts in the
  // main vault.
  EXPECT_EQ(FindPasskeyByCredential(u, "cred").vault.id, "default");  // vault order
  EXPECT_EQ(FindPasskey(u, *id).vault.id, *work);
  // Passkeys in the trash are never found: the trash holds logins only.
  EXPECT_FALSE(FindPasskey(u, "nope").found());

  ASSERT_TRUE(DeletePasskey(u, "given").has_value());
  // Deletion goes by passkey id, so the one in Work with the same credential remains and is now
  // the first match.
  EXPECT_EQ(FindPasskeyByCredential(u, "cred").vault.id, *work);
  EXPECT_EQ(message(DeletePasskey(u, "given")), "That login no longer exists.");
}

TEST(Vaults, ListAndLookup) {
  Unlocked u = newVault();
  auto a = CreateVault(u, "A");
  auto b = CreateVault(u, "B");
  ASSERT_TRUE(a && b);
  auto all = Vaults(u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "default");
  EXPECT_EQ(all[0].name, "My Vault");
  // Must be the same object, not an equal copy, since callers change the vault through this
  // pointer.
  EXPECT_EQ(all[0].data, &u.data());
  EXPECT_EQ(all[1].id, *a);
  EXPECT_EQ(all[2].name, "B");
  all[2].data->entries.push_back(entry("x"));  // a view onto the live data
  EXPECT_EQ(u.others()[1].data.entries.size(), 1u);
  EXPECT_FALSE(Vault(u, "missing").has_value());
  EXPECT_EQ(message(DeleteVault(u, "missing", kT1)), "That vault no longer exists.");
}

}  // namespace
}  // namespace elvarin::vault
