// Strict base64 never crashes; what it accepts is exactly the encoder's text of its output,
// and every input's encoding decodes back to it. Judging a text without decoding it gives the
// same size or the same error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/bytes.h"
#include "core/internal/strictjson/strictjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = elvarin::strictjson::Base64(text);
  if (decoded && elvarin::Base64Encode(*decoded) != text) std::abort();
  auto judged = elvarin::strictjson::Base64Size(text);
  if (static_cast<bool>(judged) != static_cast<bool>(decoded)) std::abort();
  if (judged && *judged != decoded->size()) std::abort();
  if (!judged && judged.error().code() != decoded.error().code()) std::abort();
  elvarin::ByteView raw(data, size);
  auto round = elvarin::strictjson::Base64(elvarin::Base64Encode(raw));
  if (!round || !std::equal(round->begin(), round->end(), raw.begin(), raw.end())) std::abort();
  return 0;
}
