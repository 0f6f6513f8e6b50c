// The page's sharing operations: sharing a vault by invite, accepting an invite, cancelling an
// invite, removing the other person and leaving, and the sharing view. Each takes the core's
// lock for its checks and for the share's local step, and never holds it over a call to the
// sync web service.
#include <filesystem>

#include "app/helpers.h"
#include "app/sync/content.h"
#include "app/sync/share_child.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/qr/qr.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/pairing.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocked = "Elvarin is locked.";
constexpr std::string_view kNoSecretKey = "Sharing needs a Secret Key. Add one in Settings › Secret Key first.";
constexpr std::string_view kNoServers =
    "Sharing needs the Elvarin server to pass on the invite. Turn off “Never use Elvarin servers” in Settings › Sync "
    "first.";
constexpr std::string_view kNotShared = "That vault isn’t shared any more.";
constexpr std::string_view kVaultGone = "That vault no longer exists.";

std::unexpected<Error> fail(std::string_view text) { return Fail(Error(std::string(text))); }

}  // namespace

// Finds the owner's share of a vault or makes a new one; the caller holds the core's lock. The
// first listed share of the vault decides. A running owner share is handed back as it is, so a
// second invite for the same vault goes into the same share instead of starting another.
Result<std::shared_ptr<ShareChild>> Shares::ownerShareLocked(const std::string& vaultID) {
  vault::Unlocked* v = core_.vaultLocked();
  if (!v) return fail(kLocked);
  if (!v->Protected() || v->AccountID().empty()) return fail(kNoSecretKey);
  {
    Sync::Lock l(device_->mu_);
    if (device_->cfg_.no_servers) return fail(kNoServers);
  }
  if (vaultID == "default")
    return fail("My Vault can’t be shared. Make a new vault for the logins you want to share, and share that one.");
  auto info = vault::Vault(*v, vaultID);
  if (!info) return fail(kVaultGone);
  for (auto& c : shareList()) {
    if (c->vault != vaultID) continue;
    if (c->role == "owner" && c->config().ended.empty()) return c;
    // An ended owner share stays listed while its closing is unfinished. Making a new one now
    // would leave two entries for one vault.
    if (c->role == "owner")
      return fail(FillIn("Elvarin is still finishing the last change to sharing “%s”. Try again in a moment.",
                       {info->name}));
    return fail(FillIn("“%s” was shared with you, so only the person who shared it can invite people to it.",
                     {info->name}));
  }
  ShareConfig cfg;
  // The id travels in the invite, where DecodeInvitePayload accepts only 32 lower-case hexadecimal
  // characters.
  ELV_ASSIGN(cfg.id, syncwire::NewNonce());
  cfg.vault = vaultID;
  cfg.role = "owner";
  cfg.me = v->AccountID();
  // The content comes from the owner's vault, so this record starts as synced; the member's record
  // in AcceptShareInvite leaves the flag false.
  cfg.synced = true;
  auto c = newShareSync(cfg);
  ELV_TRY(c->engine().ensureIdentity());
  // The share record and the engine's settings must both be on disk before the share is listed. If
  // either write fails, the share's folder goes, so that no later Scan picks up a half-made share.
  Status saved;
  {
    Sync::Lock l(c->engine().mu_);
    saved = c->saveShareLocked();
    if (saved) saved = c->engine().files_.SaveConfig(c->engine().cfg_);
  }
  if (!saved) {
    files_->RemoveShare(cfg.id);
    return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save the sharing settings (%v).", saved.error()));
  }
  addShare(c);
  return c;
}

// Ends an owner's share that has nobody else in it and no open invite, so that a failed or
// cancelled first invite leaves no empty share behind. It takes the core's lock itself and gives
// it up before stopSharing. A share with one cancelled invite and a member who left is stopped;
// one invite with an hour to run keeps it.
void Shares::abandonIfUnused(const std::shared_ptr<ShareChild>& c) {
  ShareSummary sum;
  {
    std::lock_guard core(core_.mu());
    sum = c->summaryLocked(core_.vaultLocked());
  }
  const Time now = device_->Now();
  const std::string me = c->config().me;
  if (sum.HasActiveOther(me)) return;
  for (const auto& [id, inv] : sum.invites)
    if (InviteOpen(inv, now)) return;
  (void)stopSharing(c);
}

// Marks the invite as revoked in the shared state only; telling the service is up to the caller.
// Revoking twice succeeds without a second write. localStep can succeed without running the
// callback, which is what called detects: nothing was changed then, and the answer is that Elvarin
// is locked.
Status Shares::revokeLocal(const std::shared_ptr<ShareChild>& c, const std::string& invite) {
  bool called = false;
  StateCallback cb = [&](replica::State& st, Time now) -> Status {
    called = true;
    auto invites = st.Invites();
    auto it = invites.find(invite);
    if (it == invites.end()) return fail("That invite no longer exists.");
    if (it->second.revoked) return Ok();
    replica::InviteValue r = it->second;
    r.revoked = true;
    st.SetInvite(invite, r, now);
    return Ok();
  };
  ELV_TRY(c->engine().localStep(&cb));
  if (!called) return fail(kLocked);
  return Ok();
}

// Works in three stages: find or make the owner's share under the core's lock, write owner and
// invite into its state while sealing the payload, then upload the sealed payload. The invite is
// recorded here before the service has it, so that a claim can find its verifier. If the upload
// fails, the local record is revoked again.
Result<InviteView> Shares::ShareVault(const ShareInput& in) {
  const std::string to = CleanPersonName(in.to), from = CleanPersonName(in.from);
  if (to.empty()) return fail("Type the name of the person you’re sharing with.");
  if (from.empty()) return fail("Type your name, as they’ll see it.");
  std::shared_ptr<ShareChild> c;
  {
    std::lock_guard core(core_.mu());
    ELV_ASSIGN(c, ownerShareLocked(in.vault_id));
  }
  ELV_ASSIGN(Bytes raw, RandomBytes(syncwire::kInviteSecretSize));
  // The secret itself goes out only in the code, its QR picture and the message for the user. The
  // service gets an id derived from it and the sealed payload.
  SecretBytes secret(raw);
  WipeBytes(raw);
  const std::string inviteID = syncwire::InviteID(secret.span());
  std::optional<Bytes> sealed;
  InviteView view;
  std::string vaultName;
  StateCallback cb = [&](replica::State& st, Time now) -> Status {
    vault::Unlocked* v = core_.vaultLocked();
    auto info = v ? vault::Vault(*v, c->vault) : std::nullopt;
    if (!info) return fail(kVaultGone);
    vaultName = info->name;
    const ShareConfig cfg = c->config();
    // One active member besides the owner is the limit. Someone who left or was removed doesn't
    // count, so the vault can be shared with another person afterwards.
    for (const auto& [acct, m] : st.Members()) {
      if (acct != cfg.me && m.role != "owner" && !m.removed && !m.left)
        return fail(FillIn("“%s” is already shared with %s. For now, Elvarin can share a vault with one other person.",
                         {vaultName, ShownPersonName(m.name)}));
    }
    const std::string created = FormatRFC3339(now);
    auto pub = v->PublicKeys();
    if (!pub) return fail(kNoSecretKey);
    replica::MemberValue owner;
    owner.name = from;
    owner.role = "owner";
    owner.ed25519 = Base64Encode(pub->ed25519);
    owner.x25519 = Base64Encode(pub->x25519);
    auto members = st.Members();
    auto existing = members.find(cfg.me);
    // Inviting again rewrites the owner's entry with the name typed this time but keeps the first
    // added date. Only a missing entry or an empty date takes the current time.
    owner.added = existing != members.end() && !existing->second.added.empty() ? existing->second.added : created;
    st.SetMember(cfg.me, owner, now);
    // 604,800 seconds are 7 × 24 × 3,600: the 7 days promised in the message below, and the
    // default life of pending identities in SweepPending. The three have to change together.
    const std::string expires = FormatRFC3339(now + std::chrono::seconds(604'800));
    InvitePayload p;
    {
      Sync& e = c->engine();
      Sync::Lock l(e.mu_);
      if (!e.id_) return fail(kLocked);
      // This device is listed first and is there even when info_.own is empty; DecodeInvitePayload
      // refuses a payload that names no device.
      p.devices.push_back(ShareBoot{e.id_->ID, e.id_->Name, Base64Encode(e.id_->EdPub()), Base64Encode(e.id_->XPub())});
      for (const auto& [dev, val] : c->info_.own) p.devices.push_back(ShareBoot{dev, val.name, val.ed25519, val.x25519});
    }
    auto key = v->VaultKey(c->vault);
    if (!key) return fail(kVaultGone);
    p.share = c->id;
    p.vault = c->vault;
    p.name = vaultName;
    p.key = SecretString(Base64Encode(key->span()));
    key->Clear();
    p.owner = cfg.me;
    p.owner_member = owner;
    p.to = to;
    p.expires = expires;
    ELV_ASSIGN(SecretBytes json, EncodeInvitePayload(p));
    auto s = syncwire::SealInvite(secret.span(), json.span());
    // Cleared before the result is looked at, so that a failed sealing clears it too.
    json.Clear();
    if (!s) return Fail(std::move(s).error());
    sealed = std::move(*s);
    replica::InviteValue inv;
    inv.to = to;
    inv.created = created;
    inv.expires = expires;
    // The shared state keeps only a key derived from the secret. CheckClaim tests the claimant's
    // proof against it.
    inv.verifier = Base64Encode(syncwire::InviteProofKey(secret.span()).span());
    st.SetInvite(inviteID, inv, now);
    view.id = inviteID;
    view.share_id = c->id;
    view.to = to;
    view.created = created;
    view.expires = expires;
    return Ok();
  };
  Status step = c->engine().localStep(&cb);
  // A step that succeeded but left sealed empty never got through the callback, which is reported
  // as locked. The share may have been made just for this invite, so both cases check whether it
  // is still needed.
  if (!step || !sealed) {
    abandonIfUnused(c);
    if (!step) return Fail(std::move(step).error());
    return fail(kLocked);
  }
  bool joined;
  {
    Sync::Lock l(c->engine().mu_);
    joined = c->engine().cfg_.joined;
  }
  // A share that hasn't joined the service takes the same way out as a failed upload. These short
  // texts never reach the user: the sentence below replaces every error but ErrBusy.
  Status stored = joined ? Status{} : Status(fail("not joined"));
  if (joined) {
    auto srv = c->engine().server();
    stored = srv ? srv->CreateInvite(inviteID, *sealed) : Status(fail("no service"));
  }
  if (!stored) {
    (void)revokeLocal(c, inviteID);
    abandonIfUnused(c);
    if (Is(stored.error(), syncnet::ErrBusy)) return Fail(std::move(stored).error());
    return fail(
        "Elvarin couldn’t reach its server, so the invite wasn’t made. Check your internet connection and try again.");
  }
  device_->Kick();
  (void)files_->SaveMyName(from);  // offered again next time, also once this share is over
  {
    std::lock_guard l(shareMu_);
    myName_ = from;
  }
  auto code = syncwire::InviteText(secret.span());
  secret.Clear();
  if (!code) return Fail(std::move(code).error());
  view.code = std::string(code->view());
  // The picture is optional; without it the code and the message still carry the invite.
  if (auto q = qr::Encode(code->view())) view.qr = std::move(*q);
  view.message = FillIn(
      "%s shared the vault “%s” with you in Elvarin. To get it, open Elvarin, go to Settings › Sharing, choose “Accept "
      "an invite” and paste this message. It works for 7 days.\n\n%s",
      {from, vaultName, view.code});
  return view;
}

// Works in stages, because the core's lock is not held over the password check or the service
// call: check, claim, open the payload, then add share and vault together under the lock. Things
// may have changed by that last stage, so it fetches the vault and looks for duplicates afresh.
// Success doesn't mean admission: the new share keeps its invite id and waits for an owner's
// device to judge the proof.
Result<ShareView> Shares::AcceptShareInvite(const AcceptInput& in) {
  ELV_ASSIGN(SecretBytes secret, syncwire::ParseInvite(in.code));
  std::string account;
  std::optional<vault::Unlocked> copy;
  {
    std::lock_guard core(core_.mu());
    vault::Unlocked* v = core_.vaultLocked();
    if (!v) return fail(kLocked);
    if (!v->Protected() || v->AccountID().empty()) return fail(kNoSecretKey);
    {
      Sync::Lock l(device_->mu_);
      if (device_->cfg_.no_servers) return fail(kNoServers);
    }
    account = v->AccountID();
    copy = v->Clone();
  }
  // The password check derives a key: done on a copy, without the core's lock.
  Status checked = copy->VerifyPassword(in.password);
  // Wiped before the result is used, so that a wrong password clears the copy as well.
  WipeVault(*copy);
  copy.reset();
  if (!checked) return fail("That master password is not correct.");
  const std::string inviteID = syncwire::InviteID(secret.span());
  // An invite this device made itself is not claimed: claiming would use it up.
  for (auto& c : shareList()) {
    if (c->role != "owner") continue;
    std::lock_guard core(core_.mu());
    ShareSummary sum = c->summaryLocked(core_.vaultLocked());
    if (sum.invites.contains(inviteID))
      return fail("This is an invite to your own vault. Send it to the person you want to share it with.");
  }
  // The device keys are saved before the claim and reused when this invite already has a file. If
  // the service's answer gets lost, the next try claims with the same identity instead of new
  // keys.
  const std::string pendingPath = files_->PendingPath(inviteID);
  auto pending = syncwire::LoadIdentity(pendingPath);
  if (!pending) {
    std::string name;
    {
      Sync::Lock l(device_->mu_);
      name = device_->id_ ? device_->id_->Name
                          : (device_->DeviceName.empty() ? Sync::DefaultDeviceName() : device_->DeviceName);
    }
    ELV_ASSIGN(syncwire::Identity made, syncwire::NewIdentity(name));
    if (Status st = made.Save(pendingPath); !st)
      return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save this computer’s keys for the vault (%v).", st.error()));
    pending = std::move(made);
  }
  auto srv = device_->NewServer(*pending);
  auto got = srv ? srv->ClaimInvite(inviteID) : Result<Bytes>(fail("no service"));
  if (!got) {
    const Error& e = got.error();
    // These three answers are final, so the keys go. After ErrBusy or a failed connection the file
    // stays for the next try.
    if (Is(e, syncnet::ErrInviteGone) || Is(e, syncnet::ErrInviteUsed) || Is(e, syncnet::ErrInviteCancelled)) {
      // Nothing will ever use these keys: the invite is over.
      std::error_code ec;
      fs::remove(pendingPath, ec);
      return Fail(e);
    }
    if (Is(e, syncnet::ErrBusy)) return Fail(e);
    return fail("Elvarin couldn’t reach its server. Check your internet connection and try again.");
  }
  ELV_ASSIGN(SecretBytes opened, syncwire::OpenInvite(secret.span(), *got));
  auto decoded = DecodeInvitePayload(opened.span());
  opened.Clear();
  if (!decoded) return Fail(std::move(decoded).error());
  OpenedInvite& inv = *decoded;
  // The expiry inside the payload is tested by this device's clock. The exact moment of expiry is
  // already too late, as in InviteOpen.
  if (device_->Now() >= inv.expires) {
    std::error_code ec;
    fs::remove(pendingPath, ec);
    return Fail(Error(syncnet::ErrInviteGone, "That invite has expired or doesn’t exist. Ask for a new one."));
  }
  // Catches an invite of this same account that the search above didn't find, such as one made on
  // another of the person's devices.
  if (inv.p.owner == account)
    return fail("This is an invite to your own vault. Send it to the person you want to share it with.");
  SecretBytes proofKey = syncwire::InviteProofKey(secret.span());
  secret.Clear();
  std::shared_ptr<ShareChild> c;
  {
    std::lock_guard core(core_.mu());
    vault::Unlocked* v = core_.vaultLocked();
    if (!v) return fail(kLocked);
    // Either match stops here, before anything is written: a second entry for the same vault or
    // share would clash with the first.
    if (vault::Vault(*v, inv.p.vault) || shareFor(inv.p.share)) return fail("You already have this vault.");
    ShareConfig cfg;
    cfg.id = inv.p.share;
    cfg.vault = inv.p.vault;
    cfg.role = "member";
    cfg.me = account;
    cfg.boot = inv.p.devices;
    cfg.invite = inviteID;
    // The proof ties the invite, the account and the device id together, and CheckClaim tests it
    // against those values in the claim. The share must therefore run under this same identity,
    // which is why pending is saved as its device.json.
    cfg.proof = Base64Encode(syncwire::InviteProof(proofKey.span(), inviteID, account, pending->ID));
    cfg.expires = inv.p.expires;
    c = newShareSync(cfg);
    Status made = pending->Save(c->engine().files_.Path("device.json"));
    if (made) {
      Sync::Lock l(c->engine().mu_);
      c->engine().id_ = std::make_shared<const syncwire::Identity>(pending->Copy());
      made = c->saveShareLocked();
      if (made) made = c->engine().files_.SaveConfig(c->engine().cfg_);
    }
    if (made) {
      // Listed before the vault is added and dropped again if that fails; the cleanup below then
      // halts the engine before deleting its folder.
      addShare(c);
      std::string name = CleanPersonName(inv.p.name);
      if (name.empty()) name = "Shared vault";
      // The owner's name for the vault may be empty or already in use here, so the local name can
      // differ from the one in the invite.
      name = FreeVaultName(*v, name, "");
      SecretBytes key = inv.key.Copy();
      made = core_.withVaultLocked([&](vault::Unlocked& u) -> Status {
        std::vector<vault::VaultContent> list;
        // The list handed over holds the existing vaults and then the new one, which starts with
        // the key from the invite and no content but its name.
        for (auto& info : vault::Vaults(u)) {
          vault::VaultContent vc;
          vc.id = info.id;
          vc.name = info.id == "default" ? (info.name.empty() ? "My Vault" : info.name) : info.name;
          vc.data = *info.data;
          list.push_back(std::move(vc));
        }
        vault::VaultContent added;
        added.id = inv.p.vault;
        added.name = name;
        added.key = key.Copy();
        added.data.name = name;
        list.push_back(std::move(added));
        return vault::SetVaults(u, list);
      });
      key.Clear();
      if (!made) dropShare(c);
    }
    if (!made) {
      c->engine().Halt();
      files_->RemoveShare(cfg.id);
      return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t add the vault (%v).", made.error()));
    }
  }
  {
    std::error_code ec;
    fs::remove(pendingPath, ec);
  }
  replica::MemberValue owner = inv.p.owner_member;
  owner.role = "owner";
  const std::string ownerID = inv.p.owner;
  StateCallback cb = [&](replica::State& st, Time now) -> Status {
    // Taking the owner from the invite gives the waiting status a name to show before the first
    // contact. An entry that is already there is left alone.
    if (!st.Members().contains(ownerID)) st.SetMember(ownerID, owner, now);
    return Ok();
  };
  (void)c->engine().localStep(&cb);
  device_->Kick();
  std::lock_guard core(core_.mu());
  vault::Unlocked* v = core_.vaultLocked();
  if (!v) return fail(kLocked);
  std::string myName;
  bool shown = false;
  auto view = c->viewLocked(*v, myName, shown);
  return view ? *view : ShareView{};
}

Status Shares::RevokeShareInvite(const std::string& shareID, const std::string& inviteID) {
  auto c = shareFor(shareID);
  if (!c || c->role != "owner") return fail(kNotShared);
  // The local mark comes first, because CheckClaim goes by it whether or not the service could be
  // reached. A failed call to the service is noted with addPendingRevoke and doesn't fail the
  // operation.
  ELV_TRY(revokeLocal(c, inviteID));
  auto srv = c->engine().server();
  if (!srv || !srv->RevokeInvite(inviteID)) c->addPendingRevoke(inviteID);
  abandonIfUnused(c);
  device_->Kick();
  return Ok();
}

Status Shares::RemoveShareAccess(const std::string& shareID, const std::string& account) {
  auto c = shareFor(shareID);
  if (!c || c->role != "owner") return fail(kNotShared);
  bool called = false;
  int others = 0;
  std::vector<std::string> revoked;
  const std::string me = c->config().me;
  // Person, devices and unused invites change in one step. The owner can't remove their own
  // account this way, and removing someone twice is an error.
  StateCallback cb = [&](replica::State& st, Time now) -> Status {
    called = true;
    auto members = st.Members();
    auto it = members.find(account);
    if (it == members.end() || account == me || it->second.removed || it->second.left)
      return fail("That person doesn’t have access to this vault.");
    replica::MemberValue m = it->second;
    m.removed = true;
    st.SetMember(account, m, now);
    for (auto [dev, d] : st.Devices()) {
      if (d.member != account || d.removed) continue;
      d.removed = true;
      st.SetDevice(dev, d, now);
    }
    for (auto [id, inv] : st.Invites()) {
      // An invite nobody has used yet could still let somebody in, so it is cancelled too. Used
      // ones keep their record.
      if (inv.revoked || !inv.member.empty()) continue;
      inv.revoked = true;
      st.SetInvite(id, inv, now);
      revoked.push_back(id);
    }
    // The map was read before the change, so the removed account has to be left out by hand. With
    // owner A and B removed, others is 0 and sharing stops below; an active C makes it 1 and the
    // share goes on.
    for (const auto& [acct, o] : members)
      if (acct != account && acct != me && o.role != "owner" && !o.removed && !o.left) ++others;
    return Ok();
  };
  ELV_TRY(c->engine().localStep(&cb));
  if (!called) return fail(kLocked);
  if (auto srv = c->engine().server()) {
    for (const auto& id : revoked) (void)srv->RevokeInvite(id);
  }
  if (others == 0) {
    // Before the share closes, the removal reaches the member's devices where it can.
    (void)c->engine().roundSelf();
    return stopSharing(c);
  }
  device_->Kick();
  return Ok();
}

// Marks the share as leaving, writes the left flag, tries one round to deliver it, and then swaps
// the shared vault for a private copy. Failures of the step and the round are ignored, so that
// leaving also works offline. If the copy can't be kept, the call fails and the share stays
// listed.
Status Shares::LeaveShare(const std::string& shareID) {
  auto c = shareFor(shareID);
  if (!c || c->role != "member") return fail(kNotShared);
  c->setLeaving();
  const std::string me = c->config().me;
  StateCallback cb = [&](replica::State& st, Time now) -> Status {
    auto members = st.Members();
    auto it = members.find(me);
    // Someone who leaves while still waiting for admission may have no entry yet; nothing is
    // written then.
    if (it != members.end() && !it->second.left) {
      replica::MemberValue m = it->second;
      m.left = true;
      st.SetMember(me, m, now);
    }
    return Ok();
  };
  (void)c->engine().localStep(&cb);
  c->fromParent();
  (void)c->engine().roundSelf();
  Status kept;
  {
    std::lock_guard core(core_.mu());
    if (!core_.vaultLocked()) return fail(kLocked);
    // The private copy comes first; only once it is saved does the share go.
    kept = keepCopyLocked(c->vault);
    if (!kept) return kept;
    dropShare(c);
  }
  // The left flag may not have reached the owner yet: the share waits in the closing list
  // until this device's changes are handed on, so that the owner learns of it.
  {
    Sync::Lock l(c->engine().mu_);
    // Set directly, because End would keep an earlier reason. Saving it lets the closing be
    // recognised after a restart.
    c->info_.cfg.ended = std::string(kEndedClosing);
    (void)c->saveShareLocked();
  }
  addClosing(c);
  closeOrDiscard(c);
  device_->Kick();
  return Ok();
}

// The caller holds the core's lock; the device's and the share lock are taken inside it. Existing
// shares are listed even when available is false. If both hindrances apply, the missing Secret Key
// is the one named.
SharingView Shares::sharingViewLocked() {
  SharingView out;
  vault::Unlocked* v = core_.vaultLocked();
  if (!v || !device_) return out;
  bool noServers;
  {
    Sync::Lock l(device_->mu_);
    noServers = device_->cfg_.no_servers;
  }
  if (!v->Protected() || v->AccountID().empty()) out.reason = std::string(kNoSecretKey);
  else if (noServers) out.reason = std::string(kNoServers);
  else out.available = true;
  for (auto& c : shareList()) {
    std::string name;
    bool shown = false;
    auto view = c->viewLocked(*v, name, shown);
    if (!view) continue;
    if (view->owner) {
      if (out.my_name.empty()) out.my_name = name;
      out.owned.push_back(std::move(*view));
    } else {
      out.with_me.push_back(std::move(*view));
    }
  }
  // When no owned share supplies a name, the one last given in an invite is offered.
  if (out.my_name.empty()) {
    std::lock_guard l(shareMu_);
    out.my_name = myName_;
  }
  return out;
}

// ---- The core's service ---------------------------------------------------------------------------------

Shares* RealSharing::shares() { return Shares::Of(core_); }

// A closed vault or a missing sharing service gives an empty view, not an error.
SharingView RealSharing::viewLocked(bool vaultOpen) {
  auto* s = shares();
  if (!vaultOpen || !s) return SharingView{};
  return s->sharingViewLocked();
}

Result<InviteView> RealSharing::ShareVault(const ShareInput& input) {
  auto* s = shares();
  if (!s) return fail(kSharingMissingText);
  return s->ShareVault(input);
}

Result<ShareView> RealSharing::AcceptShareInvite(const AcceptInput& input) {
  auto* s = shares();
  if (!s) return fail(kSharingMissingText);
  return s->AcceptShareInvite(input);
}

// Without the service no share can be running, so this call and the two below answer that the
// vault isn't shared, while the two above say that sharing is missing.
Status RealSharing::LeaveShare(const std::string& shareID) {
  auto* s = shares();
  if (!s) return fail(kNotShared);
  return s->LeaveShare(shareID);
}

Status RealSharing::RemoveShareAccess(const std::string& shareID, const std::string& account) {
  auto* s = shares();
  if (!s) return fail(kNotShared);
  return s->RemoveShareAccess(shareID, account);
}

Status RealSharing::RevokeShareInvite(const std::string& shareID, const std::string& inviteID) {
  auto* s = shares();
  if (!s) return fail(kNotShared);
  return s->RevokeShareInvite(shareID, inviteID);
}

}  // namespace elvarin::app::sync
