#include <gtest/gtest.h>
#include <zip.h>

#include "core/internal/hashflood/hashflood.h"
#include "core/sheet/reader.h"
#include "core/sheet/sheet.h"
#include "core/sheet/testkit/zip_writer.h"
#include "core/sheet/zip_package.h"

// Tables of cases leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace elvarin::sheet {
namespace {

using testkit::MinimalXlsx;
using testkit::WorksheetXml;
using testkit::WriteZip;
using testkit::XlsxSheet;
using Grid = std::vector<std::vector<std::string>>;

Result<Workbook> parseXlsx(const Bytes& b) { return ParseWorkbookBytes(b, std::nullopt); }
std::string xlsxDetailOf(const Result<Workbook>& r) { return r ? "(ok)" : r.error().detail(); }

std::string sheetXml(const std::string& data, const std::string& before = "") {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + before + "<sheetData>" + data +
         "</sheetData></worksheet>";
}

std::string sst(std::initializer_list<std::string> items) {
  std::string x = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (const auto& i : items) x += i;
  return x + "</sst>";
}

TEST(Xlsx, CellValuesByType) {
  std::string strings = sst({"<si><t>zero</t></si>", "<si/>", "<si><t>two</t></si>", "<si><t>three</t></si>",
                             "<si><r><t>a</t></r><r><t>b</t></r><rPh><t>x</t></rPh></si>",
                             "<si><t>first</t><t>second</t></si>"});
  struct Case {
    const char* cell;
    const char* want;
  } cases[] = {
      {"<c t=\"s\"><v>2</v></c>", "two"},
      {"<c t=\"s\"><v>1</v></c>", ""},
      {"<c t=\"s\"><v>+3</v></c>", "three"},
      {"<c t=\"s\"><v>4</v></c>", "ab"},
      {"<c t=\"s\"><v>5</v></c>", "first"},
      {"<c t=\"b\"><v>true</v></c>", "TRUE"},
      {"<c t=\"b\"><v>1</v></c>", "TRUE"},
      {"<c t=\"b\"><v>0</v></c>", "FALSE"},
      {"<c><v>007</v></c>", "7"},
      {"<c><v>1.5E3</v></c>", "1500"},
      {"<c><v>1_000</v></c>", "1_000"},
      {"<c><v>Infinity</v></c>", "inf"},
      {"<c><v>-inf</v></c>", "-inf"},
      {"<c><v>1e400</v></c>", "inf"},
      {"<c><v>-1e400</v></c>", "-inf"},
      {"<c><v>1e-400</v></c>", "0"},
      {"<c t=\"str\"><v>12.50</v></c>", "12.5"},
      {"<c t=\"str\"><v> 12</v></c>", " 12"},
      {"<c t=\"n\"><v>0.1</v></c>", "0.1"},
      {"<c t=\"d\"><v>2024-01-15T00:00:00</v></c>", "2024-01-15T00:00:00"},
      {"<c t=\"e\"><v>#N/A</v></c>", ""},
      {"<c t=\"inlineStr\"><is><t>in&amp;line</t></is></c>", "in&line"},
      {"<c><f>1+1</f><v>2</v></c>", "2"},
      {"<c><v>2</v><f>1+1</f></c>", ""},
      {"<c><f>A1</f></c>", ""},
      {"<c t=\"n\"><v></v></c>", ""},
      {"<c><v>a&#65;&#x42;</v></c>", "aAB"},
  };
  std::string rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string c = cases[i].cell;
    c.insert(2, " r=\"A" + std::to_string(i + 1) + "\"");
    rows += "<row r=\"" + std::to_string(i + 1) + "\">" + c + "<c r=\"B" + std::to_string(i + 1) + "\"><v>0</v></c></row>";
  }
  auto wb = parseXlsx(MinimalXlsx({{"S", sheetXml(rows)}}, strings));
  ASSERT_TRUE(wb) << wb.error().message();
  const Sheet& s = wb->sheets[0];
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(s.Cell(i, 0), cases[i].want) << cases[i].cell;
}

// Texts are ECMA-376 escaped strings: "_x" + a UTF-16 code unit in four hexadecimal digits +
// "_" stands for that character, and "_x005F_" for an underscore that would begin an escape.
TEST(Xlsx, EscapedCharactersInStrings) {
  struct Case {
    const char* text;  // as written in the part
    const char* want;
  } cases[] = {
      {"note_x000D_&#10;second", "note\r\nsecond"},
      {"bell_x0007_ring", "bell\x07ring"},
      {"typed _x005F_x0041_ here", "typed _x0041_ here"},
      {"_x005F_x005F_", "_x005F_"},
      {"_x0041__x0042_", "AB"},
      {"lower _x000d_ hex", "lower \r hex"},
      {"__x0041_", "_A"},
      {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
      {"lone _xD83D_ and _xDE00_", "lone \xEF\xBF\xBD and \xEF\xBF\xBD"},
      {"plain_x_y _x41_ _x00ZZ_ _X0041_ _x0041", "plain_x_y _x41_ _x00ZZ_ _X0041_ _x0041"},
      {"&#95;x0041_", "A"},  // the escape is read after the XML references
  };
  std::string shared = "<sst>";
  std::string rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string r = std::to_string(i + 1);
    shared += std::string("<si><t>") + cases[i].text + "</t></si>";
    rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c>" +
            "<c r=\"B" + r + "\" t=\"inlineStr\"><is><t>" + cases[i].text + "</t></is></c>" +
            "<c r=\"C" + r + "\" t=\"str\"><v>" + cases[i].text + "</v></c></row>";
  }
  shared += "</sst>";
  // Each run of a rich text is its own escaped string; numbers are left alone.
  shared += "";
  std::string more = "<row r=\"20\"><c r=\"A20\" t=\"inlineStr\"><is><r><t>a_x0041_</t></r><r><t>_x00</t></r>"
                     "<r><t>42_</t></r></is></c><c r=\"B20\"><v>1_x0030_</v></c></row>";
  auto wb = parseXlsx(MinimalXlsx({{"S", sheetXml(rows + more)}}, shared));
  ASSERT_TRUE(wb) << wb.error().message();
  const Sheet& s = wb->sheets[0];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (int col = 0; col < 3; ++col) EXPECT_EQ(s.Cell(i, col), cases[i].want) << cases[i].text << " column " << col;
  }
  EXPECT_EQ(s.Cell(19, 0), "aA_x0042_");
  EXPECT_EQ(s.Cell(19, 1), "10");
}

// A cell's type attribute is read once, however many attributes and value elements it has:
// the last value decides, and a faulty type attribute matters only to a value element.
TEST(Xlsx, ACellWithManyAttributesAndValues) {
  std::string cell = "<c r=\"A1\"";
  for (int i = 0; i < 3000; ++i) cell += " a" + std::to_string(i) + "=\"\"";
  cell += " t=\"str\">";
  for (int i = 0; i < 3000; ++i) cell += "<v>" + std::to_string(i) + "x</v>";
  cell += "</c>";
  auto wb = parseXlsx(MinimalXlsx({{"S", sheetXml("<row>" + cell + "</row>")}}));
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_EQ(wb->sheets[0].Cell(0, 0), "2999x");

  std::string dup = "<c r=\"A1\" a=\"1\" a=\"2\" t=\"str\">";
  auto inline_only = parseXlsx(MinimalXlsx({{"S", sheetXml("<row>" + dup + "<is><t>in</t></is></c></row>")}}));
  ASSERT_TRUE(inline_only) << inline_only.error().message();
  EXPECT_EQ(inline_only->sheets[0].Cell(0, 0), "in");
  auto with_value = parseXlsx(MinimalXlsx({{"S", sheetXml("<row>" + dup + "<v>0</v></c></row>")}}));
  ASSERT_FALSE(with_value);
  EXPECT_EQ(ErrorNumberOf(with_value.error()), kErrNoSheets);
}

TEST(Xlsx, SheetFaultsDropTheSheet) {
  std::string strings = sst({"<si><t>x</t></si>"});
  const char* bad[] = {
      "<row><c r=\"A0\"><v>1</v></c></row>",
      "<row><c r=\"$A$1\"><v>1</v></c></row>",
      "<row><c r=\"1A\"><v>1</v></c></row>",
      "<row><c r=\"A1\" t=\"s\"><v>abc</v></c></row>",
      "<row><c r=\"A1\" t=\"e\"><v>#SPILL!</v></c></row>",
      "<row><c r=\"A1\" t=\"n\"><v>x</v></c></row>",
      "<row><c r=\"A1\" t=\"q\"><v>x</v></c></row>",
      "<row><c r=\"A1\"><x/></c></row>",
      "<row><c r=\"A1\"><v>&nbsp;</v></c></row>",
      "<row r=\"B\"><c><v>1</v></c></row>",
  };
  for (const char* rows : bad) {
    auto wb = parseXlsx(MinimalXlsx({{"Good", sheetXml("<row><c><v>1</v></c></row>")}, {"Bad", sheetXml(rows)},
                                 {"Third", sheetXml("<row><c><v>3</v></c></row>")}}, strings));
    ASSERT_TRUE(wb) << rows << ": " << wb.error().message();
    ASSERT_EQ(wb->sheets.size(), 2u) << rows;
    EXPECT_EQ(wb->sheets[1].name, "Third");
  }
  for (const char* dim : {"<dimension/>", "<dimension ref=\"A1:B2:C3\"/>", "<dimension ref=\"A\"/>"}) {
    auto wb = parseXlsx(MinimalXlsx({{"Only", sheetXml("<row><c><v>1</v></c></row>", dim)}}));
    ASSERT_FALSE(wb) << dim;
    EXPECT_EQ(ErrorNumberOf(wb.error()), kErrNoSheets) << dim;
  }
  auto two = parseXlsx(MinimalXlsx({{"Only", sheetXml("<row><c><v>1</v></c></row>", "<dimension ref=\"A1:B2\"/>")}}));
  EXPECT_TRUE(two) << xlsxDetailOf(two);
  // An empty part drops the sheet; a part with elements but no sheetData is an empty sheet.
  auto empty = parseXlsx(MinimalXlsx({{"E", ""}, {"C", "<chartsheet><sheetViews/></chartsheet>"}}));
  ASSERT_TRUE(empty) << xlsxDetailOf(empty);
  ASSERT_EQ(empty->sheets.size(), 1u);
  EXPECT_EQ(empty->sheets[0].name, "C");
  EXPECT_TRUE(empty->sheets[0].rows.empty());
}

TEST(Xlsx, SharedStringIndexPastTheTableFailsTheWorkbook) {
  auto wb = parseXlsx(MinimalXlsx({{"S", sheetXml("<row><c t=\"s\"><v>1</v></c></row>")}}, sst({"<si><t>x</t></si>"})));
  ASSERT_FALSE(wb);
  EXPECT_EQ(ErrorNumberOf(wb.error()), kErrDamaged);
  EXPECT_EQ(wb.error().detail(), "shared string index 1 out of range");
}

TEST(Xlsx, ReferencesAndCounters) {
  std::string rows =
      "<row r=\"5\"><c r=\"C5\"><v>1</v></c><c><v>2</v></c></row>"
      "<row><c><v>3</v></c><c r=\"aa6\"><v>4</v></c></row>"
      "<row r=\"10\"><c r=\"AA10\"><v>5</v></c></row>";
  auto wb = parseXlsx(MinimalXlsx({{"S", sheetXml(rows)}}));
  ASSERT_TRUE(wb) << wb.error().message();
  const Sheet& s = wb->sheets[0];
  EXPECT_EQ(s.origin_row, 4);
  EXPECT_EQ(s.origin_col, 0);
  EXPECT_EQ(s.Cell(4, 2), "1");
  EXPECT_EQ(s.Cell(4, 3), "2");
  EXPECT_EQ(s.Cell(5, 0), "3");
  EXPECT_EQ(s.Cell(5, 26), "4");
  EXPECT_EQ(s.Cell(9, 26), "5");
}

TEST(Xlsx, WorkbookFaults) {
  struct Case {
    const char* what;
    std::string sheet_attrs;  // replaces the generated sheet element's attributes
    const char* detail;
  } cases[] = {
      {"state", "name=\"S\" state=\"weird\" r:id=\"rId1\"", "unrecognized sheet state \"weird\""},
      {"relationship", "name=\"S\" r:id=\"rId9\"", "relationship not found"},
      {"no relationship", "name=\"S\"", "unrecognized sheet type \"\""},
      {"attribute syntax", "name=\"S\" name=\"T\" r:id=\"rId1\"", "xml syntax error: duplicate attribute \"name\""},
  };
  for (const Case& c : cases) {
    std::string wbxml = "<workbook xmlns:r=\"r\"><sheets><sheet " + c.sheet_attrs + "/></sheets></workbook>";
    Bytes b = WriteZip({{"xl/workbook.xml", wbxml},
                        {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                        {"xl/worksheets/s.xml", sheetXml("<row><c><v>1</v></c></row>")}});
    EXPECT_EQ(xlsxDetailOf(parseXlsx(b)), c.detail) << c.what;
  }
  Bytes macro = WriteZip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"M\" r:id=\"rId1\"/></sheets></workbook>"},
                          {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"macrosheets/m.xml\"/></Relationships>"}});
  EXPECT_EQ(xlsxDetailOf(parseXlsx(macro)), "unrecognized sheet type \"xl/macrosheets/m.xml\"");
  Bytes norels = WriteZip({{"xl/workbook.xml", "<workbook/>"}});
  EXPECT_EQ(xlsxDetailOf(parseXlsx(norels)), "missing xl/_rels/workbook.xml.rels");
  Bytes cut = WriteZip({{"xl/workbook.xml", "<workbook><sheets>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}});
  EXPECT_EQ(xlsxDetailOf(parseXlsx(cut)), "unexpected end of XML");
}

TEST(Xlsx, TargetsAndPartNames) {
  // An absolute target, a target relative to xl and a part name in other letter case, and
  // hidden and very hidden sheets.
  Bytes b = WriteZip({
      {"xl/workbook.xml",
       "<workbook xmlns:r=\"r\"><workbookPr date1904=\"1\"/><sheets>"
       "<sheet name=\"Abs\" r:id=\"a\" state=\"hidden\"/><sheet name=\"Rel\" r:id=\"b\" state=\"veryHidden\"/>"
       "<sheet name=\"Case\" relationships:id=\"c\"/></sheets>"
       "<definedNames><definedName name=\"x\">S!$A$1</definedName></definedNames></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships><Relationship Id=\"a\" Target=\"/xl/worksheets/one.xml\"/>"
       "<Relationship Id=\"b\" Target=\"worksheets/one.xml\"/><Relationship Id=\"c\" Target=\"xl/worksheets/TWO.xml\"/></Relationships>"},
      {"xl/worksheets/one.xml", sheetXml("<row><c><v>1</v></c></row>")},
      {"xl/worksheets/two.xml", sheetXml("<row><c><v>2</v></c></row>")},
  });
  auto wb = parseXlsx(b);
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), 3u);
  EXPECT_EQ(wb->sheets[0].Cell(0, 0), "1");
  EXPECT_EQ(wb->sheets[1].Cell(0, 0), "1");
  EXPECT_EQ(wb->sheets[2].Cell(0, 0), "2");
}

// Many sheets, each through a relationship id of its own to a part of its own, keep their
// names and cells in workbook order; a name given twice reads its first sheet's part, and a
// relationship id given twice leads to its later target.
TEST(Xlsx, ManySheetsKeepTheirNamesAndCells) {
  const int n = 300;
  std::string wbxml = "<workbook xmlns:r=\"r\"><sheets>", rels = "<Relationships>";
  std::vector<testkit::ZipEntry> parts;
  for (int i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    wbxml += "<sheet name=\"S" + s + "\" r:id=\"rId" + s + "\"/>";
    rels += "<Relationship Id=\"rId" + s + "\" Target=\"" + (i % 2 ? "/xl/" : "") + "worksheets/p" + s + ".xml\"/>";
    parts.push_back({"xl/worksheets/p" + s + ".xml", WorksheetXml({{"sheet " + s}})});
  }
  wbxml += "<sheet name=\"S7\" r:id=\"rId8\"/><sheet name=\"Again\" r:id=\"rId9\"/></sheets></workbook>";
  rels += "<Relationship Id=\"rId9\" Target=\"worksheets/p3.xml\"/></Relationships>";
  parts.push_back({"xl/workbook.xml", wbxml});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels});
  auto wb = parseXlsx(WriteZip(parts));
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), static_cast<std::size_t>(n + 2));
  for (int i = 0; i < n; ++i) {
    const std::string want = i == 9 ? "sheet 3" : "sheet " + std::to_string(i);
    ASSERT_EQ(wb->sheets[i].name, "S" + std::to_string(i));
    ASSERT_EQ(wb->sheets[i].Cell(0, 0), want) << "S" << i;
  }
  EXPECT_EQ(wb->sheets[n].name, "S7");
  EXPECT_EQ(wb->sheets[n].Cell(0, 0), "sheet 7");
  EXPECT_EQ(wb->sheets[n + 1].name, "Again");
  EXPECT_EQ(wb->sheets[n + 1].Cell(0, 0), "sheet 3");
  auto s7 = wb->SheetNamed("S7");
  ASSERT_TRUE(s7);
  EXPECT_EQ((*s7)->Cell(0, 0), "sheet 7");
}

std::string big(std::size_t n) { return std::string(n, ' '); }

TEST(XlsxGuard, PartCountAndBudget) {
  std::vector<testkit::ZipEntry> entries = {{"xl/workbook.xml", "<workbook/>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}};
  for (int i = 0; i < 4998; ++i) entries.push_back({"p/" + std::to_string(i), ""});
  auto at = parseXlsx(WriteZip(entries));
  EXPECT_EQ(ErrorNumberOf(at.error()), kErrNoSheets);  // 5000 parts pass the count
  entries.push_back({"p/" + std::to_string(4998), ""});
  EXPECT_EQ(xlsxDetailOf(parseXlsx(WriteZip(entries))), "too many internal parts");
  entries.pop_back();
  entries.push_back({"p/0", "again"});  // a repeated name counts once
  EXPECT_EQ(ErrorNumberOf(parseXlsx(WriteZip(entries)).error()), kErrNoSheets);

  // Parts that expand to exactly the budget pass; one byte more fails.
  const std::size_t budget = kMaxExpandedBytes;
  std::string wbxml = "<workbook/>";
  std::string rels = "<Relationships/>";
  std::size_t rest = budget - wbxml.size() - rels.size();
  const std::size_t unit = 1 << 20;
  std::vector<testkit::ZipEntry> fill = {{"xl/workbook.xml", wbxml}, {"xl/_rels/workbook.xml.rels", rels},
                                         {"a.bin", std::string(unit, 'a'), true, rest / unit},
                                         {"b.bin", std::string(rest % unit, 'b'), true}};
  EXPECT_EQ(ErrorNumberOf(parseXlsx(WriteZip(fill)).error()), kErrNoSheets);
  fill[3].data.push_back('b');
  auto over = parseXlsx(WriteZip(fill));
  EXPECT_EQ(xlsxDetailOf(over), "its contents expand to more than 300 MB");
  EXPECT_EQ(ErrorNumberOf(over.error()), kErrLimit);
}

// Parts nested deeper than any real one are damaged files, in a worksheet as elsewhere.
TEST(XlsxGuard, DeeplyNestedPartsAreDamaged) {
  std::string open, close;
  for (std::size_t i = 0; i < 300; ++i) {
    open += "<x>";
    close += "</x>";
  }
  const std::string cells = "<row><c><v>1</v></c></row>";
  const struct {
    const char* where;
    Bytes package;
  } cases[] = {
      {"worksheet", MinimalXlsx({{"Deep", sheetXml(cells, open + close)}, {"Fine", sheetXml(cells)}})},
      {"cell", MinimalXlsx({{"Deep", sheetXml("<row><c><is>" + open + close + "</is></c></row>")}})},
      {"shared strings", MinimalXlsx({{"S", sheetXml(cells)}}, "<sst><si>" + open + close + "</si></sst>")},
      {"workbook", MinimalXlsx({{"S", sheetXml(cells)}}, "", open + close)},
  };
  for (const auto& c : cases) {
    auto wb = parseXlsx(c.package);
    ASSERT_FALSE(wb) << c.where;
    EXPECT_EQ(ErrorNumberOf(wb.error()), kErrDamaged) << c.where;
    EXPECT_EQ(wb.error().detail(), "xml syntax error: elements nested more than 256 deep") << c.where;
  }
}

// The end-of-central-directory records' entry counts, as the archive reader would take them.
TEST(XlsxGuard, EntryCountsOfTheDirectory) {
  auto le = [](std::uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i < 8 ? v >> (8 * i) : 0));
    return s;
  };
  auto eocd = [&](std::uint64_t entries, std::string_view comment) {
    return std::string("PK\x05\x06", 4) + le(0, 4) + le(entries, 2) + le(entries, 2) + le(0, 8) +
           le(comment.size(), 2) + std::string(comment);
  };
  auto zip64 = [&](std::uint64_t offset, std::uint64_t entries) {
    std::string rec = std::string("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 8) + le(entries, 8) +
                      le(entries, 8) + le(0, 16);
    std::string locator = std::string("PK\x06\x07", 4) + le(0, 4) + le(offset, 8) + le(1, 4);
    return rec + locator;
  };
  Bytes two = WriteZip({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(ZipPackage::DirectoryEntries(two), 2u);
  EXPECT_EQ(ZipPackage::DirectoryEntries(AsBytes("no archive")), 0u);
  // Another record inside the comment: the reader reads both directories.
  std::string body(100, 'x');
  EXPECT_EQ(ZipPackage::DirectoryEntries(AsBytes(body + eocd(3, eocd(60000, "")))), 60003u);
  // ZIP64: where the locator points, and right before the locator.
  std::string far = zip64(100, 800000);
  EXPECT_EQ(ZipPackage::DirectoryEntries(AsBytes(body + far + eocd(0xFFFF, ""))), 800000u);
  EXPECT_EQ(ZipPackage::DirectoryEntries(AsBytes(body + zip64(7, 900000) + eocd(0xFFFF, ""))), 900000u);
}

// An archive that names more entries than any package may have is refused before it is opened:
// reading a directory of hundreds of thousands of entries takes seconds.
TEST(XlsxGuard, TooManyEntriesAreRefusedUnopened) {
  std::vector<testkit::ZipEntry> entries = {{"xl/workbook.xml", "<workbook/>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}};
  for (std::uint64_t i = 0; entries.size() < kMaxZipEntries; ++i) entries.push_back({"p/" + std::to_string(i % 4000), ""});
  auto at = parseXlsx(WriteZip(entries));  // the part list is what counts up to here
  EXPECT_EQ(ErrorNumberOf(at.error()), kErrNoSheets) << xlsxDetailOf(at);
  entries.push_back({"p/x", ""});
  Bytes over = WriteZip(entries);
  EXPECT_EQ(DetectKind(over).kind, "unknown");
  auto r = parseXlsx(over);
  EXPECT_EQ(ErrorNumberOf(r.error()), kErrLimit);
  EXPECT_EQ(xlsxDetailOf(r), "too many internal parts");

  // A directory that claims 800,000 entries in its ZIP64 record.
  Bytes small = MinimalXlsx({{"S", sheetXml("<row><c><v>1</v></c></row>")}});
  Bytes claimed(small.begin(), small.end() - 22);
  auto put = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) claimed.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
  };
  const std::uint64_t rec_at = claimed.size();
  put(0x06064b50, 4), put(44, 8), put(45, 2), put(45, 2), put(0, 8), put(800000, 8), put(800000, 8), put(0, 16);
  put(0x07064b50, 4), put(0, 4), put(rec_at, 8), put(1, 4);
  claimed.insert(claimed.end(), small.end() - 22, small.end());
  EXPECT_EQ(xlsxDetailOf(parseXlsx(claimed)), "too many internal parts");
}

// The archive reader takes every record that its central directory holds, whatever count the
// end record gives: a count of more than 65,535 entries that wrapped around (as writers without
// ZIP64 leave it) or one that lies must not let a package past the limit.
TEST(XlsxGuard, EntriesAreCountedWhateverTheEndRecordSays) {
  // One name over and over, so that the part list alone would let these packages through.
  auto package = [](std::size_t entries) {
    return WriteZip({{"xl/workbook.xml", "<workbook/>"},
                     {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                     {"p/x", "", false, 1, entries - 2}});
  };
  const Bytes lying = testkit::WithRecordedCount(package(kMaxZipEntries + 1), 3);
  // The directory's size as far past the end of the file as its four bytes can say.
  Bytes past = lying;
  std::fill(past.end() - 10, past.end() - 6, 0xFF);
  const struct {
    const char* what;
    Bytes zip;
  } cases[] = {
      {"a count that lies", lying},
      {"a count that wrapped", testkit::WithRecordedCount(package(0x10000 + 3), 3)},
      {"a directory size past the end of the file", past},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto zip = ZipPackage::Open(c.zip);
    ASSERT_FALSE(zip);
    EXPECT_TRUE(Is(zip.error(), ErrTooManyEntries)) << zip.error().message();
    EXPECT_EQ(DetectKind(c.zip).kind, "unknown");
    auto r = parseXlsx(c.zip);
    EXPECT_EQ(ErrorNumberOf(r.error()), kErrLimit);
    EXPECT_EQ(xlsxDetailOf(r), "too many internal parts");
  }
}

// The archive reader reads the directory of every end record it finds, and checks each against
// the entries' local headers: a package of many end records, each pointing at one directory
// within the limit, makes it read that directory over and over (2,970 of them at 4,990 entries
// took minutes). The entries of all the records add up.
TEST(XlsxGuard, EntriesOfEveryEndRecordAddUp) {
  auto withEndRecords = [](std::size_t records, std::size_t ends) {
    Bytes zip = WriteZip({{"xl/workbook.xml", "<workbook/>"},
                          {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                          {"p/x", "", false, 1, records - 2}});
    const Bytes end(zip.end() - 22, zip.end());
    for (std::size_t i = 1; i < ends; ++i) zip.insert(zip.end(), end.begin(), end.end());
    return zip;
  };
  EXPECT_EQ(ZipPackage::DirectoryEntries(withEndRecords(3000, 3)), 9000u);
  EXPECT_TRUE(ZipPackage::Open(withEndRecords(3000, 3)));
  for (std::size_t ends : {3, 100}) {
    SCOPED_TRACE(ends);
    const Bytes zip = withEndRecords(4990, ends);
    auto opened = ZipPackage::Open(zip);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrTooManyEntries)) << opened.error().message();
    auto r = parseXlsx(zip);
    EXPECT_EQ(ErrorNumberOf(r.error()), kErrLimit);
    EXPECT_EQ(xlsxDetailOf(r), "too many internal parts");
  }
}

// The guard looks for end records exactly where the archive reader does: a record followed by up
// to 65,536 bytes is found (one more than a comment can hold), one followed by more is not.
// Whether the archive reader itself, with nothing in front of it, opens the bytes.
bool readerOpens(const Bytes& b) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(b.data(), b.size(), 0, &err);
  zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  const bool opened = za != nullptr;
  if (za != nullptr) zip_discard(za);
  else if (src != nullptr) zip_source_free(src);
  zip_error_fini(&err);
  return opened;
}

TEST(XlsxGuard, EndRecordsAreLookedForWhereTheArchiveReaderLooks) {
  const Bytes small = WriteZip({{"a", "1"}});
  for (std::size_t trail : {65535, 65536, 65537}) {
    SCOPED_TRACE(trail);
    Bytes b = small;
    b.resize(b.size() + trail, 'x');
    EXPECT_EQ(readerOpens(b), trail <= 65536);
    EXPECT_EQ(ZipPackage::DirectoryEntries(b), trail <= 65536 ? 1u : 0u);
  }
  // A count that wrapped around 16 bits, its end record followed by 65,536 bytes.
  Bytes wrapped = testkit::WithRecordedCount(WriteZip({{"xl/workbook.xml", "<workbook/>"},
                                                       {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                                       {"p/x", "", false, 1, 0x10000 + 1}}),
                                             3);
  wrapped.resize(wrapped.size() + 65536, 'x');
  auto opened = ZipPackage::Open(wrapped);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), ErrTooManyEntries)) << opened.error().message();
  EXPECT_EQ(xlsxDetailOf(parseXlsx(wrapped)), "too many internal parts");
}

// Opening an archive, the reader parses every directory record's name and extra fields, one
// allocation for each field however empty, once for every end record it finds, and the local
// header of every record too when it finds more than one. Records of thousands of empty fields
// took seconds and hundreds of megabytes, far more than the archive's bytes: what the directories
// make the reader parse is counted, as their entries are, and a package past the limits is
// refused before the reader sees it. Each hostile package here is one the reader itself opens.
TEST(XlsxGuard, WhatTheDirectoryMakesTheReaderParseIsBounded) {
  using testkit::ExtraFields;
  // Entries with their directory records' extra field and their local header's, the directory
  // written `records` times over, and `ends` end records that all point at it.
  auto package = [](std::size_t records, const std::string& central, const std::string& local = "", std::size_t ends = 1) {
    Bytes zip = WriteZip({{"xl/workbook.xml", "<workbook/>"},
                          {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                          {"p/x", "", false, 1, records, central, local}});
    const Bytes end(zip.end() - 22, zip.end());
    for (std::size_t i = 1; i < ends; ++i) zip.insert(zip.end(), end.begin(), end.end());
    return zip;
  };
  const std::size_t perHeader = kMaxZipHeaderFields;
  const std::size_t wholeRecords = kMaxZipExtraFields / perHeader;  // records of perHeader fields within the total
  const std::string big(65000, 'n');
  const struct {
    const char* what;
    Bytes zip;
    bool refused;
  } cases[] = {
      {"records of 16,383 empty fields each", package(10, ExtraFields(16383)), true},
      {"a record of one field more than a header may have", package(1, ExtraFields(perHeader + 1)), true},
      {"records of as many fields as a header may have", package(wholeRecords, ExtraFields(perHeader)), false},
      {"as many again, past the fields in all", package(2 * wholeRecords, ExtraFields(perHeader)), true},
      {"fields in all past the limit over three end records", package(wholeRecords / 2, ExtraFields(perHeader), "", 3), true},
      {"one 65,528-byte field in ten records, under 30 end records", package(10, ExtraFields(1, 0x7777, 65528), "", 30), true},
      {"the same under 20 end records", package(10, ExtraFields(1, 0x7777, 65528), "", 20), false},
      // The local header is read only to compare the directories of several end records.
      {"local headers of a big field under one end record", package(100, "", ExtraFields(1, 0x7777, 65531)), false},
      {"the same under three end records", package(100, "", ExtraFields(1, 0x7777, 65531), 3), true},
      {"a local header of one field more than a header may have", package(1, "", ExtraFields(perHeader + 1), 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      EXPECT_TRUE(readerOpens(c.zip));
    }
    auto checked = ZipPackage::CheckDirectory(c.zip);
    EXPECT_EQ(!checked, c.refused);
    auto zip = ZipPackage::Open(c.zip);
    EXPECT_EQ(!zip, c.refused);
    auto r = parseXlsx(c.zip);
    ASSERT_FALSE(r);
    if (c.refused) {
      EXPECT_TRUE(!zip && Is(zip.error(), ErrDirectoryTooLarge));
      EXPECT_EQ(ErrorNumberOf(r.error()), kErrLimit);
      EXPECT_EQ(xlsxDetailOf(r), "its list of internal parts is too large");
      EXPECT_EQ(r.error().message(), "The spreadsheet is too big for Elvarin: its list of internal parts is too large.");
    } else {
      EXPECT_EQ(ErrorNumberOf(r.error()), kErrNoSheets) << xlsxDetailOf(r);
    }
  }
  // The directory's own bytes: records of long names, up to the limit and just past it.
  const std::size_t record = 46 + big.size();
  const std::size_t fit = (kMaxZipDirectoryBytes - 2 * 100) / record;
  auto names = [&](std::size_t records) {
    return WriteZip({{"xl/workbook.xml", "<workbook/>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"}, {big, "", false, 1, records}});
  };
  EXPECT_TRUE(ZipPackage::CheckDirectory(names(fit)));
  auto over = ZipPackage::CheckDirectory(names(fit + 1));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrDirectoryTooLarge));
}

// Sheet names, relationship ids and part names that all share one value of the standard string
// hash are told apart, and no lookup puts them through that hash: a table keyed so would compare
// every one with every other (50,000 such sheet names took 15 s).
TEST(XlsxGuard, LookupsKeyedByFileTextCannotBeFlooded) {
  const std::size_t n = 300;
  const auto names = hashflood::Colliding(n, hashflood::XmlSafeAlphabet());
  const auto ids = hashflood::Colliding(2 * n, hashflood::XmlSafeAlphabet());
  // Part names: any bytes but upper-case letters, since parts are looked up by lower-cased name.
  std::string lower;
  for (int c = 0x80; c <= 0xff; ++c) lower += static_cast<char>(c);
  for (char c = 'a'; c <= 'z'; ++c) lower += c;
  const auto parts = hashflood::Colliding(n, lower);
  std::string wbxml = "<workbook xmlns:r=\"r\"><sheets>", rels = "<Relationships>";
  for (std::size_t i = 0; i < n; ++i) {
    wbxml += "<sheet name=\"" + names[i] + "\" r:id=\"" + ids[n + i] + "\"/>";
    rels += "<Relationship Id=\"" + ids[n + i] + "\" Target=\"worksheets/s" + std::to_string(i % 2) + ".xml\"/>";
  }
  for (std::size_t i = 0; i < n; ++i) rels += "<Relationship Id=\"" + ids[i] + "\" Target=\"unused\"/>";
  std::vector<testkit::ZipEntry> entries = {{"xl/workbook.xml", wbxml + "</sheets></workbook>"},
                                            {"xl/_rels/workbook.xml.rels", rels + "</Relationships>"},
                                            {"xl/worksheets/s0.xml", sheetXml("<row><c><v>0</v></c></row>")},
                                            {"xl/worksheets/s1.xml", sheetXml("<row><c><v>1</v></c></row>")}};
  for (const auto& p : parts) entries.push_back({p, ""});
  const Bytes file = WriteZip(entries);
  hashflood::ResetFloodHashes();
  auto wb = parseXlsx(file);
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
  ASSERT_TRUE(wb) << xlsxDetailOf(wb);
  ASSERT_EQ(wb->sheets.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(wb->sheets[i].name, names[i]);
    EXPECT_EQ(wb->sheets[i].Cell(0, 0), std::to_string(i % 2));
  }
  auto zip = ZipPackage::Open(file);
  ASSERT_TRUE(zip);
  hashflood::ResetFloodHashes();
  EXPECT_EQ(zip->PartList().size(), n + 4);
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
}

TEST(XlsxGuard, SheetEntriesSharingOnePartDecompressItOnce) {
  // Many sheet entries lead to one large part. Read per entry, the package would expand far
  // beyond the budget; read once, it stays within it, and each entry's rows are counted.
  std::string rows;
  for (int r = 1; r <= 10; ++r) rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r) + "</v></c></row>";
  std::string part = sheetXml(rows) + "<!--" + std::string(16 * 1024 * 1024, 'x') + "-->";
  std::string wbxml = "<workbook xmlns:r=\"r\"><sheets>";
  for (int i = 0; i < 20; ++i) wbxml += "<sheet name=\"S" + std::to_string(i) + "\" r:id=\"rId1\"/>";
  wbxml += "</sheets></workbook>";
  Bytes b = WriteZip({{"xl/workbook.xml", wbxml},
                      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                      {"xl/worksheets/s.xml", part, true}});
  auto wb = parseXlsx(b);
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), 20u);
  EXPECT_EQ(wb->sheets[19].Cell(9, 0), "10");
}

TEST(XlsxGuard, ProtectionTags) {
  struct Case {
    const char* workbook_tags;
    bool structure, modify;
  } cases[] = {
      {"<workbookProtection lockStructure=\"1\"/>", true, false},
      {"<workbookProtection lockStructure=\"0\"/>", false, false},
      {"<workbookProtection lockWindows=\"TRUE\"/>", true, false},
      {"<workbookProtection workbookPassword=\"ABCD\"/>", true, false},
      {"<workbookProtection workbookHashValue=\"\"/>", false, false},
      {"<fileSharing readOnlyRecommended=\"True\"/>", false, true},
      {"<fileSharing hashValue=\"abc\"/>", false, false},
      {"<fileSharing userName=\"x\" reservationPassword=\"ABCD\"/>", false, true},
      {"<x:workbookProtection lockStructure=\"1\"/>", false, false},
  };
  for (const Case& c : cases) {
    std::string wbxml = std::string("<workbook xmlns:r=\"r\">") + c.workbook_tags + "<sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
    Bytes b = WriteZip({{"xl/workbook.xml", wbxml},
                        {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                        {"xl/worksheets/s.xml", sheetXml("<row><c><v>1</v></c></row>")}});
    auto wb = parseXlsx(b);
    ASSERT_TRUE(wb) << c.workbook_tags << ": " << wb.error().message();
    EXPECT_EQ(wb->protection.workbook_structure, c.structure) << c.workbook_tags;
    EXPECT_EQ(wb->protection.modify_password, c.modify) << c.workbook_tags;
  }
  std::vector<XlsxSheet> sheets;
  for (const char* p : {"<sheetProtection sheet=\"1\"/>", "<sheetProtection sheet=\"true\" password=\"AB\"/>",
                        "<sheetProtection sheet=\"1\" objects=\"1\"/>", "<sheetProtection sheet=\"0\" password=\"CD\"/>",
                        "<s:sheetProtection sheet=\"1\"/>"}) {
    sheets.push_back({"S" + std::to_string(sheets.size()), sheetXml("<row><c><v>1</v></c></row>", p)});
  }
  auto wb = parseXlsx(MinimalXlsx(sheets));
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_EQ(wb->protection.protected_sheet_parts, 3);
}

TEST(XlsxGuard, RepeatedEntryNamesUseTheLaterEntry) {
  std::string rels = "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>";
  std::string early = "<workbook xmlns:r=\"r\"><workbookProtection lockStructure=\"1\"/><sheets><sheet name=\"Early\" r:id=\"rId1\"/></sheets></workbook>";
  std::string late = "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Late\" r:id=\"rId1\"/></sheets></workbook>";
  Bytes b = WriteZip({{"xl/workbook.xml", early}, {"xl/_rels/workbook.xml.rels", rels},
                      {"xl/worksheets/s.xml", sheetXml("<row><c><v>1</v></c></row>")}, {"xl/workbook.xml", late}});
  auto wb = parseXlsx(b);
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_FALSE(wb->protection.workbook_structure);
  ASSERT_EQ(wb->sheets.size(), 1u);
  EXPECT_EQ(wb->sheets[0].name, "Late");
}

TEST(XlsxGuard, TagsAcrossChunksAndLongTags) {
  // A tag that straddles the 65,536-byte boundary between two chunks is found whole.
  for (std::size_t split : {65536u - 5u, 65536u - 19u, 65536u - 25u, 65536u - 1u}) {
    std::string wbxml = "<workbook xmlns:r=\"r\">";
    wbxml += "<!--" + big(split - wbxml.size() - 7) + "-->";
    wbxml += "<workbookProtection lockStructure=\"1\"/><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
    Bytes b = WriteZip({{"xl/workbook.xml", wbxml, true},
                        {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                        {"xl/worksheets/s.xml", sheetXml("<row><c><v>1</v></c></row>")}});
    auto wb = parseXlsx(b);
    ASSERT_TRUE(wb) << wb.error().message();
    EXPECT_TRUE(wb->protection.workbook_structure) << split;
  }
  // A tag longer than 4096 bytes cut inside an attribute value gives no attributes.
  std::string longtag = "<workbookProtection workbookName=\"" + std::string(5000, 'n') + "\" lockStructure=\"1\"/>";
  Bytes b = MinimalXlsx({{"S", sheetXml("<row><c><v>1</v></c></row>")}}, "", longtag);
  auto wb = parseXlsx(b);
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_FALSE(wb->protection.workbook_structure);
}

TEST(XlsxGuard, ArchiveFaults) {
  Bytes b = MinimalXlsx({{"S", sheetXml("<row><c><v>1</v></c></row>")}}, "", "", true);
  // Damage the deflated data of the first entry.
  Bytes bad = b;
  bad[52] ^= 0xFF;
  bad[53] ^= 0xFF;
  auto r = parseXlsx(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorNumberOf(r.error()), kErrDamaged);
  EXPECT_TRUE(r.error().detail().starts_with("compressed data: ") || r.error().detail().starts_with("zip: ")) << r.error().detail();

  // An entry whose directory understates its size is refused as soon as it yields more.
  Bytes understated = WriteZip({{"xl/workbook.xml", "<workbook/>"}, {"xl/_rels/workbook.xml.rels", "<Relationships/>"},
                                {"big.bin", std::string(100000, 'z'), true}});
  for (std::size_t i = 0; i + 30 < understated.size(); ++i) {
    bool local = understated[i] == 'P' && understated[i + 1] == 'K' && understated[i + 2] == 3 && understated[i + 3] == 4;
    bool central = understated[i] == 'P' && understated[i + 1] == 'K' && understated[i + 2] == 1 && understated[i + 3] == 2;
    std::size_t name_len = local ? understated[i + 26] : central ? understated[i + 28] : 0;
    if (name_len != 7) continue;
    std::size_t at = local ? i + 22 : i + 24;
    understated[at] = 10;
    understated[at + 1] = understated[at + 2] = understated[at + 3] = 0;
  }
  auto u = parseXlsx(understated);
  ASSERT_FALSE(u);
  EXPECT_EQ(ErrorNumberOf(u.error()), kErrDamaged);
  EXPECT_EQ(u.error().detail(), "compressed data: the entry is larger than the archive says");
}

}  // namespace
}  // namespace elvarin::sheet
