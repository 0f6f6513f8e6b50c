/*
 * Turns a command name and its JSON argument text into calls on the app's services and one JSON
 * value as the answer. Invoke looks the name up in the command table and runs the handler with a
 * Ctx holding the services, a fresh writer and the arguments. A handler decodes its arguments,
 * calls a service and writes the result through one of the small put helpers. Handlers keep
 * nothing between calls, so flows of several commands rely on state held by the services. Bad
 * arguments all give one general message, while errors from services keep their own text.
 */
#include "app/bridge/bridge.h"

#include <algorithm>
#include <unordered_map>

#include "app/bridge/args.h"
#include "app/bridge/results.h"
#include "app/helpers.h"
#include "app/hostreg/hostreg.h"
#include "core/backup/folders.h"
#include "core/generator/generator.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/masterpw/masterpw.h"
#include "core/qr/qr.h"

namespace elvarin::bridge {
namespace {

using platform::webview::FileDialog;
using platform::webview::FileFilter;

// A camera frame larger than this in either direction is refused before it is decoded.
constexpr std::int64_t kMaxFrameSide = 8192;
// A lower limit for invites, not a fixed time: cmdCopyInvite takes the larger of this and the
// user's clipboard setting.
constexpr std::uint32_t kInviteClipboardSeconds = 120;
// Written with the kit for setting up another computer. The other kit commands pass no time.
constexpr std::int64_t kSetupKitSeconds = 180;

// The general failure, with no detail of what was wrong in the arguments.
std::unexpected<Error> wrong() { return Fail(Error(std::string(kSomethingWrong))); }

// A decoded argument record, or "Something went wrong.".
Status decode(Args& a, std::string_view text) {
  if (!a.Decode(text)) return wrong();
  return Ok();
}

// Texts that held secrets, overwritten when the command is done.
struct Wiped {
  // These are pointers, so a Wiped must be declared after the strings it lists. Locals are
  // destroyed in reverse order, which means the strings still exist when they are overwritten,
  // also when a failed ELV_TRY returns early.
  std::vector<std::string*> texts;
  ~Wiped() {
    for (auto* t : texts) WipeString(*t);
  }
};

// Holds references and a view that belong to the running Invoke call, so a handler must not keep
// them after it returns.
struct Ctx {
  Services& s;
  Writer& w;
  std::string_view args;
};

using Handler = Status (*)(Ctx&);

// The grey pixels of a camera frame: width and height checked (both at least 1, each at most
// kMaxFrameSide, their product within the decoder's limit) and the base64 text checked to hold
// exactly width × height bytes, all before anything is decoded.
struct Frame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes grey;
};

Result<Frame> decodeFrame(std::string_view args) {
  Frame f;
  std::string grey;
  Args a;
  a.Int("width", f.width).Int("height", f.height).Text("grey", grey);
  ELV_TRY(decode(a, args));
  // The sides are limited before they are multiplied. Negative values would turn into huge ones in
  // the unsigned casts below, and with both at most 8192 the product is at most 67108864, which
  // can't overflow.
  if (f.width < 1 || f.height < 1 || f.width > kMaxFrameSide || f.height > kMaxFrameSide) return wrong();
  const auto pixels = static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
  if (pixels > qr::kMaxPixels) return wrong();
  // The size is worked out from the base64 text alone, so a wrong length is refused before memory
  // is taken for the pixels. A 640 × 480 frame must hold exactly 307200 bytes.
  auto size = strictjson::Base64Size(grey);
  if (!size || *size != pixels) return wrong();
  auto bytes = strictjson::Base64(grey);
  if (!bytes) return wrong();
  f.grey = std::move(*bytes);
  return f;
}

// Answers with the number of seconds given to the clipboard, so the page can tell the user. The
// number is written only after the copy has succeeded.
Status copySecret(Ctx& c, std::string_view text, std::uint32_t seconds) {
  ELV_TRY(c.s.clipboard.CopySecret(text, seconds));
  c.w.Uint(seconds);
  return Ok();
}

// For commands that have nothing to return. The service call has already run as the argument, and
// its error is passed on unchanged.
Status nullResult(Ctx& c, Status st) {
  ELV_TRY(st);
  c.w.Null();
  return Ok();
}

// Passes a service's error on with its own message, unlike wrong(), and otherwise writes the value
// with the Put overload for its type.
template <class T>
Status putResult(Ctx& c, Result<T> r) {
  if (!r) return Fail(std::move(r).error());
  Put(c.w, *r);
  return Ok();
}

template <class T>
Status putList(Ctx& c, Result<std::vector<T>> r) {
  if (!r) return Fail(std::move(r).error());
  PutList(c.w, *r);
  return Ok();
}

Status putValue(Ctx& c, Result<strictjson::Value> r) {
  if (!r) return Fail(std::move(r).error());
  c.w.Write(*r);
  return Ok();
}

// The result is taken by value and overwritten after writing, because this helper also carries
// generated passwords and scanned texts in plain strings.
Status putText(Ctx& c, Result<std::string> r) {
  if (!r) return Fail(std::move(r).error());
  c.w.String(*r);
  WipeString(*r);
  return Ok();
}

// The secret goes to the writer through a view, so no plain string copy of it is made here.
Status putSecret(Ctx& c, Result<SecretString> r) {
  if (!r) return Fail(std::move(r).error());
  c.w.String(r->view());
  return Ok();
}

// The status comes first: when it is an error, the count is not reported.
Status putCount(Ctx& c, app::Counted n) {
  ELV_TRY(n.status);
  c.w.Int(n.count);
  return Ok();
}

// Null tells the page that the dialog gave no path.
void putPath(Ctx& c, const std::optional<std::string>& path) {
  if (path) {
    c.w.String(*path);
  } else {
    c.w.Null();
  }
}

// A missing id is not an error here. It stays empty, and the service called with it decides what
// that means.
Status idArg(Ctx& c, std::string& id) {
  Args a;
  a.Text("id", id);
  return decode(a, c.args);
}

Status passwordArg(Ctx& c, std::string& password) {
  Args a;
  a.Text("password", password);
  return decode(a, c.args);
}

// Shared by unlocking and restoring. The path key is registered only when the caller passes a
// place for it, so cmdVaultUnlock skips "path" like any other unknown key.
Status unlockArgs(Ctx& c, app::UnlockInput& in, std::string* path) {
  Args a;
  if (path != nullptr) a.Text("path", *path);
  a.Text("password", in.password).OptText("secretKey", in.secret_key).Bool("remember", in.remember).Bool(
      "allowPrompt", in.allow_prompt);
  return decode(a, c.args);
}

// ---- State, lock and preferences ------------------------------------------------------------

Status cmdLock(Ctx& c) {
  c.s.core.Lock();
  c.w.Null();
  return Ok();
}

Status cmdActivity(Ctx& c) {
  c.s.core.Touch();
  c.w.Null();
  return Ok();
}

Status cmdGetState(Ctx& c) {
  Put(c.w, c.s.core.StateView());
  return Ok();
}

Status cmdLockInfo(Ctx& c) {
  Put(c.w, c.s.core.GetLockInfo());
  return Ok();
}

Status cmdDismissNotice(Ctx& c) {
  c.s.core.DismissNotice();
  c.w.Null();
  return Ok();
}

Status cmdSetPreferences(Ctx& c) {
  // Optional values keep "not given" apart from zero and false. {"idle": 5} reaches SetPreferences
  // with idle set to 5 and the other four empty, while {"browser": false} passes a real false.
  std::optional<std::uint32_t> idle, clipboard;
  std::optional<bool> browser, updates, saveLogin;
  Args a;
  a.OptU32("idle", idle).OptU32("clipboard", clipboard).OptBool("browser", browser).OptBool("updates", updates).OptBool(
      "save_login", saveLogin);
  ELV_TRY(decode(a, c.args));
  return nullResult(c, c.s.core.SetPreferences(idle, clipboard, browser, updates, saveLogin));
}

Status cmdFinishBrowserStep(Ctx& c) { return nullResult(c, c.s.core.FinishBrowserStep()); }

Status cmdSettingsMenu(Ctx& c) {
  bool enabled = false;
  Args a;
  a.Bool("enabled", enabled);
  ELV_TRY(decode(a, c.args));
  c.w.Null();
  return Ok();
}

Status cmdPrintPage(Ctx& c) {
  c.w.Bool(false);
  return Ok();
}

Status cmdNativeDrag(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  c.w.Bool(false);
  return Ok();
}

// ---- File dialogs ---------------------------------------------------------------------------

Status cmdPickFile(Ctx& c) {
  std::string purpose;
  Args a;
  a.Text("purpose", purpose);
  ELV_TRY(decode(a, c.args));
  FileDialog d;
  // The purpose picks from fixed titles and filters. An unknown purpose opens no dialog and
  // answers null, the same answer as a dialog that gave no path.
  if (purpose == "backup") {
    d.title = "Choose an Elvarin backup";
    d.filters = {FileFilter{"Elvarin backup", {"*.elvarin"}}};
  } else if (purpose == "export") {
    d.title = "Choose the file you exported";
    d.filters = {FileFilter{"Bitwarden or 1Password export", {"*.json", "*.csv", "*.1pux"}},
                 FileFilter{"All files", {"*"}}};
  } else if (purpose == "import") {
    d.title = "Choose a spreadsheet to import";
    d.filters = {FileFilter{"Spreadsheet", {"*.xlsx", "*.xlsm", "*.xls", "*.csv"}}};
  } else {
    c.w.Null();
    return Ok();
  }
  putPath(c, c.s.shell.OpenFile(d));
  return Ok();
}

Status cmdPickBackupFolder(Ctx& c) {
  FileDialog d;
  d.title = "Choose a folder for your backups";
  putPath(c, c.s.shell.ChooseFolder(d));
  return Ok();
}

// Only asks where to save and returns the path. The backup itself is written by cmdBackupVault,
// which takes a path.
Status cmdPickBackupDestination(Ctx& c) {
  FileDialog d;
  d.title = "Save an encrypted backup";
  // The date in the suggested name comes from the core's clock, given in seconds, and not from a
  // separate reading of the system clock.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(c.s.core.Now()));
  d.default_name = "Elvarin Backup " + app::LocalDate(now) + ".elvarin";
  d.filters = {FileFilter{"Elvarin backup", {"*.elvarin"}}};
  putPath(c, c.s.shell.SaveFile(d));
  return Ok();
}

// ---- Set-up, unlocking and the master password ---------------------------------------------

Status cmdVaultCreate(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return nullResult(c, c.s.core.VaultCreate(password));
}

Status cmdVaultUnlock(Ctx& c) {
  app::UnlockInput in;
  ELV_TRY(unlockArgs(c, in, nullptr));
  // An ok status doesn't prove that the vault is open: the result can still say that something
  // more is needed, so it is written out and not replaced by null.
  auto [result, st] = c.s.core.VaultUnlockWith(std::move(in));
  ELV_TRY(st);
  Put(c.w, result);
  return Ok();
}

Status cmdVaultSetAside(Ctx& c) { return putText(c, c.s.core.VaultSetAside()); }

// Both passwords are listed for wiping before decoding begins, so they are also overwritten when
// the arguments turn out to be bad.
Status cmdChangeMasterPassword(Ctx& c) {
  std::string current, next;
  Wiped wiped{{&current, &next}};
  Args a;
  a.Text("current", current).Text("newPassword", next);
  ELV_TRY(decode(a, c.args));
  return nullResult(c, c.s.core.ChangeMasterPassword(current, next));
}

Status cmdSuggestMasterPassphrase(Ctx& c) { return putSecret(c, app::Core::SuggestMasterPassphrase()); }

Status cmdPasswordStrength(Ctx& c) {
  std::string password;
  bool generated = false;
  Wiped wiped{{&password}};
  Args a;
  a.Text("password", password).Bool("generated", generated);
  ELV_TRY(decode(a, c.args));
  // The page says whether the password was generated, and that picks the estimator. When the key
  // is left out, the password is judged as one made up by a person.
  Put(c.w, generated ? masterpw::EstimateGeneratedStrength(password) : app::Core::MasterPasswordStrength(password));
  return Ok();
}

Status cmdBiometricInfo(Ctx& c) {
  Put(c.w, c.s.core.BiometricUnlockInfo());
  return Ok();
}

Status cmdBiometricEnable(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return putResult(c, c.s.core.BiometricUnlockEnable(password));
}

Status cmdBiometricDisable(Ctx& c) { return putResult(c, c.s.core.BiometricUnlockDisable()); }

// There is no error path here: canceling, a failed prompt and an outdated key all come back as an
// UnlockResult that asks for the password.
Status cmdBiometricUnlock(Ctx& c) {
  Put(c.w, c.s.core.BiometricUnlock());
  return Ok();
}

// ---- Logins, trash and passkeys -------------------------------------------------------------

Status cmdListEntries(Ctx& c) {
  // Keys that are left out reach ListEntriesIn as empty texts.
  std::string query, vaultID;
  Args a;
  a.Text("query", query).Text("vaultId", vaultID);
  ELV_TRY(decode(a, c.args));
  return putList(c, c.s.core.ListEntriesIn(query, vaultID));
}

Status cmdGetEntry(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  auto detail = c.s.core.GetEntry(id);
  ELV_TRY(putResult(c, std::move(detail)));
  return Ok();
}

// Takes the nested object's exact text and decodes it with an Args of its own. Raw consumes the
// whole value, so the outer decoder continues after it. An id or vault_id left out stays unset,
// whereas a missing title or password becomes an empty text.
Status readEntryInput(strictjson::Decoder& d, app::EntryInput& e) {
  Args a;
  a.OptText("id", e.id).OptText("vault_id", e.vault_id).Text("title", e.title).TextList("websites", e.websites).Text(
      "username", e.username).Text("password", e.password).Text("notes", e.notes);
  // The nested object is read by the same rules as the top level.
  ELV_ASSIGN(std::string_view raw, d.Raw());
  return a.Decode(raw);
}

Status cmdSaveEntry(Ctx& c) {
  app::EntryInput entry;
  Args a;
  // If "entry" is missing or null, the reader doesn't run and SaveEntry receives an entry with its
  // default values.
  a.Object("entry", [&](strictjson::Decoder& d) { return readEntryInput(d, entry); });
  ELV_TRY(decode(a, c.args));
  return putText(c, c.s.core.SaveEntry(entry));
}

// Arguments shared by duplicating and moving: the entry's id and the id of the vault it goes to.
Status toVault(Ctx& c, std::string& id, std::string& vaultID) {
  Args a;
  a.Text("id", id).Text("vaultId", vaultID);
  return decode(a, c.args);
}

Status cmdDuplicateEntry(Ctx& c) {
  std::string id, vaultID;
  ELV_TRY(toVault(c, id, vaultID));
  return putText(c, c.s.core.DuplicateEntry(id, vaultID));
}

Status cmdMoveEntry(Ctx& c) {
  std::string id, vaultID;
  ELV_TRY(toVault(c, id, vaultID));
  return nullResult(c, c.s.core.MoveEntry(id, vaultID));
}

Status cmdTrashEntry(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  // Moving to the trash plays no sound.
  return nullResult(c, c.s.core.TrashEntry(id));
}

Status cmdRestoreEntry(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  return nullResult(c, c.s.core.RestoreEntry(id));
}

Status cmdListTrash(Ctx& c) { return putList(c, c.s.core.ListTrash()); }

Status cmdEmptyTrash(Ctx& c) {
  app::Counted n = c.s.core.EmptyTrash();
  ELV_TRY(n.status);
  // The sound plays only after success and only if something was removed, so emptying an empty
  // trash is silent and answers 0.
  if (n.count > 0) c.s.sound.PlayTrashEmptied();
  c.w.Int(n.count);
  return Ok();
}

Status cmdCopyField(Ctx& c) {
  std::string id, field;
  Args a;
  a.Text("id", id).Text("field", field);
  ELV_TRY(decode(a, c.args));
  // Copying counts as activity, through the same Touch call as cmdActivity, and is recorded before
  // the field is looked up.
  c.s.core.Touch();
  ELV_ASSIGN(SecretString text, c.s.core.SecretField(id, field));
  return copySecret(c, text.view(), c.s.core.ClipboardClearSeconds());
}

// The field is fixed here, so this command can return nothing but the password. Other fields go
// through cmdCopyField, which answers with a time and not the text.
Status cmdRevealPassword(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  c.s.core.Touch();
  return putSecret(c, c.s.core.SecretField(id, "password"));
}

Status cmdOpenWebsite(Ctx& c) {
  std::string id;
  // Optional because 0 is a real index: {"index": 0} uses WebsiteURL with 0, while leaving it out
  // uses FirstURL.
  std::optional<std::int64_t> index;
  Args a;
  a.Text("id", id).OptInt("index", index);
  ELV_TRY(decode(a, c.args));
  // A failed lookup is still reported to the page, unlike a failure to open the address.
  ELV_ASSIGN(std::string url, index ? c.s.core.WebsiteURL(id, *index) : c.s.core.FirstURL(id));
  (void)c.s.shell.OpenURL(url);  // a failure to open is not reported
  c.w.Null();
  return Ok();
}

Status cmdCopyWebsite(Ctx& c) {
  std::string id;
  std::int64_t index = 0;
  Args a;
  a.Text("id", id).Int("index", index);
  ELV_TRY(decode(a, c.args));
  ELV_ASSIGN(std::string site, c.s.core.Website(id, index));
  // A website isn't treated as a secret. It goes to the clipboard as plain text, without the
  // clearing time that copySecret passes along.
  if (!c.s.shell.SetClipboardText(site)) return Fail(Error(std::string("Couldn't use the clipboard.")));
  c.w.Null();
  return Ok();
}

Status cmdDeletePasskey(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  return nullResult(c, c.s.core.DeletePasskey(id));
}

Status cmdAddDemoLogins(Ctx& c) { return putCount(c, c.s.core.AddDemoLogins()); }

// ---- Vaults ---------------------------------------------------------------------------------

Status vaultName(Ctx& c, std::string& id, std::string& name) {
  Args a;
  a.Text("id", id).Text("name", name);
  return decode(a, c.args);
}

// Uses the same argument reader as renaming, but the id is ignored because the new vault has none
// yet.
Status cmdCreateVault(Ctx& c) {
  std::string id, name;
  ELV_TRY(vaultName(c, id, name));
  return putText(c, c.s.core.CreateVault(name));
}

Status cmdRenameVault(Ctx& c) {
  std::string id, name;
  ELV_TRY(vaultName(c, id, name));
  return nullResult(c, c.s.core.RenameVault(id, name));
}

Status cmdDeleteVault(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  // Moving a vault to the trash plays no sound.
  return putCount(c, c.s.core.DeleteVault(id));
}

Status cmdRestoreDeletedVault(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  return putResult(c, c.s.core.RestoreVault(id));
}

// ---- Password generator ---------------------------------------------------------------------

Status cmdGeneratePassword(Ctx& c) {
  std::string kind;
  std::optional<std::string> password, passcode;
  Args a;
  a.Text("kind", kind).Raw("password", password).Raw("passcode", passcode);
  ELV_TRY(decode(a, c.args));
  if (kind == "passcode") {
    generator::PasscodeOptions o;
    if (passcode) {
      // The decoder's own error is replaced by the general message, as for other bad arguments.
      auto read = generator::DecodePasscodeOptions(*passcode);
      if (!read) return wrong();
      o = *read;
    }
    return putText(c, generator::Passcode(o.words, o.number, o.symbol));
  }
  if (kind == "password") {
    generator::PasswordOptions o;
    if (password) {
      auto read = generator::DecodePasswordOptions(*password);
      if (!read) return wrong();
      o = *read;
    }
    return putText(c, generator::Password(o));
  }
  return wrong();
}

// The password comes back from the page as an argument because the generating command keeps no
// copy. It then gets the same clearing time as a copied field.
Status cmdCopyGenerated(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return copySecret(c, password, c.s.core.ClipboardClearSeconds());
}

// ---- Secret Key and Emergency Kit -----------------------------------------------------------

Status putKit(Ctx& c, Result<app::EmergencyKit> kit, std::optional<std::int64_t> seconds = std::nullopt) {
  if (!kit) return Fail(std::move(kit).error());
  Put(c.w, *kit, seconds);
  return Ok();
}

Status cmdNewVaultKit(Ctx& c) { return putKit(c, c.s.core.EmergencyKitForNewVault()); }
Status cmdConfirmKit(Ctx& c) { return nullResult(c, c.s.core.ConfirmKit()); }

Status cmdEmergencyKit(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return putKit(c, c.s.core.EmergencyKit(password));
}

Status cmdSetupOtherComputer(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  // The only kit written with a time. The page receives 180 along with the kit.
  return putKit(c, c.s.core.SetupOtherComputer(password), kSetupKitSeconds);
}

// First of two steps. It needs the password and returns the kit, while cmdProtectFinish takes no
// arguments and so depends on what the core kept from this call.
Status cmdProtectBegin(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return putKit(c, c.s.core.ProtectBegin(password));
}

Status cmdProtectFinish(Ctx& c) { return putResult(c, c.s.core.ProtectFinish()); }

// Follows the same two steps as protecting: the kit for the new key is returned here, and
// cmdReplaceKeyFinish completes the change without asking for the password again.
Status cmdReplaceKeyBegin(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return putKit(c, c.s.core.ReplaceKeyBegin(password));
}

Status cmdReplaceKeyFinish(Ctx& c) { return putResult(c, c.s.core.ReplaceKeyFinish()); }

Status cmdCancelPendingKey(Ctx& c) {
  c.s.core.CancelPendingKey();
  c.w.Null();
  return Ok();
}

Status cmdSecretKeyInfo(Ctx& c) { return putResult(c, c.s.core.SecretKeyInfo()); }

// The typed key is wiped when the command ends, and the answer goes through putSecret because it
// is a secret too.
Status cmdCheckSecretKey(Ctx& c) {
  std::string key;
  Wiped wiped{{&key}};
  Args a;
  a.Text("key", key);
  ELV_TRY(decode(a, c.args));
  return putSecret(c, c.s.core.CheckSecretKey(key));
}

Status cmdRemoveUnprotectedCopies(Ctx& c) { return putCount(c, c.s.core.RemoveUnprotectedCopies()); }

Status cmdScanQR(Ctx& c) {
  // A frame with bad sizes or pixels stops here with the general message, before ScanQR is called.
  ELV_ASSIGN(Frame f, decodeFrame(c.args));
  return putSecret(c, c.s.core.ScanQR(f.grey, f.width, f.height));
}

// ---- Backups and restore --------------------------------------------------------------------

Status cmdBackupNow(Ctx& c) {
  // The status is tested before the view is used, so a failed backup gives an error and no view.
  auto [view, st] = c.s.core.BackupNow();
  ELV_TRY(st);
  Put(c.w, view);
  return Ok();
}

Status cmdBackupVault(Ctx& c) {
  std::string path;
  Args a;
  a.Text("path", path);
  ELV_TRY(decode(a, c.args));
  return nullResult(c, c.s.core.Backup(path));
}

Status cmdSetBackupFolder(Ctx& c) {
  std::string path;
  // Stays false unless the page asks for it, so leaving the key out never requests a new folder.
  bool create = false;
  Args a;
  a.Text("path", path).Bool("create", create);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.SetBackupFolder(path, create));
}

Status cmdSetBackupOptions(Ctx& c) {
  // Optional for the same reason as in cmdSetPreferences: changing keep alone must not send a
  // value for daily.
  std::optional<bool> daily;
  std::optional<std::uint32_t> keep;
  Args a;
  a.OptBool("daily", daily).OptU32("keep", keep);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.SetBackupOptions(daily, keep));
}

Status cmdBackupFolderSuggestions(Ctx& c) {
  PutList(c.w, c.s.core.BackupFolderSuggestions());
  return Ok();
}

Status cmdCheckBackupFile(Ctx& c) {
  std::string path;
  Args a;
  a.Text("path", path);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.CheckBackupFile(path));
}

// Takes the same arguments as cmdRestoreVault, so the backup's path and unlocking details are sent
// with both commands.
Status cmdPreviewRestore(Ctx& c) {
  std::string path;
  app::UnlockInput in;
  ELV_TRY(unlockArgs(c, in, &path));
  return putResult(c, c.s.core.PreviewRestore(path, in));
}

Status cmdRestoreVault(Ctx& c) {
  std::string path;
  app::UnlockInput in;
  ELV_TRY(unlockArgs(c, in, &path));
  return putResult(c, c.s.core.RestoreWith(path, in));
}

// Carries no path or password, so it completes what an earlier restore command left waiting in the
// core. cmdCancelRestore is the other way out.
Status cmdConfirmRestore(Ctx& c) { return putResult(c, c.s.core.ConfirmRestore()); }

Status cmdCancelRestore(Ctx& c) {
  c.s.core.CancelRestore();
  c.w.Null();
  return Ok();
}

// ---- Import ---------------------------------------------------------------------------------

bool given(const std::optional<std::string>& raw) { return raw && !raw->empty() && *raw != "null"; }

Status cmdInspectFile(Ctx& c) {
  std::string path;
  std::optional<std::string> password;
  Args a;
  a.Text("path", path).OptText("password", password);
  ELV_TRY(decode(a, c.args));
  auto r = c.s.imports.InspectFile(path, password);
  // Wiped takes pointers to plain strings and can't list an optional, so the password is
  // overwritten by hand once InspectFile has used it.
  if (password) WipeString(*password);
  return putValue(c, std::move(r));
}

// Names a sheet but no file, so it works on the file that InspectFile opened earlier and must come
// after it.
Status cmdPreviewMapping(Ctx& c) {
  std::string sheet;
  std::optional<std::int64_t> headerRow;
  std::optional<std::string> columns;
  Args a;
  a.Text("sheet", sheet).OptInt("headerRow", headerRow).Raw("columns", columns);
  ELV_TRY(decode(a, c.args));
  std::vector<app::ColumnMapping> mappings;
  // Without columns the mapping list stays empty and Preview is still called. Columns that are
  // given but can't be parsed fail.
  if (given(columns)) {
    auto parsed = c.s.imports.ParseColumns(*columns);
    if (!parsed) return wrong();
    mappings = std::move(*parsed);
  }
  return putValue(c, c.s.imports.Preview(sheet, headerRow, mappings));
}

Status cmdImportReview(Ctx& c) {
  std::optional<std::string> mapping;
  Args a;
  a.Raw("mapping", mapping);
  ELV_TRY(decode(a, c.args));
  // A missing mapping is passed on as an empty text, which leaves it to the parser to accept or
  // refuse it.
  auto parsed = c.s.imports.ParseSheetMapping(mapping.value_or(""));
  if (!parsed) return wrong();
  return putValue(c, c.s.imports.ImportReview(*parsed));
}

// The indexes refer to an import the service already holds, since no file or rows are sent here. A
// null among them is refused while decoding.
Status cmdImportCommit(Ctx& c) {
  std::vector<std::int64_t> indexes;
  std::string vaultID;
  Args a;
  a.IntList("indexes", indexes).Text("vaultId", vaultID);
  ELV_TRY(decode(a, c.args));
  // An empty or missing vaultId selects the vault "default".
  ELV_ASSIGN(std::int64_t n, c.s.imports.ImportCommitInto(vaultID.empty() ? "default" : vaultID, indexes));
  c.w.Int(n);
  return Ok();
}

Status cmdCancelPending(Ctx& c) {
  c.s.imports.CancelPending();
  c.w.Null();
  return Ok();
}

Status cmdInspectExport(Ctx& c) {
  std::string path;
  Args a;
  a.Text("path", path);
  ELV_TRY(decode(a, c.args));
  return putValue(c, c.s.imports.InspectExport(path));
}

// Sends choices only, without a path, so the export must have been read by cmdInspectExport first.
Status cmdImportExportCommit(Ctx& c) {
  app::ExportCommitInput in;
  Args a;
  a.Text("vaultId", in.vaultId).Bool("byGroup", in.byGroup).Bool("skipDuplicates", in.skipDuplicates);
  ELV_TRY(decode(a, c.args));
  return putValue(c, c.s.imports.ImportExportCommit(in));
}

// ---- Device sync and pairing ----------------------------------------------------------------

Status cmdSyncView(Ctx& c) {
  Put(c.w, c.s.core.SyncView());
  return Ok();
}

Status cmdSyncSetOptions(Ctx& c) {
  // All three switches are optional, so the page can send just the one that changed.
  app::SyncOptions o;
  Args a;
  a.OptBool("enabled", o.enabled).OptBool("mailbox", o.mailbox).OptBool("no_servers", o.no_servers);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.SetSyncOptions(o));
}

Status cmdSyncRemoveDevice(Ctx& c) {
  std::string id;
  ELV_TRY(idArg(c, id));
  return putResult(c, c.s.core.RemoveSyncDevice(id));
}

// Starting needs the password. The status and cancel commands that follow take no arguments, so
// the core holds the one pairing they refer to.
Status cmdSyncPairStart(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  return putResult(c, c.s.core.SyncPairStart(password));
}

Status cmdSyncPairStatus(Ctx& c) { return putResult(c, c.s.core.SyncPairStatus()); }

Status cmdSyncPairCancel(Ctx& c) {
  c.s.core.SyncPairCancel();
  c.w.Null();
  return Ok();
}

Status cmdSyncJoinStart(Ctx& c) {
  app::JoinInput in;
  Args a;
  // All four are plain texts, so a key left out arrives empty. The core sees which of the QR text
  // and the code was supplied.
  a.Text("qr", in.qr).Text("code", in.code).Text("secret_key", in.secret_key).Text("password", in.password);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.SyncJoinStart(in));
}

Status cmdSyncJoinStatus(Ctx& c) {
  Put(c.w, c.s.core.SyncJoinStatus());
  return Ok();
}

Status cmdSyncJoinPassword(Ctx& c) {
  std::string password;
  Wiped wiped{{&password}};
  ELV_TRY(passwordArg(c, password));
  // The returned value is written directly because this call has no error result. A refused
  // password has to show in that value.
  Put(c.w, c.s.core.SyncJoinPassword(password));
  return Ok();
}

Status cmdSyncJoinCancel(Ctx& c) {
  c.s.core.SyncJoinCancel();
  c.w.Null();
  return Ok();
}

// Applies the same frame checks as the other two scan commands. The text found is wiped after it
// is written, since putText does that for each result.
Status cmdScanPairingQR(Ctx& c) {
  ELV_ASSIGN(Frame f, decodeFrame(c.args));
  return putText(c, c.s.core.ScanPairingQR(f.grey, f.width, f.height));
}

// ---- Vault sharing --------------------------------------------------------------------------

Status cmdSharingView(Ctx& c) {
  Put(c.w, c.s.core.SharingView());
  return Ok();
}

Status cmdShareVault(Ctx& c) {
  app::ShareInput in;
  Args a;
  a.Text("vault_id", in.vault_id).Text("to", in.to).Text("from", in.from);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.ShareVault(in));
}

Status cmdShareAccept(Ctx& c) {
  app::AcceptInput in;
  Args a;
  a.Text("code", in.code).Text("password", in.password);
  ELV_TRY(decode(a, c.args));
  return putResult(c, c.s.core.AcceptShareInvite(in));
}

// One reader for three commands that use different parts of it: leaving uses the share, removing
// access uses the share and account, and revoking uses the share and invite. Keys that a command
// doesn't need may be left out.
Status shareArgs(Ctx& c, std::string& share, std::string& invite, std::string& account) {
  Args a;
  a.Text("share", share).Text("invite", invite).Text("account", account);
  return decode(a, c.args);
}

Status cmdShareLeave(Ctx& c) {
  std::string share, invite, account;
  ELV_TRY(shareArgs(c, share, invite, account));
  return nullResult(c, c.s.core.LeaveShare(share));
}

Status cmdShareRemoveAccess(Ctx& c) {
  std::string share, invite, account;
  ELV_TRY(shareArgs(c, share, invite, account));
  return nullResult(c, c.s.core.RemoveShareAccess(share, account));
}

Status cmdShareRevokeInvite(Ctx& c) {
  std::string share, invite, account;
  ELV_TRY(shareArgs(c, share, invite, account));
  return nullResult(c, c.s.core.RevokeShareInvite(share, invite));
}

Status cmdCopyInvite(Ctx& c) {
  std::string text;
  Wiped wiped{{&text}};
  Args a;
  a.Text("text", text);
  ELV_TRY(decode(a, c.args));
  // An invite has to be pasted somewhere else, so a short clipboard setting is raised: 30 seconds
  // becomes 120, while 300 stays 300.
  return copySecret(c, text, std::max(c.s.core.ClipboardClearSeconds(), kInviteClipboardSeconds));
}

Status cmdScanInviteQR(Ctx& c) {
  ELV_ASSIGN(Frame f, decodeFrame(c.args));
  return putText(c, c.s.core.ScanInviteQR(f.grey, f.width, f.height));
}

// ---- Browser extension ----------------------------------------------------------------------

void putStatuses(Ctx& c, const std::vector<app::BrowserStatus>& list) {
  // An empty list still gives an empty array, so the page can treat the answer as a list in either
  // case.
  c.w.BeginArray();
  for (const auto& s : list) c.w.Write(s.JSON());
  c.w.EndArray();
}

Status cmdBrowserApps(Ctx& c) {
  c.w.BeginArray();
  for (const auto& a : app::BrowserApps(c.s.registry)) c.w.Write(a.JSON());
  c.w.EndArray();
  return Ok();
}

Status cmdBrowserStatus(Ctx& c) {
  putStatuses(c, app::BrowserStatuses(c.s.registry));
  return Ok();
}

Status cmdBrowserInstall(Ctx& c) {
  // The preference is saved first, so nothing is installed if that fails. If the install fails
  // afterwards, the preference stays on.
  ELV_TRY(c.s.core.SetPreferences(std::nullopt, std::nullopt, true, std::nullopt, std::nullopt));
  ELV_ASSIGN(auto list, app::BrowserInstall(c.s.registry));
  putStatuses(c, list);
  return Ok();
}

Status cmdBrowserRemove(Ctx& c) {
  // Integration is turned off before the registration is removed. If the removal fails, the
  // preference is already off.
  ELV_TRY(c.s.core.SetPreferences(std::nullopt, std::nullopt, false, std::nullopt, std::nullopt));
  ELV_TRY(app::BrowserRemove(c.s.registry));
  // The statuses are read again after the removal, so the answer shows the new state.
  putStatuses(c, app::BrowserStatuses(c.s.registry));
  return Ok();
}

Status cmdBrowserOpenStore(Ctx& c) {
  std::string browser;
  Args a;
  a.Text("browser", browser);
  ELV_TRY(decode(a, c.args));
  // Opening the store page turns integration on and installs it first if it is off, so an
  // extension added there finds its registration in place. If either step fails, the store isn't
  // opened.
  if (!c.s.core.BrowserIntegration()) {
    ELV_TRY(c.s.core.SetPreferences(std::nullopt, std::nullopt, true, std::nullopt, std::nullopt));
    ELV_TRY(app::BrowserInstall(c.s.registry));
  }
  return nullResult(c, app::OpenStore(c.s.registry, browser));
}

// ---- Updates --------------------------------------------------------------------------------

Status cmdCheckForUpdate(Ctx& c) {
  // A failed check is an error, while a successful one without a version answers null, so the page
  // can tell the two apart.
  ELV_ASSIGN(auto version, c.s.updates.check(false));
  if (version) {
    c.w.String(*version);
  } else {
    c.w.Null();
  }
  return Ok();
}

Status cmdInstallUpdate(Ctx& c) { return nullResult(c, c.s.updates.Install()); }

// The command table: every command the page can send.
constexpr std::pair<std::string_view, Handler> kCommands[] = {
    // State, lock and preferences
    {"lock", cmdLock},
    {"activity", cmdActivity},
    {"get_state", cmdGetState},
    {"lock_info", cmdLockInfo},
    {"dismiss_notice", cmdDismissNotice},
    {"set_preferences", cmdSetPreferences},
    {"finish_browser_step", cmdFinishBrowserStep},
    {"settings_menu", cmdSettingsMenu},
    {"print_page", cmdPrintPage},
    {"native_drag", cmdNativeDrag},
    // File dialogs
    {"pick_file", cmdPickFile},
    {"pick_backup_folder", cmdPickBackupFolder},
    {"pick_backup_destination", cmdPickBackupDestination},
    // Set-up, unlocking and the master password
    {"vault_create", cmdVaultCreate},
    {"vault_unlock", cmdVaultUnlock},
    {"vault_set_aside", cmdVaultSetAside},
    {"change_master_password", cmdChangeMasterPassword},
    {"suggest_master_passphrase", cmdSuggestMasterPassphrase},
    {"password_strength", cmdPasswordStrength},
    {"biometric_info", cmdBiometricInfo},
    {"biometric_enable", cmdBiometricEnable},
    {"biometric_disable", cmdBiometricDisable},
    {"biometric_unlock", cmdBiometricUnlock},
    // Logins, trash and passkeys
    {"list_entries", cmdListEntries},
    {"get_entry", cmdGetEntry},
    {"save_entry", cmdSaveEntry},
    {"duplicate_entry", cmdDuplicateEntry},
    {"move_entry", cmdMoveEntry},
    {"trash_entry", cmdTrashEntry},
    {"restore_entry", cmdRestoreEntry},
    {"list_trash", cmdListTrash},
    {"empty_trash", cmdEmptyTrash},
    {"copy_field", cmdCopyField},
    {"reveal_password", cmdRevealPassword},
    {"open_website", cmdOpenWebsite},
    {"copy_website", cmdCopyWebsite},
    {"delete_passkey", cmdDeletePasskey},
    {"add_demo_logins", cmdAddDemoLogins},
    // Vaults
    {"create_vault", cmdCreateVault},
    {"rename_vault", cmdRenameVault},
    {"delete_vault", cmdDeleteVault},
    {"restore_deleted_vault", cmdRestoreDeletedVault},
    // Password generator
    {"generate_password", cmdGeneratePassword},
    {"copy_generated", cmdCopyGenerated},
    // Secret Key and Emergency Kit
    {"new_vault_kit", cmdNewVaultKit},
    {"confirm_kit", cmdConfirmKit},
    {"emergency_kit", cmdEmergencyKit},
    {"setup_other_computer", cmdSetupOtherComputer},
    {"protect_begin", cmdProtectBegin},
    {"protect_finish", cmdProtectFinish},
    {"replace_key_begin", cmdReplaceKeyBegin},
    {"replace_key_finish", cmdReplaceKeyFinish},
    {"cancel_pending_key", cmdCancelPendingKey},
    {"secret_key_info", cmdSecretKeyInfo},
    {"check_secret_key", cmdCheckSecretKey},
    {"remove_unprotected_copies", cmdRemoveUnprotectedCopies},
    {"scan_qr", cmdScanQR},
    // Backups and restore
    {"backup_now", cmdBackupNow},
    {"backup_vault", cmdBackupVault},
    {"set_backup_folder", cmdSetBackupFolder},
    {"set_backup_options", cmdSetBackupOptions},
    {"backup_folder_suggestions", cmdBackupFolderSuggestions},
    {"check_backup_file", cmdCheckBackupFile},
    {"preview_restore", cmdPreviewRestore},
    {"restore_vault", cmdRestoreVault},
    {"confirm_restore", cmdConfirmRestore},
    {"cancel_restore", cmdCancelRestore},
    // Import
    {"inspect_file", cmdInspectFile},
    {"preview_mapping", cmdPreviewMapping},
    {"import_review", cmdImportReview},
    {"import_commit", cmdImportCommit},
    {"cancel_pending", cmdCancelPending},
    {"inspect_export", cmdInspectExport},
    {"import_export_commit", cmdImportExportCommit},
    // Device sync and pairing
    {"sync_view", cmdSyncView},
    {"sync_set_options", cmdSyncSetOptions},
    {"sync_remove_device", cmdSyncRemoveDevice},
    {"sync_pair_start", cmdSyncPairStart},
    {"sync_pair_status", cmdSyncPairStatus},
    {"sync_pair_cancel", cmdSyncPairCancel},
    {"sync_join_start", cmdSyncJoinStart},
    {"sync_join_status", cmdSyncJoinStatus},
    {"sync_join_password", cmdSyncJoinPassword},
    {"sync_join_cancel", cmdSyncJoinCancel},
    {"scan_pairing_qr", cmdScanPairingQR},
    // Vault sharing
    {"sharing_view", cmdSharingView},
    {"share_vault", cmdShareVault},
    {"share_accept", cmdShareAccept},
    {"share_leave", cmdShareLeave},
    {"share_remove_access", cmdShareRemoveAccess},
    {"share_revoke_invite", cmdShareRevokeInvite},
    {"copy_invite", cmdCopyInvite},
    {"scan_invite_qr", cmdScanInviteQR},
    // Browser extension
    {"browser_apps", cmdBrowserApps},
    {"browser_status", cmdBrowserStatus},
    {"browser_install", cmdBrowserInstall},
    {"browser_remove", cmdBrowserRemove},
    {"browser_open_store", cmdBrowserOpenStore},
    // Updates
    {"check_for_update", cmdCheckForUpdate},
    {"install_update", cmdInstallUpdate},
};

const std::unordered_map<std::string_view, Handler>& table() {
  // Built once at first use and never freed, so it stays valid while other static objects are
  // destroyed at exit. C++ makes this first initialization thread-safe. The keys are views of
  // string literals, which last as long as the program.
  static const auto* t = [] {
    auto* m = new std::unordered_map<std::string_view, Handler>();
    // emplace keeps the first entry for a name, so a second row with the same name in kCommands
    // would have no effect.
    for (const auto& [name, h] : kCommands) m->emplace(name, h);
    return m;
  }();
  return *t;
}

}  // namespace

std::vector<std::string_view> Bridge::Commands() {
  std::vector<std::string_view> out;
  // Read from the array and not the map, so the names come out in the order of the table.
  for (const auto& [name, h] : kCommands) out.push_back(name);
  return out;
}

// Runs one command from start to finish with its own writer. An unknown name gives the same
// general message as bad arguments.
Result<SecretBytes> Bridge::Invoke(std::string_view name, std::string_view args) {
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) return wrong();
  strictjson::Writer w;
  Ctx c{s_, w, args};
  // A handler's error returns here, so anything it had already written is dropped with the writer.
  ELV_TRY(it->second(c));
  // The answer may contain passwords or keys, so it is finished as SecretBytes and moved out
  // instead of being copied into a plain string.
  auto out = w.FinishSecret();
  if (!out) return wrong();
  return std::move(*out);
}

}  // namespace elvarin::bridge
