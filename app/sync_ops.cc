// The core's side of device sync: the page's sync commands and the operations for an embedding
// front end, each handed to the sync engine; the defaults of an engine that does not offer them.
#include "app/core.h"

namespace elvarin::app {

Status SyncEngine::RemoveDevice(const std::string&) {
  return Fail(Error(std::string("That device isn’t syncing with this computer.")));
}

Result<PairView> SyncEngine::PairStart(const std::string&) {
  return Fail(Error(std::string("Sync isn’t available in this copy of Elvarin.")));
}

Result<JoinView> SyncEngine::JoinStart(const JoinInput&) {
  return Fail(Error(std::string("Sync isn’t available in this copy of Elvarin.")));
}

Result<std::string> SyncEngine::ScanPairingQR(ByteView, std::int64_t, std::int64_t) { return std::string(); }

void Core::replaceVaultLocked(vault::Unlocked&& next) {
  dropVaultLocked();
  in_.vault = std::move(next);
  ++in_.vaultEpoch;
  ++in_.generation;
}

app::SyncView Core::SyncView() {
  std::lock_guard lock(mu_);
  return syncViewLocked();
}

std::pair<app::SyncView, Status> Core::SetSyncOptions(const SyncOptions& options) {
  Status st = sync_->SetOptions(options);
  return {SyncView(), std::move(st)};
}

std::pair<app::SyncView, Status> Core::RemoveSyncDevice(const std::string& id) {
  Status st = sync_->RemoveDevice(id);
  return {SyncView(), std::move(st)};
}

Result<PairView> Core::SyncPairStart(const std::string& password) { return sync_->PairStart(password); }
Result<PairView> Core::SyncPairStatus() { return sync_->PairStatus(); }
void Core::SyncPairCancel() { sync_->PairCancel(); }
Result<JoinView> Core::SyncJoinStart(const JoinInput& input) { return sync_->JoinStart(input); }
JoinView Core::SyncJoinStatus() { return sync_->JoinStatus(); }
JoinView Core::SyncJoinPassword(const std::string& password) { return sync_->JoinPassword(password); }
void Core::SyncJoinCancel() { sync_->JoinCancel(); }

Result<std::string> Core::ScanPairingQR(ByteView grey, std::int64_t width, std::int64_t height) {
  return sync_->ScanPairingQR(grey, width, height);
}

Result<SecretBytes> Core::UnlockKeyFor(const std::string& password) {
  std::lock_guard lock(mu_);
  ELV_ASSIGN(vault::Unlocked * v, verifyPasswordLocked(password));
  auto key = v->UnlockKey();
  if (!key) return Fail(Error(std::string("This vault doesn’t have a Secret Key.")));
  return std::move(*key);
}

std::string Core::AccountID() {
  auto info = store_.Info();
  return info ? info->account_id : std::string();
}

SecretString Core::PairingQRText() { return sync_->PairingQRText(); }
void Core::SyncRound() { sync_->Round(); }
void Core::ResumeNetwork() { sync_->ResumeNetwork(); }

void Core::Shutdown() {
  sync_->Halt();
  Lock();
}

Result<bool> Core::LeaveSync() { return sync_->Leave(); }

}  // namespace elvarin::app
