// UTF8Lossy always gives valid UTF-8, returns valid input unchanged, and is idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/internal/strictjson/utf8.h"
#include "core/internal/textenc/textenc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = elvarin::textenc::UTF8Lossy(in);
  if (!elvarin::strictjson::ValidUTF8(out)) std::abort();
  if (elvarin::strictjson::ValidUTF8(in) && out != in) std::abort();
  if (elvarin::textenc::UTF8Lossy(out) != out) std::abort();
  // Never more than one U+FFFD (three bytes) per input byte.
  if (out.size() > 3 * in.size()) std::abort();
  return 0;
}
