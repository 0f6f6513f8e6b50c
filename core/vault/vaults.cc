/*
 * Manages the main vault and the others inside an Unlocked object: their names, their creation,
 * deletion and restoring, and the logins and passkeys they hold. Lookups return a VaultInfo or
 * Place whose data pointer leads straight into that object, so changes through it take effect at
 * once, and it must not be used after others() has grown or shrunk. Deleting a vault moves its
 * contents into the main vault, each item marked with a reference to where it came from; listing
 * and restoring deleted vaults work from those references alone. Functions that change something
 * make their failing checks first, so an error leaves the vaults as they were.
 */
#include "core/vault/vaults.h"

#include "core/vault/errors.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

#include "core/base/bytes.h"

namespace elvarin::vault {

namespace {

Error withName(const ErrorKind& kind, std::string_view name) {
  std::string text(kind.name);
  // Only the first "%s" is replaced, so a vault name that itself contains "%s" is shown as it is.
  // A text without the placeholder stays unchanged.
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
  return Error(kind, std::move(text));
}

Error nameTooLong() {
  std::string text(kVaultNameTooLongTemplate);
  // The template has to contain "%d": otherwise find returns npos and replace throws
  // std::out_of_range.
  text.replace(text.find("%d"), 2, std::to_string(kMaxVaultNameLength));
  return Error(ErrVaultNameTooLong, std::move(text));
}

icu::UnicodeString fromUTF8(std::string_view s) {
  // ICU takes lengths as int32_t, so longer input is cut before the cast could turn negative.
  // Malformed UTF-8, including a character split by the cut, becomes U+FFFD.
  if (s.size() > static_cast<size_t>(INT32_MAX)) s = s.substr(0, INT32_MAX);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Leading and trailing Unicode White_Space removed.
icu::UnicodeString trimWhiteSpace(const icu::UnicodeString& s) {
  int32_t begin = 0, end = s.length();
  while (begin < end) {
    UChar32 c = s.char32At(begin);
    if (!u_isUWhiteSpace(c)) break;
    begin += U16_LENGTH(c);
  }
  while (end > begin) {
    // char32At on the second half of a surrogate pair returns the whole code point, so U16_LENGTH
    // steps back over both units. Text made only of white space ends with begin equal to end and
    // gives an empty string.
    UChar32 c = s.char32At(end - 1);
    if (!u_isUWhiteSpace(c)) break;
    end -= U16_LENGTH(c);
  }
  return icu::UnicodeString(s, begin, end - begin);
}

// Makes composed and decomposed spellings equal: e followed by U+0301 becomes U+00E9. If ICU
// reports a failure the text is returned unnormalized, so name checks go on with a less exact
// comparison.
icu::UnicodeString nfc(const icu::UnicodeString& s) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec) || n == nullptr) return s;
  icu::UnicodeString out = n->normalize(s, ec);
  return U_FAILURE(ec) ? s : out;
}

// Simple case folding, code point by code point.
std::u32string folded(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // Maps one code point to one, so "Work" and "WORK" become equal, but "Straße" and "STRASSE"
    // stay different.
    out.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    i += U16_LENGTH(c);
  }
  return out;
}

bool hasControl(const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// The first n code points of s (all of it when shorter).
std::string firstCodePoints(std::string_view s, int32_t n) {
  icu::UnicodeString u = fromUTF8(s);
  if (u.countChar32() <= n) return std::string(s);
  // Turns a count of code points into a UTF-16 index: for an emoji followed by "a", n = 2 gives
  // index 3. Cutting at n directly could split a surrogate pair.
  int32_t end = u.moveIndex32(0, n);
  return toUTF8(icu::UnicodeString(u, 0, end));
}

int32_t codePoints(std::string_view s) { return fromUTF8(s).countChar32(); }

Result<SecretBytes> newVaultKey() {
  SecretBytes key(32);
  // A failure of the random source is returned here, so no vault is ever given a key that was not
  // filled.
  ELV_TRY(RandomBytes(key.span()));
  return key;
}

// The index of the other vault with this id, or -1.
int otherIndex(const Unlocked& u, std::string_view id) {
  // Does not know the main vault: kMainVaultID gives -1 here, so callers have to handle that id
  // first.
  const auto& others = u.others();
  for (size_t i = 0; i < others.size(); ++i) {
    if (others[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

bool isVault(const Unlocked& u, std::string_view id) { return id == kMainVaultID || otherIndex(u, id) >= 0; }

VaultInfo mainInfo(Unlocked& u) { return VaultInfo{std::string(kMainVaultID), DefaultName(u), &u.data()}; }

// The vault names in vault order, with their ids.
std::vector<std::pair<std::string, std::string>> shownNames(const Unlocked& u) {
  std::vector<std::pair<std::string, std::string>> out;
  // The main vault takes part under the name it is shown with, so its default name counts as taken
  // even though it is stored as empty.
  out.emplace_back(std::string(kMainVaultID), DefaultName(u));
  for (const auto& o : u.others()) out.emplace_back(o.id, o.data.name);
  return out;
}

// Searches the main vault first, then the others in order, and stops at the first hit. indexIn
// returns a position within one vault's list or a negative number; with no hit the default Place
// is returned, which callers test with found().
template <class F>
Place findIn(Unlocked& u, F&& indexIn) {
  for (VaultInfo& v : Vaults(u)) {
    int i = indexIn(*v.data);
    if (i >= 0) return Place{std::move(v), i};
  }
  return Place{};
}

Result<std::string> freeVaultName(const Unlocked& u, std::string_view name) {
  constexpr int kTries = 999;
  for (int k = 0; k < kTries; ++k) {
    // Tries "Work", then "Work (restored)", then "Work (restored 2)" and so on up to 998.
    std::string suffix = k == 0 ? "" : k == 1 ? " (restored)" : " (restored " + std::to_string(k) + ")";
    // The name is shortened to leave room for the suffix: " (restored)" takes 11 code points, so
    // the base keeps at most kMaxVaultNameLength - 11. Without this, a long name would fail the
    // length check on every suffixed try.
    std::string base = firstCodePoints(name, kMaxVaultNameLength - codePoints(suffix));
    std::string candidate = toUTF8(trimWhiteSpace(fromUTF8(base))) + suffix;
    auto checked = CheckVaultName(u, candidate, "");
    if (checked) return std::move(*checked);
  }
  // Reached when every try was refused, for instance because the old name contains a control
  // character, which no suffix can cure.
  ELV_ASSIGN(std::string id, NewID());
  return "Restored vault " + id.substr(0, 8);
}

}  // namespace

std::string DefaultName(const Unlocked& u) {
  return u.data().name.empty() ? std::string(kDefaultVaultName) : u.data().name;
}

std::vector<VaultInfo> Vaults(Unlocked& u) {
  std::vector<VaultInfo> out;
  out.reserve(u.others().size() + 1);
  out.push_back(mainInfo(u));
  for (auto& o : u.others()) out.push_back(VaultInfo{o.id, o.data.name, &o.data});
  return out;
}

std::optional<VaultInfo> Vault(Unlocked& u, std::string_view id) {
  if (id == kMainVaultID) return mainInfo(u);
  int i = otherIndex(u, id);
  if (i < 0) return std::nullopt;
  auto& o = u.others()[static_cast<size_t>(i)];
  return VaultInfo{o.id, o.data.name, &o.data};
}

// The checks run on the trimmed and normalized text, which is also what is returned, so callers
// must store the result and not their input. A tab at either end is trimmed away, while one in the
// middle is refused as a control character. Length counts code points, not bytes.
Result<std::string> CheckVaultName(const Unlocked& u, std::string_view name, std::string_view except_id) {
  icu::UnicodeString cleaned = nfc(trimWhiteSpace(fromUTF8(name)));
  if (cleaned.isEmpty()) return Fail(Fixed(ErrVaultNameEmpty));
  if (cleaned.countChar32() > kMaxVaultNameLength) return Fail(nameTooLong());
  if (hasControl(cleaned)) return Fail(Fixed(ErrVaultNameControl));
  std::u32string key = folded(cleaned);
  for (const auto& [id, shown] : shownNames(u)) {
    // Lets a vault keep or re-case its own name: renaming "work" to "Work" would otherwise collide
    // with itself.
    if (id == except_id) continue;
    // The stored name is normalized and folded too, since both sides need the same treatment to
    // compare equal.
    if (folded(nfc(fromUTF8(shown))) == key) return Fail(withName(ErrVaultNameTaken, shown));
  }
  return toUTF8(cleaned);
}

Result<std::string> CreateVault(Unlocked& u, std::string_view name) {
  ELV_ASSIGN(std::string cleaned, CheckVaultName(u, name, ""));
  ELV_ASSIGN(std::string id, NewID());
  ELV_ASSIGN(SecretBytes key, newVaultKey());
  OtherVault v;
  v.id = id;
  v.key = std::move(key);
  v.data.name = std::move(cleaned);
  // The vault joins the list only when complete. Growing the list may move its elements, so
  // VaultInfo pointers taken earlier no longer hold.
  u.others().push_back(std::move(v));
  return id;
}

Status RenameVault(Unlocked& u, std::string_view id, std::string_view name) {
  ELV_ASSIGN(std::string cleaned, CheckVaultName(u, name, id));
  if (id == kMainVaultID) {
    // The default name is stored as empty, the form DefaultName turns back into it. The comparison
    // is exact, so another casing is stored as typed.
    u.data().name = cleaned == kDefaultVaultName ? std::string() : std::move(cleaned);
    return Ok();
  }
  int i = otherIndex(u, id);
  if (i < 0) return Fail(Fixed(ErrVaultGone));
  u.others()[static_cast<size_t>(i)].data.name = std::move(cleaned);
  return Ok();
}

// Returns only the number of live logins moved. A vault with 3 logins and 2 trashed ones returns
// 3, while the main vault's trash grows by 5. Passkeys go to the main vault's live list, not to
// its trash.
Result<int> DeleteVault(Unlocked& u, std::string_view id, std::string_view deleted) {
  if (id == kMainVaultID) return Fail(withName(ErrMainVaultDelete, DefaultName(u)));
  int i = otherIndex(u, id);
  if (i < 0) return Fail(Fixed(ErrVaultGone));
  auto& others = u.others();
  OtherVault& v = others[static_cast<size_t>(i)];
  Data& main = u.data();
  const int moved = static_cast<int>(v.data.entries.size());
  for (Entry& e : v.data.entries) {
    main.trash.push_back(TrashedEntry{std::move(e), std::string(deleted), VaultRef{v.id, v.data.name, false}});
  }
  for (TrashedEntry& t : v.data.trash) {
    // The flag true marks items that were already in the trash, so RestoreVault can put them back
    // there and not among the live logins. An item with an earlier reference keeps it and still
    // belongs to that vault.
    if (!t.from) t.from = VaultRef{v.id, v.data.name, true};
    main.trash.push_back(std::move(t));
  }
  for (Passkey& p : v.data.passkeys) {
    if (!p.from) p.from = VaultRef{v.id, v.data.name, false};
    main.passkeys.push_back(std::move(p));
  }
  // v refers into others, so the key must be cleared before erase makes that reference invalid.
  v.key.Clear();
  others.erase(others.begin() + i);
  return moved;
}

std::vector<DeletedVault> DeletedVaults(const Unlocked& u) {
  std::vector<DeletedVault> groups;
  auto walk = [&](const Data& d) {
    for (const TrashedEntry& t : d.trash) {
      // Skips logins trashed singly, those already in the trash when their vault was deleted, and
      // those whose vault exists. A group therefore needs at least one login that was live at
      // deletion.
      if (!t.from || t.from->in_trash || isVault(u, t.from->id)) continue;
      auto g = std::find_if(groups.begin(), groups.end(), [&](const DeletedVault& x) { return x.id == t.from->id; });
      if (g == groups.end()) {
        groups.push_back(DeletedVault{t.from->id, t.from->name, t.deleted, {}});
        g = groups.end() - 1;
      } else if (t.deleted >= g->deleted) {
        g->name = t.from->name;
        g->deleted = t.deleted;
      }
      g->entries.push_back(t);
    }
  };
  walk(u.data());
  for (const auto& o : u.others()) walk(o.data);
  return groups;
}

Result<RestoredVault> RestoreVault(Unlocked& u, std::string_view id) {
  std::optional<DeletedVault> group;
  for (auto& g : DeletedVaults(u)) {
    if (g.id == id) {
      group = std::move(g);
      break;
    }
  }
  if (!group) return Fail(Fixed(ErrVaultNotInTrash));
  // One login that is already live again stops the whole restore; otherwise two live logins would
  // share an id.
  for (const TrashedEntry& t : group->entries) {
    if (FindEntry(u, t.entry.id).found()) return Fail(Fixed(ErrLoginAlreadyLive));
  }
  ELV_ASSIGN(SecretBytes key, newVaultKey());
  ELV_ASSIGN(std::string name, freeVaultName(u, group->name));
  std::string newID;
  // Reusing the old id cannot clash with a present vault, because DeletedVaults lists only ids
  // that no vault has.
  if (ValidVaultID(id)) {
    newID = std::string(id);
  } else {
    ELV_ASSIGN(newID, NewID());
  }

  OtherVault v;
  v.id = newID;
  v.key = std::move(key);
  v.data.name = name;
  // These pointers hold throughout the loop because the new vault is added to others() only
  // afterwards.
  for (VaultInfo& holder : Vaults(u)) {
    auto& trash = holder.data->trash;
    std::vector<TrashedEntry> kept;
    kept.reserve(trash.size());
    for (TrashedEntry& t : trash) {
      // Each item goes one of three ways: unrelated ones stay in their order, formerly trashed
      // ones enter the new vault's trash without their reference, and the rest become live logins,
      // losing their deletion time.
      if (!t.from || t.from->id != id) {
        kept.push_back(std::move(t));
      } else if (t.from->in_trash) {
        t.from.reset();
        v.data.trash.push_back(std::move(t));
      } else {
        v.data.entries.push_back(std::move(t.entry));
      }
    }
    trash = std::move(kept);
  }
  // Only the main vault is searched, as that is where DeleteVault puts passkeys.
  auto& passkeys = u.data().passkeys;
  std::vector<Passkey> keptKeys;
  for (Passkey& p : passkeys) {
    if (p.from && p.from->id == id) {
      p.from.reset();
      v.data.passkeys.push_back(std::move(p));
    } else {
      keptKeys.push_back(std::move(p));
    }
  }
  passkeys = std::move(keptKeys);
  // Counted before v is moved from, and over live logins only, like the number DeleteVault
  // returns.
  const int restored = static_cast<int>(v.data.entries.size());
  u.others().push_back(std::move(v));
  return RestoredVault{std::move(newID), std::move(name), restored};
}

Place FindEntry(Unlocked& u, std::string_view entry_id) {
  return findIn(u, [&](const Data& d) {
    for (size_t i = 0; i < d.entries.size(); ++i) {
      if (d.entries[i].id == entry_id) return static_cast<int>(i);
    }
    return -1;
  });
}

Status MoveEntry(Unlocked& u, std::string_view entry_id, std::string_view vault_id) {
  Place at = FindEntry(u, entry_id);
  if (!at.found()) return Fail(Fixed(ErrLoginGone));
  auto target = Vault(u, vault_id);
  if (!target) return Fail(Fixed(ErrVaultGone));
  // Moving to the vault it is already in succeeds without change, so the login keeps its position
  // in the list.
  if (target->data == at.vault.data) return Ok();
  auto& from = at.vault.data->entries;
  Entry e = std::move(from[static_cast<size_t>(at.index)]);
  from.erase(from.begin() + at.index);
  target->data->entries.push_back(std::move(e));
  return Ok();
}

Result<std::string> DuplicateEntry(Unlocked& u, std::string_view entry_id, std::string_view vault_id,
                                   std::string_view now) {
  Place at = FindEntry(u, entry_id);
  if (!at.found()) return Fail(Fixed(ErrLoginGone));
  auto target = Vault(u, vault_id);
  if (!target) return Fail(Fixed(ErrVaultGone));
  ELV_ASSIGN(std::string id, NewID());
  // A full copy is taken before the push: the target may be the same vault, where growing the list
  // could move the original.
  Entry copy = at.vault.data->entries[static_cast<size_t>(at.index)];
  copy.id = id;
  copy.created = std::string(now);
  copy.modified = std::string(now);
  target->data->entries.push_back(std::move(copy));
  return id;
}

Status TrashEntry(Unlocked& u, std::string_view entry_id, std::string_view deleted) {
  Place at = FindEntry(u, entry_id);
  if (!at.found()) return Fail(Fixed(ErrLoginGone));
  auto& entries = at.vault.data->entries;
  // The login stays in its own vault's trash with no reference, which RestoreTarget reads as a
  // return to the holder.
  at.vault.data->trash.push_back(
      TrashedEntry{std::move(entries[static_cast<size_t>(at.index)]), std::string(deleted), std::nullopt});
  entries.erase(entries.begin() + at.index);
  return Ok();
}

Place FindTrashed(Unlocked& u, std::string_view entry_id) {
  return findIn(u, [&](const Data& d) {
    for (size_t i = 0; i < d.trash.size(); ++i) {
      if (d.trash[i].entry.id == entry_id) return static_cast<int>(i);
    }
    return -1;
  });
}

// Without a reference the item returns to the vault holding it; with one, to the vault it names,
// or to the main vault if that no longer exists.
VaultInfo RestoreTarget(Unlocked& u, const VaultInfo& holder, const TrashedEntry& item) {
  if (!item.from) return holder;
  if (auto v = Vault(u, item.from->id)) return std::move(*v);
  return mainInfo(u);
}

Result<std::string> RestoreEntry(Unlocked& u, std::string_view entry_id) {
  Place at = FindTrashed(u, entry_id);
  if (!at.found()) return Fail(Fixed(ErrLoginNotInTrash));
  if (FindEntry(u, entry_id).found()) return Fail(Fixed(ErrLoginAlreadyLive));
  auto& trash = at.vault.data->trash;
  // The target has to be found before the erase, because it is worked out from the trashed item's
  // reference.
  VaultInfo target = RestoreTarget(u, at.vault, trash[static_cast<size_t>(at.index)]);
  Entry e = std::move(trash[static_cast<size_t>(at.index)].entry);
  trash.erase(trash.begin() + at.index);
  target.data->entries.push_back(std::move(e));
  return target.id;
}

Place FindPasskey(Unlocked& u, std::string_view passkey_id) {
  return findIn(u, [&](const Data& d) {
    for (size_t i = 0; i < d.passkeys.size(); ++i) {
      if (d.passkeys[i].id == passkey_id) return static_cast<int>(i);
    }
    return -1;
  });
}

Place FindPasskeyByCredential(Unlocked& u, std::string_view credential_id) {
  return findIn(u, [&](const Data& d) {
    for (size_t i = 0; i < d.passkeys.size(); ++i) {
      if (d.passkeys[i].credential_id == credential_id) return static_cast<int>(i);
    }
    return -1;
  });
}

Result<std::string> AddPasskey(Unlocked& u, std::string_view vault_id, Passkey passkey) {
  auto target = Vault(u, vault_id);
  if (!target) return Fail(Fixed(ErrVaultGone));
  // An id the caller has set is kept; only an empty one is filled in.
  if (passkey.id.empty()) {
    ELV_ASSIGN(passkey.id, NewID());
  }
  std::string id = passkey.id;
  target->data->passkeys.push_back(std::move(passkey));
  return id;
}

// Removes the passkey for good: unlike logins, passkeys have no trash here.
Status DeletePasskey(Unlocked& u, std::string_view passkey_id) {
  Place at = FindPasskey(u, passkey_id);
  if (!at.found()) return Fail(Fixed(ErrLoginGone));
  auto& keys = at.vault.data->passkeys;
  keys.erase(keys.begin() + at.index);
  return Ok();
}

}  // namespace elvarin::vault
