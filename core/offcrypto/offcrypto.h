// Password-encrypted Office packages: telling which encryption a compound file carries, and
// decrypting the one kind Elvarin opens, password-based Agile Encryption (version 4.4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::offcrypto {

enum Class : int {
  kClassNone = 0,         // no known content
  kClassAgile = 1,        // Agile Encryption
  kClassUnsupported = 2,  // an encryption that cannot be opened; with a description
  kClassBiff = 3,         // a plain BIFF workbook
};

// Never fails: what cannot be read is class 0, or class 2 with "unreadable encryption header".
std::pair<Class, std::string> Classify(ByteView file);

// Failures of DecryptAgile: code() is the number below, detail() the detail text.
inline constexpr ErrorKind ErrAgile{"agile decryption error"};
enum AgileErrorNumber : int { kAgileWrongPassword = 0, kAgileUnsupported = 1, kAgileDamaged = 2 };
Error AgileError(int number, std::string detail = {});

// The limits on the two streams and on the work of the password hash.
inline constexpr std::uint64_t kMaxInfoBytes = 1'048'576;
inline constexpr std::uint64_t kMaxPackageBytes = 62'914'560;
inline constexpr std::uint32_t kMaxSpinCount = 10'000'000;

// The decrypted package; the caller lets it go (it zeroes itself) when done.
Result<SecretBytes> DecryptAgile(ByteView file, std::string_view password);

}  // namespace elvarin::offcrypto
