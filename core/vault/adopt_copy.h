// The safety copy kept while a vault is resealed under unlock material from another device:
// should the adopted master password or Secret Key turn out not to be the one the user knows,
// the copy still opens with the old ones. It is kept until the vault next opens successfully.
//
// SaveAdopted keeps the copy and then saves; the store removes the copies once an unlock of the
// vault file itself (not of a recovery copy) succeeded.
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/vault/store.h"

namespace elvarin::vault {

// The name of such copies: this prefix, the UTC stamp "YYYYMMDD-HHMMSS" and ".elvarin".
inline constexpr std::string_view kAdoptCopyPrefix = "vault.before-adopted-unlock-";

// Writes the vault file's current bytes beside it (owner-only) after checking that they are a
// vault file, and returns the copy's path. ErrNoVault when there is no vault file.
Result<std::string> KeepCopyBeforeAdopting(const Store& store);

// Saves bytes of the vault resealed under adopted unlock material: first keeps the safety copy,
// and saves nothing when the copy cannot be kept (the vault file stays as it was).
Status SaveAdopted(Store& store, ByteView bytes);

// The copies that KeepCopyBeforeAdopting left beside the vault file, sorted.
Result<std::vector<std::string>> AdoptCopies(const Store& store);

// Removes every such copy; the number removed and the first failure.
RemoveResult RemoveAdoptCopies(const Store& store);

}  // namespace elvarin::vault
