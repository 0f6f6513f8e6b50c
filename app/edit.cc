// The one edit path for changes to the open vault, and the operations built on it.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "core/vault/vaults.h"
#include "app/helpers.h"
#include "core/mapping/credential.h"
#include "core/vault/text.h"

namespace elvarin::app {
namespace {

// Tries at an edit on a copy before it goes the ordinary way under the lock.
constexpr int kPreparedAttempts = 3;

std::string stamp(std::chrono::system_clock::time_point t) { return FormatRFC3339(t); }

bool blank(std::string_view s) { return vault::text::TrimSpace(s).empty(); }

// A login as it was before a change, overwritten once the change is saved or put back.
struct KeptEntry {
  // Holds a second plain copy of the login. Copying is barred so that this remains the one copy to
  // overwrite.
  explicit KeptEntry(const vault::Entry& e) : entry(e) {}
  KeptEntry(const KeptEntry&) = delete;
  KeptEntry& operator=(const KeptEntry&) = delete;
  ~KeptEntry() { WipeEntry(entry); }
  vault::Entry entry;
};

// A passkey taken out of the vault, its private key overwritten once it is no longer needed.
struct KeptPasskey {
  // Takes the passkey by value and moves it in, so a caller that moves its own leaves no second
  // copy behind.
  explicit KeptPasskey(vault::Passkey p) : passkey(std::move(p)) {}
  KeptPasskey(const KeptPasskey&) = delete;
  KeptPasskey& operator=(const KeptPasskey&) = delete;
  ~KeptPasskey() { WipeString(passkey.private_key); }
  vault::Passkey passkey;
};

}  // namespace

// ---- The edit path -----------------------------------------------------------------------------

Status Core::withVault(const Edit& edit) {
  std::lock_guard lock(mu_);
  return withVaultLocked(edit);
}

// For callers that already hold mu_. A plain edit can't say how to reverse itself, so the whole
// vault is copied first.
Status Core::withVaultLocked(const Edit& edit) {
  return editLocked([&](vault::Unlocked& v, Undo&) { return edit(v); }, true);
}

// Spares the copy of the whole vault. In return the edit must set its undo before it can fail with
// a change made, and the undo must cover all that it changed.
Status Core::withVaultUndoable(const UndoableEdit& edit) {
  std::lock_guard lock(mu_);
  return editLocked(edit, false);
}

// Runs the edit on the open vault, purges old trash, makes the safety copy if one is due, and
// saves. Any failure on the way puts the vault back. The caller holds mu_ throughout, so nobody
// sees the state in between.
Status Core::editLocked(const UndoableEdit& edit, bool wholeCopy) {
  if (!in_.vault) return Fail(plain(std::string(kLockedText)));
  vault::Unlocked& v = *in_.vault;
  const auto version = v.FileVersion();
  // The vault as it was, put back when any step fails so that memory matches the file: either a
  // copy of all of it, or the edit's own undo with the trash and the save's own changes.
  std::optional<vault::Unlocked> before;
  if (wholeCopy) before = v.Clone();
  Undo undo;
  TrashBefore trash;
  // Taken before the edit, because saving changes this state in the vault object itself.
  vault::Unlocked::WriteState written = v.SaveWriteState();
  auto rollback = [&] {
    if (before) {
      // Overwrites the changed content before the copy replaces it, so its secrets aren't left in
      // released memory. The copy holds everything, so neither the trash list nor the undo is
      // needed.
      WipeVault(v);
      v = std::move(*before);
      return;
    }
    v.RestoreWriteState(std::move(written));
    // Goes backwards through the steps: the purge ran after the edit, so the trash returns before
    // the edit's undo runs.
    for (auto& [data, items] : trash) {
      for (auto& t : data->trash) WipeEntry(t.entry);
      data->trash = std::move(items);
    }
    if (undo) undo(v);
  };
  // After a successful save the old content is no longer needed, and the secrets in it are
  // overwritten.
  auto forget = [&] {
    if (before) WipeVault(*before);
    for (auto& [data, items] : trash) {
      for (auto& t : items) WipeEntry(t.entry);
    }
  };
  // Raised before the edit runs, and so for failed edits too. A prepared edit that copied the
  // vault earlier then sees a different number and starts again.
  ++in_.generation;

  if (auto st = edit(v, undo); !st) {
    rollback();
    return st;
  }
  // With a whole copy at hand the removed trash needn't be recorded separately.
  purgeTrash(v, clockNow(), before ? nullptr : &trash);
  // Has to come before Save, which replaces the older file that the safety copy is made from.
  if (v.FileVersion() > 1) {
    if (auto st = ensureUpgradeBackupLocked(); !st) {
      rollback();
      return Fail(Error::Wrap(ErrPlain,
                              "Elvarin couldn’t keep a copy of your vault before saving it in the new "
                              "format, so the change wasn’t saved (%v).",
                              st.error()));
    }
  }
  if (auto st = store_.Save(v); !st) {
    rollback();
    return st;
  }
  forget();
  // The edit may have raised the file version; the number read at the start shows whether it did.
  if (v.FileVersion() != version) wantBackupLocked();
  if (sync_) sync_->noteEditLocked();
  return Ok();
}

// Runs the edit and the preparation of the file on a copy without holding mu_, then takes the lock
// briefly to swap the copy in. The edit can run up to four times, three on copies and once on the
// open vault, so it must give a proper result when repeated and mustn't count on mu_ being held.
// preparedMu_ is taken before mu_ and admits one prepared edit at a time.
Status Core::withVaultPrepared(const UndoableEdit& edit) {
  std::lock_guard prepared(preparedMu_);
  for (int attempt = 0; attempt < kPreparedAttempts; ++attempt) {
    std::optional<vault::Unlocked> copy;
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      if (!in_.vault) return Fail(plain(std::string(kLockedText)));
      // The safety copy before the first save in a newer format is the ordinary path's to make.
      if (in_.vault->FileVersion() > 1 && !in_.settings.vaults_migrated) break;
      copy = in_.vault->Clone();
      // Read under the same lock as the copy, so the number belongs to exactly this content.
      generation = in_.generation;
    }
    // Overwrites the copy on every way out of this round, early returns and continue included.
    // Once the copy has been swapped in and reset, there is nothing left for it to do.
    struct WipeCopy {
      std::optional<vault::Unlocked>& v;
      ~WipeCopy() {
        if (v) WipeVault(*v);
      }
    } wipeCopy{copy};
    const auto version = copy->FileVersion();
    // The undo is ignored: a failed edit spoils only the copy, which is thrown away.
    Undo unused;
    ELV_TRY(edit(*copy, unused));
    purgeTrash(*copy, clockNow());
    ELV_TRY(store_.Prepare(*copy));

    std::optional<vault::Unlocked> replaced;
    {
      std::lock_guard lock(mu_);
      // The program may have been locked while the copy was being worked on. The prepared file is
      // dropped so that it can't be put in place later.
      if (!in_.vault) {
        store_.DropPrepared();
        return Fail(plain(std::string(kLockedText)));
      }
      // If the copy was made at generation 7 and another edit has since made it 8, putting this
      // file in place would lose that edit.
      if (in_.generation != generation) {
        store_.DropPrepared();
        continue;  // changed meanwhile: start again on the new content
      }
      ++in_.generation;
      ELV_TRY(store_.PutPrepared());  // the open vault is as it was: nothing to put back
      // The file is in place by now, so memory follows it. The old content is moved out to be
      // overwritten after the lock is released.
      replaced = std::move(*in_.vault);
      *in_.vault = std::move(*copy);
      // What was moved from is emptied, so that wipeCopy doesn't touch it.
      copy.reset();
      if (in_.vault->FileVersion() != version) wantBackupLocked();
      if (sync_) sync_->noteEditLocked();
    }
    WipeVault(*replaced);  // the vault as it was, overwritten without the lock
    return Ok();
  }
  // Reached after three overtaken tries or when the safety copy is still due. mu_ is free here,
  // and withVaultUndoable takes it.
  return withVaultUndoable(edit);
}

// Removes trash whose time is up from each vault and tells whether there was any. When removed is
// given, it receives the full trash list of each changed vault from before the purge, for putting
// back.
bool Core::purgeTrash(vault::Unlocked& v, std::chrono::system_clock::time_point now, TrashBefore* removed) {
  bool any = false;
  for (auto& info : vault::Vaults(v)) {
    auto& trash = info.data->trash;
    auto expired = [&](const vault::TrashedEntry& t) {
      auto deleted = ParseRFC3339(t.deleted);
      // The limit is inclusive. A deletion time that can't be parsed counts as not expired, so
      // that item stays in the trash.
      return deleted && now >= *deleted + kTrashLife;
    };
    // Vaults with nothing expired are passed over before any copy of their trash is made.
    if (std::none_of(trash.begin(), trash.end(), expired)) continue;
    any = true;
    if (removed) removed->emplace_back(info.data, trash);
    // Moves the items that stay to the front in their old order: from expired, A, expired, B the
    // list becomes A, B, and the rest is erased. The test against it avoids moving an item onto
    // itself.
    auto keep = trash.begin();
    for (auto it = trash.begin(); it != trash.end(); ++it) {
      if (expired(*it)) {
        WipeString(it->entry.password);
        WipeString(it->entry.notes);
        continue;
      }
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
    trash.erase(keep, trash.end());
  }
  return any;
}

// Makes the safety copy once. The flag is set only after the copy succeeded, so a failed copy is
// tried again at the next save.
Status Core::ensureUpgradeBackupLocked() {
  if (in_.settings.vaults_migrated) return Ok();
  ELV_TRY(store_.BackupBeforeUpgrade());
  in_.settings.vaults_migrated = true;
  return saveSettingsLocked();
}

// ---- Logins ------------------------------------------------------------------------------------

Result<std::string> Core::SaveEntry(const EntryInput& input) {
  // Input is checked before the lock is taken, so a refusal leaves the vault and the file alone. A
  // title of spaces counts as missing, but one website that isn't blank is enough.
  std::string_view title = vault::text::TrimSpace(input.title);
  bool anySite = false;
  for (const auto& w : input.websites) anySite = anySite || !blank(w);
  if (title.empty() && !anySite) return Fail(plain("Give this login a name or a website."));
  // Limits are in bytes, and a value exactly at its limit passes. Websites are counted before the
  // blank ones are left out.
  if (input.title.size() > kMaxTitleBytes || input.username.size() > kMaxUsernameBytes ||
      input.password.size() > kMaxPasswordBytes || input.notes.size() > kMaxNotesBytes ||
      input.websites.size() > kMaxWebsites) {
    return Fail(plain("That entry is too long."));
  }
  std::vector<std::string> websites;
  for (const auto& w : input.websites) {
    auto t = vault::text::TrimSpace(w);
    if (!t.empty()) websites.emplace_back(t);
  }

  std::string resultID;
  auto edit = [&](vault::Unlocked& v, Undo& undo) -> Status {
    std::string now = stamp(clockNow());
    // With no vault given, a new login goes to the main vault; an existing one is found by its id
    // wherever it is and stays there.
    std::string target = input.vault_id ? *input.vault_id : std::string(vault::kMainVaultID);
    auto targetInfo = vault::Vault(v, target);
    if (!targetInfo) return Fail(plain("That vault no longer exists."));
    if (input.id) {
      auto found = vault::FindEntry(v, *input.id);
      if (!found.found()) return Fail(plain("That login no longer exists."));
      vault::Data* data = found.vault.data;
      const auto index = static_cast<std::size_t>(found.index);
      vault::Entry& e = data->entries[index];
      // A move goes through the whole-vault copy (see below); a change in place keeps only the
      // entry as it was.
      if (!input.vault_id) {
        // Set before the first field changes. The old login is held through a shared pointer
        // because KeptEntry can't be copied, and it is overwritten when the undo goes away.
        undo = [data, index, old = std::make_shared<KeptEntry>(e)](vault::Unlocked&) {
          WipeEntry(data->entries[index]);
          data->entries[index] = std::move(old->entry);
        };
      }
      e.title = std::string(title);
      e.websites = websites;
      e.username = input.username;
      e.password = input.password;
      e.notes = input.notes;
      e.modified = now;
      resultID = e.id;
      if (input.vault_id) {
        // The source id is copied before the move, because the comparison after it still needs it.
        // The references to the entry aren't used again once it has moved.
        std::string source = found.vault.id;
        ELV_TRY(vault::MoveEntry(v, resultID, target));
        resultID = reIDAcrossShareLocked(v, source, target, resultID);
      }
      return Ok();
    }
    vault::Entry e;
    e.id = mapping::NewUUID();
    e.title = std::string(title);
    e.websites = websites;
    e.username = input.username;
    e.password = input.password;
    e.notes = input.notes;
    e.created = now;
    e.modified = now;
    resultID = e.id;
    vault::Data* data = targetInfo->data;
    data->entries.push_back(std::move(e));
    // The new login is still the last one when this runs: the purge touches the trash only, and
    // the lock keeps other edits out.
    undo = [data](vault::Unlocked&) {
      WipeEntry(data->entries.back());
      data->entries.pop_back();
    };
    return Ok();
  };
  // Moving a login between vaults may touch several of them: that edit is undone from a copy
  // of the whole vault. Every other save of a login undoes its one change.
  Status st = input.id && input.vault_id ? withVault([&](vault::Unlocked& v) {
    Undo unused;
    return edit(v, unused);
  })
                                         : withVaultUndoable(edit);
  if (!st) return Fail(std::move(st).error());
  return resultID;
}

// Gives a login a new id when it moves into or out of a shared vault, and returns the id it has
// afterwards. A move within one vault, or between two that aren't shared, keeps the id. It must
// run after the move, since it looks for the login in the target vault.
std::string Core::reIDAcrossShareLocked(vault::Unlocked& v, const std::string& sourceVaultID,
                                        const std::string& targetVaultID, const std::string& entryID) {
  if (sourceVaultID == targetVaultID) return entryID;
  auto shared = sync_ ? sync_->sharedVaults() : std::map<std::string, ShareRef>{};
  if (!shared.contains(sourceVaultID) && !shared.contains(targetVaultID)) return entryID;
  auto target = vault::Vault(v, targetVaultID);
  if (!target) return entryID;
  for (auto& e : target->data->entries) {
    if (e.id == entryID) {
      e.id = mapping::NewUUID();
      return e.id;
    }
  }
  // Not found in the target: the id is returned unchanged.
  return entryID;
}

Status Core::TrashEntry(const std::string& id) {
  return withVault([&](vault::Unlocked& v) { return vault::TrashEntry(v, id, stamp(clockNow())); });
}

Status Core::DeletePasskey(const std::string& id) {
  return withVaultUndoable([&](vault::Unlocked& v, Undo& undo) -> Status {
    vault::Place at = vault::FindPasskey(v, id);
    if (!at.found()) return vault::DeletePasskey(v, id);  // its own error
    auto& keys = at.vault.data->passkeys;
    const auto index = static_cast<std::ptrdiff_t>(at.index);
    // Moved out rather than copied, so the private key isn't duplicated. Inserting at the same
    // index in the undo restores the order as well.
    auto kept = std::make_shared<KeptPasskey>(std::move(keys[static_cast<std::size_t>(index)]));
    keys.erase(keys.begin() + index);
    undo = [&keys, index, kept](vault::Unlocked&) { keys.insert(keys.begin() + index, std::move(kept->passkey)); };
    return Ok();
  });
}

Status Core::RestoreEntry(const std::string& id) {
  return withVault([&](vault::Unlocked& v) -> Status {
    ELV_TRY(vault::RestoreEntry(v, id));
    return Ok();
  });
}

Counted Core::EmptyTrash() {
  Counted out;
  out.status = withVault([&](vault::Unlocked& v) -> Status {
    for (auto& info : vault::Vaults(v)) {
      // Counted before the list is cleared, over all vaults.
      out.count += static_cast<std::int64_t>(info.data->trash.size());
      for (auto& t : info.data->trash) {
        WipeString(t.entry.password);
        WipeString(t.entry.notes);
      }
      info.data->trash.clear();
    }
    return Ok();
  });
  return out;
}

// ---- Vaults ------------------------------------------------------------------------------------

Result<std::string> Core::CreateVault(const std::string& name) {
  std::string id;
  auto st = withVault([&](vault::Unlocked& v) -> Status {
    ELV_ASSIGN(id, vault::CreateVault(v, name));
    return Ok();
  });
  // The edit fills in the id before the save, so it is handed out only once the save has
  // succeeded.
  if (!st) return Fail(std::move(st).error());
  return id;
}

Status Core::RenameVault(const std::string& id, const std::string& name) {
  return withVault([&](vault::Unlocked& v) { return vault::RenameVault(v, id, name); });
}

Counted Core::DeleteVault(const std::string& id) {
  Counted out;
  out.status = withVault([&](vault::Unlocked& v) -> Status {
    // Shared vaults are refused before anything changes. The owner is told to stop sharing first,
    // and anyone else to leave the vault; without sync, no vault counts as shared.
    auto shared = sync_ ? sync_->sharedVaults() : std::map<std::string, ShareRef>{};
    if (auto it = shared.find(id); it != shared.end()) {
      auto info = vault::Vault(v, id);
      std::string name = info ? info->name : std::string();
      if (it->second.role == "owner") {
        return Fail(plain("“" + name +
                          "” is shared. Stop sharing it first: remove everyone in Settings › Sharing, then "
                          "delete it."));
      }
      return Fail(plain("“" + name + "” was shared with you. To remove it, leave it in Settings › Sharing."));
    }
    ELV_ASSIGN(int moved, vault::DeleteVault(v, id, stamp(clockNow())));
    // The number comes from vault::DeleteVault and is passed on as the count.
    out.count = moved;
    return Ok();
  });
  return out;
}

Result<RestoredVault> Core::RestoreVault(const std::string& id) {
  RestoredVault out;
  auto st = withVault([&](vault::Unlocked& v) -> Status {
    ELV_ASSIGN(auto restored, vault::RestoreVault(v, id));
    out.id = restored.id;
    out.name = restored.name;
    out.count = restored.entries;
    return Ok();
  });
  if (!st) return Fail(std::move(st).error());
  return out;
}

Status Core::MoveEntry(const std::string& id, const std::string& targetVaultID) {
  return withVault([&](vault::Unlocked& v) -> Status {
    auto found = vault::FindEntry(v, id);
    // Looked up before the move, since afterwards the login would be found in its new vault. A
    // missing login is left to vault::MoveEntry to report.
    std::string source = found.found() ? found.vault.id : std::string();
    ELV_TRY(vault::MoveEntry(v, id, targetVaultID));
    // The new id, if there is one, isn't returned: callers of this method learn only whether the
    // move worked.
    if (found.found()) (void)reIDAcrossShareLocked(v, source, targetVaultID, id);
    return Ok();
  });
}

Result<std::string> Core::DuplicateEntry(const std::string& id, const std::string& targetVaultID) {
  std::string newID;
  auto st = withVault([&](vault::Unlocked& v) -> Status {
    ELV_ASSIGN(newID, vault::DuplicateEntry(v, id, targetVaultID, stamp(clockNow())));
    return Ok();
  });
  if (!st) return Fail(std::move(st).error());
  return newID;
}

}  // namespace elvarin::app
