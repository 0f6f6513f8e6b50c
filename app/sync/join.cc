// Joining from another device: this computer, which has no vault yet, claims a pairing shown on
// another of the user's devices (directly over the pair stream, or through the sync web
// service), waits for the Welcome, checks it, stores the vault, the replication state, the peers
// and the configuration it carries, and unlocks. Driven by the sync loop; the page polls.
#include <algorithm>
#include <filesystem>

#include "app/flow_helpers.h"
#include "app/sync/content.h"
#include "app/sync/messages.h"
#include "app/sync/sync.h"
#include "core/fsutil/fsutil.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/syncwire/seal.h"
#include "core/syncwire/text.h"
#include "core/vault/errors.h"
#include "core/vault/material.h"
#include "core/vault/secret_key.h"

namespace elvarin::app::sync {

namespace {

constexpr std::string_view kHasVault =
    "This computer already has a vault. Setting it up from another device would replace it, so Elvarin won’t do "
    "that. To use this computer’s vault on your other devices, set them up from this one instead.";
constexpr std::string_view kUnlockFirst = "Unlock Elvarin first, then try again.";
constexpr std::string_view kNoPassword = "Type your master password.";
// A typed code brings neither the inviter's key nor its addresses, so joinStep can claim it only
// through the service; only a QR code allows the direct way.
constexpr std::string_view kTypedNoServers =
    "This computer is set to never use Elvarin servers, so it can’t use a typed code. Scan the QR code instead, "
    "with both devices on the same network.";
constexpr std::string_view kKeyInCode =
    "That’s the Secret Key. The pairing code is the short one, with 8 letters and numbers, like ABCD-1234.";
constexpr std::string_view kNotACode =
    "That doesn’t look like a pairing code. It has 8 letters and numbers, like ABCD-1234.";
constexpr std::string_view kCodeInKey = "That’s the pairing code. The Secret Key is the long one that starts with “EV1”.";
constexpr std::string_view kTooLate = "Your other device didn’t answer in time. Make a new code on it and try again.";
constexpr std::string_view kNoServer = "Can’t reach the Elvarin server yet. Elvarin will keep trying.";
constexpr std::string_view kOtherDevice =
    "That code belongs to a different device than the QR code. Make a new code and try again.";
constexpr std::string_view kUnreachable =
    "Elvarin couldn’t reach your other device. Make sure both are on the same network (or turn off “Never use "
    "Elvarin servers” on it), make a new code, and try again.";
constexpr std::string_view kNotFromInviter =
    "What arrived didn’t come from your other device, so Elvarin didn’t use it. Make a new code and try again.";
// Unlike the other texts shown once a join is under way, this one does not end it: the Welcome is
// kept and a new password is awaited.
constexpr std::string_view kWrongPassword =
    "That master password doesn’t open the vault from your other device. Type it again.";
constexpr std::string_view kInviterNewer =
    "Your other device has a newer version of Elvarin. Please update Elvarin on this computer, then try again.";
constexpr std::string_view kUnreadable =
    "What arrived from your other device couldn’t be read. Make a new code and try again.";

// Looks at the beginning only, after trimming and raising to upper case, so " ev1-abc" counts. It
// picks the better message and does not check the key. The copy may hold a real Secret Key, so it
// is wiped.
bool looksLikeSecretKey(std::string_view text) {
  std::string t = syncwire::TrimUpper(text);
  bool yes = t.size() >= 3 && t.starts_with("EV1");
  WipeString(t);
  return yes;
}

}  // namespace

// Looks for swapped fields before parsing, so that a Secret Key typed as the code, or ABCD-1234
// typed as the key, gets a message saying so instead of a general one. The parsed key serves only
// as a check and is wiped; JoinStart parses the text again.
Status Sync::JoinCheck(std::string_view code, std::string_view key) {
  if (syncwire::NormalizeCode(code).empty()) return Fail(plain(looksLikeSecretKey(code) ? kKeyInCode : kNotACode));
  if (!syncwire::NormalizeCode(key).empty()) return Fail(plain(kCodeInKey));
  ELV_ASSIGN(vault::SecretKey parsed, vault::ParseSecretKey(key));
  parsed.Wipe();
  return Ok();
}

// Makes the checks that need no network, then leaves the rest to joinStep, which the Kick at the
// end sets going. The new session replaces join_ only after the last of these checks, so a start
// refused by them leaves join_ as it was.
Result<JoinView> Sync::JoinStart(const JoinInput& input) {
  // A computer whose sync keys were replaced, or that was removed from sync, is set up again
  // into the vault it has.
  bool rejoin, removed;
  {
    Lock l(mu_);
    if (keepsPlace_) adoptKeysLocked();
    // Paired devices that are not removed, but no identity: the keys were lost after pairing.
    const bool keyless = !id_ && std::any_of(peers_.begin(), peers_.end(), [](const auto& kv) { return !kv.second.removed; });
    // True only while the old keys still have to be set aside. Once setUpAgain_ is set that has
    // been done, and retireRemovedKeys is not needed.
    removed = cfg_.removed && !setUpAgain_;
    rejoin = setUpAgain_ || cfg_.removed || keyless;
  }
  if (core_.Store().Exists() && !rejoin) return Fail(plain(kHasVault));
  // Without a vault there is nothing to merge into, so even a removed computer then takes the
  // ordinary way, in which finishJoin stores the vault of the Welcome.
  rejoin = rejoin && core_.Store().Exists();
  if (input.password.empty()) return Fail(plain(kNoPassword));
  // Shared, because joinStep works on the session without the lock while JoinCancel or another
  // JoinStart may drop it from join_.
  auto j = std::make_shared<JoinSession>();
  j->rejoin = rejoin;
  j->password = input.password;
  j->state = "connecting";
  j->started = Now();
  // A QR text that is not blank wins; the typed code and key are then not looked at.
  const bool scanned = !syncwire::TrimSpace(input.qr).empty();
  if (scanned) {
    ELV_ASSIGN(syncwire::PairingQR q, syncwire::DecodePairingQR(input.qr));
    auto sk = vault::ParseSecretKey(q.sk);
    auto ed = strictjson::Base64(q.ed);
    // The inviter's id must belong to the key the QR gives for it.
    if (!sk || !ed || !IDOfKey(q.dev, q.ed)) return Fail(syncwire::NotPairingQRError());
    j->sk = sk->String();
    sk->Wipe();
    j->code = q.code;
    j->inviter = q.dev;
    j->inviterEd = *ed;
    j->inviterAddrs = q.addrs;
    // Moved last, since the fields above are copied out of q.
    j->qr = std::move(q);
  } else {
    ELV_TRY(JoinCheck(input.code, input.secret_key));
    j->code = syncwire::NormalizeCode(input.code);
    ELV_ASSIGN(vault::SecretKey sk, vault::ParseSecretKey(input.secret_key));
    j->sk = sk.String();
    sk.Wipe();
  }
  // Must come before the old keys are retired: a wrong Secret Key or a locked vault then costs
  // nothing. Retiring in turn comes before ensureIdentity, which would otherwise find the old
  // identity still in place.
  if (rejoin) ELV_TRY(sameVaultHere(j->sk.view()));
  if (removed) ELV_TRY(retireRemovedKeys());
  ELV_TRY(ensureIdentity());
  {
    Lock l(mu_);
    if (!scanned && cfg_.no_servers) return Fail(plain(kTypedNoServers));
    join_ = j;
    // Mail held for an earlier session is let go, so that it can be fetched again.
    releaseHeldLocked();
  }
  if (auto st = ensureNode(); !st) return Fail(std::move(st).error());
  Kick();
  return JoinStatus();
}

// The keys of a computer removed from sync never sync again (a removal is for good): it is set up
// again with new ones. The marker that says so is durable before the old keys go; a stop in
// between leaves the old keys, which the next start takes up again (still removed).
Status Sync::retireRemovedKeys() {
  Lock r(round_);
  {
    Lock l(mu_);
    // Asked again, because JoinStart read these flags under a lock it has since released.
    if (!id_ || !cfg_.removed || setUpAgain_) return Ok();
    if (!markSetUpAgainLocked(KeysGone::kUnreadable, "", true))
      return Fail(plain("Elvarin couldn’t save this computer’s sync keys (the old ones couldn’t be set aside)."));
    // From here until the file is gone, a failure takes the marker back: the old keys are still
    // there, and a marker left behind would say otherwise.
    if (Status point = keysPoint("keys", false); !point) {
      clearSetUpAgainLocked();
      return point;
    }
    std::error_code ec;
    // A file that is already missing is no error here; ec is set only when the removal itself
    // fails.
    std::filesystem::remove(files_.Path("device.json"), ec);
    if (ec) {
      clearSetUpAgainLocked();
      return Fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save this computer’s sync keys (%v).",
                              Error(ec.message())));
    }
    fsutil::SyncDir(files_.Dir());
    (void)keysPoint("keys", true);
    // Memory follows the disk: the identity is dropped only after its file is gone, so the error
    // returns above leave id_ in place.
    id_.reset();
    srv_.reset();
  }
  // The node and the service client know the old keys.
  stopNode();
  return Ok();
}

// The Secret Key must be the one of the vault on this computer, which must be unlocked.
Status Sync::sameVaultHere(std::string_view secretKey) {
  std::lock_guard core(core_.mu());
  vault::Unlocked* v = core_.vaultLocked();
  if (!v) return Fail(plain(kUnlockFirst));
  auto own = v->SecretKey();
  if (!own) return Fail(plain(kHasVault));
  SecretString text = own->String();
  own->Wipe();
  // Both texts come from SecretKey's String, not from what was typed, so they can be compared as
  // they are.
  const bool same = text.view() == secretKey;
  text.Clear();
  if (!same) return Fail(plain(kHasVault));
  return Ok();
}

// A final state is handed out once: "done" or "failed" drops the session, and the next call
// returns an empty view. The device name appears once a Welcome is kept, which is also the case
// while a new password is awaited.
JoinView Sync::JoinStatus() {
  Lock l(mu_);
  JoinView v;
  if (!join_) return v;
  v.state = join_->state;
  v.message = join_->message;
  if (join_->welcome) v.device = join_->welcome->name;
  if (v.state == "done" || v.state == "failed") join_.reset();
  return v;
}

// Takes a password only while one is asked for; at other times it is ignored. Going back to
// "waiting" is what lets joinStep act again, and since the Welcome was kept it goes straight to
// finishJoin, with no new claim.
JoinView Sync::JoinPassword(const std::string& password) {
  {
    Lock l(mu_);
    if (join_ && join_->state == "password") {
      join_->password = password;
      join_->state = "waiting";
      join_->message.clear();
    }
  }
  Kick();
  return JoinStatus();
}

void Sync::JoinCancel() {
  Lock l(mu_);
  join_.reset();
  releaseHeldLocked();
}

// The caller holds mu_. Taking the ids out of fetched_ makes these blobs count as not fetched, so
// a later round can take them for ordinary sync.
void Sync::releaseHeldLocked() {
  for (const auto& b : heldForJoin_) fetched_.erase(b);
  heldForJoin_.clear();
}

// Writes to the session it was given, not to join_, so a step that outlives its session cannot
// change the one that replaced it. The page is notified after mu_ is released.
void Sync::setJoin(const std::shared_ptr<JoinSession>& j, std::string state, std::string message) {
  {
    Lock l(mu_);
    j->state = std::move(state);
    j->message = std::move(message);
  }
  notifyUI();
}

// One attempt per call, in this order: a Welcome already here, the time limit, one direct claim
// for a QR code, then a claim through the service. The lock is taken only for short reads and
// writes and never across a network call. A call that settles nothing leaves the state as it is,
// and the next one goes on from the flags in the session.
void Sync::joinStep() {
  std::shared_ptr<JoinSession> j;
  std::shared_ptr<Net> node;
  std::vector<std::string> lan;
  bool noServers;
  std::optional<syncwire::Welcome> held;
  bool asMail = false;
  Time now;
  {
    Lock l(mu_);
    // A session in "password" waits for the user, and "done" and "failed" wait to be read by
    // JoinStatus.
    if (!join_ || (join_->state != "connecting" && join_->state != "waiting")) return;
    j = join_;
    node = node_;
    if (!j->inviter.empty()) {
      if (auto it = lan_.find(j->inviter); it != lan_.end()) lan = it->second;
    }
    noServers = cfg_.no_servers;
    now = Now();
    if (j->welcome) {
      held = j->welcome;
      // Only a mailed Welcome has blobs, so they tell which way it came.
      asMail = !j->welcomeBlobs.empty();
    }
  }
  // Before the time limit on purpose: someone who takes long to retype the password still gets to
  // use a Welcome that arrived in time.
  if (held) {
    finishJoin(j, std::move(*held), asMail);
    return;
  }
  if (now - j->started > Times.join_limit) {
    setJoin(j, "failed", std::string(kTooLate));
    return;
  }
  bool directTried, claimed;
  {
    Lock l(mu_);
    directTried = j->directTried;
    claimed = j->claimed;
  }
  if (j->qr && node && !directTried) {
    {
      Lock l(mu_);
      // Set before connecting, so the direct way is tried once, whatever comes of it. While there
      // is no node yet it is not set, and a later step can still try.
      j->directTried = directTried = true;
    }
    // Starts as a failure so that, without LAN addresses, the condition below goes on to those
    // from the QR code.
    Status connected = Fail(plain("no address"));
    if (!lan.empty()) connected = node->ConnectAddrs(Times.join_connect, j->inviterEd, lan);
    if ((!connected || !node->Connected(j->inviterEd)) && !j->inviterAddrs.empty())
      connected = node->Connect(Times.join_connect, j->inviterEd, j->inviterAddrs, false);
    if (node->Connected(j->inviterEd)) {
      // Only an error text from the inviter ends the join here. When the claim itself fails, or
      // the answer holds no Welcome, the service below gets its turn.
      auto answer = claimDirect(node, j);
      if (answer && !answer->error.empty()) {
        setJoin(j, "failed", answer->error);
        return;
      }
      if (answer && answer->welcome) {
        finishJoin(j, std::move(*answer->welcome), false);
        return;
      }
    }
  }
  // The service has the claim; what remains is to wait for the mailed Welcome or the time limit. A
  // second claim is not sent.
  if (claimed) return;
  if (!noServers && (!j->qr || j->qr->srv)) {
    syncwire::Claim claim;
    {
      Lock l(mu_);
      if (!id_) return;
      auto made = syncwire::NewClaim(*id_, j->sk.view(), j->code);
      if (!made) return;
      claim = std::move(*made);
    }
    auto srv = server();
    if (!srv) return;
    auto answer = srv->Claim(syncwire::CodeHash(j->code), claim);
    if (!answer) {
      // A code the service no longer has cannot come back, so that is final. Other errors leave
      // the state at "connecting", and later steps try again until the time limit.
      if (Is(answer.error(), syncnet::ErrPairingCodeGone)) {
        setJoin(j, "failed", answer.error().message());
      } else {
        setJoin(j, "connecting", std::string(kNoServer));
      }
      return;
    }
    // The QR code has already fixed who the inviter is, and the service may not name another.
    if (j->qr && j->qr->dev != answer->inviter.device) {
      setJoin(j, "failed", std::string(kOtherDevice));
      return;
    }
    auto ed = strictjson::Base64(answer->inviter.ed25519);
    // With a typed code the inviter is known only from this answer, so its id must at least belong
    // to the key given with it. finishJoin then accepts a Welcome only from this id.
    if (!ed || !IDOfKey(answer->inviter.device, answer->inviter.ed25519)) {
      setJoin(j, "failed", std::string(kNotFromInviter));
      return;
    }
    {
      Lock l(mu_);
      j->claimed = true;
      j->inviter = answer->inviter.device;
      j->inviterEd = *ed;
      j->state = "waiting";
      j->message.clear();
    }
    notifyUI();
    return;
  }
  // Reached when the service may not be used. Without a QR code, or after the direct try, no way
  // is left. With a QR code and no node yet, the session stays open for the next step.
  if (!j->qr || directTried) setJoin(j, "failed", std::string(kUnreachable));
}

// Sends the claim over a pair stream to the inviter's key and waits for one reply. An error
// returned here means that no usable reply came; a refusal by the inviter arrives as text in the
// answer's error field.
Result<Sync::DirectAnswer> Sync::claimDirect(const std::shared_ptr<Net>& node, const std::shared_ptr<JoinSession>& j) {
  ELV_ASSIGN(auto ch, node->Open(Times.stream_open, j->inviterEd, Protocol::kPair));
  syncwire::Claim claim;
  {
    Lock l(mu_);
    if (!id_) return Fail(plain("no identity"));
    ELV_ASSIGN(claim, syncwire::NewClaim(*id_, j->sk.view(), j->code));
  }
  ELV_ASSIGN(std::string req, EncodePairRequest(claim, j->code));
  Status sent = ch->Send(req);
  if (!sent) {
    ch->Close();
    return Fail(std::move(sent).error());
  }
  // The stream is to the inviter's own key, so its answer may be as large as a Welcome.
  auto raw = ch->Recv(kMaxStreamMessage);
  // Closed before raw is looked at, so that a failed read closes the stream too.
  ch->Close();
  if (!raw) return Fail(std::move(raw).error());
  PairReply reply;
  ELV_TRY(DecodePairReply(*raw, reply));
  DirectAnswer out;
  out.welcome = std::move(reply.welcome);
  out.error = std::move(reply.error);
  out.ok = reply.ok;
  return out;
}

// The join is done: the mailed Welcome's copies go from the service, and the inviter hears that
// the Welcome was taken (its pairing waits for that when it went by mail); what it mailed
// meanwhile is fetched again, now from a peer.
void Sync::joinDone(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, const std::string& inviter,
                    bool asMail, bool noServers, const std::vector<std::string>& blobs) {
  // The result is ignored: the vault is in place by now, and copies left on the service are no
  // reason to report a failure.
  if (asMail && !noServers && !blobs.empty()) {
    if (auto srv = server()) (void)srv->Delete(blobs);
  }
  {
    Lock l(mu_);
    // Kept although it has been used, because JoinStatus takes the device name from it. The
    // password has no further use and is cleared.
    j->welcome = std::move(w);
    j->password.Clear();
    j->state = "done";
    j->message.clear();
    needAck_[inviter] = true;
    releaseHeldLocked();
    lastPres_ = Time{};
  }
  Kick();
  notifyUI();
}

// Checks the Welcome from the outside in: sender and code, password, sync key, sealed state,
// format, device. No file is written until these have passed, so a Welcome that fails leaves the
// computer without a vault or sync state from it. The files then go in this order: state,
// configuration and peers, vault.
void Sync::finishJoin(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, bool asMail) {
  std::string me;
  SecretString sk, password;
  std::string code, inviter;
  {
    // Copies, because opening the vault and writing files happen without mu_, and the session may
    // be changed meanwhile.
    Lock l(mu_);
    me = id_ ? id_->ID : std::string();
    sk = j->sk.Copy();
    password = j->password.Copy();
    code = j->code;
    inviter = j->inviter;
  }
  auto fail = [&](std::string_view text) { setJoin(j, "failed", std::string(text)); };
  // The Welcome must come from the device that was claimed, and must pass its check against the
  // Secret Key, the code and this device's id together.
  if (me.empty() || w.from != inviter || !w.Check(sk.view(), code, me)) return fail(kNotFromInviter);
  auto key = vault::ParseSecretKey(sk.view());
  if (!key) return fail(key.error().message());
  vault::Credentials creds(password.view());
  creds.secret_key = std::move(*key);
  auto opened = vault::Unlocked::OpenWith(w.vault, creds);
  if (creds.secret_key) creds.secret_key->Wipe();
  if (!opened) {
    // The one failure that can be mended here. The Welcome stays in the session, so a new password
    // is enough and no new code is needed.
    if (Is(opened.error(), vault::ErrWrongPassword)) {
      {
        Lock l(mu_);
        j->welcome = std::move(w);
        j->state = "password";
        j->message = std::string(kWrongPassword);
      }
      notifyUI();
      return;
    }
    return fail(opened.error().message());
  }
  auto syncKey = vault::SyncKey(*opened);
  if (!syncKey) {
    // Wiped by hand, as the guard below needs the sync key and so cannot exist yet.
    WipeVault(*opened);
    return fail(kUnreadable);
  }
  // Clears the sync key and the opened vault on every return from here on, also after
  // finishRejoin, which borrows both.
  struct Wipe {
    SecretBytes& k;
    vault::Unlocked& v;
    ~Wipe() {
      k.Clear();
      WipeVault(v);
    }
  } wipe{*syncKey, *opened};

  auto json = syncwire::OpenInner(syncKey->span(), w.from, me, w.state);
  if (!json) return fail(Is(json.error(), syncwire::ErrNewerVersion) ? kInviterNewer : kUnreadable);
  auto state = replica::DecodeState(json->view());
  json->Clear();
  if (!state) return fail(kUnreadable);
  if (state->format > 1) return fail(kInviterNewer);
  // The state becomes this computer's own replica, so it must have been made out for this device.
  if (state->device != me) return fail(kUnreadable);
  if (j->rejoin) return finishRejoin(j, std::move(w), *opened, syncKey->span(), std::move(*state), asMail);
  ++filesGen_;
  if (auto st = files_.SaveState(syncKey->span(), *state); !st)
    return fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save the sync settings (%v).", st.error()).message());

  std::vector<std::string> blobs;
  bool noServers;
  {
    Lock l(mu_);
    peers_.clear();
    for (const auto& [did, d] : state->Devices()) {
      // Leaves out this computer, removed devices, and entries whose id does not belong to their
      // key.
      if (did == me || d.removed || !IDOfKey(did, d.ed25519)) continue;
      Peer p;
      p.name = d.name;
      p.ed25519 = d.ed25519;
      p.x25519 = d.x25519;
      if (auto a = state->peers.find(did); a != state->peers.end()) p.acked = a->second;
      peers_[did] = std::move(p);
    }
    Config c;
    c.version = 1;
    c.enabled = true;
    c.group = syncwire::GroupID(syncKey->span());
    auto setting = [&](std::string_view name) {
      auto it = w.settings.find(std::string(name));
      return it == w.settings.end() ? std::string() : it->second;
    };
    // A missing setting reads as empty text, so mail is on and servers are allowed unless the
    // Welcome says otherwise. No servers also rules out mail: with that setting "on" and none for
    // mail, mailbox is first true, then false.
    c.mailbox = setting(kMailboxSetting) != "off";
    c.no_servers = setting(kNoServersSetting) == "on";
    if (c.no_servers) c.mailbox = false;
    c.vv = state->vv;
    // Saved with the configuration, so that the acknowledgement is still owed after a restart.
    if (asMail) c.join_ack = inviter;
    cfg_ = std::move(c);
    saveConfigLocked();
    savePeersLocked();
    blobs = j->welcomeBlobs;
    noServers = cfg_.no_servers;
  }
  // The vault comes after the sync files: until one exists here, JoinStart does not refuse with
  // kHasVault, and a join that stopped earlier can be made again.
  if (auto st = core_.Store().SaveFresh(w.vault); !st)
    return fail(Error::Wrap(ErrPlain, "Elvarin couldn’t save the vault on this computer (%v).", st.error()).message());
  {
    std::lock_guard core(core_.mu());
    Settings& s = core_.settingsLocked();
    s.onboarded = true;
    s.vaults_migrated = true;
    s.kit_pending = false;
    ApplySyncedSettings(core_, w.settings);
    (void)core_.saveSettingsLocked();
  }
  UnlockInput in;
  in.password = std::string(password.view());
  in.secret_key = std::string(sk.view());
  in.remember = true;
  in.allow_prompt = false;
  auto [result, unlocked] = core_.VaultUnlockWith(std::move(in));
  if (!unlocked) return fail(unlocked.error().message());
  // The unlock can succeed as a call and still ask for something more, which counts as a failure
  // here: the password and the Secret Key were both given.
  if (!result.needs.empty()) return fail(result.message.empty() ? std::string(kUnreadable) : result.message);
  joinDone(j, std::move(w), inviter, asMail, noServers, blobs);
}

// Setting up again a computer that has the vault already: what the Welcome carries is merged
// into this computer's own replica (by the next local step, as a batch from the inviter), so
// that nothing made here meanwhile is lost; an edit made on both sides keeps the losing version
// as an older copy, as in any merge. The vault file, the settings and the unlocked vault stay
// as they are.
void Sync::finishRejoin(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, vault::Unlocked& opened,
                        ByteView syncKey, replica::State fork, bool asMail) {
  auto fail = [&](std::string_view text) { setJoin(j, "failed", std::string(text)); };
  const Time now = Now();
  std::string me, inviter;
  Config cfg;
  {
    Lock l(mu_);
    me = id_ ? id_->ID : std::string();
    inviter = j->inviter;
    cfg = cfg_;
  }
  replica::Batch batch;
  {
    std::lock_guard core(core_.mu());
    vault::Unlocked* v = core_.vaultLocked();
    // JoinStart saw the vault unlocked, but it may have been locked while the Welcome was on its
    // way.
    if (!v) return fail(kUnlockFirst);
    auto own = vault::SyncKey(*v);
    if (!own) return fail(kHasVault);
    // Sync keys are compared as well as Secret Keys: a batch from a vault with another sync key
    // must not be merged into this one.
    const bool same = own->view() == std::string_view(reinterpret_cast<const char*>(syncKey.data()), syncKey.size());
    own->Clear();
    if (!same) return fail(kHasVault);
    // Read from the vault in the Welcome, not from the one unlocked here.
    auto content = contentLocked(opened, cfg, fork, false);
    if (!content) return fail(kUnreadable);
    replica::Snapshot snap = replica::Extract(fork, *content, now);
    WipeContent(*content);
    // Measured against an empty version vector, so the batch carries everything the Welcome's
    // state has, not just what is new to this computer.
    batch = fork.Delta(replica::VV{}, snap);
    WipeSnapshot(snap);
  }
  batch.from = w.from;
  // This computer keeps its own settings.
  std::erase_if(batch.records, [](const replica::Record& r) { return r.k.starts_with("s/"); });

  std::vector<std::string> blobs;
  bool noServers;
  {
    Lock l(mu_);
    for (const auto& [did, d] : fork.Devices()) {
      if (did == me || d.removed || retire_.contains(did) || !IDOfKey(did, d.ed25519)) continue;
      auto it = peers_.find(did);
      if (it != peers_.end() && it->second.removed) continue;  // a removed device never comes back
      Peer& p = peers_[did];
      p.name = d.name;
      p.ed25519 = d.ed25519;
      p.x25519 = d.x25519;
      // Joined with what was known before, not replaced, so that acknowledgements already recorded
      // here are not lost.
      if (auto a = fork.peers.find(did); a != fork.peers.end()) p.acked = replica::Join(p.acked, a->second);
    }
    // Changed in place, where finishJoin builds a new configuration: the group and the mail and
    // server choices of this computer stay.
    cfg_.enabled = true;
    cfg_.removed = false;
    if (asMail) cfg_.join_ack = inviter;
    saveConfigLocked();
    savePeersLocked();
    // Only handed over here, under the same lock as the peers and the configuration; the next
    // local step merges it.
    rejoinBatch_ = std::move(batch);
    blobs = j->welcomeBlobs;
    noServers = cfg_.no_servers;
  }
  joinDone(j, std::move(w), inviter, asMail, noServers, blobs);
}

}  // namespace elvarin::app::sync
