// Path cleaning and containment: cleaning is idempotent, a path lies within itself, and the
// relative part that Within gives leads back to the target.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/backup/backup_files.h"
#include "core/backup/folders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto tab = text.find('\t');
  std::string base = text.substr(0, tab);
  std::string target = tab == std::string::npos ? base : text.substr(tab + 1);
  using namespace elvarin::backup;
  std::string clean = CleanPath(base);
  if (CleanPath(clean) != clean) std::abort();
  if (Within(base, base) != std::optional<std::string>(".")) std::abort();
  if (auto rel = Within(base, target)) {
    if (*rel != "." && CleanPath(JoinLabel(CleanPath(base), *rel)) != CleanPath(target)) std::abort();
  }
  (void)IsBackupName(text);
  return 0;
}
