// What device sync replicates of the open vault and the core's settings, and the way merged
// content comes back: every vault with its key, the trash, the passkeys, four settings and the
// account's unlock material, turned into replicated content and built back into a new vault and
// its file bytes. The caller holds the core's lock for all of it; nothing here takes a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/sync/files.h"
#include "core/replica/content.h"
#include "core/vault/material.h"

namespace elvarin::app::sync {

// The replicated settings' names.
inline constexpr std::string_view kIdleLockSetting = "idle_lock_minutes";
inline constexpr std::string_view kClipboardSetting = "clipboard_clear_seconds";
inline constexpr std::string_view kMailboxSetting = "sync_mailbox";
inline constexpr std::string_view kNoServersSetting = "sync_no_servers";

// The content of the open vault, the core's settings and the sync configuration; with shell,
// the vault views carry no logins, trash or passkeys.
Result<replica::Content> SyncContent(Core& core, vault::Unlocked& v, const Config& cfg, bool shell = false);

replica::VaultView ToReplicaVault(const std::string& id, const std::string& name, const vault::Data& data);
vault::Data ToVaultData(const replica::VaultView& view);

replica::UnlockValue ToUnlockValue(const vault::UnlockMaterial& m);
// One error that names every member that did not decode, one per line.
Result<vault::UnlockMaterial> FromUnlockValue(const replica::UnlockValue& u);

struct Applied {
  vault::Unlocked vault;
  Bytes bytes;  // the new vault file
  bool unlock_changed = false;
};
// Builds the new vault from merged vault views and unlock material on a copy of v (v itself is
// never changed); the bytes are checked to read back as the new vault.
Result<Applied> ApplyContent(const vault::Unlocked& v, const std::vector<replica::VaultView>& views,
                             const std::optional<replica::UnlockValue>& unlock);

// Applies the replicated idle-lock and clipboard settings to the core; true when one changed
// (the settings are then saved).
bool ApplySyncedSettings(Core& core, const std::map<std::string, std::string>& settings);

// Overwrites every text of a content or snapshot that may hold a secret, and empties it.
void WipeContent(replica::Content& c);
void WipeSnapshot(replica::Snapshot& s);
// The same for the values a batch carries (the records stay, their secrets overwritten).
void WipeBatch(replica::Batch& b);

}  // namespace elvarin::app::sync
