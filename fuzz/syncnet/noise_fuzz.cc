// The Noise responder's reading of a first and a third handshake message, and the identity
// payload check.
#include <cstdint>

#include "core/syncnet/noise.h"

using namespace elvarin;
using namespace elvarin::syncnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Bytes kSecret(32, 0x42);
  ByteView in(data, size);
  std::size_t split = size ? data[0] % (size + 1) : 0;
  auto first = in.subspan(0, split);
  auto rest = in.subspan(split);
  NoiseXX resp(false, X25519FromSecret(kSecret).value(), {}, X25519FromSecret(Bytes(32, 0x24)).value());
  if (resp.ReadMessage(first) && resp.WriteMessage({})) {
    if (auto p = resp.ReadMessage(rest)) (void)VerifyIdentityPayload(*p, resp.RemoteStatic());
  }
  (void)VerifyIdentityPayload(in, Bytes(32, 1));
  return 0;
}
