// The open vault: the file header as last read or prepared, every key, the main vault's content
// and the extra vaults. Opening, writing, password changes and the Secret Key steps live here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/vault/model.h"
#include "core/vault/secret_key.h"

namespace elvarin::vault {

// The public part of an account, written as the container's "account" member and bound into
// every seal of a version-3 file through the header prefix.
struct AccountHeader {
  std::string id;
  std::array<std::uint8_t, 16> secret_key_id{};
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> ed25519_public{};
  std::array<std::uint8_t, 64> signature{};
  bool operator==(const AccountHeader&) const = default;
};

// The file header: what the associated data of every seal is built from.
struct Header {
  std::uint16_t version = 1;
  KdfParams kdf;
  elvarin::Bytes salt;
  elvarin::Bytes nonce;   // of the main key wrap (versions 1 and 2) or of the keyring (version 3)
  elvarin::Bytes sealed;  // the wrapped main key or the sealed keyring
  std::optional<AccountHeader> account;  // version 3
};

// The secret part of an account; held only in memory.
struct Account {
  vault::SecretKey sk;
  SecretBytes unlock_key;  // 32 bytes
  SecretBytes x_priv;      // X25519 private key, 32 bytes
  SecretBytes ed_seed;     // Ed25519 seed, 32 bytes

  Account() = default;
  Account(Account&&) = default;
  Account& operator=(Account&&) = default;
  Account Clone() const;
  void Wipe();
};

// One extra vault.
struct OtherVault {
  std::string id;
  SecretBytes key;            // 32 bytes
  elvarin::Bytes wrap_nonce;  // versions 1 and 2
  elvarin::Bytes wrapped;     // empty: the next save wraps the key again
  Data data;
};

struct PublicKeyPair {
  std::array<std::uint8_t, 32> x25519{};
  std::array<std::uint8_t, 32> ed25519{};
};

// A prepared header and account with a new Secret Key, not yet applied to a vault.
class PendingKey {
 public:
  PendingKey() = default;
  PendingKey(PendingKey&&) = default;
  PendingKey& operator=(PendingKey&&) = default;
  ~PendingKey() { Wipe(); }

  // The pending Secret Key itself (not a copy), or nullptr.
  const vault::SecretKey* SecretKey() const { return account_ ? &account_->sk : nullptr; }
  std::string AccountID() const;
  void Wipe();

 private:
  friend class Unlocked;
  friend struct UnlockedAccess;
  std::optional<Header> header_;
  std::optional<Account> account_;
};

class Unlocked {
 public:
  Unlocked() = default;
  Unlocked(Unlocked&&) = default;
  Unlocked& operator=(Unlocked&& other) noexcept;
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { Wipe(); }

  // Opens file bytes. Errors: MalformedError, ErrNewerVersion, ErrWrongPassword, ErrDamaged,
  // and for version 3 ErrSecretKeyNeeded and ErrOtherVaultsKey. A failure zeroes every key.
  static Result<Unlocked> OpenWith(ByteView file, const Credentials& creds);
  // A new, empty vault with a new account and Secret Key (version 3). Not written.
  static Result<std::pair<Unlocked, vault::SecretKey>> CreateProtected(std::string_view password,
                                                                      const vault::KdfParams& kdf);

  // The complete file text. Changes the vault: saved times, nonces, possibly the version and
  // the key wraps. On failure returns the error and the vault stays usable.
  Result<elvarin::Bytes> Bytes();
  // The same text without the copy into bytes (what the store writes).
  Result<std::string> FileText();
  // The version the next save writes: 3 with an account; 2 with an extra vault, a main-vault
  // name or a trashed entry with from_vault; else 1.
  std::uint16_t FileVersion() const;

  // The main vault's content (id "default").
  Data& data() { return data_; }
  const Data& data() const { return data_; }
  // The extra vaults in file order. Adding one: an id (ValidVaultID), a 32-byte key, empty
  // wraps (made by the next save) and its Data with a non-empty name.
  std::vector<OtherVault>& others() { return others_; }
  const std::vector<OtherVault>& others() const { return others_; }

  vault::KdfParams KdfParams() const { return header_.kdf; }
  bool Protected() const { return acct_.has_value(); }
  std::string AccountID() const;
  // Copies; absent without a Secret Key.
  std::optional<vault::SecretKey> SecretKey() const;
  std::optional<SecretBytes> UnlockKey() const;
  std::optional<PublicKeyPair> PublicKeys() const;
  // The header as last read or prepared (no secrets in it).
  const Header& header() const { return header_; }

  // Installs a new master password with the given settings. Does not check the old one.
  Status ChangePassword(std::string_view password, const vault::KdfParams& kdf);
  // Nothing when the password opens this vault in its current state, else ErrWrongPassword
  // (or the settings error).
  Status VerifyPassword(std::string_view password) const;

  Result<PendingKey> PrepareProtection(std::string_view password, const vault::KdfParams& kdf) const;
  Result<PendingKey> PrepareNewSecretKey(std::string_view password) const;
  Status ApplyKey(PendingKey& pending);

  // SHA-256 over the vault ids and keys, lower-case hex.
  std::string KeyFingerprint() const;
  // The bytes open with this vault's keys in memory and hold the same keys (CheckOpens), and
  // also the same content (CheckBytes); ErrDamaged otherwise, or the reader's error.
  Status CheckOpens(ByteView file) const;
  Status CheckBytes(ByteView file) const;

  // What a save changes besides the content: the header, the extra vaults' key wraps and the
  // saved times. Taken before a save and put back when the file could not be written, so that
  // the vault in memory matches the file again without a copy of the whole vault.
  struct WriteState {
    Header header;
    std::vector<std::pair<elvarin::Bytes, elvarin::Bytes>> wraps;  // nonce and wrapped key per extra vault
    std::vector<std::string> saved;                                 // main vault first
  };
  WriteState SaveWriteState() const;
  // Puts a state back; the extra vaults must be those it was taken from.
  void RestoreWriteState(WriteState state);

  // A deep copy that shares nothing with this vault.
  Unlocked Clone() const;
  // A copy of an extra vault's key; absent for "default" and unknown ids.
  std::optional<SecretBytes> VaultKey(std::string_view id) const;

  // Zeroes the KEK, the main key, the account's secrets and every extra vault's key. The
  // content stays; the owner drops the vault afterwards.
  void Wipe();

  // "Unlocked{Data{...}, %d other vaults}"
  std::string String() const;

 private:
  friend struct UnlockedAccess;

  Header header_;
  SecretBytes kek_;  // versions 1 and 2
  std::optional<Account> acct_;
  SecretBytes dek_;
  Data data_;
  std::vector<OtherVault> others_;
};

// What a file tells without keys (reads the container, decrypts nothing).
Result<FileInfo> Inspect(ByteView file);

// The container check alone (no decryption): nothing, or the reader's error.
Status CheckContainer(ByteView file);

}  // namespace elvarin::vault
