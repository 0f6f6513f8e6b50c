// Reading files that other password managers export (Bitwarden JSON and CSV, 1Password 1PUX and
// CSV) into the logins and secure notes they hold, with counts of everything left out and why;
// refusing the kinds of file that cannot be read with a sentence that tells the user what to do;
// finding export items that match logins already in the vault; naming the export's groups.
//
// Works on values passed in, keeps no state between calls, starts no task, takes no lock. The
// file's bytes (and the bytes of an archive member) are overwritten with zeros once read, on
// every way out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/mapping/credential.h"
#include "core/mapping/mapping.h"
#include "core/vault/vaults.h"

namespace elvarin::pmimport {

// ---- Formats ---------------------------------------------------------------------------------

inline constexpr std::string_view kBitwardenJSON = "bitwarden_json";
inline constexpr std::string_view kBitwardenCSV = "bitwarden_csv";
inline constexpr std::string_view k1PasswordPUX = "1password_1pux";
inline constexpr std::string_view k1PasswordCSV = "1password_csv";

// "1Password" for the two 1Password formats, "Bitwarden" for any other text.
std::string_view Source(std::string_view format);
// "Bitwarden export (.json)" and so on; "1Password export (.csv)" for a text not known.
std::string_view Description(std::string_view format);

// ---- Items and the result of a read ------------------------------------------------------------

enum Kind : int { kLogin = 0, kNote = 1 };

// One login or secure note of an export: a credential whose id is "export" + its number and
// whose row is that number; its extras become lines of the entry's notes.
struct Item : mapping::Credential {
  int kind = kLogin;
  std::string group;  // the folder, collection or vault that held it; empty when none
  bool has_totp = false;

  // "Item{Credential{...}, group: \"...\"}"
  std::string String() const;
  void Wipe();
};

// Why an item was left out. 0 to 7 are kinds of item the vault does not keep.
enum SkipReason : int {
  kSkipCard = 0,
  kSkipIdentity = 1,
  kSkipDocument = 2,
  kSkipBankAccount = 3,
  kSkipIDDocument = 4,
  kSkipSSHKey = 5,
  kSkipCryptoWallet = 6,
  kSkipOther = 7,
  kSkipArchived = 8,
  kSkipTrashed = 9,
  kSkipEmpty = 10,
  kSkipTooLong = 11,
};
inline constexpr int kSkipReasons = 12;

struct Group {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const Group&) const = default;
};

// What one export holds. The texts are its own copies; every one is overwritten with zeros
// when it goes away.
struct ExportResult {
  ExportResult() = default;
  ExportResult(ExportResult&&) noexcept = default;
  ExportResult& operator=(ExportResult&& other) noexcept;
  ExportResult(const ExportResult&) = delete;
  ExportResult& operator=(const ExportResult&) = delete;
  ~ExportResult() { Wipe(); }

  std::string format;
  std::string group_word;  // "folder", "collection" or "vault"
  std::vector<Item> items;
  std::array<std::int64_t, kSkipReasons> skipped{};

  std::int64_t Count(int kind) const;
  std::int64_t TOTPCount() const;
  std::int64_t Skipped() const;
  std::int64_t SkipCount(int reason) const;
  // Items per non-empty group, sorted by the lower-cased name, ties by the names' bytes.
  std::vector<Group> Groups() const;
  // The sentences that explain what was left out; empty when nothing was.
  std::vector<std::string> SkipSentences() const;
  // "Result{format, N items, M skipped}"
  std::string String() const;
  void Wipe();
};

// ---- Errors ------------------------------------------------------------------------------------

// Every failure of reading an export is an Error of this kind: code() is the kind number below,
// detail() a text for diagnosis (never shown), message() the sentence the user sees.
inline constexpr ErrorKind ErrExport{"export file error"};

enum ExportErrorKind : int {
  kErrNotFound = 0,
  kErrAccess = 1,
  kErrNotAFile = 2,
  kErrTooLarge = 3,
  kErrTooManyItems = 4,
  kErrBitwardenEncrypted = 5,
  kErrBitwardenPassword = 6,
  kErr1PIF = 7,
  kErrSpreadsheet = 8,
  kErrUnknownContent = 9,
  kErrDamaged = 10,
  kErrReadFailed = 11,
};

// The error of a kind; source (the other manager's name) only shapes kind 10's sentence.
Error ExportError(int kind, std::string_view source = {}, std::string detail = {});
// The kind number of an export error, or -1 for any other error.
int ExportErrorKindOf(const Error& err);

// ---- Limits ------------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;         // 100 MiB
inline constexpr std::uint64_t kMaxExportDataBytes = 268'435'456;   // 256 MiB, export.data of a 1PUX
inline constexpr std::int64_t kMaxItems = 100'000;                  // items met, kept and skipped alike
// A 1PUX archive: members and the total of their declared sizes, checked before anything in it
// is decompressed (an export holds export.data, export.attributes and one file per attachment).
inline constexpr std::uint64_t kMaxArchiveMembers = 100'000;
inline constexpr std::uint64_t kMaxArchiveExpandedBytes = 8ull << 30;  // 8 GiB

// ---- Reading -----------------------------------------------------------------------------------

// Reads and parses one export file; a zip archive is opened in place, never read whole.
Result<ExportResult> ReadFile(const std::string& path);
// Parses export content already in memory.
Result<ExportResult> Parse(ByteView bytes);

// ---- Duplicates ----------------------------------------------------------------------------------

struct Duplicate {
  std::int64_t index = 0;  // position in items
  std::string existing_title;
  std::string vault_name;
  bool same_password = false;
};

// The duplicate keys of items, worked out once (they do not depend on the vault).
std::vector<mapping::DupKey> ItemKeys(std::span<const Item> items);

// The logins of the open vault by duplicate key (trash not included). Holds pointers into the
// vaults it was built from: use it while they stay as they are.
class KnownLogins {
 public:
  explicit KnownLogins(std::span<const vault::VaultInfo> vaults);
  std::vector<Duplicate> Find(std::span<const Item> items, std::span<const mapping::DupKey> keys) const;

 private:
  struct Known {
    const vault::Entry* entry;
    std::size_t vault;
  };
  std::vector<std::string> vaultNames_;
  std::unordered_map<mapping::DupKey, std::vector<Known>, mapping::DupKeyHash> byKey_;
};

// Every item that matches a login of the vaults (main vault first), in item order: the first
// entry with the same key, or the first of them with the same password.
std::vector<Duplicate> FindDuplicates(std::span<const Item> items, std::span<const vault::VaultInfo> vaults);

}  // namespace elvarin::pmimport
