// The check that bytes are a well-formed vault file, as the backup files need it.
#pragma once

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::backup {

// Accepts the bytes of a well-formed vault file (the vault reader's Inspect: its container
// reads; nothing is decrypted); otherwise the reader's error.
Status CheckVaultBytes(ByteView data);

}  // namespace elvarin::backup
