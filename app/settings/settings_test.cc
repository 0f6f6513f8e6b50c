/*
 * Checks the settings file from both sides: the exact bytes that Save writes, and what
 * LoadSettings makes of missing, broken, outdated and odd files. Most tests pass a text to load,
 * which writes it to a fresh settings.json, reads it back and records whether the file stayed or
 * was set aside. Records are largely compared through their file form, so one comparison covers
 * all the members that are written. Each test works in its own temporary folder.
 */
#include "app/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace elvarin::app {
namespace {

using elvarin::testing::ReadFile;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;
namespace fs = std::filesystem;

// The exact form of a default record. It has no "biometric_account", because an empty one is left
// out, and it ends with a line feed. A new member or a changed default has to be entered here too.
const char kDefaultsFile[] = R"({
  "version": 1,
  "onboarded": false,
  "mode": "none",
  "idle_lock_minutes": 15,
  "clipboard_clear_seconds": 30,
  "browser_integration": true,
  "save_login_prompt": true,
  "browser_step_done": false,
  "extensions_seen": [],
  "auto_update_check": true,
  "vaults_migrated": false,
  "kit_pending": false,
  "protect_card_hidden": false,
  "backups": {
    "daily": false,
    "folder": "",
    "folder_label": "",
    "folder_kind": "",
    "keep": 30,
    "last_at": "",
    "last_label": "",
    "problem": "",
    "created": []
  },
  "biometric_unlock": false
}
)";

// The flag is checked separately because the file form does not contain it.
void expectDefaults(const Settings& s) {
  EXPECT_EQ(MarshalSettings(s).value(), kDefaultsFile);
  EXPECT_FALSE(s.WasSpreadsheetMode);
}

struct Loaded {
  Settings settings;
  bool stayed;     // settings.json is still there
  bool setAside;   // settings.json.unreadable exists
};

// Clears both files first, so a loop can use one folder again without seeing what the previous
// text left behind.
Loaded load(const TempDir& dir, std::string_view text) {
  const std::string path = (dir / "settings.json").string();
  fs::remove(path);
  fs::remove(path + ".unreadable");
  WriteFile(path, text);
  // Values in braces are evaluated from left to right, so the file is read before the two checks
  // look at the folder.
  Loaded l{LoadSettings(path), fs::exists(path), fs::exists(path + ".unreadable")};
  return l;
}

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const std::string path = (dir / "settings.json").string();
  expectDefaults(LoadSettings(path));
  EXPECT_FALSE(fs::exists(path));
  // A folder in its place cannot be read either, and is left alone.
  fs::create_directory(path);
  // A folder can be opened for reading, but it is not a regular file, so the reader turns it down.
  expectDefaults(LoadSettings(path));
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(Settings, SavingDefaultsWritesTheFixedFormOwnerOnly) {
  TempDir dir;
  // Nothing here creates "sub", so Save has to make the missing folder.
  const std::string path = (dir / "sub" / "settings.json").string();
  ASSERT_TRUE(Settings{}.Save(path));
  EXPECT_EQ(ReadFile(path), kDefaultsFile);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type, which st_mode holds as well, and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectDefaults(LoadSettings(path));
}

// Every member that is written gets a value other than its default, so one that the reader or the
// writer forgot would show up.
TEST(Settings, RoundTripOfEveryMember) {
  TempDir dir;
  const std::string path = (dir / "settings.json").string();
  Settings s;
  s.version = 7;
  s.onboarded = true;
  s.mode = Mode::kVault;
  // The numbers must be allowed ones: a value such as 241 would be repaired on loading, and the
  // two texts would differ.
  s.idle_lock_minutes = 240;
  s.clipboard_clear_seconds = 120;
  s.browser_integration = false;
  s.save_login_prompt = false;
  s.browser_step_done = true;
  s.extensions_seen = {"chrome", "firefox"};
  s.auto_update_check = false;
  s.vaults_migrated = true;
  s.kit_pending = true;
  s.protect_card_hidden = true;
  // Daily stays on only because a folder is given, and 365 is the largest count that is kept. The
  // quotes in the folder test the escaping.
  s.backups = {true, "/home/me/Backups \"x\"", "Backups", "external", 365, "2026-12-15T07:00:00Z", "Today", "full",
               {"/home/me/Backups/a", "/home/me/Backups/b"}};
  s.biometric_unlock = true;
  s.biometric_account = "0b6f7c1e-1111-4a2b-9c3d-123456789abc";
  ASSERT_TRUE(s.Save(path));
  const std::string text = ReadFile(path);
  // The account comes last, so no comma follows it and the closing brace is next.
  EXPECT_NE(text.find("\n  \"biometric_account\": \"0b6f7c1e-1111-4a2b-9c3d-123456789abc\"\n}\n"), std::string::npos);
  EXPECT_NE(text.find("\"folder\": \"/home/me/Backups \\\"x\\\"\""), std::string::npos);
  Settings back = LoadSettings(path);
  EXPECT_EQ(MarshalSettings(back).value(), text);
}

// Covers broken JSON, wrong types, unknown modes and numbers that do not fit: 4294967296 is one
// more than 32 bits can hold. "excel " with a space is not the retired word. The last text has a
// bad byte under a name unknown at the top level, which shows that ignored members must still be
// valid text.
TEST(Settings, UndecodableFilesAreSetAside) {
  TempDir dir;
  for (std::string_view text : {"[]", "null", "", "{", "{} {}", "not json", "{\"mode\": \"Vault\"}", "{\"mode\": 1}",
                                "{\"mode\": \"excel \"}", "{\"onboarded\": \"yes\"}", "{\"idle_lock_minutes\": -5}",
                                "{\"idle_lock_minutes\": 1.5}", "{\"idle_lock_minutes\": 4294967296}",
                                "{\"extensions_seen\": \"chrome\"}", "{\"extensions_seen\": [1]}",
                                "{\"backups\": []}", "{\"backups\": {\"keep\": \"30\"}}", "\xef\xbb\xbf{}",
                                "{\"folder\": \"\xff\"}"}) {
    Loaded l = load(dir, text);
    expectDefaults(l.settings);
    EXPECT_FALSE(l.stayed) << text;
    EXPECT_TRUE(l.setAside) << text;
    // The file is moved, not rewritten, so its bytes are unchanged.
    EXPECT_EQ(ReadFile(dir / "settings.json.unreadable"), text);
  }
  // An older file of that name is replaced.
  WriteFile(dir / "settings.json.unreadable", "old");
  WriteFile(dir / "settings.json", "[1]");
  LoadSettings((dir / "settings.json").string());
  EXPECT_EQ(ReadFile(dir / "settings.json.unreadable"), "[1]");
}

TEST(Settings, EmptyObjectGivesDefaultsAndStays) {
  TempDir dir;
  Loaded l = load(dir, "{}");
  expectDefaults(l.settings);
  EXPECT_TRUE(l.stayed);
  EXPECT_FALSE(l.setAside);
}

// A converted file is not an undecodable one: it stays in place, and its other members, such as
// "onboarded", are still read.
TEST(Settings, RetiredSpreadsheetModeIsConverted) {
  TempDir dir;
  Loaded l = load(dir, R"({"mode": "excel", "onboarded": true, "excel": {"path": "C:\\x.xlsx"}})");
  EXPECT_TRUE(l.stayed);
  EXPECT_EQ(l.settings.mode, Mode::kNone);
  EXPECT_TRUE(l.settings.WasSpreadsheetMode);
  EXPECT_TRUE(l.settings.onboarded);
  EXPECT_EQ(MarshalSettings(l.settings)->find("excel"), std::string::npos);
  // Escapes spell the same text; the member "excel" goes whatever the mode.
  EXPECT_TRUE(load(dir, R"({"mode": "\u0065xcel"})").settings.WasSpreadsheetMode);
  // The number 5 would be no sensible settings object, but the member is dropped without being
  // decoded, so it does no harm.
  Loaded v = load(dir, R"({"mode": "vault", "excel": 5})");
  EXPECT_EQ(v.settings.mode, Mode::kVault);
  EXPECT_FALSE(v.settings.WasSpreadsheetMode);
  EXPECT_TRUE(v.stayed);
}

// Each case gives the text and the four values expected after repair. A valid value next to a bad
// one is kept: 240 minutes stays while 45 seconds becomes 30. The last two cases differ in the
// folder, which decides whether daily survives.
TEST(Settings, OutOfRangeValuesAreRepaired) {
  TempDir dir;
  struct Case {
    const char* json;
    std::uint32_t idle, clip, keep;
    bool daily;
  } cases[] = {
      {R"({"idle_lock_minutes": 7})", 15, 30, 30, false},
      {R"({"idle_lock_minutes": 240, "clipboard_clear_seconds": 45})", 240, 30, 30, false},
      {R"({"idle_lock_minutes": 1, "clipboard_clear_seconds": 15})", 1, 15, 30, false},
      {R"({"backups": {"keep": 0}})", 15, 30, 30, false},
      {R"({"backups": {"keep": 366}})", 15, 30, 30, false},
      {R"({"backups": {"keep": 365}})", 15, 30, 365, false},
      {R"({"backups": {"keep": 1, "daily": true}})", 15, 30, 1, false},
      {R"({"backups": {"daily": true, "folder": "/b"}})", 15, 30, 30, true},
  };
  for (const auto& c : cases) {
    Loaded l = load(dir, c.json);
    // A repair happens only in memory and is no reason to set the file aside.
    EXPECT_TRUE(l.stayed) << c.json;
    EXPECT_EQ(l.settings.idle_lock_minutes, c.idle) << c.json;
    EXPECT_EQ(l.settings.clipboard_clear_seconds, c.clip) << c.json;
    EXPECT_EQ(l.settings.backups.keep, c.keep) << c.json;
    EXPECT_EQ(l.settings.backups.daily, c.daily) << c.json;
  }
}

// A null counts as an absent member: the member keeps its default.
TEST(Settings, NullMembersKeepTheirDefaults) {
  TempDir dir;
  Loaded l = load(dir, R"({"browser_integration": null, "idle_lock_minutes": null, "extensions_seen": null,
                           "backups": null, "mode": null, "version": null, "biometric_account": null})");
  EXPECT_TRUE(l.stayed);
  expectDefaults(l.settings);
  // Inside a list a null is skipped and leaves no empty string behind, so three elements give two
  // entries.
  Loaded n = load(dir, R"({"backups": {"keep": null, "folder": null, "created": ["/a", null, "/b"]},
                           "extensions_seen": [null, "edge"]})");
  EXPECT_TRUE(n.stayed);
  EXPECT_EQ(n.settings.backups.keep, 30u);
  EXPECT_EQ(n.settings.backups.created, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(n.settings.extensions_seen, (std::vector<std::string>{"edge"}));
}

// The last of two equal names wins at both levels, giving 60 and 4. Unknown members do not stop
// the loading, but they are gone after the next save.
TEST(Settings, RepeatedAndUnknownMembers) {
  TempDir dir;
  const std::string path = (dir / "settings.json").string();
  Loaded l = load(dir, R"({"idle_lock_minutes": 5, "future_setting": {"x": [1, 2]}, "idle_lock_minutes": 60,
                           "Onboarded": true, "backups": {"keep": 3, "keep": 4, "later": 1}})");
  EXPECT_TRUE(l.stayed);
  EXPECT_EQ(l.settings.idle_lock_minutes, 60u);
  EXPECT_FALSE(l.settings.onboarded);  // names are matched with their letter case
  EXPECT_EQ(l.settings.backups.keep, 4u);
  ASSERT_TRUE(l.settings.Save(path));
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("future_setting"), std::string::npos);
  EXPECT_EQ(text.find("Onboarded"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
}

// ParseMode knows nothing of the retired word; "excel" is accepted only through the conversion in
// ParseSettings.
TEST(Settings, ModeText) {
  EXPECT_EQ(ParseMode("none").value(), Mode::kNone);
  EXPECT_EQ(ParseMode("vault").value(), Mode::kVault);
  for (const char* bad : {"Vault", "NONE", "", "excel"}) {
    auto m = ParseMode(bad);
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrUnknownMode));
    EXPECT_EQ(m.error().message(), "unknown mode");
  }
}

TEST(Settings, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  const std::string path = (dir / "settings.json").string();
  Settings s;
  s.onboarded = true;
  ASSERT_TRUE(s.Save(path));
  const std::string before = ReadFile(path);
  // A folder where the file should go cannot be replaced by a file.
  const std::string blocked = (dir / "blocked").string();
  // The inner folder keeps the target from being empty, so it cannot simply be replaced.
  fs::create_directories(fs::path(blocked) / "inner");
  EXPECT_FALSE(s.Save(blocked));
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_EQ(ReadFile(path), before);
  // A failed write must also clean up its temporary file.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace elvarin::app
