// A share's child engine and the device engine's registry of shares: keys, content and
// write-back of one shared vault, members and admission in the local step, the share
// identities of this person's other devices, and finishing shares at the end of a round.
#include "app/sync/share_child.h"

#include <algorithm>
#include <filesystem>

#include "app/helpers.h"
#include "app/records.h"
#include "app/sync/content.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/mapping/credential.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/seal.h"
#include "core/vault/material.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {

namespace fs = std::filesystem;

namespace {

std::string b64(ByteView b) { return Base64Encode(b); }

std::int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool memberActive(const replica::MemberValue& m) { return !m.removed && !m.left; }

std::size_t entryBytes(const replica::Entry& e) {
  std::size_t n = e.id.size() + e.title.size() + e.username.size() + e.password.size() + e.notes.size() +
                  e.created.size() + e.modified.size();
  for (const auto& w : e.websites) n += w.size();
  return n;
}

// The texts of a shared vault's logins and passkeys together.
std::size_t contentBytes(const replica::VaultView& view) {
  std::size_t n = 0;
  for (const auto& e : view.Entries) n += entryBytes(e);
  for (const auto& t : view.Trash) n += entryBytes(t.Entry);
  for (const auto& p : view.Passkeys)
    n += p.id.size() + p.rp_id.size() + p.rp_name.size() + p.user_id.size() + p.user_name.size() +
         p.user_display_name.size() + p.credential_id.size() + p.public_key.size() + p.private_key.size();
  return n;
}

// Whether an entry keeps within what the editor lets anyone save.
bool withinEditorLimits(const replica::Entry& e) {
  return e.title.size() <= kMaxTitleBytes && e.username.size() <= kMaxUsernameBytes &&
         e.password.size() <= kMaxPasswordBytes && e.notes.size() <= kMaxNotesBytes &&
         e.websites.size() <= kMaxWebsites;
}

// How long a closing share goes on telling the devices it removed that they were removed.
constexpr std::chrono::minutes kTellWhileClosing{10};

// Refusals kept at a time: those that came for a member's next step, and an owner's that wait
// to be mailed again.
constexpr std::size_t kMaxRefusalsKept = 16;

// What a person is told when the owner's device refused their claim (the ended reason), after
// the vault's name and what became of it.
std::string refusalText(std::string_view reason) {
  if (reason == kEndedUsed) return syncnet::InviteUsedError().message();
  if (reason == kEndedExpired) return syncnet::InviteGoneError().message();
  return syncnet::InviteCancelledError().message();
}

}  // namespace

// ---- ShareChild ------------------------------------------------------------------------------------

ShareChild::ShareChild(Shares& registry, Sync& parent, ShareConfig cfg)
    : id(cfg.id), vault(cfg.vault), role(cfg.role), reg_(registry), parent_(parent) {
  s_ = std::make_unique<Sync>(parent.core_, registry.files().ShareDir(cfg.id));
  s_->child_ = this;
  info_.cfg = std::move(cfg);
  Sync* p = &parent_;
  s_->NewServer = [p](const syncwire::Identity& ident) { return p->NewServer(ident); };
  s_->Now = [p] { return p->Now(); };
  s_->Times = parent_.Times;
  fromParent();
}

ShareChild::~ShareChild() {
  s_->Halt();
  s_->child_ = nullptr;
}

void ShareChild::fromParent() {
  std::vector<std::string> listen;
  bool lan, mailbox, noServers;
  std::string name;
  {
    Sync::Lock l(parent_.mu_);
    listen = parent_.Listen;
    lan = parent_.LocalNetwork;
    mailbox = parent_.cfg_.mailbox;
    noServers = parent_.cfg_.no_servers;
    name = parent_.id_ ? parent_.id_->Name : parent_.DeviceName;
  }
  Sync::Lock l(s_->mu_);
  s_->Listen = listen;
  s_->LocalNetwork = lan;
  s_->DeviceName = name;
  if (s_->cfg_.mailbox != mailbox || s_->cfg_.no_servers != noServers || !s_->cfg_.enabled) {
    s_->cfg_.mailbox = mailbox;
    s_->cfg_.no_servers = noServers;
    s_->cfg_.enabled = true;
    if (s_->id_) s_->saveConfigLocked();
  }
}

std::optional<SecretBytes> ShareChild::keyLocked(vault::Unlocked& v) {
  auto vk = v.VaultKey(vault);
  if (!vk || vk->size() != 32) return std::nullopt;
  SecretBytes k = syncwire::ShareKey(vk->span(), id);
  vk->Clear();
  return k;
}

Result<replica::Content> ShareChild::contentLocked(vault::Unlocked& v, const replica::State& state) {
  auto info = vault::Vault(v, vault);
  if (!info || vault == "default") return Fail(Error(std::string("That vault no longer exists.")));
  // A name this computer gave the vault because the shared name was taken here ("Family (copy)"
  // beside a "family" of this person's own) is this computer's alone: the share goes on
  // carrying the shared name, so the other person's vault keeps it.
  std::string name = info->name;
  if (auto rec = state.records.find("v/" + vault); rec != state.records.end() && rec->second.vault) {
    const std::string& shared = rec->second.vault->name;
    if (IsLocalVaultName(name, shared)) name = shared;
  }
  replica::Content c;
  c.Vaults.push_back(ToReplicaVault(vault, name, *info->data));
  return c;
}

bool ShareChild::synced() {
  Sync::Lock l(s_->mu_);
  return info_.cfg.synced;
}

std::string ShareChild::me() {
  Sync::Lock l(s_->mu_);
  return info_.cfg.me;
}

ShareConfig ShareChild::config() {
  Sync::Lock l(s_->mu_);
  return info_.cfg;
}

Status ShareChild::saveShareLocked() {
  if (info_.cfg.version < 1) info_.cfg.version = 1;
  return reg_.files().Save(info_.cfg);
}

void ShareChild::endShare(std::string_view reason) {
  Sync::Lock l(s_->mu_);
  if (info_.cfg.End(reason)) (void)saveShareLocked();
}

void ShareChild::markSynced() {
  Sync::Lock l(s_->mu_);
  if (info_.cfg.synced) return;
  info_.cfg.synced = true;
  (void)saveShareLocked();
}

bool ShareChild::hasIdentity() {
  Sync::Lock l(s_->mu_);
  return s_->id_ != nullptr;
}

bool ShareChild::runnable() {
  Sync::Lock l(s_->mu_);
  return s_->id_ && info_.cfg.Runnable();
}

bool ShareChild::leavingLocked() const {
  return info_.leaving || (info_.cfg.role == "member" && info_.cfg.ended == kEndedClosing);
}

void ShareChild::setLeaving() {
  Sync::Lock l(s_->mu_);
  info_.leaving = true;
}

void ShareChild::addPendingRevoke(const std::string& invite) {
  Sync::Lock l(s_->mu_);
  info_.pendingRevoke.push_back(invite);
}

std::map<std::string, replica::ShareDeviceValue> ShareChild::own() {
  Sync::Lock l(s_->mu_);
  return info_.own;
}

void ShareChild::beforeInboxLocked(replica::State& state, ByteView key, const syncwire::Identity& ident, Time now,
                                   LocalOutcome& out) {
  ShareConfig cfg;
  std::map<std::string, replica::ShareDeviceValue> own;
  std::set<std::string> ownRemoved;
  Time lastClaim;
  std::vector<std::string> pending;
  std::vector<std::pair<std::string, Bytes>> refusals;
  bool leaving, withdrawn;
  {
    Sync::Lock l(s_->mu_);
    cfg = info_.cfg;
    own = info_.own;
    ownRemoved = info_.ownRemoved;
    lastClaim = info_.lastClaim;
    leaving = leavingLocked();
    withdrawn = info_.withdrawn;
    pending = std::move(info_.pendingRevoke);
    info_.pendingRevoke.clear();
    refusals = std::move(info_.refusals);
    info_.refusals.clear();
  }
  out.revokeInvites.insert(out.revokeInvites.end(), pending.begin(), pending.end());
  const std::string stamp = FormatRFC3339(now);
  auto devices = state.Devices();
  for (const auto& [dev, val] : own) {
    auto it = devices.find(dev);
    if (it != devices.end() && (it->second.removed || it->second.member != cfg.me || it->second.name == val.name))
      continue;
    replica::DeviceValue d;
    d.name = val.name;
    d.ed25519 = val.ed25519;
    d.x25519 = val.x25519;
    d.added = it != devices.end() && !it->second.added.empty() ? it->second.added : stamp;
    d.member = cfg.me;
    state.SetDevice(dev, d, now);
  }
  for (const auto& dev : ownRemoved) {
    auto it = devices.find(dev);
    if (it == devices.end() || it->second.removed || it->second.member != cfg.me) continue;
    replica::DeviceValue d = it->second;
    d.removed = true;
    state.SetDevice(dev, d, now);
  }
  if (cfg.role == "owner") {
    for (auto& claim : reg_.files().Claims(id)) {
      std::error_code ec;
      auto opened = syncwire::OpenInner(key, claim.from, ident.ID, claim.inner);
      if (!opened) {
        fs::remove(claim.path, ec);
        continue;
      }
      auto msg = DecodeClaim(opened->view());
      opened->Clear();
      if (!msg) {
        fs::remove(claim.path, ec);
        continue;
      }
      ShareSummary sum = Summarize(state, vault);
      const bool withdrawal = !msg->withdraw.empty();
      ClaimCheck check = withdrawal ? CheckWithdrawal(sum, cfg.me, *msg, claim.from)
                                    : CheckClaim(sum, cfg.me, *msg, claim.from, claim.received);
      if (check == ClaimCheck::kUnknownInvite) {
        if (unixSeconds(now) - claim.received > kClaimKeep) fs::remove(claim.path, ec);
        continue;
      }
      fs::remove(claim.path, ec);
      if (check != ClaimCheck::kAdmit) {
        // An invite that can never admit the claimant (cancelled, used by someone else, too
        // late) is answered, so that the person is told instead of waiting for good: the
        // service may hand out an invite that was cancelled. Only the device that proves it
        // holds the invite hears of it.
        const std::string_view reason = withdrawal ? std::string_view() : RefusalReason(check);
        if (reason.empty() || CheckClaimant(sum, cfg.me, msg->invite, *msg, claim.from) != ClaimCheck::kAdmit)
          continue;
        auto x = strictjson::Base64(msg->x25519);
        const std::string json = EncodeRefusal(ShareRefusalMsg{msg->invite, std::string(reason)});
        if (!x || x->size() != 32 || json.empty()) continue;
        auto sealed = syncwire::SealInner(key, ident.ID, msg->device, AsBytes(json));
        if (sealed) out.mailRefusals.push_back(ClaimOut{msg->device, std::move(*x), std::move(*sealed)});
        continue;
      }
      auto revoke = withdrawal ? Withdraw(state, sum, *msg, now) : Admit(state, sum, *msg, now);
      out.revokeInvites.insert(out.revokeInvites.end(), revoke.begin(), revoke.end());
    }
  }
  if (cfg.invite.empty()) return;
  if (state.Members().contains(cfg.me)) {
    Sync::Lock l(s_->mu_);
    info_.cfg.invite.clear();
    info_.cfg.proof.clear();
    info_.cfg.expires.clear();
    (void)saveShareLocked();
    return;
  }
  // An owner's device named in the invite refused the claim: the share ends with its reason.
  if (cfg.role == "member" && !leaving) {
    for (const auto& [from, inner] : refusals) {
      if (std::none_of(cfg.boot.begin(), cfg.boot.end(), [&](const ShareBoot& b) { return b.device == from; }))
        continue;
      auto opened = syncwire::OpenInner(key, from, ident.ID, inner);
      if (!opened) continue;
      auto r = DecodeRefusal(opened->view());
      opened->Clear();
      if (!r || r->invite != cfg.invite) continue;
      if (r->reason != kEndedCancelled && r->reason != kEndedUsed && r->reason != kEndedExpired) continue;
      Sync::Lock l(s_->mu_);
      if (info_.cfg.End(r->reason)) (void)saveShareLocked();
      return;
    }
  }
  // Leaving before admission: the owner's devices are told that the claim is given up (once it
  // is mailed), so that none of them admits this person after all; no further claims.
  if (leaving && withdrawn) return;
  if (!leaving && lastClaim != Time{} && now - lastClaim < std::chrono::hours(1)) return;
  // The claim (or its withdrawal) to each of the owner's devices named in the invite.
  vault::Unlocked* v = s_->core_.vaultLocked();
  auto pub = v ? v->PublicKeys() : std::nullopt;
  ShareClaimMsg m;
  m.invite = cfg.invite;
  m.account = cfg.me;
  if (pub) {
    m.account_ed25519 = b64(pub->ed25519);
    m.account_x25519 = b64(pub->x25519);
  }
  m.device = ident.ID;
  m.name = ident.Name;
  m.ed25519 = b64(ident.EdPub());
  m.x25519 = b64(ident.XPub());
  m.proof = cfg.proof;
  if (leaving) {
    m.withdraw = m.invite;
    m.invite.clear();
  }
  std::string json = EncodeClaim(m);
  if (json.empty()) return;
  for (const auto& boot : cfg.boot) {
    auto x = strictjson::Base64(boot.x25519);
    if (!x || x->size() != 32) continue;
    auto sealed = syncwire::SealInner(key, ident.ID, boot.device, AsBytes(json));
    if (!sealed) continue;
    out.mailClaims.push_back(ClaimOut{boot.device, std::move(*x), std::move(*sealed)});
  }
}

Status ShareChild::writeBackLocked(const replica::Snapshot& snap, bool* own) {
  Core& core = s_->core_;
  vault::Unlocked* v = core.vaultLocked();
  bool ownFault = false;
  if (!own) own = &ownFault;
  *own = true;
  if (!v) return Fail(Error(std::string("Elvarin is locked.")));
  *own = false;
  replica::Content mc = replica::Materialize(snap);
  const replica::VaultView* view = nullptr;
  for (const auto& vv : mc.Vaults)
    if (vv.ID == vault) view = &vv;
  if (!view) {
    WipeContent(mc);
    return Fail(Error(std::string("the shared vault is missing")));
  }
  if (contentBytes(*view) > kMaxShareContentBytes) {
    WipeContent(mc);
    return Fail(Error(std::string(kShareTooLarge)));
  }
  vault::Unlocked copy = v->Clone();
  auto info = vault::Vault(copy, vault);
  if (!info) {
    *own = true;
    copy.Wipe();
    WipeContent(mc);
    return Fail(Error(std::string("That vault no longer exists.")));
  }
  vault::Data data = ToVaultData(*view);
  // A replicated name the vault file would refuse (a line break, too long, the name of another
  // vault here) becomes the first free form of it.
  data.name = view->Name.empty() || view->Name == info->name ? info->data->name
                                                             : FreeVaultName(copy, view->Name, vault);
  data.saved = info->data->saved;
  *info->data = std::move(data);
  WipeContent(mc);
  auto bytes = copy.Bytes();
  Status checked = bytes ? copy.CheckBytes(*bytes) : Status(Fail(bytes.error()));
  if (!checked) {
    copy.Wipe();
    return Fail(Error::Wrap(ErrPlain, "the changes would not save correctly (%v)", checked.error()));
  }
  Status saved = core.Store().SaveBytesWithFault(*bytes, vault::FaultPoint::kNone);
  WipeBytes(*bytes);
  if (!saved) {
    *own = true;
    copy.Wipe();
    return saved;
  }
  core.replaceVaultLocked(std::move(copy));
  markSynced();
  // The device engine sees the new vault at its next step (a renamed vault travels there too).
  parent_.Kick();
  return Ok();
}

void ShareChild::devicesLocked(const replica::State& state, const std::string& own) {
  ShareConfig& cfg = info_.cfg;
  auto members = state.Members();
  for (const auto& [dev, d] : state.Devices()) {
    if (dev == own) {
      if (d.removed && cfg.End(cfg.role == "member" ? kEndedRemoved : kEndedStopped)) (void)saveShareLocked();
      continue;
    }
    bool active = !d.removed;
    if (active && !d.member.empty()) {
      auto m = members.find(d.member);
      active = m == members.end() || memberActive(m->second);
    }
    auto it = s_->peers_.find(dev);
    if (it != s_->peers_.end()) {
      it->second.name = d.name;
      if (!active && !it->second.removed) {
        it->second.removed = true;
        s_->tellRemovedLocked(dev);
      }
      continue;
    }
    if (!active || !IDOfKey(dev, d.ed25519)) continue;
    Peer p;
    p.name = d.name;
    p.ed25519 = d.ed25519;
    p.x25519 = d.x25519;
    if (auto a = state.peers.find(dev); a != state.peers.end()) p.acked = a->second;
    s_->peers_.emplace(dev, std::move(p));
  }
  auto devices = state.Devices();
  for (const auto& b : cfg.boot) {
    if (devices.contains(b.device) || s_->peers_.contains(b.device) || !IDOfKey(b.device, b.ed25519)) continue;
    Peer p;
    p.name = b.name;
    p.ed25519 = b.ed25519;
    p.x25519 = b.x25519;
    if (auto a = state.peers.find(b.device); a != state.peers.end()) p.acked = a->second;
    s_->peers_.emplace(b.device, std::move(p));
  }
  auto mine = members.find(cfg.me);
  bool changed = false;
  if (mine != members.end()) {
    const auto& m = mine->second;
    if (m.role == "member" && m.removed) changed = cfg.End(kEndedRemoved);
    else if (m.role == "member" && m.left && !info_.leaving) changed = cfg.End(kEndedGone);
    else if (m.role == "owner" && (m.removed || m.left)) changed = cfg.End(kEndedStopped);
    else if (m.role == "owner") {
      bool someLeft = false, someActive = false;
      for (const auto& [acct, o] : members) {
        if (acct == cfg.me || o.role == "owner") continue;
        if (o.left) someLeft = true;
        if (memberActive(o)) someActive = true;
      }
      if (someLeft && !someActive) changed = cfg.End(kEndedLeft);
    }
  }
  if (changed) (void)saveShareLocked();
  info_.sum = Summarize(state, vault);
}

Bytes ShareChild::edLocked(std::string_view device) {
  for (const auto& b : info_.cfg.boot) {
    if (b.device == device) {
      auto k = strictjson::Base64(b.ed25519);
      return k ? *k : Bytes{};
    }
  }
  if (auto p = s_->presence_.find(std::string(device)); p != s_->presence_.end()) {
    auto k = strictjson::Base64(p->second.ed25519);
    if (k && k->size() == 32 && syncwire::DeviceID(*k) == device) return *k;
  }
  return {};
}

bool ShareChild::claimArrived(const std::string& sender, ByteView claim) {
  if (role != "owner") return false;
  return reg_.files().AddClaim(id, sender, claim, unixSeconds(s_->Now())).has_value();
}

bool ShareChild::refusalArrived(const std::string& sender, ByteView refusal) {
  if (role != "member") return false;
  Sync::Lock l(s_->mu_);
  if (info_.cfg.invite.empty() || info_.refusals.size() >= kMaxRefusalsKept) return false;
  info_.refusals.emplace_back(sender, Bytes(refusal.begin(), refusal.end()));
  return true;
}

bool ShareChild::expectsClaimLocked(Time now) const {
  if (role != "owner" || !info_.sum) return false;
  for (const auto& [iid, inv] : info_.sum->invites)
    if (InviteOpen(inv, now)) return true;
  return false;
}

void ShareChild::afterStep(LocalOutcome& out, syncnet::Server& srv) {
  bool sent = false;
  for (auto& c : out.mailClaims) {
    auto ids = s_->putMail(c.to, c.x, "claim", nullptr, nullptr, nullptr, &c.inner);
    if (ids) sent = true;
  }
  if (sent) {
    Sync::Lock l(s_->mu_);
    // A leaving member's claims are withdrawals (see beforeInboxLocked).
    if (leavingLocked()) info_.withdrawn = true;
    else info_.lastClaim = s_->Now();
  }
  std::vector<ClaimOut> refusals;
  {
    Sync::Lock l(s_->mu_);
    refusals = std::move(info_.pendingRefusals);
    info_.pendingRefusals.clear();
  }
  for (auto& c : out.mailRefusals) refusals.push_back(std::move(c));
  std::vector<ClaimOut> unsent;
  for (auto& c : refusals) {
    if (!s_->putMail(c.to, c.x, "claim_refused", nullptr, nullptr, nullptr, &c.inner)) unsent.push_back(std::move(c));
  }
  if (!unsent.empty()) {
    // Mailed again after the next step; the claimant also claims again (at most hourly), and
    // each claim is answered anew.
    Sync::Lock l(s_->mu_);
    for (auto& c : unsent) {
      if (info_.pendingRefusals.size() < kMaxRefusalsKept) info_.pendingRefusals.push_back(std::move(c));
    }
  }
  std::vector<std::string> failed;
  for (const auto& inv : out.revokeInvites) {
    if (!srv.RevokeInvite(inv)) failed.push_back(inv);
  }
  if (!failed.empty()) {
    Sync::Lock l(s_->mu_);
    info_.pendingRevoke.insert(info_.pendingRevoke.end(), failed.begin(), failed.end());
  }
}

namespace {

// The person (account id) of each device named in the share's device records, and of the
// devices that the sender's batch names as its own person's and this replica does not know yet
// (a new device of that person, announced in the same batch).
struct Persons {
  std::map<std::string, replica::DeviceValue> devices;
  std::map<std::string, std::string> added;
  std::string of(const std::string& dev) const {
    if (auto it = devices.find(dev); it != devices.end()) return it->second.member;
    auto a = added.find(dev);
    return a == added.end() ? std::string() : a->second;
  }
};

}  // namespace

void ShareChild::filterBatchLocked(const replica::State& state, const std::string& sender, replica::Batch& batch) {
  const ShareConfig cfg = config();
  Persons persons{state.Devices(), {}};
  auto ownRecord = [&](const std::string& dev) -> const replica::DeviceValue* {
    for (const auto& r : batch.records)
      if (r.k == "d/" + dev && r.v.device) return &*r.v.device;
    return nullptr;
  };
  // The sender's person: as this replica knows the sender's device; a device it does not know
  // yet (the owner's device that a new member first hears from) as the batch names it.
  std::string author = persons.of(sender);
  if (author.empty() && !persons.devices.contains(sender)) {
    if (const auto* d = ownRecord(sender)) author = d->member;
  }
  if (!author.empty()) {
    for (const auto& r : batch.records) {
      if (!r.k.starts_with("d/") || !r.v.device || r.v.device->member != author) continue;
      std::string dev = r.k.substr(2);
      if (!persons.devices.contains(dev)) persons.added[dev] = author;
    }
  }
  // This person's own devices hand on everything they hold, the other person's changes too
  // (the way a new device of this person first hears of the other person's devices).
  if (!author.empty() && author == cfg.me) return;

  // The other person's device speaks for that person's devices only: changes of this person's
  // devices come from them, and their numbers count only as far as this device holds them.
  // One exception: this device's own changes of logins and passkeys numbered above what it
  // surely holds of its own (its data folder was put back from an older copy, and this person
  // may have no other device that kept them) come back from whoever holds them. They give the
  // sender no say it lacks: it may write any login of the shared vault under its own numbers.
  auto foreign = [&](const std::string& dev) { return author.empty() || persons.of(dev) != author; };
  std::vector<replica::Record> lost;
  if (state.firm) {
    const std::uint64_t firm = state.Firm();
    for (const auto& r : batch.records) {
      const std::string_view kind = replica::Kind(r.k);
      if (r.dot.d == state.device && r.dot.n > firm && (kind == "e" || kind == "k")) lost.push_back(r);
    }
  }
  replica::BoundBatch(batch, state.vv, foreign);
  for (auto& r : lost) {
    r.vv = replica::Cap(r.vv, state.vv, [&](const std::string& d) { return d != batch.from && foreign(d); });
    batch.records.push_back(std::move(r));
  }
  // The other person's logins keep within the editor's limits (a note of many megabytes would
  // make the vault file too large to save here).
  std::erase_if(batch.records, [](const replica::Record& r) {
    return r.v.entry && !withinEditorLimits(r.v.entry->entry);
  });

  if (cfg.role != "owner") return;  // a member takes the owner's word for the share's records
  auto members = state.Members();
  const std::string vaultKey = "v/" + cfg.vault;
  // Records only the owner may write, from the other person's device (the author is the
  // device that sent the batch, never the dot a record carries, which its sender writes).
  std::erase_if(batch.records, [&](const replica::Record& r) {
    const std::string_view k = r.k;
    const bool inv = k.starts_with("i/"), mem = k.starts_with("m/"), dev = k.starts_with("d/");
    // The shared vault itself: a member may rename it but not delete it (the owner's side would
    // have no vault left to write the share's logins into).
    const bool gone = k == vaultKey && r.v.vault && !r.v.vault->deleted.empty();
    if (!inv && !mem && !dev && !gone) return false;
    if (gone || inv || author.empty()) return true;
    if (mem) {
      // A member may only change their own record (leaving): never admit, restore or promote.
      const std::string account(k.substr(2));
      auto cur = members.find(account);
      return account != author || !r.v.member || cur == members.end() || cur->second.removed ||
             r.v.member->role != "member" || cur->second.role != "member" || r.v.member->removed;
    }
    // A member may only name their own devices, and never bring back a removed one.
    if (!r.v.device || r.v.device->member != author) return true;
    auto cur = persons.devices.find(std::string(k.substr(2)));
    return cur != persons.devices.end() &&
           (cur->second.member != author || (cur->second.removed && !r.v.device->removed));
  });
}

replica::VV ShareChild::boundAckLocked(const std::string& peer, const replica::VV& vv) {
  replica::VV sane = replica::SaneCopy(vv);
  static const std::map<std::string, replica::DeviceValue> none;
  const auto& devices = info_.sum ? info_.sum->devices : none;
  auto personOf = [&](const std::string& dev) -> std::string {
    auto it = devices.find(dev);
    return it == devices.end() ? std::string() : it->second.member;
  };
  const std::string person = personOf(peer);
  if (!person.empty() && person == info_.cfg.me) return sane;  // this person's own device
  // What the other person's device has of this person's devices counts as far as this device
  // holds them, which is all it can have sent.
  return replica::Cap(sane, s_->cfg_.vv, [&](const std::string& dev) {
    return dev != peer && (person.empty() || personOf(dev) != person);
  });
}

bool ShareChild::asideItem(const std::string& name) {
  Sync::Lock l(s_->mu_);
  return info_.aside.contains(name);
}

bool ShareChild::oneAtATime() {
  Sync::Lock l(s_->mu_);
  return info_.oneAtATime;
}

bool ShareChild::setAside(const std::vector<std::pair<std::string, std::string>>& merged, const Error& why) {
  if (merged.empty()) return false;
  Sync::Lock l(s_->mu_);
  if (merged.size() > 1) {
    info_.oneAtATime = true;
    return true;
  }
  const auto& [name, from] = merged.front();
  info_.aside.insert(name);
  // Whose changes: the person of the sending device, or this person's own other device.
  std::string who;
  bool own = false;
  const ShareSummary sum = info_.sum.value_or(ShareSummary{});
  if (auto d = sum.devices.find(from); d != sum.devices.end() && d->second.member == info_.cfg.me) {
    own = true;
    who = "your device “" + syncwire::CleanName(d->second.name) + "”";
  } else if (d != sum.devices.end()) {
    const auto* m = sum.Member(d->second.member);
    who = ShownPersonName(m ? m->name : "");
  } else {
    who = role == "member" ? sum.OwnerName() : std::string(kSomeone);
  }
  const std::string_view pattern = own                ? kSetAsideOwnProblem
                                   : role == "owner" ? kSetAsideOwnerProblem
                                                     : kSetAsideMemberProblem;
  std::string text = FillIn(std::string(pattern), {who, why.message(), who});
  info_.asideProblem = std::move(text);
  info_.asideFrom = from;
  return true;
}

void ShareChild::mergedFine(const std::vector<std::pair<std::string, std::string>>& merged, bool more) {
  Sync::Lock l(s_->mu_);
  if (!more) info_.oneAtATime = false;
  for (const auto& [name, from] : merged) {
    if (from == info_.asideFrom) {
      info_.asideProblem.clear();
      info_.asideFrom.clear();
    }
  }
}

bool ShareChild::mayRemoveLocked(const std::string& device) const {
  // A member who is leaving only learns that the other side knows: any device of the share may
  // say so (the vault, and with it the summary, is already gone).
  if (role == "member" && info_.cfg.ended == kEndedClosing) return true;
  if (!info_.sum) return false;
  const ShareSummary& sum = *info_.sum;
  auto d = sum.devices.find(device);
  if (d == sum.devices.end() || d->second.member.empty()) return false;
  const auto* by = sum.Member(d->second.member);
  if (!by || by->role != "owner") return false;
  return role == "member" || d->second.member == info_.cfg.me;
}

void ShareChild::serviceRefused() {
  Sync::Lock l(s_->mu_);
  if (role == "member" && info_.cfg.ended == kEndedClosing) info_.serviceRemoved = true;
}

void ShareChild::serviceRemoved() {
  Sync::Lock l(s_->mu_);
  info_.serviceRemoved = true;
  if (info_.cfg.End(role == "member" ? kEndedRemoved : kEndedStopped)) (void)saveShareLocked();
}

ShareSummary ShareChild::summaryLocked(vault::Unlocked* v) {
  std::shared_ptr<const syncwire::Identity> ident;
  {
    Sync::Lock l(s_->mu_);
    if (info_.sum) return *info_.sum;
    ident = s_->id_;
  }
  ShareSummary sum;
  if (v && ident) {
    if (auto key = keyLocked(*v)) {
      auto st = s_->files_.LoadState(key->span(), ident->ID);
      key->Clear();
      if (st && *st) sum = Summarize(**st, vault);
    }
  }
  Sync::Lock l(s_->mu_);
  info_.sum = sum;
  return sum;
}

std::optional<ShareView> ShareChild::viewLocked(vault::Unlocked& v, std::string& myName, bool& shown) {
  shown = false;
  ShareSummary sum = summaryLocked(&v);
  Sync::Lock l(s_->mu_);
  const ShareConfig cfg = info_.cfg;
  if (!cfg.ended.empty() || !s_->id_) return std::nullopt;
  auto info = vault::Vault(v, cfg.vault);
  if (!info) return std::nullopt;
  const Time now = s_->Now();
  ShareView view;
  view.id = cfg.id;
  view.vault_id = cfg.vault;
  view.vault = info->name;
  view.owner = cfg.role == "owner";
  std::vector<std::string> names;
  for (const auto& [acct, m] : sum.members) {
    if (acct == cfg.me || !memberActive(m)) continue;
    SharePerson p;
    p.account = acct;
    p.name = ShownPersonName(m.name);
    p.owner = m.role == "owner";
    for (const auto& [dev, d] : sum.devices) {
      if (d.member != acct || d.removed) continue;
      ++p.devices;
      if (auto peer = s_->peers_.find(dev); peer != s_->peers_.end())
        p.last_seen = std::max(p.last_seen, peer->second.last_seen);
    }
    names.push_back(p.name);
    view.people.push_back(std::move(p));
  }
  std::vector<std::string> invitees;
  if (view.owner) {
    for (const auto& [iid, inv] : sum.invites) {
      if (!InviteOpen(inv, now)) continue;
      InviteView iv;
      iv.id = iid;
      iv.share_id = cfg.id;
      iv.to = ShownPersonName(inv.to);
      iv.created = inv.created;
      iv.expires = inv.expires;
      invitees.push_back(iv.to);
      view.invites.push_back(std::move(iv));
    }
  }
  if (!view.owner) view.label = "Shared by " + sum.OwnerName();
  else if (!names.empty()) view.label = "Shared with " + Sync::JoinNames(names);
  else if (!invitees.empty()) view.label = "Invite sent to " + Sync::JoinNames(invitees);
  else view.label = "Not shared with anyone yet";
  const std::string problem = s_->problemLocked();
  ShareStatusInput in{&cfg, &sum, s_->newer_, problem.empty() ? info_.asideProblem : problem,
                      &s_->peers_, &s_->cfg_.vv, cfg.me, now};
  in.unconfirmed = &s_->unconfirmed_;
  ShareStatus st = ShareStatusOf(in);
  if (!st.status.empty() && st.tone == "ok") {
    view.status = view.label + " · " + st.status;
    view.tone = st.tone;
  } else if (!st.status.empty()) {
    view.status = st.status;
    view.tone = st.tone;
  } else if (!invitees.empty()) {
    view.status = "Waiting for " + Sync::JoinNames(invitees) + " to accept the invite…";
    view.tone = "waiting";
  }
  if (const auto* m = sum.Member(cfg.me)) myName = m->name;
  shown = true;
  return view;
}

void ShareChild::discard() {
  {
    Sync::Lock r(s_->round_);
    s_->stopNode();
    {
      Sync::Lock l(s_->mu_);
      s_->id_.reset();
      s_->srv_.reset();
    }
    reg_.files().RemoveShare(id);
  }
}

// ---- Shares: the registry ----------------------------------------------------------------------------

Shares* Shares::Of(Core& core) {
  auto* s = dynamic_cast<Sync*>(core.sync());
  return s ? dynamic_cast<Shares*>(s->shares_.get()) : nullptr;
}

namespace {

// The names a vault file is offered for a shared vault of that name, in order of preference.
std::vector<std::string> vaultNameForms(const std::string& name) {
  std::vector<std::string> names{name, name + " (copy)"};
  std::string cleaned = CleanPersonName(name);
  if (!cleaned.empty()) names.insert(names.end(), {cleaned, cleaned + " (copy)"});
  names.push_back("Shared vault");
  for (int i = 2; i < 100; ++i) names.push_back("Shared vault " + std::to_string(i));
  return names;
}

}  // namespace

bool IsLocalVaultName(const std::string& local, const std::string& shared) {
  if (shared.empty() || local == shared) return false;
  auto forms = vaultNameForms(shared);
  return std::find(forms.begin() + 1, forms.end(), local) != forms.end();
}

std::string FreeVaultName(const vault::Unlocked& v, const std::string& name, const std::string& exceptID) {
  for (const auto& n : vaultNameForms(name)) {
    if (auto ok = vault::CheckVaultName(v, n, exceptID)) return *ok;
  }
  return "Shared vault " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

void Shares::Attach(Sync& device) {
  device_ = &device;
  files_.emplace(device.files().Dir());
  std::set<std::string> gone = files_->LoadGone();
  std::string myName = files_->LoadMyName();
  (void)files_->SweepPending(device.Now());
  std::map<std::string, std::shared_ptr<ShareChild>> live, closing;
  for (auto& cfg : files_->Scan()) {
    auto c = newShareSync(cfg);
    if (cfg.ended == kEndedClosing) closing[cfg.id] = c;
    else live[cfg.id] = c;
  }
  std::lock_guard l(shareMu_);
  gone_ = std::move(gone);
  closing_ = std::move(closing);
  myName_ = std::move(myName);
  for (auto& [id, c] : live) {
    // A share the owner stopped elsewhere is waiting to be finished: its vault is theirs alone.
    if (c->config().ended != kEndedStopped) vaults_[c->vault] = ShareRef{c->id, c->role};
    shares_[id] = std::move(c);
  }
}

std::shared_ptr<ShareChild> Shares::newShareSync(const ShareConfig& cfg) {
  return std::make_shared<ShareChild>(*this, *device_, cfg);
}

std::map<std::string, ShareRef> Shares::SharedVaults() {
  std::lock_guard l(shareMu_);
  return vaults_;
}

std::set<std::string> Shares::EndedShares() {
  std::lock_guard l(shareMu_);
  return gone_;
}

void Shares::StoppedElsewhere(const std::string& vaultID) {
  std::shared_ptr<ShareChild> c;
  {
    std::lock_guard l(shareMu_);
    auto v = vaults_.find(vaultID);
    if (v == vaults_.end() || v->second.role != "owner") return;
    if (auto it = shares_.find(v->second.id); it != shares_.end()) c = it->second;
    vaults_.erase(v);
  }
  // The rest (the share's files and devices) goes the way of any stopped share.
  if (c) c->endShare(kEndedStopped);
}

std::vector<std::shared_ptr<ShareChild>> Shares::shareList() {
  std::lock_guard l(shareMu_);
  std::vector<std::shared_ptr<ShareChild>> out;
  for (const auto& [id, c] : shares_) out.push_back(c);
  return out;
}

std::shared_ptr<ShareChild> Shares::shareFor(const std::string& id) {
  std::lock_guard l(shareMu_);
  auto it = shares_.find(id);
  return it == shares_.end() ? nullptr : it->second;
}

bool Shares::isGone(const std::string& id) {
  std::lock_guard l(shareMu_);
  return gone_.contains(id);
}

void Shares::addShare(std::shared_ptr<ShareChild> c) {
  std::lock_guard l(shareMu_);
  vaults_[c->vault] = ShareRef{c->id, c->role};
  shares_[c->id] = std::move(c);
}

void Shares::dropShare(const std::shared_ptr<ShareChild>& c) {
  std::set<std::string> ids;
  {
    std::lock_guard l(shareMu_);
    if (auto it = shares_.find(c->id); it != shares_.end() && it->second == c) {
      shares_.erase(it);
      if (auto v = vaults_.find(c->vault); v != vaults_.end() && v->second.id == c->id) vaults_.erase(v);
    }
    gone_.insert(c->id);
    ids = gone_;
  }
  (void)files_->SaveGone(ids);
}

void Shares::addClosing(std::shared_ptr<ShareChild> c) {
  std::lock_guard l(shareMu_);
  closing_[c->id] = std::move(c);
}

std::vector<std::shared_ptr<ShareChild>> Shares::closingList() {
  std::lock_guard l(shareMu_);
  std::vector<std::shared_ptr<ShareChild>> out;
  for (const auto& [id, c] : closing_) out.push_back(c);
  return out;
}

bool Shares::RoundChildren(Sync& device) {
  (void)device;
  bool ran = false;
  for (auto& c : shareList()) {
    c->fromParent();
    if (c->runnable() && !device_->halted()) {
      ran = c->engine().roundSelf() || ran;
    } else {
      Sync::Lock r(c->engine().round_);
      c->engine().stopNode();
    }
  }
  return finishShares() || ran;
}

bool Shares::ChildrenFast() {
  for (auto& c : shareList()) {
    Sync::Lock l(c->engine().mu_);
    if (c->engine().fastLocked(c->engine().Now())) return true;
  }
  return false;
}

void Shares::VaultClosedLocked() {
  for (auto& c : shareList()) c->engine().dropCacheLocked();
  for (auto& c : closingList()) c->engine().dropCacheLocked();
}

bool Shares::NoteEditLocked() {
  bool recorded = false;
  for (auto& c : shareList()) {
    if (!c->runnable()) continue;
    recorded = true;
    auto out = c->engine().localLocked(nullptr);
    if (out) {
      if (out->joinKey) out->joinKey->Clear();
      Sync::Lock l(c->engine().mu_);
      c->engine().pendingDelete_.insert(c->engine().pendingDelete_.end(), out->deleteBlobs.begin(),
                                        out->deleteBlobs.end());
      c->info_.pendingRevoke.insert(c->info_.pendingRevoke.end(), out->revokeInvites.begin(),
                                    out->revokeInvites.end());
      for (auto& r : out->mailRefusals) {
        if (c->info_.pendingRefusals.size() < kMaxRefusalsKept) c->info_.pendingRefusals.push_back(std::move(r));
      }
    }
  }
  return recorded;
}

void Shares::StopChildren() {
  std::vector<std::shared_ptr<ShareChild>> all = shareList();
  auto closing = closingList();
  all.insert(all.end(), closing.begin(), closing.end());
  for (auto& c : all) {
    Sync::Lock r(c->engine().round_);
    c->engine().stopNode();
  }
}

Status Shares::OwnSharesLocked(replica::State& state) {
  vault::Unlocked* v = core_.vaultLocked();
  if (!v || !device_) return Ok();
  const std::string deviceID = device_->DeviceID();
  for (const auto& [key, meta] : state.records) {
    if (!key.starts_with("v/") || !meta.vault || !meta.vault->share || !meta.vault->deleted.empty()) continue;
    const std::string vaultID = key.substr(2);
    const auto& ref = *meta.vault->share;
    if (!ValidShareID(ref.id) || (ref.role != "owner" && ref.role != "member") || vaultID == "default") continue;
    if (shareFor(ref.id) || isGone(ref.id)) continue;
    if (SharedVaults().contains(vaultID) || !vault::Vault(*v, vaultID)) continue;
    ShareConfig cfg;
    cfg.id = ref.id;
    cfg.vault = vaultID;
    cfg.role = ref.role;
    cfg.me = v->AccountID();
    auto c = newShareSync(cfg);
    if (!c->engine().ensureIdentity()) continue;
    bool ok;
    {
      Sync::Lock l(c->engine().mu_);
      ok = c->saveShareLocked().has_value() && c->engine().files_.SaveConfig(c->engine().cfg_).has_value();
    }
    if (!ok) {
      files_->RemoveShare(cfg.id);
      continue;
    }
    addShare(c);
  }
  std::set<std::string> removedPeers;
  {
    Sync::Lock l(device_->mu_);
    for (const auto& [pid, p] : device_->peers_)
      if (p.removed) removedPeers.insert(pid);
  }
  const Time now = device_->Now();
  for (auto& c : shareList()) {
    std::shared_ptr<const syncwire::Identity> ident;
    {
      Sync::Lock l(c->engine().mu_);
      ident = c->engine().id_;
    }
    if (!ident || deviceID.empty()) continue;
    replica::ShareDeviceValue mine;
    mine.device = ident->ID;
    mine.name = ident->Name;
    mine.ed25519 = b64(ident->EdPub());
    mine.x25519 = b64(ident->XPub());
    state.SetShareDevice(c->id, deviceID, mine, now);
    std::map<std::string, replica::ShareDeviceValue> own;
    std::set<std::string> ownRemoved;
    for (const auto& [dev, val] : state.ShareDevices(c->id)) {
      if (dev == deviceID || val.device == ident->ID) continue;
      if (val.removed || removedPeers.contains(dev)) ownRemoved.insert(val.device);
      else own[val.device] = val;
    }
    Sync::Lock l(c->engine().mu_);
    c->info_.own = std::move(own);
    c->info_.ownRemoved = std::move(ownRemoved);
  }
  return Ok();
}

// ---- Ending ---------------------------------------------------------------------------------------------

namespace {

std::string vaultNameOf(vault::Unlocked& v, const std::string& id, const ShareSummary& sum) {
  if (auto info = vault::Vault(v, id)) return info->name;
  return sum.vault;
}

}  // namespace

bool Shares::finishShares() {
  std::vector<std::shared_ptr<ShareChild>> done;
  {
    std::lock_guard core(core_.mu());
    if (core_.vaultLocked()) {
      for (auto& c : shareList()) {
        std::string ended = c->config().ended;
        if (ended.empty() || ended == kEndedClosing) continue;
        finishLocked(c, ended);
        done.push_back(c);
      }
    }
  }
  for (auto& c : done) closeOrDiscard(c);
  for (auto& c : closingList()) closeOrDiscard(c);
  return !done.empty();
}

std::vector<std::string> Shares::shareDevicesToRemove(const ShareSummary& sum, ShareChild& c) {
  Sync::Lock l(c.engine().mu_);
  if (!c.engine().id_) return {};
  const std::string mine = c.engine().id_->ID;
  std::vector<std::string> out;
  for (const auto& [dev, d] : sum.devices)
    if (dev != mine) out.push_back(dev);
  out.push_back(mine);
  return out;
}

void Shares::finishLocked(const std::shared_ptr<ShareChild>& c, const std::string& reason) {
  // Whether the shared vault's key here still gives the share's group key.
  auto stillKeyedLocked = [](ShareChild& c, vault::Unlocked& v) {
    auto key = c.keyLocked(v);
    if (!key) return false;
    const std::string group = syncwire::GroupID(key->span());
    key->Clear();
    Sync::Lock l(c.engine().mu_);
    return !c.engine().cfg_.group.empty() && c.engine().cfg_.group == group;
  };
  vault::Unlocked* v = core_.vaultLocked();
  ShareSummary sum = c->summaryLocked(v);
  ShareConfig cfg = c->config();
  std::string name = v ? vaultNameOf(*v, cfg.vault, sum) : sum.vault;
  dropShare(c);
  std::vector<std::string> remove;
  const auto* mine = sum.Member(cfg.me);
  if (reason == kEndedGone) {
    if (cfg.role == "member" && !(mine && mine->left) && !name.empty())
      core_.setNoticeLocked(FillIn("“%s” is no longer shared with you.", {name}));
  } else if (reason == kEndedRemoved) {
    bool confirmed, serviceOnly;
    {
      Sync::Lock l(c->engine().mu_);
      serviceOnly = c->info_.serviceRemoved;
      const std::string dev = c->engine().id_ ? c->engine().id_->ID : std::string();
      auto d = sum.devices.find(dev);
      confirmed = (mine && mine->removed) || (d != sum.devices.end() && d->second.removed);
    }
    // Only the share's own records delete its logins; an answer of the service alone leaves
    // them as a private copy. The notice says which of the two happened.
    const bool keep = serviceOnly && !confirmed;
    if (keep) {
      (void)keepCopyLocked(cfg.vault);  // refused: the vault stays as it is
    } else {
      (void)removeVaultLocked(cfg.vault);
    }
    if (mine && mine->left) {
      core_.setNoticeLocked(FillIn(keep ? "You left “%s” on another of your devices. Its logins stay on this computer, "
                                          "in a vault of your own that no longer updates."
                                        : "You left “%s” on another of your devices, so it was removed from this computer.",
                                   {name}));
    } else {
      core_.setNoticeLocked(FillIn(keep ? "%s removed access to “%s”. Its logins stay on this computer, in a vault of "
                                          "your own that no longer updates."
                                        : "%s removed access to “%s”, so it was removed from this computer.",
                                   {sum.OwnerName(), name}));
    }
  } else if (reason == kEndedStopped && cfg.role == "owner" && v && stillKeyedLocked(*c, *v)) {
    // Not the owner's own stop (that gives the vault a new key first, here or on another of the
    // owner's devices): this computer was taken out of the share while the vault's key stays as
    // the share knew it. The owner is told, and the vault gets a new key, so that the other
    // person reads none of its later changes, and the owner's other devices, which take the new
    // key through device sync, end their share of it too instead of handing the vault's share
    // mark back and forth with this one.
    core_.setNoticeLocked(FillIn(std::string(kOwnerShareEndedNotice), {name}));
    (void)rotateVaultKeyLocked(cfg.vault);
    remove = shareDevicesToRemove(sum, *c);
  } else if (reason == kEndedCancelled || reason == kEndedUsed || reason == kEndedExpired) {
    // The owner's device refused this person's claim: nothing of the share ever came, so the
    // vault that the acceptance added goes, unless the person put logins into it meanwhile
    // (those stay, in a vault of their own).
    bool empty = true;
    if (v) {
      if (auto info = vault::Vault(*v, cfg.vault))
        empty = info->data->entries.empty() && info->data->trash.empty() && info->data->passkeys.empty();
    }
    if (empty) {
      (void)removeVaultLocked(cfg.vault);
      core_.setNoticeLocked(FillIn("“%s” was removed from this computer. %s", {name, refusalText(reason)}));
    } else {
      (void)keepCopyLocked(cfg.vault);
      core_.setNoticeLocked(FillIn("“%s” stays on this computer as a vault of your own that no longer updates. %s",
                                   {name, refusalText(reason)}));
    }
  } else if (reason == kEndedLeft) {
    std::vector<std::string> names;
    for (const auto& [acct, m] : sum.members)
      if (acct != cfg.me && m.left) names.push_back(ShownPersonName(m.name));
    core_.setNoticeLocked(FillIn("%s left “%s”. It’s no longer shared.", {Sync::JoinNames(names), name}));
    (void)rotateVaultKeyLocked(cfg.vault);
    remove = shareDevicesToRemove(sum, *c);
  }
  if (!remove.empty()) {
    {
      Sync::Lock l(c->engine().mu_);
      c->info_.cfg.ended = std::string(kEndedClosing);
      c->info_.cfg.remove = remove;
      (void)c->saveShareLocked();
    }
    addClosing(c);
  }
}

void Shares::closeOrDiscard(const std::shared_ptr<ShareChild>& c) {
  // Nothing ends while the engine stops: the closing share is on disk and is taken up again at
  // the next start (a member's left flag may not have been handed on yet).
  if (device_->halted()) return;
  std::vector<std::string> remove;
  bool service, leaving;
  {
    Sync::Lock l(c->engine().mu_);
    remove = c->info_.cfg.remove;
    service = !c->engine().cfg_.no_servers && c->engine().id_;
    leaving = c->role == "member" && c->info_.cfg.ended == kEndedClosing;
  }
  if (leaving && service) {
    // A member who left: the share closes once the left flag has been handed on to the owner's
    // devices (directly or through the mailbox), after a restart too.
    (void)c->engine().roundSelf();
    Sync::Lock l(c->engine().mu_);
    // The owner's side removing this share device from the service also means it has learnt.
    bool handed = c->info_.serviceRemoved || c->info_.withdrawn;
    for (const auto& [pid, p] : c->engine().peers_)
      if (!handed && !p.removed && !replica::Covers(p.acked, c->engine().cfg_.vv)) return;
  }
  if (!leaving) {
    // The devices this share removed believe only the share's own devices about it (a refusal
    // of the service ends nothing there): for a while the share stays to tell them directly,
    // before the service forgets it.
    bool telling;
    {
      Sync::Lock l(c->engine().mu_);
      const Time now = c->engine().Now();
      if (c->info_.closingSince == Time{}) c->info_.closingSince = now;
      telling = !c->engine().tellRemoved_.empty() && now - c->info_.closingSince < kTellWhileClosing;
    }
    if (telling) {
      (void)c->engine().roundSelf();
      Sync::Lock l(c->engine().mu_);
      if (!c->engine().tellRemoved_.empty()) return;
    }
  }
  if (!remove.empty() && service) {
    auto srv = c->engine().server();
    while (!remove.empty() && srv) {
      Status st = srv->RemoveDevice(remove.front());
      if (!st && !Is(st.error(), syncnet::ErrRemoved) && !Is(st.error(), syncnet::ErrUnknownDevice)) break;
      remove.erase(remove.begin());
    }
    {
      Sync::Lock l(c->engine().mu_);
      c->info_.cfg.remove = remove;
      (void)c->saveShareLocked();
    }
    if (!remove.empty()) return;
  }
  {
    std::lock_guard l(shareMu_);
    closing_.erase(c->id);
  }
  c->discard();
}

Status Shares::stopSharing(const std::shared_ptr<ShareChild>& c) {
  Status keyed;
  {
    std::lock_guard core(core_.mu());
    vault::Unlocked* v = core_.vaultLocked();
    if (!v) return Fail(Error(std::string("Elvarin is locked.")));
    ShareSummary sum = c->summaryLocked(v);
    dropShare(c);
    keyed = rotateVaultKeyLocked(c->vault);
    auto remove = shareDevicesToRemove(sum, *c);
    {
      Sync::Lock l(c->engine().mu_);
      c->info_.cfg.ended = std::string(kEndedClosing);
      c->info_.cfg.remove = remove;
      (void)c->saveShareLocked();
    }
    addClosing(c);
  }
  closeOrDiscard(c);
  device_->Kick();
  if (!keyed) return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save the vault with its new key (%v).", keyed.error()));
  return Ok();
}

// ---- The vault operations of sharing (the core's lock held) ---------------------------------------------

namespace {

std::vector<vault::VaultContent> vaultContents(vault::Unlocked& v, const std::string& leaveOut,
                                               const std::map<std::string, SecretBytes*>& keys) {
  std::vector<vault::VaultContent> out;
  for (auto& info : vault::Vaults(v)) {
    if (!leaveOut.empty() && info.id == leaveOut) continue;
    vault::VaultContent vc;
    vc.id = info.id;
    vc.name = info.id == "default" ? (info.name.empty() ? "My Vault" : info.name) : info.name;
    if (auto k = keys.find(info.id); k != keys.end()) vc.key = k->second->Copy();
    vc.data = *info.data;
    out.push_back(std::move(vc));
  }
  return out;
}

}  // namespace

Status Shares::removeVaultLocked(const std::string& vaultID) {
  return core_.withVaultLocked([&](vault::Unlocked& v) -> Status {
    auto list = vaultContents(v, vaultID, {});
    return vault::SetVaults(v, list);
  });
}

Status Shares::rotateVaultKeyLocked(const std::string& vaultID) {
  ELV_ASSIGN(Bytes raw, RandomBytes(32));
  SecretBytes key(raw);
  WipeBytes(raw);
  Status st = core_.withVaultLocked([&](vault::Unlocked& v) -> Status {
    auto list = vaultContents(v, "", {{vaultID, &key}});
    return vault::SetVaults(v, list);
  });
  key.Clear();
  return st;
}

Status Shares::keepCopyLocked(const std::string& vaultID) {
  return core_.withVaultLocked([&](vault::Unlocked& v) -> Status {
    auto info = vault::Vault(v, vaultID);
    if (!info || vaultID == "default") return Ok();
    std::string name = info->name;
    std::vector<vault::Entry> copies = info->data->entries;
    for (auto& e : copies) e.id = mapping::NewUUID();
    ELV_TRY(vault::SetVaults(v, vaultContents(v, vaultID, {})));
    // The copy takes the first name the vault file accepts: the replicated name may hold line
    // breaks, be too long or be taken, and a refused name must not cost the logins.
    auto made = vault::CreateVault(v, FreeVaultName(v, name, ""));
    if (!made) return Fail(std::move(made).error());
    auto fresh = vault::Vault(v, *made);
    if (!fresh) return Fail(Error(std::string("That vault no longer exists.")));
    for (auto& e : copies) fresh->data->entries.push_back(std::move(e));
    return Ok();
  });
}

}  // namespace elvarin::app::sync
