// An envelope frame from the pipe: a caller and a request, or a refusal with one of the codes
// the envelope check gives.
#include <cstddef>
#include <cstdint>

#include "core/protocol/protocol.h"

using namespace elvarin;
using namespace elvarin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto env = ParseEnvelope(ByteView(data, size));
  if (!env) {
    const auto& code = env.error().Code;
    if (code != kBadRequest && code != kUnsupportedVersion && code != kNotAllowed) __builtin_trap();
    if (!Marshal(ErrorResponse(env.error()))) __builtin_trap();
  } else if (!env->Caller.IsAllowed()) {
    __builtin_trap();
  }
  return 0;
}
