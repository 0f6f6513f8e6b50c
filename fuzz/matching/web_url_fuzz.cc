// Any bytes through the web-address parser: no crash, and what it accepts is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/matching/web_url.h"

using namespace elvarin::matching;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto u = parseWebURL(input);
  if (u && (u->scheme == "http" || u->scheme == "https")) {
    // The serialised origin is canonical: parsing it again gives the same origin.
    std::string origin = originSerialization(*u);
    auto again = parseWebURL(origin);
    if (!again || originSerialization(*again) != origin) std::abort();
  }
  (void)parseHost(input);
  (void)parseIPv6(input);
  (void)parseIPv4(input);
  (void)hasEmptyPunycodeLabel(input);
  return 0;
}
