// The column mapping the page sends, read strictly; a mapping read is then applied to a small
// sheet, previewed and reviewed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mapping/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mapping::ParseColumns(text);
  auto m = mapping::ParseSheetMapping(text);
  if (!m) return 0;
  sheet::Sheet s;
  s.name = m->sheet;
  s.origin_row = 1;
  s.origin_col = 2;
  s.rows = sheet::Rows{{"Name", "Password", "Website"}, {"a", " b ", "c.example, d"}, {"", "", "x"}};
  (void)mapping::ValidateMapping(*m);
  auto creds = mapping::Apply(s, *m, "import");
  (void)mapping::Preview(creds, 8);
  (void)mapping::ReviewImport(creds, std::span<const vault::Entry>());
  (void)mapping::CountApplied(s, *m);
  return 0;
}
