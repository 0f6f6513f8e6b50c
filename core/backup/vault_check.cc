#include "core/backup/vault_check.h"

#include <mutex>

namespace elvarin::backup {
namespace {

std::mutex& checkMu() {
  static std::mutex mu;
  return mu;
}
VaultCheck& override() {
  static VaultCheck check;
  return check;
}

}  // namespace

void SetVaultCheckForTesting(VaultCheck check) {
  std::lock_guard lock(checkMu());
  override() = std::move(check);
}

Status CheckVaultBytes(ByteView data) {
  VaultCheck check;
  {
    std::lock_guard lock(checkMu());
    check = override();
  }
  if (check) return check(data);
  // Until the vault reader is linked in, nothing is accepted as a vault file.
  return Fail(ErrPlain, "the vault reader is not available");
}

}  // namespace elvarin::backup
