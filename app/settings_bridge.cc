/*
 * Writes the settings as indented JSON and reads them back member by member. Save builds the whole
 * text first and then replaces the file atomically. LoadSettings starts from a record of defaults
 * and overwrites a field only when the file holds a value of the right type, so a bad member costs
 * only itself. A file that cannot be opened or is not a JSON object gives the defaults and is left
 * untouched.
 */
#include "app/settings_bridge.h"

#include <fstream>
#include <sstream>

#include "core/fsutil/fsutil.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::app {
namespace {

void strings(strictjson::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

// The names must match those that LoadSettings looks up, since a name found on one side only falls
// back to its default without an error.
Status Settings::Save(const std::string& path) const {
  strictjson::Writer w(strictjson::WriteOptions{.indent = true, .final_newline = true});
  w.BeginObject();
  w.Name("version").Uint(version);
  w.Name("onboarded").Bool(onboarded);
  w.Name("mode").String(mode == Mode::kVault ? "vault" : "none");
  w.Name("idle_lock_minutes").Uint(idle_lock_minutes);
  w.Name("clipboard_clear_seconds").Uint(clipboard_clear_seconds);
  w.Name("browser_integration").Bool(browser_integration);
  w.Name("save_login_prompt").Bool(save_login_prompt);
  w.Name("browser_step_done").Bool(browser_step_done);
  w.Name("extensions_seen");
  strings(w, extensions_seen);
  w.Name("auto_update_check").Bool(auto_update_check);
  w.Name("vaults_migrated").Bool(vaults_migrated);
  w.Name("kit_pending").Bool(kit_pending);
  w.Name("protect_card_hidden").Bool(protect_card_hidden);
  w.Name("backups").BeginObject();
  w.Name("daily").Bool(backups.daily);
  w.Name("folder").String(backups.folder);
  w.Name("folder_label").String(backups.folder_label);
  w.Name("folder_kind").String(backups.folder_kind);
  w.Name("keep").Uint(backups.keep);
  w.Name("last_at").String(backups.last_at);
  w.Name("last_label").String(backups.last_label);
  w.Name("problem").String(backups.problem);
  w.Name("created");
  strings(w, backups.created);
  w.EndObject();
  w.Name("biometric_unlock").Bool(biometric_unlock);
  // An absent account reads back as empty, so nothing is lost by leaving it out.
  if (!biometric_account.empty()) w.Name("biometric_account").String(biometric_account);
  w.EndObject();
  // A writer error returns here, before the file on disk is touched.
  ELV_ASSIGN(std::string text, w.Finish());
  return fsutil::AtomicWrite(path, text, fsutil::kPrivateFile);
}

Settings LoadSettings(const std::string& path) {
  Settings s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  auto v = strictjson::ParseValue(buf.str());
  // Checked before any lookup, because the helpers below search for members by name and need an
  // object.
  if (!v || !v->IsObject()) return s;
  // The helpers take the object as a parameter so that they serve both the top level and
  // "backups". A missing member or one of another type leaves out as it was.
  auto b = [&](const strictjson::Value& o, const char* name, bool& out) {
    if (auto* m = o.Find(name); m && m->IsBool()) out = m->AsBool();
  };
  auto t = [&](const strictjson::Value& o, const char* name, std::string& out) {
    if (auto* m = o.Find(name); m && m->IsString()) out = m->Text();
  };
  auto u = [&](const strictjson::Value& o, const char* name, std::uint32_t& out) {
    if (auto* m = o.Find(name); m && m->IsNumber()) {
      // The number is read as 64 bits and checked before it is narrowed: 4294967295 is taken,
      // while 4294967296 leaves the default instead of wrapping to 0.
      if (auto n = strictjson::Uint64(m->Text()); n && *n <= 0xFFFFFFFFu) out = static_cast<std::uint32_t>(*n);
    }
  };
  auto list = [&](const strictjson::Value& o, const char* name, std::vector<std::string>& out) {
    if (auto* m = o.Find(name); m && m->IsArray()) {
      // A list in the file replaces the one in the record, even when it is empty. Elements that
      // are not strings are skipped, so ["a", 1, "b"] gives "a" and "b".
      out.clear();
      for (const auto& i : m->Items()) {
        if (i.IsString()) out.push_back(i.Text());
      }
    }
  };
  u(*v, "version", s.version);
  b(*v, "onboarded", s.onboarded);
  std::string mode;
  t(*v, "mode", mode);
  // The retired mode is noted in the flag before the next line turns it into kNone, after which it
  // could not be told from "none".
  if (mode == "excel") s.WasSpreadsheetMode = true;
  // Any text but "vault" gives kNone, as does a missing mode, which leaves the string empty.
  s.mode = mode == "vault" ? Mode::kVault : Mode::kNone;
  u(*v, "idle_lock_minutes", s.idle_lock_minutes);
  u(*v, "clipboard_clear_seconds", s.clipboard_clear_seconds);
  b(*v, "browser_integration", s.browser_integration);
  b(*v, "save_login_prompt", s.save_login_prompt);
  b(*v, "browser_step_done", s.browser_step_done);
  list(*v, "extensions_seen", s.extensions_seen);
  b(*v, "auto_update_check", s.auto_update_check);
  b(*v, "vaults_migrated", s.vaults_migrated);
  b(*v, "kit_pending", s.kit_pending);
  b(*v, "protect_card_hidden", s.protect_card_hidden);
  // When "backups" is missing or not an object, the whole group keeps its defaults.
  if (auto* o = v->Find("backups"); o && o->IsObject()) {
    b(*o, "daily", s.backups.daily);
    t(*o, "folder", s.backups.folder);
    t(*o, "folder_label", s.backups.folder_label);
    t(*o, "folder_kind", s.backups.folder_kind);
    u(*o, "keep", s.backups.keep);
    t(*o, "last_at", s.backups.last_at);
    t(*o, "last_label", s.backups.last_label);
    t(*o, "problem", s.backups.problem);
    list(*o, "created", s.backups.created);
  }
  b(*v, "biometric_unlock", s.biometric_unlock);
  t(*v, "biometric_account", s.biometric_account);
  return s;
}

}  // namespace elvarin::app
