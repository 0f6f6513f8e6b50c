// Strict base64 never crashes; what it accepts is exactly the encoder's text of its output,
// and every input's encoding decodes back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/bytes.h"
#include "core/internal/strictjson/strictjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = elvarin::strictjson::Base64(text);
  if (decoded && elvarin::Base64Encode(*decoded) != text) std::abort();
  elvarin::ByteView raw(data, size);
  auto round = elvarin::strictjson::Base64(elvarin::Base64Encode(raw));
  if (!round || !std::equal(round->begin(), round->end(), raw.begin(), raw.end())) std::abort();
  return 0;
}
