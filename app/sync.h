// What the core needs of device sync and vault sharing: a narrow view of the sync engine, and the
// records that the page's sync and pairing commands answer. The engine itself lives in app/sync
// (sync::NewSync); a core made without one runs with NullSync, which records nothing, shares no
// vaults and answers every sync command as "not set up".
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

// The sync part of the state document, and the answer of "sync_view".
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

// The argument of "sync_set_options": an absent member leaves its setting unchanged.
struct SyncOptions {
  std::optional<bool> enabled;
  std::optional<bool> mailbox;
  std::optional<bool> no_servers;
};

// The inviting side's pairing as the page shows it.
struct PairView {
  std::string state = "none";  // "none", "waiting", "paired", "failed", "expired"
  qr::Code qr;                 // size 0 and empty path unless "waiting"
  SecretString code;           // empty unless "waiting"
  SecretString secret_key;     // empty unless "waiting"
  std::int64_t seconds = 0;
  bool server = false;
  std::string device;   // left out when empty
  std::string message;  // left out when empty

  PairView() = default;
  PairView(PairView&&) = default;
  PairView& operator=(PairView&&) = default;
  // The QR code carries the Secret Key too.
  ~PairView() { WipeString(qr.path); }
};

// The arguments of "sync_join_start".
struct JoinInput {
  std::string qr;
  std::string code;
  std::string secret_key;
  std::string password;

  JoinInput() = default;
  JoinInput(JoinInput&&) = default;
  JoinInput& operator=(JoinInput&&) = default;
  ~JoinInput() {
    WipeString(qr);
    WipeString(secret_key);
    WipeString(password);
  }
};

// The joining side's state as the page shows it.
struct JoinView {
  std::string state = "none";  // "none", "connecting", "waiting", "password", "done", "failed"
  std::string message;         // left out when empty
  std::string device;          // left out when empty
};

class SyncEngine {
 public:
  virtual ~SyncEngine() = default;

  // ---- What the core's own paths call --------------------------------------------------------
  // The vault file was just saved; the caller holds the core's lock. Records the change and
  // wakes the sync loop without waiting.
  virtual void noteEditLocked() = 0;
  // Wakes the sync loop at once; never waits (called with the core's lock held).
  virtual void kick() = 0;
  // Vault id to share, one row per live share. Takes only the engine's leaf lock.
  virtual std::map<std::string, ShareRef> sharedVaults() = 0;
  // The lock screen's hint that the unlock material changed on another device, or empty.
  // Called without the core's lock.
  virtual std::string lockHint() = 0;
  // The caller holds the core's lock; the engine takes its own field lock while reading.
  virtual SyncView viewLocked(bool vaultWithSecretKey) = 0;
  // Whether this device was removed from the user's devices (takes the engine's field lock).
  virtual bool removedHere() = 0;
  // The open vault is being dropped (the caller holds the core's lock): whatever the engine
  // keeps of its content goes too.
  virtual void vaultClosedLocked() {}

  // ---- Start-up and the page's commands (called without the core's lock) ---------------------
  // Starts the sync loop once; notify is called after each round that did something.
  virtual void Start(std::function<void()> notify) { (void)notify; }
  virtual Status SetOptions(const SyncOptions& options) {
    (void)options;
    return Ok();
  }
  virtual Status RemoveDevice(const std::string& id);
  virtual Result<PairView> PairStart(const std::string& password);
  virtual Result<PairView> PairStatus() { return PairView{}; }
  virtual void PairCancel() {}
  virtual Result<JoinView> JoinStart(const JoinInput& input);
  virtual JoinView JoinStatus() { return JoinView{}; }
  virtual JoinView JoinPassword(const std::string& password) {
    (void)password;
    return JoinView{};
  }
  virtual void JoinCancel() {}
  virtual Result<std::string> ScanPairingQR(ByteView grey, std::int64_t width, std::int64_t height);

  // ---- For a front end that embeds the core --------------------------------------------------
  virtual SecretString PairingQRText() { return SecretString(); }
  virtual void Round() {}
  virtual void ResumeNetwork() {}
  // Ends the loop for good and stops networking.
  virtual void Halt() {}
  // (complete, error): see Core::LeaveSync.
  virtual Result<bool> Leave() { return true; }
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
