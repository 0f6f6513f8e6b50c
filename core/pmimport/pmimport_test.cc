// Opening export files, telling their kinds apart, the CSV table, the item builder, groups, skip
// sentences and duplicates.
#include "core/pmimport/pmimport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/pmimport/internal.h"
#include "core/pmimport/test_zip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace elvarin::pmimport {
namespace {

using elvarin::testing::DataDir;
using elvarin::testing::SourceDir;
using elvarin::testing::WriteFile;

Result<ExportResult> parseText(std::string_view text) { return Parse(AsBytes(text)); }

int kindOf(const Result<ExportResult>& r) { return r ? -1 : ExportErrorKindOf(r.error()); }

std::string path(const std::string& name) { return (DataDir() / name).string(); }

constexpr char kBitwardenHeader[] = "name,login_uri,login_password\n";

TEST(ReadFile, RefusesWhatIsNoReadableFile) {
  EXPECT_EQ(kindOf(ReadFile(path("missing.json"))), kErrNotFound);
  EXPECT_EQ(kindOf(ReadFile(path("missing/inside.json"))), kErrNotFound);
  std::filesystem::create_directory(DataDir() / "folder.json");
  EXPECT_EQ(kindOf(ReadFile(path("folder.json"))), kErrNotAFile);
  // A pipe is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(path("pipe.csv").c_str(), 0600), 0);
  EXPECT_EQ(kindOf(ReadFile(path("pipe.csv"))), kErrNotAFile);
}

// A file whose mode forbids reading it is refused with its own sentence. Root reads every file,
// so the read is made as an ordinary user, in a folder that user can reach; the same file, once
// readable, reads, so the refusal comes from the file's mode.
TEST(ReadFile, RefusesAFileItMayNotRead) {
  elvarin::testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string locked = (dir / "locked.csv").string();
  WriteFile(locked, std::string(kBitwardenHeader) + "Site,site.example,pw\n");
  auto r = elvarin::testing::ReadLockedAndOpen(locked, [&] {
    auto read = ReadFile(locked);
    if (!read) return std::to_string(kindOf(read)) + " " + read.error().message();
    return std::to_string(read->items.size()) + " items";
  });
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.locked, std::to_string(kErrAccess) +
                          " Elvarin isn’t allowed to read that file. Check that you can open it yourself, then try "
                          "again.");
  EXPECT_EQ(r.open, "1 items");
}

TEST(ReadFile, RefusesA1PIFByItsNameUnlessItIsAnArchive) {
  WriteFile(DataDir() / "old.1PIF", std::string(kBitwardenHeader) + "a,b.example,c\n");
  EXPECT_EQ(kindOf(ReadFile(path("old.1PIF"))), kErr1PIF);
  WriteFile(DataDir() / "archive.1pif",
            testing::zipBytes({testing::stored("export.data", R"({"accounts":[]})")}));
  auto r = ReadFile(path("archive.1pif"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->format, k1PasswordPUX);
  // The separator of 1PIF items within the first 64 KiB, whatever the name.
  WriteFile(DataDir() / "data.txt", "{}\n***5642bee8-a5ff-11dc-8314-0800200c9a66***\n");
  EXPECT_EQ(kindOf(ReadFile(path("data.txt"))), kErr1PIF);
  WriteFile(DataDir() / "late.csv", std::string(kBitwardenHeader) + std::string(65536, ' ') +
                                        "\n***5642bee8-a5ff-11dc-8314-0800200c9a66***\n");
  EXPECT_TRUE(ReadFile(path("late.csv")));
}

TEST(ReadFile, ReadsUpToOneHundredMebibytes) {
  // A Bitwarden CSV whose last record runs to exactly the limit (a sparse file: the rest reads
  // as zero bytes, which are text after the first 8 KiB), then one byte more.
  auto make = [](const std::string& name, std::uint64_t size) {
    std::string head = "name,login_uri,login_password,reprompt\nSite,site.example,pw,0\n" + std::string(9000, '\n') +
                       "Last,last.example,pw,";
    WriteFile(DataDir() / name, head);
    ASSERT_EQ(::truncate(path(name).c_str(), static_cast<off_t>(size)), 0);
  };
  make("limit.csv", kMaxFileBytes);
  auto r = ReadFile(path("limit.csv"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].title, "Last");  // the zero bytes went into a column no login reads
  make("over.csv", kMaxFileBytes + 1);
  auto over = ReadFile(path("over.csv"));
  ASSERT_EQ(kindOf(over), kErrTooLarge);
  EXPECT_EQ(over.error().message(),
            "This file is too large for Elvarin to read (the limit is 100 MB). Please check that you chose the "
            "file you exported.");
}

TEST(Parse, TellsSpreadsheetsApart) {
  auto xls = ReadFile((SourceDir() / "core/sheet/testdata/lo_logins_biff8.xls").string());
  EXPECT_EQ(kindOf(xls), kErrSpreadsheet);
  EXPECT_EQ(xls.error().message(),
            "This looks like a spreadsheet, not an export from Bitwarden or 1Password. To bring in logins from a "
            "spreadsheet, close this window and choose “Import from a spreadsheet” instead.");
  EXPECT_EQ(kindOf(ReadFile((SourceDir() / "core/sheet/testdata/lo_logins.xlsx").string())), kErrSpreadsheet);
}

TEST(Parse, SniffsJSONAndCSV) {
  struct Case {
    std::string text;
    int kind;             // -1: read
    std::string format;   // when read
  } cases[] = {
      {R"({"encrypted": true, "passwordProtected": true, "items": []})", kErrBitwardenPassword, ""},
      {R"({"passwordProtected": true})", kErrBitwardenPassword, ""},
      {R"({"encrypted": true, "items": []})", kErrBitwardenEncrypted, ""},
      {R"({"encrypted": "true", "items": []})", -1, std::string(kBitwardenJSON)},
      {R"({"encrypted": false, "folders": []})", -1, std::string(kBitwardenJSON)},
      {"\xEF\xBB\xBF \r\n\t{\"collections\": null}", -1, std::string(kBitwardenJSON)},
      {R"({"accounts": []})", -1, std::string(k1PasswordPUX)},
      {R"({"vaults": []})", kErrUnknownContent, ""},
      {R"([{"items": []}])", kErrUnknownContent, ""},
      {R"({"items": [})", kErrUnknownContent, ""},
      {R"({"items": []} {})", kErrUnknownContent, ""},
      {"name,login_uri,login_password\n", -1, std::string(kBitwardenCSV)},
      {" LOGIN_PASSWORD ,Name,Login_URI\n", -1, std::string(kBitwardenCSV)},
      {"Title,Password,Login URL\n", -1, std::string(k1PasswordCSV)},
      {"title,password,websites\n", -1, std::string(k1PasswordCSV)},
      {"title,password\n", kErrUnknownContent, ""},
      {"", kErrUnknownContent, ""},
      {std::string("name,login_uri,login_password\n") + '\0' + "\n", kErrUnknownContent, ""},
  };
  for (const auto& c : cases) {
    auto r = parseText(c.text);
    EXPECT_EQ(kindOf(r), c.kind) << c.text;
    if (r) {
      EXPECT_EQ(r->format, c.format) << c.text;
    }
  }
  auto binary = parseText(std::string("title,password,url\n") + '\0');
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().detail(), "binary");
  EXPECT_EQ(parseText("title,password\n").error().detail(), "csv header");
  EXPECT_EQ(parseText(R"({"x":1})").error().detail(), "json without items or accounts");
  // A zero byte after the first 8 KiB is only text.
  EXPECT_TRUE(parseText(std::string("title,password,url\n") + std::string(8200, ' ') + '\0'));
}

TEST(Parse, RefusesJSONNestedTooDeeply) {
  std::string deep = R"({"items": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(kindOf(parseText(deep)), kErrUnknownContent);
  std::string inItem = R"({"items": [{"type": 1, "name": "a", "x": )" + std::string(300, '[') +
                       std::string(300, ']') + "}]}";
  EXPECT_EQ(kindOf(parseText(inItem)), kErrUnknownContent);
}

TEST(ReadCSV, HandlesQuotesLinesAndEncodings) {
  auto t = readCSV("\xEF\xBB\xBF Name ,Notes\r\n\r\n\"a \"\"b\"\"\",\"line\r\nnext\"\nx\"y,lone\rcr\n\"open \"quote\" text\",z\n  ,  \n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->labels, (std::vector<std::string>{"Name", "Notes"}));
  EXPECT_EQ(t->header, (std::vector<std::string>{"name", "notes"}));
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->rows[0], (std::vector<std::string>{"a \"b\"", "line\nnext"}));
  EXPECT_EQ(t->rows[1], (std::vector<std::string>{"x\"y", "lone\rcr"}));
  EXPECT_EQ(t->rows[2], (std::vector<std::string>{"open \"quote\" text", "z"}));

  auto latin = readCSV("name,login_uri,login_password\nCaf\xE9,x,y\n");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->rows[0][0], "Caf\xC3\xA9");
  auto utf16 = readCSV(std::string("\xFF\xFE" "a\0,\0b\0\n\0", 10));
  ASSERT_TRUE(utf16);
  EXPECT_EQ(utf16->header, (std::vector<std::string>{"a", "b"}));
  auto unclosed = readCSV("a,b\n\"never closed,\nstill\n");
  ASSERT_TRUE(unclosed);
  EXPECT_EQ(unclosed->rows[0], (std::vector<std::string>{"never closed,\nstill\n"}));
}

TEST(ReadCSV, KeepsAtMostOneHundredThousandRecords) {
  std::string text = "title,password,url\n";
  for (int i = 0; i < 100000; ++i) text += "t" + std::to_string(i) + ",p,u\n\n ,\t\n";
  auto r = parseText(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->items.size(), 100000u);
  text += "one,more,row\n";
  auto over = parseText(text);
  ASSERT_EQ(kindOf(over), kErrTooManyItems);
  EXPECT_EQ(over.error().message(),
            "This file has more than 100000 items, which is more than Elvarin can import at once.");
}

TEST(Builder, CountsKeptAndSkippedItemsUpToTheLimit) {
  builder b(kBitwardenJSON, "folder");
  for (std::int64_t i = 0; i < kMaxItems - 1; ++i) ASSERT_TRUE(b.skip(kSkipCard));
  Item last;
  last.title = "last";
  ASSERT_TRUE(b.add(std::move(last)));
  auto over = b.skip(kSkipTrashed);
  ASSERT_FALSE(over);
  EXPECT_EQ(ExportErrorKindOf(over.error()), kErrTooManyItems);
  auto res = b.take();
  ASSERT_EQ(res.items.size(), 1u);
  EXPECT_EQ(res.items[0].id, "export100000");
  EXPECT_EQ(res.items[0].row, 100000);
}

TEST(Builder, CleansItemsAndAppliesTheSizeLimits) {
  builder b(k1PasswordCSV, "vault");
  auto add = [&](Item item) { ASSERT_TRUE(b.add(std::move(item))); };

  Item wide;  // 300 two-byte letters: 250 are kept
  for (int i = 0; i < 300; ++i) wide.title += "\xC3\xA9";
  wide.password = "x";
  add(std::move(wide));
  Item edge;  // 499 letters and a two-byte letter across byte 500
  edge.title = std::string(499, 'a') + "\xC3\xA9";
  edge.password = "x";
  add(std::move(edge));
  Item sites;
  for (int i = 1; i <= 25; ++i) sites.websites.push_back("s" + std::to_string(i) + ".example");
  add(std::move(sites));
  Item extraOnly;
  addExtra(extraOnly, "Tags", " a, b ");
  add(std::move(extraOnly));
  Item nothing;
  nothing.notes = " \n\t";
  add(std::move(nothing));
  Item longPassword;
  longPassword.title = "p";
  longPassword.password = std::string(10001, 'p');
  add(std::move(longPassword));
  Item longNotes;  // 49,990 bytes of notes and a TOTP line: over 50,000 in the entry
  longNotes.title = "n";
  longNotes.notes = std::string(49990, 'n');
  setTOTP(longNotes, std::string(20, 'K'));
  add(std::move(longNotes));
  Item fits;
  fits.title = "fits";
  fits.password = std::string(10000, 'p');
  fits.username = std::string(1000, 'u');
  fits.notes = std::string(50000, 'n') + " \r\n";
  fits.group = "  Home\tand\nfamily\x7F ";
  add(std::move(fits));
  Item longUser;
  longUser.title = "u";
  longUser.username = std::string(1001, 'u');
  add(std::move(longUser));
  Item longGroup;
  longGroup.title = "g";
  longGroup.group = std::string(49, 'g') + " " + std::string(10, 'h');
  add(std::move(longGroup));

  auto res = b.take();
  ASSERT_EQ(res.items.size(), 6u);
  EXPECT_EQ(res.items[0].title.size(), 500u);
  EXPECT_EQ(res.items[1].title, std::string(499, 'a'));
  EXPECT_EQ(res.items[2].websites.size(), 20u);
  ASSERT_EQ(res.items[2].extras.size(), 1u);
  EXPECT_EQ(res.items[2].extras[0].label, "More websites");
  EXPECT_EQ(res.items[2].extras[0].value, "s21.example s22.example s23.example s24.example s25.example");
  EXPECT_EQ(res.items[3].extras[0].value, "a, b");
  EXPECT_EQ(res.items[4].notes, std::string(50000, 'n'));
  EXPECT_EQ(res.items[4].group, "Home and family");
  EXPECT_EQ(res.items[5].group, std::string(49, 'g'));  // cut at 50 characters, then trimmed
  EXPECT_EQ(res.SkipCount(kSkipEmpty), 1);
  EXPECT_EQ(res.SkipCount(kSkipTooLong), 3);
  // Numbers count the skipped items too.
  EXPECT_EQ(res.items[4].id, "export8");
  EXPECT_EQ(res.items[4].row, 8);
}

TEST(Helpers, ExtrasWebsitesTOTPAndTruth) {
  Item item;
  addExtra(item, "  ", " value ");
  addExtra(item, "Label", "   ");
  addWebsite(item, " a.example ");
  addWebsite(item, "a.example");
  addWebsite(item, "A.example");
  addWebsite(item, "");
  setTOTP(item, "  ");
  EXPECT_FALSE(item.has_totp);
  setTOTP(item, " otpauth://x ");
  EXPECT_TRUE(item.has_totp);
  ASSERT_EQ(item.extras.size(), 2u);
  EXPECT_EQ(item.extras[0].label, "Detail");
  EXPECT_EQ(item.extras[1].label, "One-time code key (TOTP)");
  EXPECT_EQ(item.extras[1].value, "otpauth://x");
  EXPECT_EQ(item.websites, (std::vector<std::string>{"a.example", "A.example"}));
  for (auto t : {"1", " Y ", "yes", "TRUE"}) EXPECT_TRUE(isTrue(t)) << t;
  for (auto t : {"0", "no", "", "on"}) EXPECT_FALSE(isTrue(t)) << t;
  EXPECT_EQ(clipBytes("short", 500), "short");
  EXPECT_EQ(item.String(), "Item{Credential{id: \"\", row: 0, ...}, group: \"\"}");
}

TEST(ExportResult, SortsGroupsByLowerCasedName) {
  ExportResult res;
  for (auto g : {"beta", "Alpha", "alpha", "", "beta"}) {
    Item i;
    i.group = g;
    res.items.push_back(std::move(i));
  }
  EXPECT_EQ(res.Groups(), (std::vector<Group>{{"Alpha", 1}, {"alpha", 1}, {"beta", 2}}));
}

TEST(ExportResult, ExplainsWhatWasLeftOut) {
  ExportResult res;
  EXPECT_TRUE(res.SkipSentences().empty());
  res.skipped[kSkipCard] = 1;
  EXPECT_EQ(res.SkipSentences(),
            std::vector<std::string>{"Elvarin keeps only logins and notes, so 1 payment card was left out."});
  res.skipped[kSkipCard] = 2;
  res.skipped[kSkipIdentity] = 1;
  res.skipped[kSkipArchived] = 3;
  EXPECT_EQ(res.SkipSentences(),
            (std::vector<std::string>{
                "Elvarin keeps only logins and notes, so 2 payment cards and 1 identity were left out.",
                "3 items were left out because they’re in 1Password’s Archive."}));
  res.skipped.fill(1);
  res.skipped[kSkipOther] = 4;
  EXPECT_EQ(res.SkipSentences(),
            (std::vector<std::string>{
                "Elvarin keeps only logins and notes, so 1 payment card, 1 identity, 1 document, 1 bank account, 1 "
                "passport or other ID, 1 SSH key, 1 crypto wallet and 4 other items were left out.",
                "1 item was left out because it’s in 1Password’s Archive.",
                "1 item was left out because it’s in the Trash.",
                "1 item was left out because it’s empty.",
                "1 item was left out because it’s too long for Elvarin (for example, notes over 50,000 characters)."}));
  EXPECT_EQ(res.Skipped(), 15);
  EXPECT_EQ(res.String(), "Result{, 0 items, 15 skipped}");
}

TEST(ExportError, HasOneSentencePerKind) {
  EXPECT_EQ(ExportError(kErrNotFound).message(),
            "Elvarin can’t find that file. It may have been moved, renamed or deleted. Please choose it again.");
  EXPECT_EQ(ExportError(kErrDamaged, "Bitwarden").message(),
            "This Bitwarden export looks damaged, so Elvarin can’t read it. Please export your logins from "
            "Bitwarden again and choose the new file.");
  EXPECT_EQ(ExportError(kErrDamaged).message(),
            "This file looks damaged, so Elvarin can’t read it. Please export your logins again and choose the new "
            "file.");
  EXPECT_EQ(ExportError(kErrReadFailed, {}, "EIO").message(),
            "Elvarin couldn’t read that file. Please try again. If it still doesn’t work, copy the file to your "
            "Desktop and choose it from there.");
  EXPECT_EQ(ExportError(kErrReadFailed, {}, "EIO").detail(), "EIO");
  EXPECT_EQ(ExportErrorKindOf(Error("other")), -1);
  EXPECT_EQ(Source(k1PasswordCSV), "1Password");
  EXPECT_EQ(Source("anything"), "Bitwarden");
  EXPECT_EQ(Description(kBitwardenCSV), "Bitwarden export (.csv)");
  EXPECT_EQ(Description("anything"), "1Password export (.csv)");
}

vault::Entry login(std::string title, std::vector<std::string> websites, std::string user, std::string password) {
  vault::Entry e;
  e.title = std::move(title);
  e.websites = std::move(websites);
  e.username = std::move(user);
  e.password = std::move(password);
  return e;
}

TEST(FindDuplicates, PrefersTheEntryWithTheSamePassword) {
  vault::Data main, work;
  main.entries = {login("Mail", {"https://mail.example"}, "ann", "old")};
  work.entries = {login("Mail (work)", {"www.mail.example/inbox"}, "Ann", "new"), login("Bank", {}, "ann", "b")};
  work.trash = {{login("Bank", {}, "bob", "x"), "2026-01-01T00:00:00Z", std::nullopt}};
  std::vector<vault::VaultInfo> vaults = {{"default", "My Vault", &main}, {"w", "Work", &work}};

  std::vector<Item> items(4);
  items[0].websites = {"https://mail.example/login"};
  items[0].username = " ANN ";
  items[0].password = "new";
  items[1].title = "bank ";
  items[1].email = "ann";
  items[1].password = "zzz";
  items[2].title = "Bank";
  items[2].username = "bob";  // only in the trash
  items[3].websites = {"https://mail.example"};
  items[3].username = "ann";
  items[3].password = "other";

  auto d = FindDuplicates(items, vaults);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].index, 0);
  EXPECT_EQ(d[0].existing_title, "Mail (work)");
  EXPECT_EQ(d[0].vault_name, "Work");
  EXPECT_TRUE(d[0].same_password);
  EXPECT_EQ(d[1].index, 1);
  EXPECT_EQ(d[1].existing_title, "Bank");
  EXPECT_FALSE(d[1].same_password);
  EXPECT_EQ(d[2].index, 3);
  EXPECT_EQ(d[2].existing_title, "Mail");
  EXPECT_EQ(d[2].vault_name, "My Vault");
  EXPECT_FALSE(d[2].same_password);
}

}  // namespace
}  // namespace elvarin::pmimport
