/*
 * Runs the vault reader over the bytes and keeps only whether it succeeded or its error.
 */
#include "core/backup/vault_check.h"

#include "core/vault/unlocked.h"

namespace elvarin::backup {

Status CheckVaultBytes(ByteView data) {
  auto info = vault::Inspect(data);
  if (!info) return Fail(std::move(info).error());
  return Ok();
}

}  // namespace elvarin::backup
