// Member-for-member copies between the vault store's items and their replicated forms, and a
// vault's view for Extract built from its data.
#pragma once

#include <optional>
#include <string>

#include "core/replica/content.h"
#include "core/vault/model.h"

namespace elvarin::replica {

Entry FromVault(const vault::Entry& e);
VaultRef FromVault(const vault::VaultRef& r);
Passkey FromVault(const vault::Passkey& p);
TrashView FromVault(const vault::TrashedEntry& t);

vault::Entry ToVault(const Entry& e);
vault::VaultRef ToVault(const VaultRef& r);
vault::Passkey ToVault(const Passkey& p);
vault::TrashedEntry ToVault(const TrashView& t);

// The view of one vault: its id, shown name, key text and share link, with copies of its items.
VaultView ViewOf(std::string id, std::string name, std::string key, const vault::Data& data,
                 std::optional<ShareRef> share = std::nullopt);
// Replaces the data's entries, trash and passkeys with copies of the view's; name and saved
// time are the caller's.
void FillData(const VaultView& view, vault::Data& data);

}  // namespace elvarin::replica
