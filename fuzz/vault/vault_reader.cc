// The vault file reader on arbitrary bytes: the container checks (Inspect) and the strict
// decoding of a payload plaintext. Neither may crash; an accepted container must describe
// itself consistently, and payloads only checked are judged as decoded ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/unlocked.h"

using namespace elvarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  auto info = vault::Inspect(bytes);
  if (info) {
    if (info->version < 1 || info->version > 3) std::abort();
    if (info->Protected() != (info->version == 3)) std::abort();
    if (info->salt.size() < 16 || info->salt.size() > 64) std::abort();
    if (!info->kdf.Validate()) std::abort();
  } else if (!Is(info.error(), vault::ErrMalformed) && !Is(info.error(), vault::ErrNewerVersion)) {
    std::abort();
  }
  auto decoded = vault::internal::ParseFile(bytes, vault::internal::Payloads::kDecode);
  auto checked = vault::internal::ParseFile(bytes, vault::internal::Payloads::kCheck);
  if (static_cast<bool>(decoded) != static_cast<bool>(checked)) std::abort();
  if (!decoded && decoded.error().message() != checked.error().message()) std::abort();
  if (static_cast<bool>(decoded) != static_cast<bool>(info)) std::abort();
  auto data_result = vault::internal::DecodeData(bytes);
  if (data_result) {
    // What decodes writes back and decodes to the same content.
    auto again = vault::internal::EncodeData(*data_result);
    if (!again) std::abort();
    auto back = vault::internal::DecodeData(again->span());
    if (!back || !(*back == *data_result)) std::abort();
  } else if (!Is(data_result.error(), vault::ErrDamaged)) {
    std::abort();
  }
  return 0;
}
