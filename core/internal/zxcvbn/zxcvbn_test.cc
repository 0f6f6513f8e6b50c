#include "core/internal/zxcvbn/zxcvbn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>

#include "core/internal/zxcvbn/crowding_text.h"
#include "core/internal/zxcvbn/regex.h"
#include "tests/support/temp_dir.h"

namespace elvarin::zxcvbn {
namespace {

const std::vector<std::string> kUserInputs = {"elvarin", "el varin", "password", "master"};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string fmt(double v) {
  std::ostringstream o;
  o.precision(17);
  o << v;
  return o.str();
}

bool close(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

std::string detail(const Match& m) {
  auto b = [](bool x) { return x ? "1" : "0"; };
  std::ostringstream o;
  switch (m.pattern) {
    case Pattern::Dictionary:
      o << m.dictionary_name << ':' << b(m.reversed) << ':' << b(m.l33t) << ':' << m.rank;
      break;
    case Pattern::Spatial: o << m.graph << ':' << m.turns << ':' << m.shifted_count; break;
    case Pattern::Repeat: o << m.repeat_count; break;
    case Pattern::Sequence: o << m.sequence_name << ':' << b(m.ascending); break;
    case Pattern::Regex: o << m.regex_name; break;
    case Pattern::Date:
      o << m.year << ':' << m.month << ':' << m.day << ':'
        << (m.separator.empty() ? 0 : static_cast<int>(static_cast<unsigned char>(m.separator[0])));
      break;
    case Pattern::Bruteforce: break;
  }
  return o.str();
}

// Compares the estimate of every line of a reference file (rated with no or the fixed user
// inputs) with the reference's: the same guesses and the same chosen sequence. Returns how many.
int compareWithReference(const std::string& file) {
  std::ifstream in(::elvarin::testing::SourceDir().string() + "/core/internal/zxcvbn/testdata/" + file);
  EXPECT_TRUE(in) << file << " missing";
  std::string line;
  int rated = 0, failures = 0;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    EXPECT_GE(f.size(), 3u) << line;
    if (f.size() < 3) continue;
    if (f[1] == "2") continue;  // the master-password rules' variant, tested with them
    const std::string& pw = f[0];
    const auto est = EstimateStrength(pw, f[1] == "1" ? kUserInputs : std::vector<std::string>{});
    ++rated;
    const double want = std::strtod(f[2].c_str(), nullptr);
    std::ostringstream why;
    if (!close(est.guesses, want)) why << " guesses " << fmt(est.guesses) << " want " << f[2];
    if (est.sequence.size() != f.size() - 3) {
      why << " sequence length " << est.sequence.size() << " want " << f.size() - 3;
    } else {
      for (std::size_t k = 0; k < est.sequence.size(); ++k) {
        const Match& m = est.sequence[k];
        auto g = split(f[3 + k], '|');
        EXPECT_EQ(g.size(), 5u) << line;
        if (g.size() != 5) break;
        std::string mine = std::string(PatternName(m.pattern)) + "|" + std::to_string(m.i) + "|" + std::to_string(m.j);
        std::string theirs = g[0] + "|" + g[1] + "|" + g[2];
        std::string wantDetail = g[3];
        if (m.pattern == Pattern::Repeat) wantDetail = split(g[3], ':')[0];
        if (mine != theirs || detail(m) != wantDetail) {
          why << " match " << k << ": " << mine << "|" << detail(m) << " want " << theirs << "|" << wantDetail;
        } else if (!close(m.guesses, std::strtod(g[4].c_str(), nullptr))) {
          why << " match " << k << " guesses " << fmt(m.guesses) << " want " << g[4];
        }
        if (m.pattern == Pattern::Repeat && !close(m.base_guesses, std::strtod(split(g[3], ':')[1].c_str(), nullptr)))
          why << " match " << k << " base guesses " << fmt(m.base_guesses);
      }
    }
    if (!why.str().empty() && ++failures <= 25)
      ADD_FAILURE() << "\"" << pw.substr(0, 80) << "\" (" << pw.size() << " bytes, inputs " << f[1] << "):" << why.str();
  }
  EXPECT_EQ(failures, 0) << file;
  return rated;
}

// The reference's own results for a few thousand ASCII passwords (testdata/make_expected.js, run
// with the zxcvbn npm package).
TEST(Zxcvbn, AgreesWithTheReferenceImplementationOnTheCorpus) {
  EXPECT_GT(compareWithReference("expected.tsv"), 4000);
}

// Texts beyond ASCII and texts past the 256 bytes that the matchers look at (testdata/
// make_beyond.js). The reference answers for a JavaScript string, so the expected values come from
// the reference on the text itself where JavaScript sees the text character for character as the
// estimator does; on a stand-in with one character that JavaScript counts once for each character
// beyond the Basic Multilingual Plane (which it counts as two halves); and, for a unit repeated
// thousands of times (where the reference would take minutes), from the reference on the unit
// twice: the unit's guesses times the count, plus one for a sequence of one match. Positions are
// UTF-8 byte offsets.
TEST(Zxcvbn, AgreesWithTheReferenceBeyondAsciiAndPastTheAnalysedLength) {
  EXPECT_GT(compareWithReference("beyond.tsv"), 20);
}

TEST(Zxcvbn, MatchesCarryTheirFields) {
  auto matches = Omnimatch("P4ssw0rd1987qwerty", {});
  auto has = [&](auto pred) { return std::any_of(matches.begin(), matches.end(), pred); };
  EXPECT_TRUE(has([](const Match& m) {
    return m.pattern == Pattern::Dictionary && m.l33t && m.token == "P4ssw0rd" && m.matched_word == "password" &&
           m.dictionary_name == "passwords" && m.i == 0 && m.j == 7;
  }));
  EXPECT_TRUE(has([](const Match& m) {
    return m.pattern == Pattern::Regex && m.regex_name == "recent_year" && m.token == "1987" && m.i == 8;
  }));
  EXPECT_TRUE(has([](const Match& m) {
    return m.pattern == Pattern::Spatial && m.graph == "qwerty" && m.token == "qwerty" && m.j == 17;
  }));
  auto rev = Omnimatch("drowssap", {});
  EXPECT_TRUE(std::any_of(rev.begin(), rev.end(), [](const Match& m) {
    return m.pattern == Pattern::Dictionary && m.reversed && m.matched_word == "password" && m.token == "drowssap";
  }));
  auto rep = Omnimatch("abcabcabc", {});
  auto r = std::find_if(rep.begin(), rep.end(), [](const Match& m) { return m.pattern == Pattern::Repeat; });
  ASSERT_NE(r, rep.end());
  EXPECT_EQ(r->base_token, "abc");
  EXPECT_EQ(r->repeat_count, 3u);
  EXPECT_FALSE(r->base_matches.empty());
  // Sorted by start, then end.
  EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  }));
  auto user = Omnimatch("xElvarinx", {"ELVARIN"});
  EXPECT_TRUE(std::any_of(user.begin(), user.end(), [](const Match& m) {
    return m.dictionary_name == "user_inputs" && m.rank == 1 && m.token == "Elvarin";
  }));
}

TEST(Zxcvbn, ScoreThresholds) {
  struct Case {
    double guesses;
    int score;
  } cases[] = {{1, 0}, {1004.9, 0}, {1005, 1}, {1000004, 1}, {1000005, 2}, {100000004, 2}, {100000005, 3},
               {10000000004, 3}, {10000000005, 4}, {1e300, 4}};
  for (auto c : cases) EXPECT_EQ(GuessesToScore(c.guesses), c.score) << c.guesses;
}

TEST(Zxcvbn, EmptyTextNeedsOneGuess) {
  auto e = EstimateStrength("", {});
  EXPECT_EQ(e.guesses, 1);
  EXPECT_EQ(e.score, 0);
  EXPECT_TRUE(e.sequence.empty());
}

std::string cycle(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Printable ASCII without runs or sequences, the same every time.
std::string noise(std::size_t n, unsigned seed = 12345) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += static_cast<char>(33 + (seed >> 16) % 94);
  }
  return s;
}

std::string shape(const std::vector<Match>& sequence) {
  std::string out;
  for (const auto& m : sequence)
    out += (out.empty() ? "" : " ") + std::string(PatternName(m.pattern)) + "|" + std::to_string(m.i) + "|" +
           std::to_string(m.j);
  return out;
}

// Past the analysed length a text is rated by its runs, not counted as random characters, and the
// matchers never get more than kMaxAnalysedBytes bytes.
TEST(Zxcvbn, LongTextsAreRatedByTheirRuns) {
  std::string printable;
  for (char c = '!'; c <= '~'; ++c) printable += c;
  struct Case {
    std::string text;
    std::string sequence;
    int score;
  } cases[] = {
      {std::string(1000, 'a'), "repeat|0|999", 1},
      {cycle("qwertyuiop", 1000), "repeat|0|999", 1},
      {std::string(300, 'x') + "password", "repeat|0|299 dictionary|300|307", 1},
      {noise(20) + std::string(300, '7') + noise(20, 7), "bruteforce|0|19 repeat|20|319 bruteforce|320|339", 4},
      // Past the analysed bytes of noise: all printable ASCII in order, a sequence, found anywhere.
      {noise(300, 1) + printable + "x", "bruteforce|0|299 sequence|300|393 bruteforce|394|394", 4},
      {noise(1000), "", 4},
  };
  for (const auto& c : cases) {
    const Plan plan = PlanText(c.text);
    std::size_t analysed = 0;
    for (const auto& span : plan.spans) analysed += span.end - span.begin;
    EXPECT_LE(analysed, kMaxAnalysedBytes);
    auto e = EstimateStrength(c.text, {});
    if (!c.sequence.empty()) {
      EXPECT_EQ(shape(e.sequence), c.sequence) << c.text.substr(0, 40);
    }
    EXPECT_EQ(e.score, c.score) << c.text.substr(0, 40);
    ASSERT_FALSE(e.sequence.empty());
    EXPECT_EQ(e.sequence.back().j, c.text.size() - 1);
  }
  // A multi-byte character is never split at the bound.
  std::string s(kMaxAnalysedBytes - 1, 'a');
  s += "\xc3\xa9tail";
  EXPECT_EQ(AnalysedLength(s), kMaxAnalysedBytes - 1);
  EXPECT_EQ(AnalysedLength("short"), 5u);
}

TEST(Zxcvbn, PlanOfALongText) {
  using Span = std::pair<std::size_t, std::size_t>;
  using Run = std::tuple<std::size_t, std::size_t, std::size_t>;
  std::string accented = "\xc2\xa9";  // ©, whose last byte is also é's
  for (int k = 0; k < 200; ++k) accented += "\xc3\xa9";
  struct Case {
    std::string text;
    std::vector<Span> spans;
    std::vector<Run> runs;
  } cases[] = {
      {"short", {{0, 5}}, {}},
      {std::string(300, 'a'), {}, {{0, 299, 1}}},
      // The gaps around a run, with 16 bytes of it on each side.
      {noise(100) + cycle("ab", 200) + noise(100, 3), {{0, 116}, {284, 400}}, {{100, 299, 2}}},
      // A run over whole characters starts on one.
      {accented, {{0, 18}}, {{2, 401, 2}}},
      // No runs: the first kMaxAnalysedBytes bytes.
      {noise(1000), {{0, 256}}, {}},
      // A run unit of kMaxRunUnit bytes is found; the gaps share what the matchers may look at.
      {noise(200, 5) + cycle(noise(128, 6), 512) + noise(200, 8), {{0, 216}, {696, 736}}, {{200, 711, 128}}},
      // Longer units: the shortest one that fills the run, also when the unit is mostly a run of its own
      // (its only blocks of its own straddle the letter x).
      {noise(50, 9) + cycle(noise(200, 10), 1000) + noise(50, 11), {{0, 66}, {1034, 1100}}, {{50, 1049, 200}}},
      {noise(40, 12) + cycle("x" + std::string(200, 'a'), 402) + noise(40, 13),
       {{0, 56}, {426, 482}},
       {{40, 441, 201}, {41, 240, 1}, {242, 441, 1}}},
  };
  for (const auto& c : cases) {
    const Plan plan = PlanText(c.text);
    std::vector<Span> spans;
    for (const auto& s : plan.spans) spans.emplace_back(s.begin, s.end);
    std::vector<Run> runs;
    for (const auto& r : plan.runs) runs.emplace_back(r.i, r.j, r.unit);
    EXPECT_EQ(spans, c.spans) << c.text.substr(0, 20);
    EXPECT_EQ(runs, c.runs) << c.text.substr(0, 20);
  }
}

// A block met again far off, where the text then repeats a short unit up to its end: the scan for
// long units followed the stretch to the end and hashed a block from one byte past the text
// (AddressSanitizer saw the read, as the text here has no byte after it).
TEST(Zxcvbn, PlanOfATextEndingInAStretchAfterABlockMetFarOff) {
  const std::string block = noise(32, 21), unit = block + noise(16, 22);
  for (std::size_t tail : {32, 40, 47, 56, 62}) {
    const std::string text = block + noise(298, 23) + unit + cycle(unit, tail);
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    const Plan plan = PlanText(std::string_view(exact.get(), text.size()));
    ASSERT_FALSE(plan.spans.empty()) << tail;
    EXPECT_EQ(plan.spans.front().begin, 0u) << tail;
    EXPECT_EQ(plan.spans.front().end, kMaxAnalysedBytes) << tail;
    EXPECT_TRUE(plan.runs.empty()) << tail;
  }
}

// A unit just over kMaxRunUnit bytes repeated once, placed so that one lookup alone can find it:
// where the run ends the text, only the bytes before the two blocks agree; where noise comes just
// before the run, only the bytes after them do.
TEST(Zxcvbn, ALongUnitIsFoundFromEitherSideOfItsBlocks) {
  const std::string unit = noise(129, 31);
  struct Case {
    const char* what;
    std::size_t before, after;  // bytes of noise around the two copies
  } cases[] = {
      {"the run ends the text", 265, 0},
      {"noise just before the run", 24, 50},
  };
  for (const auto& c : cases) {
    const std::string text = noise(c.before, 32) + unit + unit + noise(c.after, 33);
    const Plan plan = PlanText(text);
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> runs;
    for (const auto& r : plan.runs) runs.emplace_back(r.i, r.j, r.unit);
    EXPECT_EQ(runs, (std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>{{c.before, c.before + 257, 129}}))
        << c.what;
  }
}

// Random a and b with one block written again every `every` bytes: blocks met again far off all
// over the text, and no run.
std::string abWithBlock(std::size_t n, std::size_t every, unsigned seed) {
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245u + 12345u;
    s += (seed >> 16) & 1 ? 'b' : 'a';
  }
  const std::string block = s.substr(0, 32);
  for (std::size_t at = every; at + 32 <= n; at += every) s.replace(at, 32, block);
  return s;
}

// The scan for long units looks up a bounded number of blocks met again; what a text of some
// thousands of them leaves is still enough for a long repeat after them.
TEST(Zxcvbn, ALongRepeatAfterManyBlocksMetAgainIsFound) {
  for (std::size_t every : {72, 100, 127}) {
    const std::size_t start = 20000;
    const std::string unit = noise(1000, 34);
    const std::string text = abWithBlock(start, every, 35) + unit + unit + unit;
    const Plan plan = PlanText(text);
    const bool found = std::any_of(plan.runs.begin(), plan.runs.end(), [&](const Plan::Run& r) {
      return r.unit == 1000 && r.i == start && r.j == text.size() - 1;
    });
    EXPECT_TRUE(found) << every;
  }
}

// The long-unit scan's table of remembered blocks is open-addressed. A text whose remembered
// blocks all ask for one slot of a table whose slot is a fixed function of the block's hash makes
// every insert walk past all the blocks before it (quadratic time: a MiB of such text took 100 ms
// where the same text without the choice took 3); wherever a process puts the blocks, the walks
// stay short, for such a text as for plain text.
TEST(Zxcvbn, RememberedBlocksCannotBeMadeToCrowdOneSlot) {
  const std::size_t n = 1 << 16, blocks = n / 64;
  for (unsigned seed : {1u, 7u}) {
    const std::string crowding = testkit::CrowdingText(n, seed);
    std::size_t slots = 64;
    while (slots < 2 * (n / 64 + 1)) slots *= 2;
    for (std::size_t y = 0; y + 32 <= n; y += 64) ASSERT_EQ(testkit::FixedSlot(LongBlockHash(crowding.substr(y, 32)), slots), 0u);
    const Plan plain = PlanText(testkit::PrintableText(n, seed)), crowded = PlanText(crowding);
    EXPECT_LE(plain.probe_steps, blocks) << seed;
    EXPECT_LE(crowded.probe_steps, blocks) << seed;  // a walk past every earlier block: blocks² / 2
    EXPECT_EQ(crowded.runs.size(), plain.runs.size()) << seed;
  }
}

TEST(Zxcvbn, NonAsciiBytesAreHandled) {
  for (std::string text : {std::string("\xc3\xa9\xc3\xa9\xc3\xa9"), std::string("\xff\xfe\x80zz\x00z", 7),
                           std::string("p\xc3\xa4ssw\xc3\xb6rd1987")}) {
    auto e = EstimateStrength(text, {"\xc3\x84"});
    std::size_t covered = 0;
    for (const auto& m : e.sequence) {
      EXPECT_EQ(m.i, covered);
      covered = m.j + 1;
    }
    EXPECT_EQ(covered, text.size());
  }
}

// Bytes inside a character can form repeats and sequences (U+2000 is E2 80 80, U+2001 E2 80 81);
// in UTF-8 text no such match is chosen, and characters, not bytes, are counted.
TEST(Zxcvbn, UTF8TextIsSplitOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    double guesses;
  } cases[] = {
      {"\xe2\x80\x80\xe2\x80\x80", 0},   // U+2000 twice: a repeat of one character
      {"x\xe2\x80\x81y", 1001},               // three characters of brute force
      {"\xe2\x80\x81\xe2\x80\x81\xe2\x80\x81z", 0},
      {"\xf0\x9f\x98\x80", 12},              // one character beyond the Basic Multilingual Plane
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(IsUTF8(c.text));
    auto e = EstimateStrength(c.text, {});
    for (const auto& m : e.sequence) {
      EXPECT_NE(static_cast<unsigned char>(c.text[m.i]) & 0xc0, 0x80) << m.i;
      if (m.j + 1 < c.text.size()) {
        EXPECT_NE(static_cast<unsigned char>(c.text[m.j + 1]) & 0xc0, 0x80) << m.j;
      }
    }
    if (c.guesses) {
      EXPECT_EQ(e.guesses, c.guesses) << c.text;
    }
  }
  EXPECT_EQ(Characters("\xd0\xbf\xd0\xb0x"), 3u);
  EXPECT_EQ(Characters("\xd0\xbf\xd0"), 3u);  // not UTF-8: bytes
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "\xe2\x80"}) EXPECT_FALSE(IsUTF8(bad));
}

// Long stretches of ASCII are walked many bytes at a time, other text in blocks of bytes: a
// character outside ASCII, or a byte that is not UTF-8, is met wherever it lies, in ASCII or among
// other characters, at any place in a block and across two, and a character cut off by the end of
// the text too.
TEST(Zxcvbn, ACharacterOutsideAsciiIsMetAnywhereInALongText) {
  struct Case {
    std::string piece;
    bool utf8;
    std::size_t characters;  // of the piece when the text is UTF-8
  } cases[] = {
      {"\xc3\xa9", true, 1}, {"\xe2\x82\xac", true, 1}, {"\xf0\x9f\x98\x80", true, 1},
      {"\xff", false, 0},     {"\x80", false, 0},          {"\xc3", false, 0},  // a lead byte alone
      {"\xed\xa0\x80", false, 0}, {"\xf4\x90\x80\x80", false, 0},            // a surrogate, past U+10FFFF
      // A lead byte and its continuation bytes with a stretch of ASCII between them.
      {"\xc3" + std::string(8, 'x') + "\xa9", false, 0}, {"\xe2" + std::string(40, 'x') + "\x82\xac", false, 0},
  };
  for (std::string unit : {"a", "\xd0\xbf", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (std::size_t n = 0; n <= 80; ++n) {
      std::string base;
      for (std::size_t k = 0; k < n; ++k) base += unit;
      EXPECT_TRUE(IsUTF8(base));
      EXPECT_EQ(Characters(base), n);
      for (const auto& c : cases) {
        for (std::size_t k = 0; k <= n; ++k) {
          const std::size_t at = k * unit.size();
          const std::string text = base.substr(0, at) + c.piece + base.substr(at);
          EXPECT_EQ(IsUTF8(text), c.utf8) << unit << " " << n << " " << at;
          EXPECT_EQ(Characters(text), c.utf8 ? n + c.characters : text.size()) << unit << " " << n << " " << at;
        }
      }
      // A character cut in two by the end of the text.
      if (unit.size() > 1 && n > 0) {
        EXPECT_FALSE(IsUTF8(base.substr(0, base.size() - 1))) << unit << " " << n;
      }
    }
  }
}

TEST(Regex, FindsFromAnOffsetAndReportsGroups) {
  Regex re("(.+?)\\1+", true);
  auto f = re.Find("x\xc3\xa9\xc3\xa9y", 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->start, 1u);
  EXPECT_EQ(f->end, 5u);
  ASSERT_EQ(f->groups.size(), 1u);
  EXPECT_EQ(f->groups[0], (std::pair<std::size_t, std::size_t>{1, 3}));
  EXPECT_FALSE(re.Find("abc", 0));
  EXPECT_FALSE(re.Find("aa", 3));
  EXPECT_FALSE(re.Find("a\na\n", 0));  // "." does not cross a line feed
}

}  // namespace
}  // namespace elvarin::zxcvbn
