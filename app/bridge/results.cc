/*
 * Writes the bridge's answer records as JSON by pushing names and values, in order, onto a Writer
 * that the caller passes in. Each Put overload writes one complete object, so overloads nest: a
 * caller writes a name, then hands the same writer on, as StateView does for its update, backup,
 * sync and sharing parts. A name must be followed by exactly one value before the next name.
 * Absence takes two forms, null under a written name or no name at all, and the page sees the
 * difference.
 */
#include "app/bridge/results.h"

namespace elvarin::bridge {
namespace {

// An empty list still gives [], so a name written just before the call gets its value.
void texts(Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

// For names that must stay in the object: the caller has already written the name, so one value
// has to follow in both branches. A present but empty text gives "" and only an absent one gives
// null.
void optText(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

// A member left out when its text is empty.
void unlessEmpty(Writer& w, std::string_view name, std::string_view value) {
  // Name and value are written under one condition, since a name without a value would break the
  // object.
  if (!value.empty()) w.Name(name).String(value);
}

}  // namespace

// With both texts empty the answer is the bare object {}.
void Put(Writer& w, const app::UnlockResult& r) {
  w.BeginObject();
  unlessEmpty(w, "needs", r.needs);
  unlessEmpty(w, "message", r.message);
  w.EndObject();
}

void Put(Writer& w, const app::LockInfo& r) {
  w.BeginObject();
  w.Name("protected").Bool(r.protected_file);
  w.Name("key").String(r.key);
  w.Name("store_name").String(r.store_name);
  unlessEmpty(w, "sync_hint", r.sync_hint);
  w.Name("biometric_available").Bool(r.biometric_available);
  unlessEmpty(w, "biometric_name", r.biometric_name);
  w.EndObject();
}

void Put(Writer& w, const masterpw::Strength& r) {
  w.BeginObject();
  w.Name("score");
  // Tests whether a score is there, not its size: a score of 0 is written as 0, and null means
  // there is none.
  if (r.score) {
    w.Int(*r.score);
  } else {
    w.Null();
  }
  w.Name("label").String(r.label);
  w.Name("hint").String(r.hint);
  w.Name("ok").Bool(r.ok);
  w.EndObject();
}

void Put(Writer& w, const app::BiometricInfo& r) {
  w.BeginObject();
  w.Name("available").Bool(r.available);
  unlessEmpty(w, "name", r.name);
  w.Name("enabled").Bool(r.enabled);
  unlessEmpty(w, "reason", r.reason);
  w.EndObject();
}

// An estimate for PutList, which adds 2 for the brackets and reserves the sum before it writes.
// The 10 beside kind covers its comma, key, colon and quotes, which Put writes only for a
// non-empty kind.
std::size_t JSONSizeHint(const app::EntrySummary& r) {
  // The keys, quotes, commas and the flag of one summary take at most 91 bytes; the texts a
  // little more than their size, for the few characters that need escapes.
  const std::size_t texts = r.id.size() + r.title.size() + r.site.size() + r.username.size() + r.vault_id.size() +
                            r.vault.size() + (r.kind.empty() ? 0 : r.kind.size() + 10);
  // 96 leaves five bytes over the fixed 91, and a sixteenth of the text is room for escapes. With
  // 160 bytes of text this gives 96 + 160 + 10 = 266, so a list of two such logins reserves 534.
  return 96 + texts + texts / 16;
}

// The keys here are what the fixed size in JSONSizeHint counts; a key added or renamed here needs
// that number worked out again.
void Put(Writer& w, const app::EntrySummary& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("title").String(r.title);
  w.Name("site").String(r.site);
  w.Name("username").String(r.username);
  w.Name("has_password").Bool(r.has_password);
  w.Name("vault_id").String(r.vault_id);
  w.Name("vault").String(r.vault);
  unlessEmpty(w, "kind", r.kind);
  w.EndObject();
}

void Put(Writer& w, const app::TrashSummary& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("title").String(r.title);
  w.Name("site").String(r.site);
  w.Name("websites");
  texts(w, r.websites);
  w.Name("username").String(r.username);
  w.Name("has_password").Bool(r.has_password);
  w.Name("deleted").String(r.deleted);
  w.Name("purge_at").String(r.purge_at);
  w.Name("from_vault").String(r.from_vault);
  w.Name("from_deleted_vault").Bool(r.from_deleted_vault);
  w.Name("restore_to").String(r.restore_to);
  unlessEmpty(w, "deleted_vault_id", r.deleted_vault_id);
  w.EndObject();
}

// Carries has_password as a flag and not the password's text. The three lists are present even
// when empty, while the texts from kind to modified disappear when empty.
void Put(Writer& w, const app::EntryDetail& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("title").String(r.title);
  w.Name("vault_id").String(r.vault_id);
  w.Name("vault").String(r.vault);
  w.Name("websites");
  texts(w, r.websites);
  w.Name("web_hosts");
  texts(w, r.web_hosts);
  w.Name("openable").BeginArray();
  for (bool b : r.openable) w.Bool(b);
  w.EndArray();
  w.Name("username").String(r.username);
  w.Name("notes").String(r.notes);
  w.Name("has_password").Bool(r.has_password);
  unlessEmpty(w, "kind", r.kind);
  unlessEmpty(w, "rp_id", r.rp_id);
  unlessEmpty(w, "rp_name", r.rp_name);
  unlessEmpty(w, "created", r.created);
  unlessEmpty(w, "modified", r.modified);
  w.EndObject();
}

void Put(Writer& w, const app::RestoredVault& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("name").String(r.name);
  w.Name("count").Int(r.count);
  w.EndObject();
}

void Put(Writer& w, const qr::Code& r) {
  w.BeginObject();
  w.Name("size").Int(r.size);
  w.Name("path").String(r.path);
  w.EndObject();
}

// The secret key goes into the writer's buffer as plain text, so the finished JSON is as secret as
// the kit itself.
void Put(Writer& w, const app::EmergencyKit& r, std::optional<std::int64_t> seconds) {
  w.BeginObject();
  w.Name("secret_key").String(r.secret_key.view());
  w.Name("qr");
  Put(w, r.qr);
  w.Name("date").String(r.date);
  // Tests presence, not value: 0 seconds still writes "seconds":0, and the name is missing only
  // when no number was passed.
  if (seconds) w.Name("seconds").Int(*seconds);
  w.EndObject();
}

void Put(Writer& w, const app::ProtectResult& r) {
  w.BeginObject();
  w.Name("backup").String(r.backup);
  w.Name("stored").Bool(r.stored);
  w.EndObject();
}

void Put(Writer& w, const app::SecretKeyInfo& r) {
  w.BeginObject();
  w.Name("protected").Bool(r.is_protected);
  w.Name("on_this_computer").Bool(r.on_this_computer);
  w.Name("store_name").String(r.store_name);
  w.Name("unprotected_copies");
  texts(w, r.unprotected_copies);
  w.Name("folder").String(r.folder);
  w.EndObject();
}

// The two optional texts, last_at and problem, keep their names and turn to null, while last_label
// is a plain text that may be "".
void Put(Writer& w, const app::BackupView& r) {
  w.BeginObject();
  w.Name("daily").Bool(r.daily);
  w.Name("folder").String(r.folder);
  w.Name("folder_label").String(r.folder_label);
  w.Name("folder_kind").String(r.folder_kind);
  w.Name("keep").Uint(r.keep);
  w.Name("keep_max").Uint(r.keep_max);
  w.Name("last_at");
  optText(w, r.last_at);
  w.Name("last_label").String(r.last_label);
  w.Name("problem");
  optText(w, r.problem);
  w.Name("running").Bool(r.running);
  w.Name("overdue").Bool(r.overdue);
  w.EndObject();
}

void Put(Writer& w, const backup::FolderSuggestion& r) {
  w.BeginObject();
  w.Name("name").String(r.name);
  w.Name("path").String(r.path);
  w.Name("kind").String(r.kind);
  w.Name("shows").String(r.shows);
  w.EndObject();
}

void Put(Writer& w, const app::BackupFileInfo& r) {
  w.BeginObject();
  w.Name("file_name").String(r.file_name);
  w.Name("protected").Bool(r.is_protected);
  w.EndObject();
}

void Put(Writer& w, const app::RestorePreview& r) {
  w.BeginObject();
  w.Name("file_name").String(r.file_name);
  w.Name("saved").String(r.saved);
  w.Name("logins").Int(r.logins);
  w.Name("vaults").Int(r.vaults);
  w.Name("has_current").Bool(r.has_current);
  w.Name("current_logins");
  // Null, for no count, stays apart from 0, for a count of no logins.
  if (r.current_logins) {
    w.Int(*r.current_logins);
  } else {
    w.Null();
  }
  w.Name("backup_to").String(r.backup_to);
  // Written only when true, so the page must read a missing keeps_others as false.
  if (r.keeps_others) w.Name("keeps_others").Bool(true);
  unlessEmpty(w, "needs", r.needs);
  unlessEmpty(w, "message", r.message);
  w.EndObject();
}

// Here kept is always named and may be null, but backed_up_to is left out when empty, so the page
// has to test the two differently.
void Put(Writer& w, const app::RestoreResult& r) {
  w.BeginObject();
  w.Name("kept");
  optText(w, r.kept);
  unlessEmpty(w, "backed_up_to", r.backed_up_to);
  unlessEmpty(w, "needs", r.needs);
  unlessEmpty(w, "message", r.message);
  w.EndObject();
}

void Put(Writer& w, const app::SyncView& r) {
  w.BeginObject();
  w.Name("available").Bool(r.available);
  w.Name("enabled").Bool(r.enabled);
  w.Name("paired").Bool(r.paired);
  w.Name("mailbox").Bool(r.mailbox);
  w.Name("no_servers").Bool(r.no_servers);
  w.Name("status").String(r.status);
  w.Name("tone").String(r.tone);
  w.Name("devices").BeginArray();
  // Devices are written in place, in the order of the record. Their last_seen is a number, unlike
  // the times written as text in other records, such as created in an invitation.
  for (const auto& d : r.devices) {
    w.BeginObject();
    w.Name("id").String(d.id);
    w.Name("name").String(d.name);
    w.Name("last_seen").Int(d.last_seen);
    w.Name("this").Bool(d.this_device);
    w.EndObject();
  }
  w.EndArray();
  w.Name("removed").Bool(r.removed);
  w.Name("set_up_again").Bool(r.set_up_again);
  w.EndObject();
}

void Put(Writer& w, const app::PairView& r) {
  w.BeginObject();
  w.Name("state").String(r.state);
  w.Name("qr");
  // The name qr is already out, so a missing code must become null. InviteView differs: there the
  // name itself is left out.
  if (r.qr) {
    Put(w, *r.qr);
  } else {
    w.Null();
  }
  w.Name("code").String(r.code);
  w.Name("secret_key").String(r.secret_key);
  w.Name("seconds").Int(r.seconds);
  w.Name("server").Bool(r.server);
  unlessEmpty(w, "device", r.device);
  unlessEmpty(w, "message", r.message);
  w.EndObject();
}

void Put(Writer& w, const app::JoinView& r) {
  w.BeginObject();
  w.Name("state").String(r.state);
  unlessEmpty(w, "message", r.message);
  unlessEmpty(w, "device", r.device);
  w.EndObject();
}

void Put(Writer& w, const app::InviteView& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("share_id").String(r.share_id);
  w.Name("to").String(r.to);
  w.Name("created").String(r.created);
  w.Name("expires").String(r.expires);
  unlessEmpty(w, "code", r.code);
  // The name is inside the condition, so without a code the object has no qr at all.
  if (r.qr) {
    w.Name("qr");
    Put(w, *r.qr);
  }
  unlessEmpty(w, "message", r.message);
  w.EndObject();
}

void Put(Writer& w, const app::ShareView& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("vault_id").String(r.vault_id);
  w.Name("vault").String(r.vault);
  w.Name("owner").Bool(r.owner);
  w.Name("label").String(r.label);
  w.Name("status").String(r.status);
  w.Name("tone").String(r.tone);
  w.Name("people").BeginArray();
  for (const auto& p : r.people) {
    w.BeginObject();
    w.Name("account").String(p.account);
    w.Name("name").String(p.name);
    w.Name("owner").Bool(p.owner);
    w.Name("devices").Int(p.devices);
    w.Name("last_seen").Int(p.last_seen);
    w.EndObject();
  }
  w.EndArray();
  w.Name("invites");
  // PutList finds the Put for its items because that overload is declared above the template in
  // the header. Argument lookup searches the namespaces of the writer and the record, not this
  // one, so an overload declared further down would not be found.
  PutList(w, r.invites);
  w.EndObject();
}

void Put(Writer& w, const app::SharingView& r) {
  w.BeginObject();
  w.Name("available").Bool(r.available);
  unlessEmpty(w, "reason", r.reason);
  w.Name("my_name").String(r.my_name);
  w.Name("owned");
  PutList(w, r.owned);
  w.Name("with_me");
  PutList(w, r.with_me);
  w.EndObject();
}

// The state text decides which other keys exist. For "available" with version 2.1 and no notes the
// result is {"state":"available","version":"2.1","notes":null}; a state that matches no branch
// gives the state key alone. A new state with data of its own therefore needs a branch here.
void Put(Writer& w, const app::UpdateStatus& r) {
  w.BeginObject();
  w.Name("state").String(r.state);
  if (r.state == "available") {
    w.Name("version").String(r.version);
    w.Name("notes");
    // Notes are a plain text in the record, so emptiness stands for absence, and the page gets
    // null instead of "".
    if (r.notes.empty()) {
      w.Null();
    } else {
      w.String(r.notes);
    }
  } else if (r.state == "installing") {
    w.Name("version").String(r.version);
  } else if (r.state == "up_to_date") {
    w.Name("checked_at").String(r.checked_at);
  } else if (r.state == "failed") {
    w.Name("version").String(r.version);
    w.Name("message").String(r.message);
  }
  w.EndObject();
}

void Put(Writer& w, const app::BrowserActivity& r) {
  w.BeginObject();
  w.Name("action").String(r.action);
  w.Name("title").String(r.title);
  w.Name("site").String(r.site);
  w.Name("browser").String(r.browser);
  w.Name("at").String(r.at);
  w.EndObject();
}

void Put(Writer& w, const app::VaultView& r) {
  w.BeginObject();
  w.Name("id").String(r.id);
  w.Name("name").String(r.name);
  w.Name("count").Int(r.count);
  w.Name("default").Bool(r.is_default);
  unlessEmpty(w, "shared", r.shared);
  unlessEmpty(w, "share_role", r.share_role);
  w.EndObject();
}

// Builds the whole state in one object. The nested records are always written, even when their
// feature is off, so the page can read their keys without first testing for the object.
void Put(Writer& w, const app::StateView& r) {
  w.BeginObject();
  w.Name("app_version").String(r.app_version);
  w.Name("platform").String(r.platform);
  w.Name("onboarded").Bool(r.onboarded);
  w.Name("mode").String(r.mode);
  w.Name("lock").String(r.lock);
  w.Name("vault_exists").Bool(r.vault_exists);
  w.Name("entry_count").Int(r.entry_count);
  w.Name("trash_count").Int(r.trash_count);
  w.Name("revision").Uint(r.revision);
  w.Name("vaults");
  // No JSONSizeHint takes a vault, so PutList skips the reservation and the buffer grows as
  // needed.
  PutList(w, r.vaults);
  w.Name("idle_lock_minutes").Uint(r.idle_lock_minutes);
  w.Name("clipboard_clear_seconds").Uint(r.clipboard_clear_seconds);
  w.Name("idle_choices").BeginArray();
  for (auto c : r.idle_choices) w.Uint(c);
  w.EndArray();
  w.Name("clipboard_choices").BeginArray();
  for (auto c : r.clipboard_choices) w.Uint(c);
  w.EndArray();
  w.Name("browser_integration").Bool(r.browser_integration);
  w.Name("save_login_prompt").Bool(r.save_login_prompt);
  w.Name("browser_step_done").Bool(r.browser_step_done);
  w.Name("extensions_seen");
  texts(w, r.extensions_seen);
  w.Name("auto_update_check").Bool(r.auto_update_check);
  w.Name("update");
  Put(w, r.update);
  w.Name("last_browser");
  // Null means there is no browser activity to show; the name stays.
  if (r.last_browser) {
    Put(w, *r.last_browser);
  } else {
    w.Null();
  }
  w.Name("notice");
  // An empty notice would arrive as "", which is not the same as null, no notice.
  optText(w, r.notice);
  w.Name("vault_protected").Bool(r.vault_protected);
  w.Name("kit_pending").Bool(r.kit_pending);
  w.Name("secret_store").String(r.secret_store);
  w.Name("biometric_available").Bool(r.biometric_available);
  w.Name("biometric_enabled").Bool(r.biometric_enabled);
  w.Name("biometric_name").String(r.biometric_name);
  w.Name("backups");
  Put(w, r.backups);
  w.Name("sync");
  Put(w, r.sync);
  w.Name("sharing");
  Put(w, r.sharing);
  w.EndObject();
}

}  // namespace elvarin::bridge
