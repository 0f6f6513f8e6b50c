// The local step: where the engine meets the vault, under the core's lock. The open vault
// becomes a snapshot of replicated records and local edits are recorded; received change
// packages are merged and the merged content is written back into the vault; the device records
// update the peer list; one sealed change package per peer is prepared; the state and the sync
// files are saved. Service follow-ups (joining the group, deleting mailbox blobs) are sent after
// the lock is released.
#include <algorithm>
#include <filesystem>

#include "app/sync/content.h"
#include "app/sync/sync.h"
#include "core/replica/codec.h"
#include "core/syncwire/seal.h"
#include "core/vault/adopt_copy.h"
#include "core/vault/material.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {

namespace {

// A sync key that is overwritten when it goes out of scope.
struct KeyGuard {
  SecretBytes key;
  ~KeyGuard() { key.Clear(); }
};

bool sameVV(const replica::VV& a, const replica::VV& b) { return replica::Covers(a, b) && replica::Covers(b, a); }

}  // namespace

Result<replica::Content> Sync::contentLocked(vault::Unlocked& v, const Config& cfg, const replica::State& state) {
  ELV_ASSIGN(replica::Content c, SyncContent(core_, v, cfg));
  auto live = shares_->SharedVaults();
  std::set<std::string> ended;
  if (!live.empty() || !state.records.empty()) ended = shares_->EndedShares();
  for (auto& view : c.Vaults) {
    if (auto it = live.find(view.ID); it != live.end()) {
      view.Share = replica::ShareRef{it->second.id, it->second.role};
      continue;
    }
    auto rec = state.records.find("v/" + view.ID);
    if (rec != state.records.end() && rec->second.vault && rec->second.vault->share &&
        !ended.contains(rec->second.vault->share->id)) {
      view.Share = rec->second.vault->share;
    }
  }
  return c;
}

void Sync::detectLocked(replica::State& state, const replica::Snapshot& snap, Time now) {
  auto live = shares_->SharedVaults();
  if (live.empty()) {
    state.Detect(snap, now);
    return;
  }
  state.DetectExcept(snap, now, [&](const std::string&, const replica::Value& value) {
    if (value.entry) return live.contains(value.entry->vault);
    if (value.passkey) return live.contains(value.passkey->vault);
    return false;
  });
}

replica::Content Sync::materializeOwn(vault::Unlocked& v, const replica::Snapshot& snap) {
  std::set<std::string> goneShared;
  for (const auto& [key, value] : snap) {
    if (replica::Kind(key) == "v" && value.vault && !value.vault->deleted.empty() && value.vault->share &&
        value.vault->share->role == "member")
      goneShared.insert(key.substr(2));
  }
  replica::Content c;
  if (goneShared.empty()) {
    c = replica::Materialize(snap);
  } else {
    replica::Snapshot copy;
    for (const auto& [key, value] : snap) {
      if (value.entry && goneShared.contains(value.entry->vault)) continue;
      if (value.passkey && goneShared.contains(value.passkey->vault)) continue;
      copy.emplace(key, value);
    }
    c = replica::Materialize(copy);
    WipeSnapshot(copy);
  }
  auto live = shares_->SharedVaults();
  if (!live.empty()) {
    for (auto& view : c.Vaults) {
      if (!live.contains(view.ID)) continue;
      auto info = vault::Vault(v, view.ID);
      if (!info) continue;
      replica::VaultView local = ToReplicaVault(view.ID, view.Name, *info->data);
      view.Entries = std::move(local.Entries);
      view.Trash = std::move(local.Trash);
      view.Passkeys = std::move(local.Passkeys);
    }
  }
  return c;
}

void Sync::setProblemLocked(std::string text) {
  Lock l(mu_);
  problem_ = std::move(text);
}

void Sync::ownDevicesLocked(const replica::State& state, const std::string& me, bool& ownRemoved) {
  ownRemoved = false;
  for (const auto& [id, d] : state.Devices()) {
    if (id == me) {
      if (d.removed) {
        cfg_.removed = true;
        cfg_.enabled = false;
        ownRemoved = true;
      }
      continue;
    }
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      if (d.removed) continue;
      // A device record names a file of the outbox: its id must have the form of a device id
      // and belong to the record's key.
      if (!IDOfKey(id, d.ed25519)) continue;
      Peer p;
      p.ed25519 = d.ed25519;
      p.x25519 = d.x25519;
      if (auto a = state.peers.find(id); a != state.peers.end()) p.acked = a->second;
      it = peers_.emplace(id, std::move(p)).first;
    }
    it->second.name = d.name;
    if (d.removed) it->second.removed = true;
  }
}

Result<LocalOutcome> Sync::local(const StateCallback* callback) {
  std::lock_guard core(core_.mu());
  return localLocked(callback);
}

Result<LocalOutcome> Sync::localLocked(const StateCallback* callback) {
  LocalOutcome out;
  std::shared_ptr<const syncwire::Identity> id;
  Config cfg;
  bool active;
  {
    Lock l(mu_);
    id = id_;
    cfg = cfg_;
    active = cfg.enabled && !cfg.removed;
    inboxDirty_ = false;
  }
  vault::Unlocked* v = core_.vaultLocked();
  if (!v || !v->Protected() || !id || (!active && !callback)) return out;
  auto syncKey = vault::SyncKey(*v);
  if (!syncKey) return out;
  KeyGuard key{std::move(*syncKey)};
  const std::string group = syncwire::GroupID(key.key.span());
  const std::string& me = id->ID;

  if (!cfg.group.empty() && cfg.group != group) {
    {
      Lock l(mu_);
      files_.Reset();
      cfg_ = Config{};
      peers_.clear();
    }
    core_.setNoticeLocked(std::string(kDifferentVaultNotice));
    return out;
  }

  replica::State state;
  auto loaded = files_.LoadState(key.key.span(), me);
  if (!loaded && (Is(loaded.error(), ErrSyncNewer) || Is(loaded.error(), syncwire::ErrNewerVersion))) {
    Lock l(mu_);
    newer_ = true;
    return Fail(std::move(loaded).error());
  }
  if (loaded && *loaded) {
    state = std::move(**loaded);
  } else {
    state.format = 1;
    state.device = me;
    if (auto it = cfg.vv.find(me); it != cfg.vv.end()) state.seq = it->second;
    state.vv = cfg.vv;
  }

  const Time now = Now();
  ELV_ASSIGN(replica::Content content, contentLocked(*v, cfg, state));
  replica::Snapshot snap = replica::Extract(state, content, now);
  WipeContent(content);
  struct SnapGuard {
    replica::Snapshot& s;
    ~SnapGuard() { WipeSnapshot(s); }
  } snapGuard{snap};
  detectLocked(state, snap, now);

  // This device's own record.
  {
    const std::string edB64 = Base64Encode(id->EdPub());
    const std::string member;  // the device engine's records carry no member
    auto devices = state.Devices();
    auto it = devices.find(me);
    if (it == devices.end() || it->second.name != id->Name || it->second.ed25519 != edB64 ||
        it->second.member != member) {
      replica::DeviceValue d;
      d.name = id->Name;
      d.ed25519 = edB64;
      d.x25519 = Base64Encode(id->XPub());
      d.added = it != devices.end() ? it->second.added : replica::RFC3339(now);
      d.removed = it != devices.end() && it->second.removed;
      d.member = member;
      state.SetDevice(me, d, now);
    }
  }
  {
    Lock l(mu_);
    for (const auto& [pid, p] : peers_) state.Acked(pid, p.acked);
  }
  if (callback) ELV_TRY((*callback)(state, now));
  // Peers whose device record this replica does not hold yet: a device paired from here (its
  // record is written once its Welcome was delivered), and a removal made while the vault was
  // locked.
  {
    std::vector<std::pair<std::string, Peer>> list;
    {
      Lock l(mu_);
      for (const auto& kv : peers_) list.push_back(kv);
    }
    if (!list.empty()) {
      auto devices = state.Devices();
      for (const auto& [pid, p] : list) {
        auto d = devices.find(pid);
        const bool have = d != devices.end();
        if (have && (d->second.removed || !p.removed)) continue;
        replica::DeviceValue r;
        r.name = p.name;
        r.ed25519 = p.ed25519;
        r.x25519 = p.x25519;
        r.removed = p.removed;
        r.added = have ? d->second.added : replica::RFC3339(now);
        state.SetDevice(pid, r, now);
      }
    }
  }

  // The inbox.
  bool changed = false;
  std::vector<std::string> merged;
  for (auto& [path, item] : files_.Inbox()) {
    std::error_code ec;
    bool usable;
    {
      Lock l(mu_);
      auto p = peers_.find(item.from);
      usable = p != peers_.end() && !p->second.removed && item.to == me;
    }
    if (!usable) {
      std::filesystem::remove(path, ec);
      continue;
    }
    auto opened = syncwire::OpenInner(key.key.span(), item.from, me, item.inner);
    if (!opened) {
      if (Is(opened.error(), syncwire::ErrNewerVersion)) {
        Lock l(mu_);
        newer_ = true;
      } else {
        std::filesystem::remove(path, ec);
      }
      continue;
    }
    auto batch = replica::DecodeBatch(opened->view());
    opened->Clear();
    if (!batch) {
      std::filesystem::remove(path, ec);
      continue;
    }
    if (batch->format > 1) {
      Lock l(mu_);
      newer_ = true;
      continue;
    }
    if (batch->from != item.from) {
      std::filesystem::remove(path, ec);
      continue;
    }
    auto res = state.Merge(*batch, snap, now);
    for (auto& r : batch->records) {
      if (r.v.entry) {
        WipeString(r.v.entry->entry.password);
        WipeString(r.v.entry->entry.notes);
      }
      if (r.v.unlock) {
        WipeString(r.v.unlock->unlock_key);
        WipeString(r.v.unlock->secret_key);
      }
    }
    changed = changed || res.changed;
    merged.push_back(path);
    out.deleteBlobs.insert(out.deleteBlobs.end(), item.blobs.begin(), item.blobs.end());
    Lock l(mu_);
    needAck_[item.from] = true;
  }

  // Write-back.
  if (changed) {
    replica::Content mc = materializeOwn(*v, snap);
    auto applied = ApplyContent(*v, mc.Vaults, mc.Unlock);
    std::map<std::string, std::string> settings = mc.Settings;
    WipeContent(mc);
    Status saved = applied ? Status{} : Fail(applied.error());
    if (applied) {
      saved = applied->unlock_changed ? vault::SaveAdopted(core_.Store(), applied->bytes)
                                      : core_.Store().SaveBytesWithFault(applied->bytes, vault::FaultPoint::kNone);
      WipeBytes(applied->bytes);
      if (!saved) WipeVault(applied->vault);
    }
    if (!saved) {
      setProblemLocked(
          Error::Wrap(ErrPlain, "Elvarin couldn’t apply changes from your other devices (%v). It will try again.",
                      saved.error())
              .message());
      return Fail(std::move(saved).error());
    }
    const bool unlockChanged = applied->unlock_changed;
    core_.replaceVaultLocked(std::move(applied->vault));
    v = core_.vaultLocked();

    ApplySyncedSettings(core_, settings);
    {
      Lock l(mu_);
      if (auto ns = settings.find(std::string(kNoServersSetting)); ns != settings.end()) {
        const bool on = ns->second == "on";
        if (on != cfg_.no_servers) {
          cfg_.no_servers = on;
          cfg_.joined = false;
          cfg_.forget_pending = on;
          if (on) cfg_.mailbox = false;
        }
      }
      if (auto mb = settings.find(std::string(kMailboxSetting)); mb != settings.end() && !cfg_.no_servers) {
        cfg_.mailbox = mb->second == "on";
      }
      cfg = cfg_;
    }
    if (unlockChanged) {
      if (!v->AccountID().empty() && core_.keyStoredLocked() && core_.secrets()) {
        if (auto sk = v->SecretKey()) {
          SecretString text = sk->String();
          (void)core_.secrets()->Put(v->AccountID(), text.view());
          sk->Wipe();
        }
      }
      core_.setNoticeLocked(std::string(kUnlockChangedNotice));
      (void)core_.disableBiometricLocked();
    }
    // What the write-back normalised becomes local edits.
    WipeSnapshot(snap);
    ELV_ASSIGN(replica::Content again, contentLocked(*v, cfg, state));
    snap = replica::Extract(state, again, now);
    WipeContent(again);
    detectLocked(state, snap, now);
    core_.wantBackupLocked();
  }

  ELV_TRY(shares_->OwnSharesLocked(state));

  bool ownRemoved = false;
  std::map<std::string, Peer> peers;
  {
    Lock l(mu_);
    ownDevicesLocked(state, me, ownRemoved);
    for (auto& [pid, p] : peers_) {
      if (auto a = state.peers.find(pid); a != state.peers.end()) p.acked = replica::Join(p.acked, a->second);
    }
    peers = peers_;
  }
  if (ownRemoved) (void)core_.disableBiometricLocked();

  // Outboxes.
  for (const auto& [pid, p] : peers) {
    const bool done = p.removed || replica::Covers(p.acked, state.vv);
    auto existing = files_.Outbox(pid);
    if (done) {
      if (existing) {
        out.deleteBlobs.insert(out.deleteBlobs.end(), existing->uploaded.begin(), existing->uploaded.end());
        (void)files_.SetOutbox(pid, std::nullopt);
      }
      continue;
    }
    if (existing && sameVV(existing->sender, state.vv) && sameVV(existing->base, p.acked)) continue;
    replica::Batch delta = state.Delta(p.acked, snap);
    const bool unlock = std::any_of(delta.records.begin(), delta.records.end(),
                                    [](const replica::Record& r) { return r.k == "a/unlock"; });
    auto json = replica::EncodeBatch(delta);
    for (auto& r : delta.records) {
      if (r.v.entry) WipeString(r.v.entry->entry.password);
      if (r.v.unlock) WipeString(r.v.unlock->unlock_key), WipeString(r.v.unlock->secret_key);
    }
    if (!json) return Fail(std::move(json).error());
    auto sealed = syncwire::SealInner(key.key.span(), me, pid, json->span());
    json->Clear();
    if (!sealed) return Fail(std::move(sealed).error());
    Item item;
    item.from = me;
    item.to = pid;
    item.base = p.acked;
    item.sender = state.vv;
    item.inner = std::move(*sealed);
    item.unlock = unlock;
    ELV_TRY(files_.SetOutbox(pid, item));
    if (existing) out.deleteBlobs.insert(out.deleteBlobs.end(), existing->uploaded.begin(), existing->uploaded.end());
  }

  ELV_TRY(files_.SaveState(key.key.span(), state));
  for (const auto& path : merged) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }

  {
    Lock l(mu_);
    cfg_.vv = state.vv;
    cfg_.group = group;
    problem_.clear();
    if (cfg_.enabled && !cfg_.joined && !cfg_.no_servers) {
      out.joinKey = syncwire::GroupKey(key.key.span());
      out.joinGroup = group;
    }
    saveConfigLocked();
    savePeersLocked();
  }
  return out;
}

Status Sync::localStep(const StateCallback* callback) {
  ELV_ASSIGN(LocalOutcome out, local(callback));
  {
    Lock l(mu_);
    out.deleteBlobs.insert(out.deleteBlobs.end(), pendingDelete_.begin(), pendingDelete_.end());
    pendingDelete_.clear();
  }
  if (!out.joinKey && out.deleteBlobs.empty()) return Ok();
  bool noServers;
  {
    Lock l(mu_);
    noServers = cfg_.no_servers;
  }
  if (noServers) return Ok();
  auto srv = server();
  if (!srv) return Ok();
  if (out.joinKey) {
    Status joined = srv->Join(out.joinGroup, out.joinKey->span());
    out.joinKey->Clear();
    if (joined) {
      Lock l(mu_);
      cfg_.joined = true;
      saveConfigLocked();
    } else if (Is(joined.error(), syncnet::ErrRemoved)) {
      removedHereNow();
    }
  }
  if (!out.deleteBlobs.empty()) (void)srv->Delete(out.deleteBlobs);
  return Ok();
}

void Sync::noteEditLocked() {
  shares_->NoteEditLocked();
  bool records;
  {
    Lock l(mu_);
    records = cfg_.enabled && !cfg_.removed && id_;
  }
  if (!records) return;
  auto out = localLocked(nullptr);
  if (out) {
    if (out->joinKey) out->joinKey->Clear();
    Lock l(mu_);
    pendingDelete_.insert(pendingDelete_.end(), out->deleteBlobs.begin(), out->deleteBlobs.end());
  }
  Kick();
}

}  // namespace elvarin::app::sync
