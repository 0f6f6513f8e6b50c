/*
 * Turns the settings file into a Settings record and back. LoadSettings hands the text to
 * ParseSettings, which splits the top-level object into a table of raw values, converts the
 * retired mode there, decodes the table over a record of defaults and then repairs values out of
 * range. The mode must be converted before it is decoded, because decoding refuses the retired
 * word. Text that cannot be decoded yields no record at all, and the file is moved aside. Save
 * goes the other way, through MarshalSettings to an atomic write.
 */
#include "app/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include "core/fsutil/fsutil.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/tokenizer.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::app {

namespace {

// The whole file, or nothing when it cannot be read (missing, not a regular file, access).
std::optional<std::string> readWhole(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the check
  // for a regular file then turns the pipe away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A failed read drops what was read so far. Half a file would look undecodable and be moved
    // aside, though the file itself may be whole.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The members of the top-level object by name, each as its raw JSON text; a later member of a
// name replaces an earlier one. Nothing when the text is not exactly one JSON object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> members(std::string_view text) {
  strictjson::TokenizerOptions options;
  // Repeated names must get past the tokenizer here, since the table below settles them.
  options.allow_duplicate_names = true;
  strictjson::Tokenizer tz(text, options);
  auto first = tz.Next();
  // Refuses an array, a bare null and empty text alike.
  if (!first || first->kind != strictjson::TokenKind::kBeginObject) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> table;
  while (true) {
    auto t = tz.Next();
    if (!t) return std::nullopt;
    if (t->kind == strictjson::TokenKind::kEndObject) break;
    if (t->kind != strictjson::TokenKind::kName) return std::nullopt;
    // Takes the value whole, however deeply nested, without decoding it. The views point into the
    // caller's text, which must outlive the table.
    auto raw = tz.SkipValue();
    if (!raw) return std::nullopt;
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& m) { return m.first == t->text; });
    if (it != table.end()) {
      // The later value replaces the earlier one before either is decoded, so 5 followed by null
      // leaves only the null, and the member ends up with its default, not 5.
      it->second = *raw;
    } else {
      table.emplace_back(std::move(t->text), *raw);
    }
  }
  // Only the end of the text may follow the closing brace, so "{} {}" is refused.
  auto end = tz.Next();
  if (!end || end->kind != strictjson::TokenKind::kEnd) return std::nullopt;
  return table;
}

// The decoding rules for a single value: repeated and unknown names inside a nested object are
// tolerated, and a null counts as absent. A value of the wrong type is still an error.
strictjson::DecodeOptions lenient() {
  strictjson::DecodeOptions o;
  o.tokenizer.allow_duplicate_names = true;
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

// One value read by a typed reader; a null leaves the target as it is.
Status readValue(std::string_view raw, const std::function<Status(strictjson::Decoder&)>& read) {
  // Each value gets a decoder of its own over its raw text, so End can check that the reader
  // consumed all of it.
  strictjson::Decoder d(raw, lenient());
  ELV_TRY(read(d));
  return d.End();
}

// Consumes a null (an absent value).
Status skipNull(strictjson::Decoder& d) {
  ELV_TRY(d.Raw());
  return Ok();
}

// Collects into a local list and assigns it only after the whole array was read, so an error
// midway leaves out unchanged.
Status readStrings(strictjson::Decoder& d, std::vector<std::string>& out) {
  // Returning here keeps a null from reaching the assignment at the end, which would replace the
  // list already in out.
  if (d.NextIsNull()) return skipNull(d);
  std::vector<std::string> list;
  ELV_TRY(d.Array([&]() -> Status {
    if (d.NextIsNull()) return skipNull(d);  // an absent element
    std::string s;
    ELV_TRY(d.String(s));
    list.push_back(std::move(s));
    return Ok();
  }));
  out = std::move(list);
  return Ok();
}

// The text must match a mode exactly. Any other word, such as "Vault", is an error that makes
// ParseSettings give up on the whole file.
Status readMode(strictjson::Decoder& d, Mode& out) {
  if (d.NextIsNull()) return skipNull(d);
  std::string text;
  ELV_TRY(d.String(text));
  ELV_ASSIGN(out, ParseMode(text));
  return Ok();
}

// Fields are written straight into b as they are met, so of two "keep" members 3 and 4 the later
// one, 4, stands. Fields not named keep their defaults.
Status readBackups(strictjson::Decoder& d, BackupSettings& b) {
  if (d.NextIsNull()) return skipNull(d);
  return d.Object([&](std::string_view name) -> Status {
    if (name == "daily") return d.Bool(b.daily);
    if (name == "folder") return d.String(b.folder);
    if (name == "folder_label") return d.String(b.folder_label);
    if (name == "folder_kind") return d.String(b.folder_kind);
    if (name == "keep") return d.Uint(b.keep);
    if (name == "last_at") return d.String(b.last_at);
    if (name == "last_label") return d.String(b.last_label);
    if (name == "problem") return d.String(b.problem);
    if (name == "created") return readStrings(d, b.created);
    return d.Unknown(name);
  });
}

// Picks the reader by the member's exact name, letter case included. A new setting needs a line
// here and one in MarshalSettings, or it is lost between a save and the next load.
Status readMember(const std::string& name, std::string_view raw, Settings& s) {
  auto boolean = [&](bool& out) { return readValue(raw, [&](strictjson::Decoder& d) { return d.Bool(out); }); };
  auto uint32 = [&](std::uint32_t& out) { return readValue(raw, [&](strictjson::Decoder& d) { return d.Uint(out); }); };
  auto text = [&](std::string& out) { return readValue(raw, [&](strictjson::Decoder& d) { return d.String(out); }); };
  if (name == "version") return uint32(s.version);
  if (name == "onboarded") return boolean(s.onboarded);
  if (name == "mode") return readValue(raw, [&](strictjson::Decoder& d) { return readMode(d, s.mode); });
  if (name == "idle_lock_minutes") return uint32(s.idle_lock_minutes);
  if (name == "clipboard_clear_seconds") return uint32(s.clipboard_clear_seconds);
  if (name == "browser_integration") return boolean(s.browser_integration);
  if (name == "save_login_prompt") return boolean(s.save_login_prompt);
  if (name == "browser_step_done") return boolean(s.browser_step_done);
  if (name == "extensions_seen")
    return readValue(raw, [&](strictjson::Decoder& d) { return readStrings(d, s.extensions_seen); });
  if (name == "auto_update_check") return boolean(s.auto_update_check);
  if (name == "vaults_migrated") return boolean(s.vaults_migrated);
  if (name == "kit_pending") return boolean(s.kit_pending);
  if (name == "protect_card_hidden") return boolean(s.protect_card_hidden);
  if (name == "backups") return readValue(raw, [&](strictjson::Decoder& d) { return readBackups(d, s.backups); });
  if (name == "biometric_unlock") return boolean(s.biometric_unlock);
  if (name == "biometric_account") return text(s.biometric_account);
  return Ok();  // members of other builds are ignored
}

// Compares the decoded text, so a value spelled with escapes matches too. A value that is not a
// string gives false and is left for readMember to judge.
bool isString(std::string_view raw, std::string_view want) {
  strictjson::Tokenizer tz(raw);
  auto t = tz.Next();
  return t && t->kind == strictjson::TokenKind::kString && t->text == want;
}

// The caller writes the member's name first; an empty list becomes an empty array.
void strings(strictjson::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

const char* ModeText(Mode mode) { return mode == Mode::kVault ? "vault" : "none"; }

Result<Mode> ParseMode(std::string_view text) {
  if (text == "none") return Mode::kNone;
  if (text == "vault") return Mode::kVault;
  return Fail(ErrUnknownMode, "unknown mode");
}

Settings SetAside(const std::string& path) {
  std::rename(path.c_str(), (path + ".unreadable").c_str());  // a failure leaves the file where it is
  return Settings{};
}

// Moving an undecodable file away keeps its contents from being overwritten by the next Save to
// the same path.
Settings LoadSettings(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return Settings{};
  auto s = ParseSettings(*text);
  if (!s) return SetAside(path);
  return std::move(*s);
}

std::optional<Settings> ParseSettings(std::string_view text) {
  auto table = members(text);
  if (!table) return std::nullopt;

  // The retired spreadsheet mode becomes "none"; its own settings go.
  bool converted = false;
  // The table holds one entry per name, so only the last "mode" in the file decides whether a
  // conversion takes place.
  for (auto& [name, raw] : *table) {
    if (name == "mode" && isString(raw, "excel")) {
      // The replacement is raw JSON, hence the inner quotes. A literal lives as long as the
      // program, so the view stays valid.
      raw = "\"none\"";
      converted = true;
    }
  }
  std::erase_if(*table, [](const auto& m) { return m.first == "excel"; });

  Settings s;
  for (const auto& [name, raw] : *table) {
    // One bad member discards the record, including the members already read, so a caller never
    // gets half of the file.
    if (!readMember(name, raw, s)) return std::nullopt;
  }

  // Values outside their ranges.
  if (std::find(std::begin(kIdleChoices), std::end(kIdleChoices), s.idle_lock_minutes) == std::end(kIdleChoices))
    s.idle_lock_minutes = 15;
  // Only the listed choices are accepted, not the numbers between them: 45 seconds becomes 30,
  // while 60 stays.
  if (std::find(std::begin(kClipboardChoices), std::end(kClipboardChoices), s.clipboard_clear_seconds) ==
      std::end(kClipboardChoices))
    s.clipboard_clear_seconds = 30;
  // The range is 1 to 365; 0 and 366 both become 30.
  if (s.backups.keep == 0 || s.backups.keep > 365) s.backups.keep = 30;
  // Daily backups cannot stay on without a folder to write to.
  if (s.backups.folder.empty()) s.backups.daily = false;
  s.WasSpreadsheetMode = converted;
  return s;
}

// The order of the calls is the order in the file, and the tests compare that form byte for byte.
Result<std::string> MarshalSettings(const Settings& s) {
  strictjson::WriteOptions options;
  options.indent = true;
  options.final_newline = true;
  // The reader refuses invalid UTF-8, so such bytes written unchanged would get the whole file set
  // aside at the next start.
  options.invalid_utf8 = strictjson::InvalidUTF8::kReplace;
  strictjson::Writer w(options);
  w.BeginObject();
  w.Name("version").Uint(s.version);
  w.Name("onboarded").Bool(s.onboarded);
  w.Name("mode").String(ModeText(s.mode));
  w.Name("idle_lock_minutes").Uint(s.idle_lock_minutes);
  w.Name("clipboard_clear_seconds").Uint(s.clipboard_clear_seconds);
  w.Name("browser_integration").Bool(s.browser_integration);
  w.Name("save_login_prompt").Bool(s.save_login_prompt);
  w.Name("browser_step_done").Bool(s.browser_step_done);
  w.Name("extensions_seen");
  strings(w, s.extensions_seen);
  w.Name("auto_update_check").Bool(s.auto_update_check);
  w.Name("vaults_migrated").Bool(s.vaults_migrated);
  w.Name("kit_pending").Bool(s.kit_pending);
  w.Name("protect_card_hidden").Bool(s.protect_card_hidden);
  w.Name("backups").BeginObject();
  w.Name("daily").Bool(s.backups.daily);
  w.Name("folder").String(s.backups.folder);
  w.Name("folder_label").String(s.backups.folder_label);
  w.Name("folder_kind").String(s.backups.folder_kind);
  w.Name("keep").Uint(s.backups.keep);
  w.Name("last_at").String(s.backups.last_at);
  w.Name("last_label").String(s.backups.last_label);
  w.Name("problem").String(s.backups.problem);
  w.Name("created");
  strings(w, s.backups.created);
  w.EndObject();
  w.Name("biometric_unlock").Bool(s.biometric_unlock);
  // Reading a file without this member leaves the field empty, so leaving it out loses nothing.
  if (!s.biometric_account.empty()) w.Name("biometric_account").String(s.biometric_account);
  w.EndObject();
  return w.Finish();
}

Status Settings::Save(const std::string& path) const {
  // The text is complete before the file is touched; an error here returns with the previous file
  // as it was.
  ELV_ASSIGN(std::string text, MarshalSettings(*this));
  return fsutil::AtomicWrite(path, text, fsutil::kPrivateFile);
}

}  // namespace elvarin::app
