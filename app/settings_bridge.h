// The settings as the core uses them. Until the settings library of the application is in the
// tree, this stand-in holds the same members and writes and reads the same file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace elvarin::app {

enum class Mode { kNone, kVault };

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
  std::string biometric_account;
  bool WasSpreadsheetMode = false;

  Status Save(const std::string& path) const;
};

Settings LoadSettings(const std::string& path);

}  // namespace elvarin::app
