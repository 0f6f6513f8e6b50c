// The Core object: construction, lock state, locking and the idle lock, the notice, the
// update status, preferences and the Windows Hello switch.
#include "app/core.h"
#include "core/vault/vaults.h"

#include <filesystem>

#include "core/fsutil/fsutil.h"
#include "platform/drives/places.h"

namespace elvarin::app {
namespace {

// Taking the array by reference lets the compiler deduce its length, so a list of choices can grow
// without a count to keep in step.
template <std::size_t N>
bool oneOf(std::uint32_t v, const std::uint32_t (&choices)[N]) {
  for (auto c : choices) {
    if (c == v) return true;
  }
  return false;
}

}  // namespace

// Wipes the text in place before the containers let go of it: clearing the website list alone
// would free the strings without overwriting them. The id goes too, so the entry can't be looked
// up afterwards.
void WipeEntry(vault::Entry& e) {
  WipeString(e.id);
  WipeString(e.title);
  for (auto& w : e.websites) WipeString(w);
  e.websites.clear();
  WipeString(e.username);
  WipeString(e.password);
  WipeString(e.notes);
  WipeString(e.created);
  WipeString(e.modified);
}

namespace {

// An empty reference is left alone. The strings are wiped before reset, which would otherwise just
// free them.
void wipeRef(std::optional<vault::VaultRef>& ref) {
  if (!ref) return;
  WipeString(ref->id);
  WipeString(ref->name);
  ref.reset();
}

}  // namespace

// Covers entries, Trash and passkeys, each wiped item by item before its list is cleared.
void WipeData(vault::Data& data) {
  WipeString(data.name);
  for (auto& e : data.entries) WipeEntry(e);
  data.entries.clear();
  for (auto& t : data.trash) {
    WipeEntry(t.entry);
    WipeString(t.deleted);
    wipeRef(t.from);
  }
  data.trash.clear();
  for (auto& p : data.passkeys) {
    // The fields are listed by hand, so a string added to the passkey record is wiped only if it
    // is added here too.
    for (auto* s : {&p.id, &p.rp_id, &p.rp_name, &p.user_id, &p.user_name, &p.user_display_name,
                    &p.credential_id, &p.public_key, &p.private_key, &p.created, &p.modified}) {
      WipeString(*s);
    }
    wipeRef(p.from);
  }
  data.passkeys.clear();
  WipeString(data.saved);
}

void WipeVault(vault::Unlocked& v) {
  v.Wipe();
  for (auto& info : vault::Vaults(v)) WipeData(*info.data);
}

// Each part may be missing, and each is reset once wiped, so a second call finds nothing left to
// do in them.
void PendingRestore::Wipe() {
  if (vault) {
    WipeVault(*vault);
    vault.reset();
  }
  if (replaced) {
    WipeVault(*replaced);
    replaced.reset();
  }
  if (secret_key) {
    secret_key->Wipe();
    secret_key.reset();
  }
  WipeBytes(bytes);
}

// ---- Construction ------------------------------------------------------------------------------

Core::Core(std::string settingsPath, const std::string& vaultPath, vault::KdfParams kdf, Options options)
    : settingsPath_(std::move(settingsPath)),
      store_(vaultPath),
      kdf_(kdf),
      protectedKdf_(options.protected_kdf.value_or(vault::DefaultKdf)),
      secrets_(std::move(options.secrets)),
      clock_(std::move(options.clock)),
      places_(std::move(options.places)),
      sharingFactory_(std::move(options.new_sharing)),
      steady_(std::move(options.steady)) {
  // Missing clocks fall back to the system ones here, so later code can call them without a check.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!steady_) steady_ = [] { return std::chrono::steady_clock::now(); };
}

std::unique_ptr<Core> Core::NewCore(const std::string& settingsPath, const std::string& vaultPath,
                                    std::uint32_t memoryKiB, std::uint32_t iterations,
                                    std::uint32_t parallelism, Options options) {
  // Settings are read before the core exists and are put in place before the sync and sharing
  // factories receive the core.
  Settings settings = LoadSettings(settingsPath);
  std::filesystem::path dataDir = std::filesystem::path(settingsPath).parent_path();
  fsutil::CleanTempFiles(dataDir.string());
  // The defaults have to be filled in before options is moved into the constructor.
  if (!options.secrets) options.secrets = PlatformSecretStore();
  if (!options.places) options.places = platform::drives::CurrentPlaces;
  // Taken out now, because options is moved away before the factory can run; the factory needs a
  // finished core to refer to.
  SyncFactory newSync = std::move(options.new_sync);
  std::unique_ptr<Core> core(new Core(settingsPath, vaultPath, vault::KdfParams{memoryKiB, iterations, parallelism},
                                      std::move(options)));
  core->in_.settings = std::move(settings);
  std::string syncFolder = (dataDir / "sync").string();
  core->sync_ = newSync ? newSync(*core, syncFolder) : nullptr;
  if (!core->sync_) core->sync_ = std::make_unique<NullSync>();
  core->sharing_ = core->sharingFactory_ ? core->sharingFactory_(*core) : nullptr;
  if (!core->sharing_) core->sharing_ = std::make_unique<NullSharing>();
  // The factory is used once; dropping it releases whatever it captured.
  core->sharingFactory_ = nullptr;
  if (core->in_.settings.WasSpreadsheetMode) {
    core->in_.notice = std::string(kSpreadsheetModeNotice);
    // No task runs yet; the lock is taken only because saveSettingsLocked expects it.
    std::lock_guard lock(core->mu_);
    (void)core->saveSettingsLocked();
  }
  // Counts creation as activity, so that the idle time is measured from now.
  core->lastActivity_.store(core->Now());
  return core;
}

Core::~Core() {
  // The idle task takes mu_ in CheckIdle, so the tasks are stopped before this thread takes the
  // mutex for the final lock.
  StopTasks();
  std::lock_guard lock(mu_);
  lockLocked();
}

std::chrono::system_clock::time_point Core::clockNow() const { return clock_(); }

// Whole seconds since the epoch, with the fraction cut off. Idle times are measured in this unit.
std::int64_t Core::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clockNow().time_since_epoch()).count();
}

void Core::Touch() { lastActivity_.store(Now()); }

SecretStore* Core::secrets() { return secrets_.get(); }

// ---- Lock state --------------------------------------------------------------------------------

std::string Core::lockStateLocked() const {
  // Unfinished set-up takes precedence over the vault: a vault open during set-up still reports
  // "setup". Code that needs to know whether a vault is open must therefore test in_.vault, as
  // CheckIdle does.
  if (!in_.settings.onboarded || in_.settings.mode == Mode::kNone) return "setup";
  return in_.vault ? "unlocked" : "locked";
}

std::string Core::LockState() {
  std::lock_guard lock(mu_);
  return lockStateLocked();
}

Status Core::requireVaultLocked() const {
  if (!in_.vault) return Fail(Error(std::string(kLockedText)));
  return Ok();
}

// The epoch goes up and sync is told even when no vault is open. Sync hears of it before the wipe,
// while the vault's contents are still there.
void Core::dropVaultLocked() {
  ++in_.vaultEpoch;
  if (sync_) sync_->vaultClosedLocked();
  if (!in_.vault) return;
  WipeVault(*in_.vault);
  in_.vault.reset();
}

void Core::dropPendingKeyLocked() {
  if (in_.pendingKey) {
    in_.pendingKey->Wipe();
    in_.pendingKey.reset();
  }
  // Cleared whether or not a key was waiting, so that no kind is left without its key.
  in_.pendingKind.clear();
}

// Drops the open vault along with everything waiting beside it: imports, the pending key and a
// restore. Settings and the notice stay. The generation goes up on each call, even if nothing was
// open.
void Core::lockLocked() {
  ++in_.generation;
  dropVaultLocked();
  in_.pending.reset();
  in_.pendingExport.reset();
  in_.keyStored = false;
  dropPendingKeyLocked();
  in_.restore.reset();
}

void Core::Lock() {
  std::lock_guard lock(mu_);
  lockLocked();
}

// Returns true only when this call did the locking, which the idle loop uses to decide whether to
// report it.
bool Core::CheckIdle(std::int64_t now) {
  std::lock_guard lock(mu_);
  // An open vault always locks when idle, whatever the lock state shows (also in set-up).
  if (!in_.vault) return false;
  // Widened before multiplying, so the product is computed in 64 bits. A setting of 10 minutes
  // gives 600: 599 idle seconds keep the vault open, 600 lock it.
  std::int64_t limit = static_cast<std::int64_t>(in_.settings.idle_lock_minutes) * 60;
  if (now - lastActivity_.load() < limit) return false;
  lockLocked();
  return true;
}

// ---- Notice, update status, readers ------------------------------------------------------------

std::optional<std::string> Core::Notice() {
  std::lock_guard lock(mu_);
  return in_.notice;
}

void Core::DismissNotice() {
  std::lock_guard lock(mu_);
  in_.notice.reset();
}

UpdateStatus Core::GetUpdateStatus() {
  std::lock_guard lock(mu_);
  return in_.update;
}

void Core::SetUpdateStatus(const UpdateStatus& status) {
  std::lock_guard lock(mu_);
  in_.update = status;
}

bool Core::AutoUpdateCheck() {
  std::lock_guard lock(mu_);
  return in_.settings.auto_update_check;
}

std::uint32_t Core::ClipboardClearSeconds() {
  std::lock_guard lock(mu_);
  return in_.settings.clipboard_clear_seconds;
}

bool Core::BrowserIntegration() {
  std::lock_guard lock(mu_);
  return in_.settings.browser_integration;
}

// Gives out a copy, so the caller can read it without holding the mutex; later changes don't show
// in it.
Settings Core::SettingsCopy() {
  std::lock_guard lock(mu_);
  return in_.settings;
}

Status Core::saveSettingsLocked() {
  auto st = in_.settings.Save(settingsPath_);
  if (!st) return Fail(Error::Wrap(ErrPlain, "Couldn't save settings: %v", st.error()));
  return Ok();
}

// ---- Preferences -------------------------------------------------------------------------------

Status Core::SetPreferences(std::optional<std::uint32_t> idleLockMinutes,
                            std::optional<std::uint32_t> clipboardClearSeconds,
                            std::optional<bool> browserIntegration, std::optional<bool> autoUpdateCheck,
                            std::optional<bool> saveLoginPrompt) {
  std::lock_guard lock(mu_);
  // An absent option leaves its setting alone, while a present false is applied as a value. The
  // two times must also be among the listed choices.
  if (idleLockMinutes) {
    if (!oneOf(*idleLockMinutes, kIdleChoices)) return Fail(Error(std::string("Unsupported idle lock time.")));
    in_.settings.idle_lock_minutes = *idleLockMinutes;
  }
  if (clipboardClearSeconds) {
    if (!oneOf(*clipboardClearSeconds, kClipboardChoices)) {
      return Fail(Error(std::string("Unsupported clipboard time.")));
    }
    in_.settings.clipboard_clear_seconds = *clipboardClearSeconds;
  }
  if (browserIntegration) in_.settings.browser_integration = *browserIntegration;
  if (autoUpdateCheck) in_.settings.auto_update_check = *autoUpdateCheck;
  if (saveLoginPrompt) in_.settings.save_login_prompt = *saveLoginPrompt;
  return saveSettingsLocked();
}

Status Core::FinishBrowserStep() {
  std::lock_guard lock(mu_);
  in_.settings.browser_step_done = true;
  return saveSettingsLocked();
}

Result<std::string> Core::VaultSetAside() {
  // Not while a first vault is being made: its file would move away under it.
  std::lock_guard create(createMu_);
  // createMu_ is taken before mu_; code that needs both has to keep this order, or two threads
  // could block each other.
  std::lock_guard lock(mu_);
  if (in_.vault) return Fail(Error(std::string("Your vault is open. Lock Elvarin first.")));
  // The file is moved first, and the settings go back to "no vault" only if that worked, so a
  // failed move leaves mode and pending imports unchanged.
  auto moved = store_.SetAside();
  if (!moved) return Fail(Error::Wrap(ErrPlain, "Elvarin couldn't move the old vault aside (%v).", moved.error()));
  in_.settings.mode = Mode::kNone;
  in_.settings.kit_pending = false;
  in_.pending.reset();
  in_.pendingExport.reset();
  ELV_TRY(saveSettingsLocked());
  // An empty path is passed on as an empty name. Otherwise the caller gets just the file name,
  // without its folder.
  if (moved->empty()) return std::string();
  return std::filesystem::path(*moved).filename().string();
}

// ---- Windows Hello switch ----------------------------------------------------------------------

Core::BiometricAnswer Core::biometricStore() {
  // When the store has no biometric support, the answer still carries a general name and a failed
  // status, so callers can test ready alone.
  BiometricAnswer answer;
  std::shared_ptr<SecretStore> store = secrets_ ? secrets_ : PlatformSecretStore();
  if (auto* bio = AsBiometric(store.get())) {
    answer.store = bio;
    answer.name = bio->BiometricName();
    answer.ready = bio->BiometricReady();
    return answer;
  }
  answer.name = "biometric unlock";
  answer.ready = Fail(Error(std::string("This computer can’t unlock Elvarin with Touch ID or Windows Hello.")));
  return answer;
}

std::pair<std::string, bool> Core::biometricOffered(const std::string& accountID) {
  bool on;
  {
    std::lock_guard lock(mu_);
    // The switch is tied to one account: if it was turned on for account A, asking for account B,
    // or with an empty id, offers nothing.
    on = in_.settings.biometric_unlock && !accountID.empty() && in_.settings.biometric_account == accountID;
  }
  if (!on || syncRemovedHere()) return {"", false};
  // By now the mutex is free again; it was held just to read the settings, not while the biometric
  // store is asked.
  auto answer = biometricStore();
  if (!answer.ready) return {"", false};
  return {answer.name, true};
}

bool Core::syncRemovedHere() { return sync_ && sync_->removedHere(); }

// Does nothing when the switch is off and no account is recorded, so it can be called repeatedly
// without writing the settings each time.
Status Core::disableBiometricLocked() {
  if (!in_.settings.biometric_unlock && in_.settings.biometric_account.empty()) return Ok();
  // Copied because the setting is cleared below, while the deletion still needs the account.
  std::string account = in_.settings.biometric_account;
  in_.settings.biometric_unlock = false;
  in_.settings.biometric_account.clear();
  Status saved = saveSettingsLocked();
  Status deleted;
  if (auto* bio = AsBiometric(secrets_.get()); bio != nullptr && !account.empty()) {
    deleted = bio->BiometricDelete(account);
  }
  // Deletion is attempted even if the settings couldn't be saved. When both fail, the save error
  // is the one reported.
  if (!saved) return saved;
  return deleted;
}

void Core::dropStaleBiometricLocked() {
  if (in_.settings.biometric_account.empty()) return;
  // With no vault open this is empty and counts as a mismatch, so calling this while locked turns
  // the switch off. It stays on only if the open vault belongs to the recorded account.
  std::string open = in_.vault ? in_.vault->AccountID() : std::string();
  if (open.empty() || open != in_.settings.biometric_account) (void)disableBiometricLocked();
}

void Core::disableBiometric() {
  std::lock_guard lock(mu_);
  (void)disableBiometricLocked();
}

// ---- Device sync seam --------------------------------------------------------------------------

void Core::syncKick() {
  if (sync_) sync_->kick();
}

std::string Core::syncLockHint() { return sync_ ? sync_->lockHint() : std::string(); }

SyncView Core::syncViewLocked() {
  // True only for an open vault that is protected; with the vault locked, sync gets false.
  bool withKey = in_.vault && in_.vault->Protected();
  return sync_ ? sync_->viewLocked(withKey) : app::SyncView{};
}

// ---- Pending state -----------------------------------------------------------------------------

void Core::setPendingLocked(std::unique_ptr<PendingImport> sheet, std::unique_ptr<PendingImport> exportImport) {
  // Both are replaced together: passing null for one discards what was waiting there.
  in_.pending = std::move(sheet);
  in_.pendingExport = std::move(exportImport);
}

void Core::setRestoreLocked(std::unique_ptr<PendingRestore> restore) { in_.restore = std::move(restore); }

// ---- Tasks -------------------------------------------------------------------------------------

void Core::StartIdleLoop(std::function<void()> onLocked, std::chrono::milliseconds interval) {
  // The first check comes one interval after start, not at start.
  idleTask_ = std::make_unique<LoopTask>(
      interval,
      [this, onLocked = std::move(onLocked)] {
        // CheckIdle has released mu_ by the time it returns, so the callback may call methods that
        // take it.
        if (CheckIdle(Now()) && onLocked) onLocked();
      },
      nullptr, true);
}

void Core::StartBackupLoop(std::function<void()> afterRun, std::chrono::milliseconds interval) {
  backupTask_ = std::make_unique<LoopTask>(
      interval,
      [this, afterRun = std::move(afterRun)] {
        // The callback runs only when RunBackups returns true.
        if (RunBackups() && afterRun) afterRun();
      },
      &backupWake_);
}

void Core::StopTasks() {
  idleTask_.reset();
  backupTask_.reset();
}

void Core::wantBackupLocked() {
  // With daily backups off, the request is dropped rather than remembered for later.
  if (!in_.settings.backups.daily) return;
  // The flag is set before the signal, so it is already in place when the backup task wakes ahead
  // of its interval.
  in_.backupWanted = true;
  backupWake_.Send();
}

}  // namespace elvarin::app
