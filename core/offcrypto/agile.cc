#include "core/offcrypto/offcrypto.h"

namespace elvarin::offcrypto {

Result<SecretBytes> DecryptAgile(ByteView, std::string_view) {
  return Fail(AgileError(kAgileUnsupported, "encryption version"));
}

}  // namespace elvarin::offcrypto
