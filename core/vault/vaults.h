// The set of vaults inside one open vault (the main vault "default" and the further named
// vaults) and the operations on single logins and passkeys across them: finding, moving,
// duplicating, trashing and restoring. Everything works in memory on the open vault; the
// caller holds the core's lock, passes every time stamp in and saves afterwards. Each
// operation checks everything before its first change, so a failure leaves the vault as it was.
//
// Vault order: the main vault first, then the other vaults in stored order; within a vault,
// stored order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/vault/errors.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

// The main vault's name as shown while it has none of its own.
inline constexpr std::string_view kDefaultVaultName = "My Vault";

// The errors of these operations; each kind's name is the sentence the user sees ("%s" is a
// vault's name as shown; the error's message has it filled in).
inline constexpr ErrorKind ErrVaultNameEmpty{"Give the vault a name."};
inline constexpr ErrorKind ErrVaultNameControl{"A vault name can’t contain line breaks or tabs."};
inline constexpr ErrorKind ErrVaultNameTaken{"You already have a vault called “%s”. Choose a different name."};
inline constexpr ErrorKind ErrVaultGone{"That vault no longer exists."};
inline constexpr ErrorKind ErrMainVaultDelete{
    "“%s” is your main vault, so it can’t be deleted. You can rename it instead."};
inline constexpr ErrorKind ErrVaultNotInTrash{"That vault is no longer in the Trash."};
inline constexpr ErrorKind ErrLoginAlreadyLive{"That login is already in your vault."};
inline constexpr ErrorKind ErrLoginGone{"That login no longer exists."};
inline constexpr ErrorKind ErrLoginNotInTrash{"That login is no longer in the Trash."};
// The too-long message comes from ErrVaultNameTooLong, filled from this template.
inline constexpr std::string_view kVaultNameTooLongTemplate = "A vault name can be at most %d characters long.";

// One vault as the find operations give it: a view whose data points at the vault's live Data.
struct VaultInfo {
  std::string id;
  std::string name;  // as shown
  Data* data = nullptr;
};

// A deleted vault as it can be rebuilt from the trash.
struct DeletedVault {
  std::string id;
  std::string name;
  std::string deleted;
  std::vector<TrashedEntry> entries;
};

// Where something was found: the vault and the index in its entries, trash or passkeys.
struct Place {
  VaultInfo vault;
  int index = -1;
  bool found() const { return index >= 0; }
};

// The main vault's name as shown.
std::string DefaultName(const Unlocked& u);

std::vector<VaultInfo> Vaults(Unlocked& u);
std::optional<VaultInfo> Vault(Unlocked& u, std::string_view id);

// The cleaned name (White_Space trimmed, NFC), or the first check it fails. except_id names
// the vault being renamed (its own name does not clash); empty for a new vault.
Result<std::string> CheckVaultName(const Unlocked& u, std::string_view name, std::string_view except_id);

Result<std::string> CreateVault(Unlocked& u, std::string_view name);
Status RenameVault(Unlocked& u, std::string_view id, std::string_view name);
// Moves the vault's entries, trash and passkeys to the main vault; the number of its entries.
Result<int> DeleteVault(Unlocked& u, std::string_view id, std::string_view deleted);
std::vector<DeletedVault> DeletedVaults(const Unlocked& u);

struct RestoredVault {
  std::string id;
  std::string name;
  int entries = 0;
};
Result<RestoredVault> RestoreVault(Unlocked& u, std::string_view id);

Place FindEntry(Unlocked& u, std::string_view entry_id);
Status MoveEntry(Unlocked& u, std::string_view entry_id, std::string_view vault_id);
Result<std::string> DuplicateEntry(Unlocked& u, std::string_view entry_id, std::string_view vault_id,
                                   std::string_view now);
Status TrashEntry(Unlocked& u, std::string_view entry_id, std::string_view deleted);

Place FindTrashed(Unlocked& u, std::string_view entry_id);
VaultInfo RestoreTarget(Unlocked& u, const VaultInfo& holder, const TrashedEntry& item);
// The id of the vault the login went back to.
Result<std::string> RestoreEntry(Unlocked& u, std::string_view entry_id);

Place FindPasskey(Unlocked& u, std::string_view passkey_id);
Place FindPasskeyByCredential(Unlocked& u, std::string_view credential_id);
Result<std::string> AddPasskey(Unlocked& u, std::string_view vault_id, Passkey passkey);
Status DeletePasskey(Unlocked& u, std::string_view passkey_id);

}  // namespace elvarin::vault
