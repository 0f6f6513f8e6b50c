/*
 * Turns the system's status numbers into the biometric layer's errors, and guards signing against
 * empty input and output.
 */
#include "platform/biometric/hello.h"

#include <string>

namespace elvarin::platform::biometric {

Error StatusError(int status) {
  switch (status) {
    case kNotFound:
      return Error(ErrNoKey, kNoKeyText);
    case kUserCanceled:
    case kUserPrefersPassword:
      return Error(ErrCanceled, kCanceledText);
    case kSecurityDeviceLocked:
      return Error(ErrDeviceLocked, "the security device is locked after too many tries");
    default:
      // The number is kept in both text and code: status 5 gives "Windows Hello error 5" with code
      // 5.
      return Error(ErrStatus, "Windows Hello error " + std::to_string(status)).WithCode(status);
  }
}

Result<SecretBytes> Sign(Key& key, ByteView data) {
  // Checked before SignRaw, so an empty challenge never prompts the user.
  if (data.empty()) return Fail(ErrNoData, "no data");
  ELV_ASSIGN(SecretBytes sig, key.SignRaw(data));
  if (sig.empty()) return Fail(ErrNoSignature, "Windows Hello gave no signature");
  return sig;
}

}  // namespace elvarin::platform::biometric
