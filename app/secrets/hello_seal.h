// The sealed biometric unlock blob: the vault's unlock key encrypted under a key derived from
// the system's signature over a stored random challenge.
//
//   offset 0   1 byte        format version, 1
//   offset 1   32 bytes      challenge that the system signs
//   offset 33  12 bytes      AES-GCM nonce
//   offset 45  n + 16 bytes  AES-256-GCM ciphertext of the unlock key and its tag
//
// Sealing key: HKDF-SHA256 (ikm the signature, salt the challenge, info
// "Elvarin Windows Hello unlock key v1", 32 bytes). Additional data: "Elvarin Windows Hello",
// 0x00, 0x01, then the account id. The scheme relies on the system's key giving the same
// signature each time it signs the same challenge (RSASSA-PKCS1-v1_5 does).
#pragma once

#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::app {

inline constexpr ErrorKind ErrSignatureTooShort{"signature too short"};
inline constexpr ErrorKind ErrBadChallenge{"bad challenge"};
inline constexpr ErrorKind ErrBlobDamaged{"blob damaged"};
inline constexpr ErrorKind ErrKeyChanged{"biometric key changed"};

inline constexpr std::size_t kHelloChallengeSize = 32;
inline constexpr std::size_t kHelloMinSignature = 128;
inline constexpr std::size_t kHelloBlobOverhead = 61;  // version, challenge, nonce, tag

// The 32-byte sealing key for a challenge and the signature over it.
Result<SecretBytes> HelloKey(ByteView challenge, ByteView signature);
// The additional data bound to the blob.
Bytes HelloAdditionalData(std::string_view account);

Result<Bytes> HelloSeal(std::string_view account, ByteView challenge, ByteView signature, ByteView unlockKey);
Result<SecretBytes> HelloOpen(std::string_view account, ByteView blob, ByteView signature);
// The challenge stored in a blob that HelloOpen would look at (blob longer than 60 bytes,
// version 1); empty otherwise.
ByteView HelloChallenge(ByteView blob);

}  // namespace elvarin::app
