/*
 * Looks up, moves, trashes, restores and copies logins, and creates, renames, deletes and restores
 * whole vaults, all in the memory of an unlocked vault file. The lookups hand back a view with a
 * pointer into the live data, and the changing functions work through that pointer, so take a
 * fresh view after vaults are added or erased. Deleting a vault empties it into the main vault and
 * stamps the items with a reference to where they came from; restoring it gathers the items by
 * that reference. Steps that can fail come before the first change, so an error leaves the data as
 * it was.
 */
#include "app/vault_ops.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <map>

#include "core/base/bytes.h"
#include "core/vault/errors.h"
#include "core/vault/text.h"

namespace elvarin::app::vaultops {
namespace {

Error plain(std::string text) { return Error(std::move(text)); }

constexpr std::string_view kNoVault = "That vault no longer exists.";
constexpr std::string_view kNoLogin = "That login no longer exists.";
constexpr std::string_view kAlreadyLive = "That login is already in your vault.";

// An empty stored name stands for the default one; RenameVault keeps to the same convention when
// it writes.
std::string mainName(const vault::Unlocked& v) {
  return v.data().name.empty() ? std::string(kMainVaultName) : v.data().name;
}

// Composes the text, so an "e" followed by a combining acute accent becomes the single code point
// "é". If ICU reports an error, the input comes back unchanged.
std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

// Gives a key for comparing names, not a name to show: "WORK" and "Work" both become "work", and
// "Straße" becomes "strasse".
std::string folded(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase();
  std::string r;
  u.toUTF8String(r);
  return r;
}

bool hasControl(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t c;
    pos += vault::text::DecodeRune(s, pos, c);
    // Tests decoded code points, not bytes: "À" is stored as C3 80, and its second byte would
    // otherwise pass for a control character in the range 7F to 9F.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The first n code points of s.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) {
    char32_t c;
    pos += vault::text::DecodeRune(s, pos, c);
  }
  // Cuts between code points, never inside one: the first code point of "éa" is two bytes long.
  // The result is a view into s, so s must outlive it.
  return s.substr(0, pos);
}

Result<SecretBytes> newKey() {
  SecretBytes key(32);
  ELV_TRY(RandomBytes(key.span()));
  return key;
}

bool liveEntry(vault::Unlocked& v, std::string_view id) { return FindEntry(v, id).has_value(); }

// Trashed logins that came from one deleted vault, grouped under that vault's id; name and deleted
// are taken from the item with the latest stamp.
struct DeletedVault {
  std::string id;
  std::string name;
  std::string deleted;
  std::size_t count = 0;
};

std::vector<DeletedVault> deletedVaults(vault::Unlocked& v) {
  std::vector<DeletedVault> groups;
  // Maps a vault id to its slot in groups, which keeps the groups in the order they are first met.
  std::map<std::string, std::size_t> index;
  for (auto& info : Vaults(v)) {
    for (const auto& t : info.data->trash) {
      // Passes over logins trashed one by one, items that were already in the trash when their
      // vault was deleted, and items whose vault exists again.
      if (!t.from || t.from->in_trash || Vault(v, t.from->id)) continue;
      auto [it, fresh] = index.try_emplace(t.from->id, groups.size());
      if (fresh) groups.push_back({t.from->id, t.from->name, t.deleted, 0});
      DeletedVault& g = groups[it->second];
      ++g.count;
      // Compares the stamps as text, which follows time only while they share one fixed-width
      // format. On a tie the later item in the walk wins.
      if (t.deleted >= g.deleted) {
        g.deleted = t.deleted;
        g.name = t.from->name;
      }
    }
  }
  return groups;
}

// Tries "Work", then "Work (restored)", then "Work (restored 2)" and so on, until CheckVaultName
// accepts one, and returns the cleaned form it gives back.
std::string freeVaultName(vault::Unlocked& v, const std::string& name) {
  for (int i = 0; i < 999; ++i) {
    std::string suffix = i == 0 ? "" : i == 1 ? " (restored)" : " (restored " + std::to_string(i) + ")";
    // The suffix must survive whole, so the base is shortened to fit: with a limit of 50, "
    // (restored)" takes 11 and leaves 39 code points for the name.
    std::size_t room = static_cast<std::size_t>(vault::kMaxVaultNameLength) - vault::text::CountRunes(suffix);
    std::string_view base = name;
    if (vault::text::CountRunes(base) > room) base = firstRunes(base, room);
    std::string candidate = std::string(vault::text::TrimSpace(base)) + suffix;
    if (auto ok = CheckVaultName(v, candidate, "")) return *ok;
  }
  auto id = vault::NewID();
  return "Restored vault " + (id ? id->substr(0, 8) : std::string());
}

}  // namespace

std::vector<VaultInfo> Vaults(vault::Unlocked& v) {
  std::vector<VaultInfo> out;
  out.reserve(1 + v.others().size());
  out.push_back({std::string(vault::kMainVaultID), mainName(v), &v.data()});
  for (auto& o : v.others()) out.push_back({o.id, o.data.name, &o.data});
  return out;
}

std::optional<VaultInfo> Vault(vault::Unlocked& v, std::string_view id) {
  if (id == vault::kMainVaultID) return VaultInfo{std::string(vault::kMainVaultID), mainName(v), &v.data()};
  for (auto& o : v.others()) {
    if (o.id == id) return VaultInfo{o.id, o.data.name, &o.data};
  }
  return std::nullopt;
}

// Searches live logins only, not the trash. The index holds only until that vault's entries
// change, so callers use it at once.
std::optional<Found> FindEntry(vault::Unlocked& v, std::string_view id) {
  for (auto& info : Vaults(v)) {
    auto& es = info.data->entries;
    for (std::size_t i = 0; i < es.size(); ++i) {
      if (es[i].id == id) return Found{info, i};
    }
  }
  return std::nullopt;
}

std::optional<Found> FindTrashed(vault::Unlocked& v, std::string_view id) {
  for (auto& info : Vaults(v)) {
    auto& ts = info.data->trash;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      if (ts[i].entry.id == id) return Found{info, i};
    }
  }
  return std::nullopt;
}

std::optional<Found> FindPasskey(vault::Unlocked& v, std::string_view id) {
  for (auto& info : Vaults(v)) {
    auto& ps = info.data->passkeys;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].id == id) return Found{info, i};
    }
  }
  return std::nullopt;
}

// A login trashed by itself has no reference and returns to the vault whose trash holds it. One
// that came from a deleted vault goes to that vault if it exists again, otherwise to the main
// vault.
VaultInfo RestoreTarget(vault::Unlocked& v, const VaultInfo& holder, const vault::TrashedEntry& item) {
  if (!item.from) return holder;
  if (auto target = Vault(v, item.from->id)) return *target;
  // Can be dereferenced without a check, since Vault returns a value for the main id in every
  // case.
  return *Vault(v, vault::kMainVaultID);
}

Status MoveEntry(vault::Unlocked& v, std::string_view id, std::string_view vaultID) {
  auto found = FindEntry(v, id);
  if (!found) return Fail(plain(std::string(kNoLogin)));
  auto target = Vault(v, vaultID);
  if (!target) return Fail(plain(std::string(kNoVault)));
  // Moving a login to the vault it is already in succeeds without a change, so it keeps its place
  // in the list.
  if (target->data == found->info.data) return Ok();
  auto& from = found->info.data->entries;
  vault::Entry e = std::move(from[found->index]);
  from.erase(from.begin() + static_cast<std::ptrdiff_t>(found->index));
  target->data->entries.push_back(std::move(e));
  return Ok();
}

Status TrashEntry(vault::Unlocked& v, std::string_view id, const std::string& deleted) {
  auto found = FindEntry(v, id);
  if (!found) return Fail(plain(std::string(kNoLogin)));
  auto& es = found->info.data->entries;
  // The reference stays unset here, which RestoreTarget later reads as "back to this same vault".
  vault::TrashedEntry t;
  t.entry = std::move(es[found->index]);
  t.deleted = deleted;
  es.erase(es.begin() + static_cast<std::ptrdiff_t>(found->index));
  found->info.data->trash.push_back(std::move(t));
  return Ok();
}

Result<std::string> RestoreEntry(vault::Unlocked& v, std::string_view id) {
  auto found = FindTrashed(v, id);
  if (!found) return Fail(plain("That login is no longer in the Trash."));
  // Two live logins with one id would leave the second out of reach, because FindEntry stops at
  // the first match.
  if (liveEntry(v, id)) return Fail(plain(std::string(kAlreadyLive)));
  auto& trash = found->info.data->trash;
  // Must come before the erase below, because it reads the trashed item's reference. Only the
  // entry moves on; the deletion stamp and the reference go with the erased item.
  VaultInfo target = RestoreTarget(v, found->info, trash[found->index]);
  vault::Entry e = std::move(trash[found->index].entry);
  trash.erase(trash.begin() + static_cast<std::ptrdiff_t>(found->index));
  target.data->entries.push_back(std::move(e));
  return target.id;
}

Result<std::string> DuplicateEntry(vault::Unlocked& v, std::string_view id, std::string_view vaultID,
                                   const std::string& now) {
  auto found = FindEntry(v, id);
  if (!found) return Fail(plain(std::string(kNoLogin)));
  auto target = Vault(v, vaultID);
  if (!target) return Fail(plain(std::string(kNoVault)));
  ELV_ASSIGN(std::string newID, vault::NewID());
  // Copied out before the push_back, which may reallocate the very vector the original sits in
  // when both vaults are the same.
  vault::Entry copy = found->info.data->entries[found->index];
  copy.id = newID;
  copy.created = now;
  copy.modified = now;
  target->data->entries.push_back(std::move(copy));
  return newID;
}

// Returns the cleaned name, and callers store that, not what was typed. A rename passes its own id
// as exceptID, so "work" can become "Work" without clashing with itself.
Result<std::string> CheckVaultName(vault::Unlocked& v, std::string_view name, std::string_view exceptID) {
  // Composing before counting means that an accented letter typed as two code points counts as one
  // where a composed form exists.
  std::string cleaned = nfc(vault::text::TrimSpace(name));
  if (cleaned.empty()) return Fail(plain("Give the vault a name."));
  if (vault::text::CountRunes(cleaned) > static_cast<std::size_t>(vault::kMaxVaultNameLength)) {
    return Fail(vault::Fixed(vault::ErrVaultNameTooLong));
  }
  if (hasControl(cleaned)) return Fail(plain("A vault name can’t contain line breaks or tabs."));
  std::string key = folded(cleaned);
  for (auto& info : Vaults(v)) {
    if (info.id == exceptID) continue;
    if (folded(nfc(info.name)) == key) {
      return Fail(plain("You already have a vault called “" + info.name + "”. Choose a different name."));
    }
  }
  return cleaned;
}

Result<std::string> CreateVault(vault::Unlocked& v, std::string_view name) {
  ELV_ASSIGN(std::string cleaned, CheckVaultName(v, name, ""));
  ELV_ASSIGN(std::string id, vault::NewID());
  ELV_ASSIGN(SecretBytes key, newKey());
  vault::OtherVault o;
  o.id = id;
  o.key = std::move(key);
  o.data.name = cleaned;
  // Added last, once the name, id and key are all in hand, so a failure never leaves a half-made
  // vault.
  v.others().push_back(std::move(o));
  return id;
}

Status RenameVault(vault::Unlocked& v, std::string_view id, std::string_view name) {
  ELV_ASSIGN(std::string cleaned, CheckVaultName(v, name, id));
  if (id == vault::kMainVaultID) {
    // The default name is stored as empty. The comparison is exact, so "my vault" is stored as
    // typed.
    v.data().name = cleaned == kMainVaultName ? std::string() : cleaned;
    return Ok();
  }
  auto target = Vault(v, id);
  if (!target) return Fail(plain(std::string(kNoVault)));
  target->data->name = cleaned;
  return Ok();
}

// Moves everything the vault holds into the main vault before erasing it. The number returned
// counts live logins only, not older trash or passkeys.
Result<std::int64_t> DeleteVault(vault::Unlocked& v, std::string_view id, const std::string& deleted) {
  if (id == vault::kMainVaultID) {
    return Fail(plain("“" + mainName(v) + "” is your main vault, so it can’t be deleted. You can rename it instead."));
  }
  auto& others = v.others();
  auto it = std::find_if(others.begin(), others.end(), [&](const vault::OtherVault& o) { return o.id == id; });
  if (it == others.end()) return Fail(plain(std::string(kNoVault)));
  vault::Data& main = v.data();
  std::int64_t moved = 0;
  for (auto& e : it->data.entries) {
    vault::TrashedEntry t;
    t.entry = std::move(e);
    t.deleted = deleted;
    // The false marks a login that was live when its vault was deleted, which is how RestoreVault
    // knows to make it live again.
    t.from = vault::VaultRef{it->id, it->data.name, false};
    main.trash.push_back(std::move(t));
    ++moved;
  }
  for (auto& t : it->data.trash) {
    // True marks an item that was already in the trash, so restoring the vault puts it back in the
    // trash. An item that already names a vault keeps that reference.
    if (!t.from) t.from = vault::VaultRef{it->id, it->data.name, true};
    main.trash.push_back(std::move(t));
  }
  for (auto& p : it->data.passkeys) {
    // Passkeys are not trashed: they join the main vault's passkeys and carry the reference that
    // lets RestoreVault take them back.
    if (!p.from) p.from = vault::VaultRef{it->id, it->data.name, false};
    main.passkeys.push_back(std::move(p));
  }
  // The key does not travel with the moved items; RestoreVault makes a new one. The erase comes
  // last because the loops above read the vault's id and name for the references.
  it->key.Clear();
  others.erase(it);
  return moved;
}

Result<RestoredVaultInfo> RestoreVault(vault::Unlocked& v, std::string_view id) {
  auto groups = deletedVaults(v);
  auto g = std::find_if(groups.begin(), groups.end(), [&](const DeletedVault& d) { return d.id == id; });
  if (g == groups.end()) return Fail(plain("That vault is no longer in the Trash."));
  // Checks every item of the vault before any is moved, so a refusal leaves the trash whole.
  for (auto& info : Vaults(v)) {
    for (const auto& t : info.data->trash) {
      if (t.from && t.from->id == id && liveEntry(v, t.entry.id)) return Fail(plain(std::string(kAlreadyLive)));
    }
  }
  ELV_ASSIGN(SecretBytes key, newKey());
  vault::OtherVault o;
  o.data.name = freeVaultName(v, g->name);
  // Keeping the old id means that references to this vault resolve again; a new id is made only
  // when the old one is not valid.
  if (vault::ValidVaultID(id)) {
    o.id = std::string(id);
  } else {
    ELV_ASSIGN(o.id, vault::NewID());
  }
  o.key = std::move(key);
  for (auto& info : Vaults(v)) {
    auto& trash = info.data->trash;
    std::vector<vault::TrashedEntry> keep;
    // Splits each trash list into items that stay, in their old order, and items that belong to
    // the restored vault.
    for (auto& t : trash) {
      if (!t.from || t.from->id != id) {
        keep.push_back(std::move(t));
        continue;
      }
      if (t.from->in_trash) {
        // With the reference gone, a later restore of this item returns it to the vault that holds
        // it.
        t.from.reset();
        o.data.trash.push_back(std::move(t));
      } else {
        o.data.entries.push_back(std::move(t.entry));
      }
    }
    trash = std::move(keep);
  }
  // Only the main vault is searched, since that is where DeleteVault puts passkeys.
  auto& passkeys = v.data().passkeys;
  std::vector<vault::Passkey> keepKeys;
  for (auto& p : passkeys) {
    if (p.from && p.from->id == id) {
      p.from.reset();
      o.data.passkeys.push_back(std::move(p));
    } else {
      keepKeys.push_back(std::move(p));
    }
  }
  passkeys = std::move(keepKeys);
  // Filled in before o is moved from on the next line.
  RestoredVaultInfo out{o.id, o.data.name, static_cast<std::int64_t>(o.data.entries.size())};
  v.others().push_back(std::move(o));
  return out;
}

}  // namespace elvarin::app::vaultops
