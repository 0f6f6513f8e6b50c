// What the core needs of device sync and vault sharing: a narrow view of the sync engine. The
// sync subsystem provides the real engine; until then the core runs with NullSync, which
// records nothing and shares no vaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace elvarin::app {

// A shared vault's share: its id and this user's role ("owner" or "member").
struct ShareRef {
  std::string id;
  std::string role;
};

struct SyncDevice {
  std::string id;
  std::string name;
  std::int64_t last_seen = 0;
  bool this_device = false;  // "this"
};

// The sync part of the state document.
struct SyncView {
  bool available = false;
  bool enabled = false;
  bool paired = false;
  bool mailbox = false;
  bool no_servers = false;
  std::string status;
  std::string tone;
  std::vector<SyncDevice> devices;
  bool removed = false;
};

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;

  // The vault file was just saved; the caller holds the core's lock. Records the change and
  // wakes the sync loop without waiting.
  virtual void noteEditLocked() = 0;
  // Wakes the sync loop at once; never waits (called with the core's lock held).
  virtual void kick() = 0;
  // Vault id to share, one row per live share. Takes only the engine's leaf lock.
  virtual std::map<std::string, ShareRef> sharedVaults() = 0;
  // Vault id to the share's label as the sharing view shows it ("Shared by Ann" for a vault
  // shared with the user), owned shares first, a later share of a vault replacing an earlier
  // one. Called with the core's lock held; takes the engine's own locks only.
  virtual std::map<std::string, std::string> shareLabels() { return {}; }
  // The lock screen's hint that the unlock material changed on another device, or empty.
  // Called without the core's lock.
  virtual std::string lockHint() = 0;
  // The caller holds the core's lock; the engine takes its own field lock while reading.
  virtual SyncView viewLocked(bool vaultWithSecretKey) = 0;
  // Whether this device was removed from the user's devices (takes the engine's field lock).
  virtual bool removedHere() = 0;
};

// Device sync not present: nothing is recorded, nothing is shared.
class NullSync final : public SyncEngine {
 public:
  void noteEditLocked() override {}
  void kick() override {}
  std::map<std::string, ShareRef> sharedVaults() override { return {}; }
  std::string lockHint() override { return ""; }
  SyncView viewLocked(bool vaultWithSecretKey) override {
    SyncView v;
    v.available = vaultWithSecretKey;
    return v;
  }
  bool removedHere() override { return false; }
};

}  // namespace elvarin::app
