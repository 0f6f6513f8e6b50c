// The sealed unlock blob comes from the system keyring: opening any bytes must fail cleanly.
#include <cstdint>
#include <cstdlib>

#include "app/secrets/hello_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  Bytes signature(256, 0x42);
  ByteView blob(data, size);
  auto opened = app::HelloOpen("6f1c2a9e-0b7d-4e55-9a61-3c1f0e8d2b47", blob, signature);
  if (opened && size < 61) std::abort();
  auto challenge = app::HelloChallenge(blob);
  if (!challenge.empty() && challenge.size() != app::kHelloChallengeSize) std::abort();
  return 0;
}
