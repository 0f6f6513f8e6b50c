// The one application object: it owns the settings, the vault store, the open vault and every
// piece of pending state, and every command, browser request and long-running task reaches the
// vault and the settings only through it.
//
// Threads and locks: one mutex (mu_) guards the settings, the open vault and all pending state
// (everything in inner). An operation whose name ends in "Locked" expects mu_ to be held and
// never takes it; every other operation that touches inner takes it for its whole body, except
// where noted (unlocking, making the first vault and writing a backup file do their slow work
// without it). Lock order: backupMu_ before createMu_ before preparedMu_ before mu_ before any
// lock of the sync engine. No network call and no wait for the user happens while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/browser/types.h"
#include "app/pending.h"
#include "app/records.h"
#include "app/secrets/store.h"
#include "app/settings/settings.h"
#include "app/sharing.h"
#include "app/sync.h"
#include "app/tasks.h"
#include "core/backup/folders.h"
#include "core/masterpw/masterpw.h"
#include "core/base/error.h"
#include "core/internal/strictjson/value.h"
#include "core/vault/model.h"
#include "core/vault/store.h"
#include "core/vault/unlocked.h"

namespace elvarin::importflow {
struct InspectResult;
struct PreviewResult;
struct ExportInspectResult;
struct ExportCommitInput;
struct ExportCommitResult;
}  // namespace elvarin::importflow
namespace elvarin::mapping {
struct ColumnMapping;
struct SheetMapping;
struct ImportCandidate;
}  // namespace elvarin::mapping
namespace elvarin::protocol {
struct Caller;
struct Request;
struct RequestMsg;
}  // namespace elvarin::protocol
namespace elvarin::clipboard {
class ClipboardSink;
}  // namespace elvarin::clipboard

namespace elvarin::app {

// The texts of the core that reach the user.
inline constexpr std::string_view kLockedText = "Elvarin is locked.";
inline constexpr std::string_view kSpreadsheetModeNotice =
    "Elvarin no longer reads your spreadsheet directly. Create an encrypted vault, then import your "
    "spreadsheet into it from Settings. The spreadsheet itself hasn't been changed.";

// A backup file opened for restore, with its opened vault and a typed Secret Key.
struct PendingRestore {
  std::string path;
  Bytes bytes;
  std::optional<vault::Unlocked> vault;
  std::string account_id;
  std::optional<vault::SecretKey> secret_key;  // typed by the user
  bool remember = false;
  // The vault file it replaces, opened with the same master password and Secret Key while the
  // vault is locked, when this computer syncs (what it holds is kept).
  std::optional<vault::Unlocked> replaced;
  // Zeroes the opened vault's keys and contents and the typed key.
  void Wipe();
  ~PendingRestore() { Wipe(); }
};

// A count with the error of the operation that produced it (the count is kept on failure).
struct Counted {
  std::int64_t count = 0;
  Status status;
};

class Core {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using SyncFactory = std::function<std::unique_ptr<SyncEngine>(Core&, const std::string& folder)>;
  using SharingFactory = std::function<std::unique_ptr<SharingService>(Core&)>;

  // What NewCore takes from the platform; each default is the real one.
  struct Options {
    std::shared_ptr<SecretStore> secrets;  // default: PlatformSecretStore()
    SyncFactory new_sync;                  // default: NullSync
    SharingFactory new_sharing;            // default: NullSharing
    Clock clock;                           // default: the system clock
    // The cloud folders and removable drives of this computer, for classifying backup folders;
    // default: the ones this computer really has.
    std::function<std::vector<backup::Place>()> places;
    // Key-derivation settings for new and protected vaults; default: the vault store's preset.
    std::optional<vault::KdfParams> protected_kdf;
    // The monotonic clock of the browser rate limit; default: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> steady;
  };

  // Loads the settings, removes leftover temporary files from the data folder, makes the vault
  // store and the sync engine. Never fails.
  static std::unique_ptr<Core> NewCore(const std::string& settingsPath, const std::string& vaultPath,
                                       std::uint32_t memoryKiB, std::uint32_t iterations,
                                       std::uint32_t parallelism, Options options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& SettingsPath() const { return settingsPath_; }
  vault::Store& Store() { return store_; }
  const vault::KdfParams& Kdf() const { return kdf_; }
  const vault::KdfParams& ProtectedKdf() const { return protectedKdf_; }

  // ---- Clock, activity, lock state ----------------------------------------------------------
  // The current time in unix seconds, from the core's clock.
  std::int64_t Now() const;
  void Touch();
  std::int64_t LastActivity() const { return lastActivity_.load(); }
  // "setup", "unlocked" or "locked".
  std::string LockState();
  std::string lockStateLocked() const;
  void Lock();
  void lockLocked();
  // Locks when a vault is open and the idle time has run out; true when it locked.
  bool CheckIdle(std::int64_t now);

  // ---- Notice, update status, settings readers, preferences ---------------------------------
  std::optional<std::string> Notice();
  void DismissNotice();
  UpdateStatus GetUpdateStatus();
  void SetUpdateStatus(const UpdateStatus& status);
  bool AutoUpdateCheck();
  std::uint32_t ClipboardClearSeconds();
  bool BrowserIntegration();
  Settings SettingsCopy();
  Status SetPreferences(std::optional<std::uint32_t> idleLockMinutes,
                        std::optional<std::uint32_t> clipboardClearSeconds,
                        std::optional<bool> browserIntegration, std::optional<bool> autoUpdateCheck,
                        std::optional<bool> saveLoginPrompt);
  Status FinishBrowserStep();
  Result<std::string> VaultSetAside();
  Status saveSettingsLocked();

  // ---- Master-password help (no lock) -------------------------------------------------------
  static masterpw::Strength MasterPasswordStrength(std::string_view password) {
    return masterpw::MasterStrength(password);
  }
  static Result<SecretString> SuggestMasterPassphrase();

  // ---- Windows Hello switch -------------------------------------------------------------------
  struct BiometricAnswer {
    BiometricStore* store = nullptr;
    std::string name;
    Status ready;
  };
  BiometricAnswer biometricStore();
  std::pair<std::string, bool> biometricOffered(const std::string& accountID);
  bool syncRemovedHere();
  Status disableBiometricLocked();
  void dropStaleBiometricLocked();
  void disableBiometric();

  // ---- Device sync seam -----------------------------------------------------------------------
  SyncEngine* sync() { return sync_.get(); }
  void syncKick();
  std::string syncLockHint();
  app::SyncView syncViewLocked();
  // Sets the one notice for the user (the caller holds the core's lock).
  void setNoticeLocked(std::string text) { in_.notice = std::move(text); }
  // Puts a vault in place of the open one, whose keys and contents are overwritten first (the
  // sync write-back). The caller holds the core's lock.
  void replaceVaultLocked(vault::Unlocked&& next);
  // Changes whenever another vault is put in place or the vault is dropped (locking).
  std::uint64_t vaultEpochLocked() const { return in_.vaultEpoch; }


  // ---- Device sync and sharing: the page's operations -----------------------------------------
  app::SyncView SyncView();
  Result<app::SyncView> SetSyncOptions(const SyncOptions& options);
  Result<app::SyncView> RemoveSyncDevice(const std::string& id);
  Result<PairView> SyncPairStart(const std::string& password);
  Result<PairView> SyncPairStatus();
  void SyncPairCancel();
  Result<JoinView> SyncJoinStart(const JoinInput& input);
  JoinView SyncJoinStatus();
  JoinView SyncJoinPassword(const std::string& password);
  void SyncJoinCancel();
  Result<std::string> ScanPairingQR(ByteView grey, std::int64_t width, std::int64_t height);

  // ---- For a front end that embeds the core and drives it directly ----------------------------
  // A copy of the account's unlock key after a password check.
  Result<SecretBytes> UnlockKeyFor(const std::string& password);
  // The account id recorded in the vault file; empty when none can be read.
  std::string AccountID();
  // The pairing QR text of the open pairing, or empty.
  SecretString PairingQRText();
  // One sync cycle on the caller's task.
  void SyncRound();
  // Restarts networking on the next cycle (after the platform suspended it).
  void ResumeNetwork();
  // Ends the sync loop for good, stops networking and locks the vault.
  void Shutdown();
  // Takes this device out of its sync group: (whether every other device was reached, error).
  Result<bool> LeaveSync();

  SharingService* sharing() { return sharing_.get(); }
  app::SharingView sharingViewLocked();
  app::SharingView SharingView();
  Result<InviteView> ShareVault(const ShareInput& input);
  Result<ShareView> AcceptShareInvite(const AcceptInput& input);
  Status LeaveShare(const std::string& shareID);
  Status RemoveShareAccess(const std::string& shareID, const std::string& account);
  Status RevokeShareInvite(const std::string& shareID, const std::string& inviteID);
  Result<std::string> ScanInviteQR(ByteView grey, std::int64_t width, std::int64_t height);

  // ---- State document --------------------------------------------------------------------------
  // Built fresh on each call; the biometric readiness is asked before the core's lock is taken.
  app::StateView StateView();

  // ---- Emergency Kit and Secret Key protection ------------------------------------------------
  Result<app::EmergencyKit> EmergencyKitForNewVault();
  Status ConfirmKit();
  Result<app::EmergencyKit> EmergencyKit(const std::string& password);
  Result<app::EmergencyKit> SetupOtherComputer(const std::string& password);
  Result<app::EmergencyKit> ProtectBegin(const std::string& password);
  Result<ProtectResult> ProtectFinish();
  Result<app::EmergencyKit> ReplaceKeyBegin(const std::string& password);
  Result<ProtectResult> ReplaceKeyFinish();
  void CancelPendingKey();
  Result<app::SecretKeyInfo> SecretKeyInfo();
  Counted RemoveUnprotectedCopies();
  Result<app::EmergencyKit> kitFor(const vault::SecretKey& key);

  // ---- Biometric unlock ------------------------------------------------------------------------
  BiometricInfo BiometricUnlockInfo();
  Result<BiometricInfo> BiometricUnlockEnable(const std::string& password);
  Result<BiometricInfo> BiometricUnlockDisable();
  UnlockResult BiometricUnlock();

  // ---- Restore from a backup -------------------------------------------------------------------
  Result<BackupFileInfo> CheckBackupFile(const std::string& path);
  Result<RestorePreview> PreviewRestore(const std::string& path, const UnlockInput& input);
  void CancelRestore();
  Result<RestoreResult> RestoreWith(const std::string& path, const UnlockInput& input);
  // The password-only form: the kept copy's path (empty when there was no vault file).
  Result<std::string> Restore(const std::string& path, const std::string& password);
  Result<RestoreResult> ConfirmRestore();

  // ---- The edit path ---------------------------------------------------------------------------
  using Edit = std::function<Status(vault::Unlocked&)>;
  // Applies one change to the open vault and saves it. When the edit, the safety copy or the
  // save fails, the open vault is put back as it was before the edit: neither memory nor the
  // file keeps half a change.
  Status withVault(const Edit& edit);
  Status withVaultLocked(const Edit& edit);
  // The same for an edit that can take back its own change: it sets undo to a call that puts
  // the vault back as it found it (left empty when it changed nothing). No copy of the whole
  // vault is made, which on a large vault costs more than the rest of the edit but the save.
  using Undo = std::function<void(vault::Unlocked&)>;
  using UndoableEdit = std::function<Status(vault::Unlocked&, Undo& undo)>;
  Status withVaultUndoable(const UndoableEdit& edit);
  // The same for a large edit (an import), with the lock held only to copy the open vault and
  // to put the result in place: the edit, the trash expiry and the sealing and writing of the
  // file are done on the copy without it. When the open vault changed meanwhile, the work starts
  // again on the new content, and after a few tries the edit goes the ordinary way. So the edit
  // may run more than once, each time on a fresh vault: it must leave its inputs as they were
  // (copying, not moving, what it adds) and start its own results afresh. Its undo is not used.
  Status withVaultPrepared(const UndoableEdit& edit);
  // Removes expired trash of every vault; true when anything was removed. With removed given,
  // each vault's trash as it was before is kept there, to be put back.
  using TrashBefore = std::vector<std::pair<vault::Data*, std::vector<vault::TrashedEntry>>>;
  static bool purgeTrash(vault::Unlocked& v, std::chrono::system_clock::time_point now,
                         TrashBefore* removed = nullptr);
  Status ensureUpgradeBackupLocked();

  Result<std::string> SaveEntry(const EntryInput& input);
  Status TrashEntry(const std::string& id);
  Status RestoreEntry(const std::string& id);
  Counted EmptyTrash();
  Result<std::string> CreateVault(const std::string& name);
  Status RenameVault(const std::string& id, const std::string& name);
  Counted DeleteVault(const std::string& id);
  Result<RestoredVault> RestoreVault(const std::string& id);
  Status MoveEntry(const std::string& id, const std::string& targetVaultID);
  Result<std::string> DuplicateEntry(const std::string& id, const std::string& targetVaultID);
  // Removes a stored passkey from whichever vault holds it.
  Status DeletePasskey(const std::string& id);
  Status ChangeMasterPassword(const std::string& current, const std::string& next);
  std::string reIDAcrossShareLocked(vault::Unlocked& v, const std::string& sourceVaultID,
                                    const std::string& targetVaultID, const std::string& entryID);
  Status VaultCreate(const std::string& password);
  Status Backup(const std::string& path);

  // ---- Entry lists and fields ------------------------------------------------------------------
  Result<std::vector<EntrySummary>> ListEntries(const std::string& query) { return ListEntriesIn(query, ""); }
  Result<std::vector<EntrySummary>> ListEntriesIn(const std::string& query, const std::string& vaultID);
  Result<std::vector<TrashSummary>> ListTrash();
  Result<EntryDetail> GetEntry(const std::string& id);
  // The password or login name of a login; its text is wiped when the result is destroyed.
  Result<SecretString> SecretField(const std::string& id, const std::string& field);
  Result<std::string> FirstURL(const std::string& id);
  Result<std::string> WebsiteURL(const std::string& id, std::int64_t index);
  Result<std::string> Website(const std::string& id, std::int64_t index);

  // ---- Import (defined in app/importflow; its header has the records) ----------------------------
  // The spreadsheet flow: inspect a file (password: absent, or a text, the empty text included),
  // preview a mapping, review the logins, commit the chosen ones into one vault.
  Result<importflow::InspectResult> InspectFile(const std::string& path, const std::optional<std::string>& password);
  Result<importflow::PreviewResult> Preview(const std::string& sheet, std::optional<std::int64_t> headerRow,
                                            const std::vector<mapping::ColumnMapping>& columns);
  Result<std::vector<mapping::ImportCandidate>> ImportReview(const mapping::SheetMapping& mapping);
  Result<std::int64_t> ImportCommit(const std::vector<std::int64_t>& indexes);
  Result<std::int64_t> ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes);
  // Empties both pending imports; never fails.
  void CancelPending();
  // Another manager's export: inspect it, then commit it into one vault or one vault per group.
  Result<importflow::ExportInspectResult> InspectExport(const std::string& path);
  Result<importflow::ExportCommitResult> ImportExportCommit(const importflow::ExportCommitInput& input);

  // ---- Demo logins -----------------------------------------------------------------------------
  Counted AddDemoLogins();

  // ---- Unlocking -------------------------------------------------------------------------------
  // The Secret Key for a protected file: the typed one, else the one this computer remembers;
  // or what the user must give first.
  struct KeyChoice {
    std::optional<vault::SecretKey> key;
    std::optional<UnlockResult> needs;
  };
  Result<KeyChoice> secretKeyFor(const UnlockInput& input, const vault::FileInfo& info);
  std::pair<UnlockResult, Status> VaultUnlockWith(UnlockInput input);
  Status VaultUnlock(const std::string& password);
  LockInfo GetLockInfo();
  // The canonical text of a typed Secret Key.
  Result<SecretString> CheckSecretKey(const std::string& text);
  // An Emergency Kit's QR code in an 8-bit grey camera frame: the canonical Secret Key text, or
  // the empty text when the frame shows no code.
  Result<SecretString> ScanQR(ByteView grey, std::int64_t width, std::int64_t height);
  Result<vault::Unlocked*> verifyPasswordLocked(const std::string& password);

  // ---- Automatic backups -----------------------------------------------------------------------
  // Starts the backup task: at once, then every interval or when woken. afterRun is called
  // after each attempted backup. Stopped by StopTasks or the destructor.
  void StartBackupLoop(std::function<void()> afterRun,
                       std::chrono::milliseconds interval = std::chrono::minutes(10));
  // Starts the idle check: every interval, CheckIdle with the clock; onLocked after it locked.
  void StartIdleLoop(std::function<void()> onLocked,
                     std::chrono::milliseconds interval = std::chrono::seconds(10));
  void StopTasks();
  bool RunBackups();
  bool backupDueLocked(std::chrono::system_clock::time_point now);
  Result<std::string> backupCurrent(std::chrono::system_clock::time_point now, const std::string& protect);
  Error backupFailedLocked(std::chrono::system_clock::time_point now, const std::string& problem, Error cause);
  BackupView backupViewLocked(std::chrono::system_clock::time_point now);
  BackupView GetBackupView();
  std::pair<BackupView, Status> BackupNow();
  Result<BackupView> SetBackupFolder(const std::string& path, bool create);
  Result<BackupView> SetBackupOptions(std::optional<bool> daily, std::optional<std::uint32_t> keep);
  std::vector<backup::FolderSuggestion> BackupFolderSuggestions();
  // The label and kind ("cloud", "external", "computer") of a folder.
  backup::FolderDescription describeFolder(const std::string& path);
  // Sets backupWanted and wakes the backup task when daily backups are on.
  void wantBackupLocked();

  // ---- Browser side (defined in app/browser) ---------------------------------------------------
  // Answers one request that the socket server received from the native host: the reply map of
  // the browser protocol. Takes the core's lock itself; with a deadline, a lock not had by then
  // gives an "internal" reply instead of a wait without end.
  strictjson::Value HandleBrowser(const protocol::Caller& caller, const protocol::RequestMsg& msg,
                                  clipboard::ClipboardSink& sink,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // True when a counted request must be refused: 30 in the last 60 seconds were served.
  // Takes only the rate limit's own lock.
  bool rateLimited();
  // The logins that fit the page, at most 25, best first. The caller holds mu_ and a vault is
  // open.
  std::vector<BrowserMatch> matchesLocked(const matching::Site& page);
  // "classify_login" and "save_login"; the caller holds mu_ and a vault is open.
  strictjson::Value handleSaveLoginLocked(const protocol::Caller& caller, const std::string& id,
                                          const protocol::Request& req);
  // The short save path of the browser: saves the open vault and tells device sync.
  Status persistLocked();
  // "list_passkeys", "create_passkey" and "assert_passkey"; the caller holds mu_.
  strictjson::Value handlePasskeyLocked(const protocol::Caller& caller, const std::string& id,
                                        const protocol::Request& req);
  strictjson::Value listPasskeysLocked(const std::string& id, const protocol::Request& req);
  strictjson::Value createPasskeyLocked(const protocol::Caller& caller, const std::string& id,
                                        const protocol::Request& req);
  strictjson::Value assertPasskeyLocked(const protocol::Caller& caller, const std::string& id,
                                        const protocol::Request& req);
  // The vault a new passkey for the page joins: the one whose login fits the page exactly
  // first, else the main vault.
  std::string passkeyVaultForLocked(std::string_view origin);
  // persistLocked, then the activity is recorded; on a failed save nothing is recorded.
  Status persistPasskeyChangeLocked(BrowserActivity activity);
  std::optional<BrowserActivity> lastBrowserLocked() const { return in_.lastBrowser; }
  std::optional<BrowserActivity> LastBrowser();
  void noteBrowserLocked(BrowserActivity activity) { in_.lastBrowser = std::move(activity); }

  // ---- Autofill front end (defined in app/browser; nothing in this program calls them) -------
  Result<std::vector<AutofillMatch>> AutofillMatches(const std::string& address);
  Result<AutofillValues> AutofillFill(const std::string& entryID, const std::string& address);
  Result<std::vector<AutoFillIdentity>> AutoFillIdentities();
  Result<AutoFillList> AutoFillOffers(const std::vector<std::string>& services);
  Result<app::AutoFillCredential> AutoFillCredential(const std::string& entryID);
  Result<DeviceKeys> DeviceKeysFor(const std::string& password);
  AutoFillLock AutoFillLockInfo(ByteView keyFile);
  Status UnlockForAutoFill(AutoFillUnlockInput input);
  std::optional<SecretBytes> AutoFillSessionKey();
  std::set<std::string> sharedVaultsLocked();
  std::map<std::string, std::string> shareLabelsLocked();

  // ---- For tests and the flows of other subsystems --------------------------------------------
  std::timed_mutex& mu() { return mu_; }
  // The open vault, or nullptr; the caller holds mu().
  vault::Unlocked* vaultLocked() { return in_.vault ? &*in_.vault : nullptr; }
  void setPendingLocked(std::unique_ptr<PendingImport> sheet, std::unique_ptr<PendingImport> exportImport);
  bool hasPendingLocked() const { return in_.pending != nullptr || in_.pendingExport != nullptr; }
  void setRestoreLocked(std::unique_ptr<PendingRestore> restore);
  bool hasRestoreLocked() const { return in_.restore != nullptr; }
  bool keyStoredLocked() const { return in_.keyStored; }
  Settings& settingsLocked() { return in_.settings; }
  WakeQueue& backupWake() { return backupWake_; }
  SecretStore* secrets();

 private:
  Core(std::string settingsPath, const std::string& vaultPath, vault::KdfParams kdf, Options options);

  struct inner {
    Settings settings;
    std::optional<vault::Unlocked> vault;
    std::unique_ptr<PendingImport> pending;
    std::unique_ptr<PendingImport> pendingExport;
    std::optional<std::string> notice;
    UpdateStatus update;
    std::optional<vault::PendingKey> pendingKey;
    std::string pendingKind;
    bool keyStored = false;
    std::unique_ptr<PendingRestore> restore;
    bool backupWanted = false;
    bool backupRunning = false;
    std::chrono::system_clock::time_point backupFailedAt{};
    // Counts every change or replacement of the open vault, so that work done on a copy
    // without the lock can tell whether the vault changed meanwhile.
    std::uint64_t generation = 0;
    // Counts every time the open vault is put in place or dropped (not its edits).
    std::uint64_t vaultEpoch = 0;
    std::optional<BrowserActivity> lastBrowser;
  };

  // The steps of the edit path after the edit: trash expiry, safety copy, save, backup and sync
  // notes. undo puts everything back when a step fails: the edit's change and what the later
  // steps changed.
  Status editLocked(const UndoableEdit& edit, bool wholeCopy);

  std::chrono::system_clock::time_point clockNow() const;
  Status requireVaultLocked() const;
  // Wipes and drops the open vault (keys and decrypted contents).
  void dropVaultLocked();
  void dropPendingKeyLocked();

  // What an Argon2id check outside the lock needs to tell afterwards whether the open vault is
  // still the one it checked: the account and the vault keys.
  struct VaultMark {
    std::string account;
    std::string fingerprint;
    Bytes salt;
    bool operator==(const VaultMark&) const = default;
  };
  static VaultMark markOf(const vault::Unlocked& v);
  Result<app::EmergencyKit> holdPendingKey(Result<vault::PendingKey> pending, const VaultMark& mark, const char* kind);
  // A copy of the open vault for work without the lock, with its mark; "Elvarin is locked."
  // when none is open.
  Result<std::pair<vault::Unlocked, VaultMark>> copyOpenVault();
  // The restore flow's steps.
  struct Opened {
    std::unique_ptr<PendingRestore> pending;
    std::optional<UnlockResult> needs;
  };
  Result<Opened> openBackup(const std::string& path, const UnlockInput& input);
  Result<std::string> backupBeforeRestore(const std::string& backupPath);
  Result<RestoreResult> applyRestore(std::unique_ptr<PendingRestore> pending);
  void openReplaced(PendingRestore& p, const vault::Credentials& creds);

  std::string settingsPath_;
  vault::Store store_;
  vault::KdfParams kdf_;
  vault::KdfParams protectedKdf_;
  std::shared_ptr<SecretStore> secrets_;
  Clock clock_;
  std::function<std::vector<backup::Place>()> places_;
  SharingFactory sharingFactory_;  // used once, by NewCore

  // A timed mutex, so that a browser request can give up waiting for it at its deadline.
  std::timed_mutex mu_;
  inner in_;
  std::atomic<std::int64_t> lastActivity_{0};

  // Serialises the making of the first vault (its file work runs without mu_).
  std::mutex createMu_;
  // Keeps prepared saves (withVaultPrepared) one at a time: they share one file. Taken before mu_.
  std::mutex preparedMu_;

  std::mutex backupMu_;
  WakeQueue backupWake_;

  std::unique_ptr<SyncEngine> sync_;
  std::unique_ptr<SharingService> sharing_;

  // The browser rate limit: times of the counted requests of the last 60 seconds, oldest first.
  // fillMu_ is a leaf lock, taken after mu_ when both are held.
  std::mutex fillMu_;
  std::deque<std::chrono::steady_clock::time_point> fillTimes_;
  std::function<std::chrono::steady_clock::time_point()> steady_;

  std::unique_ptr<LoopTask> backupTask_;
  std::unique_ptr<LoopTask> idleTask_;
};

// "Your vault doesn’t have a Secret Key yet, so Elvarin won’t save it to a cloud folder: …"
std::string_view CloudRefusalText();
// The sentence that explains a backup problem ("the drive it’s on is full. …"), as the backup
// screens word it for that folder kind.
std::string BackupProblemSentence(std::string_view problem, std::string_view folderKind);

// Overwrites every text of a login with zeros and empties it.
void WipeEntry(vault::Entry& e);
// Overwrites every text of a vault's content with zeros (titles, websites, user names,
// passwords, notes, passkeys' keys) and empties it.
void WipeData(vault::Data& data);
// The keys and the decrypted contents of an open vault, overwritten.
void WipeVault(vault::Unlocked& v);

}  // namespace elvarin::app
