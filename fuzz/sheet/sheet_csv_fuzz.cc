// The CSV reader's text choice, delimiter choice and state machine over any bytes.
#include <cstddef>
#include <cstdint>

#include "core/sheet/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  std::string text = sheet::csvText(ByteView(data, size));
  std::uint8_t delim = sheet::chooseDelimiter(text);
  std::size_t records = 0;
  (void)sheet::parseCSV(
      text, delim,
      [&](sheet::CsvRecord& r) -> Status {
        if (r.empty()) __builtin_trap();  // every record has at least one field
        ++records;
        return Ok();
      },
      200);
  (void)sheet::fileStem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
