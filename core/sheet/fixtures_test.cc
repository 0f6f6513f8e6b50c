// Files made by real producers: Microsoft Excel (the files in testdata/ that come with their
// licence), openpyxl, xlwt, LibreOffice and Gnumeric (testdata/generate.py).
#include <gtest/gtest.h>

#include "core/offcrypto/testkit/agile_writer.h"
#include "core/sheet/sheet.h"
#include "tests/support/temp_dir.h"

namespace elvarin::sheet {
namespace {

// The path is anchored at the source directory, so it does not depend on where the test is run.
std::string fixture(const std::string& name) { return ::elvarin::testing::SourceDir().string() + "/core/sheet/testdata/" + name; }

// Leaving the password out means none was given, while an empty text counts as a password;
// AgileEncryptedWorkbook expects a different error for each. The file's bytes go away on return,
// and the workbook's rows own their texts.
Result<Workbook> open(const std::string& name, std::optional<std::string_view> password = std::nullopt) {
  ELV_ASSIGN(SecretBytes bytes, ReadBytes(fixture(name)));
  return ParseWorkbookBytes(bytes.span(), password);
}

using Grid = std::vector<std::vector<std::string>>;

// Cycling through the alphabet makes a piece lost or doubled where two records meet show up as a
// mismatch. With a break after 2,072 characters, the next piece has to start at 2072 % 26 = 18,
// the letter s.
std::string longText(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(Fixtures, LoginsWorkbookFromEveryProducer) {
  struct Case {
    const char* file;
    const char* check_mark;  // BIFF5 has no character for U+2713 in its code page
  } cases[] = {
      {"openpyxl_logins.xlsx", "\xE2\x9C\x93"},
      {"lo_logins.xlsx", "\xE2\x9C\x93"},
      {"lo_logins_biff8.xls", "\xE2\x9C\x93"},
      // Its long text is a LABEL record of 2,072 characters and a CONTINUE record of 928.
      {"gnumeric_logins_biff5.xls", "?"},
  };
  // A failed ASSERT leaves the whole test, so the files after it are not tried; the trace names
  // the file at fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto wb = open(c.file);
    ASSERT_TRUE(wb) << wb.error().message();
    EXPECT_FALSE(wb->was_encrypted);
    EXPECT_EQ(wb->protection, Protection{});
    // Checked with ASSERT because the indexes 0 to 3 are used below.
    ASSERT_EQ(wb->sheets.size(), 4u);
    const Sheet& logins = wb->sheets[0];
    EXPECT_EQ(logins.name, "Logins");
    // Each row is padded to the seven columns of the header, and the blank row between the records
    // stays. Dates are expected as bare day numbers, such as 45306. The split literals end a hex
    // escape early: without the split, the c after \xAF would be read as another hex digit.
    Grid want = {
        {"Title", "URL", "Username", "Password", "Notes", "Count", "Created"},
        {"Example", "https://example.com", "alice", "p@ss,w\"rd", "line one\nline two", "3", "45306"},
        {"Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9", "https://xn--caf-dma.example", "bob",
         std::string("\xC3\x9F\xE2\x82\xAC") + c.check_mark, "", "2.5", ""},
        {"", "", "", "", "", "", ""},
        {"Long", "", "carol", "x", longText(3000), "-7", "36525"},
    };
    EXPECT_EQ(logins.rows, want);
    // The hidden sheet is read like the others.
    EXPECT_EQ(wb->sheets[1].name, "Hidden");
    EXPECT_EQ(wb->sheets[1].rows, (Grid{{"secret sheet", ""}, {"", "42"}}));
    // Merged cells: the value sits in the first cell; the grid starts at the first used cell.
    const Sheet& merged = wb->sheets[2];
    // Origins are 0-based, so 2 and 1 put the grid's first cell at B3.
    EXPECT_EQ(merged.origin_row, 2);
    EXPECT_EQ(merged.origin_col, 1);
    EXPECT_EQ(merged.rows, (Grid{{"Merged title", "", ""}, {"left", "", ""}, {"", "", "0.1"}}));
    // Cell takes absolute positions: row 2, column 1 less the origin is rows[0][0]. In the same
    // way the 0.1 at rows[2][2] is at absolute row 4, column 3.
    EXPECT_EQ(merged.Cell(2, 1), "Merged title");
    EXPECT_EQ(wb->sheets[3].name, "Empty");
    // A sheet without cells keeps its place in the list and simply has no rows.
    EXPECT_TRUE(wb->sheets[3].rows.empty());
  }
}

TEST(Fixtures, ProtectionFacts) {
  auto xlsx = open("openpyxl_protected.xlsx");
  ASSERT_TRUE(xlsx) << xlsx.error().message();
  // In order: workbook structure locked, one protected sheet part, no password to modify.
  EXPECT_EQ(xlsx->protection, (Protection{true, 1, false}));
  // Sheet protection only restricts editing, so the cells are read without a password.
  EXPECT_EQ(xlsx->sheets[0].rows, (Grid{{"locked"}}));

  auto xls = open("xlwt_strings.xls");
  ASSERT_TRUE(xls) << xls.error().message();
  EXPECT_EQ(xls->protection, (Protection{true, 1, false}));
}

// 400 strings of 48 characters take at least 19,200 bytes, more than the 8,224 that one BIFF8
// record can hold, so the table must run on into CONTINUE records.
TEST(Fixtures, SharedStringsOverContinueRecords) {
  auto wb = open("xlwt_strings.xls");
  ASSERT_TRUE(wb) << wb.error().message();
  const Sheet& s = wb->sheets[0];
  ASSERT_EQ(s.rows.size(), 400u);
  for (int i = 0; i < 400; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "row %03d ", i);
    std::string want = head;
    // Every third row repeats a Cyrillic letter, which needs 16-bit characters in the file, while
    // the other rows fit in 8 bits; the reader meets both widths in one table.
    for (int k = 0; k < 40; ++k) want += i % 3 == 0 ? "\xD0\xB6" : "x";
    ASSERT_EQ(s.Cell(i, 0), want) << i;
    double num = i * 1.5;
    // Multiples of 1.5 are exact in binary, so the comparison is too: row 2 gives 3 and the text
    // "3", row 3 gives 4.5 and the text "4.5".
    std::string n = num == static_cast<int>(num) ? std::to_string(static_cast<int>(num)) : std::to_string(static_cast<int>(num)) + ".5";
    ASSERT_EQ(s.Cell(i, 1), n) << i;
  }
}

TEST(Fixtures, ExcelFiles) {
  auto plain = open("plain.xls");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->sheets.size(), 1u);
  EXPECT_EQ(plain->sheets[0].name, "Sheet1");
  EXPECT_EQ(plain->sheets[0].rows, (Grid{{"lorem ipsum", "3"}}));

  // A password is supplied, yet the refusal must name the kind of encryption and not blame the
  // password.
  for (const char* name : {"rc4cryptoapi_password.xls", "xor_password_123456789012345.xls"}) {
    auto r = open(name, "Password1234_");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(ErrorNumberOf(r.error()), kErrUnsupportedEncryption) << name;
    EXPECT_EQ(r.error().detail(), "Excel 97\u20132003 (.xls) password encryption") << name;
  }

  // The encryption scheme is what gets reported here, not that the file is a Word document.
  auto docx = open("ecma376standard_password.docx", "Password1234_");
  ASSERT_FALSE(docx);
  EXPECT_EQ(ErrorNumberOf(docx.error()), kErrUnsupportedEncryption);
  EXPECT_EQ(docx.error().message(),
            "This spreadsheet is encrypted with Excel 2007 \"Standard\" encryption, which Elvarin can't open. "
            "Elvarin supports password-encrypted .xlsx files made by Excel 2010 or later.");
}

TEST(Fixtures, AgileEncryptedWorkbook) {
  // The decrypted twin is the reference for the comparison at the end, so it has to open first.
  auto decrypted = open("example_password_decrypted.xlsx");
  ASSERT_TRUE(decrypted) << decrypted.error().message();
  EXPECT_FALSE(decrypted->was_encrypted);

  auto none = open("example_password.xlsx");
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorNumberOf(none.error()), kErrNeedsPassword);
  // Only the final underscore is missing from the right password.
  auto wrong = open("example_password.xlsx", "Password1234");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ErrorNumberOf(wrong.error()), kErrWrongPassword);
  // An empty password is still an attempt: the error is wrong password, not needs password.
  auto empty = open("example_password.xlsx", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(ErrorNumberOf(empty.error()), kErrWrongPassword);

  auto wb = open("example_password.xlsx", "Password1234_");
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_TRUE(wb->was_encrypted);
  // The loop indexes both lists with one counter, so unequal lengths must stop the test here.
  ASSERT_EQ(wb->sheets.size(), decrypted->sheets.size());
  for (std::size_t i = 0; i < wb->sheets.size(); ++i) {
    EXPECT_EQ(wb->sheets[i].name, decrypted->sheets[i].name);
    EXPECT_EQ(wb->sheets[i].origin_row, decrypted->sheets[i].origin_row);
    EXPECT_EQ(wb->sheets[i].origin_col, decrypted->sheets[i].origin_col);
    EXPECT_EQ(wb->sheets[i].rows, decrypted->sheets[i].rows);
  }
  EXPECT_EQ(wb->protection, decrypted->protection);
}

TEST(Fixtures, CsvInThreeEncodings) {
  // The semicolon in the third field must not split it. The literal is broken before the 5, which
  // would otherwise be taken into the hex escape.
  Grid want = {{"name", "user", "password"},
               {"Caf\xC3\xA9", "\xC3\xA9l\xC3\xA8ve", "\xE2\x82\xAC" "5;x"},
               {"plain", "bob", "say \"hi\""}};
  for (const char* name : {"lo_utf8.csv", "lo_utf16.csv", "lo_cp1252.csv"}) {
    auto wb = ReadCSV(fixture(name));
    ASSERT_TRUE(wb) << name << ": " << wb.error().message();
    ASSERT_EQ(wb->sheets.size(), 1u);
    EXPECT_EQ(wb->sheets[0].rows, want) << name;
    // The sheet is named after the file without its four-character extension: lo_utf8.csv gives
    // lo_utf8.
    EXPECT_EQ(wb->sheets[0].name, std::string(name).substr(0, std::string(name).size() - 4));
  }
}

}  // namespace
}  // namespace elvarin::sheet

namespace elvarin::sheet {
namespace {

TEST(Encrypted, PackagesThatDecryptToSomethingElse) {
  auto plain = ReadBytes(fixture("lo_logins.xlsx"));
  ASSERT_TRUE(plain);
  Bytes xlsx(plain->begin(), plain->end());
  // A real workbook goes through first, to show that the test writer's packages open; the failures
  // below then come from what each case changes.
  auto wb = ParseWorkbookBytes(offcrypto::testkit::EncryptAgile(xlsx, "pw").file(), "pw");
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_TRUE(wb->was_encrypted);
  EXPECT_EQ(wb->sheets[0].Cell(1, 2), "alice");

  // The password is right and decryption succeeds, so the error is about the content: plain CSV
  // text inside a package is reported as damage.
  auto text = ParseWorkbookBytes(offcrypto::testkit::EncryptAgile(ToBytes("name,password\n"), "pw").file(), "pw");
  ASSERT_FALSE(text);
  EXPECT_EQ(ErrorNumberOf(text.error()), kErrDamaged);
  EXPECT_EQ(text.error().detail(), "decrypted content is not a workbook");

  // Only the hash name differs from the package that opened, and it must be refused as
  // unsupported, not as a wrong password.
  offcrypto::testkit::Options sha;
  sha.hash_name = "MD5";
  auto md5 = ParseWorkbookBytes(offcrypto::testkit::EncryptAgile(xlsx, "pw", sha).file(), "pw");
  ASSERT_FALSE(md5);
  EXPECT_EQ(ErrorNumberOf(md5.error()), kErrUnsupportedEncryption);
  EXPECT_EQ(md5.error().detail(), "hash algorithm");

  // A spin count of zero counts as damage, and the sentence carries the detail in brackets.
  offcrypto::testkit::Options spin;
  spin.spin = "0";
  auto zero = ParseWorkbookBytes(offcrypto::testkit::EncryptAgile(xlsx, "pw", spin).file(), "pw");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "The spreadsheet looks damaged and can't be read (spin count). Try opening it in Excel and saving it again.");
}

// Texts with characters that SpreadsheetML writes as _xHHHH_ escapes: XlsxWriter's shared
// strings (a carriage return as _x000D_, a typed escape as _x005F_x0041_), and LibreOffice's
// own writing of the same workbook (it reads the carriage return away).
TEST(Fixtures, EscapedCharacters) {
  // Escapes are decoded exactly once: the last text contains _x005F_ and _x000D_ as typed
  // characters, and a second pass would change them. In plain_x_y the _x is followed by no hex
  // digits, so it stays as it is.
  const Grid written = {{"note\r\nsecond line"}, {"typed _x0041_ here"}, {"bell\x07ring"}, {"tab\there"},
                        {"plain_x_y"}, {"two _x005F_ escapes _x000D_"}};
  Grid by_libreoffice = written;
  by_libreoffice[0][0] = "note\nsecond line";
  // Both pairs deduce to the same type, a const char* and a Grid, as the braced list requires; the
  // const of written is dropped by the copy.
  for (const auto& [file, want] : {std::pair{"xlsxwriter_escapes.xlsx", written}, std::pair{"lo_escapes.xlsx", by_libreoffice}}) {
    auto wb = open(file);
    ASSERT_TRUE(wb) << file << ": " << wb.error().message();
    EXPECT_EQ(wb->sheets[0].rows, want) << file;
  }
}

}  // namespace
}  // namespace elvarin::sheet
