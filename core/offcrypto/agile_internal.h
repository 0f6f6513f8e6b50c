// The steps of Agile decryption, for tests, fuzzing and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::offcrypto {

struct CipherParams {
  Bytes salt;
  std::uint64_t blockSize = 0, keyBits = 0, hashSize = 0;
  std::string cipher, chaining, hashName;
};

struct PasswordEncryptor {
  CipherParams params;
  std::uint32_t spinCount = 0;
  Bytes encVerifierInput, encVerifierValue, encKeyValue;
};

struct EncryptionHeader {
  CipherParams keyData;
  Bytes encHmacKey, encHmacValue;
  std::optional<PasswordEncryptor> encryptor;
};

// A decimal number of the given bit size: missing or malformed gives 0, too large the maximum.
std::uint64_t ParseUint(std::string_view text, int bits);
Result<EncryptionHeader> ParseInfo(std::string_view xml);
Result<crypto::Digest> CheckParams(const CipherParams& p);
// H0 = hash(salt ‖ UTF-16LE password), then spins rounds of H = hash(i ‖ H).
Result<SecretBytes> PasswordHash(crypto::Digest d, ByteView salt, std::string_view password, std::uint32_t spins);

}  // namespace elvarin::offcrypto
