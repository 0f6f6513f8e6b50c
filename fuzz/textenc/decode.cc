// Every decoder gives valid UTF-8 for any input. The first two bytes choose the code page.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/internal/strictjson/utf8.h"
#include "core/internal/textenc/textenc.h"

namespace {
constexpr std::uint16_t kPages[] = {65001, 1200, 1201, 1252, 1250, 1251, 1255, 874, 20866, 21866,
                                    10000, 28606, 936, 54936, 950, 932, 20932, 50220, 949, 50225};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte is reduced modulo the table's 20 entries: 42 gives index 2, page 1201.
  std::uint16_t page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  auto enc = elvarin::textenc::ForCodePage(page);
  // Each page in the table must have a decoder, so adding one that ForCodePage doesn't know aborts
  // here.
  if (!enc) std::abort();
  // An input of one byte leaves an empty text, which is still decoded.
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!elvarin::strictjson::ValidUTF8(enc->Decode(in))) std::abort();
  if (!elvarin::strictjson::ValidUTF8(enc->DecodeWithoutBOM(in))) std::abort();
  return 0;
}
