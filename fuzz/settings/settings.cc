// Any file text: read or refused, never a crash; what is read is in range and reads back the
// same after it is written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = elvarin::app::ParseSettings(text);
  if (!s) return 0;
  if (s->backups.keep == 0 || s->backups.keep > 365) std::abort();
  if (s->backups.daily && s->backups.folder.empty()) std::abort();
  auto written = elvarin::app::MarshalSettings(*s);
  if (!written) std::abort();
  auto again = elvarin::app::ParseSettings(*written);
  if (!again) std::abort();
  auto rewritten = elvarin::app::MarshalSettings(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
