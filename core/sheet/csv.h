// The pieces of the CSV reader, for its tests and its fuzz target.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::sheet {

enum CsvAction : std::uint8_t { kReprocess = 0, kConsume = 1, kAppend = 2 };
struct CsvStep {
  int next;
  CsvAction action;
};
using CsvRecord = std::vector<std::string>;
using CsvFields = std::span<const std::string_view>;

CsvStep csvStep(int state, std::uint8_t b, std::uint8_t delimiter);
// Calls back once per record; the first error ends the run. A record with more than
// max_fields fields (0: no limit) fails with the column limit as soon as it has them.
Status parseCSV(std::string_view text, std::uint8_t delimiter, const std::function<Status(CsvRecord&)>& callback,
                std::size_t max_fields = 0);
// The same over a text that the caller owns and lets the reader rewrite: each record reaches
// the callback as views into the text. Doubled quotes are undone in place (a field never grows
// when its quotes go), so no field is copied until the caller keeps it. The views stay valid
// until the text is released.
Status parseCSVInPlace(std::span<char> text, std::uint8_t delimiter, const std::function<Status(CsvFields)>& callback,
                       std::size_t max_fields = 0);
std::uint8_t chooseDelimiter(std::string_view text);
std::string fileStem(std::string_view path);
// The file's bytes as text: UTF-8 as it is (leading byte-order marks dropped), else decoded
// by its byte-order mark or as Windows-1252.
std::string csvText(ByteView bytes);
class FileBuffer;
// Decode of the Windows-1252 encoding (byte-order marks honoured), which csvText uses for
// bytes that are not valid UTF-8, done about stretch bytes at a time into out, so that no
// copy of the whole text is made but out itself.
void decodeCsvText(std::string_view bytes, FileBuffer& out, std::size_t stretch = std::size_t{1} << 20);

}  // namespace elvarin::sheet
