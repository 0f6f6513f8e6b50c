// What a vault holds once it is open: logins, the trash, passkeys and the content of one vault;
// the key-derivation settings, what opening takes and what a file tells without keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/vault/secret_key.h"

namespace elvarin::vault {

// One login. Every member is always written, empty texts included.
struct Entry {
  std::string id;
  std::string title;
  std::vector<std::string> websites;
  std::string username;
  std::string password;
  std::string notes;
  std::string created;
  std::string modified;

  // "Entry{id: \"...\", ...}": only the id, never a secret.
  std::string String() const;
  bool operator==(const Entry&) const = default;
};

// The vault a trashed login or a passkey came from.
struct VaultRef {
  std::string id;
  std::string name;
  bool in_trash = false;  // written only when true
  bool operator==(const VaultRef&) const = default;
};

struct TrashedEntry {
  Entry entry;
  std::string deleted;
  std::optional<VaultRef> from;  // "from_vault", written only when present
  bool operator==(const TrashedEntry&) const = default;
};

struct Passkey {
  std::string id;
  std::string rp_id;
  std::string rp_name;
  std::string user_id;
  std::string user_name;
  std::string user_display_name;
  std::string credential_id;
  std::string public_key;
  std::string private_key;
  std::int64_t alg = 0;
  std::uint32_t sign_count = 0;
  std::string created;
  std::string modified;
  std::optional<VaultRef> from;  // "from_vault"

  // "Passkey{id: \"...\", rp: \"...\"}"
  std::string String() const;
  bool operator==(const Passkey&) const = default;
};

// The content of one vault: the plaintext of one payload.
struct Data {
  std::string name;  // written only when not empty; empty for the main vault's "My Vault"
  std::vector<Entry> entries;
  std::vector<TrashedEntry> trash;
  std::vector<Passkey> passkeys;
  std::string saved;

  // "Data{%d entries, %d in trash, %d passkeys}"
  std::string String() const;
  bool operator==(const Data&) const = default;
};

// Argon2id settings.
struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;

  static constexpr std::uint32_t kMinMemoryKiB = 19456, kMaxMemoryKiB = 1048576;
  static constexpr std::uint32_t kMinIterations = 2, kMaxIterations = 20;
  static constexpr std::uint32_t kMinParallelism = 1, kMaxParallelism = 16;

  // A MalformedError "key-derivation settings are outside the allowed range" when any value is
  // outside its range.
  Status Validate() const;
  bool operator==(const KdfParams&) const = default;
};

// For every vault with a Secret Key.
inline constexpr KdfParams DefaultKdf{262144, 3, 4};
// For password changes of vaults without a Secret Key.
inline constexpr KdfParams UnprotectedKdf{65536, 3, 4};
// The smallest settings the reader accepts (tests and benchmarks).
inline constexpr KdfParams MinimumKdf{KdfParams::kMinMemoryKiB, KdfParams::kMinIterations,
                                      KdfParams::kMinParallelism};

// What a caller hands in to open a file.
struct Credentials {
  std::string password;
  std::optional<SecretKey> secret_key;
  // A 32-byte unlock key saved from an earlier unlock; replaces the password for version 3.
  std::optional<SecretBytes> unlock_key;

  Credentials() = default;
  explicit Credentials(std::string_view pw) : password(pw) {}
  Credentials(Credentials&&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials() { WipeString(password); }
};

// What a file tells without keys.
struct FileInfo {
  std::uint16_t version = 0;
  std::string account_id;  // empty for versions 1 and 2
  KdfParams kdf;
  std::array<std::uint8_t, 16> secret_key_id{};  // all zero for versions 1 and 2
  Bytes salt;

  bool Protected() const { return !account_id.empty(); }
  // Whether the Secret Key belongs to this file's account.
  bool SecretKeyMatches(const SecretKey* key) const;
  bool SecretKeyMatches(const SecretKey& key) const { return SecretKeyMatches(&key); }
};

// The current time in UTC to the second, e.g. "2026-03-01T09:05:07Z".
std::string NowRFC3339();

// Makes vault, passkey and account ids: a random version-4 UUID in lower-case text.
Result<std::string> NewID();

// A vault id of an extra vault or an account id as the reader accepts it: 1..64 of A-Z, a-z,
// 0-9, "-", "_", not "default".
bool ValidVaultID(std::string_view id);

inline constexpr std::string_view kMainVaultID = "default";

}  // namespace elvarin::vault
