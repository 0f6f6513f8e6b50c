// Pairing another device, inviting side: the pairing session and its view, the pair stream
// protocol (both directions), the claim checks, and building and delivering the Welcome.
#include <algorithm>

#include "app/sync/content.h"
#include "app/sync/messages.h"
#include "app/sync/sync.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/syncwire/seal.h"
#include "core/vault/material.h"

namespace elvarin::app::sync {

namespace {

constexpr std::string_view kNeedsSecretKey = "Sync needs a Secret Key. Add one in Settings › Secret Key first.";
constexpr std::string_view kRemovedNoPairing =
    "This computer was removed from sync, so it can’t set up other devices. Set them up from one of your other "
    "devices.";
constexpr std::string_view kUnlockToFinish = "Unlock Elvarin on this computer to finish setting up the other one.";
// Limit for the answer to a pushed Welcome, which handlePair sends without a Welcome inside.
constexpr std::size_t kMaxPairReply = 1024 * 1024;

// Gives text as a JSON string literal with its quotes. If the writer refuses the text, the result
// is an empty literal, so the object built around it stays well formed.
std::string quoted(std::string_view text) {
  strictjson::Writer w;
  w.String(text);
  auto out = w.Finish();
  return out ? *out : std::string("\"\"");
}

}  // namespace

// ---- Pair stream messages (shared with the joining side) --------------------------------------

Result<std::string> EncodePairRequest(const syncwire::Claim& claim, std::string_view code) {
  ELV_ASSIGN(std::string c, claim.JSON());
  return "{\"claim\":" + c + ",\"code\":" + quoted(code) + "}";
}

Result<std::string> EncodePushedWelcome(const syncwire::Welcome& w) {
  ELV_ASSIGN(std::string json, w.JSON());
  return "{\"welcome\":" + json + "}";
}

Result<std::string> EncodePairReply(const syncwire::Welcome* welcome, std::string_view error, bool ok) {
  strictjson::Writer w;
  w.BeginObject();
  if (!error.empty()) w.Name("error").String(error);
  w.Name("ok").Bool(ok);
  w.EndObject();
  ELV_ASSIGN(std::string rest, w.Finish());
  if (!welcome) return rest;
  ELV_ASSIGN(std::string wjson, welcome->JSON());
  // The claim or Welcome is already JSON text, so it is spliced in rather than written again. With
  // ok true, {"ok":true} loses its opening brace and follows the Welcome and a comma; since ok is
  // written every time, that comma has a member after it.
  return "{\"welcome\":" + wjson + "," + rest.substr(1);
}

Status DecodePairRequest(std::string_view json, PairRequest& r) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "claim" || n == "welcome") {
      // A null is handled like an unrecognised name, so the parsers aren't given one and the
      // optional stays empty.
      if (d.NextIsNull()) return d.Unknown(n);
      ELV_ASSIGN(std::string_view raw, d.Raw());
      if (n == "claim") {
        ELV_ASSIGN(r.claim, syncwire::ParseClaim(raw));
      } else {
        ELV_ASSIGN(r.welcome, syncwire::ParseWelcome(raw));
      }
      return Ok();
    }
    if (n == "code") return d.String(r.code);
    return d.Unknown(n);
  }));
  return d.End();
}

Status DecodePairReply(std::string_view json, PairReply& r) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "welcome") {
      if (d.NextIsNull()) return d.Unknown(n);
      // The value is taken as raw text because the Welcome has its own parser.
      ELV_ASSIGN(std::string_view raw, d.Raw());
      ELV_ASSIGN(r.welcome, syncwire::ParseWelcome(raw));
      return Ok();
    }
    if (n == "error") return d.String(r.error);
    if (n == "ok") return d.Bool(r.ok);
    return d.Unknown(n);
  }));
  return d.End();
}

// ---- Addresses and the QR ---------------------------------------------------------------------

std::vector<std::string> Sync::PickAddrs(const std::vector<std::string>& addrs) {
  // Two passes put the addresses matched by privateV4 first and keep the given order within each
  // group, so the cap of six cuts the others first: four private and five other addresses give the
  // four and the first two of the rest.
  std::vector<std::string> out;
  auto privateV4 = [](const std::string& a) {
    return a.starts_with("/ip4/192.168.") || a.starts_with("/ip4/10.") || a.starts_with("/ip4/172.");
  };
  for (const auto& a : addrs) {
    if (privateV4(a)) out.push_back(a);
  }
  for (const auto& a : addrs) {
    // IPv6 link-local addresses are left out: they mean something only together with a network
    // interface of the device that uses them.
    if (!privateV4(a) && !a.starts_with("/ip6/fe80")) out.push_back(a);
  }
  if (out.size() > 6) out.resize(6);
  return out;
}

// Works on a session the caller has copied, so it takes no lock. Without a node the address list
// stays empty. The text contains the Secret Key, hence the SecretString.
Result<SecretString> Sync::pairQR(const PairSession& p, const syncwire::Identity& id, const Net* node) {
  syncwire::PairingQR q;
  q.v = 1;
  q.sk = std::string(p.sk.view());
  q.code = p.code;
  q.dev = id.ID;
  q.ed = Base64Encode(id.EdPub());
  if (node) q.addrs = PickAddrs(node->Addrs());
  q.srv = p.server;
  ELV_ASSIGN(SecretBytes text, q.Encode());
  return SecretString(std::move(text));
}

// ---- The session ------------------------------------------------------------------------------

Result<PairView> Sync::PairStart(const std::string& password) {
  // The secrets are copied out under the core lock, which is released before the identity, the
  // node and the service are dealt with. The new session is then stored under mu_, and the service
  // is asked last, as an optional extra path.
  SecretString sk;
  std::string group;
  SecretBytes groupKey;
  {
    std::lock_guard core(core_.mu());
    ELV_ASSIGN(vault::Unlocked * v, core_.verifyPasswordLocked(password));
    auto key = v->SecretKey();
    auto syncKey = vault::SyncKey(*v);
    if (!v->Protected() || !key || !syncKey) return Fail(Error(std::string(kNeedsSecretKey)));
    sk = key->String();
    key->Wipe();
    group = syncwire::GroupID(syncKey->span());
    groupKey = syncwire::GroupKey(syncKey->span());
    syncKey->Clear();
  }
  ELV_TRY(ensureIdentity());
  std::string code;
  bool joined, noServers;
  {
    Lock l(mu_);
    // The group id comes from the vault's sync key. A different stored id means that the files,
    // settings and peers here belong to another group, so they are dropped before the new id is
    // saved; an empty id has nothing to drop.
    if (!cfg_.group.empty() && cfg_.group != group) {
      resetFilesLocked();
      cfg_ = Config{};
      peers_.clear();
    }
    // Checked after the reset above, which clears the flag: a removal blocks pairing only in the
    // group it happened in.
    if (cfg_.removed && cfg_.group == group) return Fail(Error(std::string(kRemovedNoPairing)));
    cfg_.group = group;
    saveConfigLocked();
    // A new session replaces the old one, so a code registered with the service for the old one is
    // withdrawn.
    if (pair_ && pair_->server && !cfg_.no_servers) cancelPairingLater(pair_->code);
    ELV_ASSIGN(code, syncwire::NewPairingCode());
    // A fresh object rather than the old one reused: a claim still being handled holds its own
    // pointer and writes its outcome to the old session, not to this one.
    auto p = std::make_shared<PairSession>();
    p->code = code;
    p->sk = sk.Copy();
    p->expires = Now() + Times.pairing_life;
    pair_ = std::move(p);
    joined = cfg_.joined;
    noServers = cfg_.no_servers;
  }
  if (auto st = ensureNode(); !st) return Fail(std::move(st).error());
  // The calls to the service run without mu_. If joining or registering the code fails, server
  // stays false and the pairing goes on with direct connections only. A code is registered only
  // once the group is joined.
  if (!noServers) {
    if (auto srv = server()) {
      if (!joined && srv->Join(group, groupKey.span())) {
        Lock l(mu_);
        cfg_.joined = true;
        saveConfigLocked();
        joined = true;
      }
      if (joined && srv->CreatePairing(syncwire::CodeHash(code))) {
        Lock l(mu_);
        // The lock was released during the call, so the session may have been cancelled or
        // replaced meanwhile; comparing the code keeps the flag off a different session.
        if (pair_ && pair_->code == code) pair_->server = true;
      }
    }
  }
  groupKey.Clear();
  Kick();
  return pairView();
}

Result<PairView> Sync::pairView() {
  // The session is copied under mu_ and the view is built from the copy, because listing addresses
  // and drawing the QR code need no lock. The first matching state wins: done, failed, delivery
  // overdue, waiting, expired.
  PairSession copy;
  std::shared_ptr<const syncwire::Identity> id;
  std::shared_ptr<Net> node;
  Time now;
  {
    Lock l(mu_);
    if (!pair_ || !id_) return PairView{};
    id = id_;
    node = node_;
    now = Now();
    copy.code = pair_->code;
    copy.sk = pair_->sk.Copy();
    copy.expires = pair_->expires;
    copy.server = pair_->server;
    copy.done = pair_->done;
    copy.failed = pair_->failed;
    copy.delivering = pair_->delivering;
    copy.deliveringName = pair_->deliveringName;
    copy.deliverBy = pair_->deliverBy;
  }
  PairView v;
  v.qr = qr::Code{};  // no QR code unless waiting
  // Whole seconds, rounded towards zero: 59.9 seconds left shows 59, and a time already past shows
  // 0.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(copy.expires - now).count();
  v.seconds = std::max<std::int64_t>(0, left);
  v.server = copy.server;
  if (!copy.done.empty()) {
    v.state = "paired";
    v.device = copy.done;
  } else if (!copy.failed.empty()) {
    v.state = "failed";
    v.message = copy.failed;
  } else if (!copy.delivering.empty() && now >= copy.deliverBy) {
    // Only the view says failed here; the session itself is left unchanged, so a device that is
    // heard from late can still turn it into a finished pairing through
    // completeMailedPairingLocked.
    v.state = "failed";
    v.message = "“" + copy.deliveringName + "” didn’t finish setting up. Make a new code to try again.";
  } else if (!copy.delivering.empty() && now >= copy.expires) {
    // The Welcome is on its way to the device that claimed the code, which has expired: the
    // pairing still waits for that device, but shows neither the code nor the Secret Key.
    v.state = "waiting";
  } else if (!copy.delivering.empty() || now < copy.expires) {
    v.state = "waiting";
    v.code = copy.code;
    v.secret_key = std::string(copy.sk.view());
    ELV_ASSIGN(SecretString text, pairQR(copy, *id, node.get()));
    ELV_ASSIGN(v.qr, qr::Encode(text.view()));
  } else {
    v.state = "expired";
  }
  return v;
}

SecretString Sync::PairingQRText() {
  PairSession copy;
  std::shared_ptr<const syncwire::Identity> id;
  std::shared_ptr<Net> node;
  {
    Lock l(mu_);
    // Empty for a session that is finished, failed or past its time, so the Secret Key isn't
    // handed out for a code that can no longer be claimed.
    if (!pair_ || !id_ || !pair_->done.empty() || !pair_->failed.empty() || Now() >= pair_->expires) return {};
    id = id_;
    node = node_;
    copy.code = pair_->code;
    copy.sk = pair_->sk.Copy();
    copy.server = pair_->server;
  }
  auto text = pairQR(copy, *id, node.get());
  return text ? std::move(*text) : SecretString();
}

void Sync::PairCancel() {
  Lock l(mu_);
  if (!pair_) return;
  // A finished pairing needs no withdrawal here, as its code was withdrawn when it was delivered.
  // A claim under way keeps the session alive through its own pointer after the reset below.
  if (pair_->server && pair_->done.empty() && !cfg_.no_servers) cancelPairingLater(pair_->code);
  pair_.reset();
}

void Sync::cancelPairingLater(const std::string& code) {
  // Callers hold mu_, so the request runs as a separate task instead of blocking them. The hash is
  // captured by value because the code belongs to a session about to be dropped.
  spawn([this, hash = syncwire::CodeHash(code)] {
    if (auto srv = server()) (void)srv->CancelPairing(hash);
  });
}

std::shared_ptr<PairSession> Sync::takeClaim(std::string_view code, const syncwire::Claim& claim) {
  // All the checks and the setting of busy happen under one lock, so of two claims arriving
  // together, one by stream and one through the service, only one gets the session. Whoever gets
  // it must end with releaseClaim, or leave it to completeMailedPairingLocked after mailing the
  // Welcome.
  Lock l(mu_);
  if (!pair_ || !pair_->done.empty() || !pair_->failed.empty() || Now() >= pair_->expires || pair_->busy)
    return nullptr;
  const std::string typed = syncwire::NormalizeCode(code);
  // Compared in constant time, so how long it takes doesn't tell how many leading characters were
  // right. The lengths are compared first.
  if (typed.size() != pair_->code.size() || !ConstantTimeEqual(AsBytes(typed), AsBytes(pair_->code))) return nullptr;
  // The claiming device becomes a peer: its id names files here and must belong to its key.
  if (!IDOfKey(claim.device, claim.ed25519)) return nullptr;
  // The check takes the Secret Key as well as the code, so knowing the code alone isn't enough.
  if (!claim.Check(pair_->sk.view(), pair_->code)) return nullptr;
  pair_->busy = true;
  return pair_;
}

// Ends a claim got from takeClaim. It works on p and not on pair_, which may hold another session
// by now. Success and failure both close the session to further claims, since takeClaim refuses
// one with done or failed set.
void Sync::releaseClaim(const std::shared_ptr<PairSession>& p, const std::string& name, const Status& result) {
  bool cancel;
  {
    Lock l(mu_);
    p->busy = false;
    if (!result) {
      p->failed = result.error().message();
    } else {
      p->done = name;
    }
    cancel = p->server && !cfg_.no_servers;
  }
  // Withdrawn after a failure too, because the session takes no more claims. The request is made
  // after mu_ is released.
  if (cancel) {
    if (auto srv = server()) (void)srv->CancelPairing(syncwire::CodeHash(p->code));
  }
  notifyUI();
}

// Makes the claiming device a peer, or refreshes one known from before. Callers do this only after
// the Welcome was sent or mailed, so a failed delivery adds no peer.
void Sync::admit(const syncwire::Claim& claim, const std::string& name, const replica::VV& forked) {
  {
    Lock l(mu_);
    Peer& p = peers_[claim.device];
    p.name = name;
    p.ed25519 = claim.ed25519;
    p.x25519 = claim.x25519;
    // The new device starts from the forked state, so that state counts as acknowledged. Joining
    // instead of replacing keeps what a device paired earlier had already acknowledged.
    p.acked = replica::Join(p.acked, forked);
    p.removed = false;
    savePeersLocked();
  }
  Kick();
}

Result<Sync::Built> Sync::welcome(const std::shared_ptr<PairSession>& p, const syncwire::Claim& claim) {
  // The name in the claim is read with the Secret Key and the code; if that fails, the claim is
  // answered like one with a wrong code.
  auto [name, ok] = claim.DeviceName(p->sk.view(), p->code);
  if (!ok) return Fail(Error(std::string(kWrongCodeText)));
  std::string me;
  {
    Lock l(mu_);
    // Set before the local step below and not undone here if building the Welcome fails.
    cfg_.enabled = true;
    cfg_.removed = false;
    me = id_ ? id_->ID : std::string();
  }
  // Tells whether localStep called the callback at all: it can return success without doing so,
  // and built would then be empty.
  bool ran = false;
  Built built;
  StateCallback build = [&](replica::State& state, Time now) -> Status {
    ran = true;
    vault::Unlocked* v = core_.vaultLocked();
    auto syncKey = vault::SyncKey(*v);
    if (!syncKey) return Fail(Error(std::string(kNeedsSecretKey)));
    // Clears the sync key on every way out of the callback, including the early returns inside the
    // ELV macros.
    struct Wipe {
      SecretBytes& k;
      ~Wipe() { k.Clear(); }
    } wipe{*syncKey};
    replica::DeviceValue d;
    d.name = name;
    d.ed25519 = claim.ed25519;
    d.x25519 = claim.x25519;
    d.added = replica::RFC3339(now);
    const std::string key = "d/" + claim.device;
    const bool had = state.records.contains(key);
    std::optional<replica::Meta> before;
    // Kept so that a device paired before gets its old record back below; a new device's record is
    // erased instead.
    if (had) before = state.records.at(key);
    // The record must be in the state before the fork, so that the new device's copy lists the
    // device itself.
    state.SetDevice(claim.device, d, now);
    replica::State fork = state.Fork(claim.device);
    if (claim.device != me) state.Acked(claim.device, state.vv);
    // The new device's record stays out of this replica until its Welcome is delivered, so a
    // failed delivery leaves no device behind; its sequence number stays used.
    if (before) {
      state.records[key] = *before;
    } else {
      state.records.erase(key);
    }
    // Handed to admit after delivery as the version the new device starts from.
    built.forked = fork.vv;
    ELV_ASSIGN(SecretBytes json, replica::EncodeState(fork));
    auto sealed = syncwire::SealInner(syncKey->span(), me, claim.device, json.span());
    // The plain state is cleared before the result of sealing is looked at, so the error path
    // clears it too.
    json.Clear();
    if (!sealed) return Fail(std::move(sealed).error());
    auto file = core_.Store().ReadCurrent();
    // Two cases fail here: the read itself went wrong, or it worked but there is no vault file.
    // Each gives its own cause in the message.
    if (!file || !*file) {
      Error cause = file ? Error(std::string("the vault file is missing")) : file.error();
      return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t read the vault file (%v).", std::move(cause)));
    }
    Config cfg;
    {
      // Copied under a short lock, so that gathering the content below runs without mu_.
      Lock l(mu_);
      cfg = cfg_;
    }
    ELV_ASSIGN(replica::Content content, SyncContent(core_, *v, cfg));
    // Only the settings go into the Welcome, so the rest of the gathered content is wiped at once.
    std::map<std::string, std::string> settings = content.Settings;
    WipeContent(content);
    syncwire::Welcome& w = built.welcome;
    {
      Lock l(mu_);
      w.v = 1;
      w.from = me;
      w.name = id_ ? id_->Name : std::string();
      w.vault = std::move(**file);
      w.state = std::move(*sealed);
      w.server = !cfg_.no_servers;
      w.settings = std::move(settings);
    }
    // Signed last, when all the fields are filled in. The claiming device's id goes into the call,
    // which ties the Welcome to that device.
    return w.Sign(p->sk.view(), p->code, claim.device);
  };
  ELV_TRY(localStep(&build));
  if (!ran) return Fail(Error(std::string(kUnlockToFinish)));
  return built;
}

// ---- The pair stream ------------------------------------------------------------------------------

void Sync::handlePair(const std::string& peer, Channel& ch) {
  // Only the inviter of a join under way may send more than a claim: everyone else is not yet
  // known and is held to a claim's size.
  std::size_t limit = kMaxUntrustedPairMessage;
  {
    Lock l(mu_);
    if (join_ && (join_->state == "connecting" || join_->state == "waiting") && !join_->inviter.empty() &&
        join_->inviter == peer)
      limit = kMaxStreamMessage;
  }
  auto raw = ch.Recv(limit);
  if (!raw) return;
  PairRequest req;
  if (!DecodePairRequest(*raw, req)) return;
  raw->clear();
  // A pushed Welcome means this computer is the one joining. It is kept only while a join is under
  // way and only from that join's inviter; otherwise the reply says ok false, and the inviter's
  // pushWelcome reports it as not taken.
  if (req.welcome) {
    bool kept = false;
    {
      Lock l(mu_);
      if (join_ && (join_->state == "connecting" || join_->state == "waiting") && join_->inviter == peer) {
        join_->welcome = std::move(req.welcome);
        kept = true;
      }
    }
    if (auto reply = EncodePairReply(nullptr, "", kept)) (void)ch.Send(*reply);
    Kick();
    return;
  }
  auto refuse = [&](std::string_view text) {
    if (auto reply = EncodePairReply(nullptr, text, false)) (void)ch.Send(*reply);
  };
  // A device may claim only for itself: the id in the claim must be the one the stream came from.
  // The refusal has the same text as for a wrong code, so it doesn't tell which check failed.
  if (!req.claim || req.claim->device != peer) return refuse(kWrongCodeText);
  auto p = takeClaim(req.code, *req.claim);
  if (!p) return refuse(kWrongCodeText);
  // The session is busy from here on, so both outcomes below must reach releaseClaim.
  auto built = welcome(p, *req.claim);
  if (!built) {
    // The pairing's own state first: whoever hears the refusal may look at it at once.
    const std::string why = built.error().message();
    releaseClaim(p, "", Fail(built.error()));
    refuse(why);
    return;
  }
  auto reply = EncodePairReply(&built->welcome, "", true);
  Status sent = reply ? ch.Send(*reply) : Status(Fail(reply.error()));
  const std::string name = req.claim->DeviceName(p->sk.view(), p->code).first;
  // The peer is added before releaseClaim reports the pairing as done, so whoever reacts to that
  // notice finds the device already listed.
  if (sent) admit(*req.claim, name, built->forked);
  releaseClaim(p, name, sent);
}

void Sync::serverClaim(const std::string& codeHash, const syncwire::Claim& claim) {
  std::string code;
  {
    Lock l(mu_);
    // A claim is matched by the hash of the code, which is what the service was given; one for a
    // session since cancelled or replaced is dropped.
    if (!pair_ || syncwire::CodeHash(pair_->code) != codeHash) return;
    pair_->claims[claim.device] = claim;
    code = pair_->code;
  }
  // The session's own code is passed in, so the proof inside the claim decides here, not a typed
  // code.
  auto p = takeClaim(code, claim);
  if (!p) {
    // The service gives a code out once, to whoever knows it: a claim for the open pairing's
    // code whose proof fails but that was made with the code was made with another Secret Key.
    // The code is used up there, so the pairing ends here too, and the other device is told at
    // once, with a refusal it can check against the code. A claim not made with the code (one
    // the service made up) is ignored.
    std::shared_ptr<PairSession> refused;
    {
      Lock l(mu_);
      if (pair_ && pair_->code == code && pair_->done.empty() && pair_->failed.empty() && !pair_->busy &&
          Now() < pair_->expires && IDOfKey(claim.device, claim.ed25519) && !claim.Check(pair_->sk.view(), code) &&
          claim.MadeWithCode(code)) {
        pair_->failed = std::string(kWrongKeyPairText);
        refused = pair_;
      }
    }
    // A claim that came while the session was busy, finished or expired ends here and leaves the
    // session as it was.
    if (!refused) return;
    notifyUI();
    auto x = strictjson::Base64(claim.x25519);
    std::string me;
    {
      Lock l(mu_);
      if (id_) me = id_->ID;
    }
    const std::string proof = syncwire::RefusalProof(code, me, claim.device);
    (void)putMail(claim.device, x ? *x : Bytes{}, "refused", nullptr, nullptr, nullptr, nullptr, &codeHash, &proof);
    return;
  }
  auto built = welcome(p, claim);
  if (!built) {
    releaseClaim(p, "", Fail(built.error()));
    return;
  }
  auto ed = strictjson::Base64(claim.ed25519);
  auto x = strictjson::Base64(claim.x25519);
  // Direct delivery comes first, as the device's answer confirms it. If that fails, for instance
  // because no address is known, the Welcome is mailed through the service instead.
  Status st = pushWelcome(claim.device, ed ? *ed : Bytes{}, built->welcome);
  bool mailed = false;
  if (!st) {
    auto sent = putMail(claim.device, x ? *x : Bytes{}, "welcome", nullptr, nullptr, &built->welcome);
    st = sent ? Status{} : Status(Fail(sent.error()));
    // Mailed means handed over, not received, so the outcome is tracked separately from st.
    mailed = sent.has_value();
  }
  const std::string name = claim.DeviceName(p->sk.view(), p->code).first;
  bool cancel = false;
  if (mailed) {
    // A mailed Welcome may wait on the service for a join that was cancelled meanwhile: the
    // pairing is done once the new device is heard from (set before it becomes a peer, whose
    // first word ends the wait).
    Lock l(mu_);
    // busy stays set, as releaseClaim is skipped on this path, so no second claim can take the
    // code while this device is awaited.
    p->delivering = claim.device;
    p->deliveringName = name;
    p->deliverBy = Now() + Times.join_limit;
    cancel = p->server && !cfg_.no_servers;
  }
  if (st) admit(claim, name, built->forked);
  if (mailed) {
    if (cancel) {
      if (auto srv = server()) (void)srv->CancelPairing(syncwire::CodeHash(p->code));
    }
    notifyUI();
    return;
  }
  // Reached after a direct delivery, or when both the push and the mail failed; st tells which.
  releaseClaim(p, name, st);
}

bool Sync::completeMailedPairingLocked(const std::string& device) {
  // The caller holds mu_. True comes back once per pairing, since done is set below. deliverBy
  // isn't checked, so a device that answers after that time still completes the pairing.
  if (!pair_ || pair_->delivering.empty() || pair_->delivering != device || !pair_->done.empty() ||
      !pair_->failed.empty())
    return false;
  pair_->done = pair_->deliveringName;
  pair_->delivering.clear();
  pair_->busy = false;
  return true;
}

Status Sync::pushWelcome(const std::string& device, ByteView ed, const syncwire::Welcome& w) {
  std::shared_ptr<Net> node;
  std::vector<std::string> announced, lan;
  {
    Lock l(mu_);
    // The node pointer and both address lists are copied under mu_, because connecting and waiting
    // for the answer can take long. Holding the shared pointer keeps the node alive meanwhile.
    node = node_;
    if (auto it = presence_.find(device); it != presence_.end()) announced = it->second.addrs;
    if (auto it = lan_.find(device); it != lan_.end()) lan = it->second;
  }
  if (!node) return Fail(Error(std::string("not listening")));
  if (lan.empty() && announced.empty()) return Fail(Error(std::string("no address")));
  Status connected = Fail(Error(std::string("no address")));
  if (!lan.empty()) connected = node->ConnectAddrs(Times.connect, ed, lan);
  // Local network addresses are tried first. The announced ones follow if that failed, or if it
  // reported success but the node isn't connected to this key.
  if ((!connected || !node->Connected(ed)) && !announced.empty())
    connected = node->Connect(Times.connect, ed, announced, false);
  if (!connected) return connected;
  ELV_ASSIGN(auto ch, node->Open(Times.stream_open, ed, Protocol::kPair));
  ELV_ASSIGN(std::string msg, EncodePushedWelcome(w));
  Status sent = ch->Send(msg);
  if (!sent) {
    ch->Close();
    return sent;
  }
  auto raw = ch->Recv(kMaxPairReply);
  // One answer ends the exchange, so the stream is closed before the result is looked at, whether
  // or not it arrived.
  ch->Close();
  if (!raw) return Fail(std::move(raw).error());
  PairReply reply;
  // An unreadable answer and ok false both count as not delivered, which makes serverClaim fall
  // back to mailing the Welcome.
  if (!DecodePairReply(*raw, reply) || !reply.ok) return Fail(Error(std::string("not taken")));
  return Ok();
}

}  // namespace elvarin::app::sync
