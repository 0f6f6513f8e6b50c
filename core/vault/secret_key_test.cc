/*
 * Checks the key's text form from both sides: keys are written out and read back, varied in ways
 * the parser must forgive, and damaged in ways it must explain. Most tests build a fixed key with
 * keyOf, alter its text, and compare the whole sentence from messageOf with the expected one. The
 * group table and typoSentence here restate the layout independently of the code under test, so a
 * change of layout must be made in both places.
 */
#include "core/vault/secret_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault/errors.h"

namespace elvarin::vault {
namespace {

using secretkey_internal::kAlphabet;

// Steps of 17 with wraparound make the 16 bytes all different: keyOf(3) starts 3, 20, 37 and ends
// with 258 - 256 = 2.
SecretKey keyOf(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(fill + i * 17);
  return SecretKey(std::span<const std::uint8_t, 16>(b));
}

std::string keyText(const SecretKey& k) { return std::string(k.String().view()); }

// Gives "(parsed)" for a key that was accepted, so a test expecting a refusal fails with readable
// text. Each refusal must also be of the kind ErrSecretKey.
std::string messageOf(std::string_view typed) {
  auto r = ParseSecretKey(typed);
  if (r) return "(parsed)";
  EXPECT_TRUE(Is(r.error(), ErrSecretKey));
  return r.error().message();
}

TEST(SecretKey, TextFormShapeAndRoundTrip) {
  for (int round = 0; round < 50; ++round) {
    auto key = SecretKey::Generate();
    ASSERT_TRUE(key);
    std::string t = keyText(*key);
    ASSERT_EQ(t.size(), 42u);
    EXPECT_EQ(t.substr(0, 4), "EV1-");
    // The dashes follow from the group sizes: 3, then 7 further on twice, then 6 further on three
    // times, with six symbols after the last.
    for (std::size_t pos : {3, 10, 17, 23, 29, 35}) EXPECT_EQ(t[pos], '-') << t;
    auto back = ParseSecretKey(t);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Bytes(back->bytes().begin(), back->bytes().end()), Bytes(key->bytes().begin(), key->bytes().end()));
  }
}

// A fixed key worked by hand: the 165 bits of key and check value cut into 5-bit symbols.
TEST(SecretKey, KnownKeyText) {
  std::array<std::uint8_t, 16> zero{};
  SecretKey k{std::span<const std::uint8_t, 16>(zero)};
  std::string t = keyText(k);
  // 128 zero bits give 25 zero symbols and the top 3 bits of the 26th are zero too.
  EXPECT_EQ(t.substr(0, 4 + 6 + 1 + 6 + 1 + 5 + 1 + 5 + 1), "EV1-000000-000000-00000-00000-");
  auto parsed = ParseSecretKey(t);
  ASSERT_TRUE(parsed);
}

TEST(SecretKey, ForgivingForms) {
  SecretKey k = keyOf(3);
  std::string t = keyText(k);
  std::string lower, spaced, endash, bare, noPrefix;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (char c : t) spaced.push_back(c == '-' ? ' ' : c);
  for (char c : t) {
    if (c == '-') endash += "\u2013"; else endash.push_back(c);
  }
  for (char c : t) if (c != '-') bare.push_back(c);
  // Drops "EV1-", leaving 33 symbols, which the parser accepts without a prefix.
  noPrefix = t.substr(4);
  std::string confusable = t;
  for (char& c : confusable) {
    if (c == '1') c = 'l';
    else if (c == '0') c = 'O';
  }
  // Puts back the prefix, whose 1 the loop has turned into an l, so that this form varies the
  // symbols only.
  confusable.replace(0, 3, "EV1");
  // The ideographic space U+3000 is not among the parser's separators, so this form passes only if
  // the trimming at the ends removes it.
  std::string padded = "  \u3000" + t + "\n\t";
  std::string mixed = t;
  // Index 10 is the dash between the first and second groups.
  mixed[10] = '_';
  for (const auto& form : {lower, spaced, endash, bare, noPrefix, confusable, padded, mixed,
                           std::string("\u00a0") + bare, "EV1\u2010" + bare.substr(3)}) {
    auto r = ParseSecretKey(form);
    ASSERT_TRUE(r) << form << ": " << r.error().message();
    EXPECT_TRUE(ConstantTimeEqual(r->bytes(), k.bytes())) << form;
  }
}

TEST(SecretKey, RefusalSentences) {
  std::string bare;
  for (char c : keyText(keyOf(9))) if (c != '-') bare.push_back(c);
  std::string body = bare.substr(3);  // 33 symbols
  const std::string kType = "Type the Secret Key from your Emergency Kit. It starts with “EV1”.";
  const std::string kNewer =
      "This Secret Key was made by a newer version of Elvarin. Please update Elvarin, then try again.";
  const std::string kNotOurs =
      "That doesn’t look like an Elvarin Secret Key. It should start with “EV1”, like the one on your Emergency "
      "Kit.";
  const std::string kLetterU =
      "Secret Keys never use the letter U. Check that character against your Emergency Kit: it may be a V.";
  // Several inputs break more than one rule, so the table also fixes the order of the checks.
  // "UV1" with 20 symbols is too short for the prefix test and is told about its U, not its
  // length. EV2 and EV9 are the ends of the newer-version range; EV0 and EVA lie just outside it.
  // The byte 0xFF is not valid UTF-8 and is reported as U+FFFD, while the vertical tab is a
  // control character and shows as a question mark.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", kType},
      {" - _ \t\u2014 ", kType},
      {"EV2" + body, kNewer},
      {"EV9" + body, kNewer},
      {"EV0" + body, kNotOurs},
      {"XV1" + body, kNotOurs},
      {"EVA" + body, kNotOurs},
      {"EV1" + body.substr(0, 32), "A Secret Key has 33 letters and numbers after “EV1”. This one has 32. Check it "
                                   "against your Emergency Kit."},
      {"EV1" + body + "7", "A Secret Key has 33 letters and numbers after “EV1”. This one has 34. Check it against "
                           "your Emergency Kit."},
      {"EV1" + body.substr(0, 5) + "u" + body.substr(6), kLetterU},
      {"UV1" + body.substr(0, 20), kLetterU},
      {"EU", kLetterU},
      {"EV1" + body.substr(0, 5) + "*" + body.substr(6),
       "“*” isn’t used in Secret Keys. Use only the letters and numbers on your Emergency Kit."},
      {"EV1" + body.substr(0, 5) + "\v" + body.substr(6),
       "“?” isn’t used in Secret Keys. Use only the letters and numbers on your Emergency Kit."},
      {"EV1" + body.substr(0, 5) + "\xff" + body.substr(6),
       "“\uFFFD” isn’t used in Secret Keys. Use only the letters and numbers on your Emergency Kit."},
      {"EV1" + body.substr(0, 5) + "é" + body.substr(6),
       "“é” isn’t used in Secret Keys. Use only the letters and numbers on your Emergency Kit."},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(c.in), c.want) << c.in;
  // A TAB inside the text is a separator.
  EXPECT_EQ(messageOf("EV1" + body.substr(0, 5) + "\t" + body.substr(5)), "(parsed)");
}

std::string withSymbol(const std::string& body, std::size_t pos, char c) {
  std::string out = body;
  out[pos] = c;
  return out;
}

const char* const kGroupNames[] = {"first", "second", "third", "fourth", "fifth", "sixth"};
// The seventh entry is the end of the last group, so group g always runs from entry g up to entry
// g + 1.
const int kGroupStarts[] = {0, 6, 12, 17, 22, 27, 33};

std::string bodyOf(const SecretKey& k) {
  std::string bare;
  for (char c : keyText(k)) if (c != '-') bare.push_back(c);
  return bare.substr(3);
}

// The position must be below 33, since the loop ends only on finding a group that contains it.
int groupAt(std::size_t pos) {
  int g = 0;
  while (!(static_cast<int>(pos) >= kGroupStarts[g] && static_cast<int>(pos) < kGroupStarts[g + 1])) ++g;
  return g;
}

// Takes the 33 symbols without prefix or dashes, written as the alphabet writes them, because the
// message quotes them in that form.
std::string typoSentence(const std::string& typed, int g) {
  return std::string("That Secret Key has a typo, probably in the ") + kGroupNames[g] + " group, “" +
         typed.substr(kGroupStarts[g], kGroupStarts[g + 1] - kGroupStarts[g]) + "”. Check it against your Emergency Kit.";
}

const std::string kGeneralTypo =
    "That Secret Key has a typo. Check each group of letters and numbers against your Emergency Kit.";

// With 37 check bits a second fitting correction is so unlikely (about 1 in 10^8) that each
// single change must name its own group.
TEST(SecretKey, TypoNamesTheGroupOfASingleChange) {
  for (int k = 0; k < 2; ++k) {
    std::string body = bodyOf(keyOf(static_cast<std::uint8_t>(k * 40)));
    for (std::size_t pos = 0; pos < 33; ++pos) {
      // The next symbol of the alphabet, or Y for Z, which has none after it: the change is always
      // a real one and always a valid symbol, so only the check bits can catch it.
      char c = body[pos] == 'Z' ? 'Y' : kAlphabet[kAlphabet.find(body[pos]) + 1];
      std::string typo = withSymbol(body, pos, c);
      EXPECT_EQ(messageOf("EV1" + typo), typoSentence(typo, groupAt(pos))) << pos;
    }
  }
}

TEST(SecretKey, TypoShowsGroupInAlphabetCase) {
  std::string body = bodyOf(keyOf(77));
  // Position 29 lies in the sixth group, which covers 27 to 32; hence the index 5 expected below.
  std::string typo = withSymbol(body, 29, body[29] == '2' ? '3' : '2');
  std::string typed = typo;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The typed text now differs from the expected quotation in case and in its zeros, so the test
  // fails if the message echoes the input.
  for (char& c : typed) if (c == '0') c = 'o';
  EXPECT_EQ(messageOf("ev1" + typed), typoSentence(typo, 5));
}

TEST(SecretKey, AdjacentSwapsCountOnlyInsideAGroup) {
  int inside = 0, across = 0;
  for (int k = 0; k < 3; ++k) {
    std::string body = bodyOf(keyOf(static_cast<std::uint8_t>(200 + k)));
    for (std::size_t pos = 0; pos + 1 < 33; ++pos) {
      // Swapping equal symbols changes nothing, and the text would simply parse.
      if (body[pos] == body[pos + 1]) continue;
      std::string s = body;
      std::swap(s[pos], s[pos + 1]);
      if (groupAt(pos) == groupAt(pos + 1)) {
        // Passed without a prefix, which 33 symbols allow.
        EXPECT_EQ(messageOf(s), typoSentence(s, groupAt(pos))) << pos;
        ++inside;
      } else {
        // Across a border two groups are wrong at once, so the parser must fall back to the
        // sentence that names none.
        EXPECT_EQ(messageOf(s), kGeneralTypo) << pos;
        ++across;
      }
    }
  }
  // Keeps the test from passing without having met both kinds of swap.
  EXPECT_GT(inside, 0);
  EXPECT_GT(across, 0);
}

TEST(SecretKey, CloneAndWipe) {
  SecretKey k = keyOf(5);
  SecretKey c = k.Clone();
  k.Wipe();
  std::array<std::uint8_t, 16> zero{};
  EXPECT_TRUE(ConstantTimeEqual(k.bytes(), ByteView(zero)));
  // The clone has bytes of its own, so wiping the original must leave it alone.
  EXPECT_FALSE(ConstantTimeEqual(c.bytes(), ByteView(zero)));
  std::optional<SecretKey> none;
  WipeKey(none);  // nothing to do
  EXPECT_FALSE(SecretKey::FromBytes(Bytes(15)));
}

TEST(SecretKey, RandomFailureStopsGeneration) {
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  auto k = SecretKey::Generate();
  // Reset before the assertions, because a failing ASSERT leaves the test at once and the refusing
  // source would stay in place for the tests after it.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(k);
  EXPECT_TRUE(Is(k.error(), ErrRandom));
}

}  // namespace
}  // namespace elvarin::vault
