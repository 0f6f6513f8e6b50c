/*
 * Pins the exact results of the text, path, login-host and time functions with Google Test. Path
 * cases sit in tables of input and wanted output, and the path is streamed into each check so that
 * a failure names its row. The time test formats what it has parsed, so one comparison covers both
 * directions.
 */
#include "app/helpers.h"

#include <gtest/gtest.h>

namespace elvarin::app {
namespace {

TEST(Helpers, LowerUsesFullCaseMappingWithoutLanguageRules) {
  EXPECT_EQ(lower("Hello WORLD 123"), "hello world 123");
  EXPECT_EQ(lower("ÄÖÜ ÉCOLE"), "äöü école");
  // Full mapping: capital I with dot above lowers to i + combining dot; no Turkish dotless i.
  EXPECT_EQ(lower("\u0130"), "i\u0307");
  EXPECT_EQ(lower("I"), "i");
  // Sigma depends on its place: the last letter of the word becomes ς and the others σ, which a
  // letter-by-letter table would miss.
  EXPECT_EQ(lower("ΣΊΣΥΦΟΣ"), "σίσυφος");
}

TEST(Helpers, FileName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\Users\\ann\\Documents\\logins.csv", "logins.csv"},
      {"/home/ann/export.json", "export.json"},
      {"C:\\Users\\ann\\", "ann"},
      {"logins.csv", "logins.csv"},
      {"", ""},
      {"\\", "\\"},
      {"C:\\dir\\..", "C:\\dir\\.."},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(fileName(c.path), c.want) << c.path;
}

TEST(Helpers, Extension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\a\\backup.2024.XLSX", "XLSX"}, {"C:\\a.b\\.csv", ""}, {"name.", ""},
      {"C:\\dir.d\\noext", ""},            {"report.csv", "csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension(c.path), c.want) << c.path;
}

TEST(Helpers, PrimarySite) {
  // The first entry is refused by the parser, so the second supplies the host, decoded from its
  // "xn--" form.
  EXPECT_EQ(primarySite({"not a site", "https://xn--bcher-kva.example/x"}), "bücher.example");
  EXPECT_EQ(primarySite({"intranet", "also words"}), "intranet");
  EXPECT_EQ(primarySite({}), "");
}

}  // namespace
}  // namespace elvarin::app

namespace elvarin::app {
namespace {

TEST(Helpers, RFC3339) {
  using namespace std::chrono;
  auto t = ParseRFC3339("2026-03-01T09:05:07Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2026-03-01T09:05:07Z");
  auto off = ParseRFC3339("2026-03-01T10:05:07.25+01:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(FormatRFC3339(*off), "2026-03-01T09:05:07Z");
  // After the first two, each text breaks one rule: a day February lacks, a space for the T, no
  // zone, trailing text, hour 24.
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-03-01 09:05:07Z", "2026-03-01T09:05:07",
                          "2026-03-01T09:05:07Zx", "2026-03-01T24:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace elvarin::app
