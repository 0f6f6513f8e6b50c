/*
 * Converts vault items between the store's structs and the replica's, with one overload per item
 * type in each direction. ViewOf and FillData run these converters over the three lists of a
 * vault::Data, keeping the order of the items. A field survives the round trip only if both
 * directions carry it, so a new one has to be added to FromVault and ToVault alike.
 */
#include "core/replica/vault_content.h"

namespace elvarin::replica {

Entry FromVault(const vault::Entry& e) {
  // The values are positional and must follow the member order of Entry; swapping two of the same
  // type would still compile.
  return Entry{e.id, e.title, e.websites, e.username, e.password, e.notes, e.created, e.modified};
}
VaultRef FromVault(const vault::VaultRef& r) { return VaultRef{r.id, r.name, r.in_trash}; }
Passkey FromVault(const vault::Passkey& p) {
  // The last value starts the origin as unset; the line after fills it when the source has one, so
  // an absent origin stays absent.
  Passkey out{p.id,          p.rp_id,      p.rp_name,     p.user_id, p.user_name, p.user_display_name, p.credential_id,
              p.public_key,  p.private_key, p.alg,        p.sign_count, p.created, p.modified,          std::nullopt};
  if (p.from) out.from = FromVault(*p.from);
  return out;
}
TrashView FromVault(const vault::TrashedEntry& t) {
  TrashView out{FromVault(t.entry), t.deleted, std::nullopt};
  if (t.from) out.From = FromVault(*t.from);
  return out;
}

vault::Entry ToVault(const Entry& e) {
  // Assigned by name here, so member order does not matter, but a member without a line keeps its
  // default.
  vault::Entry out;
  out.id = e.id;
  out.title = e.title;
  out.websites = e.websites;
  out.username = e.username;
  out.password = e.password;
  out.notes = e.notes;
  out.created = e.created;
  out.modified = e.modified;
  return out;
}
vault::VaultRef ToVault(const VaultRef& r) {
  vault::VaultRef out;
  out.id = r.id;
  out.name = r.name;
  out.in_trash = r.in_trash;
  return out;
}
vault::Passkey ToVault(const Passkey& p) {
  vault::Passkey out;
  out.id = p.id;
  out.rp_id = p.rp_id;
  out.rp_name = p.rp_name;
  out.user_id = p.user_id;
  out.user_name = p.user_name;
  out.user_display_name = p.user_display_name;
  out.credential_id = p.credential_id;
  out.public_key = p.public_key;
  out.private_key = p.private_key;
  out.alg = p.alg;
  out.sign_count = p.sign_count;
  out.created = p.created;
  out.modified = p.modified;
  if (p.from) out.from = ToVault(*p.from);
  return out;
}
vault::TrashedEntry ToVault(const TrashView& t) {
  vault::TrashedEntry out;
  out.entry = ToVault(t.Entry);
  out.deleted = t.Deleted;
  if (t.From) out.from = ToVault(*t.From);
  return out;
}

// The id, name and key come from the caller; data.name is not read.
VaultView ViewOf(std::string id, std::string name, std::string key, const vault::Data& data,
                 std::optional<ShareRef> share) {
  VaultView v;
  v.ID = std::move(id);
  v.Name = std::move(name);
  v.Key = std::move(key);
  v.Share = std::move(share);
  v.Entries.reserve(data.entries.size());
  for (const auto& e : data.entries) v.Entries.push_back(FromVault(e));
  v.Trash.reserve(data.trash.size());
  for (const auto& t : data.trash) v.Trash.push_back(FromVault(t));
  v.Passkeys.reserve(data.passkeys.size());
  for (const auto& p : data.passkeys) v.Passkeys.push_back(FromVault(p));
  return v;
}

void FillData(const VaultView& view, vault::Data& data) {
  // Clearing first makes this a replacement: items missing from the view do not linger in data.
  data.entries.clear();
  for (const auto& e : view.Entries) data.entries.push_back(ToVault(e));
  data.trash.clear();
  for (const auto& t : view.Trash) data.trash.push_back(ToVault(t));
  data.passkeys.clear();
  for (const auto& p : view.Passkeys) data.passkeys.push_back(ToVault(p));
}

}  // namespace elvarin::replica
