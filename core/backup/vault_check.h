// The check that bytes are a well-formed vault file, as the backup files need it.
#pragma once

#include <functional>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::backup {

// Accepts the bytes of a well-formed vault file (its header reads; nothing is decrypted).
Status CheckVaultBytes(ByteView data);

// Replaces the check (nullptr restores the vault reader's).
using VaultCheck = std::function<Status(ByteView)>;
void SetVaultCheckForTesting(VaultCheck check);

}  // namespace elvarin::backup
