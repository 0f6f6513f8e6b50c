// The Secret Key parser on arbitrary text: a key or one of its sentences, never a crash; a
// parsed key's text form parses back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/vault/errors.h"
#include "core/vault/secret_key.h"

using namespace elvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = vault::ParseSecretKey(text);
  if (!key) {
    if (!Is(key.error(), vault::ErrSecretKey) || key.error().message().empty()) std::abort();
    return 0;
  }
  auto shown = key->String();
  if (shown.size() != 42) std::abort();
  auto back = vault::ParseSecretKey(shown.view());
  if (!back || !ConstantTimeEqual(back->bytes(), key->bytes())) std::abort();
  return 0;
}
