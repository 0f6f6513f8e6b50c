/*
 * Pins down how a sheet becomes logins, from the mapping JSON the page sends to the finished vault
 * entry. Small builders make sheets, mappings, credentials and entries in memory, so a case needs
 * no spreadsheet and no vault. The cases follow the order of the work: read the mapping, find the
 * header row, guess and check the fields, make credentials from the rows, then preview, review and
 * convert them. Rows and columns are absolute, so several sheets start away from row 0 to show
 * that the origin is added.
 */
#include "core/mapping/mapping.h"

#include <gtest/gtest.h>

#include "core/internal/hashflood/hashflood.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"

namespace elvarin::mapping {
namespace {

// The origin is where the stored cells begin: with originRow 4, the third row in the list has the
// absolute index 6. The defaults make stored and absolute indexes equal.
sheet::Sheet makeSheet(sheet::Rows rows, std::int64_t originRow = 0, std::int64_t originCol = 0) {
  sheet::Sheet s;
  s.name = "Logins";
  s.origin_row = originRow;
  s.origin_col = originCol;
  s.rows = std::move(rows);
  return s;
}

// Headers may be shorter than fields; a column without one gets an empty header, which the Apply
// test needs to see an extra labelled by its column letters.
SheetMapping mappingOf(std::int64_t headerRow, std::vector<std::pair<std::int64_t, std::string>> fields,
                       std::vector<std::string> headers = {}) {
  SheetMapping m;
  m.sheet = "Logins";
  m.header_row = headerRow;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    m.columns.push_back({fields[i].first, i < headers.size() ? headers[i] : "", fields[i].second});
  }
  return m;
}

// Gives an empty string on success, because a Result that holds a value has no error to ask for a
// message.
std::string errText(const Result<SheetMapping>& r) { return r ? "" : r.error().message(); }

TEST(ParseSheetMapping, ReadsAWholeMapping) {
  auto m = ParseSheetMapping(
      R"({"sheet":"Logins","header_row":2,"columns":[{"column":0,"header":" Site ","field":"website"},)"
      R"({"column":3,"header":"","field":"ignore"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sheet, "Logins");
  EXPECT_EQ(m->header_row, 2);
  ASSERT_EQ(m->columns.size(), 2u);
  EXPECT_EQ(m->columns[0], (ColumnMapping{0, " Site ", "website"}));  // headers are not trimmed here
  EXPECT_EQ(m->columns[1], (ColumnMapping{3, "", "ignore"}));
}

TEST(ParseSheetMapping, RefusesEverythingButTheStrictForm) {
  // A valid columns member, shared so that a case using it goes wrong in the part written around
  // it and not in the columns.
  const std::string cols = R"("columns":[{"column":1,"header":"h","field":"title"}])";
  struct Case {
    std::string json;
    std::string want;  // the message, or empty when only a failure is expected
    // Left null where no decoder error is expected by kind. The trailing "{}" and the cut-off
    // object set neither a message nor a kind, so for them a refusal is enough.
    const ErrorKind* kind = nullptr;
  } cases[] = {
      {R"({"sheet":"S","header_row":null,)" + cols + "}", "null value", &strictjson::ErrNullValue},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"header":null,"field":"title"}]})", "null value",
       &strictjson::ErrNullValue},
      {R"({"sheet":"S","header_row":0,"extra":1,)" + cols + "}", "", &strictjson::ErrUnknownMember},
      {R"({"sheet":"S","sheet":"T","header_row":0,)" + cols + "}", "", &strictjson::ErrDuplicateName},
      {R"({"sheet":"S","header_row":"0",)" + cols + "}", "", &strictjson::ErrWrongType},
      {R"({"sheet":"S","header_row":-1,)" + cols + "}", "", &strictjson::ErrOutOfRange},
      {R"({"sheet":"S","header_row":1.5,)" + cols + "}", "", &strictjson::ErrOutOfRange},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"header":"h","field":"title","x":0}]})", "",
       &strictjson::ErrUnknownMember},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"column":2,"header":"h","field":"title"}]})", "",
       &strictjson::ErrDuplicateName},
      {R"({"sheet":"S",)" + cols + "}", "missing mapping field"},
      {R"({"header_row":0,)" + cols + "}", "missing mapping field"},
      {R"({"sheet":"S","header_row":0})", "missing mapping field"},
      {R"({"sheet":"S","header_row":1099511627777,)" + cols + "}", "header row out of range"},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"field":"title"}]})", "missing column field"},
      {R"({"sheet":"S","header_row":0,"columns":[{"header":"h","field":"title"}]})", "missing column field"},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"header":"h"}]})", "missing column field"},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1,"header":"h","field":"Title"}]})",
       "unknown field \"Title\""},
      {R"({"sheet":"S","header_row":0,"columns":[{"column":1099511627777,"header":"h","field":"title"}]})",
       "column out of range"},
      {R"({"sheet":"S","header_row":0,)" + cols + "} {}", ""},
      {R"([])", "", &strictjson::ErrWrongType},
      {R"({"sheet":"S")", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSheetMapping(c.json);
    // Must be an assertion that ends the test: the checks below read r.error(), which exists only
    // on a failure.
    ASSERT_FALSE(r) << c.json;
    // The decoder itself refuses -1 and 1.5 by kind, while 1099511627777 is a proper integer and
    // is refused by the mapping's own limit, one above 2^40, with its own message.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.json;
    }
    if (c.kind) {
      EXPECT_TRUE(Is(r.error(), *c.kind)) << c.json << ": " << r.error().message();
    }
  }
}

// The limit is inclusive: 1099511627776 is exactly 2^40 and passes for both the header row and a
// column, while the refused cases above use one more.
TEST(ParseSheetMapping, TakesIndexesUpToTwoToTheFortieth) {
  auto m = ParseSheetMapping(
      R"({"sheet":"S","header_row":1099511627776,"columns":[{"column":1099511627776,"header":"","field":"notes"}]})");
  ASSERT_TRUE(m) << errText(m);
  EXPECT_EQ(m->header_row, 1099511627776);
  EXPECT_EQ(m->columns[0].column, 1099511627776);
}

TEST(ParseColumns, ReadsABareArrayStrictly) {
  auto cols = ParseColumns(R"([{"column":2,"header":"Pw","field":"password"}])");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0], (ColumnMapping{2, "Pw", "password"}));
  // An empty list is well formed here. That a mapping needs a login column and a name column is a
  // matter for ValidateMapping.
  EXPECT_TRUE(ParseColumns("[]").has_value());

  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"column":2,"header":"Pw","field":"password"})", "not an array"},
      {R"("columns")", "not an array"},
      {R"(null)", "null value"},
      {R"([{"column":2,"header":"Pw"}])", "missing column field"},
      {R"([{"column":2,"header":"Pw","field":"secret"}])", "unknown field \"secret\""},
  };
  for (const auto& c : cases) {
    auto r = ParseColumns(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
  // An element that is no object and text after the array are both refused; the message is left
  // open.
  EXPECT_FALSE(ParseColumns("[1]"));
  EXPECT_FALSE(ParseColumns("[{}] x"));
}

TEST(DetectHeaderRow, TakesTheFirstOfTwentyRowsWithTwoFilledCells) {
  // The first row has one filled cell and the second also counts as one, since a blank cell does
  // not count. The third row qualifies, at origin 4 plus 2, so 6.
  EXPECT_EQ(DetectHeaderRow(makeSheet({{"Passwords"}, {"", " ", "x"}, {"Name", "Password"}, {"a", "b"}}, 4)), 6);
  sheet::Rows sparse;
  // Twenty rows with at most one filled cell use up the whole search range. The row of five cells
  // after them is the 21st and must not be found, so the answer falls back to the origin row 3.
  for (int i = 0; i < 20; ++i) {
    sparse.AddRow();
    sparse.AddCell(i % 2 ? "one" : "");
  }
  sparse.AddRow();
  for (int i = 0; i < 5; ++i) sparse.AddCell("many");
  EXPECT_EQ(DetectHeaderRow(makeSheet(std::move(sparse), 3)), 3);
  // Without stored rows there is nothing to search, and the origin row is the answer.
  EXPECT_EQ(DetectHeaderRow(makeSheet({}, 7)), 7);
}

// Where a header fits several groups, the order decides: "Login URL" is a website and "Username or
// email" an e-mail. "Pass" alone and "Passwort" mean a password but "Passport" does not, so a
// plain search for "pass" would break this table. A blank header is ignored, an unknown one
// becomes an extra.
TEST(GuessField, FollowsTheKeywordGroupsInOrder) {
  struct Case {
    std::string header;
    std::string_view want;
  } cases[] = {
      {"User name", kFieldUsername},     {"Account ID", kFieldUsername},    {"Login URL", kFieldWebsite},
      {"E-mail address", kFieldEmail},   {"Information", kFieldNotes},      {"Passport", kFieldExtra},
      {"PW", kFieldPassword},            {" pass ", kFieldPassword},        {"Passwort", kFieldPassword},
      {"CONTRASEÑA", kFieldPassword},    {"Mot de passe", kFieldPassword},  {"Web Site", kFieldWebsite},
      {"Email", kFieldEmail},            {"Benutzer", kFieldUsername},      {"Memo", kFieldNotes},
      {"Service", kFieldTitle},          {"Title", kFieldTitle},            {"Colour", kFieldExtra},
      {"  ", kFieldIgnore},              {"", kFieldIgnore},                {"Username or email", kFieldEmail},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessField(c.header), c.want) << c.header;
}

TEST(GuessMapping, GivesARepeatedOneColumnFieldToExtra) {
  // With origin row 2, the absolute header row 3 is the second stored row, and with origin column
  // 3 its five cells become columns 3 to 7.
  auto s = makeSheet({{"", "", ""}, {" Password ", "Passwort", "", "Notes", "Comment"}, {"a", "b"}}, 2, 3);
  auto m = GuessMapping(s, 3);
  EXPECT_EQ(m.sheet, "Logins");
  EXPECT_EQ(m.header_row, 3);
  // "Passwort" would be a second password column, which ValidateMapping refuses, so it becomes an
  // extra. Notes may repeat, so both notes columns keep their field.
  std::vector<ColumnMapping> want = {
      {3, "Password", "password"}, {4, "Passwort", "extra"}, {5, "", "ignore"},
      {6, "Notes", "notes"},       {7, "Comment", "notes"},
  };
  EXPECT_EQ(m.columns, want);
}

// Some cases break two rules to fix which one is reported: two e-mail columns also lack a name,
// yet the repeat is told; notes with an extra lack both login and name, yet the login is told.
TEST(ValidateMapping, ChecksRepeatsThenLoginThenName) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<int> kind;
    std::string text;
  } cases[] = {
      {{"website", "website", "password"}, 2, "Only one column can be used as \"Website\"."},
      {{"password", "notes"}, 1, "Choose which column holds the name of the account or the website."},
      {{"notes", "extra"}, 0, "Choose which column holds the password (or the username)."},
      {{"email", "email"}, 2, "Only one column can be used as \"Email\"."},
      {{"title", "email"}, std::nullopt, ""},
      {{"website", "username", "notes", "notes", "extra", "extra", "ignore", "ignore"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SheetMapping m;
    for (std::size_t i = 0; i < c.fields.size(); ++i) m.columns.push_back({static_cast<int>(i), "", c.fields[i]});
    auto err = ValidateMapping(m);
    // Compares presence before the block below reads c.kind, which is empty for the valid
    // mappings.
    ASSERT_EQ(err.has_value(), c.kind.has_value()) << c.text;
    if (err) {
      EXPECT_EQ(err->kind, *c.kind);
      EXPECT_EQ(err->Text(), c.text);
      EXPECT_EQ(err->AsError().message(), c.text);
      EXPECT_TRUE(Is(err->AsError(), ErrMapping));
    }
  }
}

TEST(Apply, MakesOneCredentialPerRowWithAMappedValue) {
  auto s = makeSheet(
      {
          {"Name", "Pw", "Site", "Notes", "Notes 2", "Skip"},
          {" Bank ", " p w ", "a.example, b.example;c.example", "one", "two", "x"},
          {"", "   ", "", "", "", "only ignored"},
          {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
           "tagged"},
          {"Mail", "secret"},
      },
      1);
  // Column 27 lies far beyond the six header cells, and column 5 is ignored, so text found only
  // there does not make its row a credential.
  auto m = mappingOf(1, {{0, "title"}, {1, "password"}, {2, "website"}, {3, "notes"}, {4, "notes"}, {5, "ignore"},
                         {27, "extra"}});
  auto creds = Apply(s, m, "import");
  ASSERT_EQ(creds.size(), 3u);

  EXPECT_EQ(creds[0].id, "importr3");
  // The sheet starts at row 1, so the Bank row has the index 2 and the user sees row 3, which is
  // also the number in the id.
  EXPECT_EQ(creds[0].row, 3);
  EXPECT_EQ(creds[0].title, "Bank");
  // Outer spaces may belong to a password, so they stay, while the title beside it is trimmed. A
  // password cell of nothing but spaces still counts as no value, as the next row shows.
  EXPECT_EQ(creds[0].password, " p w ");
  EXPECT_EQ(creds[0].websites, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // Two columns mapped to notes are joined in column order by a line break.
  EXPECT_EQ(creds[0].notes, "one\ntwo");

  EXPECT_EQ(creds[1].id, "importr5");  // the row of spaces and ignored text made nothing
  ASSERT_EQ(creds[1].extras.size(), 1u);
  // The mapping gives this column no header, so its letters serve as the label: index 27 is "AB".
  EXPECT_EQ(creds[1].extras[0].label, "AB");
  EXPECT_EQ(creds[1].extras[0].value, "tagged");
  EXPECT_TRUE(creds[1].password.empty());

  EXPECT_EQ(creds[2].title, "Mail");
  // Has to agree with the length of what Apply returns, the skipped row included.
  EXPECT_EQ(CountApplied(s, m), 3);
  // The limit counts credentials and not rows: the second one comes from row 5, because row 4 gave
  // nothing.
  auto first = ApplyFirst(s, m, "preview", 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].id, "previewr5");
}

// A header in the last row leaves no data rows. The JSON reader admits indexes up to 2^40, so
// Apply has to cope with a header row or column far outside the sheet; such a column just adds no
// value, and the row is still imported.
TEST(Apply, AHeaderRowPastTheEndGivesNothing) {
  auto s = makeSheet({{"Name", "Password"}, {"a", "b"}});
  EXPECT_TRUE(Apply(s, mappingOf(1, {{0, "title"}, {1, "password"}}), "p").empty());
  EXPECT_TRUE(Apply(s, mappingOf(1099511627776, {{0, "title"}}), "p").empty());
  EXPECT_EQ(Apply(s, mappingOf(0, {{0, "title"}, {1, "password"}, {1099511627776, "notes"}}), "p").size(), 1u);
}

TEST(Apply, AnExtraKeepsItsHeaderAsLabel) {
  auto s = makeSheet({{"Name", "Security question"}, {"Bank", " First pet "}});
  auto creds = Apply(s, mappingOf(0, {{0, "title"}, {1, "extra"}}, {"Name", "Security question"}), "import");
  ASSERT_EQ(creds.size(), 1u);
  ASSERT_EQ(creds[0].extras.size(), 1u);
  EXPECT_EQ(creds[0].extras[0].label, "Security question");
  // The value of an extra is trimmed, unlike a password.
  EXPECT_EQ(creds[0].extras[0].value, "First pet");
}

// There is no digit for zero: 26 one-letter and 676 two-letter names come first, so 702 is the
// first with three letters. For "XFD", 24*676 + 6*26 + 4 is 16384, one more than the index 16383.
TEST(ColumnLetters, CountsInBijectiveBase26) {
  std::pair<std::int64_t, std::string> cases[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"},
                                                  {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [c, want] : cases) EXPECT_EQ(ColumnLetters(c), want) << c;
}

TEST(SplitWebsites, SplitsAtSpacesCommasAndSemicolons) {
  // The bytes E2 80 83 are the em space U+2003, so Unicode white space separates as well. The
  // literal is broken after them because the "d" that follows would be read as part of the hex
  // escape.
  EXPECT_EQ(SplitWebsites(" a.example ,b.example;;\tc.example\xE2\x80\x83" "d.example "),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
  EXPECT_TRUE(SplitWebsites(" ,; ").empty());
}

TEST(Preview, ShowsTheFirstRowsWithPasswordsHidden) {
  std::vector<Credential> creds(3);
  creds[0].row = 2;
  creds[0].title = " Bank ";
  creds[0].websites = {"a.example", "b.example"};
  creds[0].email = " me@example.org ";
  creds[0].password = "x";
  creds[0].notes = std::string(100, 'n');
  creds[1].username = "ann";
  auto rows = Preview(creds, 8);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row, 2);
  EXPECT_EQ(rows[0].title, " Bank ");
  EXPECT_EQ(rows[0].website, "a.example b.example");
  // Without a username the e-mail, trimmed, takes its place; the title above keeps its spaces.
  EXPECT_EQ(rows[0].username, "me@example.org");
  // Eight bullets for a password of one character, so the preview does not give away the length.
  EXPECT_EQ(rows[0].password, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(rows[0].notes, std::string(80, 'n'));
  EXPECT_EQ(rows[1].password, "");
  EXPECT_EQ(rows[1].username, "ann");
  EXPECT_EQ(Preview(creds, 1).size(), 1u);
  // A negative count gives no rows, and a count above the number of credentials, like the 8
  // earlier, gives what there is.
  EXPECT_TRUE(Preview(creds, -3).empty());
  // Shows that the limit counts characters and not bytes: of 81 characters the first 80 stay,
  // which take 81 bytes, and the last letter kept is not cut in half.
  creds[2].notes = std::string(79, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(Preview(creds, 8)[2].notes, std::string(79, 'a') + "\xC3\xA9");
}

Credential cred(std::string title, std::vector<std::string> websites, std::string username, std::string password) {
  Credential c;
  c.title = std::move(title);
  c.websites = std::move(websites);
  c.username = std::move(username);
  c.password = std::move(password);
  return c;
}

vault::Entry entry(std::string title, std::vector<std::string> websites, std::string username) {
  vault::Entry e;
  e.title = std::move(title);
  e.websites = std::move(websites);
  e.username = std::move(username);
  return e;
}

TEST(ReviewImport, FindsDuplicatesInTheVaultAndInTheFile) {
  std::vector<Credential> creds = {
      cred("", {"https://www.www.Shop.Example/cart"}, "Ann", "p1"),
      cred("Shop again", {"shop.example/login"}, " ann ", "p2"),
      cred("Bank ", {}, "Bob", ""),
      cred("Router", {"router"}, "admin", "x"),
      cred("Intranet", {"nonsense", "localhost:8080"}, "", "y"),
  };
  // "Bank (old)" has the same user but another title, so its key differs and it must not be taken
  // for the match.
  std::vector<vault::Entry> existing = {entry("bank", {}, "BOB"), entry("Bank (old)", {}, "bob")};
  auto out = ReviewImport(creds, existing);
  ASSERT_EQ(out.size(), creds.size());

  EXPECT_EQ(out[0].index, 0);
  EXPECT_EQ(out[0].title, "www.www.shop.example");
  EXPECT_EQ(out[0].website, "https://www.www.Shop.Example/cart");
  EXPECT_EQ(out[0].username, "Ann");
  EXPECT_TRUE(out[0].has_password);
  EXPECT_FALSE(out[0].duplicate_of);
  EXPECT_TRUE(out[0].warnings.empty());
  EXPECT_TRUE(out[0].selected);

  // The later of two equal logins in the file gets the warning, not the first, and it stays
  // selected, unlike a duplicate in the vault.
  EXPECT_EQ(out[1].warnings, std::vector<std::string>{"Appears more than once in this file."});
  EXPECT_TRUE(out[1].selected);
  EXPECT_EQ(out[1].username, "ann");

  EXPECT_EQ(out[2].title, "Bank");
  // The title comes back as the vault stores it, not as the row writes it.
  EXPECT_EQ(out[2].duplicate_of, "bank");
  EXPECT_FALSE(out[2].selected);
  EXPECT_FALSE(out[2].has_password);
  EXPECT_EQ(out[2].warnings,
            (std::vector<std::string>{"No password in this row.", "Looks like a login already in your vault."}));

  EXPECT_EQ(out[3].warnings, std::vector<std::string>{
                                 "The website isn't a web address, so the browser extension won't offer this login."});
  EXPECT_TRUE(out[4].warnings.empty());  // localhost is a web address
}

// User names that all share one value of the standard string hash: duplicates among them and in
// the vault are still found, and the duplicate lookups put none of them through that hash.
TEST(ReviewImport, DuplicateLookupsCannotBeFlooded) {
  std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz!#$%()*+,-.:;?@[]^_{|}~";
  const auto users = hashflood::Colliding(200, alphabet);
  std::vector<Credential> creds;
  std::vector<vault::Entry> existing;
  for (const auto& u : users) creds.push_back(cred("Shop", {"https://shop.example"}, u, "p"));
  // Repeats the sixth user at the end, so one true repeat within the file has to be found among
  // the colliding names.
  creds.push_back(cred("Shop", {"https://shop.example"}, users[5], "p"));
  existing.push_back(entry("Shop (vault)", {"https://shop.example"}, users[9]));
  // Making the names and the lists may use the counted hash, so the count starts again just before
  // the review.
  hashflood::ResetFloodHashes();
  auto out = ReviewImport(creds, existing);
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
  ASSERT_EQ(out.size(), creds.size());
  for (std::size_t i = 0; i < users.size(); ++i) {
    // The tenth user alone is in the vault. A match for another index would mean that names with
    // equal hash values were taken for equal names.
    EXPECT_EQ(out[i].duplicate_of.has_value(), i == 9) << i;
    EXPECT_TRUE(out[i].warnings.empty() == (i != 9)) << i;
  }
  EXPECT_EQ(out.back().warnings, std::vector<std::string>{"Appears more than once in this file."});
}

TEST(ReviewImport, ANameWithoutWebsitesShowsNoName) {
  auto out = ReviewImport(std::vector<Credential>{cred(" ", {"not a site"}, "", "p")}, std::span<const vault::Entry>());
  ASSERT_EQ(out.size(), 1u);
  // A website that is no web address gives no host to show, and its text does not stand in for the
  // missing title.
  EXPECT_EQ(out[0].title, "(no name)");
}

TEST(MakeDupKey, UsesTheFirstAcceptedHostOrTheTitle) {
  EXPECT_EQ(MakeDupKey("X", std::vector<std::string>{"no", "https://www.B\xC3\xBC" "cher.example"}, " Me "),
            (DupKey{"xn--bcher-kva.example", "me"}));
  // Without a website the title is the site part, and lower-casing covers letters outside ASCII in
  // both parts.
  EXPECT_EQ(MakeDupKey("  \xC3\x84rzte ", {}, "\xC3\x9C"), (DupKey{"\xC3\xA4rzte", "\xC3\xBC"}));
}

TEST(ToVaultEntry, PutsTheEmailAndExtrasIntoTheNotes) {
  Credential c;
  c.email = " ann@example.org ";
  c.extras = {{"PIN", "1234"}};
  c.websites = {"https://xn--bcher-kva.example/login"};
  c.password = " pw ";
  auto e = ToVaultEntry(c, "2026-03-01T09:05:07Z");
  // With no username the e-mail becomes the login name as it stands, spaces included, and is then
  // not repeated in the notes.
  EXPECT_EQ(e.username, " ann@example.org ");
  EXPECT_EQ(e.notes, "PIN: 1234");
  // The title falls back to the host, shown in readable Unicode, while the stored website keeps
  // its ASCII form.
  EXPECT_EQ(e.title, "b\xC3\xBC" "cher.example");
  EXPECT_EQ(e.websites, c.websites);
  EXPECT_EQ(e.password, " pw ");
  EXPECT_EQ(e.created, "2026-03-01T09:05:07Z");
  EXPECT_EQ(e.modified, "2026-03-01T09:05:07Z");
  // The id is fresh for each entry, so only its length can be checked.
  EXPECT_EQ(e.id.size(), 36u);
  // The size is reckoned apart from the notes themselves, so both cases compare the two; a change
  // to the notes format must reach both.
  EXPECT_EQ(VaultNotesSize(c), e.notes.size());

  c.username = "ann";
  c.notes = "Top";
  e = ToVaultEntry(c, "2026-03-01T09:05:07Z");
  EXPECT_EQ(e.username, "ann");
  // The order is fixed: the credential's own notes, the e-mail, then the extras. The e-mail is
  // trimmed on its line.
  EXPECT_EQ(e.notes, "Top\nEmail: ann@example.org\nPIN: 1234");
  EXPECT_EQ(VaultNotesSize(c), e.notes.size());

  Credential none;
  e = ToVaultEntry(none);
  EXPECT_EQ(e.title, "(no name)");
  EXPECT_TRUE(e.websites.empty());
  // This overload takes the current time, so the test can check only the length, that of a time
  // such as 2026-03-01T09:05:07Z.
  EXPECT_EQ(e.created.size(), 20u);
}

TEST(Lower, MapsFullUnicodeWithoutLanguageRules) {
  EXPECT_EQ(Lower("ABC def"), "abc def");
  // The literals are broken because "B" and "b" are hex digits and would join the escape before
  // them.
  EXPECT_EQ(Lower("\xC3\x84" "BC"), "\xC3\xA4" "bc");
  // Lower-casing can lengthen a text: two bytes become three here, so a result must not be assumed
  // to fit the size of its input.
  EXPECT_EQ(Lower("\xC4\xB0"), "i\xCC\x87");  // İ: i with a combining dot, not the Turkish dotless rule
}

}  // namespace
}  // namespace elvarin::mapping
