// What the core needs of device sync and vault sharing: a narrow view of the sync engine. The
// engine itself is app/sync (app::sync::Factory() for Core::Options::new_sync); a core made
// without one runs with NullSync, which records nothing and shares no vaults.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/qr/qr.h"

namespace elvarin::vault {
class Unlocked;
}  // namespace elvarin::vault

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
  // This computer's sync keys were replaced: it must be set up again from another device.
  bool set_up_again = false;
};

// The options the page changes; a member not given stays as it is.
struct SyncOptions {
  std::optional<bool> enabled;
  std::optional<bool> mailbox;
  std::optional<bool> no_servers;
};

// The current pairing session, for the page.
struct PairView {
  std::string state = "none";  // "none", "waiting", "paired", "failed", "expired"
  std::optional<qr::Code> qr;
  std::string code;
  std::string secret_key;
  std::int64_t seconds = 0;
  bool server = false;
  std::string device;   // left out when empty
  std::string message;  // left out when empty
};

// What the page sends to set this computer up from another device.
struct JoinInput {
  std::string qr;
  std::string code;
  std::string secret_key;
  std::string password;
  JoinInput() = default;
  JoinInput(const JoinInput&) = delete;
  JoinInput& operator=(const JoinInput&) = delete;
  ~JoinInput() {
    WipeString(secret_key);
    WipeString(password);
  }
};

// The current joining session, for the page.
struct JoinView {
  std::string state = "none";  // "connecting", "waiting", "password", "failed", "none", "done"
  std::string message;         // left out when empty
  std::string device;          // left out when empty
};

// The text every sync operation answers while device sync is not part of the program.
inline constexpr std::string_view kSyncMissingText = "Device sync isn’t available in this version of Elvarin.";

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;

  // Starts the sync loop on a task of its own (once; later calls do nothing). onChange is called
  // after sync work changed what the page shows.
  virtual void Start(std::function<void()> onChange) = 0;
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
  // The open vault is being dropped or replaced (the caller holds the core's lock): whatever
  // the engine keeps of its content goes too.
  virtual void vaultClosedLocked() {}
  // Restoring a backup (the caller holds the core's lock). keepsOthersLocked: whether other
  // devices or a share are in step with this computer's vault, so that a restore must keep what
  // it holds. restoringLocked: the backup's vault takes in what current (the vault it replaces,
  // null when it could not be opened) holds; false when nothing was taken in. restoredLocked:
  // the restored vault file is in place (done), or the restore failed.
  virtual bool keepsOthersLocked() { return false; }
  virtual Result<bool> restoringLocked(vault::Unlocked& restored, vault::Unlocked* current) {
    (void)restored;
    (void)current;
    return false;
  }
  virtual void restoredLocked(bool done) { (void)done; }

  // The page's operations (the core's SetSyncOptions, RemoveSyncDevice, SyncPair…, SyncJoin…
  // and ScanPairingQR call these without the core's lock).
  virtual Result<SyncView> SetOptions(const SyncOptions& options) = 0;
  virtual Result<SyncView> RemoveDevice(const std::string& id) = 0;
  virtual Result<PairView> PairStart(const std::string& password) = 0;
  virtual Result<PairView> PairStatus() = 0;
  virtual void PairCancel() = 0;
  virtual Result<JoinView> JoinStart(const JoinInput& input) = 0;
  virtual JoinView JoinStatus() = 0;
  virtual JoinView JoinPassword(const std::string& password) = 0;
  virtual void JoinCancel() = 0;

  // For a front end that embeds the core (the core's PairingQRText, SyncRound, ResumeNetwork,
  // Shutdown and LeaveSync).
  virtual SecretString PairingQRText() { return SecretString(); }
  virtual void Round() {}
  virtual void ResumeNetwork() {}
  // Ends the sync loop for good and stops networking.
  virtual void Halt() {}
  // Whether every other device was reached while this one left, or the error.
  virtual Result<bool> Leave() { return true; }
};

// Device sync not present: nothing is recorded, nothing is shared.
class NullSync : public SyncEngine {
 public:
  void Start(std::function<void()>) override {}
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

  Result<SyncView> SetOptions(const SyncOptions&) override { return missing(); }
  Result<SyncView> RemoveDevice(const std::string&) override {
    return Fail(Error(std::string("That device isn’t syncing with this computer.")));
  }
  Result<PairView> PairStart(const std::string&) override { return missing(); }
  Result<PairView> PairStatus() override { return PairView{}; }
  void PairCancel() override {}
  Result<JoinView> JoinStart(const JoinInput&) override { return missing(); }
  JoinView JoinStatus() override { return JoinView{}; }
  JoinView JoinPassword(const std::string&) override { return JoinView{}; }
  void JoinCancel() override {}

 private:
  static std::unexpected<Error> missing() { return Fail(Error(std::string(kSyncMissingText))); }
};

}  // namespace elvarin::app
