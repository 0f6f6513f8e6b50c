#include "core/backup/vault_check.h"

#include <mutex>

#include "core/vault/unlocked.h"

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
  auto info = vault::Inspect(data);
  if (!info) return Fail(std::move(info).error());
  return Ok();
}

}  // namespace elvarin::backup
