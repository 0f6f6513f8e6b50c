// What device sync and vault sharing take from the open vault and give back to it: the key of
// the device-sync group, the unlock material that lets another device of the same account
// unlock after a master-password or Secret Key change, and the replacement of the whole set of
// vaults by merged content. (The deep copy and the extra vaults' keys are Unlocked::Clone and
// Unlocked::VaultKey.)
//
// Merged content is applied to a Clone of the live vault: SetVaults, then AdoptUnlockMaterial
// when the other device changed the unlock material, then Bytes and CheckBytes; only then are
// the bytes saved and the clone put in place of the live vault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/vault/model.h"
#include "core/vault/secret_key.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

inline constexpr ErrorKind ErrMaterialDoesNotFit{
    "The new master password or Secret Key from your other device doesn’t fit this vault."};
inline constexpr ErrorKind ErrMainVaultFirst{"My Vault must come first"};
inline constexpr ErrorKind ErrBadVaultInSync{"bad vault in sync"};

// Everything in it is a copy owned by the holder.
struct UnlockMaterial {
  KdfParams params;
  Bytes salt;                                   // the vault file's KDF salt
  std::array<std::uint8_t, 16> secret_key_id{};
  SecretBytes unlock_key;                       // 32 bytes
  std::optional<vault::SecretKey> secret_key;

  // Zeroes the unlock key and the Secret Key (the salt and the key id are not secret).
  void Wipe();
};

// One vault as the merged state delivers it; the first of a list is the main vault.
struct VaultContent {
  std::string id;
  std::string name;
  std::optional<SecretBytes> key;  // absent, or 32 bytes
  Data data;
};

// The device-sync group's key: HKDF-SHA256 of the account's Ed25519 seed with the account id
// as salt. Nothing for a vault without a Secret Key. The caller wipes it.
std::optional<SecretBytes> SyncKey(const Unlocked& u);

// Copies of the unlock material; ErrNotProtected without a Secret Key.
Result<UnlockMaterial> UnlockMaterialOf(const Unlocked& u);

// Takes over material from another device of the account (material may be null: absent).
// Checks everything first: ErrNotProtected, or ErrMaterialDoesNotFit and nothing changes.
Status AdoptUnlockMaterial(Unlocked& u, const UnlockMaterial* material);

// Replaces the main vault's content and the set of extra vaults; checks the whole list first.
Status SetVaults(Unlocked& u, const std::vector<VaultContent>& list);

}  // namespace elvarin::vault
