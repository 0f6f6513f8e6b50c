// Another manager's export from bytes: the sniffing, the CSV table, the relaxed JSON of Bitwarden
// and 1Password, 1PUX archives; then what the export flow asks of a result.
#include <cstddef>
#include <cstdint>

#include "core/pmimport/pmimport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  auto r = pmimport::Parse(ByteView(data, size));
  if (!r) return 0;
  (void)r->Groups();
  (void)r->SkipSentences();
  for (const auto& item : r->items) {
    (void)item.DisplayTitle();
    (void)mapping::ToVaultEntry(item, "2026-03-01T09:05:07Z");
  }
  (void)pmimport::FindDuplicates(r->items, {});
  return 0;
}
