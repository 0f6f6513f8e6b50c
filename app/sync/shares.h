// Where vault sharing plugs into device sync. The device sync engine asks these questions at
// fixed points of its round and its local step; until sharing provides its own answers, the
// engine runs with NoShares: no vault is shared, there are no share children, and the device's
// own replica is the only one.
#pragma once

#include <map>
#include <set>
#include <string>

#include "app/sync.h"
#include "core/base/error.h"
#include "core/replica/state.h"

namespace elvarin::app::sync {

class Sync;

class ShareHooks {
 public:
  virtual ~ShareHooks() = default;

  // Vault id to the live share of that vault. Takes only the hooks' own leaf lock, so it may be
  // called with the core's lock held.
  virtual std::map<std::string, ShareRef> SharedVaults() { return {}; }
  // Share ids that ended and are never re-created (a vault marked with one is not re-marked).
  virtual std::set<std::string> EndedShares() { return {}; }
  // The owner stopped sharing this vault on another of their devices (the device replica holds
  // its new key and no share): the share ends here too and the vault is no longer live-shared,
  // from this call on. Takes the hooks' leaf lock, then the child's own.
  virtual void StoppedElsewhere(const std::string& vaultID) { (void)vaultID; }

  // The share children's part of a round of the device engine, after its own steps: each
  // child's round, then ending the shares that asked to end. True when any child ran its steps
  // or a share ended (the page is then refreshed).
  virtual bool RoundChildren(Sync& device) {
    (void)device;
    return false;
  }
  // Whether any child wants the fast pace (pairing-like work, a recent knock).
  virtual bool ChildrenFast() { return false; }
  // The core's lock is held and the vault was just saved: every child records the edit first.
  // True when a share's child recorded it: the round that hands it on is then due at once.
  virtual bool NoteEditLocked() { return false; }
  // The core's lock is held and a backup is being restored into the vault (at: the time text;
  // empty: it failed after all; unmerged: the backup could not take in the vault it replaced):
  // every child says so in its next step.
  virtual void RestoredLocked(const std::string& at, bool unmerged) {
    (void)at;
    (void)unmerged;
  }
  // Stops every child's networking (each under its own cycle lock), in share-id order.
  virtual void StopChildren() {}
  // The core's lock is held and the vault is closing: every child, live or closing, drops and
  // wipes what it keeps of the vault between steps, as the device engine does.
  virtual void VaultClosedLocked() {}

  // Share upkeep on the device replica during the device's local step (core's lock held).
  virtual Status OwnSharesLocked(replica::State& state) {
    (void)state;
    return Ok();
  }
};

class NoShares final : public ShareHooks {};

}  // namespace elvarin::app::sync
