/*
 * Builds ZIP archives in memory in one pass: WriteZip appends each entry's header and bytes to the
 * output and gathers the directory records in a second buffer, which follows the last entry and
 * precedes the end record. MinimalXlsx turns sheets into entries for it, and WorksheetXml can
 * supply their XML. WithRecordedCount works backwards from the fixed-size tail that WriteZip
 * leaves, so the two must change together. Callers keep names and extra fields within 65,535
 * bytes, as their lengths are written in 16 bits.
 */
#include "core/sheet/testkit/zip_writer.h"

#include <zlib.h>

#include <cstring>

namespace elvarin::sheet::testkit {
namespace {

// Low byte first, the order ZIP uses for its numbers: 0x1234 goes out as 34 12.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string rawDeflate(const std::string& in) {
  z_stream z{};
  // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
  // the form a ZIP entry holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call must finish the stream, so the output gets the worst-case size up front
  // and is cut to total_out afterwards.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Works character by character, so the ampersand of an inserted entity is not escaped again.
// Apostrophes pass through, so attributes built from the result must use double quotes.
std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

// Zero-based column number to letters, where no letter stands for zero: hence the shift by one on
// each turn. Column 25 gives Z. Column 27 starts as 28, puts down B, goes on with 27 / 26 = 1 and
// puts A in front: AB.
std::string colName(std::size_t c) {
  std::string s;
  ++c;
  while (c > 0) {
    s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    c = (c - 1) / 26;
  }
  return s;
}

}  // namespace

// One copy of the data as a deflate block that ends with a full flush: byte-aligned and
// independent of what came before, so copies can follow each other.
std::string flushedBlock(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Unlike Z_FINISH, a full flush sets no final-block mark, so a reader goes on into the next
  // copy. WriteZip must therefore end the stream itself.
  deflate(&z, Z_FULL_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes WriteZip(const std::vector<ZipEntry>& entries) {
  Bytes out, central;
  std::uint64_t records = 0;
  for (const ZipEntry& e : entries) {
    std::uint32_t one = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint32_t crc = one;
    // Extends the checksum by one more copy from the two checksums and the length alone, so the
    // repeated bytes are never gone through.
    for (std::size_t k = 1; k < e.repeat; ++k) crc = static_cast<std::uint32_t>(crc32_combine(crc, one, static_cast<z_off_t>(e.data.size())));
    std::uint64_t full_size = static_cast<std::uint64_t>(e.data.size()) * e.repeat;
    std::string body;
    if (e.deflate && e.repeat > 1) {
      std::string block = flushedBlock(e.data);
      body.reserve(block.size() * e.repeat + 8);
      for (std::size_t k = 0; k < e.repeat; ++k) body += block;
      body += std::string("\x03\x00", 2);  // a final, empty fixed-code block
    } else if (e.deflate) {
      body = rawDeflate(e.data);
    } else {
      for (std::size_t k = 0; k < e.repeat; ++k) body += e.data;
    }
    // Taken before the local header is written, since every directory record of this entry must
    // point at that header's first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    // No flags: the checksum and sizes stand in this header, which is possible because the body is
    // complete before the header is written.
    put16(out, 0);
    put16(out, e.deflate ? 8 : 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, static_cast<std::uint32_t>(full_size));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, static_cast<std::uint16_t>(e.local_extra.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.local_extra.begin(), e.local_extra.end());
    out.insert(out.end(), body.begin(), body.end());

    // With records at 3 the directory lists the same offset three times for one stored body; with
    // 0 the body is in the archive but the directory does not name it.
    for (std::size_t r = 0; r < e.records; ++r) {
      put32(central, 0x02014b50);
      put16(central, 20);
      put16(central, 20);
      put16(central, 0);
      put16(central, e.deflate ? 8 : 0);
      put16(central, 0);
      put16(central, 0x21);
      put32(central, crc);
      put32(central, static_cast<std::uint32_t>(body.size()));
      put32(central, static_cast<std::uint32_t>(full_size));
      put16(central, static_cast<std::uint16_t>(e.name.size()));
      put16(central, static_cast<std::uint16_t>(e.central_extra.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, 0);
      put32(central, offset);
      central.insert(central.end(), e.name.begin(), e.name.end());
      central.insert(central.end(), e.central_extra.begin(), e.central_extra.end());
    }
    records += e.records;
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // More entries than 16 bits can count: a ZIP64 end record and its locator carry the count.
  const bool zip64 = records > 0xFFFF;
  if (zip64) {
    // The locator written below points back at this position, so it is noted before the record's
    // first byte.
    std::uint64_t record = out.size();
    auto put64 = [&](std::uint64_t v) {
      put32(out, static_cast<std::uint32_t>(v));
      put32(out, static_cast<std::uint32_t>(v >> 32));
    };
    put32(out, 0x06064b50);
    // The record's length without its signature and this field: 2 + 2 + 4 + 4 bytes and four
    // 8-byte numbers make 44, or 56 with the 12 left out.
    put64(44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(records);
    put64(records);
    put64(central.size());
    put64(cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(record);
    put32(out, 1);
  }
  // In a ZIP64 archive 0xFFFF sends the reader to the ZIP64 record for the count. Exactly 65,535
  // records still fit and are written as they are, without that record.
  const std::uint16_t count = zip64 ? 0xFFFF : static_cast<std::uint16_t>(records);
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Each field takes 4 bytes of id and length before its data, so 3 fields of size 2 give 18 bytes.
std::string ExtraFields(std::size_t count, std::uint16_t id, std::size_t size) {
  Bytes b;
  for (std::size_t i = 0; i < count; ++i) {
    put16(b, id);
    put16(b, static_cast<std::uint16_t>(size));
    b.insert(b.end(), size, 'e');
  }
  return std::string(b.begin(), b.end());
}

Bytes WithRecordedCount(Bytes zip, std::uint16_t count) {
  constexpr std::size_t kEnd = 22, kZip64 = 56 + 20;  // no comment; the record and its locator
  // The end record is found by its size alone, so the archive must be WriteZip's own, with no
  // comment after it.
  std::size_t end = zip.size() - kEnd;
  // The locator is the 20 bytes just before the end record. Its signature 0x07064b50, stored low
  // byte first, reads 50 4b 06 07.
  if (end >= kZip64 && zip[end - 20] == 0x50 && zip[end - 19] == 0x4b && zip[end - 18] == 6 && zip[end - 17] == 7) {
    // Record and locator lie between the directory and the end record, so taking them out leaves
    // the directory's offset and size true.
    zip.erase(zip.begin() + static_cast<std::ptrdiff_t>(end - kZip64), zip.begin() + static_cast<std::ptrdiff_t>(end));
    end -= kZip64;
  }
  // The end record holds the count twice, for this disk and in total, at bytes 8 and 10; both get
  // the same value.
  for (std::size_t at : {end + 8, end + 10}) {
    zip[at] = static_cast<std::uint8_t>(count);
    zip[at + 1] = static_cast<std::uint8_t>(count >> 8);
  }
  return zip;
}

// Sheet i is tied together by one number, i + 1, in its part name, its sheetId and its
// relationship id, which must agree for a reader to find its XML. Names are escaped, but state and
// workbook_extra go in as they are and must already be valid XML.
Bytes MinimalXlsx(const std::vector<XlsxSheet>& sheets, const std::string& shared_strings,
                  const std::string& workbook_extra, bool deflate) {
  std::string wb =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
      workbook_extra + "<sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<ZipEntry> entries;
  entries.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", deflate});
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string id = "rId" + std::to_string(i + 1);
    wb += "<sheet name=\"" + escape(sheets[i].name) + "\" sheetId=\"" + std::to_string(i + 1) + "\"";
    if (!sheets[i].state.empty()) wb += " state=\"" + sheets[i].state + "\"";
    wb += " r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"worksheet\" Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
    entries.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml, deflate});
  }
  wb += "</sheets></workbook>";
  rels += "</Relationships>";
  entries.push_back({"xl/workbook.xml", wb, deflate});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels, deflate});
  if (!shared_strings.empty()) entries.push_back({"xl/sharedStrings.xml", shared_strings, deflate});
  return WriteZip(entries);
}

std::string WorksheetXml(const std::vector<std::vector<std::string>>& rows) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    x += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // A skipped cell still uses up its column, so {"a", "", "b"} in the first row gives A1 and
      // C1. A row without texts keeps its empty row element.
      if (rows[r][c].empty()) continue;
      x += "<c r=\"" + colName(c) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" + escape(rows[r][c]) + "</t></is></c>";
    }
    x += "</row>";
  }
  x += "</sheetData></worksheet>";
  return x;
}

}  // namespace elvarin::sheet::testkit
