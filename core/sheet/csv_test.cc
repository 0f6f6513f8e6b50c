#include "core/sheet/csv.h"

#include <gtest/gtest.h>

#include "core/sheet/sheet.h"
#include "tests/support/temp_dir.h"

namespace elvarin::sheet {
namespace {

using Grid = std::vector<std::vector<std::string>>;

Grid records(std::string_view text, char delim = ',') {
  Grid out;
  auto st = parseCSV(text, static_cast<std::uint8_t>(delim), [&](CsvRecord& r) {
    out.push_back(r);
    return Ok();
  });
  EXPECT_TRUE(st);
  return out;
}

TEST(Csv, Records) {
  struct Case {
    const char* text;
    Grid want;
  } cases[] = {
      {"", {}},
      {"\r\n\r\nx\r\n", {{"x"}}},
      {"a\rb", {{"a"}, {"b"}}},
      {"a\r\nb\n\nc", {{"a"}, {"b"}, {"c"}}},
      {"\"a\"\"b\"", {{"a\"b"}}},
      {"\"a,b\",c", {{"a,b", "c"}}},
      {"\"ab\"c,d", {{"abc", "d"}}},
      {"a\"b,c", {{"a\"b", "c"}}},
      {"x,", {{"x", ""}}},
      {",\n", {{"", ""}}},
      {"\"abc", {{"abc"}}},
      {"\"line\none\",2\n", {{"line\none", "2"}}},
      {" a , b ", {{" a ", " b "}}},
      {"\xEF\xBB\xBF" "a,b", {{"a", "b"}}},
      {"caf\xC3\xA9,\xE2\x82\xAC", {{"caf\xC3\xA9", "\xE2\x82\xAC"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(records(c.text), c.want) << c.text;
}

TEST(Csv, Delimiter) {
  struct Case {
    const char* text;
    char want;
  } cases[] = {
      {"a,b;c;d\n", ';'}, {"a,b;c\n", ';'}, {"a,b\tc\n", '\t'}, {"abc\n", '\t'}, {"", '\t'},
      {"a,b,c\nx;y;z;w;v\n", ','}, {"\"a;b\",c\n", ';'}, {"a,b,c\r", ','},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseDelimiter(c.text), c.want) << c.text;
}

TEST(Csv, FileStem) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"data.csv", "data"}, {"/home/u/archive.tar.csv", "archive.tar"}, {".csv", ".csv"}, {"README", "README"},
      {"C:\\Users\\u\\Logins.CSV", "Logins"}, {"dir/sub/", "sub"}, {"..", "CSV"}, {".", "CSV"}, {"/", "CSV"},
      {"C:", "CSV"}, {"a\\b/c.x.csv", "c.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileStem(c.path), c.want) << c.path;
}

TEST(Csv, TextChoice) {
  auto text = [](std::string_view b) { return csvText(AsBytes(b)); };
  EXPECT_EQ(text("\xEF\xBB\xBF\xEF\xBB\xBF" "a"), "a");
  EXPECT_EQ(text("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(text(std::string_view("\xFF\xFE" "a\0,\0b\0", 8)), "a,b");
  EXPECT_EQ(text(std::string_view("\xFE\xFF\0a\0,\0b", 8)), "a,b");
  EXPECT_EQ(text("\xEF\xBB\xBF" "a\xFF"), "a\xEF\xBF\xBD");
}

class CsvFile : public ::testing::Test {
 protected:
  elvarin::testing::TempDir dir;
  Result<Workbook> read(const std::string& content, const std::string& name = "logins.csv") {
    std::string p = (dir / name).string();
    elvarin::testing::WriteFile(p, content);
    return ReadCSV(p);
  }
};

TEST_F(CsvFile, ReadsOneSheetNamedAfterTheFile) {
  auto wb = read("title;user\nmail;ann\n\nx;y;z\n", "My Logins.csv");
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->sheets.size(), 1u);
  const Sheet& s = wb->sheets[0];
  EXPECT_EQ(s.name, "My Logins");
  EXPECT_EQ(s.rows, (Grid{{"title", "user"}, {"mail", "ann"}, {"x", "y", "z"}}));
  EXPECT_EQ(s.ColCountAbs(), 3);
  EXPECT_EQ(wb->protection, Protection{});
  EXPECT_FALSE(wb->was_encrypted);
  auto empty = read("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->sheets.size(), 1u);
  EXPECT_TRUE(empty->sheets[0].rows.empty());
}

TEST_F(CsvFile, Limits) {
  std::string fields200(199, ',');
  auto ok = read(fields200 + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sheets[0].rows[0].size(), 200u);
  auto wide = read(fields200 + ",\n");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "The spreadsheet is too big for Elvarin: more than 200 columns.");

  std::string rows;
  for (int i = 0; i < 50000; ++i) rows += "r" + std::to_string(i) + "\n\n";
  auto many = read(rows);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->sheets[0].rows.size(), 50000u);
  auto more = read(rows + "one more\n");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().detail(), "more than 50000 rows");

  std::string long_field;
  for (int i = 0; i < 12000; ++i) long_field += "\xC3\xA9";
  auto cut = read("a," + long_field + "\n");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->sheets[0].rows[0][1].size(), 20000u);

  auto missing = ReadCSV((dir / "none.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorNumberOf(missing.error()), kErrNotFound);
}

TEST_F(CsvFile, Utf16) {
  std::string le("\xFF\xFE", 2);
  for (char c : std::string("a;b\nc;d\n")) {
    le.push_back(c);
    le.push_back('\0');
  }
  auto wb = read(le);
  ASSERT_TRUE(wb);
  EXPECT_EQ(wb->sheets[0].rows, (Grid{{"a", "b"}, {"c", "d"}}));
}

}  // namespace
}  // namespace elvarin::sheet
