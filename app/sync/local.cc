// The local step: where the engine meets the vault, under the core's lock. The open vault
// becomes a snapshot of replicated records and local edits are recorded; received change
// packages are merged and the merged content is written back into the vault; the device records
// update the peer list; one sealed change package per peer is prepared; the state and the sync
// files are saved. Service follow-ups (joining the group, deleting mailbox blobs) are sent after
// the lock is released.
#include <algorithm>
#include <filesystem>

#include "app/sync/content.h"
#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "core/replica/codec.h"
#include "core/replica/vault_content.h"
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

bool sameMeta(const replica::Meta& a, const replica::Meta& b) {
  return a.t == b.t && a.dot == b.dot && a.h == b.h && sameVV(a.vv, b.vv);
}

// Whether a record's value is what the vault holds for its key now.
bool holds(const replica::Snapshot& snap, const std::string& key, const replica::Meta* m) {
  auto it = snap.find(key);
  if (it == snap.end()) return !m || m->h == replica::TombstoneHash();
  return m && replica::Hash(it->second) == m->h;
}

bool contentKind(std::string_view kind) {
  return kind == "e" || kind == "k" || kind == "v" || kind == "s" || kind == "a";
}

// The state that the vault file holds, from the saved state (saved) and the one that a
// write-back led to (next), whose vault file may or may not have been saved before the program
// ended, and after which the user may have saved edits: key by key, the record whose value the
// vault holds; where the vault holds neither's (an edit since), the newer one, so that the edit
// is recorded over it. The vector is what both hold unless every record comes from one of them
// (this device's own changes excepted: it holds all of those it has not dropped).
// Numbers and the clock go on from the higher of the two: none is used twice.
replica::State settleWriteBack(replica::State saved, const replica::State& next, const replica::Snapshot& snap) {
  std::set<std::string> keys;
  for (const auto& [k, m] : saved.records) keys.insert(k);
  for (const auto& [k, m] : next.records) keys.insert(k);
  bool fromSaved = false, fromNext = false;
  for (const auto& key : keys) {
    auto a = saved.records.find(key);
    auto b = next.records.find(key);
    const replica::Meta* ma = a != saved.records.end() ? &a->second : nullptr;
    const replica::Meta* mb = b != next.records.end() ? &b->second : nullptr;
    if (ma && mb && sameMeta(*ma, *mb)) continue;
    bool takeNext;
    if (!contentKind(replica::Kind(key))) {
      takeNext = !ma || (mb && !replica::Covers(ma->vv, mb->vv));
    } else {
      const bool ha = holds(snap, key, ma), hb = holds(snap, key, mb);
      if (ha != hb) {
        takeNext = hb;
      } else {
        takeNext = !ma || (mb && !replica::Covers(ma->vv, mb->vv));
      }
    }
    if (takeNext) {
      fromNext = true;
      if (mb) {
        saved.records[key] = *mb;
      } else {
        saved.records.erase(key);
      }
    } else {
      fromSaved = true;
    }
  }
  replica::VV vv;
  if (fromSaved && fromNext) {
    for (const auto& [d, n] : saved.vv) {
      auto it = next.vv.find(d);
      if (it != next.vv.end()) vv[d] = std::min(n, it->second);
    }
    // Every own change either one holds is among the records taken or was never sent.
    std::uint64_t own = 0;
    for (const replica::VV* v : {static_cast<const replica::VV*>(&saved.vv), &next.vv}) {
      if (auto it = v->find(saved.device); it != v->end()) own = std::max(own, it->second);
    }
    if (own > 0) vv[saved.device] = own;
  } else {
    vv = fromNext ? next.vv : saved.vv;
  }
  saved.vv = std::move(vv);
  saved.seq = std::max(saved.seq, next.seq);
  if (saved.firm || next.firm) saved.firm = std::min(saved.Firm(), next.Firm());
  saved.clock = std::max(saved.clock, next.clock);
  for (const auto& [d, v] : next.peers) saved.peers[d] = replica::Join(saved.peers[d], v);
  return saved;
}

}  // namespace

Result<replica::Content> Sync::contentLocked(vault::Unlocked& v, const Config& cfg, const replica::State& state,
                                             bool shell) {
  ELV_ASSIGN(replica::Content c, SyncContent(core_, v, cfg, shell));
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
  if (child_) {
    // A device that has not yet received the share's content records nothing of its own.
    if (child_->synced()) state.Detect(snap, now);
    return;
  }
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

namespace {

// The vault record carries a key other than the one this device shares the vault with.
bool stoppedElsewhere(vault::Unlocked& v, const replica::VaultView& view) {
  if (view.Key.empty()) return false;
  auto key = v.VaultKey(view.ID);
  if (!key) return false;
  std::string mine = Base64Encode(key->span());
  key->Clear();
  const bool other = mine != view.Key;
  WipeString(mine);
  return other;
}

}  // namespace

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
      auto shared = live.find(view.ID);
      if (shared == live.end()) continue;
      if (shared->second.role == "owner" && !view.Share && stoppedElsewhere(v, view)) {
        // The owner's other device stopped sharing it: a new key and no share. What that device
        // has in the vault is what it holds from now on; keeping this device's copy instead
        // would hide the logins added there since, and the next step would count them as
        // deleted here.
        shares_->StoppedElsewhere(view.ID);
        continue;
      }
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

void Sync::dropCacheLocked() {
  WipeSnapshot(cache_.snap);
  cache_ = Cache{};
}

void Sync::vaultClosedLocked() {
  dropCacheLocked();
  shares_->VaultClosedLocked();
}

namespace {

bool sameEntry(const replica::Entry& r, const vault::Entry& e) {
  return r.id == e.id && r.title == e.title && r.websites == e.websites && r.username == e.username &&
         r.password == e.password && r.notes == e.notes && r.created == e.created && r.modified == e.modified;
}

bool sameRef(const std::optional<replica::VaultRef>& r, const std::optional<vault::VaultRef>& e) {
  if (!r || !e) return !r && !e;
  return r->id == e->id && r->name == e->name && r->in_trash == e->in_trash;
}

bool samePasskey(const replica::Passkey& r, const vault::Passkey& p) {
  return r.id == p.id && r.rp_id == p.rp_id && r.rp_name == p.rp_name && r.user_id == p.user_id &&
         r.user_name == p.user_name && r.user_display_name == p.user_display_name &&
         r.credential_id == p.credential_id && r.public_key == p.public_key && r.private_key == p.private_key &&
         r.alg == p.alg && r.sign_count == p.sign_count && r.created == p.created && r.modified == p.modified &&
         sameRef(r.from, p.from);
}

}  // namespace

// The same snapshot that Extract makes of the whole content, reached from the last one by
// looking at what differs, and the same edits that Detect records: the content without the
// logins and passkeys (vault records, settings, unlock material) is extracted as usual; each
// login, trashed login and passkey is compared with its value in the snapshot and taken over,
// and recorded, only when it changed; those gone from the vault are recorded as gone. The
// records of every unchanged value already carry its hash (the last step left them so).
void Sync::refreshLocked(replica::State& state, replica::Snapshot& snap, const replica::Content& shell,
                         vault::Unlocked& v, Time now, Order& order, bool& orderValid) {
  std::vector<std::string> changed;
  replica::Snapshot fresh = replica::Extract(state, shell, now);
  // The keys of vaults, settings and unlock material come first ("a", "s" and "v" around the
  // "e" and "k" of the items): only those are looked at here.
  for (auto it = snap.begin(); it != snap.end();) {
    std::string_view kind = replica::Kind(it->first);
    if (kind == "e") {
      it = snap.lower_bound("k/");
      continue;
    }
    if (kind == "k") {
      it = snap.lower_bound("l");
      continue;
    }
    if (!fresh.contains(it->first)) {
      it = snap.erase(it);
      orderValid = false;
    } else {
      ++it;
    }
  }
  for (auto& [key, value] : fresh) {
    auto it = snap.find(key);
    if (it == snap.end()) {
      snap.emplace(key, std::move(value));
      changed.push_back(key);
    } else if (!(it->second == value)) {
      it->second = std::move(value);
      changed.push_back(key);
    }
  }
  WipeSnapshot(fresh);

  std::size_t items = 0, matched = 0;
  if (orderValid) {
    items = order.size();
  } else {
    for (auto it = snap.lower_bound("e/"); it != snap.end() && it->first < "l"; ++it) {
      std::string_view kind = replica::Kind(it->first);
      if (kind == "e" || kind == "k") ++items;
    }
  }
  Order next;
  next.reserve(items + 16);
  std::string key;  // one buffer for every key looked up
  auto find = [&](std::size_t i) {
    if (orderValid && i < order.size() && order[i]->first == key) return order[i];
    return snap.find(key);
  };
  auto take = [&](const std::string& k, replica::Value value, bool existed) {
    if (existed) ++matched;
    next.push_back(snap.insert_or_assign(k, std::move(value)).first);
    changed.push_back(k);
  };
  for (const auto& info : vault::Vaults(v)) {
    for (const auto& e : info.data->entries) {
      key.assign("e/").append(e.id);
      auto it = find(next.size());
      const bool existed = it != snap.end();
      if (existed && it->second.entry && !it->second.entry->trashed && it->second.entry->vault == info.id &&
          sameEntry(it->second.entry->entry, e)) {
        ++matched;
        next.push_back(it);
        continue;
      }
      replica::Value val;
      val.entry = replica::EntryValue{info.id, replica::FromVault(e), std::nullopt};
      take(key, std::move(val), existed);
    }
    for (const auto& t : info.data->trash) {
      key.assign("e/").append(t.entry.id);
      auto it = find(next.size());
      const bool existed = it != snap.end();
      if (existed && it->second.entry && it->second.entry->trashed && it->second.entry->vault == info.id &&
          it->second.entry->trashed->deleted == t.deleted && sameRef(it->second.entry->trashed->from, t.from) &&
          sameEntry(it->second.entry->entry, t.entry)) {
        ++matched;
        next.push_back(it);
        continue;
      }
      replica::TrashView tv = replica::FromVault(t);
      replica::Value val;
      val.entry = replica::EntryValue{info.id, std::move(tv.Entry), replica::Trashed{tv.Deleted, tv.From}};
      take(key, std::move(val), existed);
    }
    for (const auto& p : info.data->passkeys) {
      key.assign("k/").append(p.id);
      auto it = find(next.size());
      const bool existed = it != snap.end();
      if (existed && it->second.passkey && it->second.passkey->vault == info.id &&
          samePasskey(it->second.passkey->passkey, p)) {
        ++matched;
        next.push_back(it);
        continue;
      }
      replica::Value val;
      val.passkey = replica::PasskeyValue{info.id, replica::FromVault(p)};
      take(key, std::move(val), existed);
    }
  }
  // Items that left the vault.
  std::vector<std::string> gone;
  if (matched != items) {
    std::set<std::string> present;
    for (const auto& info : vault::Vaults(v)) {
      for (const auto& e : info.data->entries) present.insert("e/" + e.id);
      for (const auto& t : info.data->trash) present.insert("e/" + t.entry.id);
      for (const auto& p : info.data->passkeys) present.insert("k/" + p.id);
    }
    for (const auto& [key, value] : snap) {
      std::string_view kind = replica::Kind(key);
      if ((kind == "e" || kind == "k") && !present.contains(key)) gone.push_back(key);
    }
  }
  for (const auto& key : changed) {
    auto it = snap.find(key);
    if (it == snap.end()) continue;
    auto rec = state.records.find(key);
    if (rec == state.records.end() || replica::Hash(it->second) != rec->second.h) state.Edit(key, now, it->second);
  }
  order = std::move(next);
  orderValid = true;
  for (const auto& key : gone) {
    auto it = snap.find(key);
    if (it != snap.end()) {
      replica::Snapshot one;
      one.emplace(key, std::move(it->second));
      WipeSnapshot(one);
      snap.erase(it);
    }
    auto rec = state.records.find(key);
    if (rec != state.records.end() && rec->second.h != replica::TombstoneHash())
      state.Edit(key, now, replica::Value::Tombstone());
  }
}

void Sync::continueNumbersLocked(replica::State& state, const std::string& me) {
  std::uint64_t top = state.seq;
  auto raise = [&](const replica::VV& vv) {
    if (auto it = vv.find(me); it != vv.end()) top = std::max(top, it->second);
  };
  std::vector<std::string> ids;
  {
    Lock l(mu_);
    for (const auto& [pid, p] : peers_) {
      raise(p.acked);
      ids.push_back(pid);
    }
  }
  for (const auto& pid : ids) {
    if (auto item = files_.Outbox(pid)) raise(item->sender);
  }
  state.seq = top;
  if (resumed_) return;
  resumed_ = true;
  // A start: the state may be a copy put back from earlier, which left off below numbers it
  // used afterwards (and which its peers hold). New changes are numbered from the wall clock
  // on, 1024 numbers a millisecond, above every number a run that started earlier can have
  // reached; the state is saved with the new number before any change made under it leaves
  // this computer, and a start that is killed before then numbers on from a later clock. (A
  // clock so far ahead that the numbers would near the bound every device keeps moves nothing.)
  const std::uint64_t floor = replica::UnixMillis(Now()) * 1024;
  state.Resume(floor < replica::kMaxCounter / 4 ? floor : 0);
  Lock l(mu_);
  firm_ = state.Firm();
  unconfirmed_.clear();
  wholeMailed_.clear();
  heard_.clear();
  wholeSaid_.clear();
  for (const auto& [pid, p] : peers_) {
    if (!p.removed) unconfirmed_.insert(pid);
  }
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
    if (d.removed && !it->second.removed) {
      it->second.removed = true;
      tellRemovedLocked(id);
    }
  }
}

Result<LocalOutcome> Sync::local(const StateCallback* callback) {
  Result<LocalOutcome> out = LocalOutcome{};
  {
    // The sync files the step saves are written once the core's lock is released.
    std::lock_guard core(core_.mu());
    Files::Deferred deferred;
    // A received item set aside: the step runs again without it (each try sets one aside or
    // merges fewer; the bound is only a guard).
    for (int tries = 0; tries < 64; ++tries) {
      out = localLocked(callback);
      if (out || !Is(out.error(), ErrSetAside)) break;
    }
  }
  Status written = files_.Flush();
  if (!written && out) {
    setProblem(Error::Wrap(ErrPlain, "Elvarin couldn’t save the sync settings (%v).", written.error()).message());
    // The merges whose blobs these are may not be on disk yet: they are deleted after a later
    // step has written what is held.
    if (out->joinKey) out->joinKey->Clear();
    Lock l(mu_);
    pendingDelete_.insert(pendingDelete_.end(), out->deleteBlobs.begin(), out->deleteBlobs.end());
    return Fail(std::move(written).error());
  }
  if (out) restoredMarkWritten();
  return out;
}

Result<LocalOutcome> Sync::localLocked(const StateCallback* callback) {
  ++localSteps_;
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
  auto syncKey = child_ ? child_->keyLocked(*v) : vault::SyncKey(*v);
  if (!syncKey) {
    if (child_) child_->endShare(kEndedGone);
    return out;
  }
  KeyGuard key{std::move(*syncKey)};
  const std::string group = syncwire::GroupID(key.key.span());
  const std::string& me = id->ID;

  if (child_ && !cfg.group.empty() && cfg.group != group) {
    // The shared vault has a new key: this share is over here.
    child_->endShare(kEndedStopped);
    return out;
  }
  if (!cfg.group.empty() && cfg.group != group) {
    {
      Lock l(mu_);
      resetFilesLocked();
      cfg_ = Config{};
      peers_.clear();
    }
    core_.setNoticeLocked(std::string(kDifferentVaultNotice));
    return out;
  }

  replica::State state;
  replica::Snapshot snap;
  Order order;
  bool orderValid = false;
  StateEncoder encoder;
  bool cached = false;
  // The state of a write-back whose vault file may not have been saved, and whether the file
  // that holds it is to go once this step's state is saved.
  std::optional<replica::State> ahead;
  bool dropNext = false;
  if (cache_.valid && cache_.epoch == core_.vaultEpochLocked() && cache_.files == filesGen_.load() &&
      cache_.group == group && cache_.me == me) {
    state = std::move(cache_.state);
    snap = std::move(cache_.snap);
    order = std::move(cache_.order);
    orderValid = cache_.orderValid;
    encoder = std::move(cache_.encoder);
    cached = true;
  }
  dropCacheLocked();
  // Whatever ends this step early, the snapshot's plain texts go with it; a complete step
  // keeps the state and the snapshot for the next one.
  bool keep = false;
  struct SnapGuard {
    replica::Snapshot& s;
    bool& keep;
    ~SnapGuard() {
      if (!keep) WipeSnapshot(s);
    }
  } snapGuard{snap, keep};
  if (!cached) {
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
    auto next = files_.LoadNextState(key.key.span(), me);
    if (next && *next) {
      ahead = std::move(**next);
    } else if (!next && (Is(next.error(), ErrSyncNewer) || Is(next.error(), syncwire::ErrNewerVersion))) {
      Lock l(mu_);
      newer_ = true;
      return Fail(std::move(next).error());
    }
    dropNext = !next || *next;
  }

  const Time now = Now();
  std::string guard;  // the restore whose step this is, when its backup took in nothing
  {
    Lock l(mu_);
    if (restoredUnmerged_) guard = restoredAt_;
  }
  bool rewrite = false;
  const bool refresh = cached && guard.empty() && !child_ && shares_->SharedVaults().empty();
  ELV_ASSIGN(replica::Content content,
             child_ ? child_->contentLocked(*v, state) : contentLocked(*v, cfg, state, refresh));
  if (refresh) {
    refreshLocked(state, snap, content, *v, now, order, orderValid);
  } else {
    WipeSnapshot(snap);
    orderValid = false;
    if (ahead) {
      replica::Snapshot probe = replica::Extract(*ahead, content, now);
      state = settleWriteBack(std::move(state), *ahead, probe);
      WipeSnapshot(probe);
      ahead.reset();
    }
    if (!cached) continueNumbersLocked(state, me);
    snap = replica::Extract(state, content, now);
    if (!guard.empty()) rewrite = GuardRestored(state, snap, now, guard);
    detectLocked(state, snap, now);
  }
  WipeContent(content);
  // This device's own record.
  std::string restoredMark;
  {
    const std::string edB64 = Base64Encode(id->EdPub());
    const std::string member = child_ ? child_->me() : std::string();  // a share's: this person
    std::string restored;  // a backup restored into the vault since the last step
    {
      Lock l(mu_);
      restored = restoredAt_;
    }
    auto devices = state.Devices();
    auto it = devices.find(me);
    if (it == devices.end() || it->second.name != id->Name || it->second.ed25519 != edB64 ||
        it->second.member != member || (!restored.empty() && it->second.restored != restored)) {
      replica::DeviceValue d;
      d.name = id->Name;
      d.ed25519 = edB64;
      d.x25519 = Base64Encode(id->XPub());
      d.added = it != devices.end() ? it->second.added : replica::RFC3339(now);
      d.removed = it != devices.end() && it->second.removed;
      d.member = member;
      d.restored = !restored.empty() ? restored : it != devices.end() ? it->second.restored : std::string();
      state.SetDevice(me, d, now);
    }
    restoredMark = restored;
  }
  {
    Lock l(mu_);
    for (const auto& [pid, p] : peers_) {
      // A peer's whole report replaces what the state took it to hold.
      if (lowered_.erase(pid) > 0 && pid != state.device) {
        state.peers[pid] = p.acked;
      } else {
        state.Acked(pid, p.acked);
      }
    }
  }
  if (callback) ELV_TRY((*callback)(state, now));
  if (child_) child_->beforeInboxLocked(state, key.key.span(), *id, now, out);
  // Peers whose device record this replica does not hold yet: a device paired from here (its
  // record is written once its Welcome was delivered), and a removal made while the vault was
  // locked.
  {
    std::vector<std::pair<std::string, Peer>> list;
    {
      Lock l(mu_);
      for (const auto& kv : peers_) list.push_back(kv);
    }
    if (!list.empty() && !child_) {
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

  // What the Welcome of setting this computer up again carried, merged as a batch from the
  // inviter; the ids of this computer's old keys are then marked removed, so that no device
  // waits for them. The batch is put back unless the state that holds it was saved.
  bool changed = rewrite;
  struct Rejoin {
    Sync& s;
    std::optional<replica::Batch> batch;
    bool saved = false;
    ~Rejoin() {
      if (!batch) return;
      if (!saved) {
        Lock l(s.mu_);
        if (!s.rejoinBatch_) s.rejoinBatch_ = std::move(batch);
        return;
      }
      WipeBatch(*batch);
    }
  } rejoin{*this, std::nullopt};
  std::set<std::string> retire;
  if (!child_) {
    Lock l(mu_);
    if (rejoinBatch_) {
      rejoin.batch = std::move(rejoinBatch_);
      rejoinBatch_.reset();
      retire = retire_;
    }
  }
  if (rejoin.batch) {
    orderValid = false;
    auto res = state.Merge(*rejoin.batch, snap, now);
    changed = res.changed;
    auto devices = state.Devices();
    for (const auto& did : retire) {
      // Never the keys this computer syncs with.
      if (did == me) continue;
      auto d = devices.find(did);
      if (d == devices.end() || d->second.removed) continue;
      replica::DeviceValue r = d->second;
      r.removed = true;
      state.SetDevice(did, r, now);
    }
  }

  // The inbox.
  std::set<std::string> confirmed;  // peers whose batch brought all they hold (see unconfirmed_)
  const auto devicesBefore = state.Devices();
  std::vector<std::string> merged;
  std::vector<std::pair<std::string, std::string>> mergedFrom;  // item names and senders
  const bool oneAtATime = child_ && child_->oneAtATime();
  bool more = false;
  for (auto& [path, item] : files_.Inbox()) {
    std::error_code ec;
    if (child_ && child_->asideItem(item.Name())) {
      std::filesystem::remove(path, ec);
      continue;
    }
    if (oneAtATime && !merged.empty()) {
      more = true;
      break;
    }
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
    orderValid = false;
    if (child_) child_->filterBatchLocked(state, item.from, *batch);
    // A batch that answers this start: made against a base no higher than what this device
    // surely holds of its own, and no older than the last the peer said of itself since this
    // start (a batch that waited in the inbox or on the service is older than that).
    bool answers = false;
    {
      std::uint64_t baseOwn = 0;
      if (auto b = batch->base.find(me); b != batch->base.end()) baseOwn = b->second;
      Lock l(mu_);
      auto known = state.peers.find(item.from);
      answers = unconfirmed_.contains(item.from) && heard_.contains(item.from) && baseOwn <= state.Firm() &&
                (known == state.peers.end() || replica::Covers(replica::SaneCopy(batch->sender), known->second));
    }
    auto res = state.Merge(*batch, snap, now);
    // The peer sent everything it holds beyond what this device surely held: whatever of its
    // own changes this device lost (a data folder put back from an older copy) is back.
    if (res.complete && answers) confirmed.insert(item.from);
    WipeBatch(*batch);
    changed = changed || res.changed;
    merged.push_back(path);
    mergedFrom.emplace_back(item.Name(), item.from);
    out.deleteBlobs.insert(out.deleteBlobs.end(), item.blobs.begin(), item.blobs.end());
    Lock l(mu_);
    needAck_[item.from] = true;
  }

  // A backup restored on another device: what came back from it is explained.
  std::string restoredNotice;
  if (changed) {
    for (const auto& [did, d] : state.Devices()) {
      auto was = devicesBefore.find(did);
      if (did == me || d.restored.empty() || was == devicesBefore.end() || was->second.restored == d.restored)
        continue;
      restoredNotice = RestoredElsewhereNotice(d.name);
      core_.setNoticeLocked(restoredNotice);
    }
  }

  // Write-back. The state it leads to is on disk before the vault file that holds its values, so
  // that a program killed before this step's state is saved does not take them for edits made
  // here when it starts again (they would be stamped with that later time, and win over newer
  // edits of the same logins made on other devices meanwhile).
  if (changed) {
    dropNext = true;
    if (Status st = files_.SaveNextState(key.key.span(), state); !st) {
      setProblemLocked(
          Error::Wrap(ErrPlain, "Elvarin couldn’t apply changes from your other devices (%v). It will try again.", st.error())
              .message());
      return Fail(std::move(st).error());
    }
  }
  if (changed && child_) {
    bool own = false;
    if (Status st = child_->writeBackLocked(snap, &own); !st) {
      // What was merged cannot be saved here: merged again, it would fail again in every round.
      // The item is set aside (or, among several, looked for one at a time) and the step runs
      // again without it.
      if (!own && child_->setAside(mergedFrom, st.error()))
        return Fail(Error::Wrap(ErrSetAside, "%v", std::move(st).error()));
      setProblemLocked(st.error().message());
      return Fail(std::move(st).error());
    }
    v = core_.vaultLocked();
    WipeSnapshot(snap);
    orderValid = false;
    ELV_ASSIGN(replica::Content again, child_->contentLocked(*v, state));
    snap = replica::Extract(state, again, now);
    WipeContent(again);
    detectLocked(state, snap, now);
    core_.wantBackupLocked();
  } else if (changed) {
    replica::Content mc = materializeOwn(*v, snap);
    auto applied = ApplyContent(*v, mc.Vaults, mc.Unlock);
    std::map<std::string, std::string> settings = mc.Settings;
    WipeContent(mc);
    Status saved = applied ? Status{} : Fail(applied.error());
    if (applied) {
      if (writePoint_) saved = writePoint_("vault", false);
      if (saved) {
        saved = applied->unlock_changed ? vault::SaveAdopted(core_.Store(), applied->bytes)
                                        : core_.Store().SaveBytesWithFault(applied->bytes, vault::FaultPoint::kNone);
      }
      if (saved && writePoint_) (void)writePoint_("vault", true);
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
      core_.setNoticeLocked(restoredNotice.empty() ? std::string(kUnlockChangedNotice)
                                                   : restoredNotice + " " + std::string(kUnlockChangedNotice));
      (void)core_.disableBiometricLocked();
    }
    // What the write-back normalised becomes local edits.
    WipeSnapshot(snap);
    orderValid = false;
    ELV_ASSIGN(replica::Content again, contentLocked(*v, cfg, state, false));
    snap = replica::Extract(state, again, now);
    WipeContent(again);
    detectLocked(state, snap, now);
    core_.wantBackupLocked();
  }

  if (!child_) ELV_TRY(shares_->OwnSharesLocked(state));

  bool ownRemoved = false;
  std::map<std::string, Peer> peers;
  {
    Lock l(mu_);
    if (child_) {
      child_->devicesLocked(state, me);
    } else {
      ownDevicesLocked(state, me, ownRemoved);
    }
    for (auto& [pid, p] : peers_) {
      if (auto a = state.peers.find(pid); a != state.peers.end()) p.acked = replica::Join(p.acked, a->second);
    }
    peers = peers_;
  }
  if (ownRemoved) (void)core_.disableBiometricLocked();

  // Every peer has sent what it holds beyond what this device surely held since its start: the
  // numbers it skipped at the start hide nothing any more.
  std::set<std::string> unconfirmed;
  {
    Lock l(mu_);
    for (const auto& pid : unconfirmed_) {
      auto p = peers_.find(pid);
      if (p != peers_.end() && !p->second.removed && !confirmed.contains(pid)) unconfirmed.insert(pid);
    }
  }
  if (unconfirmed.empty()) state.firm.reset();

  // The state is saved before any outbox made from it: an outbox may leave this computer as soon
  // as it is saved, and a device killed between the two must never start again from a state that
  // lacks changes a peer already has, or it would give their numbers to other changes.
  ELV_TRY(files_.SaveState(key.key.span(), state));
  rejoin.saved = true;
  {
    Lock l(mu_);
    for (const auto& pid : confirmed) unconfirmed_.erase(pid);
    if (unconfirmed.empty()) unconfirmed_.clear();
    firm_ = state.Firm();
  }
  if (!restoredMark.empty()) {
    Lock l(mu_);
    restoredWritten_ = restoredMark;
  }
  if (dropNext) (void)files_.DropNextState();

  // Outboxes. To a peer not yet heard from since this start, the batch says this device holds
  // its own changes only as far as it surely does (see unconfirmed_). The item itself names the
  // whole vector: it tells whether the peer has the batch already, and which numbers it holds.
  const replica::VV held = state.Held();
  for (const auto& [pid, p] : peers) {
    const replica::VV& sent = unconfirmed.contains(pid) ? held : state.vv;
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
    delta.sender = sent;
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

  cache_.valid = true;
  cache_.epoch = core_.vaultEpochLocked();
  cache_.files = filesGen_.load();
  cache_.group = group;
  cache_.me = me;
  cache_.state = std::move(state);
  cache_.snap = std::move(snap);
  cache_.order = std::move(order);
  cache_.orderValid = orderValid;
  cache_.encoder = std::move(encoder);
  keep = true;
  const replica::State& saved = cache_.state;
  // Removed once the state that holds their changes is written (a failure leaves a file that
  // the next step merges again, which changes nothing).
  for (const auto& path : merged) (void)files_.RemoveInbox(path);
  if (child_) {
    child_->mergedFine(mergedFrom, more);
    if (more) Kick();
  }

  {
    Lock l(mu_);
    cfg_.vv = saved.vv;
    cfg_.group = group;
    problem_.clear();
    // Set up again, or no device left that knew the old keys.
    if (rejoin.batch) {
      clearSetUpAgainLocked(true);
    } else if (std::none_of(peers_.begin(), peers_.end(), [](const auto& kv) { return !kv.second.removed; })) {
      clearSetUpAgainLocked();
    }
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
  if (!out.joinKey && out.deleteBlobs.empty() && !child_) return Ok();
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
    } else {
      // A refusal (403) is a problem to ask again about, not a removal (see serverStep).
      Lock l(mu_);
      refused_ = Is(joined.error(), syncnet::ErrRemoved);
    }
  }
  if (!out.deleteBlobs.empty()) (void)srv->Delete(out.deleteBlobs);
  if (child_) child_->afterStep(out, *srv);
  return Ok();
}

void Sync::noteEditLocked() {
  // An edit in a shared vault is handed on by the round this wakes, also while this device's
  // own sync is off (the loop runs the shares' rounds then too).
  const bool shared = shares_->NoteEditLocked();
  bool records;
  {
    Lock l(mu_);
    records = cfg_.enabled && !cfg_.removed && id_;
  }
  if (!records) {
    if (shared) Kick();
    return;
  }
  // The files it saves are written by the step the kick below starts, outside the lock.
  Result<LocalOutcome> out = LocalOutcome{};
  {
    Files::Deferred deferred;
    out = localLocked(nullptr);
  }
  if (out) {
    if (out->joinKey) out->joinKey->Clear();
    Lock l(mu_);
    pendingDelete_.insert(pendingDelete_.end(), out->deleteBlobs.begin(), out->deleteBlobs.end());
  }
  Kick();
}

}  // namespace elvarin::app::sync
