// What the user sees of device sync and can change: the view with its status line, the three
// switches, removing a paired device, and the lock screen's hint.
#include <algorithm>

#include "app/sync/sync.h"

namespace elvarin::app::sync {

namespace {

constexpr std::string_view kRemovedStatus =
    "This computer was removed from sync on another of your devices. Its logins stay here, but they no longer sync.";
constexpr std::string_view kNewerStatus = "This vault was saved by a newer version of Elvarin. Please update.";
constexpr std::string_view kLonelyStatus = "Set up another computer or phone to start syncing.";
constexpr std::string_view kUnlockStatus = "Unlock Elvarin to finish syncing.";
constexpr std::string_view kUnreachableStatus = "Can’t reach your other devices. Changes will sync when they can.";
constexpr std::string_view kKeysCopiedHere =
    "This data folder’s sync keys were copied from another Elvarin data folder on this computer, so Elvarin made "
    "new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other devices.";
constexpr std::string_view kKeysCopiedElsewhere =
    "This computer’s sync keys were copied from another computer or another Elvarin data folder, so Elvarin made "
    "new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other devices.";
constexpr std::string_view kKeysMissing =
    "This computer’s sync keys are missing, so it no longer syncs with your other devices. Set it up again from "
    "Settings › Sync.";
constexpr std::string_view kNotPeerText = "That device isn’t syncing with this computer.";
constexpr std::string_view kRemoveLockedText =
    "Unlock Elvarin first, so that your other devices also learn that this device was removed.";
constexpr std::string_view kLockHint =
    "Your master password or Secret Key was changed on another of your devices. Until this computer catches up, "
    "unlock it with the master password you used here before. Elvarin will then switch to the new one.";

}  // namespace

std::string Sync::JoinNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  if (names.empty()) return "";
  if (names.size() == 1) return names[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + " and " + names.back();
}

app::SyncView Sync::viewLocked(bool vaultWithSecretKey) {
  app::SyncView v;
  const bool unlocked = core_.vaultLocked() != nullptr;
  v.available = vaultWithSecretKey;
  const bool inboxEmpty = files_.InboxEmpty();
  Lock l(mu_);
  v.enabled = cfg_.enabled;
  v.mailbox = cfg_.mailbox && !cfg_.no_servers;
  v.no_servers = cfg_.no_servers;
  v.removed = cfg_.removed;
  // A computer removed from sync is set up again the same way, keeping its vault.
  v.set_up_again = setUpAgain_ || cfg_.removed;

  // The status line: the first rule that applies.
  std::vector<const std::pair<const std::string, Peer>*> live;
  for (const auto& kv : peers_) {
    if (!kv.second.removed) live.push_back(&kv);
  }
  const Time now = Now();
  auto status = [&](std::string_view text, std::string_view tone) {
    v.status = std::string(text);
    v.tone = std::string(tone);
  };
  if (cfg_.removed) {
    status(kRemovedStatus, "problem");
  } else if (!cfg_.enabled) {
    // off: no status
  } else if (newer_) {
    status(kNewerStatus, "problem");
  } else if (std::string problem = problemLocked(); !problem.empty()) {
    status(problem, "problem");
  } else if (setUpAgain_) {
    switch (keysGone_) {
      case KeysGone::kUnreadable: status(kKeysSetAside, "problem"); break;
      case KeysGone::kCopied: status(kKeysCopied, "problem"); break;
      case KeysGone::kCopiedHere: status(kKeysCopiedHere, "problem"); break;
      case KeysGone::kCopiedElsewhere: status(kKeysCopiedElsewhere, "problem"); break;
      case KeysGone::kMissing: status(kKeysMissing, "problem"); break;
    }
  } else if (!id_ && !live.empty()) {
    // Paired, and no keys to sync with.
    status(kKeysMissing, "problem");
    v.set_up_again = true;
  } else if (live.empty()) {
    status(kLonelyStatus, "waiting");
  } else if (!unlocked && !inboxEmpty) {
    status(kUnlockStatus, "waiting");
  } else {
    std::vector<std::string> behind;
    bool recent = false;
    for (const auto* kv : live) {
      // Behind: the peer lacks something this device holds, or, not yet heard from since this
      // start, holds something this device lacks (a data folder put back from an older copy
      // waits for what the peer sends again).
      if (!replica::Covers(kv->second.acked, cfg_.vv) ||
          (unconfirmed_.contains(kv->first) && !replica::Covers(cfg_.vv, kv->second.acked)))
        behind.push_back(kv->second.name);
      auto r = reached_.find(kv->first);
      if (r != reached_.end() && r->second != Time{} && now - r->second < Times.peer_check) recent = true;
    }
    if (behind.empty()) {
      status("Up to date", "ok");
    } else if (recent || (serverUp_ && !cfg_.no_servers)) {
      status("Waiting for " + JoinNames(behind) + " to come online", "waiting");
    } else {
      status(kUnreachableStatus, "problem");
    }
  }

  if (id_ && (cfg_.enabled || !peers_.empty())) v.devices.push_back(SyncDevice{id_->ID, id_->Name, 0, true});
  const std::size_t first = v.devices.size();
  for (const auto* kv : live) v.devices.push_back(SyncDevice{kv->first, kv->second.name, kv->second.last_seen, false});
  v.paired = !live.empty();
  std::sort(v.devices.begin() + static_cast<std::ptrdiff_t>(first), v.devices.end(),
            [](const SyncDevice& a, const SyncDevice& b) { return a.name < b.name; });
  return v;
}

std::string Sync::lockHint() { return files_.InboxHasUnlock() ? std::string(kLockHint) : std::string(); }

Result<app::SyncView> Sync::SetOptions(const SyncOptions& o) {
  std::vector<std::string> collected;
  Status saved;
  {
    Lock l(mu_);
    if (o.enabled) cfg_.enabled = *o.enabled && !cfg_.removed;
    if (o.no_servers && *o.no_servers != cfg_.no_servers) {
      cfg_.no_servers = *o.no_servers;
      cfg_.joined = false;
      if (cfg_.no_servers) {
        cfg_.mailbox = false;
        cfg_.forget_pending = true;
      } else {
        cfg_.forget_pending = false;
      }
    }
    if (o.mailbox && !cfg_.no_servers && *o.mailbox != cfg_.mailbox) {
      cfg_.mailbox = *o.mailbox;
      if (!cfg_.mailbox) {
        // Each item as last saved, written with the config below.
        Files::Deferred deferred;
        collected = takeUploadsLocked();
      }
    }
    saved = files_.SaveConfig(cfg_, &lastConfig_);
  }
  if (!saved) return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save the sync settings (%v).", saved.error()));
  if (!collected.empty()) {
    spawn([this, collected] {
      if (auto srv = server()) (void)srv->Delete(collected);
    });
  }
  Kick();
  return core_.SyncView();
}

Result<app::SyncView> Sync::RemoveDevice(const std::string& id) {
  // The removal reaches the other devices as a device record, which needs the open vault; while
  // it is locked nothing is changed and the user is told why.
  bool unlocked;
  {
    std::lock_guard core(core_.mu());
    unlocked = core_.vaultLocked() && core_.vaultLocked()->Protected();
  }
  replica::DeviceValue record;
  std::vector<std::string> uploaded;
  bool noServers;
  {
    Lock l(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end() || !id_ || id == id_->ID) return Fail(Error(std::string(kNotPeerText)));
    if (!unlocked && !it->second.removed) return Fail(Error(std::string(kRemoveLockedText)));
    it->second.removed = true;
    tellRemovedLocked(id);
    record.name = it->second.name;
    record.ed25519 = it->second.ed25519;
    record.x25519 = it->second.x25519;
    record.removed = true;
    {
      // The item as last saved; its removal is written with the peer list.
      Files::Deferred deferred;
      if (auto item = files_.Outbox(id)) uploaded = item->uploaded;
      (void)files_.SetOutbox(id, std::nullopt);
    }
    savePeersLocked();
    noServers = cfg_.no_servers;
  }
  // Should the vault lock in between, the local step writes the record of every peer removed
  // here at its next run with the vault open.
  StateCallback write = [&](replica::State& state, Time now) -> Status {
    auto devices = state.Devices();
    if (auto d = devices.find(id); d != devices.end()) record.added = d->second.added;
    record.member.clear();
    state.SetDevice(id, record, now);
    return Ok();
  };
  Status st = localStep(&write);
  if (!noServers) {
    if (auto srv = server()) {
      (void)srv->RemoveDevice(id);
      if (!uploaded.empty()) (void)srv->Delete(uploaded);
    }
  }
  Kick();
  if (!st) return Fail(std::move(st).error());
  return core_.SyncView();
}

}  // namespace elvarin::app::sync
