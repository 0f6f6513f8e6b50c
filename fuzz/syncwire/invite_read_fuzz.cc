// Pasted invite texts and received sealed invites.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/syncwire/invite.h"

using namespace elvarin;
using namespace elvarin::syncwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secret = ParseInvite(text);
  if (secret) {
    // What was read writes back to a code that reads the same.
    if (secret->size() != kInviteSecretSize) std::abort();
    auto again = ParseInvite(InviteText(secret->span())->view());
    if (!again || again->view() != secret->view()) std::abort();
  } else if (!Is(secret.error(), ErrNotInviteCode)) {
    std::abort();
  }
  Bytes key(16, 5);
  auto opened = OpenInvite(key, ByteView(data, size));
  if (!opened && !Is(opened.error(), ErrInviteUnopenable) && !Is(opened.error(), ErrInviteNewer)) std::abort();
  return 0;
}
