/*
 * Pins down the shape of new identifiers, the fallbacks for login name and title, and the printed
 * form. Tables of cases drive the two fallback tests, with the input printed on failure. Each test
 * builds its own credentials, so none depends on another.
 */
#include "core/mapping/credential.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace elvarin::mapping {
namespace {

TEST(NewUUID, IsARandomVersion4UUIDInLowerCase) {
  // The literal 4 and the class [89ab] pin the version and variant digits that NewUUID forces into
  // bytes 6 and 8.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeated identifier would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Credential, LoginNameFallsBackToTheTrimmedEmail) {
  struct Case {
    std::string username, email, want;
  } cases[] = {
      {"  ann  ", "ann@example.org", "ann"},
      {" \t ", "  ann@example.org ", "ann@example.org"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Credential cred;
    cred.username = c.username;
    cred.email = c.email;
    EXPECT_EQ(cred.LoginName(), c.want) << c.username;
  }
}

TEST(Credential, DisplayTitle) {
  struct Case {
    std::string title;
    std::vector<std::string> websites;
    std::string want;
  } cases[] = {
      {"  Bank  ", {"https://example.com"}, "Bank"},
      // The first website the parser accepts gives the host, in Unicode form.
      {" ", {"plain words", "https://xn--bcher-kva.example/login"}, "bücher.example"},
      {"", {"WWW.Example.COM/path"}, "www.example.com"},
      {"", {"intranet", "not a site"}, "(no name)"},
      {"", {}, "(no name)"},
  };
  for (const auto& c : cases) {
    Credential cred;
    cred.title = c.title;
    cred.websites = c.websites;
    EXPECT_EQ(cred.DisplayTitle(), c.want) << c.title;
  }
}

TEST(Credential, PrintedFormShowsOnlyIdAndRow) {
  Credential cred;
  cred.id = "import\"r3";
  cred.row = 3;
  cred.password = "hunter2";
  cred.title = "Secret title";
  // Comparing the whole string proves both that the quote in the id is escaped and that neither
  // title nor password slips in.
  EXPECT_EQ(cred.String(), "Credential{id: \"import\\\"r3\", row: 3, ...}");
}

}  // namespace
}  // namespace elvarin::mapping
