// The autofill key file: the vault account's 32-byte unlock key sealed under a key derived from
// the master password, bound to the account and to the vault file's current key-derivation
// salt. It lets a companion that fills passwords outside the desktop program open a vault with a
// Secret Key with the master password alone; a master-password change on any device (a new
// salt) makes it unusable until the password is typed once more in the desktop program.
//
// The file is one compact JSON object: format, version, account, vault_salt, memory_kib,
// iterations, parallelism, salt, nonce, ciphertext (byte strings in standard base64).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

inline constexpr std::string_view kAutoFillKeyFormat = "elvarin-autofill-key";

// The file cannot be used (damaged, not such a file, wrong sizes, settings out of range).
inline constexpr ErrorKind ErrAutoFillKeyUnusable{
    "Elvarin can’t use its saved key here. Open the Elvarin app and type your master password there "
    "once. After that, you can use it here too."};
// The file belongs to another account or an older salt of the vault file.
inline constexpr ErrorKind ErrAutoFillKeyStale{
    "Your master password was changed on another device. Open the Elvarin app and type your new master "
    "password there once. After that, you can use it here too."};

// A new key file for the open vault. The vault must have a Secret Key (ErrNotProtected) and the
// password must be its master password (VerifyPassword's error); the wrapping key is derived
// with kdf.
Result<std::string> AutoFillKey(const Unlocked& vault, std::string_view password, const KdfParams& kdf);

// The key-derivation settings recorded in a key file.
Result<KdfParams> AutoFillKeyKdf(ByteView file);

// The unlock key sealed in the file, for the master password, when the file belongs to the
// account and the vault file's salt is still the one it was made for (ErrAutoFillKeyStale,
// checked before any key derivation). A wrong password is ErrWrongPassword; a file of a newer
// version ErrNewerVersion; anything else wrong ErrAutoFillKeyUnusable.
Result<SecretBytes> OpenAutoFillKey(ByteView file, std::string_view password, std::string_view accountID,
                                    ByteView vaultSalt);

}  // namespace elvarin::vault
