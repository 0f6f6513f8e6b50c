// Writes ZIP archives in memory for tests, fuzz corpora and benchmarks: stored or deflated
// entries, repeated names allowed (which ordinary archivers refuse to write).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"

namespace elvarin::sheet::testkit {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  // The entry holds data repeated this many times (deflated: each copy is one flushed block,
  // so that huge entries are written without compressing all of their bytes).
  std::size_t repeat = 1;
  // The central directory names the entry this many times over, each record pointing at the
  // one stored copy (a directory far larger than the data behind it).
  std::size_t records = 1;
  // The extra field of each of the entry's directory records, and of its local header.
  std::string central_extra{};
  std::string local_extra{};
};

// An extra field of `count` fields of the given id, each with `size` bytes of data.
std::string ExtraFields(std::size_t count, std::uint16_t id = 0x7777, std::size_t size = 0);

// More than 65,535 directory records get a ZIP64 end record for their count (sizes and offsets stay
// 32-bit, so the archive must stay below 4 GiB).
Bytes WriteZip(const std::vector<ZipEntry>& entries);

// An archive of WriteZip's with the entry counts of its end record set to count and its ZIP64
// end record (when it has one) left out: what a writer that lets a count past 65,535 wrap
// around leaves, or one that misstates the count.
Bytes WithRecordedCount(Bytes zip, std::uint16_t count);

// A minimal .xlsx package: the given sheets (name, worksheet XML) with a workbook, its
// relationships and, when given, a shared-string part.
struct XlsxSheet {
  std::string name;
  std::string xml;
  std::string state{};  // empty: no state attribute
};
Bytes MinimalXlsx(const std::vector<XlsxSheet>& sheets, const std::string& shared_strings = "",
                  const std::string& workbook_extra = "", bool deflate = false);

// A worksheet XML from rows of inline-string cells (empty texts are left out).
std::string WorksheetXml(const std::vector<std::vector<std::string>>& rows);

}  // namespace elvarin::sheet::testkit
