// Vault sharing inside device sync. Each shared vault runs as a child engine of the device
// engine: the same Sync type on its own folder "shares/<id>", with its own share-device
// identity, replica and group key (derived from the vault's key and the share id), replicating
// only that vault and the share's members, invites and devices. ShareChild is what makes a
// Sync a share's engine; Shares is the device engine's registry of them (live, ended, closing)
// and answers the engine's share hooks.
//
// Locks, in this order: a Sync's cycle lock, the core's lock, a Sync's field lock (mu_), and
// last the registry's shareMu_, a leaf: nothing is taken while it is held. A share's state
// (ShareInfo) is guarded by its child engine's field lock. No core lock and no field lock is
// held over a call to the sync web service.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/sharing.h"
#include "app/sync/share_files.h"
#include "app/sync/share_rules.h"
#include "app/sync/shares.h"
#include "app/sync/sync.h"

namespace elvarin::app::sync {

// The share state that hangs on a child engine; guarded by that engine's mu_.
struct ShareInfo {
  ShareConfig cfg;
  std::map<std::string, replica::ShareDeviceValue> own;  // this person's other devices' share devices
  std::set<std::string> ownRemoved;
  std::optional<ShareSummary> sum;
  Time lastClaim{};
  std::vector<std::string> pendingRevoke;
  // A member's side: refusals of its claim that came by mail (sender, sealed refusal), for the
  // next local step. An owner's side: refusals it could not mail yet.
  std::vector<std::pair<std::string, Bytes>> refusals;
  std::vector<ClaimOut> pendingRefusals;
  bool leaving = false;
  bool withdrawn = false;  // leaving before admission: the withdrawal of the claim was mailed
  bool serviceRemoved = false;  // a device of the share, not the share's records, said so
  Time closingSince{};           // when this run first tried to close the share
  // Received items whose changes could not be saved here (by inbox file name): they are set
  // aside, never merged again, while the share's other traffic goes on; what the status says
  // about it and whose changes they were; and whether the steps merge one item at a time, to
  // find which of several items it was.
  std::set<std::string> aside;
  std::string asideProblem, asideFrom;
  bool oneAtATime = false;
};

// A local step of a share set a received item aside (its changes could not be saved here): the
// step is run again without it.
inline constexpr ErrorKind ErrSetAside{"share item set aside"};

// The most a share's logins may take (their texts together), well below the vault file's limit,
// so that the other person's changes can never make this computer's vault file unsavable.
inline constexpr std::size_t kMaxShareContentBytes = 16u * 1024 * 1024;

class Shares;

class ShareChild {
 public:
  ShareChild(Shares& registry, Sync& parent, ShareConfig cfg);
  ~ShareChild();
  ShareChild(const ShareChild&) = delete;
  ShareChild& operator=(const ShareChild&) = delete;

  // Fixed for the child's life.
  const std::string id, vault, role;

  Sync& engine() { return *s_; }
  Sync& parent() { return parent_; }

  // ---- Called by the engine (see local.cc, mail.cc) ------------------------------------------
  std::optional<SecretBytes> keyLocked(vault::Unlocked& v);
  // The shared vault as the share replicates it; state is the share's replica (for the name).
  Result<replica::Content> contentLocked(vault::Unlocked& v, const replica::State& state);
  bool synced();
  std::string me();
  void beforeInboxLocked(replica::State& state, ByteView key, const syncwire::Identity& id, Time now,
                         LocalOutcome& out);
  // own: set when the failure is this computer's (locked, the vault gone here, the file not
  // written) rather than the merged content's.
  Status writeBackLocked(const replica::Snapshot& snap, bool* own = nullptr);
  void devicesLocked(const replica::State& state, const std::string& own);  // engine's mu_ held
  Bytes edLocked(std::string_view device);                                  // engine's mu_ held
  bool claimArrived(const std::string& sender, ByteView claim);
  bool refusalArrived(const std::string& sender, ByteView refusal);
  // Whether a claim may be on its way: an owner's share with an invite still open (engine's mu_
  // held).
  bool expectsClaimLocked(Time now) const;
  void afterStep(LocalOutcome& out, syncnet::Server& srv);
  // A device of the share told this share device over its authenticated stream that it was
  // removed. On a member's side the logins are kept as a private copy unless the share's own
  // records confirm the removal.
  void serviceRemoved();
  // Bounds a received batch by its sender (the device it came from). From the other person's
  // device: records and numbers of devices not that person's are not taken, logins beyond the
  // editor's limits are dropped, and on the owner's side so are the records that only the
  // owner may write (invites, members, devices, the shared vault marked deleted).
  void filterBatchLocked(const replica::State& state, const std::string& sender, replica::Batch& batch);
  // Received items that could not be saved (see ShareInfo::aside); each takes mu_.
  bool asideItem(const std::string& name);
  bool oneAtATime();
  // The write-back of what a step merged (item names with their senders) failed with why: the
  // one item is set aside, or with several the next steps merge one at a time. False when the
  // step merged nothing (the failure is this computer's own).
  bool setAside(const std::vector<std::pair<std::string, std::string>>& merged, const Error& why);
  // A step saved what it merged from these senders; more: items are left for the next step.
  void mergedFine(const std::vector<std::pair<std::string, std::string>>& merged, bool more);
  // A peer's acknowledged vector as far as it can be true (engine's mu_ held).
  replica::VV boundAckLocked(const std::string& peer, const replica::VV& vv);
  // Whether that device may say so (engine's mu_ held): to a member's device, one of the
  // owner's; to an owner's device, another of the owner's own.
  bool mayRemoveLocked(const std::string& device) const;
  // The service refused this share device (403). Nothing ends for that, but a member who is
  // leaving takes it as the owner's side having learnt.
  void serviceRefused();

  // ---- Share state ----------------------------------------------------------------------------
  void fromParent();
  void endShare(std::string_view reason);
  void markSynced();
  ShareConfig config();
  Status saveShareLocked();  // engine's mu_ held
  bool hasIdentity();
  bool runnable();
  // The share summary, cached; the core's lock held (v may be null).
  ShareSummary summaryLocked(vault::Unlocked* v);
  // The child's view for the sharing screens; nothing when it is not shown. Core's lock held.
  std::optional<ShareView> viewLocked(vault::Unlocked& v, std::string& myName, bool& shown);
  void setLeaving();
  // This person is leaving the share here (marked so, or a member's share closing); mu_ held.
  bool leavingLocked() const;
  void addPendingRevoke(const std::string& invite);
  std::map<std::string, replica::ShareDeviceValue> own();
  // Stops the child and deletes its folder.
  void discard();

 private:
  friend class Shares;
  Shares& reg_;
  Sync& parent_;
  std::unique_ptr<Sync> s_;
  ShareInfo info_;  // guarded by s_->mu_
};

class Shares final : public ShareHooks {
 public:
  explicit Shares(Core& core) : core_(core) {}
  // The registry of the core's device engine, or null.
  static Shares* Of(Core& core);
  // Binds the registry to its device engine and loads the shares on disk.
  void Attach(Sync& device);

  // ---- ShareHooks ------------------------------------------------------------------------------
  std::map<std::string, ShareRef> SharedVaults() override;
  std::set<std::string> EndedShares() override;
  void StoppedElsewhere(const std::string& vaultID) override;
  bool RoundChildren(Sync& device) override;
  bool ChildrenFast() override;
  bool NoteEditLocked() override;
  void RestoredLocked(const std::string& at, bool unmerged) override;
  void StopChildren() override;
  void VaultClosedLocked() override;
  Status OwnSharesLocked(replica::State& state) override;

  // ---- Registry ----------------------------------------------------------------------------------
  std::vector<std::shared_ptr<ShareChild>> shareList();
  std::shared_ptr<ShareChild> shareFor(const std::string& id);
  bool isGone(const std::string& id);
  void addShare(std::shared_ptr<ShareChild> c);
  void dropShare(const std::shared_ptr<ShareChild>& c);
  void addClosing(std::shared_ptr<ShareChild> c);
  std::vector<std::shared_ptr<ShareChild>> closingList();
  std::shared_ptr<ShareChild> newShareSync(const ShareConfig& cfg);
  const ShareFiles& files() const { return *files_; }
  Sync& device() { return *device_; }
  Core& core() { return core_; }

  // ---- Ending ------------------------------------------------------------------------------------
  bool finishShares();
  void finishLocked(const std::shared_ptr<ShareChild>& c, const std::string& reason);
  void closeOrDiscard(const std::shared_ptr<ShareChild>& c);
  Status stopSharing(const std::shared_ptr<ShareChild>& c);
  std::vector<std::string> shareDevicesToRemove(const ShareSummary& sum, ShareChild& c);

  // ---- The page's operations (the core's lock not held) ----------------------------------------
  Result<InviteView> ShareVault(const ShareInput& in);
  Result<ShareView> AcceptShareInvite(const AcceptInput& in);
  Status RevokeShareInvite(const std::string& shareID, const std::string& inviteID);
  Status RemoveShareAccess(const std::string& shareID, const std::string& account);
  Status LeaveShare(const std::string& shareID);
  SharingView sharingViewLocked();

 private:
  Result<std::shared_ptr<ShareChild>> ownerShareLocked(const std::string& vaultID);
  void abandonIfUnused(const std::shared_ptr<ShareChild>& c);
  Status revokeLocal(const std::shared_ptr<ShareChild>& c, const std::string& invite);
  Status keepCopyLocked(const std::string& vaultID);
  Status removeVaultLocked(const std::string& vaultID);
  Status rotateVaultKeyLocked(const std::string& vaultID);
  Status saveVaultLocked();

  Core& core_;
  Sync* device_ = nullptr;
  std::optional<ShareFiles> files_;
  std::mutex shareMu_;  // leaf
  std::map<std::string, std::shared_ptr<ShareChild>> shares_;
  std::map<std::string, std::shared_ptr<ShareChild>> closing_;
  std::set<std::string> gone_;
  // What SharedVaults answers, kept beside shares_ so that it needs nothing but shareMu_.
  std::map<std::string, ShareRef> vaults_;
  std::string myName_;  // the name last given for oneself (me.json), read once
};

// The first name the vault file takes for a vault (except_id: the vault's own id, or empty):
// the name itself, cleaned, with " (copy)", or "Shared vault" with a number.
std::string FreeVaultName(const vault::Unlocked& v, const std::string& name, const std::string& exceptID);
// Whether local is one of the other forms FreeVaultName offers for the shared name (the shared
// name was refused here): a name that stays on this computer and never goes back to the share.
bool IsLocalVaultName(const std::string& local, const std::string& shared);

// The core's sharing service over the device engine's registry.
class RealSharing final : public SharingService {
 public:
  explicit RealSharing(Core& core) : core_(core) {}
  SharingView viewLocked(bool vaultOpen) override;
  Result<InviteView> ShareVault(const ShareInput& input) override;
  Result<ShareView> AcceptShareInvite(const AcceptInput& input) override;
  Status LeaveShare(const std::string& shareID) override;
  Status RemoveShareAccess(const std::string& shareID, const std::string& account) override;
  Status RevokeShareInvite(const std::string& shareID, const std::string& inviteID) override;

 private:
  Shares* shares();
  Core& core_;
};

}  // namespace elvarin::app::sync
