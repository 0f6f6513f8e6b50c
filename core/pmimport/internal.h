// What the format readers share inside the library: the item builder that cleans each item,
// applies the size limits and counts skipped items; the CSV table; the relaxed JSON reading of
// export files; and the format readers' entry points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/internal/strictjson/decoder.h"
#include "core/pmimport/pmimport.h"

struct zip;

namespace elvarin::pmimport {

// Space trimming as the mapping step does it.
inline constexpr auto TrimSpace = mapping::Trim;

// Fills one ExportResult; the count covers every item met, kept or skipped.
class builder {
 public:
  builder(std::string_view format, std::string_view groupWord);
  // Cleans the item and keeps it, or records it as empty or too long.
  Status add(Item item);
  // Records an item left out for a reason.
  Status skip(int reason);
  ExportResult take() { return std::move(res_); }

 private:
  Status counted();
  ExportResult res_;
  std::int64_t count_ = 0;
};

void addExtra(Item& item, std::string_view label, std::string_view value);
void addWebsite(Item& item, std::string_view text);
void setTOTP(Item& item, std::string_view text);
bool isTrue(std::string_view text);
std::string cleanGroup(std::string_view text);
std::string clipBytes(std::string_view text, std::size_t n);

// A CSV export: header cells trimmed and lower-cased, the same trimmed as written, data rows.
// Its cells are overwritten with zeros when it goes away.
struct csvTable {
  csvTable() = default;
  csvTable(csvTable&&) = default;
  csvTable& operator=(csvTable&&) = default;
  ~csvTable();
  std::vector<std::string> header;
  std::vector<std::string> labels;
  std::vector<std::vector<std::string>> rows;

  // The first header cell equal to name, or -1.
  int column(std::string_view name) const;
  bool has(std::string_view name) const { return column(name) >= 0; }
};
// The cell of a row, empty when the column is missing or the row does not reach it.
std::string_view cellAt(const std::vector<std::string>& row, int column);

Result<csvTable> readCSV(std::string_view bytes);

// ---- JSON of export files ------------------------------------------------------------------------

// Repeated names allowed, invalid UTF-8 in strings read leniently, unknown members skipped, a
// null leaves its field empty.
strictjson::DecodeOptions exportJSONOptions();
// A string member: each invalid UTF-8 sequence becomes U+FFFD.
Status readText(strictjson::Decoder& d, std::string& out);
Status readTextList(strictjson::Decoder& d, std::vector<std::string>& out);
// True (and nothing consumed) when the next value is null, which is then skipped.
bool skipNull(strictjson::Decoder& d);
// The decoder's failure as a reason text: its message, with the place when it has one.
std::string reasonOf(const Error& err);

// ---- Format readers --------------------------------------------------------------------------------

Result<ExportResult> parseBitwardenJSON(std::string_view text);
Result<ExportResult> parseBitwardenCSV(const csvTable& table);
// The 1PUX archive; the caller closes it.
Result<ExportResult> parseZip(zip* archive);
Result<ExportResult> parse1Password(std::string_view text);
Result<ExportResult> parseOnePasswordCSV(const csvTable& table);

}  // namespace elvarin::pmimport
