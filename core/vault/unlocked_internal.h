// Access to the open vault's members for the reader, the writer and the account code.
#pragma once

#include "core/vault/format_internal.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

struct UnlockedAccess {
  static Header& header(Unlocked& u) { return u.header_; }
  static SecretBytes& kek(Unlocked& u) { return u.kek_; }
  static std::optional<Account>& account(Unlocked& u) { return u.acct_; }
  static const std::optional<Account>& account(const Unlocked& u) { return u.acct_; }
  static SecretBytes& dek(Unlocked& u) { return u.dek_; }
  static const SecretBytes& kek(const Unlocked& u) { return u.kek_; }
  static const SecretBytes& dek(const Unlocked& u) { return u.dek_; }

  // Installs one key per vault (main first) and opens every payload; on failure every key is
  // zeroed and the result is ErrDamaged.
  static Result<Unlocked> decryptVaults(internal::ParsedFile& file, std::vector<SecretBytes>& keys, Header header,
                                        SecretBytes kek, std::optional<Account> account);
  // The version-3 branch of opening.
  static Result<Unlocked> openProtected(internal::ParsedFile& file, const Credentials& creds);
  // The keyring of a parsed file: X25519 private key, Ed25519 seed and one key per vault.
  struct Keyring {
    SecretBytes x_priv, ed_seed;
    std::vector<SecretBytes> keys;
  };
  static Result<Keyring> openKeyring(const internal::ParsedFile& file, ByteView unlock_key);
  static Result<SecretBytes> keyringBytes(const Unlocked& u);
  // A prepared header and account: a new account (vault == nullptr), or a new Secret Key for
  // the protected vault's account.
  static Result<PendingKey> newPending(std::string_view password, const KdfParams& kdf, const Unlocked* vault);
  // Opens a file with the keys in memory.
  static Result<Unlocked> openWithKeys(const Unlocked& self, ByteView file);
};

// Zeroes every key of a list.
inline void WipeKeys(std::vector<SecretBytes>& keys) {
  for (auto& k : keys) k.Clear();
  keys.clear();
}

}  // namespace elvarin::vault

namespace elvarin::vault::testing {
// An unprotected vault as older versions made them (version 1, no extra vaults). The program
// itself only creates protected vaults; tests and fuzz seeds use this for the older formats.
Result<Unlocked> NewUnprotected(std::string_view password, const KdfParams& kdf);
// Keys of an open vault, for tests that seal hand-made payloads and keyrings.
const SecretBytes& MainKey(const Unlocked& u);
const SecretBytes& UnlockKeyOf(const Unlocked& u);
}  // namespace elvarin::vault::testing
