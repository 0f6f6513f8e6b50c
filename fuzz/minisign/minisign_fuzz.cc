// Signature and key texts from outside: every input must end in a value or one of the four
// errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/minisign/minisign.h"

using namespace elvarin::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [](const elvarin::Error& e) {
    if (!Is(e, ErrInvalidEncoding) && !Is(e, ErrUnsupportedAlgorithm) && !Is(e, ErrDifferentKey) &&
        !Is(e, ErrInvalidSignature)) {
      __builtin_trap();
    }
  };
  auto key = ParsePublicKey(text);
  if (!key) check(key.error());
  auto sig = ParseSignature(text);
  if (!sig) {
    check(sig.error());
  } else {
    (void)SignedVersion(sig->TrustedComment);
    PublicKey k;
    k.KeyID = sig->KeyID;
    auto st = k.Verify(elvarin::AsBytes(text), *sig);
    if (!st) check(st.error());
  }
  auto decoded = DecodeBase64Text(text);
  if (decoded) {
    auto inner = ParseSignature(*decoded);
    if (!inner) check(inner.error());
  } else {
    check(decoded.error());
  }
  return 0;
}
