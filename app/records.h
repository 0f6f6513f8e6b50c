// The records the core hands to the page and takes from it (their JSON forms are the command
// bridge's), and the answers of its unlock-like operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/secret.h"

namespace elvarin::app {

// What the page sends to save a login.
struct EntryInput {
  std::optional<std::string> id;        // absent for a new login
  std::optional<std::string> vault_id;  // absent: "default" for a new login, unchanged otherwise
  std::string title;
  std::vector<std::string> websites;
  std::string username;
  std::string password;
  std::string notes;

  ~EntryInput() {
    WipeString(password);
    WipeString(notes);
  }
};

// Limits of SaveEntry, in bytes of UTF-8 before any trimming.
inline constexpr std::size_t kMaxTitleBytes = 500;
inline constexpr std::size_t kMaxUsernameBytes = 1000;
inline constexpr std::size_t kMaxPasswordBytes = 10000;
inline constexpr std::size_t kMaxNotesBytes = 50000;
inline constexpr std::size_t kMaxWebsites = 20;

// One row of the entry list.
struct EntrySummary {
  std::string id;
  std::string title;
  std::string site;
  std::string username;
  bool has_password = false;
  std::string vault_id;
  std::string vault;
  std::string kind;  // left out when empty; "passkey"
};

// One row of the trash list.
struct TrashSummary {
  std::string id;
  std::string title;
  std::string site;
  std::vector<std::string> websites;
  std::string username;
  bool has_password = false;
  std::string deleted;
  std::string purge_at;
  std::string from_vault;
  bool from_deleted_vault = false;
  std::string restore_to;
  std::string deleted_vault_id;  // left out when empty
};

// The detail of one login or passkey.
struct EntryDetail {
  std::string id;
  std::string title;
  std::string vault_id;
  std::string vault;
  std::vector<std::string> websites;
  std::vector<std::string> web_hosts;
  std::vector<bool> openable;
  std::string username;
  SecretString notes;
  bool has_password = false;
  // Left out when empty.
  std::string kind;
  std::string rp_id;
  std::string rp_name;
  std::string created;
  std::string modified;
};

struct RestoredVault {
  std::string id;
  std::string name;
  std::int64_t count = 0;
};

// The answer of an unlock-like operation that needs more input: empty needs means finished.
struct UnlockResult {
  std::string needs;  // "", "secret_key", "keychain_permission" or "password"
  std::string message;
};

// What an unlock is given.
struct UnlockInput {
  std::string password;
  std::optional<std::string> secret_key;  // as typed or scanned
  bool remember = false;
  bool allow_prompt = false;
  std::optional<SecretBytes> unlock_key;  // 32 bytes that replace password and key derivation

  UnlockInput() = default;
  UnlockInput(UnlockInput&&) = default;
  UnlockInput& operator=(UnlockInput&&) = default;
  ~UnlockInput() {
    WipeString(password);
    if (secret_key) WipeString(*secret_key);
  }
};

// The lock screen's summary.
struct LockInfo {
  bool protected_file = false;  // "protected"
  std::string key;              // "", "missing", "permission" or "stored"
  std::string store_name;
  std::string sync_hint;  // left out when empty
  bool biometric_available = false;
  std::string biometric_name;  // left out when empty
};

// The update state shown in the page; the update checker owns its meaning.
struct UpdateStatus {
  std::string state = "unknown";
  std::string checked_at;
  std::string version;
  std::string notes;
  std::string message;
  bool operator==(const UpdateStatus&) const = default;
};

// The backup state for the page.
struct BackupView {
  bool daily = false;
  std::string folder;
  std::string folder_label;
  std::string folder_kind;
  std::uint32_t keep = 0;
  std::uint32_t keep_max = 365;
  std::optional<std::string> last_at;  // null unless it reads as an RFC 3339 time
  std::string last_label;
  std::optional<std::string> problem;  // null, or the full sentence
  bool running = false;
  bool overdue = false;
};

}  // namespace elvarin::app
