// Export items that look like logins already in the vault: the same duplicate key as the
// spreadsheet review uses, one hash lookup per item.
#include "core/pmimport/pmimport.h"

namespace elvarin::pmimport {

// Matches export items with vault entries by a key made from title, websites and login name.
// ItemKeys makes the keys of the items, KnownLogins indexes the vault entries by the same kind of
// key, and Find joins the two; FindDuplicates does all of this in one call.
std::vector<mapping::DupKey> ItemKeys(std::span<const Item> items) {
  std::vector<mapping::DupKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(mapping::MakeDupKey(item.title, item.websites, item.LoginName()));
  return keys;
}

KnownLogins::KnownLogins(std::span<const vault::VaultInfo> vaults) {
  std::size_t total = 0;
  for (const auto& v : vaults) total += v.data ? v.data->entries.size() : 0;
  byKey_.reserve(total);
  vaultNames_.reserve(vaults.size());
  for (std::size_t i = 0; i < vaults.size(); ++i) {
    // Added even for a vault without data, so that index i stays the vault's position in this
    // list.
    vaultNames_.push_back(vaults[i].name);
    if (!vaults[i].data) continue;
    for (const auto& e : vaults[i].data->entries) {
      // Keeps a pointer to the entry, so the vaults' entries must outlive this object and must not
      // move.
      byKey_[mapping::MakeDupKey(e.title, e.websites, e.username)].push_back({&e, i});
    }
  }
}

std::vector<Duplicate> KnownLogins::Find(std::span<const Item> items, std::span<const mapping::DupKey> keys) const {
  std::vector<Duplicate> out;
  for (std::size_t i = 0; i < items.size() && i < keys.size(); ++i) {
    auto it = byKey_.find(keys[i]);
    if (it == byKey_.end()) continue;
    // Without a password match the first entry under the key is reported, with same left false.
    const Known* pick = &it->second.front();
    bool same = false;
    for (const auto& k : it->second) {
      if (k.entry->password == items[i].password) {
        pick = &k;
        same = true;
        break;
      }
    }
    out.push_back({static_cast<std::int64_t>(i), pick->entry->title, vaultNames_[pick->vault], same});
  }
  return out;
}

std::vector<Duplicate> FindDuplicates(std::span<const Item> items, std::span<const vault::VaultInfo> vaults) {
  KnownLogins known(vaults);
  auto keys = ItemKeys(items);
  return known.Find(items, keys);
}

}  // namespace elvarin::pmimport
