// 1Password's 1PUX archive and CSV export. The archives are made in the test around the
// hand-made export data in testdata/.
#include <gtest/gtest.h>

#include "core/pmimport/pmimport.h"
#include "core/pmimport/test_zip.h"
#include "tests/support/temp_dir.h"

namespace elvarin::pmimport {
namespace {

using testing::deflated;
using testing::stored;
using testing::zipBytes;
using testing::ZipMember;

std::string exportData() {
  return elvarin::testing::ReadFile(elvarin::testing::SourceDir() / "core/pmimport/testdata/onepassword_export.data");
}

// Builds the archive in memory and goes through the public Parse, so recognising the format is
// tested along with reading it.
Result<ExportResult> parseZip(const std::vector<ZipMember>& members) { return Parse(AsBytes(zipBytes(members))); }

// -1 stands for success, so a test that expects a refusal fails with a plain number if the input
// is accepted.
int exportKindOf(const Result<ExportResult>& r) { return r ? -1 : ExportErrorKindOf(r.error()); }

// The smallest complete export data used here: one named vault without items. It lets the archive
// tests fail or pass on the archive alone.
const std::string kEmptyData = R"({"accounts":[{"vaults":[{"attrs":{"name":"V"},"items":[]}]}]})";

// Flattens the extras into pairs that can be compared at once. The order is kept, so the tests
// also pin the order in which extras are added.
std::vector<std::pair<std::string, std::string>> extrasOf(const Item& item) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : item.extras) out.emplace_back(x.label, x.value);
  return out;
}

TEST(OnePasswordPUX, ReadsTheExportData) {
  auto path = elvarin::testing::DataDir() / "export.1pux";
  // Goes through a real file and mixes stored and deflated members, so both the file path and
  // decompression are covered.
  elvarin::testing::WriteFile(path, zipBytes({stored("export.attributes", R"({"version":3})"),
                                              deflated("export.data", exportData()),
                                              stored("files/f1__scan.pdf", "%PDF-1.4")}));
  auto r = ReadFile(path.string());
  ASSERT_TRUE(r) << r.error().message() << " " << r.error().detail();
  EXPECT_EQ(r->format, k1PasswordPUX);
  EXPECT_EQ(r->group_word, "vault");
  ASSERT_EQ(r->items.size(), 5u);

  const Item& ex = r->items[0];
  EXPECT_EQ(ex.title, "Example");
  EXPECT_EQ(ex.group, "Personal");  // the vault's name follows its items in the file
  EXPECT_EQ(ex.username, "ann");
  EXPECT_EQ(ex.password, "hunter2");  // the designated field, not details "password"
  EXPECT_EQ(ex.notes, "Main account");
  EXPECT_EQ(ex.websites, (std::vector<std::string>{"https://example.com/login", "https://shop.example.com"}));
  EXPECT_TRUE(ex.has_totp);
  EXPECT_EQ(extrasOf(ex), (std::vector<std::pair<std::string, std::string>>{
                            {"email", "ann@example.org"},
                            {"One-time code key (TOTP)", "otpauth://totp/Ex?secret=ABCDEF"},
                            {"Security", "First pet: Rex"},
                            {"Expires", "12/2023"},
                            {"Renewed", "05/2024"},
                            {"Opened", "March 5, 2021"},
                            {"Admin user name", "root"},  // a login takes nothing from its sections
                            {"Home", "1 Main St, Springfield, 12345, us"},
                            {"Backup mail", "backup@example.org"},
                            {"Tags", "work, mail"},
                        }));

  const Item& gate = r->items[1];
  EXPECT_EQ(gate.kind, kNote);
  EXPECT_EQ(gate.notes, "Gate code 1234");

  // This category takes its roles from the section fields, unlike the login above, whose "Admin
  // user name" remains an extra.
  const Item& server = r->items[2];
  EXPECT_EQ(server.title, "Database server");
  EXPECT_EQ(server.websites, std::vector<std::string>{"ssh://db.example.com"});
  EXPECT_EQ(server.username, "root");
  EXPECT_EQ(server.password, "toor");
  EXPECT_EQ(extrasOf(server), (std::vector<std::pair<std::string, std::string>>{{"Server", "ignored?"}}));

  // None of the fields here names its role, so the guess by type applies. The first address
  // becomes the user name, and the second is kept as an extra.
  const Item& undesignated = r->items[3];
  EXPECT_EQ(undesignated.username, "first@example.org");
  EXPECT_EQ(undesignated.password, "pw");
  EXPECT_EQ(extrasOf(undesignated), (std::vector<std::pair<std::string, std::string>>{{"Alternate", "second@example.org"}}));

  EXPECT_EQ(r->items[4].group, "Shared");
  // This item has its password from the item's details, with no login field to replace it.
  EXPECT_EQ(r->items[4].password, "just-a-password");

  EXPECT_EQ(r->SkipCount(kSkipArchived), 1);
  EXPECT_EQ(r->SkipCount(kSkipTrashed), 1);
  EXPECT_EQ(r->SkipCount(kSkipCard), 1);
  EXPECT_EQ(r->SkipCount(kSkipSSHKey), 1);
  EXPECT_EQ(r->SkipCount(kSkipOther), 1);
  // One each for archived, trashed, card, SSH key and other makes 5.
  EXPECT_EQ(r->Skipped(), 5);  // the file attachment is not counted
  // Five imported and five skipped entries make ten, so the number in the id runs over the skipped
  // ones as well.
  EXPECT_EQ(r->items[4].id, "export10");
}

// The two data members name different vaults, so the group of the imported item shows which member
// was read. The root member must win in either order; without one, the first nested member counts,
// even if its path uses a backslash.
TEST(OnePasswordPUX, ChoosesTheDataMember) {
  const std::string other = R"({"accounts":[{"vaults":[{"attrs":{"name":"Nested"},"items":[{"categoryUuid":"005","overview":{"title":"n"}}]}]}]})";
  const std::string root = R"({"accounts":[{"vaults":[{"attrs":{"name":"Root"},"items":[{"categoryUuid":"005","overview":{"title":"r"}}]}]}]})";
  struct Case {
    std::vector<ZipMember> members;
    std::string group;
  } cases[] = {
      {{stored("a/export.data", other), stored("export.data", root)}, "Root"},
      {{stored("export.data", root), stored("a/export.data", other)}, "Root"},
      {{stored("a\\export.data", other), stored("b/export.data", root)}, "Nested"},
  };
  for (const auto& c : cases) {
    auto r = parseZip(c.members);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].group, c.group);
  }
}

TEST(OnePasswordPUX, RefusesArchivesItCannotRead) {
  // The archive has valid export data as well, which shows that the spreadsheet check takes
  // precedence.
  EXPECT_EQ(exportKindOf(parseZip({stored("export.data", kEmptyData), stored("xl/workbook.xml", "<workbook/>")})),
            kErrSpreadsheet);
  EXPECT_EQ(exportKindOf(parseZip({stored("content.xml", "<x/>")})), kErrSpreadsheet);
  auto none = parseZip({stored("export.attributes", "{}")});
  EXPECT_EQ(exportKindOf(none), kErrUnknownContent);
  EXPECT_EQ(none.error().detail(), "zip without export.data");
  // Declared above 256 MiB: refused without being read (the bytes are not even there).
  ZipMember big = stored("export.data", "{}");
  // 300,000,000 is above the limit of 268,435,456 bytes (256 MiB), so the declared size alone
  // decides.
  big.declared = 300'000'000;
  big.method = 8;
  EXPECT_EQ(exportKindOf(parseZip({big})), kErrTooLarge);
  // The check on the declared size refuses only what is above the limit, so this one gets as far
  // as the read, which then fails on the content.
  big.declared = kMaxExportDataBytes;  // at the limit it is read (and found wanting)
  EXPECT_EQ(exportKindOf(parseZip({big})), kErrDamaged);
  // The JSON is well formed, but a field's "value" is a text where an object is needed. The error
  // must be the damaged-export one, with the message for the user checked below.
  auto bad = parseZip({stored("export.data", R"({"accounts":[{"vaults":[{"items":[{"details":{"sections":[{"fields":[{"value":"text"}]}]}}]}]}]})")});
  EXPECT_EQ(exportKindOf(bad), kErrDamaged);
  EXPECT_EQ(bad.error().message(),
            "This 1Password export looks damaged, so Elvarin can’t read it. Please export your logins from 1Password "
            "again and choose the new file.");
  auto crc = stored("export.data", kEmptyData);
  // The content is valid and only the checksum is wrong, so this fails only if the member is read
  // through to its end.
  crc.crc = 1234;
  EXPECT_EQ(exportKindOf(parseZip({crc})), kErrDamaged);
  // The text starts with the zip signature, so it is treated as a broken archive and not as
  // unknown content.
  EXPECT_EQ(exportKindOf(Parse(AsBytes(std::string("PK\x03\x04 not really a zip")))), kErrDamaged);
}

// A false small size passes the checks on declared sizes, which leaves the limit inside the read
// loop as the protection under test.
TEST(OnePasswordPUX, ABombStopsAtTheReadLimit) {
  // A member that says it holds 1 KiB and inflates to more than 256 MiB.
  auto bomb = testing::zeros("export.data", kMaxExportDataBytes + (1 << 20), 1024);
  auto r = parseZip({bomb});
  ASSERT_FALSE(r);
  const int kind = ExportErrorKindOf(r.error());
  // Both kinds are accepted: the zip library may object to the false size before the read loop
  // reaches its own limit.
  EXPECT_TRUE(kind == kErrTooLarge || kind == kErrDamaged) << kind;
  // The same member declaring its true size is refused without being read.
  EXPECT_EQ(exportKindOf(parseZip({testing::zeros("export.data", kMaxExportDataBytes + (1 << 20))})), kErrTooLarge);
  // A smaller one that inflates to what it says is read (and is no JSON).
  EXPECT_EQ(exportKindOf(parseZip({testing::zeros("export.data", 4 << 20)})), kErrDamaged);
}

TEST(OnePasswordPUX, LimitsMembersAndTheirDeclaredSizesBeforeDecompressing) {
  std::vector<ZipMember> members;
  members.push_back(stored("export.data", kEmptyData));
  // Counting starts at 1 because export.data is already in the list, so the archive has exactly
  // kMaxArchiveMembers members and must be accepted.
  for (std::uint64_t i = 1; i < kMaxArchiveMembers; ++i) members.push_back(stored("files/" + std::to_string(i), ""));
  auto atLimit = parseZip(members);
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  members.push_back(stored("files/one-more", ""));
  auto over = parseZip(members);
  EXPECT_EQ(exportKindOf(over), kErrTooLarge);

  // Attachments that declare 8 GiB in all are fine; one byte more is not. Their contents are
  // never read, so none are there.
  auto declaring = [](std::string name, std::uint64_t size) {
    ZipMember m = stored(std::move(name), "x");
    m.method = 8;
    m.declared = size;
    return m;
  };
  // The data member counts toward the sum too. 4 GiB, plus the limit less 4 GiB and less this
  // size, plus this size, is exactly the limit.
  const std::uint64_t data = kEmptyData.size();
  std::vector<ZipMember> sized = {stored("export.data", kEmptyData), declaring("files/a", 1ull << 32),
                                  declaring("files/b", kMaxArchiveExpandedBytes - (1ull << 32) - data)};
  auto fits = parseZip(sized);
  ASSERT_TRUE(fits) << fits.error().message() << " " << fits.error().detail();
  // One byte more takes the sum over the limit, although no single member exceeds it.
  sized.back().declared = *sized.back().declared + 1;
  EXPECT_EQ(exportKindOf(parseZip(sized)), kErrTooLarge);
}

// Export data taken out of its archive is recognised by its content and gives the same format and
// the same number of items.
TEST(OnePasswordPUX, ReadsExportDataOnItsOwn) {
  auto r = Parse(AsBytes(exportData()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->format, k1PasswordPUX);
  EXPECT_EQ(r->items.size(), 5u);
}

// Covers the choice of columns, the splitting of a cell with two websites, and rows skipped for
// being archived or for their category.
TEST(OnePasswordCSV, ReadsRolesAndOtherColumns) {
  auto r = ReadFile((elvarin::testing::SourceDir() / "core/pmimport/testdata/onepassword.csv").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->format, k1PasswordCSV);
  EXPECT_EQ(r->group_word, "vault");
  ASSERT_EQ(r->items.size(), 3u);
  const Item& ex = r->items[0];
  EXPECT_EQ(ex.title, "Example");
  EXPECT_EQ(ex.group, "Personal");
  EXPECT_EQ(ex.websites, (std::vector<std::string>{"https://example.com", "https://www.example.com"}));
  EXPECT_EQ(ex.username, "ann");
  EXPECT_EQ(ex.password, "pw1");
  EXPECT_EQ(ex.notes, "Hello");
  EXPECT_TRUE(ex.has_totp);
  // The website column is no role once "url" took the websites; favorite is dropped.
  EXPECT_EQ(extrasOf(ex), (std::vector<std::pair<std::string, std::string>>{
                            {"One-time code key (TOTP)", "otpauth://totp/Example?secret=JBSWY3DP"},
                            {"Tags", "work, mail"},
                            {"Website", "https://other.example"},
                            {"Colour", "blue"},
                        }));
  EXPECT_EQ(r->items[1].kind, kNote);
  EXPECT_EQ(r->items[1].group, "Shared");
  EXPECT_EQ(r->items[2].title, "Server");
  EXPECT_EQ(r->SkipCount(kSkipArchived), 1);
  EXPECT_EQ(r->SkipCount(kSkipBankAccount), 1);
  EXPECT_EQ(r->SkipCount(kSkipIDDocument), 1);
}

}  // namespace
}  // namespace elvarin::pmimport
