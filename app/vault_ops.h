// The walks over the vaults of an open vault file that the core needs: the main vault first
// (shown as "My Vault" when it has no name), then the other vaults in stored order; inside a
// vault, stored order. Everything works in memory; the caller holds the core's lock and saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::app::vaultops {

inline constexpr std::string_view kMainVaultName = "My Vault";

// One vault as the walks give it: a view on its live data.
struct VaultInfo {
  std::string id;
  std::string name;  // as shown
  vault::Data* data = nullptr;
};

struct Found {
  VaultInfo info;
  std::size_t index = 0;
};

std::vector<VaultInfo> Vaults(vault::Unlocked& v);
std::optional<VaultInfo> Vault(vault::Unlocked& v, std::string_view id);
std::optional<Found> FindEntry(vault::Unlocked& v, std::string_view id);
std::optional<Found> FindTrashed(vault::Unlocked& v, std::string_view id);
std::optional<Found> FindPasskey(vault::Unlocked& v, std::string_view id);
// The vault a trashed item goes back to.
VaultInfo RestoreTarget(vault::Unlocked& v, const VaultInfo& holder, const vault::TrashedEntry& item);

Status MoveEntry(vault::Unlocked& v, std::string_view id, std::string_view vaultID);
Status TrashEntry(vault::Unlocked& v, std::string_view id, const std::string& deleted);
Result<std::string> RestoreEntry(vault::Unlocked& v, std::string_view id);
Result<std::string> DuplicateEntry(vault::Unlocked& v, std::string_view id, std::string_view vaultID,
                                   const std::string& now);

// Vault names: trimmed, NFC, at most 50 code points, no control characters, no clash with
// another vault's shown name under case folding.
Result<std::string> CheckVaultName(vault::Unlocked& v, std::string_view name, std::string_view exceptID);
Result<std::string> CreateVault(vault::Unlocked& v, std::string_view name);
Status RenameVault(vault::Unlocked& v, std::string_view id, std::string_view name);
Result<std::int64_t> DeleteVault(vault::Unlocked& v, std::string_view id, const std::string& deleted);

struct RestoredVaultInfo {
  std::string id;
  std::string name;
  std::int64_t count = 0;
};
Result<RestoredVaultInfo> RestoreVault(vault::Unlocked& v, std::string_view id);

}  // namespace elvarin::app::vaultops
