// The records the core hands to the page and takes from it (their JSON forms are the command
// bridge's), and the answers of its unlock-like operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/browser/types.h"
#include "app/sharing.h"
#include "app/sync.h"
#include "core/base/secret.h"
#include "core/qr/qr.h"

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

// One row of the state document's vault list.
struct VaultView {
  std::string id;
  std::string name;
  std::int64_t count = 0;
  bool is_default = false;  // "default"
  std::string shared;       // left out when empty
  std::string share_role;   // left out when empty
};

// The state document the page draws every screen from.
struct StateView {
  std::string app_version;
  std::string platform;
  bool onboarded = false;
  std::string mode;
  std::string lock;
  bool vault_exists = false;
  std::int64_t entry_count = 0;
  std::int64_t trash_count = 0;
  // Moves with every change or replacement of the open vault: the lists and details drawn from it
  // are fetched apart from this document, so the page tells from this that they changed.
  std::uint64_t revision = 0;
  std::vector<VaultView> vaults;
  std::uint32_t idle_lock_minutes = 0;
  std::uint32_t clipboard_clear_seconds = 0;
  std::vector<std::uint32_t> idle_choices;
  std::vector<std::uint32_t> clipboard_choices;
  bool browser_integration = false;
  bool save_login_prompt = false;
  bool browser_step_done = false;
  std::vector<std::string> extensions_seen;
  bool auto_update_check = false;
  UpdateStatus update;
  std::optional<BrowserActivity> last_browser;
  std::optional<std::string> notice;
  bool vault_protected = false;
  bool kit_pending = false;
  std::string secret_store;
  bool biometric_available = false;
  bool biometric_enabled = false;
  std::string biometric_name;
  BackupView backups;
  SyncView sync;
  SharingView sharing;
};

// One printed Emergency Kit.
struct EmergencyKit {
  SecretString secret_key;  // the canonical text
  qr::Code qr;
  std::string date;  // local, YYYY-MM-DD
  EmergencyKit() = default;
  EmergencyKit(EmergencyKit&&) = default;
  EmergencyKit& operator=(EmergencyKit&&) = default;
  ~EmergencyKit() { WipeString(qr.path); }
};

// The answer of a finish step of adding or replacing the Secret Key.
struct ProtectResult {
  std::string backup;  // file name of the unprotected copy; empty after a replacement
  bool stored = false;
};

// The Secret Key settings screen's summary.
struct SecretKeyInfo {
  bool is_protected = false;  // "protected"
  bool on_this_computer = false;
  std::string store_name;
  std::vector<std::string> unprotected_copies;
  std::string folder;
};

// The biometric unlock settings screen's summary.
struct BiometricInfo {
  bool available = false;
  std::string name;  // left out when empty
  bool enabled = false;
  std::string reason;  // left out when empty
};

// What a chosen backup file tells before it is opened.
struct BackupFileInfo {
  std::string file_name;
  bool is_protected = false;  // "protected"
};

// A backup opened for restore, before the user confirms.
struct RestorePreview {
  std::string file_name;
  std::string saved;
  std::int64_t logins = 0;
  std::int64_t vaults = 0;
  bool has_current = false;
  std::optional<std::int64_t> current_logins;
  std::string backup_to;
  // This computer is in step with other devices or a share, so the restore keeps what they hold
  // (written only when true).
  bool keeps_others = false;
  std::string needs;    // left out when empty
  std::string message;  // left out when empty
};

// The answer of a restore.
struct RestoreResult {
  std::optional<std::string> kept;
  std::string backed_up_to;  // left out when empty
  std::string needs;         // left out when empty
  std::string message;       // left out when empty
};

}  // namespace elvarin::app
