/*
 * Checks the CSV reader from its pieces up to whole files. The record parser runs against fixed
 * cases and a reference reader, the choices of delimiter, sheet name and encoding are tested on
 * their own, and the CsvFile fixture then sends files through ReadCSV. The limits of 200 columns,
 * 50000 rows and 10000 characters are written out as numbers in many expectations, so changing a
 * limit means changing these tests too.
 */
#include "core/sheet/csv.h"

#include <gtest/gtest.h>

#include <random>

#include "core/sheet/file_buffer.h"
#include "core/sheet/sheet.h"
#include "core/sheet/testkit/csv_reference.h"
#include "tests/support/temp_dir.h"

namespace elvarin::sheet {
namespace {

using Grid = std::vector<std::vector<std::string>>;

// Collects the records of a text that is expected to parse without error; no column limit is set.
Grid records(std::string_view text, char delim = ',') {
  Grid out;
  auto st = parseCSV(text, static_cast<std::uint8_t>(delim), [&](CsvRecord& r) {
    // Must copy: parseCSV wipes and clears the record as soon as the callback returns.
    out.push_back(r);
    return Ok();
  });
  EXPECT_TRUE(st);
  return out;
}

// Blank lines give no record, while a trailing delimiter gives one more empty field: "x," ends
// just after the delimiter, and the end of the text then closes an empty second field. Text after
// a closing quote joins the field, so "ab"c reads as abc, and a quote inside an unquoted field is
// an ordinary character. A quoted field left open at the end is still delivered.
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

// Views handed out in place, doubled quotes undone by moving bytes down, runs taken at once:
// none of it may differ from one step of the table per byte.
TEST(Csv, SameRecordsAsTheTableByteByByte) {
  std::vector<std::string> texts = {
      "\"a\"\"b\",\"c\"\"\"\"d\",e\n",            // several fields of one record with doubled quotes
      "\"\"\"\",x\r\n\"q\"tail,\"\"\n",             // a lone quote; text after the closing quote
      "plain,\"x\"\"y\"z\"\"w\",\"line\r\nbreak\",last", // moved bytes followed by a view
      "\"unterminated, \"\"still\r\n",
      "a\"b\"\"c,\"\"\"\"\"\"\r\r\n\n,\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF\"x\",y",                 // only one mark is skipped
      std::string(20, '"') + "," + std::string(21, '"'),
      "one long unquoted field that runs past several words;and;more\n;\n",
  };
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  // The quote is listed twice to make quoted fields and doubled quotes more frequent. The last two
  // bytes may appear apart, which is fine because the parser works on bytes and does not check
  // UTF-8.
  const char alphabet[] = {'a', 'b', ',', ';', '\t', '"', '"', '\r', '\n', ' ', '\xC3', '\xA9'};
  for (int i = 0; i < 400; ++i) {
    std::string t(rng() % 64, ' ');
    for (char& c : t) c = alphabet[rng() % sizeof alphabet];
    texts.push_back(std::move(t));
  }
  for (const std::string& t : texts) {
    for (char delim : {',', ';', '\t'}) {
      Grid want = testkit::ReferenceRecords(t, static_cast<std::uint8_t>(delim));
      EXPECT_EQ(records(t, delim), want) << t;
      // The in-place parser rewrites its input, so each delimiter needs a fresh copy of t.
      std::string copy = t;
      Grid in_place;
      auto st = parseCSVInPlace(std::span<char>(copy.data(), copy.size()), static_cast<std::uint8_t>(delim),
                                [&](CsvFields f) {
                                  // The strings are made inside the callback because the span of
                                  // fields covers a vector that is cleared after it returns, even
                                  // though the text under the views lives on.
                                  in_place.emplace_back(f.begin(), f.end());
                                  return Ok();
                                });
      ASSERT_TRUE(st);
      EXPECT_EQ(in_place, want) << t;
    }
  }
}

// Only the text up to the first LF counts, or all of it when there is none. A tie goes to the
// later of comma, semicolon and tab: "a,b;c" has one comma and one semicolon and gives the
// semicolon, and "abc" has none of the three and gives the tab. Quotes are not looked at, so the
// semicolon inside "a;b" counts as well.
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

// Both slashes separate on every platform, and only the last extension is cut. A leading dot does
// not start an extension, so ".csv" stays whole. When nothing usable is left, as for "C:" or "..",
// the name falls back to CSV.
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
  // The explicit length of 8, a two-byte mark and three two-byte units, is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(text(std::string_view("\xFF\xFE" "a\0,\0b\0", 8)), "a,b");
  EXPECT_EQ(text(std::string_view("\xFE\xFF\0a\0,\0b", 8)), "a,b");
  // The bad byte makes the text invalid UTF-8, yet the mark still selects the UTF-8 decoder, so
  // 0xFF becomes a replacement character and not a Windows-1252 letter.
  EXPECT_EQ(text("\xEF\xBB\xBF" "a\xFF"), "a\xEF\xBF\xBD");
}

// Text that is not UTF-8 is decoded a stretch at a time; wherever the stretches end, the text
// must be the one that decoding the whole gives.
TEST(Csv, DecodingInStretchesGivesTheWholeText) {
  // Writes the units exactly as given, which lets unpaired surrogates into the bytes.
  auto utf16 = [](std::string_view bom, std::initializer_list<std::uint16_t> units, bool little) {
    std::string out(bom);
    for (std::uint16_t u : units) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out.push_back(little ? lo : hi);
      out.push_back(little ? hi : lo);
    }
    return out;
  };
  // Pairs, a high surrogate before a pair, lone low and high surrogates, a high one at the end.
  const std::initializer_list<std::uint16_t> units = {'a', 0xD83D, 0xDE00, 0xD83D, 0xD83D, 0xDE00, 0xDC00, ',',
                                                      0xD800, 'b', 0xD83D, 0xDE00, 0xD83D, 0xDE00, 0xDBFF};
  // Covers all four decoders. The UTF-8 text mixes whole characters with cut-off sequences, an
  // encoded surrogate and a lone lead byte at its end.
  const std::string texts[] = {
      utf16("\xFF\xFE", units, true),
      utf16("\xFF\xFE", units, true) + "x",  // an odd byte at the end
      utf16("\xFE\xFF", units, false),
      utf16("\xFE\xFF", units, false) + "y",
      "\xEF\xBB\xBF" "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82,\xF0\x9F\x98\xFF\xC3\xC3\xA9\xED\xA0\x80z\xE2",
      "caf\xE9,\x80\x81\x8D\x9F\xFF\n\"\x93q\x94\"",
  };
  for (const std::string& t : texts) {
    const std::string want = csvText(AsBytes(t));
    // Odd sizes are rounded down to even ones, and the largest takes each text in one go. With a
    // stretch of 2, the one starting at the unpaired 0xD83D grows to 6 bytes, because it may not
    // end after a high surrogate and two of them stand in a row before 0xDE00.
    for (std::size_t stretch : {2, 3, 4, 5, 6, 7, 1 << 20}) {
      FileBuffer out;
      decodeCsvText(t, out, stretch);
      EXPECT_TRUE(out.view() == want) << "stretch " << stretch << ": " << ::testing::PrintToString(t);
    }
  }
}

// Writes the content to a file in a temporary directory and reads it with ReadCSV, so the file
// name given here decides the sheet's name.
class CsvFile : public ::testing::Test {
 protected:
  elvarin::testing::TempDir dir;
  Result<Workbook> read(const std::string& content, const std::string& name = "logins.csv") {
    std::string p = (dir / name).string();
    elvarin::testing::WriteFile(p, content);
    return ReadCSV(p);
  }
};

// The blank line adds no row, and rows keep their own lengths: the column count of 3 comes from
// the last row alone.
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
  // An empty file is not an error; it gives one sheet without rows.
  auto empty = read("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->sheets.size(), 1u);
  EXPECT_TRUE(empty->sheets[0].rows.empty());
}

TEST_F(CsvFile, Limits) {
  // 199 commas separate 200 empty fields, exactly the limit; the one comma more below makes 201.
  std::string fields200(199, ',');
  auto ok = read(fields200 + "\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sheets[0].rows[0].size(), 200u);
  auto wide = read(fields200 + ",\n");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "The spreadsheet is too big for Elvarin: more than 200 columns.");

  std::string rows;
  // Each row is followed by a blank line, which shows that the limit counts records and not line
  // breaks.
  for (int i = 0; i < 50000; ++i) rows += "r" + std::to_string(i) + "\n\n";
  auto many = read(rows);
  ASSERT_TRUE(many) << many.error().message();
  EXPECT_EQ(many->sheets[0].rows.size(), 50000u);
  auto more = read(rows + "one more\n");
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().detail(), "more than 50000 rows");

  std::string long_field;
  // 12000 characters of two bytes each are cut to 10000, hence the 20000 bytes expected below.
  for (int i = 0; i < 12000; ++i) long_field += "\xC3\xA9";
  auto cut = read("a," + long_field + "\n");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->sheets[0].rows[0][1].size(), 20000u);

  auto missing = ReadCSV((dir / "none.csv").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorNumberOf(missing.error()), kErrNotFound);
}

// The delimiter can only be chosen after decoding, since the raw bytes have a zero after each
// character.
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

// Every way the text is chosen, through the whole reader: the fields are then found in the
// file's own bytes or in the decoded text.
TEST_F(CsvFile, Encodings) {
  auto utf16 = [](std::string_view bom, std::u16string_view units, bool little) {
    std::string out(bom);
    for (char16_t u : units) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out.push_back(little ? lo : hi);
      out.push_back(little ? hi : lo);
    }
    return out;
  };
  // The doubled quotes in the UTF-8, UTF-16LE and Windows-1252 cases make the parser move bytes
  // down both in the file's own buffer and in the decoded one. The curly quotes from 0x93 and 0x94
  // are ordinary text to it.
  struct Case {
    const char* what;
    std::string bytes;
    Grid want;
  } cases[] = {
      {"UTF-8", "a,caf\xC3\xA9\n\"x\"\"y\",z\n", {{"a", "caf\xC3\xA9"}, {"x\"y", "z"}}},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" "a;b\n", {{"a", "b"}}},
      {"UTF-8 with two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "a;b", {{"a", "b"}}},
      {"UTF-8 mark, then a bad byte", "\xEF\xBB\xBF" "a,\xFF\n", {{"a", "\xEF\xBF\xBD"}}},
      {"UTF-16LE", utf16("\xFF\xFE", u"\"a\"\"\u00E9\",\U0001F600\r\nb,c", true),
       {{"a\"\xC3\xA9", "\xF0\x9F\x98\x80"}, {"b", "c"}}},
      {"UTF-16BE", utf16("\xFE\xFF", u"x\ty\n\"1\n2\"\t\u20AC", false), {{"x", "y"}, {"1\n2", "\xE2\x82\xAC"}}},
      {"Windows-1252", "caf\xE9,\x80\n\"q\"\"\xE9\",\"\x93x\x94\"\n", {{"caf\xC3\xA9", "\xE2\x82\xAC"}, {"q\"\xC3\xA9", "\xE2\x80\x9Cx\xE2\x80\x9D"}}},
  };
  for (const Case& c : cases) {
    auto wb = read(c.bytes);
    ASSERT_TRUE(wb) << c.what << ": " << wb.error().message();
    EXPECT_EQ(wb->sheets[0].rows, c.want) << c.what;
  }
}

TEST_F(CsvFile, LimitsAtTheirBoundaries) {
  // A file of exactly the size limit is read to its last byte; one byte more is refused.
  const std::string head = "a,b\n", tail = "\nz,caf\xC3\xA9";
  // The row of x takes up whatever head and tail leave of kMaxFileBytes. The tail ends in a
  // two-byte character without a line break, so losing even the last byte would show in the third
  // row.
  std::string full = head + std::string(kMaxFileBytes - head.size() - tail.size(), 'x') + tail;
  auto exact = read(full);
  ASSERT_TRUE(exact) << exact.error().message();
  ASSERT_EQ(exact->sheets[0].rows.size(), 3u);
  EXPECT_EQ(exact->sheets[0].rows[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(exact->sheets[0].rows[1], (std::vector<std::string>{std::string(kMaxCellChars, 'x')}));
  EXPECT_EQ(exact->sheets[0].rows[2], (std::vector<std::string>{"z", "caf\xC3\xA9"}));
  auto over = read(full + "\n");
  ASSERT_FALSE(over);
  EXPECT_EQ(ErrorNumberOf(over.error()), kErrTooLarge);

  // Characters, not bytes, are counted, whether the field is quoted or not.
  std::string e(2, '\0');
  e[0] = '\xC3';
  e[1] = '\xA9';
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // A cut never splits a character: after 10000 y the two-byte one is dropped whole, while after
  // 9999 it still fits. In the quoted case 10001 doubled quotes first shrink to 10001 single ones
  // and are then cut to 10000, so the limit applies to the field's final text.
  struct Case {
    std::string field;
    std::string want;
  } fields[] = {
      {times(e, 10000), times(e, 10000)},
      {times(e, 10001), times(e, 10000)},
      {std::string(9999, 'y') + e, std::string(9999, 'y') + e},
      {std::string(10000, 'y') + e, std::string(10000, 'y')},
      {"\"" + times("\"\"", 10001) + "\"", std::string(10000, '"')},
  };
  for (const Case& c : fields) {
    // The short fields on either side show that a cut leaves its neighbours in place.
    auto wb = read("a," + c.field + ",b\n");
    ASSERT_TRUE(wb);
    ASSERT_EQ(wb->sheets[0].rows.size(), 1u);
    ASSERT_EQ(wb->sheets[0].rows[0].size(), 3u);
    EXPECT_EQ(wb->sheets[0].rows[0][1], c.want);
    EXPECT_EQ(wb->sheets[0].rows[0][2], "b");
  }

  // The row and column limits also hold when the last record has no line break and for a
  // wide record that comes after the last allowed row.
  std::string rows;
  for (int i = 0; i < 50000; ++i) rows += "r,s\r\n";
  // Dropping the final CR LF leaves record 50000 to be closed by the end of the text.
  auto ok = read(rows.substr(0, rows.size() - 2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sheets[0].rows.size(), 50000u);
  // 200 commas make 201 fields in what would be row 50001. The column error wins because the
  // parser fails on the extra field before the callback that counts rows is reached.
  auto wide_last = read(rows + std::string(200, ','));
  ASSERT_FALSE(wide_last);
  EXPECT_EQ(wide_last.error().detail(), "more than 200 columns");
  auto one_more = read(rows + "x");
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().detail(), "more than 50000 rows");
}

}  // namespace
}  // namespace elvarin::sheet
