// Bitwarden's JSON and CSV exports, from hand-made files in testdata/.
#include <gtest/gtest.h>

#include "core/internal/hashflood/hashflood.h"
#include "core/pmimport/pmimport.h"
#include "tests/support/temp_dir.h"

namespace elvarin::pmimport {
namespace {

// Runs the Bitwarden readers through the public entry points: files from testdata go through
// ReadFile, and texts built inside a test go through Parse. The checks cover the detected format,
// the group word, the cleaned items with their ids, the skip counts, and the kind and wording of
// errors. The file tests depend on the contents and order of the items in their files, so a change
// there can shift the indexes and ids expected here.
Result<ExportResult> fixture(const std::string& name) {
  return ReadFile((elvarin::testing::SourceDir() / "core/pmimport/testdata" / name).string());
}

// Flattens the extras to label and value pairs, so one comparison checks labels, values and order
// together.
std::vector<std::pair<std::string, std::string>> extras(const Item& item) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : item.extras) out.emplace_back(x.label, x.value);
  return out;
}

TEST(BitwardenJSON, ReadsLoginsNotesFoldersAndFields) {
  auto r = fixture("bitwarden_folders.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->format, kBitwardenJSON);
  EXPECT_EQ(r->group_word, "folder");
  ASSERT_EQ(r->items.size(), 4u);

  const Item& gh = r->items[0];
  EXPECT_EQ(gh.kind, kLogin);
  EXPECT_EQ(gh.id, "export1");
  EXPECT_EQ(gh.title, "GitHub");
  EXPECT_EQ(gh.group, "Work");
  EXPECT_EQ(gh.websites, (std::vector<std::string>{"https://github.com/login", "gist.github.com"}));
  EXPECT_EQ(gh.username, "octo@example.org");
  EXPECT_EQ(gh.password, "correct horse");
  EXPECT_EQ(gh.notes, "Recovery codes are in the safe.");
  EXPECT_TRUE(gh.has_totp);
  // The key comes first because the parser calls setTOTP before it adds the custom fields. The
  // last label is the one given to a field whose name is blank.
  EXPECT_EQ(extras(gh), (std::vector<std::pair<std::string, std::string>>{
                            {"One-time code key (TOTP)", "otpauth://totp/GitHub:octo?secret=JBFHX9CSUMMI2IFV"},
                            {"PIN", "4321"},
                            {"Active", "No"},
                            {"Custom field", "no name given"},
                        }));

  const Item& note = r->items[1];
  EXPECT_EQ(note.kind, kNote);
  EXPECT_EQ(note.title, "Wi-Fi at home");
  EXPECT_EQ(note.notes, "Network: Castle\nKey: drawbridge");
  EXPECT_EQ(note.group, "Home and family");

  const Item& bank = r->items[2];
  EXPECT_EQ(bank.group, "");
  EXPECT_FALSE(bank.has_totp);
  EXPECT_TRUE(bank.extras.empty());
  EXPECT_EQ(r->items[3].title, "Shop");
  EXPECT_EQ(r->items[3].group, "");  // its folder id names no folder
  // Ids number the items met, not those kept: three kept and six skipped items come before this
  // one, so it is the tenth.
  EXPECT_EQ(r->items[3].id, "export10");

  EXPECT_EQ(r->SkipCount(kSkipCard), 1);
  EXPECT_EQ(r->SkipCount(kSkipIdentity), 1);
  EXPECT_EQ(r->SkipCount(kSkipSSHKey), 1);
  EXPECT_EQ(r->SkipCount(kSkipOther), 1);
  EXPECT_EQ(r->SkipCount(kSkipTrashed), 1);
  EXPECT_EQ(r->SkipCount(kSkipEmpty), 1);
  EXPECT_EQ(r->Count(kLogin), 3);
  EXPECT_EQ(r->Count(kNote), 1);
  EXPECT_EQ(r->TOTPCount(), 1);
  // The bank and shop items have no group, so only two of the four kept items are counted here.
  EXPECT_EQ(r->Groups(), (std::vector<Group>{{"Home and family", 1}, {"Work", 1}}));
}

TEST(BitwardenJSON, AnOrganisationExportGroupsByCollection) {
  auto r = fixture("bitwarden_org.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->group_word, "collection");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].group, "Team B");  // the first id that names a collection with a name
  EXPECT_EQ(r->items[1].group, "");
}

// The encrypted and the password-protected export have separate error kinds, and the full
// sentences are compared, so a change of wording fails here.
TEST(BitwardenJSON, RefusesEncryptedExportsWithTheirSentences) {
  auto enc = fixture("bitwarden_encrypted.json");
  ASSERT_FALSE(enc);
  EXPECT_EQ(ExportErrorKindOf(enc.error()), kErrBitwardenEncrypted);
  EXPECT_EQ(enc.error().message(),
            "This Bitwarden export is encrypted, so Elvarin can’t read it. Please export your vault from Bitwarden "
            "again, and this time choose “.json” as the file format, not “.json (Encrypted)”. Then choose the new "
            "file here. Nothing has been changed in Bitwarden or in Elvarin.");
  auto pw = fixture("bitwarden_password.json");
  ASSERT_FALSE(pw);
  EXPECT_EQ(ExportErrorKindOf(pw.error()), kErrBitwardenPassword);
  EXPECT_EQ(pw.error().message(),
            "This Bitwarden export is protected with a password, so Elvarin can’t read it. Please export your vault "
            "from Bitwarden again, and this time choose “.json” as the file format, not “.json (Encrypted)”. Then "
            "choose the new file here. Nothing has been changed in Bitwarden or in Elvarin.");
}

TEST(BitwardenJSON, ReadsRelaxedJSON) {
  // A repeated member (the later one counts), invalid UTF-8 in a string, members of no record.
  std::string text = "{\"items\":[{\"type\":1,\"name\":\"first\",\"name\":\"Caf\xE9\",\"unknown\":{\"deep\":[1,2]},"
                     "\"login\":{\"username\":\"a\",\"password\":\"b\"}}],\"extra\":true}";
  auto r = Parse(AsBytes(text));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 1u);
  // "Caf" shows that the second name won. In the text, byte E9 is followed by a quote, which is
  // not valid UTF-8, so it is read as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(r->items[0].title, "Caf\xEF\xBF\xBD");
}

TEST(BitwardenJSON, AValueOfTheWrongTypeIsDamage) {
  // In turn: a type given as a string, a name as a number, items as an object instead of an array,
  // and a folder id as a number.
  for (std::string text : {R"({"items":[{"type":"1","name":"x"}]})", R"({"items":[{"type":1,"name":5}]})",
                           R"({"items":{"type":1}})", R"({"folders":[{"id":1}]})"}) {
    auto r = Parse(AsBytes(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(ExportErrorKindOf(r.error()), kErrDamaged) << text;
    // The "json: " reason that the parser attaches does not appear in this message.
    EXPECT_EQ(r.error().message(),
              "This Bitwarden export looks damaged, so Elvarin can’t read it. Please export your logins from "
              "Bitwarden again and choose the new file.");
  }
}

// Folder ids and folder names that all share one value of the standard string hash: every item
// finds its own folder, the groups are counted apart, and no lookup puts them through that hash.
TEST(BitwardenJSON, FolderLookupsCannotBeFlooded) {
  std::string alphabet;
  // A backslash would start an escape in JSON, and the ids are pasted into the text unescaped.
  for (char c : hashflood::XmlSafeAlphabet())
    if (c != '\\') alphabet += c;
  // The first 200 strings serve as folder ids and the other 200 as names: folder i pairs ids[i]
  // with ids[200 + i].
  const auto ids = hashflood::Colliding(400, alphabet);
  std::string text = R"({"encrypted":false,"folders":[)";
  for (std::size_t i = 0; i < 200; ++i)
    text += std::string(i ? "," : "") + R"({"id":")" + ids[i] + R"(","name":")" + ids[200 + i] + R"("})";
  text += R"(],"items":[)";
  for (std::size_t i = 0; i < 200; ++i)
    text += std::string(i ? "," : "") + R"({"type":2,"name":"n","folderId":")" + ids[i] + R"(","secureNote":{"type":0}})";
  // Reset after the text is built, so only the hashing done from here on is counted.
  hashflood::ResetFloodHashes();
  auto r = Parse(AsBytes(text + "]}"));
  // Called before the counter is read so that grouping is covered too; r has to be tested here
  // because its assertion comes later.
  auto groups = r ? r->Groups() : std::vector<Group>{};
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->items.size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(r->items[i].group, ids[200 + i]) << i;
  ASSERT_EQ(groups.size(), 200u);
  for (const auto& g : groups) EXPECT_EQ(g.count, 1);
}

// The limit covers skipped items as well: these are all cards, so none is kept, yet 100000 pass
// and one more fails.
TEST(BitwardenJSON, StopsAtTheItemLimit) {
  auto items = [](int n) {
    std::string text = R"({"items":[)";
    for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"type":3})";
    return text + "]}";
  };
  auto ok = Parse(AsBytes(items(100000)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->SkipCount(kSkipCard), 100000);
  auto over = Parse(AsBytes(items(100001)));
  ASSERT_FALSE(over);
  EXPECT_EQ(ExportErrorKindOf(over.error()), kErrTooManyItems);
}

TEST(BitwardenCSV, ReadsTheExportColumns) {
  auto r = fixture("bitwarden.csv");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->format, kBitwardenCSV);
  EXPECT_EQ(r->group_word, "folder");
  ASSERT_EQ(r->items.size(), 3u);
  const Item& gh = r->items[0];
  EXPECT_EQ(gh.title, "GitHub");
  EXPECT_EQ(gh.group, "Work");
  EXPECT_EQ(gh.notes, "Two lines\nof notes");
  EXPECT_EQ(gh.websites, (std::vector<std::string>{"https://github.com", "gist.github.com"}));
  EXPECT_EQ(gh.username, "octo");
  // Such a cell can be written as "pa,ss""word": the quoting makes the comma data, and the doubled
  // quote reads as one.
  EXPECT_EQ(gh.password, "pa,ss\"word");
  EXPECT_TRUE(gh.has_totp);
  // In the fields cell, a line with ": " gives a label and a value, and a line without it becomes
  // a value under the default label.
  EXPECT_EQ(extras(gh), (std::vector<std::pair<std::string, std::string>>{
                            {"One-time code key (TOTP)", "otpauth://totp/x?secret=ABC"},
                            {"Colour", "blue"},
                            {"Custom field", "just text"},
                        }));
  EXPECT_EQ(r->items[1].kind, kNote);
  EXPECT_EQ(r->items[1].notes, "1234");
  EXPECT_EQ(r->items[2].websites, (std::vector<std::string>{"example.org", "example.net"}));
  EXPECT_EQ(r->SkipCount(kSkipCard), 1);
  EXPECT_EQ(r->SkipCount(kSkipIdentity), 1);
  EXPECT_EQ(r->SkipCount(kSkipOther), 1);  // "sshkey" is no type the CSV export names
}

TEST(BitwardenCSV, AnOrganisationExportTakesTheFirstCollection) {
  auto r = fixture("bitwarden_org.csv");
  ASSERT_TRUE(r) << r.error().message();
  // The word comes from the header alone: a collections column and no folder column.
  EXPECT_EQ(r->group_word, "collection");
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].group, "Team A");
}

}  // namespace
}  // namespace elvarin::pmimport
