/*
 * Copies key material out of an open vault and writes merged material and content back into it,
 * reaching the account secrets and the mutable header through UnlockedAccess. What
 * UnlockMaterialOf copies on one device is what AdoptUnlockMaterial checks and installs on
 * another. Both functions that change the vault finish their checks and fallible steps before the
 * first write, so a returned error leaves it as it was.
 */
#include "core/vault/material.h"

#include <unordered_set>

#include "core/base/crypto.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/unlocked_internal.h"

namespace elvarin::vault {

namespace {

constexpr std::string_view kSyncKeyInfo = "elvarin sync key v1";
constexpr std::string_view kMainVaultName = "My Vault";
constexpr size_t kMinSalt = 16, kMaxSalt = 64;

bool sameKey(const SecretBytes& a, const SecretBytes& b) { return ConstantTimeEqual(a.span(), b.span()); }

}  // namespace

void UnlockMaterial::Wipe() {
  unlock_key.Clear();
  // The optional stays engaged after the wipe, so its presence does not mean the key is still
  // usable.
  if (secret_key) secret_key->Wipe();
}

std::optional<SecretBytes> SyncKey(const Unlocked& u) {
  const auto& account = UnlockedAccess::account(u);
  if (!account || account->ed_seed.size() != 32) return std::nullopt;
  std::string id = u.AccountID();
  auto key = crypto::HkdfSha256(account->ed_seed.span(), AsBytes(id), AsBytes(kSyncKeyInfo), 32);
  // A failed derivation also gives nothing, so an empty result does not prove that the vault has
  // no Secret Key.
  if (!key) return std::nullopt;
  return std::move(*key);
}

Result<UnlockMaterial> UnlockMaterialOf(const Unlocked& u) {
  const auto& account = UnlockedAccess::account(u);
  const Header& header = u.header();
  if (!account || !header.account) return Fail(Fixed(ErrNotProtected));
  UnlockMaterial m;
  m.params = header.kdf;
  m.salt = header.salt;
  m.secret_key_id = header.account->secret_key_id;
  m.unlock_key = account->unlock_key.Copy();
  m.secret_key = account->sk.Clone();
  return m;
}

Status AdoptUnlockMaterial(Unlocked& u, const UnlockMaterial* material) {
  auto& account = UnlockedAccess::account(u);
  Header& header = UnlockedAccess::header(u);
  if (!account || !header.account) return Fail(Fixed(ErrNotProtected));
  const auto doesNotFit = [] { return Fail(Fixed(ErrMaterialDoesNotFit)); };
  if (material == nullptr || !material->secret_key || material->unlock_key.size() != 32) return doesNotFit();
  if (!material->params.Validate() || material->salt.size() < kMinSalt || material->salt.size() > kMaxSalt) {
    return doesNotFit();
  }
  // The id is recomputed from the offered Secret Key and this vault's own account id, so material
  // made for another account does not match.
  auto derived = internal::SecretKeyID(*material->secret_key, header.account->id);
  if (!derived || !ConstantTimeEqual(*derived, material->secret_key_id)) return doesNotFit();

  header.version = 3;
  header.kdf = material->params;
  header.salt = material->salt;
  // The old sealed bytes belong to the old unlock key, and their associated data held the old
  // salt, costs and key id, so they cannot stay beside the new values.
  header.nonce.clear();
  header.sealed.clear();
  header.account->secret_key_id = *derived;
  account->unlock_key = material->unlock_key.Copy();  // the old key is zeroed on assignment
  account->sk.Wipe();
  account->sk = material->secret_key->Clone();
  return Ok();
}

Status SetVaults(Unlocked& u, const std::vector<VaultContent>& list) {
  if (list.empty() || list.front().id != kMainVaultID) return Fail(Fixed(ErrMainVaultFirst));
  std::unordered_set<std::string> seen;
  for (size_t i = 1; i < list.size(); ++i) {
    const VaultContent& item = list[i];
    if (!ValidVaultID(item.id) || !seen.insert(item.id).second || item.name.empty() ||
        (item.key && item.key->size() != 32)) {
      return Fail(Fixed(ErrBadVaultInSync));
    }
  }

  // Everything that can fail (new keys) is made before the first change.
  std::vector<OtherVault>& locals = u.others();
  // The new set is built aside. With locals a and b and a list of main, b, c: b keeps its key
  // unless the list brings another, c is added and a is dropped.
  std::vector<OtherVault> next;
  next.reserve(list.size() - 1);
  std::vector<bool> taken(locals.size(), false);
  for (size_t i = 1; i < list.size(); ++i) {
    const VaultContent& item = list[i];
    size_t at = 0;
    while (at < locals.size() && locals[at].id != item.id) ++at;
    OtherVault v;
    v.id = item.id;
    v.data = item.data;
    v.data.name = item.name;
    if (at < locals.size()) {
      taken[at] = true;
      // The saved value stays this device's own; the rest of the data comes from the list.
      v.data.saved = locals[at].data.saved;
      // A wrap is kept only with the key it holds. When the key changes, wrap_nonce and wrapped
      // stay empty.
      if (item.key && !sameKey(*item.key, locals[at].key)) {
        v.key = item.key->Copy();
      } else {
        v.key = locals[at].key.Copy();
        v.wrap_nonce = locals[at].wrap_nonce;
        v.wrapped = locals[at].wrapped;
      }
    } else if (item.key) {
      v.key = item.key->Copy();
    } else {
      v.key = SecretBytes(32);
      ELV_TRY(RandomBytes(v.key.span()));
    }
    next.push_back(std::move(v));
  }

  const VaultContent& first = list.front();
  std::string saved = u.data().saved;
  u.data() = first.data;
  // The main vault's default name is stored as empty: "My Vault" becomes "", while "Work" stays
  // "Work".
  u.data().name = first.name == kMainVaultName ? std::string() : first.name;
  u.data().saved = std::move(saved);
  for (auto& o : locals) o.key.Clear();  // replaced or dropped: zeroed either way
  locals = std::move(next);
  return Ok();
}

}  // namespace elvarin::vault
