// The CSV reader's text choice, delimiter choice and state machine over any bytes; the records
// must be those of one table step per byte.
#include <cstddef>
#include <cstdint>

#include "core/internal/textenc/textenc.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/sheet/csv.h"
#include "core/sheet/file_buffer.h"
#include "core/sheet/testkit/csv_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  std::string text = sheet::csvText(ByteView(data, size));
  // The text is the bytes themselves exactly when they are valid UTF-8, and decoding in
  // stretches comes out as decoding in one go.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (xmltok::ValidUTF8(raw)) {
    std::string_view body = raw;
    while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (text != body) __builtin_trap();
  } else if (text != textenc::Windows1252().Decode(raw)) {
    __builtin_trap();
  }
  sheet::FileBuffer decoded;
  sheet::decodeCsvText(raw, decoded, 2 + size % 9);
  if (decoded.view() != textenc::Windows1252().Decode(raw)) __builtin_trap();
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
  std::vector<std::vector<std::string>> got;
  std::string copy = text;
  (void)sheet::parseCSVInPlace(std::span<char>(copy.data(), copy.size()), delim, [&](sheet::CsvFields f) -> Status {
    got.emplace_back(f.begin(), f.end());
    return Ok();
  });
  if (got != sheet::testkit::ReferenceRecords(text, delim)) __builtin_trap();
  (void)sheet::fileStem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
