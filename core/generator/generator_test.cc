/*
 * Exercises password and passphrase generation, the word list, kind parsing and the reading of
 * options from JSON. Tests that depend on frequencies or on reaching every outcome install a
 * seeded source, which keeps their results repeatable; the shape tests without one check
 * properties that must hold for whatever is drawn. The random source is shared by the whole
 * process, so a test that replaces it must also put it back before the next one runs.
 */
#include "core/generator/generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "core/base/bytes.h"

namespace elvarin::generator {
namespace {

// The characters that appear only when avoidAmbiguous is false.
constexpr std::string_view kAmbiguous = "IOlo01";

// A deterministic stand-in for the secure random source (splitmix64), so the statistics below
// give the same figures on every run.
class SeededRandom {
 public:
  // The state lives inside the mutable lambda, so successive requests continue one sequence
  // instead of restarting it. Each output byte advances the state once and keeps the low 8 bits of
  // the mixed value.
  explicit SeededRandom(std::uint64_t seed) {
    SetRandomSourceForTesting([state = seed](std::span<std::uint8_t> out) mutable {
      for (auto& b : out) {
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        b = static_cast<std::uint8_t>(z ^ (z >> 31));
      }
      return true;
    });
  }
  // Removes the seeded source at the end of the scope, also when a failed ASSERT leaves the test
  // early.
  ~SeededRandom() { SetRandomSourceForTesting(nullptr); }
};

// Tallies by ASCII class; whatever is neither a letter nor a digit counts as a symbol.
struct Counts {
  int upper = 0, lower = 0, digits = 0, symbols = 0;
};
Counts count(std::string_view s) {
  Counts c;
  for (char ch : s) {
    if (ch >= 'A' && ch <= 'Z') {
      ++c.upper;
    } else if (ch >= 'a' && ch <= 'z') {
      ++c.lower;
    } else if (ch >= '0' && ch <= '9') {
      ++c.digits;
    } else {
      ++c.symbols;
    }
  }
  return c;
}

// Draws are not seeded here, so these checks must hold for every possible password, not just for a
// lucky sequence.
TEST(Password, DefaultsGiveTwentyCharactersOfEveryClassWithoutAmbiguousOnes) {
  for (int i = 0; i < 200; ++i) {
    auto pw = Password({});
    ASSERT_TRUE(pw);
    ASSERT_EQ(pw->size(), 20u);
    Counts c = count(*pw);
    EXPECT_GE(c.upper, 1);
    EXPECT_GE(c.lower, 1);
    EXPECT_GE(c.digits, 1);
    EXPECT_GE(c.symbols, 1);
    EXPECT_EQ(pw->find_first_of(kAmbiguous), std::string::npos) << *pw;
    // The tally would accept a space or a control byte as a symbol, so each one is also looked up
    // in the exact set.
    for (char ch : *pw) {
      if (count(std::string(1, ch)).symbols) {
        EXPECT_NE(std::string_view("!@#$%^&*?-_+=~").find(ch), std::string::npos);
      }
    }
  }
}

// Compares the computed length with that of real passwords, so EffectiveLength and Password cannot
// drift apart.
TEST(Password, LengthIsClampedAndCoversTheRequiredCharacters) {
  struct Case {
    PasswordOptions options;
    std::uint32_t length;
  };
  // Leaves length at its default, so with every class off the result is still 20 characters; the
  // copy with length 0 falls to the minimum of 5.
  PasswordOptions none{.uppercase = false, .lowercase = false, .numbers = false, .symbols = false};
  PasswordOptions zero = none;
  zero.length = 0;
  // The fifth case asks for 10 but needs one upper, one lower, nine digits and nine symbols, hence
  // 20. The sixth shows that larger minimums give the same 20.
  const Case cases[] = {
      {{.length = 3}, 5},
      {{.length = 0}, 5},
      {{.length = 500}, 128},
      {{.length = 128}, 128},
      {{.length = 10, .minNumbers = 9, .minSymbols = 9}, 20},
      {{.length = 10, .minNumbers = 50, .minSymbols = 2000000000}, 20},  // counts capped at 9
      {{.length = 4, .numbers = false, .symbols = false}, 5},
      {none, 20},
      {zero, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveLength(c.options), c.length);
    for (int i = 0; i < 20; ++i) {
      auto pw = Password(c.options);
      ASSERT_TRUE(pw);
      ASSERT_EQ(pw->size(), c.length);
      Counts n = count(*pw);
      // A switched-off class requires nothing, even though its minimum keeps the default of 1.
      const int minDigits = c.options.numbers ? std::min<int>(c.options.minNumbers, 9) : 0;
      const int minSymbols = c.options.symbols ? std::min<int>(c.options.minSymbols, 9) : 0;
      EXPECT_GE(n.digits, minDigits);
      EXPECT_GE(n.symbols, minSymbols);
      // Lower case has no such check, because it is used as the fallback when all classes are off.
      EXPECT_TRUE(c.options.numbers || n.digits == 0);
      EXPECT_TRUE(c.options.symbols || n.symbols == 0);
      EXPECT_TRUE(c.options.uppercase || n.upper == 0);
    }
  }
}

// Also checks that the fallback class still obeys avoidAmbiguous: its set has no l or o.
TEST(Password, AllClassesOffGivesLowerCaseOnly) {
  PasswordOptions o{.length = 0, .uppercase = false, .lowercase = false, .numbers = false, .symbols = false};
  auto pw = Password(o);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 5u);
  EXPECT_EQ(count(*pw).lower, 5);
  auto classes = internal::Classes(o);
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].set, "abcdefghijkmnpqrstuvwxyz");
  EXPECT_EQ(classes[0].required, 1u);
}

// The extra characters go at the end of each set, and the symbols stay as they were.
TEST(Password, AmbiguousCharactersAllowedWidenLettersAndDigitsOnly) {
  PasswordOptions o{.avoidAmbiguous = false};
  auto classes = internal::Classes(o);
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes[0].set, "ABCDEFGHJKLMNPQRSTUVWXYZIO");
  EXPECT_EQ(classes[1].set, "abcdefghijkmnpqrstuvwxyzlo");
  EXPECT_EQ(classes[2].set, "2345678901");
  EXPECT_EQ(classes[3].set, "!@#$%^&*?-_+=~");

  // The 50 passwords of 128 give 6,400 characters over an alphabet of 76, about 84 for each, so a
  // missing one points to a character that cannot be drawn. The seed keeps the outcome fixed.
  SeededRandom rnd(7);
  std::set<char> seen;
  o.length = 128;
  for (int i = 0; i < 50; ++i) {
    auto pw = Password(o);
    ASSERT_TRUE(pw);
    seen.insert(pw->begin(), pw->end());
  }
  for (char ch : kAmbiguous) EXPECT_TRUE(seen.count(ch)) << ch;
  EXPECT_EQ(seen.size(), 26u + 26u + 10u + 14u);
}

// Covers two separate properties: equal character frequencies, and required characters that may
// end up at any position.
TEST(Password, CharactersAreUniformAndRequiredOnesAreShuffled) {
  SeededRandom rnd(42);
  // Only lower case: 24 letters, 2,000 passwords of 128 characters.
  PasswordOptions o{.length = 128, .uppercase = false, .numbers = false, .symbols = false};
  std::map<char, int> freq;
  for (int i = 0; i < 2000; ++i) {
    auto pw = Password(o);
    ASSERT_TRUE(pw);
    for (char ch : *pw) ++freq[ch];
  }
  // Checked first because the sum below runs only over characters that were seen; one that never
  // appeared would add nothing to it.
  ASSERT_EQ(freq.size(), 24u);
  // 256,000 characters over 24 letters, about 10,667 each.
  const double expected = 2000.0 * 128 / 24;
  double chi2 = 0;
  for (auto& [ch, n] : freq) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 49.7);  // 23 degrees of freedom, p = 0.001

  // The one required digit lands anywhere, not always where it was drawn first.
  std::vector<int> where(20);
  for (int i = 0; i < 2000; ++i) {
    // Upper case, lower case and digits remain. Digits drawn as filler are counted along with the
    // required one.
    auto pw = Password({.symbols = false, .minSymbols = 0});
    ASSERT_TRUE(pw);
    for (std::size_t k = 0; k < pw->size(); ++k)
      if ((*pw)[k] >= '0' && (*pw)[k] <= '9') ++where[k];
  }
  // Without the shuffle, position 0 would always hold an upper-case letter and position 1 a
  // lower-case one, leaving both counts at zero.
  for (int n : where) EXPECT_GT(n, 0);
}

// A source returning false must make both generators fail with an error instead of returning a
// partial text.
TEST(Password, FailingRandomSourceGivesNoText) {
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  auto pw = Password({});
  auto pc = Passcode(3, true, true);
  // Reset before the checks, so later tests draw from a working source again.
  SetRandomSourceForTesting(nullptr);
  EXPECT_FALSE(pw);
  EXPECT_FALSE(pc);
  EXPECT_TRUE(Is(pw.error(), ErrRandom));
}

// The count and both end words catch a list that is cut short or shifted. "yoyo" must stay
// although "yo-yo" is dropped.
TEST(WordList, IsTheShortListWithoutItsHyphenatedWord) {
  const auto& words = WordList();
  ASSERT_EQ(words.size(), 1295u);
  EXPECT_EQ(words.front(), "acid");
  EXPECT_EQ(words.back(), "zoom");
  EXPECT_EQ(std::count(words.begin(), words.end(), "yoyo"), 1);
  EXPECT_EQ(std::count(words.begin(), words.end(), "yo-yo"), 0);
  // Duplicates would make a word more likely than the others, since words are drawn by index.
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 1295u);
}

TEST(WordList, ParsingToleratesCarriageReturnsAndShortLines) {
  // In turn: a carriage return is stripped, spaces around the word are trimmed, a line without a
  // tab is skipped, a hyphenated word is dropped, and text after a second tab is ignored.
  auto words = internal::ParseWordList("1111\tacid\r\n1112\t acorn \nnotab\n1113\tyo-yo\n1114\tzoom\textra\n");
  EXPECT_EQ(words, (std::vector<std::string>{"acid", "acorn", "zoom"}));
  EXPECT_TRUE(internal::ParseWordList("").empty());
}

// Keeps empty parts, so a doubled, leading or trailing space shows up as an extra part and fails
// the two-character check in the passphrase test.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = s.find(' ', start);
    // For the last part sp is npos; the huge count that results is cut by substr to the end of the
    // string.
    parts.push_back(s.substr(start, sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return parts;
}

// Requests of 0 and 1 words are raised to 3, and 20 is lowered to 8; the last field holds the
// count expected after that.
TEST(Passcode, ShapeFollowsTheOptions) {
  const auto& list = WordList();
  std::set<std::string> words(list.begin(), list.end());
  struct Case {
    std::uint32_t words;
    bool number, symbol;
    std::size_t wordCount;
  } cases[] = {{3, true, true, 3}, {1, true, true, 3}, {0, false, false, 3}, {20, true, false, 8},
               {8, false, true, 8}, {5, false, false, 5}};
  SeededRandom rnd(3);
  std::set<std::size_t> numberPositions;
  for (const auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      auto pc = Passcode(c.words, c.number, c.symbol);
      ASSERT_TRUE(pc);
      std::string text = *pc;
      if (c.symbol) {
        ASSERT_FALSE(text.empty());
        EXPECT_NE(kPassphraseSymbols.find(text.back()), std::string::npos) << text;
        // The symbol is attached to the last part, so it must go before splitting or that word
        // would not be found in the list.
        text.pop_back();
      }
      auto parts = split(text);
      std::size_t wordCount = 0, numbers = 0;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto& p = parts[k];
        if (words.count(p)) {
          ++wordCount;
        } else {
          // A part that is not a listed word can only be the number: two digits, from 10 to 99.
          ASSERT_EQ(p.size(), 2u) << text;
          EXPECT_TRUE(p[0] >= '1' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9') << text;
          ++numbers;
          // Three words leave four places for the number, indexes 0 to 3, and the seeded draws
          // must reach them all.
          if (c.words == 3) numberPositions.insert(k);
        }
      }
      EXPECT_EQ(wordCount, c.wordCount) << text;
      EXPECT_EQ(numbers, c.number ? 1u : 0u) << text;
    }
  }
  // The number goes before, between and after the words.
  EXPECT_EQ(numberPositions, (std::set<std::size_t>{0, 1, 2, 3}));
}

// Matching is exact, so a capital letter or an empty text is refused. The messages also pin down
// the quoting: short escapes, hex for a control byte and for an invalid byte, and valid UTF-8 kept
// unchanged.
TEST(Kind, OnlyTheTwoExactTextsAreKinds) {
  EXPECT_EQ(ParseKind("password").value(), Kind::Password);
  EXPECT_EQ(ParseKind("passcode").value(), Kind::Passcode);
  struct Case {
    std::string in, message;
  } cases[] = {{"Password", "unknown kind \"Password\""},
               {"", "unknown kind \"\""},
               {"pass\"code\n", "unknown kind \"pass\\\"code\\n\""},
               {std::string("a\x01\xff", 3), "unknown kind \"a\\x01\\xff\""},
               {"caf\xc3\xa9", "unknown kind \"caf\xc3\xa9\""}};
  for (const auto& c : cases) {
    auto k = ParseKind(c.in);
    ASSERT_FALSE(k);
    EXPECT_TRUE(Is(k.error(), ErrUnknownKind));
    EXPECT_EQ(k.error().message(), c.message);
  }
}

}  // namespace
}  // namespace elvarin::generator

namespace elvarin::generator {
namespace {

// An empty object must give the same values as the struct's defaults.
TEST(Options, PasswordOptionsFromJson) {
  auto d = DecodePasswordOptions("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, 20u);
  EXPECT_TRUE(d->uppercase && d->lowercase && d->numbers && d->symbols && d->avoidAmbiguous);
  EXPECT_EQ(d->minNumbers, 1u);
  EXPECT_EQ(d->minSymbols, 1u);

  // Each value but "lowercase" differs from its default, so a member that was not read would show.
  // "kind" and the nested "extra" must be skipped without disturbing the rest.
  auto o = DecodePasswordOptions(
      R"({"length": 32, "uppercase": false, "lowercase": true, "numbers": false, "symbols": true,
          "minNumbers": 0, "minSymbols": 4, "avoidAmbiguous": false, "kind": "password", "extra": {"a": [1, 2]}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->length, 32u);
  EXPECT_FALSE(o->uppercase);
  EXPECT_FALSE(o->numbers);
  EXPECT_EQ(o->minNumbers, 0u);
  EXPECT_EQ(o->minSymbols, 4u);
  EXPECT_FALSE(o->avoidAmbiguous);

  // The limit itself, one above it, and a number too long for 64 bits all give 2147483647. Zero is
  // kept, since raising it to a usable length is left to generation.
  struct Clamp {
    const char* json;
    std::uint32_t length;
  } clamps[] = {{R"({"length": 2147483647})", 2147483647u},
                {R"({"length": 2147483648})", 2147483647u},
                {R"({"length": 99999999999999999999999999})", 2147483647u},
                {R"({"length": 0})", 0u},
                {R"({"length": 007})", 7u}};
  for (const auto& c : clamps) {
    auto r = DecodePasswordOptions(c.json);
    // A leading zero is not JSON; the tokenizer refuses it.
    if (std::string_view(c.json).find("007") != std::string_view::npos) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->length, c.length) << c.json;
  }
}

// Covers wrong types, signs, fractions and exponents, a repeated member, a top level that is not
// an object, text after the object, and empty or truncated input.
TEST(Options, RefusedOptions) {
  const char* refused[] = {
      R"({"length": null})",          R"({"other": [1, null]})",   R"({"length": -1})",
      R"({"length": 2.5})",           R"({"length": 1e3})",        R"({"length": "20"})",
      R"({"length": true})",          R"({"uppercase": 1})",       R"({"symbols": "yes"})",
      R"({"length": 5, "length": 6})", R"([])",                    R"(null)",
      R"({"length": 5} {})",          "",                          R"({"length": 5)",
  };
  for (const char* json : refused) EXPECT_FALSE(DecodePasswordOptions(json)) << json;
  // The message shows that the null check answers before the count reader can complain about the
  // type.
  auto null = DecodePasswordOptions(R"({"length": null})");
  EXPECT_EQ(null.error().message(), "null value");
}

// Decoding keeps 20 words as given; Passcode then lowers it to 8, which shows as 7 spaces when
// there is no number. "length" is no passphrase option, so its wrong type does not matter.
TEST(Options, PasscodeOptionsFromJson) {
  auto d = DecodePasscodeOptions("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->words, 3u);
  EXPECT_TRUE(d->number);
  EXPECT_TRUE(d->symbol);
  auto o = DecodePasscodeOptions(R"({"words": 20, "number": false, "symbol": false, "length": "ignored"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->words, 20u);
  EXPECT_FALSE(o->number);
  auto pc = Passcode(o->words, o->number, o->symbol);
  ASSERT_TRUE(pc);
  EXPECT_EQ(std::count(pc->begin(), pc->end(), ' '), 7);  // eight words
  for (const char* json : {R"({"words": null})", R"({"words": -3})", R"({"number": 0})", R"({"symbol": null})"})
    EXPECT_FALSE(DecodePasscodeOptions(json)) << json;
}

}  // namespace
}  // namespace elvarin::generator
