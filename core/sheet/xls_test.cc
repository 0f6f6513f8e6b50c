/*
 * Builds small BIFF workbook streams in memory, wraps them in a compound file and checks what the
 * .xls reader makes of them: cell text, sheet names, protection flags, error details and limits.
 * Byte helpers feed emit(), which frames one record; stream() lays out globals and sheets and
 * patches in their positions; xlsFile() adds the container and parse() runs the reader. Tests
 * whose layout stream() can't express write or splice records by hand. Error details are compared
 * as exact text, so rewording a message in the reader breaks them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/internal/cfb/cfb_builder.h"
#include "core/internal/hashflood/hashflood.h"
#include "core/sheet/reader.h"
#include "core/sheet/sheet.h"

// Tables of cases leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace elvarin::sheet {
namespace {

struct Rec {
  std::uint16_t typ;
  Bytes data;
};

Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the double's bytes as they lie in memory, so the tests need a little-endian host to match
// the order BIFF uses.
Bytes f64(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}
Bytes latin(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Frames a record as two bytes of type, two of payload length, then the payload. The length is
// cast to 16 bits, so a payload must stay below 65536 bytes or its header would no longer match.
// These four header bytes are the 4 that tests add to reach a record's data.
void emit(Bytes& s, std::uint16_t typ, const Bytes& d) {
  Bytes h = cat({le16(typ), le16(static_cast<std::uint16_t>(d.size()))});
  s.insert(s.end(), h.begin(), h.end());
  s.insert(s.end(), d.begin(), d.end());
}

// BIFF8 compressed string forms.
Bytes shortStr(std::string_view s, bool biff8 = true) {
  // The count is one byte, so a name can have at most 255 characters. BIFF8 adds a flags byte,
  // where 0 means one byte per character; BIFF5 has none.
  Bytes b = {static_cast<std::uint8_t>(s.size())};
  if (biff8) b.push_back(0);
  Bytes t = latin(s);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
Bytes str16(std::string_view s, bool biff8 = true) {
  // Same layout with a two-byte count: str16("x") is 01 00 00 78 in BIFF8 and 01 00 78 in BIFF5.
  Bytes b = le16(static_cast<std::uint16_t>(s.size()));
  if (biff8) b.push_back(0);
  Bytes t = latin(s);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
Bytes cell(std::uint16_t r, std::uint16_t c, const Bytes& rest) { return cat({le16(r), le16(c), le16(0), rest}); }

struct SheetDef {
  std::string name;
  std::vector<Rec> recs;
  Bytes raw_name;  // overrides name when set
};

// A Workbook stream: globals (BOF, the given records, one BOUNDSHEET per sheet, EOF), then
// each sheet's BOF, records and EOF.
Bytes stream(const std::vector<Rec>& globals, const std::vector<SheetDef>& sheets, bool biff8 = true) {
  std::uint16_t version = biff8 ? 0x0600 : 0x0500;
  Bytes s;
  // BOF holds the version, then the kind of substream: 0x0005 for the globals here, 0x0010 for a
  // worksheet below.
  emit(s, 0x0809, cat({le16(version), le16(0x0005), Bytes(12, 0)}));
  for (const Rec& r : globals) emit(s, r.typ, r.data);
  std::vector<std::size_t> patch;
  for (const SheetDef& sh : sheets) {
    // A BOUNDSHEET payload opens with the sheet's stream position, which isn't known until the
    // globals are complete. Remember where that field will lie and write zero for now.
    patch.push_back(s.size() + 4);
    Bytes name = sh.raw_name.empty() ? shortStr(sh.name, biff8) : sh.raw_name;
    emit(s, 0x0085, cat({le32(0), Bytes{0, 0}, name}));
  }
  emit(s, 0x000A, {});
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The stream now ends where this sheet's BOF will go, so its size is the position to patch in.
    // Taken after the next emit(), it would point past the BOF.
    Bytes pos = le32(static_cast<std::uint32_t>(s.size()));
    std::copy(pos.begin(), pos.end(), s.begin() + patch[i]);
    emit(s, 0x0809, cat({le16(version), le16(0x0010), Bytes(12, 0)}));
    for (const Rec& r : sheets[i].recs) emit(s, r.typ, r.data);
    emit(s, 0x000A, {});
  }
  return s;
}

Bytes xlsFile(const Bytes& workbook_stream, const std::string& stream_name = "Workbook") {
  cfb::Builder b;
  b.AddStream(stream_name, workbook_stream);
  return b.Build();
}

Result<Workbook> parse(const Bytes& file) { return ParseWorkbookBytes(file, std::nullopt); }

std::string detailOf(const Result<Workbook>& r) { return r ? "(ok)" : r.error().detail(); }

TEST(Xls, CellRecords) {
  Bytes sst = cat({le32(2), le32(2), str16("shared"), str16("")});
  // In a FORMULA record the eight result bytes are a double unless the last two are FF FF. Then
  // the first byte picks the kind: 0 means the text follows in a STRING record (0x0207), 1 is a
  // boolean and 2 an error, with the value in the third byte.
  std::vector<Rec> recs = {
      {0x0204, cell(0, 0, str16("label"))},
      {0x0203, cell(0, 1, f64(2.5))},
      {0x027E, cell(0, 2, le32(0x3FF00000))},
      {0x00FD, cell(0, 3, le32(0))},
      {0x00FD, cell(0, 4, le32(1))},  // an empty shared string: no cell
      {0x00FD, cell(0, 5, le32(7))},  // past the table: no cell, no error
      {0x0205, cat({le16(1), le16(0), le16(0), Bytes{1, 0}})},
      {0x0205, cat({le16(1), le16(1), le16(0), Bytes{0x2A, 1}})},
      {0x0006, cat({le16(1), le16(2), le16(0), Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0), le16(0)})},
      {0x0207, str16("from formula")},
      {0x0006, cat({le16(1), le16(3), le16(0), f64(12.0), Bytes(6, 0), le16(0)})},
      {0x0006, cat({le16(1), le16(4), le16(0), Bytes{1, 0, 1, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0), le16(0)})},
      {0x0001, cell(1, 5, {})},  // BLANK: skipped
  };
  auto wb = parse(xlsFile(stream({{0x00FC, sst}}, {{"S", recs}})));
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), 1u);
  const Sheet& s = wb->sheets[0];
  // Row 0 has its last cell in column 3, yet five strings are expected because row 1 reaches
  // column 4. The skipped BLANK in column 5 adds no sixth.
  EXPECT_EQ(s.rows[0], (std::vector<std::string>{"label", "2.5", "1", "shared", ""}));
  EXPECT_EQ(s.rows[1], (std::vector<std::string>{"TRUE", "", "from formula", "12", "TRUE"}));
  EXPECT_FALSE(wb->was_encrypted);
}

TEST(Xls, RkValuesAndMulRk) {
  // Bit 0 of an RK value means divide by 100, and bit 1 means the upper 30 bits are a signed
  // integer rather than the top of a double. 0x197 is 407: both bits are set and 407 >> 2 is 101,
  // so the result is 1.01. 0x3FF00001 is the double 1.0 with only bit 0 set, so 0.01.
  struct Case {
    std::uint32_t rk;
    const char* want;
  } cases[] = {{0x3FF00000, "1"}, {0x00000193, "1"}, {0x00000197, "1.01"}, {0x00000192, "100"}, {0xFFFFFFFE, "-1"},
               {0x3FF00001, "0.01"}};
  std::vector<Rec> recs;
  for (std::size_t i = 0; i < std::size(cases); ++i) recs.push_back({0x027E, cell(0, static_cast<std::uint16_t>(i), le32(cases[i].rk))});
  // MULRK: first column 2, last 4, 24 bytes.
  Bytes mulrk = cat({le16(1), le16(2), le16(0), le32(0x00000192), le16(0), le32(0x00000196), le16(0), le32(0x0000019A), le16(4)});
  ASSERT_EQ(mulrk.size(), 24u);
  recs.push_back({0x00BD, mulrk});
  auto wb = parse(xlsFile(stream({}, {{"S", recs}})));
  ASSERT_TRUE(wb) << wb.error().message();
  const Sheet& s = wb->sheets[0];
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(s.Cell(0, i), cases[i].want) << i;
  EXPECT_EQ(s.Cell(1, 2), "100");
  EXPECT_EQ(s.Cell(1, 3), "101");
  EXPECT_EQ(s.Cell(1, 4), "102");

  Bytes bad = mulrk;
  // One extra byte leaves 19 bytes between the first and last column fields, which can't be split
  // into groups of six (format index and RK value).
  bad.insert(bad.end() - 2, 0);
  auto r = parse(xlsFile(stream({}, {{"S", {{0x00BD, bad}}}})));
  EXPECT_EQ(detailOf(r), "mulrk record has the wrong length");
}

TEST(Xls, SharedStringsAcrossContinueRecords) {
  // "abcdef" starts compressed in the SST record and goes on as 16-bit characters.
  Bytes s;
  emit(s, 0x0809, cat({le16(0x0600), le16(0x0005), Bytes(12, 0)}));
  emit(s, 0x00FC, cat({le32(2), le32(2), le16(6), Bytes{0}, latin("abc")}));
  // Three of the six characters are still due. The flags byte 1 switches to two bytes each, so d,
  // e and U+0436 take six bytes; the last is D0 B6 in UTF-8. Then the second string opens with
  // count 2, flags 8 for rich text and one formatting run.
  emit(s, 0x003C, cat({Bytes{1}, Bytes{'d', 0, 'e', 0, 0x36, 0x04}, le16(2), Bytes{8}, le16(1)}));
  // The second string: its characters start in the next piece (after a flags byte) and its
  // one formatting run crosses into the piece after that.
  emit(s, 0x003C, cat({Bytes{0}, latin("xy"), Bytes{0, 0}}));
  // A formatting run is four bytes, two in the previous piece and two here. Only character data
  // restarts with a flags byte, so both zeros belong to the run.
  emit(s, 0x003C, Bytes{0, 0});
  std::size_t bound = s.size() + 4;
  emit(s, 0x0085, cat({le32(0), Bytes{0, 0}, shortStr("S")}));
  emit(s, 0x000A, {});
  Bytes pos = le32(static_cast<std::uint32_t>(s.size()));
  std::copy(pos.begin(), pos.end(), s.begin() + bound);
  emit(s, 0x0809, cat({le16(0x0600), le16(0x0010), Bytes(12, 0)}));
  emit(s, 0x00FD, cell(0, 0, le32(0)));
  emit(s, 0x00FD, cell(0, 1, le32(1)));
  emit(s, 0x000A, {});
  auto wb = parse(xlsFile(s));
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_EQ(wb->sheets[0].Cell(0, 0), "abcde\xD0\xB6");
  EXPECT_EQ(wb->sheets[0].Cell(0, 1), "xy");
}

TEST(Xls, CodePages) {
  // BIFF8 compressed strings ignore the code page.
  for (std::uint16_t cp : {1252, 1200}) {
    auto wb = parse(xlsFile(stream({{0x0042, le16(cp)}}, {{"S", {{0x0204, cell(0, 0, str16("Caf\xE9"))}}}})));
    ASSERT_TRUE(wb) << wb.error().message();
    EXPECT_EQ(wb->sheets[0].Cell(0, 0), "Caf\xC3\xA9") << cp;
  }
  // BIFF5 8-bit strings follow it.
  struct Case {
    // An empty cp writes no CODEPAGE record. Byte E9 is then U+00E9, but U+0439 under 1251. In 932
    // the four bytes form two double-byte characters, so the string's count is in bytes, not
    // characters.
    std::optional<std::uint16_t> cp;
    std::string bytes;
    const char* want;
  } cases[] = {
      {std::nullopt, "\xE9", "\xC3\xA9"},
      {1251, "\xE9", "\xD0\xB9"},
      {1252, "", ""},
      {932, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const Case& c : cases) {
    std::vector<Rec> globals;
    if (c.cp) globals.push_back({0x0042, le16(*c.cp)});
    auto wb = parse(xlsFile(stream(globals, {{"S", {{0x0204, cell(0, 0, str16(c.bytes, false))}}}}, false)));
    ASSERT_TRUE(wb) << wb.error().message();
    EXPECT_EQ(wb->sheets[0].Cell(0, 0), c.want);
  }
  auto unknown = parse(xlsFile(stream({{0x0042, le16(0xABCD)}}, {{"S", {}}})));
  EXPECT_EQ(detailOf(unknown), "codepage ABCD not found");
}

TEST(Xls, LabelsContinuedInContinueRecords) {
  // BIFF8: the next piece starts with a flags byte (here switching to 16-bit characters).
  Bytes s;
  emit(s, 0x0809, cat({le16(0x0600), le16(0x0005), Bytes(12, 0)}));
  std::size_t bound = s.size() + 4;
  emit(s, 0x0085, cat({le32(0), Bytes{0, 0}, shortStr("S")}));
  emit(s, 0x000A, {});
  Bytes pos = le32(static_cast<std::uint32_t>(s.size()));
  std::copy(pos.begin(), pos.end(), s.begin() + bound);
  emit(s, 0x0809, cat({le16(0x0600), le16(0x0010), Bytes(12, 0)}));
  // The count promises five characters and "abc" gives three, so the reader must go on into the
  // CONTINUE record for the other two.
  emit(s, 0x0204, cell(0, 0, cat({le16(5), Bytes{0}, latin("abc")})));
  emit(s, 0x003C, Bytes{1, 'd', 0, 0x36, 0x04});
  emit(s, 0x000A, {});
  auto wb = parse(xlsFile(s));
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_EQ(wb->sheets[0].Cell(0, 0), "abcd\xD0\xB6");
  // The older layout: the bytes simply go on.
  auto old = parse(xlsFile(stream({}, {{"S", {{0x0204, cell(0, 0, cat({le16(4), latin("ab")}))}, {0x003C, latin("cd")}}}}, false)));
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->sheets[0].Cell(0, 0), "abcd");
}

TEST(Xls, Faults) {
  // Both results are errors (first byte 2). The reader doesn't know code 0x2C, while 0x2A is #N/A.
  Bytes formula_err = cat({le16(0), le16(0), le16(0), Bytes{2, 0, 0x2C, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0), le16(0)});
  Bytes formula_ok = cat({le16(0), le16(0), le16(0), Bytes{2, 0, 0x2A, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0), le16(0)});
  // Each case puts its records in the globals or in the sheet. Several use a count that promises
  // more than the payload holds: the merged cells record says 2 ranges but carries the 8 bytes of
  // one.
  struct Case {
    const char* what;
    std::vector<Rec> globals;
    std::vector<Rec> cells;
    const char* detail;
  } cases[] = {
      {"formula error code", {}, {{0x0006, formula_err}}, "unrecognized error code 0x2c"},
      {"formula kind", {}, {{0x0006, cat({le16(0), le16(0), le16(0), Bytes{9, 0, 0, 0, 0, 0, 0xFF, 0xFF}, Bytes(6, 0), le16(0)})}}, "unrecognized formula value 0x9"},
      {"formula tokens", {}, {{0x0006, cat({le16(0), le16(0), le16(0), f64(1), Bytes(6, 0), le16(5)})}}, "damaged record"},
      {"boolerr type", {}, {{0x0205, cat({le16(0), le16(0), le16(0), Bytes{0, 2}})}}, "unrecognized boolerr type 0x2"},
      {"boolerr code", {}, {{0x0205, cat({le16(0), le16(0), le16(0), Bytes{0x05, 1}})}}, "unrecognized error code 0x5"},
      {"label", {}, {{0x0204, cat({le16(0), le16(0), le16(0), le16(0), Bytes{0}})}}, "string too short"},
      {"label short", {}, {{0x0204, Bytes{0, 0, 0, 0, 0}}}, "label record too short"},
      {"number short", {}, {{0x0203, Bytes(13, 0)}}, "number record too short"},
      {"dimensions", {}, {{0x0200, Bytes(12, 0)}}, "dimensions record has the wrong length"},
      {"merged cells", {}, {{0x00E5, cat({le16(2), Bytes(8, 0)})}}, "damaged record"},
      {"sst", {{0x00FC, Bytes(7, 0)}}, {}, "sst record too short"},
      {"sst count", {{0x00FC, cat({le32(1), le32(0x80000000)})}}, {}, "negative string count"},
      {"sst strings", {{0x00FC, cat({le32(1), le32(1)})}}, {}, "rich extended string too short"},
      {"sst chars", {{0x00FC, cat({le32(1), le32(1), le16(5), Bytes{0}, latin("ab")})}}, {}, "end of stream in string"},
      {"sst ext", {{0x00FC, cat({le32(1), le32(1), le16(1), Bytes{4}, le32(0xFFFFFFFF), latin("a")})}}, {}, "continue record too short"},
      {"xf", {{0x00E0, Bytes(3, 0)}}, {}, "xf record too short"},
      {"format", {{0x041E, Bytes(3, 0)}}, {}, "format record too short"},
      {"format 4", {{0x041E, Bytes(4, 0)}}, {}, "damaged record"},
      {"externsheet", {{0x0017, cat({le16(2), Bytes(8, 0)})}}, {}, "damaged record"},
      {"name", {{0x0018, Bytes(14, 0)}}, {}, "damaged record"},
      {"name formula", {{0x0018, cat({Bytes{0, 0, 0, 0}, le16(3), Bytes(9, 0), Bytes{0x3A, 0, 0}})}}, {}, "damaged record"},
  };
  for (const Case& c : cases) {
    auto r = parse(xlsFile(stream(c.globals, {{"S", c.cells}})));
    EXPECT_EQ(detailOf(r), c.detail) << c.what;
    if (!r) {
      EXPECT_EQ(ErrorNumberOf(r.error()), kErrDamaged) << c.what;
    }
  }
  // A count of 3 followed by only 6 bytes parses here, unlike the count of 2 with 8 bytes above.
  // The error cell still makes a row, but its text is empty.
  auto ok = parse(xlsFile(stream({{0x0017, cat({le16(3), Bytes(6, 0)})}}, {{"S", {{0x0006, formula_ok}}}})));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->sheets[0].rows.size(), 1u);
  EXPECT_EQ(ok->sheets[0].Cell(0, 0), "");

  // Truncation of the stream itself.
  Bytes s = stream({}, {{"S", {{0x0204, cell(0, 0, str16("x"))}}}});
  // The stream ends with a four-byte EOF record. Dropping five bytes removes it and the last byte
  // of the LABEL, so that record is shorter than its header says; dropping two leaves half of the
  // EOF header.
  Bytes cut(s.begin(), s.end() - 5);
  EXPECT_EQ(detailOf(parse(xlsFile(cut))), "truncated record");  // the prescan sees it first
  Bytes header(s.begin(), s.end() - 2);
  EXPECT_EQ(detailOf(parse(xlsFile(header))), "truncated record header");
}

TEST(Xls, SheetEntries) {
  std::vector<Rec> a = {{0x0204, cell(0, 0, str16("first"))}};
  std::vector<Rec> b = {{0x0204, cell(0, 0, str16("second"))}};
  auto wb = parse(xlsFile(stream({}, {{"Same", a}, {"Same", b}})));
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), 2u);
  // Both sheets are expected to show the later entry's text when two entries share a name.
  EXPECT_EQ(wb->sheets[0].Cell(0, 0), "second");
  EXPECT_EQ(wb->sheets[1].Cell(0, 0), "second");

  // The explicit length 4 keeps the NUL after "Tab"; a plain literal would stop at three
  // characters.
  SheetDef nul{"", a, shortStr(std::string("Tab\0", 4))};
  auto trimmed = parse(xlsFile(stream({}, {nul})));
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  EXPECT_EQ(trimmed->sheets[0].name, "Tab");

  Bytes st = stream({}, {{"S", a}});
  // BOUNDSHEET state byte is at offset 4 of its data: after the BOF (4 + 16 bytes) and the header.
  std::size_t state = 20 + 4 + 4;
  Bytes bad_state = st;
  bad_state[state] = 3;
  EXPECT_EQ(detailOf(parse(xlsFile(bad_state))), "unrecognized sheet state 3");
  Bytes bad_type = st;
  bad_type[state + 1] = 3;
  EXPECT_EQ(detailOf(parse(xlsFile(bad_type))), "unrecognized sheet type 3");
  Bytes bad_pos = st;
  // The position field starts at state - 4 and its fourth byte is the highest, so this moves the
  // position past two billion, far beyond the stream's end.
  bad_pos[state - 4 + 3] = 0x7F;
  EXPECT_EQ(detailOf(parse(xlsFile(bad_pos))), "damaged record");

  // A lower-case stream name passes the scan but not the exact lookup.
  auto lower = parse(xlsFile(st, "workbook"));
  EXPECT_EQ(detailOf(lower), "cannot find workbook stream: stream not found");
  auto book = parse(xlsFile(st, "Book"));
  EXPECT_TRUE(book) << detailOf(book);
}

TEST(Xls, ProtectionScan) {
  // Runs the scan alone. The same cell records go into two sheets, so a protected sheet counts
  // twice.
  auto scan = [](const std::vector<Rec>& globals, const std::vector<Rec>& cells) {
    return prescanXls(xlsFile(stream(globals, {{"S", cells}, {"T", cells}})));
  };
  auto none = scan({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Protection{});
  auto sheets = scan({}, {{0x0012, le16(1)}});
  ASSERT_TRUE(sheets);
  EXPECT_EQ(*sheets, (Protection{false, 2, false}));
  // PROTECT with value 0 counts for nothing; it is the WINDOWPROTECT record (0x0019) that sets the
  // workbook flag.
  auto book = scan({{0x0012, le16(0)}, {0x0019, le16(1)}}, {{0x0012, le16(0)}});
  ASSERT_TRUE(book);
  EXPECT_EQ(*book, (Protection{true, 0, false}));
  // The read-only flag is 0 here, so the password hash alone must set modify_password.
  auto modify = scan({{0x005B, cat({le16(0), le16(0x1234)})}}, {});
  ASSERT_TRUE(modify);
  EXPECT_TRUE(modify->modify_password);
  auto writeprot = scan({{0x0086, {}}}, {});
  ASSERT_TRUE(writeprot);
  EXPECT_TRUE(writeprot->modify_password);

  auto enc = parse(xlsFile(stream({{0x002F, cat({le16(0), le16(1), le16(1)})}}, {{"S", {}}})));
  ASSERT_FALSE(enc);
  EXPECT_EQ(ErrorNumberOf(enc.error()), kErrUnsupportedEncryption);
  EXPECT_EQ(enc.error().detail(), "Excel 97\u20132003 (.xls) password encryption");
}

// Sheet names that all share one value of the standard string hash are told apart, and the
// lookup by name puts none of them through that hash (50,000 such names took 10.6 s).
TEST(Xls, SheetNamesCannotFloodTheLookup) {
  const auto names = hashflood::Colliding(300, hashflood::XmlSafeAlphabet());
  std::vector<SheetDef> sheets;
  for (std::size_t i = 0; i < names.size(); ++i)
    sheets.push_back({names[i], {{0x0204, cell(0, 0, str16(std::to_string(i)))}}});
  const Bytes file = xlsFile(stream({}, sheets));
  // Reset after the file is built, so that only hashes made by parse() are counted.
  hashflood::ResetFloodHashes();
  auto wb = parse(file);
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
  ASSERT_TRUE(wb) << detailOf(wb);
  ASSERT_EQ(wb->sheets.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(wb->sheets[i].name, names[i]);
    EXPECT_EQ(wb->sheets[i].Cell(0, 0), std::to_string(i));
  }
}

TEST(Xls, SheetEntriesSharingOneRegionAreReadOnce) {
  // One region of 30,000 rows named by three entries: the region is read once and the rows
  // count once per entry, so the second entry already passes the workbook's row limit.
  std::vector<Rec> cells;
  for (std::uint16_t r = 0; r < 30000; ++r) cells.push_back({0x027E, cell(r, 0, le32(0x00000192))});
  Bytes s = stream({}, {{"A", cells}});
  // Two more BOUNDSHEET records with A's position, spliced in after the first.
  std::size_t bound = 20;
  // Four header bytes, six of position, state and type, and three for the name "A" (count, flags,
  // character): 13 in all.
  std::size_t len = 4 + 6 + 3;
  Bytes rec(s.begin() + bound, s.begin() + bound + len);
  for (int i = 0; i < 2; ++i) {
    // Only the last byte of the name changes. Both copies go in at the same spot, so the entries
    // end up in the order A, C, B.
    rec.back() = static_cast<std::uint8_t>('B' + i);
    s.insert(s.begin() + bound + len, rec.begin(), rec.end());
  }
  // Every position after the insert moved by 2 * len bytes.
  for (int i = 0; i < 3; ++i) {
    std::size_t at = bound + i * len + 4;
    std::uint32_t pos = s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (s[at + 3] << 24);
    Bytes moved = le32(pos + static_cast<std::uint32_t>(2 * len));
    std::copy(moved.begin(), moved.end(), s.begin() + at);
  }
  auto r = parse(xlsFile(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "more than 50000 rows");

  // Entries that point at every record of one long region: walking each to the end would take
  // quadratic time; the walk is counted and refused with the limit error.
  std::vector<Rec> many;
  for (std::uint16_t i = 0; i < 3000; ++i) many.push_back({0x0203, cell(i % 100, 0, f64(i))});
  Bytes t;
  emit(t, 0x0809, cat({le16(0x0600), le16(0x0005), Bytes(12, 0)}));
  std::vector<std::size_t> patch;
  for (int i = 0; i < 3000; ++i) {
    patch.push_back(t.size() + 4);
    emit(t, 0x0085, cat({le32(0), Bytes{0, 0}, shortStr("S" + std::to_string(i))}));
  }
  emit(t, 0x000A, {});
  std::size_t region = t.size();
  for (int i = 0; i < 3000; ++i) {
    // Each NUMBER record takes 18 bytes: 4 of header, 6 of row, column and format, 8 of double.
    // Entry i therefore points at record i, and walking every entry to the end would visit 3000 *
    // 3001 / 2 = 4,501,500 records.
    Bytes p = le32(static_cast<std::uint32_t>(region + i * 18));
    std::copy(p.begin(), p.end(), t.begin() + patch[i]);
    emit(t, 0x0203, many[i].data);
  }
  auto q = parse(xlsFile(t));
  ASSERT_FALSE(q);
  EXPECT_EQ(ErrorNumberOf(q.error()), kErrLimit);
}

}  // namespace
}  // namespace elvarin::sheet
