/*
 * Checks the spreadsheet layer from raw bytes to finished grids, one behaviour per test. Paths go
 * through ReadBytes to real temporary files, pipes and devices; bytes built in memory go through
 * DetectKind and ParseWorkbookBytes; lists of cells go through collectSheets by way of a
 * SheetSource that serves them from memory. Failures are mostly told apart by error number, with
 * the sentence or detail compared where the wording matters. The tests share no state, and a
 * failed ASSERT ends only the test it stands in, so later lines may rely on what it established.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/internal/cfb/cfb_builder.h"
#include "core/sheet/reader.h"
#include "core/sheet/sheet.h"
#include "core/sheet/testkit/zip_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace elvarin::sheet {
namespace {

using elvarin::testing::TempDir;

int numberOf(const Error& e) { return ErrorNumberOf(e); }

TEST(SheetErrors, SentencesByNumber) {
  // The table holds the numbers 0 to 13 and then 42, which has no sentence of its own: it gets the
  // general "Could not read the file" wording of 13 but keeps 42 as its number. In case 0 the
  // message escapes the path, so each backslash is doubled and each quote gets a backslash.
  struct Case {
    int n;
    const char* detail;
    const char* want;
  } cases[] = {
      {0, "C:\\a \"b\".csv",
       "We can't find the spreadsheet at \"C:\\\\a \\\"b\\\".csv\". It may have been moved, renamed, or deleted, or "
       "the drive it's on isn't connected. Choose the file again."},
      {1, "", "Elvarin isn't allowed to read this file. Check that you can open it yourself, then try again."},
      {2, "", "This file is too large for Elvarin (the limit is 50 MB)."},
      {3, "", "This spreadsheet is encrypted with a password. Enter the password you use to open it in Excel."},
      {4, "", "That spreadsheet password isn't correct."},
      {5, "Excel 2007 \"Standard\" encryption",
       "This spreadsheet is encrypted with Excel 2007 \"Standard\" encryption, which Elvarin can't open. Elvarin "
       "supports password-encrypted .xlsx files made by Excel 2010 or later."},
      {6, "", "OpenDocument (.ods) spreadsheets aren't supported. Save the file as an Excel Workbook (.xlsx)."},
      {7, "", "Excel Binary (.xlsb) workbooks aren't supported. In Excel, save a copy as \"Excel Workbook (.xlsx)\"."},
      {8, "", "This file isn't an Excel workbook (.xlsx or .xls)."},
      {9, "zip: bad", "The spreadsheet looks damaged and can't be read (zip: bad). Try opening it in Excel and saving it again."},
      {10, "more than 50000 rows", "The spreadsheet is too big for Elvarin: more than 50000 rows."},
      {11, "", "The spreadsheet has no sheets with data."},
      {12, "Logins", "There's no sheet called \"Logins\" in this spreadsheet."},
      {13, "read x: I/O error", "Could not read the file: read x: I/O error"},
      {42, "odd", "Could not read the file: odd"},
  };
  for (const Case& c : cases) {
    Error e = SheetError(c.n, c.detail);
    EXPECT_EQ(e.message(), c.want) << c.n;
    EXPECT_EQ(numberOf(e), c.n);
    // The detail stays as it was given, even where the sentence escapes it: in case 0 detail() has
    // one backslash and the message has two.
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_TRUE(Is(e, ErrSheet));
  }
}

TEST(ReadBytes, SizeLimitAndFileTypes) {
  TempDir dir;
  std::string exact = (dir / "exact.bin").string();
  {
    FILE* f = std::fopen(exact.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Growing the file by ftruncate gives the exact size without writing the bytes out. The handle
    // is closed before ReadBytes opens the path again.
    ASSERT_EQ(::ftruncate(fileno(f), static_cast<off_t>(kMaxFileBytes)), 0);
    std::fclose(f);
  }
  auto ok = ReadBytes(exact);
  ASSERT_TRUE(ok) << ok.error().message();
  // The limit is inclusive: kMaxFileBytes bytes are read in full, and the one byte added next
  // turns the same file into kErrTooLarge.
  EXPECT_EQ(ok->size(), kMaxFileBytes);
  ASSERT_EQ(::truncate(exact.c_str(), static_cast<off_t>(kMaxFileBytes + 1)), 0);
  auto big = ReadBytes(exact);
  ASSERT_FALSE(big);
  EXPECT_EQ(numberOf(big.error()), kErrTooLarge);

  auto folder = ReadBytes(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(numberOf(folder.error()), kErrNotWorkbook);

  std::string missing = (dir / "gone.xlsx").string();
  auto gone = ReadBytes(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(numberOf(gone.error()), kErrNotFound);
  // The sentence must name the path that was asked for, between quotes. The search takes the path
  // unescaped, so it relies on a temporary folder whose name needs no escaping.
  EXPECT_NE(gone.error().message().find("\"" + missing + "\""), std::string::npos);
  // A zero byte after the name of a file that exists: not that file.
  const std::string cut = exact + std::string("\0", 1) + ".csv";
  // A C call would stop at the zero byte and find exact.bin, which is one byte over the limit by
  // now, so a cut name would show up here as kErrTooLarge from ReadBytes instead of kErrNotFound.
  for (auto r : {ReadBytes(cut).error(), ReadCSV(cut).error()}) EXPECT_EQ(numberOf(r), kErrNotFound) << r.message();
  // A path the system cannot take is told by the system's reason, not repeated whole (a path of
  // ten million characters made an error as long).
  auto tooLong = ReadBytes((dir / std::string(10'000'000, 'a')).string());
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(numberOf(tooLong.error()), kErrReadFailed);
  EXPECT_EQ(tooLong.error().message(), "Could not read the file: stat: File name too long");

  // A named pipe with no writer must be refused at once, not waited on.
  std::string fifo = (dir / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open for reading waits until some process opens the pipe for writing. If that
  // came back, this test would hang rather than fail.
  auto pipe = ReadBytes(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(numberOf(pipe.error()), kErrNotWorkbook);
  // This device never reports an end, so it has to be refused by its file type before reading
  // starts; its content would never run out.
  auto dev = ReadBytes("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(numberOf(dev.error()), kErrNotWorkbook);
}

// A file whose mode forbids reading it is refused with its own sentence. Root reads every file,
// so the read is made as an ordinary user, in a folder that user can reach; the same file, once
// readable, reads, so the refusal comes from the file's mode.
TEST(ReadBytes, PermissionDenied) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string p = (dir / "locked.csv").string();
  elvarin::testing::WriteFile(p, "a,b\n");
  // The callback folds the outcome into one string, either "read" or the number, a space and the
  // sentence, so that a single comparison checks number and wording together.
  auto r = elvarin::testing::ReadLockedAndOpen(p, [&] {
    auto read = ReadBytes(p);
    return read ? std::string("read") : std::to_string(numberOf(read.error())) + " " + read.error().message();
  });
  // A skip reason means the check could not be made here. It is looked at before failure, locked
  // and open, which say nothing useful in that case.
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.locked, std::to_string(kErrPermission) +
                          " Elvarin isn't allowed to read this file. Check that you can open it yourself, then try "
                          "again.");
  EXPECT_EQ(r.open, "read");
}

TEST(CellText, Forms) {
  // Numbers are written out without an exponent, so 1e20 becomes 21 digits and 2.5e-8 becomes
  // 0.000000025, and negative zero loses its sign. Byte order marks go from both ends, repeated
  // ones too, but stay inside a text. The literals are split after \xBF because the a or b that
  // follows is a hex digit and would otherwise be read as part of the escape.
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Float(1.0), "1"},
      {Value::Float(3.0), "3"},
      {Value::Float(-0.0), "0"},
      {Value::Float(0.5), "0.5"},
      {Value::Float(0.1), "0.1"},
      {Value::Float(1e15), "1000000000000000"},
      {Value::Float(1e20), "100000000000000000000"},
      {Value::Float(2.5e-8), "0.000000025"},
      {Value::Float(-1.25), "-1.25"},
      {Value::Float(123456789012.5), "123456789012.5"},
      {Value::Float(std::numeric_limits<double>::infinity()), "inf"},
      {Value::Float(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::Float(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::Int(-42), "-42"},
      {Value::Bool(true), "TRUE"},
      {Value::Bool(false), "FALSE"},
      {Value::ErrorValue(), ""},
      {Value(), ""},
      {Value::Text("\xEF\xBB\xBF\xEF\xBB\xBF" "abc\xEF\xBB\xBF"), "abc"},
      {Value::Text("a\xEF\xBB\xBF" "b"), "a\xEF\xBB\xBF" "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(cellText(c.v), c.want);
  std::string long_text;
  for (int i = 0; i < 12000; ++i) long_text += "\xC3\xA9";  // é: two bytes, one character
  std::string cut = cellText(Value::Text(long_text));
  // The limit counts characters, not bytes: 12000 two-byte characters are cut to 10000, which
  // makes 20000 bytes.
  EXPECT_EQ(cut.size(), 20000u);
  std::string bad(12000, '\xFF');
  // A byte that is not valid UTF-8 counts as one character and stays one byte here. Were each
  // replaced by the three-byte replacement character, the size would be 30000.
  EXPECT_EQ(cellText(Value::Text(bad)).size(), 10000u);
  std::string ascii(10000, 'x');
  // A text of exactly 10000 characters is at the limit and comes back whole.
  EXPECT_EQ(cellText(Value::Text(ascii)), ascii);
}

using Grid = std::vector<std::vector<std::string>>;

// A source with fixed sheets, for the grid builder.
class FakeSource : public SheetSource {
 public:
  // An error, when set, wins over the cells: worksheetCells returns it without looking at them. An
  // entry with neither stands for a sheet that is there but empty.
  struct Entry {
    std::string name;
    std::vector<XlsCell> cells;
    std::optional<Error> error;
  };
  std::vector<Entry> entries;
  std::vector<std::string> sheetNames() const override {
    std::vector<std::string> n;
    for (const auto& e : entries) n.push_back(e.name);
    return n;
  }
  Result<CellsPtr> worksheetCells(std::string_view name) override {
    // The search goes from the front, so of two entries with the same name the first is served.
    // Each call builds a new list, which lets a test change entries between two runs over the same
    // source.
    for (const auto& e : entries) {
      if (e.name != name) continue;
      if (e.error) return Fail(*e.error);
      auto list = std::make_shared<CellList>();
      list->cells = e.cells;
      return CellsPtr(list);
    }
    return Fail(Error("worksheet not found"));
  }
};

// Row comes before column, and both count from 0, so text(0, 0, "a") is the top left cell of a
// sheet.
XlsCell text(std::uint32_t r, std::uint32_t c, std::string_view t) { return {r, c, Value::Text(t)}; }

TEST(CollectSheets, GridsOriginsAndLimits) {
  FakeSource src;
  // The used area is rows 3 to 5 and columns 2 to 4, hence a 3 by 3 grid with its origin at (3,
  // 2). The place (5, 3) is given twice, and the later text wins.
  src.entries.push_back({"A", {text(3, 2, "x"), text(3, 4, "y"), text(5, 3, "z"), text(5, 3, "z2")}, {}});
  src.entries.push_back({"Empty", {}, {}});
  src.entries.push_back({"Broken", {}, Error("unexpected end of XML")});
  src.entries.push_back({"C", {text(0, 0, "c")}, {}});
  auto sheets = collectSheets(src);
  ASSERT_TRUE(sheets);
  // Four sheets go in and three come out. The one that fails with an ordinary error is dropped and
  // C moves up to its index, while the sheet without cells stays.
  ASSERT_EQ(sheets->size(), 3u);
  const Sheet& a = (*sheets)[0];
  EXPECT_EQ(a.origin_row, 3);
  EXPECT_EQ(a.origin_col, 2);
  ASSERT_EQ(a.rows.size(), 3u);
  EXPECT_EQ(a.rows[0], (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(a.rows[1], (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(a.rows[2], (std::vector<std::string>{"", "z2", ""}));
  // Cell takes positions on the sheet, not in the grid: (3, 2) is rows[0][0]. The four lookups
  // after it lie just above, left of, below and right of the grid, and each gives an empty text.
  EXPECT_EQ(a.Cell(3, 2), "x");
  EXPECT_EQ(a.Cell(2, 2), "");
  EXPECT_EQ(a.Cell(3, 1), "");
  EXPECT_EQ(a.Cell(6, 2), "");
  EXPECT_EQ(a.Cell(3, 5), "");
  // Absolute counts include the space before the origin: 3 + 3 rows make 6, and 2 + 3 columns make
  // 5.
  EXPECT_EQ(a.RowCountAbs(), 6);
  EXPECT_EQ(a.ColCountAbs(), 5);
  EXPECT_EQ(a.String(), "Sheet{name: \"A\", rows: 3}");
  EXPECT_EQ((*sheets)[1].name, "Empty");
  EXPECT_TRUE((*sheets)[1].rows.empty());
  EXPECT_EQ((*sheets)[1].ColCountAbs(), 0);
  EXPECT_EQ((*sheets)[2].name, "C");
}

// In reading order the grid is filled straight from the cells, otherwise through a table of
// places; both must give the same grid, with each value's text in full.
TEST(CollectSheets, SameGridWhateverTheOrder) {
  static const std::string long_text(12000, 'l');
  auto at = [](std::uint32_t r, std::uint32_t c, Value v) { return XlsCell{r, c, v}; };
  const std::vector<XlsCell> in_order = {
      at(1, 1, Value::Text("a")),           at(1, 3, Value::Float(2.5e-8)),
      at(2, 2, Value::Text("\xEF\xBB\xBF" "b\xEF\xBB\xBF")), at(2, 3, Value::Float(1e20)),
      at(3, 1, Value::Int(-7)),             at(3, 2, Value::Bool(true)),
      at(3, 3, Value::Text(long_text)),
  };
  // The gap at (1, 2) and the one at (2, 1) become empty texts, and the 12000 letters are cut to
  // 10000.
  const Grid want = {{"a", "", "0.000000025"},
                     {"", "b", "100000000000000000000"},
                     {"-7", "TRUE", std::string(10000, 'l')}};
  // The row range runs from the first cell's row to the last cell's row. In the last case it is 1
  // to 3, so the cell at (0, 5) loses its text, yet its column still counts and the grid becomes
  // five columns wide, 1 to 5. The shuffled list keeps its first and last cells in place and is
  // therefore accepted.
  struct Case {
    const char* what;
    std::vector<XlsCell> cells;
    Grid want;
  } cases[] = {
      {"in order", in_order, want},
      {"shuffled", {in_order[0], in_order[4], in_order[2], in_order[1], in_order[5], in_order[3], in_order[6]}, want},
      {"replaced", {in_order[0], at(1, 3, Value::Text("old")), in_order[1], in_order[2], in_order[3], in_order[4],
                    in_order[5], in_order[6]}, want},
      {"a row outside widens only", {in_order[0], at(0, 5, Value::Text("gone")), at(3, 1, Value::Text("z"))},
       {{"a", "", "", "", ""}, {"", "", "", "", ""}, {"z", "", "", "", ""}}},
  };
  for (const Case& c : cases) {
    FakeSource src;
    src.entries.push_back({"S", c.cells, {}});
    auto sheets = collectSheets(src);
    ASSERT_TRUE(sheets) << c.what;
    EXPECT_EQ((*sheets)[0].rows, c.want) << c.what;
    EXPECT_EQ((*sheets)[0].origin_row, 1) << c.what;
    EXPECT_EQ((*sheets)[0].origin_col, 1) << c.what;
  }
}

TEST(CollectSheets, Failures) {
  auto run = [](FakeSource& s) { return collectSheets(s); };
  {
    FakeSource s;
    // Columns 0 to 199 are exactly 200 and pass; the cell pushed next at column 200 makes it 201.
    s.entries.push_back({"W", {text(0, 0, "a"), text(0, 199, "b")}, {}});
    EXPECT_TRUE(run(s));
    s.entries[0].cells.push_back(text(0, 200, "c"));
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "sheet \"W\" has more than 200 columns");
    EXPECT_EQ(numberOf(r.error()), kErrLimit);
  }
  {
    FakeSource s;
    // Rows 0 to 49,999 fill the limit with one sheet. The single row of the second sheet brings
    // the sum to 50,001, which shows that rows are counted over the workbook.
    s.entries.push_back({"One", {text(0, 0, "a"), text(49'999, 0, "b")}, {}});
    EXPECT_TRUE(run(s));
    s.entries.push_back({"Two", {text(0, 0, "a")}, {}});
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "more than 50000 rows");
  }
  {
    FakeSource s;
    // Each sheet has 30,000 rows and would pass alone; together they have 60,000.
    s.entries.push_back({"A", {text(0, 0, "a"), text(29'999, 0, "b")}, {}});
    s.entries.push_back({"B", {text(0, 0, "a"), text(29'999, 0, "b")}, {}});
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The spreadsheet is too big for Elvarin: more than 50000 rows.");
  }
  {
    FakeSource s;
    // The only sheet is dropped for its ordinary error, so nothing is left and the result is
    // kErrNoSheets rather than the sheet's own error.
    s.entries.push_back({"Only", {}, Error("worksheet not found")});
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(numberOf(r.error()), kErrNoSheets);
  }
  {
    FakeSource s;
    // The last cell's row, 2, lies before the first cell's row, 5, so there is no row range to
    // build a grid from.
    s.entries.push_back({"Order", {text(5, 0, "a"), text(2, 0, "b")}, {}});
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "cells are out of order");
  }
  {
    FakeSource s;
    s.entries.push_back({"Ok", {text(0, 0, "a")}, {}});
    // An error wrapped by FatalError ends the whole import even though a good sheet came before
    // it. The wrapped text becomes the detail of kErrDamaged.
    s.entries.push_back({"Fatal", {}, FatalError(Error("shared string index 9 out of range"))});
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(numberOf(r.error()), kErrDamaged);
    EXPECT_EQ(r.error().detail(), "shared string index 9 out of range");
  }
}

// The text of all grids is counted as cells are added, over the whole workbook: a text that
// many cells share counts once for each of them, a long one as far as it is kept.
TEST(CollectSheets, TextBudgetOfTheWorkbook) {
  static const std::string shared(5, 's'), long_text(12000, 'l');
  FakeSource src;
  src.entries.push_back({"A", {text(0, 0, shared), text(0, 1, shared), text(1, 0, shared), text(1, 1, shared)}, {}});
  src.entries.push_back({"B", {text(0, 0, shared), {0, 1, Value::Float(1e20)}, text(1, 0, long_text)}, {}});
  // Sheet A has four cells of 5 bytes. Sheet B adds 5 for the shared text, 21 for the digits of
  // 1e20 and 10000 for the long text after cutting, 10046 in all. That budget fits exactly, and
  // one byte less does not.
  const std::uint64_t all = 4 * 5 + 5 + 21 + 10000;
  auto fits = collectSheets(src, all);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ((*fits)[1].Cell(1, 0).size(), 10000u);
  auto over = collectSheets(src, all - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(numberOf(over.error()), kErrLimit);
  // The sentence names 512 MB even though this call was given a much smaller budget.
  EXPECT_EQ(over.error().message(), "The spreadsheet is too big for Elvarin: its cells hold more than 512 MB of text.");
}

// 10,000,001 cells in one place pass the limits on rows and columns; the error names the
// limit they do reach.
TEST(CollectSheets, MoreCellsThanAnyGridWithinTheLimits) {
  // The grid would be a single cell, so neither the row nor the column limit can stop it; only the
  // count of cells can.
  struct AllAtA1 : SheetSource {
    std::vector<std::string> sheetNames() const override { return {"A1"}; }
    Result<CellsPtr> worksheetCells(std::string_view) override {
      auto list = std::make_shared<CellList>();
      list->cells.assign(kMaxSheetCells + 1, XlsCell{0, 0, Value::Int(1)});
      return CellsPtr(std::move(list));
    }
  } src;
  auto r = collectSheets(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(numberOf(r.error()), kErrLimit);
  EXPECT_EQ(r.error().detail(), "more than 10000000 cells");
}

// The rows of a sheet own their texts: a copy stands on its own, rows of different lengths
// compare as they are, and a place past the end of a short row is empty.
TEST(Rows, CopiesComparisonsAndShortRows) {
  Sheet s;
  s.rows = {{"a", "bb"}, {}, {std::string(5000, 'x')}};
  Sheet copy = s;
  // Clearing the original shows whether the copy still leans on its storage.
  s.rows.Clear();
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(copy.rows, (Grid{{"a", "bb"}, {}, {std::string(5000, 'x')}}));
  EXPECT_FALSE(copy.rows == (Grid{{"a", "bb"}, {}, {"x"}}));
  // An empty row and a row holding one empty text are different, although Cell gives the same
  // empty text for both.
  EXPECT_FALSE(copy.rows == (Grid{{"a", "bb"}, {""}, {std::string(5000, 'x')}}));
  EXPECT_FALSE(copy.rows == (Grid{{"a", "bb"}}));
  EXPECT_EQ(copy.Cell(0, 1), "bb");
  EXPECT_EQ(copy.Cell(1, 0), "");
  EXPECT_EQ(copy.Cell(2, 1), "");
  // The column count is that of the longest row: the rows here have 2, 0 and 1 texts.
  EXPECT_EQ(copy.ColCountAbs(), 2);
  Rows assigned;
  assigned = copy.rows;
  EXPECT_EQ(assigned, copy.rows);
  std::size_t n = 0;
  for (Rows::Row r : assigned) {
    for (std::string_view t : r) n += t.size();
  }
  EXPECT_EQ(n, 5003u);
  auto it = assigned[0].begin();  // outlives the row view it came from
  ++it;
  EXPECT_EQ(*it, "bb");
}

TEST(Workbook, SheetNamed) {
  Workbook wb;
  // Two sheets share a name, and the lookup must return the first, the one without rows. Names are
  // matched by exact case, so "a" finds nothing.
  wb.sheets.push_back({"A", 0, 0, {}});
  wb.sheets.push_back({"A", 0, 0, {{"second"}}});
  auto a = wb.SheetNamed("A");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->rows.empty());
  auto none = wb.SheetNamed("a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "There's no sheet called \"a\" in this spreadsheet.");
}

TEST(DetectKind, ByContent) {
  using testkit::WriteZip;
  auto kindOf = [](const Bytes& b) { return DetectKind(b).kind; };
  // The XML part decides when both workbook parts are present. For OpenDocument, content.xml alone
  // is not enough without a mimetype entry.
  EXPECT_EQ(kindOf(WriteZip({{"xl/workbook.xml", "<workbook/>"}, {"xl/workbook.bin", "x"}})), "xlsx");
  EXPECT_EQ(kindOf(WriteZip({{"xl/workbook.bin", "x"}})), "xlsb");
  EXPECT_EQ(kindOf(WriteZip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}})), "ods");
  EXPECT_EQ(kindOf(WriteZip({{"content.xml", "<x/>"}})), "unknown");
  // Part names are compared by exact case, so the capital W hides the workbook part.
  Bytes upper = WriteZip({{"xl/Workbook.xml", "<workbook/>"}});
  EXPECT_EQ(kindOf(upper), "unknown");
  auto parsed = ParseWorkbookBytes(upper, std::nullopt);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(numberOf(parsed.error()), kErrNotWorkbook);
  // These bytes start like a zip file but hold no readable archive; the signature alone does not
  // settle the kind.
  Bytes broken = {'P', 'K', 3, 4, 0, 0};
  EXPECT_EQ(kindOf(broken), "unknown");
  EXPECT_EQ(kindOf(ToBytes("a,b,c\n")), "unknown");

  cfb::Builder b;
  // A compound file counts as .xls by the name of its stream, not by being a compound file.
  b.AddStream("Other", Bytes(100, 1));
  EXPECT_EQ(kindOf(b.Build()), "unknown");
  cfb::Builder x;
  x.AddStream("Book", Bytes(100, 1));
  EXPECT_EQ(kindOf(x.Build()), "xls");

  auto ods = ParseWorkbookBytes(WriteZip({{"mimetype", "x"}, {"content.xml", "<x/>"}}), std::nullopt);
  ASSERT_FALSE(ods);
  EXPECT_EQ(numberOf(ods.error()), kErrOds);
  auto xlsb = ParseWorkbookBytes(WriteZip({{"xl/workbook.bin", "x"}}), std::nullopt);
  ASSERT_FALSE(xlsb);
  EXPECT_EQ(numberOf(xlsb.error()), kErrXlsb);
}

}  // namespace
}  // namespace elvarin::sheet

namespace elvarin::sheet {
namespace {
TEST(SheetJson, FileKindAndProtection) {
  // An empty detail is left out of the JSON, while the protection fields are written even when
  // false.
  EXPECT_EQ((FileKind{"xlsx", ""}).MarshalJSON(), R"({"kind":"xlsx"})");
  EXPECT_EQ((FileKind{"unsupported_encryption", "Excel 2007 \"Standard\" encryption"}).MarshalJSON(),
            R"({"kind":"unsupported_encryption","detail":"Excel 2007 \"Standard\" encryption"})");
  EXPECT_EQ((Protection{true, 3, false}).MarshalJSON(),
            R"({"workbook_structure":true,"protected_sheet_parts":3,"modify_password":false})");
}
}  // namespace
}  // namespace elvarin::sheet
