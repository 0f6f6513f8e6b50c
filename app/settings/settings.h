// The program's settings file, settings.json in the data folder: the record, its exact file form,
// the lenient reading at start-up with its repairs and the one-time conversion of the retired
// spreadsheet mode, and the atomic, owner-only writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace elvarin::app {

// "none": no vault is in use on this computer; "vault": a vault is in use.
enum class Mode { kNone, kVault };

// The choices for locking after a time without use (minutes) and for clearing a copied
// password from the clipboard (seconds).
inline constexpr std::uint32_t kIdleChoices[] = {1, 5, 15, 30, 60, 240};
inline constexpr std::uint32_t kClipboardChoices[] = {15, 30, 60, 120};

inline constexpr ErrorKind ErrUnknownMode{"unknown mode"};
// The text of a mode, and a mode from its text ("unknown mode" for anything but the two).
const char* ModeText(Mode mode);
Result<Mode> ParseMode(std::string_view text);

struct BackupSettings {
  bool daily = false;
  std::string folder;
  std::string folder_label;
  std::string folder_kind;
  std::uint32_t keep = 30;
  std::string last_at;
  std::string last_label;
  std::string problem;
  std::vector<std::string> created;
};

struct Settings {
  std::uint32_t version = 1;
  bool onboarded = false;
  Mode mode = Mode::kNone;
  std::uint32_t idle_lock_minutes = 15;
  std::uint32_t clipboard_clear_seconds = 30;
  bool browser_integration = true;
  bool save_login_prompt = true;
  bool browser_step_done = false;
  std::vector<std::string> extensions_seen;
  bool auto_update_check = true;
  bool vaults_migrated = false;
  bool kit_pending = false;
  bool protect_card_hidden = false;
  BackupSettings backups;
  bool biometric_unlock = false;
  std::string biometric_account;  // left out of the file when empty
  // Set by LoadSettings when it converted the retired spreadsheet mode; never in the file.
  bool WasSpreadsheetMode = false;

  // Writes the file form through an atomic replacement, owner-only (0600). Errors of the writer
  // or of the atomic write are returned unchanged.
  Status Save(const std::string& path) const;
};

// Reads the settings; never fails. A file that cannot be read gives the defaults and is left
// alone; a file that cannot be decoded is moved aside (SetAside) and gives the defaults. A member
// given as null counts as absent. Values outside their ranges are repaired (not written back).
Settings LoadSettings(const std::string& path);

// The settings in a file's text, read, converted and repaired as LoadSettings does; nothing when
// the text cannot be decoded (LoadSettings then sets the file aside).
std::optional<Settings> ParseSettings(std::string_view text);

// Moves the file to the same path followed by ".unreadable" (an older file of that name is
// replaced; a failed move is ignored) and returns the default settings.
Settings SetAside(const std::string& path);

// The file form: members in their fixed order, two spaces of indentation, a final line feed.
Result<std::string> MarshalSettings(const Settings& settings);

}  // namespace elvarin::app
