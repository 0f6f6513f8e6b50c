/*
 * Walks the bytes once with ICU's decoder, copying good sequences as they stand and writing the
 * three bytes of U+FFFD for bad ones.
 */
#include "core/matching/text_lossy.h"

#include <unicode/utf8.h>

namespace elvarin::matching {

std::string utf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    // U8_NEXT moves i past the sequence, so its beginning is kept for the copy.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);  // ICU skips exactly one maximal invalid subpart on error
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace elvarin::matching
