// The device sync engine: it keeps the user's vault in step with the user's other devices. One
// task, the sync loop, runs rounds: at once after Start, then a pause after each round (30
// seconds; 2 seconds while pairing, joining or knocking) or at once when woken. A round is the
// local step (the vault becomes replicated records, received changes are merged and written
// back, one sealed change package is prepared per peer), the service step (presence, knocks,
// pairing claims, waiting mail; the presence call runs on a task of its own, and a round waits
// for its answer only briefly), the joining step, the direct exchange with reachable peers over
// the peer-to-peer node, and the mailbox step for the peers not reached directly.
//
// Locks, in this order: round_ (the cycle lock, held over a whole round, network calls
// included), the core's lock (the vault; taken by the local step), mu_ (this engine's fields,
// held only for short stretches, never over a network call and never while acquiring the core's
// lock). An operation whose name ends in "Locked" says which lock its caller holds. Neither the
// core's lock nor mu_ is ever held over a network call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/sync.h"
#include "app/sync/files.h"
#include "app/sync/net.h"
#include "app/sync/shares.h"
#include "app/tasks.h"
#include "core/replica/content.h"
#include "core/replica/state.h"
#include "core/syncnet/server.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/pairing.h"

namespace elvarin::app::sync {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;
using ServerMaker = std::function<std::shared_ptr<syncnet::Server>(const syncwire::Identity&)>;

// The pauses and limits of the loop and its steps; tests shorten them.
struct Timing {
  std::chrono::milliseconds interval{30000};          // normal pause between rounds
  std::chrono::milliseconds fast{2000};               // while pairing, joining or knocking
  std::chrono::seconds knock_window{120};
  std::chrono::seconds presence_every{60};
  // How long a round waits for the answer of its presence call before it goes on without it
  // (the answer is taken in by a later round): a slow service never holds up the direct path.
  std::chrono::milliseconds presence_wait{5000};
  std::chrono::seconds peer_check{300};               // a reached peer is not dialled again sooner
  std::chrono::seconds redial{60};
  std::chrono::milliseconds connect{6000};            // per connect attempt
  std::chrono::milliseconds join_connect{12000};      // the direct claim's connect
  std::chrono::milliseconds stream_open{120000};
  std::chrono::seconds pairing_life{600};
  std::chrono::seconds join_limit{720};
  NetTuning net;
  // What one sender may have waiting in mail reassembly: messages, and bytes in all.
  std::size_t mail_partials = 4;
  std::size_t mail_bytes = 160u * 1024 * 1024;
  // A change mailed to a peer that has been calling the service this long since, and has not
  // acknowledged it, is taken as lost on the service and mailed again; each further time twice
  // as long, until the peer acknowledges something (a locked computer calls the service but
  // takes nothing in).
  std::chrono::seconds mail_resend{600};
};

// Largest mailbox part, in bytes of message JSON, and the number of parts a message may have.
inline constexpr std::size_t kMailPartSize = 409'600;
inline constexpr int kMaxMailParts = 4096;
// Largest request on a pairing stream from a device that is not yet trusted (a claim): a claim
// is a few hundred bytes.
inline constexpr std::size_t kMaxUntrustedPairMessage = 64 * 1024;

// The built-in texts.
inline constexpr std::string_view kWrongCodeText =
    "That pairing code is wrong or has expired. Make a new one on your other device and try again.";
// A claim through the service whose Secret Key is not this vault's: the inviting side's pairing
// and the joining side's join both end with these.
inline constexpr std::string_view kWrongKeyPairText =
    "The other device typed a Secret Key that isn’t this vault’s, so it wasn’t set up. Make a new code and type "
    "the Secret Key shown with it.";
inline constexpr std::string_view kWrongKeyJoinText =
    "That Secret Key isn’t the one of the vault on your other device. Make a new code there and type the Secret "
    "Key shown with it.";
inline constexpr std::string_view kKeysSetAside =
    "This computer’s sync keys couldn’t be read, so it no longer syncs with your other devices. Set it up again "
    "from Settings › Sync.";
inline constexpr std::string_view kKeysCopied =
    "This computer’s sync keys were copied from another computer, so Elvarin made new ones for it. Until it’s set "
    "up again from Settings › Sync, it doesn’t sync with your other devices.";
inline constexpr std::string_view kDifferentVaultNotice =
    "Sync was turned off because this computer now has a different vault. Set it up again from Settings › Sync.";
// The notice on the user's other computers after a backup was restored on one of them.
std::string RestoredElsewhereNotice(std::string_view device);
// The vault opened from a backup takes in what the vault it replaces holds (both of one
// account): its vaults, names, keys, logins, trash and passkeys as they are; of the backup's own
// items, those the replaced vault lacks come back as the backup has them, and a login whose
// backup version differs from the replaced one gets that version as an older copy in the Trash.
Status MergeRestored(vault::Unlocked& restored, vault::Unlocked& current, Time now);
// The first step after a restore whose backup could not take in the vault it replaced (not
// opened with the backup's master password and Secret Key, or no vault file): the snapshot of
// the restored vault is made to record nothing the others would take as deleted or changed
// back. Of each login or passkey whose newest version this computer no longer has, the record
// is dropped (the others keep it) and the backup's version, when it differs, becomes an older
// copy; a vault's record as last held stays. True when the vault must be written again from
// the snapshot.
bool GuardRestored(replica::State& state, replica::Snapshot& snap, Time now, const std::string& at);
inline constexpr std::string_view kUnlockChangedNotice =
    "Your master password or Secret Key was changed on another of your devices. Use the new one next time you "
    "unlock Elvarin on this computer.";

struct PairSession {
  std::string code;
  SecretString sk;
  Time expires;
  bool server = false;
  bool busy = false;
  std::string done;
  std::string failed;
  std::map<std::string, syncwire::Claim> claims;
  // A Welcome that went by mail: the device it went to, its name and until when it may answer.
  // The pairing shows as done only once that device is heard from (an acknowledgement or a
  // hello), since its join may have been cancelled before the mail was read.
  std::string delivering;
  std::string deliveringName;
  Time deliverBy;
};

struct JoinSession {
  std::string code;
  SecretString sk;
  SecretString password;
  std::optional<syncwire::PairingQR> qr;
  std::string inviter;
  Bytes inviterEd;
  std::vector<std::string> inviterAddrs;
  std::string state;
  std::string message;
  std::optional<syncwire::Welcome> welcome;
  std::vector<std::string> welcomeBlobs;
  bool claimed = false;
  bool directTried = false;
  // This computer keeps its own vault (it is the same vault as the inviter's) and merges what
  // the Welcome carries into it: set up again after its sync keys were replaced.
  bool rejoin = false;
  Time started;
};

// What this computer knows of a change it mailed to a peer: the mailbox items it went as, and the
// peer's presence as the service reported it (its own clock, unix seconds): when the item was
// mailed (-1: not known yet) and the first presence after that (0: none yet); how often changes
// were mailed again to the peer since it last acknowledged anything (acked: as it stood then).
struct MailWatch {
  std::vector<std::string> ids;
  std::int64_t base = -1;
  std::int64_t since = 0;
  int resent = 0;
  replica::VV acked;
};

struct MailPartial {
  std::string from;
  int n = 0;
  std::map<int, SecretBytes> got;
  std::vector<std::string> blobs;
  std::size_t bytes = 0;
  std::uint64_t order = 0;  // when it began, among its sender's messages
};

// A share claim sealed for one of the owner's devices (or an owner's refusal of one, sealed for
// the claiming device).
struct ClaimOut {
  std::string to;
  Bytes x;
  Bytes inner;
};

// What a local step hands to its caller for the sync web service.
struct LocalOutcome {
  std::optional<SecretBytes> joinKey;
  std::string joinGroup;
  std::vector<std::string> deleteBlobs;
  std::vector<ClaimOut> mailClaims;       // a share's claims to mail
  std::vector<std::string> revokeInvites;  // a share's invites to revoke
  std::vector<ClaimOut> mailRefusals;      // an owner's refusals of claims, each to the claiming device
};

class ShareChild;

// A callback of an operation that changes the replicated state inside a local step.
using StateCallback = std::function<Status(replica::State& state, Time now)>;

class Sync final : public SyncEngine {
 public:
  // A device engine on the folder, with the defaults: loads the configuration, the peers and
  // the identity. Starts nothing.
  Sync(Core& core, std::string folder, std::unique_ptr<ShareHooks> shares = nullptr);
  ~Sync() override;
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // ---- Settings the maker may set before Start ---------------------------------------------
  ServerMaker NewServer;               // default: the HTTPS client for APIBase()
  std::vector<std::string> Listen;     // empty: the node's defaults
  bool LocalNetwork = true;
  Clock Now;                           // default: the system clock
  std::string DeviceName;              // empty: the computer's name
  Timing Times;
  // A test's fault point at every write of the sync folder and at the vault file that the
  // local step writes back (see WritePoint); set before Start.
  void SetWritePoint(WritePoint point);

  // ---- SyncEngine ---------------------------------------------------------------------------
  void noteEditLocked() override;
  void kick() override { Kick(); }
  std::map<std::string, ShareRef> sharedVaults() override { return shares_->SharedVaults(); }
  std::string lockHint() override;
  app::SyncView viewLocked(bool vaultWithSecretKey) override;
  bool removedHere() override;
  void vaultClosedLocked() override;
  bool keepsOthersLocked() override;
  Result<bool> restoringLocked(vault::Unlocked& restored, vault::Unlocked* current) override;
  void restoredLocked(bool done) override;
  // A backup is being restored into the vault: this engine's device record will say so.
  void markRestoredLocked(const std::string& at, bool unmerged);  // empty: none after all
  void loadRestoredMark();
  // The state that holds the mark was written: the file goes.
  void restoredMarkWritten();
  void Start(std::function<void()> notify) override;
  Result<app::SyncView> SetOptions(const SyncOptions& options) override;
  Result<app::SyncView> RemoveDevice(const std::string& id) override;
  Result<PairView> PairStart(const std::string& password) override;
  Result<PairView> PairStatus() override { return pairView(); }
  void PairCancel() override;
  Result<JoinView> JoinStart(const JoinInput& input) override;
  JoinView JoinStatus() override;
  JoinView JoinPassword(const std::string& password) override;
  void JoinCancel() override;
  SecretString PairingQRText() override;
  void Round() override;
  void ResumeNetwork() override;
  void Halt() override;
  Result<bool> Leave() override;

  // ---- The loop -----------------------------------------------------------------------------
  void Kick();
  bool halted() const { return halted_.load(); }
  std::chrono::milliseconds interval();
  // One round of this engine's own steps; false when it was not active (its node is stopped).
  bool roundSelf();
  void Stop();

  // ---- Steps (public for the sharing code and for tests) -------------------------------------
  Status localStep(const StateCallback* callback);
  Result<LocalOutcome> local(const StateCallback* callback);
  Result<LocalOutcome> localLocked(const StateCallback* callback);
  void localIfDirty();
  // How many local steps this engine ran (the sync of a computer that goes round without
  // pause shows here; for tests and diagnostics).
  std::uint64_t LocalSteps() const { return localSteps_.load(); }
  void serverStep();
  void directStep();
  void joinStep();
  void mailStep(Time roundStart);
  void fetchMail();

  Status ensureIdentity();
  // The device engine's way out of a device.json that exists but cannot be read (not one of a
  // newer version): the file is moved aside under a name of its own, so that ensureIdentity
  // makes new keys instead of refusing. Called once, before the engine starts.
  void setAsideUnreadableIdentity();
  // Why this computer must be set up again: its keys couldn't be read, were copied from another
  // computer or from another data folder on this one (or one of the two: a marker of an earlier
  // version says no more), or are missing.
  enum class KeysGone { kUnreadable, kCopied, kCopiedHere, kCopiedElsewhere, kMissing };
  // Writes the marker (durably, before the keys are moved) with the ids to retire: the devices
  // whose changes this replica holds that are not peers, this computer's keys in use among them
  // only with retireOwn. False when it could not be written.
  bool markSetUpAgainLocked(KeysGone why, const std::string& inUse, bool retireOwn = false);  // mu_ held
  void notePlaceLocked();   // mu_ held
  void checkPlaceLocked();  // mu_ held
  void loadSetUpAgain();
  // done: set up again from another device (the keys set aside as copied go too).
  void clearSetUpAgainLocked(bool done = false);  // mu_ held
  // Keys at device.json that can be used: loaded and kept, the place checked. mu_ held.
  void adoptKeysLocked();
  // Readable keys that are this computer's own (its old ones, or ones its peers know) mean that
  // it need not be set up again. mu_ held.
  void healLocked();
  bool ownKeysLocked(const std::string& id) const;  // mu_ held
  // A test's fault point around the writes of the keys' path ("keys", "place", "marker").
  Status keysPoint(std::string_view kind, bool written);
  Status sameVaultHere(std::string_view secretKey);
  Status retireRemovedKeys();
  void finishRejoin(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, vault::Unlocked& opened,
                    ByteView syncKey, replica::State fork, bool asMail);
  Status ensureNode();
  void stopNode();
  std::shared_ptr<syncnet::Server> server();

  // The device id, or empty before an identity exists.
  std::string DeviceID();
  const Files& files() const { return files_; }
  Core& core() { return core_; }

  // The computer's name as a device name.
  static std::string DefaultDeviceName();
  // The device name for a computer's host name (nothing: the system could not tell).
  static std::string DeviceNameFor(const std::optional<std::string>& host);
  // The pairing QR's addresses: private IPv4 first, no IPv6 link-local, at most 6.
  static std::vector<std::string> PickAddrs(const std::vector<std::string>& addrs);
  static std::string JoinNames(std::vector<std::string> names);
  // The typed code and Secret Key of a join, or the sentence that tells what was swapped.
  static Status JoinCheck(std::string_view code, std::string_view key);

 private:
  using Lock = std::unique_lock<std::mutex>;
  // A shared vault's engine: this type with the share's own key, content and members.
  friend class ShareChild;
  friend class Shares;
  friend class RealSharing;

  // loop and node
  void loop();
  bool activeLocked() const;  // mu_ held
  bool fastLocked(Time now) const;  // mu_ held
  // Whether a knock (in knocked_ or knockedBy_) for the peer still holds (mu_ held): within the
  // knock window and the peer not reached since. Once reached, the two got through to each
  // other, which is all the knock is for.
  bool knockHoldsLocked(const std::map<std::string, Time>& knocks, const std::string& peer, Time now) const;
  bool allowed(const std::string& device);
  void found(const std::string& device, const std::vector<std::string>& addrs);
  void notifyUI();
  void setProblem(std::string text);
  void spawn(std::function<void()> task);
  void removedHereNow();
  // A live peer told this engine, over its authenticated stream, that it was removed.
  bool removedBy(const std::string& peer);
  // The status shown for a problem: the step's own, else the service's refusal of this device.
  std::string problemLocked() const;  // mu_ held
  // A peer that has just been removed is told so directly (see directStep).
  void tellRemovedLocked(const std::string& peer);  // mu_ held
  void saveConfigLocked();  // mu_ held; failures ignored
  // The acknowledgement of a join by mail is owed no more (mu_ held).
  void joinAckedLocked();
  void savePeersLocked();
  void resetFilesLocked();  // mu_ held

  // local step parts (core's lock held)
  void ownDevicesLocked(const replica::State& state, const std::string& me, bool& ownRemoved);  // mu_ held
  // shell: the vault views without their logins, trash and passkeys.
  Result<replica::Content> contentLocked(vault::Unlocked& v, const Config& cfg, const replica::State& state,
                                         bool shell);
  void detectLocked(replica::State& state, const replica::Snapshot& snap, Time now);
  replica::Content materializeOwn(vault::Unlocked& v, const replica::Snapshot& snap);
  void setProblemLocked(std::string text);
  // A state read from disk numbers this device's next changes after every number of its own
  // that may have left this computer: one in an outbox, or one a peer said it holds. A state
  // that is behind them (unreadable and started afresh, or left behind by an older version of
  // this program) would otherwise give those numbers to other changes, which the peer would
  // take for the ones it has and never ask for.
  void continueNumbersLocked(replica::State& state, const std::string& me);
  // Brings a snapshot kept from the last step up to the open vault and records what changed.
  // order holds, in the vault's order of logins, trash and passkeys, where each was found in
  // the snapshot the last time (valid only while nothing was erased from the snapshot since).
  using Order = std::vector<replica::Snapshot::iterator>;
  void refreshLocked(replica::State& state, replica::Snapshot& snap, const replica::Content& shell,
                     vault::Unlocked& v, Time now, Order& order, bool& orderValid);
  void dropCacheLocked();

  // exchange
  // This device's hello to a peer; whole: its vector is all this device holds, for the peer to
  // take in place of what it had (see unconfirmed_).
  std::tuple<int, std::string, replica::VV> hello(const std::string& peer, bool& whole);
  // What this device tells a peer it holds (mu_ held): the config's vector, or, to a peer that
  // has not yet sent what it has since this start, only as far as this device surely holds it.
  replica::VV reportLocked(const std::string& peer, bool& whole) const;
  // A peer's report of what it holds: joined with what it said before, or, when whole, in
  // place of it (mu_ held).
  void takeReportLocked(const std::string& peer, Peer& p, const replica::VV& vv, bool whole);
  void gotHello(const std::string& peer, const replica::VV& vv, bool whole = false);
  Status exchange(const std::string& peer, Channel& ch, bool dialer);
  void handleSync(const std::string& peer, Channel& ch);

  // mail
  Result<std::vector<std::string>> putMail(const std::string& device, ByteView x25519, std::string_view kind,
                                           const Item* item, const replica::VV* vv, const syncwire::Welcome* welcome,
                                           const Bytes* claim = nullptr, const std::string* codeHash = nullptr,
                                           const std::string* proof = nullptr, bool whole = false);
  Bytes edOf(std::string_view device);  // takes mu_
  std::vector<std::string> handleMail(const std::string& sender, const std::vector<std::string>& blobs,
                                      std::string_view json);

  // pairing
  Result<PairView> pairView();
  static Result<SecretString> pairQR(const PairSession& p, const syncwire::Identity& id, const Net* node);
  std::shared_ptr<PairSession> takeClaim(std::string_view code, const syncwire::Claim& claim);
  void releaseClaim(const std::shared_ptr<PairSession>& p, const std::string& name, const Status& result);
  void handlePair(const std::string& peer, Channel& ch);
  void serverClaim(const std::string& codeHash, const syncwire::Claim& claim);
  // A Welcome for a claim, and the version vector the new device starts from. The new device
  // becomes a peer only once its Welcome was delivered (admit).
  struct Built {
    syncwire::Welcome welcome;
    replica::VV forked;
  };
  Result<Built> welcome(const std::shared_ptr<PairSession>& p, const syncwire::Claim& claim);
  void admit(const syncwire::Claim& claim, const std::string& name, const replica::VV& forked);
  Status pushWelcome(const std::string& device, ByteView ed, const syncwire::Welcome& w);
  void cancelPairingLater(const std::string& code);
  // A device that was mailed a Welcome was heard from: completes the pairing with it, and says
  // whether there was one to complete (mu_ held).
  bool completeMailedPairingLocked(const std::string& device);
  // Whether an outbox item holds a change the peer has not acknowledged. An acknowledgement by
  // mail is taken in at once; the item it covers goes only at the next local step and is owed no
  // more.
  static bool owed(const std::optional<Item>& item, const replica::VV& acked) {
    return item && !replica::Covers(acked, item->sender);
  }
  // Mailbox items this computer put may be gone with the service's memory of it: each change
  // they carried is mailed again (round lock held).
  void forgetUploads();
  // Takes the mailbox blobs off every peer's outbox item and returns their ids, for the caller to
  // delete on the service (mu_ held, inside a Files::Deferred).
  std::vector<std::string> takeUploadsLocked();

  // joining
  void setJoin(const std::shared_ptr<JoinSession>& j, std::string state, std::string message);
  // The batches held on the service for a join are fetched again at the next fetch (mu_ held).
  void releaseHeldLocked();
  struct DirectAnswer {
    std::optional<syncwire::Welcome> welcome;
    std::string error;
    bool ok = false;
  };
  Result<DirectAnswer> claimDirect(const std::shared_ptr<Net>& node, const std::shared_ptr<JoinSession>& j);
  void finishJoin(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, bool asMail);
  void joinDone(const std::shared_ptr<JoinSession>& j, syncwire::Welcome w, const std::string& inviter,
                bool asMail, bool noServers, const std::vector<std::string>& blobs);

  Core& core_;
  Files files_;
  WritePoint writePoint_;
  std::unique_ptr<ShareHooks> shares_;
  ShareChild* child_ = nullptr;  // set on a share's engine only

  // The replication state and the snapshot as the last complete local step left them, so that
  // the next step neither reads the state file again nor takes the whole vault apart again.
  // Guarded by the core's lock; dropped with the vault.
  struct Cache {
    bool valid = false;
    std::uint64_t epoch = 0;
    std::uint64_t files = 0;
    std::string group;
    std::string me;
    replica::State state;
    replica::Snapshot snap;
    std::vector<replica::Snapshot::iterator> order;
    bool orderValid = false;
    StateEncoder encoder;
  };
  Cache cache_;
  // Counts writes of the state file outside the local step (a reset, a join).
  std::atomic<std::uint64_t> filesGen_{0};

  std::mutex round_;
  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  std::function<void()> notify_;
  std::shared_ptr<const syncwire::Identity> id_;
  std::string idProblem_;  // device.json exists but cannot be used: no new identity is made over it
  bool idUnreadable_ = false;  // ... because it is damaged (not written by a newer version)
  // This computer's sync keys were replaced by new ones that its other devices don't know: it
  // must be set up again from one of them (kept in the file set-up-again until it is). retire_
  // holds the ids its old keys may have had; they are marked removed once it is set up again.
  bool setUpAgain_ = false;
  bool keepsPlace_ = false;  // this computer's own engine (not a share's): its keys' place is kept
  KeysGone keysGone_ = KeysGone::kUnreadable;
  std::set<std::string> retire_;
  // What the Welcome of such a setup carried, merged into this computer's replica by the next
  // local step.
  std::optional<replica::Batch> rejoinBatch_;
  Config cfg_;
  std::map<std::string, Peer> peers_;
  std::shared_ptr<Net> node_;
  bool nodeStarting_ = false;
  std::shared_ptr<syncnet::Server> srv_;
  std::map<std::string, std::vector<std::string>> lan_;
  std::map<std::string, syncnet::PeerInfo> presence_;
  std::string observedIP_;
  std::map<std::string, Time> reached_, tried_, knocked_, knockedBy_;
  std::set<std::string> fetched_;
  std::map<std::string, Time> getFailed_;  // mailbox items whose fetch failed, and when
  std::map<std::string, MailPartial> parts_;
  std::uint64_t partOrder_ = 0;
  std::map<std::string, bool> needAck_;
  // Since this start (the first state read): the peers that have not yet sent what they hold
  // beyond what this device surely holds (a batch against a base no higher than firm_ that it
  // holds). Until then this device tells them what it holds as a whole report, its own number
  // no higher than firm_: a data folder put back from an older copy makes the peers believe it
  // holds more than it does, and only such a report lets them send it again.
  std::set<std::string> unconfirmed_;
  std::set<std::string> wholeMailed_;  // unconfirmed peers mailed a whole report in this run
  std::set<std::string> heard_;        // peers that said what they hold since this start
  std::set<std::string> wholeSaid_;    // peers that had a whole report in a stream since this start
  std::uint64_t firm_ = 0;
  bool resumed_ = false;  // the numbers were moved on at this start (core's lock)
  // Peers that sent a whole report since the last local step: their acknowledged vector in the
  // state is replaced by it, not joined.
  std::set<std::string> lowered_;
  std::map<std::string, MailWatch> mailWatch_;
  // Batches from the inviter that arrived while this computer was still joining: left on the
  // service, and fetched again once the inviter is a peer.
  std::vector<std::string> heldForJoin_;
  bool inboxDirty_ = false;
  // A device this engine does not know called on its node while a claim may be on its way (a
  // share's open invite): the service is asked for mail at the next step (see allowed).
  bool callerWaiting_ = false;
  Time callerAt_{};
  // When a backup was restored into the vault (time text; empty: none): the own device record
  // says so from the next step on. Kept in the file "restored" until a written state holds it;
  // restoredWritten_ is the time that the last saved state holds.
  std::string restoredAt_, restoredWritten_;
  // ... and the backup could not take in the vault it replaced: the next step keeps what the
  // others hold (GuardRestored).
  bool restoredUnmerged_ = false;
  std::vector<std::string> pendingDelete_;
  bool serverUp_ = false;
  Time lastPres_{};
  // The presence call under way on a task of its own, and its answer once it came (see
  // serverStep); presCv_ (with mu_) tells a waiting round that it came or that the engine halts.
  struct PresenceCall {
    std::shared_ptr<syncnet::Server> srv;  // the client it went through (an answer for other keys is dropped)
    std::chrono::steady_clock::time_point started;
    std::optional<Result<syncnet::Presence>> answer;
    bool late = false;  // a round stopped waiting for it: its answer wakes the loop
  };
  std::shared_ptr<PresenceCall> presCall_;
  std::condition_variable presCv_;
  std::string problem_;
  // The service refused this device (403): a problem status until a presence call succeeds;
  // only a removal told by one of this device's peers ends sync here.
  bool refused_ = false;
  // Removed peers that were not yet told so over a direct stream (in memory only).
  std::set<std::string> tellRemoved_;
  bool newer_ = false;
  std::shared_ptr<PairSession> pair_;
  std::shared_ptr<JoinSession> join_;
  bool started_ = false;
  std::string lastConfig_, lastPeers_;  // as last written

  std::atomic<bool> halted_{false};
  std::atomic<std::uint64_t> localSteps_{0};
  // Shared with the tasks that wake the loop when they end (a share's engine wakes its device
  // engine's loop, which may be gone by then).
  std::shared_ptr<WakeQueue> wake_ = std::make_shared<WakeQueue>();
  std::condition_variable nodeCv_;
  std::thread loop_;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// The engine maker for Core::Options::new_sync. configure, when given, sets the engine's
// settings before the core can reach it (tests: short timings, the test service, loopback).
Core::SyncFactory Factory(std::function<void(Sync&)> configure = nullptr);

}  // namespace elvarin::app::sync
