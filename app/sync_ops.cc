// The core's side of device sync that the page's commands do not cover: the sync write-back's
// replacement of the open vault, and the operations for a front end that embeds the core.
#include "app/core.h"

namespace elvarin::app {

void Core::replaceVaultLocked(vault::Unlocked&& next) {
  dropVaultLocked();
  in_.vault = std::move(next);
  ++in_.vaultEpoch;
  ++in_.generation;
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
