/*
 * Checks parsing and ordering of versions in two ways. Fixed tables name exact inputs and results,
 * first for the normalised text that parseSemver and String give together, then for compareSemver
 * through the helper cmp. The last test builds a grid of versions, lets a Node script compare
 * every pair with npm's semver package, and holds compareSemver to the same answers. That test
 * needs node on the machine and the semver package in the source tree's node_modules.
 */
#include "app/update/semver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/update/update_server.h"

namespace elvarin::app::update {
namespace {

// Folds a refused text into the word "invalid", so that one table can hold accepted and refused
// inputs side by side. No accepted version can print as that word, because String starts with a
// number.
std::string normalised(std::string_view text) {
  auto v = parseSemver(text);
  return v ? v->String() : "invalid";
}

TEST(Semver, ParsesAndNormalises) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3+build.7", "1.2.3"},
      {"v1.2.3-rc.1+exp.sha.5114f85", "1.2.3-rc.1"},
      {"0.0.0", "0.0.0"},
      {"1.2.3-0.a-b.99--", "1.2.3-0.a-b.99--"},
      {"1.2.3+", "1.2.3"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"1.2.3-01", "1.2.3-01"},  // kept as written; it compares as the number 1
      // Refused: the core's form.
      {"", "invalid"},
      {"v", "invalid"},
      {"vv1.2.3", "invalid"},
      {" 1.2.3", "invalid"},
      {"01.2.3", "invalid"},
      {"1.02.3", "invalid"},
      {"1.2", "invalid"},
      {"1.2.3.4", "invalid"},
      {"1..3", "invalid"},
      {"1.2.x", "invalid"},
      {"1.2.+3", "invalid"},
      {"18446744073709551616.0.0", "invalid"},
      // Refused: empty pre-release identifiers.
      {"1.2.3-", "invalid"},
      {"1.2.3-a..b", "invalid"},
      {"1.2.3-a.", "invalid"},
      {"1.2.3-+build", "invalid"},
      // Refused: pre-release identifiers that would be unsafe in a file name.
      {"1.2.3-a/b", "invalid"},
      {"1.2.3-../../x", "invalid"},
      {"1.2.3-a b", "invalid"},
      {"1.2.3-a\\b", "invalid"},
      {"1.2.3-\xc3\xa4", "invalid"},
      {"1.2.3-a\nb", "invalid"},
      {"1.2.3-a_b", "invalid"},
  };
  // The input is added to the failure message because several rows share the same expected text,
  // "invalid" above all.
  for (const auto& c : cases) EXPECT_EQ(normalised(c.in), c.out) << c.in;
}

// Parses both texts and compares them. If either is refused, the answer is 99, which lies outside
// -1 to 1, so the caller's expectation fails as well and an empty optional is never dereferenced.
int cmp(std::string_view a, std::string_view b) {
  auto x = parseSemver(a);
  auto y = parseSemver(b);
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and so don't compile
  // in a function that returns int.
  EXPECT_TRUE(x && y) << a << " " << b;
  return x && y ? compareSemver(*x, *y) : 99;
}

// semver.org's own examples, in ascending order: every pair must compare as its places do.
TEST(Semver, PrecedenceOfTheStandardsExamples) {
  std::vector<std::string> chains[] = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        // Covers both orders of each pair and each version against itself. With i = 0 and j = 2
        // the answer must be -1, with the two swapped 1, and with i = j it must be 0.
        EXPECT_EQ(cmp(chain[i], chain[j]), i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " vs " << chain[j];
      }
    }
  }
}

TEST(Semver, PrecedenceEdges) {
  struct Case {
    std::string_view a, b;
    int want;
  } cases[] = {
      {"1.2.3-alpha.10", "1.2.3-alpha.9", 1},
      {"1.2.3-alpha", "1.2.3-1", 1},
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3", "v1.2.3+build", 0},
      {"1.2.3-rc.1+a", "1.2.3-rc.1+b", 0},
      {"1.2.3-rc.1", "1.2.3-rc.1.0", -1},
      {"1.2.3-B", "1.2.3-a", -1},  // byte order: upper case first
      {"1.2.3-01", "1.2.3-1", 0},  // both the number 1
      // Beyond 64 bits an identifier is text, and above every number.
      {"1.2.3-18446744073709551616", "1.2.3-18446744073709551615", 1},
      {"1.2.3-18446744073709551616", "1.2.3-a", -1},
      {"18446744073709551615.0.0", "18446744073709551614.99.99", 1},
      {"0.11.1", "0.11.1-rc.1", 1},
      {"0.12.0", "0.11.1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the negated answer, so each row also checks symmetry; a wanted 0
    // stays 0.
    EXPECT_EQ(cmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Every pair of a grid of versions compared here and by npm's semver package.
TEST(Semver, AgreesWithNpmSemver) {
  // Mixes numbers whose order differs from their text order (9, 10, 11), a digit-led identifier
  // that is still text (0a), a lone hyphen and an upper-case letter. Each of the five cores gives
  // 1 + 13 * (1 + 5) = 79 versions, so the grid has 395.
  std::vector<std::string> ids = {"0", "1", "2", "10", "9", "alpha", "beta", "a-b", "-", "A", "rc", "0a", "11"};
  std::vector<std::string> versions;
  for (std::string core : {"0.0.0", "1.0.0", "1.0.1", "1.10.0", "2.0.0"}) {
    versions.push_back(core);
    for (const auto& a : ids) {
      versions.push_back(core + "-" + a);
      for (const auto& b : {"0", "1", "10", "beta", "-x"}) versions.push_back(core + "-" + a + "." + b);
    }
  }
  testing::TempDir dir;
  std::string list;
  for (const auto& v : versions) list += v + "\n";
  testing::WriteFile(dir / "versions.txt", list);
  // With "node -e" the arguments after the script start at process.argv[1]: the package's folder,
  // then the list. Adding 1 to each answer turns -1, 0 and 1 into the single digits 0, 1 and 2, so
  // every result takes one character and each row ends in a line feed.
  std::string script =
      "const semver = require(process.argv[1]);"
      "const vs = require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\\n');"
      "let out = '';"
      "for (const a of vs) { for (const b of vs) out += String(semver.compare(a, b) + 1); out += '\\n'; }"
      "process.stdout.write(out);";
  std::string got = testing::RunProgram({"node", "-e", script, (testing::SourceDir() / "node_modules/semver").string(),
                                  (dir / "versions.txt").string()});
  // One row per version, each with a digit per version and a line feed: 395 * 396 characters. The
  // lookup by position below relies on this size, so the test stops here if it differs.
  ASSERT_EQ(got.size(), versions.size() * (versions.size() + 1));
  std::vector<Semver> parsed;
  for (const auto& v : versions) {
    auto p = parseSemver(v);
    ASSERT_TRUE(p) << v;
    parsed.push_back(*p);
  }
  int mismatches = 0;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // Rows are one longer than the number of versions because of the line feed. Subtracting '1'
      // undoes the script's shift: '0' becomes -1 and '2' becomes 1.
      int want = got[i * (versions.size() + 1) + j] - '1';
      int have = compareSemver(parsed[i], parsed[j]);
      // The counter rises only on a difference, and only the first ten are reported, so a broken
      // rule doesn't flood the log with thousands of pairs.
      if (want != have && ++mismatches <= 10) {
        ADD_FAILURE() << versions[i] << " vs " << versions[j] << ": npm " << want << ", here " << have;
      }
    }
  }
}

}  // namespace
}  // namespace elvarin::app::update
