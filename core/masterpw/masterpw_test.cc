/*
 * Checks the master password rules by comparing what they return with fixed numbers, exact
 * sentences and rows of reference files. The estimate is tested first: compareWithReference rates
 * each suitable row with Zxcvbn and UserInputs and compares guesses and matches. The later tests
 * pass passwords through Check, Require and MasterStrength and expect the three to agree on
 * refusal, score and wording. Helpers from the internal namespace are called directly where a
 * verdict would not show their result, such as byte positions of repeats. The sentences are
 * compared in full, so a change of wording in the rules has to be made here too.
 */
#include "core/masterpw/masterpw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/bytes.h"
#include "core/generator/generator.h"
#include "tests/support/temp_dir.h"

namespace elvarin::masterpw {
namespace {

using zxcvbn::Pattern;

// Shared ending of the refusals and hints below. The comma or full stop before it belongs to each
// test's own text, and the closing full stop is inside the quotation marks.
const std::string kSuggestTail = "or press “Suggest a strong passphrase for me.”";

// Cuts s at each sep and keeps empty fields, so "a||b" gives three parts and an empty text gives
// one empty part. The result therefore has at least one element, and [0] is valid on it.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    // On the last field p is npos, so the count is huge and substr cuts it to the end of the text.
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// The rules' estimate against the reference package run the same way (its matchers, the fixed
// user inputs, our years instead of its own, the same order) for every line of a reference file
// rated that way: same guesses and sequence. Returns how many.
int compareWithReference(const std::string& file) {
  std::ifstream in(::elvarin::testing::SourceDir().string() + "/core/internal/zxcvbn/testdata/" + file);
  // Does not stop the function: with a missing file the loop reads nothing and 0 is returned,
  // which also fails the caller's minimum.
  EXPECT_TRUE(in) << file << " missing";
  std::string line;
  int rated = 0, failures = 0;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    // Fields are the text, a mode, the guesses, then one field for each match. Only rows of mode
    // "2" hold an estimate made the rules' way; the size test comes first so that f[1] exists.
    if (f.size() < 3 || f[1] != "2") continue;
    ++rated;
    auto e = Zxcvbn(f[0], UserInputs());
    const double want = std::strtod(f[2].c_str(), nullptr);
    std::ostringstream why;
    // The tolerance is relative above 1 and absolute below it: for 2,000,003 guesses a difference
    // of about 0.002 passes, and for a value of 0 it is still 1e-9.
    if (std::fabs(e.guesses - want) > 1e-9 * std::max(std::fabs(want), 1.0)) why << " guesses " << e.guesses << " want " << f[2];
    // Matches are compared one by one only when their number agrees, as otherwise f[3 + k] could
    // lie past the end of the row.
    if (e.sequence.size() != f.size() - 3) {
      why << " length " << e.sequence.size();
    } else {
      for (std::size_t k = 0; k < e.sequence.size(); ++k) {
        // A match reads pattern|i|j, and for a dictionary match a fourth part whose text before
        // the first ':' is the dictionary's name. Both sides are rebuilt as one string, so a
        // failure prints them alike.
        auto g = split(f[3 + k], '|');
        const auto& m = e.sequence[k];
        std::ostringstream o;
        o << zxcvbn::PatternName(m.pattern) << '|' << m.i << '|' << m.j;
        if (m.pattern == Pattern::Dictionary) o << '|' << m.dictionary_name;
        std::string mine = o.str();
        std::string theirs = g[0] + "|" + g[1] + "|" + g[2];
        if (g[0] == "dictionary") theirs += "|" + split(g[3], ':')[0];
        if (mine != theirs) why << " match " << k << " " << mine << " want " << theirs;
      }
    }
    // The counter rises only for rows that differ. The first 20 are printed, with the password cut
    // to 80 bytes, while the count goes on for the final check.
    if (!why.str().empty() && ++failures <= 20) ADD_FAILURE() << "\"" << f[0].substr(0, 80) << "\":" << why.str();
  }
  EXPECT_EQ(failures, 0) << file;
  return rated;
}

TEST(MasterZxcvbn, AgreesWithTheReferenceRunTheRulesWay) {
  // The minimum keeps the test from passing on a file whose rows were nearly all skipped.
  EXPECT_GT(compareWithReference("expected.tsv"), 1000);
}

// Texts beyond ASCII and past the 256 bytes that the matchers look at; how the expected values
// were obtained where the reference cannot rate the text itself is told in make_beyond.js and in
// the estimator's test of the same file. Among them the weak passwords once rated "Strong": the
// Russian word for password twice (2,000,003 guesses, score 2), 263 letters a (3,157 guesses, score
// 1) and a unit of 129 bytes twice (310,401 guesses, score 1).
TEST(MasterZxcvbn, AgreesWithTheReferenceBeyondAsciiAndPastTheAnalysedLength) {
  EXPECT_GT(compareWithReference("beyond.tsv"), 20);
  // 8 + 121 = 129 bytes, so the unit twice is 258 bytes and its second copy ends just past the 256
  // that are analysed.
  const std::string unit = "password" + std::string(121, '1');
  struct Case {
    std::string text;
    int score;
  } weak[] = {{"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", 2},
              {std::string(263, 'a'), 1},
              {unit + unit, 1}};
  for (const auto& c : weak) {
    // The score is checked at both levels, since MasterStrength could otherwise show a better
    // rating than the estimate it rests on.
    EXPECT_EQ(Zxcvbn(c.text, UserInputs()).score, c.score) << c.text.substr(0, 30);
    Strength s = MasterStrength(c.text);
    EXPECT_EQ(s.score, c.score);
    EXPECT_FALSE(s.ok);
    EXPECT_NE(s.label, "Strong");
  }
}

// An empty field is not treated as a mistake to explain: the verdict's Message stays empty, while
// Require still fails with a sentence of its own and MasterStrength gives a hint. The missing
// score must become null in the JSON, not 0.
TEST(Check, EmptyPassword) {
  Verdict v = Check("");
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Reason, "empty");
  EXPECT_EQ(v.Score, 0);
  EXPECT_EQ(v.Message, "");
  auto err = Require("");
  // Stops the test here on success, because error() is read next.
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrRefused));
  EXPECT_EQ(err.error().message(), "Type a master password, " + kSuggestTail);
  Strength s = MasterStrength("");
  EXPECT_FALSE(s.score);
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.hint, "Use at least 12 characters, " + kSuggestTail);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(MarshalStrength(s).value(),
            "{\"score\":null,\"label\":\"\",\"hint\":\"Use at least 12 characters, or press “Suggest a strong "
            "passphrase for me.”\",\"ok\":false}");
}

TEST(Check, CommonPasswordsIgnoreCaseAndWhiteSpace) {
  const std::string common =
      "This password is on a list of common passwords. Try four random words, " + kSuggestTail;
  // "qwerty" is the fifth entry of the list.
  for (std::string pw : {"qwerty", "QWERTY", "  Qwerty\t", "q w e r t y", "q\u00a0werty", "PASSWORD", "iloveyou!"}) {
    EXPECT_TRUE(IsCommon(pw)) << pw;
    Verdict v = Check(pw);
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Reason, "common") << pw;
    EXPECT_EQ(v.Message, common);
    EXPECT_EQ(Require(pw).error().message(), common);
  }
  // Only case and white space are ignored. Added letters or digits, or hyphens between the
  // letters, make a different text that is not on the list.
  for (std::string pw : {"qwertyx7z", "qwerty1x", "q-w-e-r-t-y"}) EXPECT_FALSE(IsCommon(pw)) << pw;
  // Composed and decomposed forms are the same text.
  EXPECT_EQ(internal::NFC("e\xcc\x81"), "\xc3\xa9");
}

// Length is counted in code points after NFC. The third case has 13 bytes but 11 characters; the
// fourth has 12 code points as typed and 11 once e and its accent are joined. Counting bytes or
// raw code points would let both through. The single "x" checks the singular form.
TEST(Check, ShortPasswordsGiveTheirLength) {
  struct Case {
    std::string pw;
    std::string count;
  } cases[] = {{"Zq8#vT2!mKp", "11 characters"}, {"x", "1 character"}, {"\xc3\xa9t\xc3\xa9Zq8#vT2!", "11 characters"},
               {"e\xcc\x81t\xc3\xa9Zq8#vT2!", "11 characters"}};  // NFC counts é once
  for (const auto& c : cases) {
    Verdict v = Check(c.pw);
    EXPECT_FALSE(v.OK);
    EXPECT_EQ(v.Reason, "short") << c.pw;
    EXPECT_EQ(v.Message, "This password is too short. It has " + c.count +
                             ", and at least 12 are needed. Add another word, " + kSuggestTail);
    Strength s = MasterStrength(c.pw);
    EXPECT_EQ(s.label, "Too short");
    EXPECT_FALSE(s.ok);
    // A refused password must not show the top score, however many guesses the estimate gives it.
    EXPECT_LE(*s.score, 3);
  }
}

TEST(Check, WeakPasswordsExplainTheirLongestMatch) {
  struct Case {
    std::string pw;
    std::string reason;
  } cases[] = {
      {"elvarinelvarin1", "Repeated letters or words, like “aaa” or “abcabc,” are easy to guess."},
      {"asdfghjkl;'x", "Rows of keys on the keyboard, like “qwerty,” are easy to guess."},
      {"abcdefghijklm", "Sequences like “abc” or “1234” are easy to guess."},
      {"elvarin2031", ""},  // short; see below
      {"xElvarinMaster", "This uses words that are easy to connect with you or with Elvarin."},
      {"passwordpassword1", "Repeated letters or words, like “aaa” or “abcabc,” are easy to guess."},
      {"jenniferjohnson", "Names are easy to guess."},
      {"19871987x19x", ""},
  };
  for (const auto& c : cases) {
    Verdict v = Check(c.pw);
    EXPECT_FALSE(v.OK) << c.pw;
    // Cases with no reason only have to be refused; why is left open. "elvarin2031" has 11
    // characters, so it fails on length before any match is explained.
    if (c.reason.empty()) continue;
    EXPECT_EQ(v.Reason, "weak") << c.pw;
    // The message is the reason of the deciding match followed by fixed advice, so each case lists
    // only its first sentence.
    EXPECT_EQ(v.Message, c.reason + " Add another word or two that don’t go together, " + kSuggestTail) << c.pw;
    Strength s = MasterStrength(c.pw);
    EXPECT_EQ(s.label, Label(*s.score));
    EXPECT_NE(s.label, "Strong");
  }
}

TEST(Check, YearsFrom1900To2099Count) {
  for (std::string pw : {"kx1987", "kx2031", "kx2099", "kx1900"}) {
    auto e = Zxcvbn(pw, UserInputs());
    bool year = false;
    // The year has to be in the sequence the estimate chose, not merely found by a matcher.
    for (const auto& m : e.sequence) year |= m.pattern == Pattern::Regex && m.regex_name == "recent_year";
    EXPECT_TRUE(year) << pw;
  }
  // A weak password whose longest match is a year.
  EXPECT_EQ(internal::WeakReason(Zxcvbn("x2031", {}).sequence), "Dates and years are easy to guess.");
  // 1899 is the last year before the range, so it must not be matched as a year.
  auto e = Zxcvbn("zz1899zz", {});
  for (const auto& m : e.sequence) EXPECT_FALSE(m.pattern == Pattern::Regex && m.token == "1899");
}

TEST(Check, ReasonsByPattern) {
  // Fills in only the pattern, token and dictionary name, so the expected reasons may depend on
  // nothing else in a match. This also allows combinations that would be hard to reach with a real
  // password.
  auto match = [](Pattern p, std::string token, std::string_view dict = "") {
    zxcvbn::Match m;
    m.pattern = p;
    m.token = std::move(token);
    m.dictionary_name = dict;
    return m;
  };
  struct Case {
    std::vector<zxcvbn::Match> seq;
    std::string reason;
  } cases[] = {
      {{}, "A computer could guess this password too quickly."},
      {{match(Pattern::Bruteforce, "x9#")}, "A computer could guess this password too quickly."},
      {{match(Pattern::Date, "1.1.91")}, "Dates and years are easy to guess."},
      {{match(Pattern::Dictionary, "smith", "surnames")}, "Names are easy to guess."},
      {{match(Pattern::Dictionary, "mary", "female_names")}, "Names are easy to guess."},
      {{match(Pattern::Dictionary, "dragon", "passwords")}, "This is too close to a common password."},
      {{match(Pattern::Dictionary, "house", "english_wikipedia")}, "A single word is easy to guess."},
      {{match(Pattern::Dictionary, "house", "us_tv_and_film"), match(Pattern::Bruteforce, "x")},
       "Common words and phrases are easy to guess."},
      // The longest token decides, the later one on a tie; length counts code points.
      {{match(Pattern::Spatial, "qwe"), match(Pattern::Sequence, "abc")}, "Sequences like “abc” or “1234” are easy to guess."},
      {{match(Pattern::Spatial, "qwer"), match(Pattern::Sequence, "\xc3\xa9\xc3\xa9\xc3\xa9")},
       "Rows of keys on the keyboard, like “qwerty,” are easy to guess."},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::WeakReason(c.seq), c.reason);
}

TEST(Check, RepeatsBeyondAsciiAreWholeCodePoints) {
  struct Case {
    std::string text;
    std::size_t i, j, count;
    std::string base;
  } cases[] = {
      {"x\xc3\xa9\xc3\xa9\xc3\xa9y", 1, 6, 3, "\xc3\xa9"},                         // é three times
      {"\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5\xe6\x9c\xac", 0, 11, 2, "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本 twice
  };
  // Positions are byte offsets and j is inclusive: in the first case x is byte 0 and the three
  // two-byte letters fill bytes 1 to 6. The count is of whole units, so 日本 twice is 2 over 12
  // bytes.
  for (const auto& c : cases) {
    auto reps = internal::RepeatMatches(c.text);
    ASSERT_EQ(reps.size(), 1u) << c.text;
    EXPECT_EQ(reps[0].i, c.i);
    EXPECT_EQ(reps[0].j, c.j);
    EXPECT_EQ(reps[0].repeat_count, c.count);
    EXPECT_EQ(reps[0].base_token, c.base);
    EXPECT_GT(reps[0].base_guesses, 0);
  }
  // The estimate uses these instead of the estimator's byte repeats.
  auto e = Zxcvbn("\xe6\x97\xa5\xe6\x9c\xac\xe6\x97\xa5\xe6\x9c\xac", {});
  // A single match has to cover the whole text; the assertion also guards the index below.
  ASSERT_EQ(e.sequence.size(), 1u);
  EXPECT_EQ(e.sequence[0].pattern, Pattern::Repeat);
  EXPECT_EQ(e.sequence[0].repeat_count, 2u);
  EXPECT_TRUE(internal::RepeatMatches("abc\xc3\xa9").empty());
}

TEST(Check, SuggestedPassphrasesSkipLengthAndScore) {
  const auto& words = generator::WordList();
  // Four different list words, a number and a symbol: accepted without the length or score test.
  const std::string shape = words[0] + " " + words[1] + " 42 " + words[2] + " " + words[3] + "!";
  EXPECT_TRUE(IsSuggested(shape));
  Verdict v = Check(shape);
  EXPECT_TRUE(v.Suggested);
  EXPECT_TRUE(v.OK);
  EXPECT_EQ(v.Reason, "");
  struct Case {
    std::string text;
  } notSuggested[] = {
      {words[0] + " " + words[0] + " 42 " + words[2] + " " + words[3] + "!"},   // a word twice
      {words[0] + " 17 " + words[1] + " 42 " + words[2] + " " + words[3] + "!"},  // two numbers
      {words[0] + " " + words[1] + " 05 " + words[2] + " " + words[3] + "!"},   // 05
      {words[0] + " " + words[1] + " 42 " + words[2] + " " + words[3]},         // no symbol
      {words[0] + " " + words[1] + " 42 " + words[2] + "!"},                    // three words
      {words[0] + "  " + words[1] + " 42 " + words[2] + " " + words[3] + "!"},  // two spaces
      {words[0] + " " + words[1] + " 42 " + words[2] + " " + words[3] + "."},   // not a passphrase symbol
      {"!"},
      {""},
  };
  // Each full phrase differs from the accepted shape in one respect, so a failure points to the
  // rule that was lost. Check must agree with IsSuggested, since the flag lets a text skip the
  // length and score tests.
  for (const auto& c : notSuggested) {
    EXPECT_FALSE(IsSuggested(c.text)) << c.text;
    EXPECT_FALSE(Check(c.text).Suggested);
  }
}

TEST(Check, AcceptedAndSuggested) {
  // Has no symbol, so it is not the suggested shape and must pass on its length and score.
  Strength s = MasterStrength("correct horse battery staple 7 violet");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.score, 4);
  EXPECT_EQ(s.label, "Strong");
  EXPECT_EQ(s.hint, "Write it down and keep it somewhere safe at home.");
  EXPECT_TRUE(Require("correct horse battery staple 7 violet"));
  // Suggest draws at random, so several passphrases are tried against both the shape test and the
  // full check.
  for (int k = 0; k < 5; ++k) {
    auto p = Suggest();
    ASSERT_TRUE(p);
    EXPECT_TRUE(IsSuggested(*p)) << *p;
    EXPECT_TRUE(Check(*p).OK) << *p;
  }
}

// The first uses race to build the sets, the dictionaries and the expressions; all threads get
// the same answers.
TEST(Check, ConcurrentFirstUseAgrees) {
  // The texts take different paths: a common password, two of 11 characters that are too short,
  // one that is accepted and one with repeats beyond ASCII.
  const std::vector<std::string> pws = {"qwerty", "Tr0ub4dor&3", "correct horse battery staple 7 violet",
                                        "x\xc3\xa9\xc3\xa9\xc3\xa9yzzzzzzzzz", "elvarin1987"};
  // Sized before the threads start and never resized; each thread appends only to its own element,
  // so no lock is needed.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  threads.emplace_back([] { Prepare(); });
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other names
    // are references, valid until the joins below.
    threads.emplace_back([&, t] {
      for (const auto& pw : pws) {
        Verdict v = Check(pw);
        got[t].push_back(v.Reason + "|" + std::to_string(v.Score) + "|" + v.Message);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < got.size(); ++t) EXPECT_EQ(got[t], got[0]);
  // Agreement alone could mean that all threads share one wrong answer, so the first is pinned:
  // "qwerty" must be reported as common.
  EXPECT_EQ(got[0][0].rfind("common|", 0), 0u);
}

// Two calls in a row must agree in score, reason and message, so nothing left over from the first
// may influence the second.
TEST(Check, SameVerdictEveryTime) {
  for (std::string pw : {"Tr0ub4dor&3", "elvarin1987", "x\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9yzzz"}) {
    Verdict a = Check(pw), b = Check(pw);
    EXPECT_EQ(a.Score, b.Score);
    EXPECT_EQ(a.Reason, b.Reason);
    EXPECT_EQ(a.Message, b.Message);
  }
}

TEST(Check, TextThatIsNotUtf8GetsTheEstimatorsOwnEstimate) {
  const std::string bad = std::string("pass\xff\xfeword", 10);
  auto mine = Zxcvbn(bad, UserInputs());
  auto theirs = zxcvbn::EstimateStrength(bad, UserInputs());
  // Compared exactly, without a tolerance, because both numbers should come from the same
  // calculation.
  EXPECT_EQ(mine.guesses, theirs.guesses);
  EXPECT_EQ(mine.sequence.size(), theirs.sequence.size());
  Verdict v = Check(bad);
  EXPECT_FALSE(v.OK);
}

TEST(GeneratedStrength, ScoreAndLabelOnly) {
  Strength e = EstimateGeneratedStrength("");
  EXPECT_FALSE(e.score);
  EXPECT_EQ(e.label, "");
  auto pw = generator::Password({});
  ASSERT_TRUE(pw);
  Strength s = EstimateGeneratedStrength(*pw);
  EXPECT_EQ(s.score, 4);
  EXPECT_EQ(s.label, "Strong");
  EXPECT_EQ(s.hint, "");
  // This rating never grants acceptance: even at score 4 ok stays false and the hint stays empty,
  // unlike MasterStrength for an accepted password.
  EXPECT_FALSE(s.ok);
  Strength w = EstimateGeneratedStrength("password");
  EXPECT_EQ(w.score, 0);
  EXPECT_EQ(w.label, "Very weak");
  EXPECT_EQ(MarshalStrength(w).value(), "{\"score\":0,\"label\":\"Very weak\",\"hint\":\"\",\"ok\":false}");
}

TEST(Check, LongInputsStayBounded) {
  std::string walk;
  while (walk.size() < 1000) walk += "qwertyuiop";
  // The third text is nearly all invalid UTF-8: only where the two halves meet do \xc3 and \xa9
  // form one é, with 499 stray bytes on either side.
  for (std::string pw : {std::string(1000, 'a'), walk, std::string(500, '\xc3') + std::string(500, '\xa9')}) {
    // No verdict is expected here; the call only has to return.
    Verdict v = Check(pw);
    (void)v;
  }
  std::string e;
  while (e.size() < 1000) e += "\xc3\xa9";
  // The text is 500 code points in 1,000 bytes, so it is neither short nor common and only the
  // score may refuse it.
  EXPECT_TRUE(Check(e).OK || Check(e).Reason == "weak");
}

}  // namespace
}  // namespace elvarin::masterpw
