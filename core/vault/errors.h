// The error kinds of the vault store. Callers tell them apart by identity (Is(err, ErrWrongPassword)),
// never by text; the texts are the sentences the user sees.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace elvarin::vault {

// Fixed errors: the kind's name is the sentence itself, so Fixed(kind) gives the user's text.
inline constexpr ErrorKind ErrWrongPassword{"That master password is not correct."};
inline constexpr ErrorKind ErrDamaged{
    "The vault file is damaged or has been modified, so it cannot be opened safely."};
inline constexpr ErrorKind ErrNewerVersion{"This vault was saved by a newer version of Elvarin. Please update."};
inline constexpr ErrorKind ErrSecretKeyNeeded{
    "This vault is protected by a Secret Key as well as your master password. Type the Secret Key from "
    "your Emergency Kit."};
inline constexpr ErrorKind ErrOtherVaultsKey{
    "That Secret Key belongs to a different vault. Use the Secret Key from this vault’s Emergency Kit. If "
    "you replaced your Secret Key, use the newest kit."};
inline constexpr ErrorKind ErrAlreadyProtected{"This vault already has a Secret Key."};
inline constexpr ErrorKind ErrNotProtected{"This vault doesn’t have a Secret Key."};
inline constexpr ErrorKind ErrNoVault{"No vault was found."};
inline constexpr ErrorKind ErrPasswordTooShort{"The master password must be at least 10 characters long."};
inline constexpr ErrorKind ErrVaultNameTooLong{"A vault name can be at most 50 characters long."};
// A save that would write a vault file larger than the reader opens (64 MiB).
inline constexpr ErrorKind ErrVaultTooLarge{
    "Your vault would grow larger than 64 MB, which is more than Elvarin can open, so the change wasn’t "
    "saved."};

inline constexpr int kMinPasswordLength = 10;
inline constexpr int kMaxVaultNameLength = 50;

// The error value of a fixed kind, with its sentence.
inline Error Fixed(const ErrorKind& kind) { return Error(kind, std::string(kind.name)); }
inline std::unexpected<Error> FailWith(const ErrorKind& kind) { return Fail(Fixed(kind)); }

// The file's structure is not acceptable; detail() is the reason.
inline constexpr ErrorKind ErrMalformed{"malformed vault file"};
Error MalformedError(std::string_view reason);
// The reason of a MalformedError anywhere in err's chain, or empty.
std::string MalformedReason(const Error& err);

// A file-system failure of the store; the cause stays reachable through cause().
inline constexpr ErrorKind ErrIO{"vault file input/output"};
Error IOError(Error cause);
// Wraps an errno value with the name of the operation and the path.
Error IOErrorFromErrno(int err, std::string_view what);

// A typed Secret Key was refused; the message is the sentence shown.
inline constexpr ErrorKind ErrSecretKey{"secret key refused"};
inline Error SecretKeyError(std::string message) { return Error(ErrSecretKey, std::move(message)); }

// The two one-off texts of applying a prepared key.
inline constexpr std::string_view kNoNewSecretKey = "There’s no new Secret Key to use.";
inline constexpr std::string_view kKeyForOtherVault = "That Secret Key is for a different vault.";

}  // namespace elvarin::vault
