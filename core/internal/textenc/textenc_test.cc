/*
 * Feeds byte strings, mostly written as hex, to the decoders and compares the UTF-8 that comes
 * back. Most tests reach an encoding by its code page through ForCodePage and call
 * DecodeWithoutBOM, so that leading bytes are not taken for a byte-order mark; the tests of marks
 * and of overall validity use Decode. Expected results come from hand-written tables, from a
 * fixture file, and from properties such as a long text decoding like its pieces. Both sides are
 * often turned back into hex, so that a failure shows the bytes even when they cannot be printed.
 */
#include "core/internal/textenc/textenc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "tests/support/temp_dir.h"

namespace elvarin::textenc {
namespace {

// A typing error in a test's hex is reported here with the text itself, rather than passing as
// empty input.
std::string unhex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

std::string hex(std::string_view s) { return HexEncode(AsBytes(s)); }

const std::string kFFFD = "\xEF\xBF\xBD";

// An unlisted page fails the test but does not stop it: Replacement stands in, so the caller still
// has an encoding to call.
Encoding cp(std::uint16_t n) {
  auto e = ForCodePage(n);
  EXPECT_TRUE(e.has_value()) << n;
  return e.value_or(Replacement());
}

TEST(UTF8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, want;
  };
  // How many bytes one U+FFFD covers depends on how far a sequence could still have been valid. E1
  // 80 may go on to a third byte, so the two are one subpart when E2 follows; F5 can start
  // nothing, so F5 80 gives two. The entry with a NUL needs its explicit length to keep the bytes
  // after it.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                 // an encoded U+FFFD is copied
      {"\xE2\x82\x41", kFFFD + "A"},                    // truncated three-byte sequence
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},          // surrogate: ED alone is the subpart
      {"\xF0\x9F\x98", kFFFD},                          // truncated at the end
      {"\xF0\x9F\x98\x41", kFFFD + "A"},
      {"\x80\xBF", kFFFD + kFFFD},                      // lone continuation bytes
      {"\xC0\xAF", kFFFD + kFFFD},                      // C0, C1 never start a sequence
      {"\xE0\x80\x80", kFFFD + kFFFD + kFFFD},          // overlong: 80 does not fit after E0
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xF5\x80", kFFFD + kFFFD},
      {"\xFF" "a\xFE", kFFFD + "a" + kFFFD},
      {"\xC3", kFFFD},
      {"\xE1\x80\xE2\x82\xAC", kFFFD + "\xE2\x82\xAC"},
      {"\xF1\x80\x80\xC3\xA9", kFFFD + "\xC3\xA9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(UTF8Lossy(c.in)), hex(c.want)) << hex(c.in);
}

TEST(Decode, AByteOrderMarkWins) {
  EXPECT_EQ(Windows1252().Decode(unhex("fffe4100")), "A");
  EXPECT_EQ(Windows1252().Decode(unhex("feff0041")), "A");
  // The mark overrides shift_jis, so the rest is read as UTF-8: 41 is "A" and the cut-short E2 82
  // becomes one U+FFFD.
  EXPECT_EQ(cp(932).Decode(unhex("efbbbf41e282")), "A" + kFFFD);
  EXPECT_EQ(UTF8().DecodeWithoutBOM(unhex("efbbbf41")), "\xEF\xBB\xBF" "A");
  // Without mark handling, FF FE is an ordinary little-endian unit, U+FEFF, and is kept in the
  // text as EF BB BF.
  EXPECT_EQ(UTF16LE().DecodeWithoutBOM(unhex("fffe4100")), "\xEF\xBB\xBF" "A");
  EXPECT_EQ(UTF8().Decode(unhex("efbbbf")), "");
  EXPECT_EQ(Windows1252().Decode(unhex("e9")), "\xC3\xA9");
}

TEST(Decode, UTF16) {
  // The units are D83D, D83D, DE00. The first high surrogate is replaced alone and the second must
  // not be consumed with it, since it pairs with DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  EXPECT_EQ(hex(UTF16LE().DecodeWithoutBOM(unhex("3dd83dd800de"))), hex(kFFFD + "\xF0\x9F\x98\x80"));
  // Three bytes make one whole unit and one byte left over, which becomes U+FFFD instead of being
  // dropped.
  EXPECT_EQ(UTF16LE().DecodeWithoutBOM(unhex("410042")), "A" + kFFFD);
  EXPECT_EQ(UTF16BE().DecodeWithoutBOM(unhex("d83dde00")), "\xF0\x9F\x98\x80");
  EXPECT_EQ(UTF16BE().DecodeWithoutBOM(unhex("dc000041")), kFFFD + "A");   // lone low surrogate
  EXPECT_EQ(UTF16BE().DecodeWithoutBOM(unhex("d800")), kFFFD);             // high at the end
  EXPECT_EQ(UTF16LE().DecodeWithoutBOM(unhex("e9002000ac20")), "\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(UTF16LE().DecodeWithoutBOM(""), "");
}

TEST(Decode, Windows1252) {
  EXPECT_EQ(Windows1252().DecodeWithoutBOM(unhex("80")), "\xE2\x82\xAC");
  EXPECT_EQ(Windows1252().DecodeWithoutBOM(unhex("81")), "\xC2\x81");
  EXPECT_EQ(Windows1252().DecodeWithoutBOM(unhex("9f")), "\xC5\xB8");
  // These bytes have no printable character in Windows-1252, yet they decode to the C1 controls of
  // the same number and not to U+FFFD.
  EXPECT_EQ(Windows1252().DecodeWithoutBOM(unhex("8d8f909d")), "\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_EQ(Windows1252().DecodeWithoutBOM(unhex("41a0ff")), "A\xC2\xA0\xC3\xBF");
  EXPECT_EQ(Windows1252().Name(), "windows-1252");
  EXPECT_TRUE(Windows1252().IsSingleByte());
}

TEST(ForCodePage, Table) {
  // Equality compares the codec pointers, so pages that name the same encoding must lead to one
  // shared codec object; an equal copy would not do.
  EXPECT_TRUE(cp(28591) == Windows1252());
  EXPECT_TRUE(cp(1252) == Windows1252());
  EXPECT_TRUE(cp(65001) == UTF8());
  EXPECT_TRUE(cp(1200) == UTF16LE());
  EXPECT_TRUE(cp(21010) == UTF16LE());
  EXPECT_TRUE(cp(1201) == UTF16BE());
  EXPECT_TRUE(cp(50225) == Replacement());
  // A page outside the table, 0 included, yields no encoding rather than a default, which leaves
  // the choice of a fallback to the caller.
  for (std::uint16_t n : {20127, 0, 437, 1, 65000, 28602, 50229})
    EXPECT_FALSE(ForCodePage(n).has_value()) << n;

  // Several pages share a name, and gbk keeps its own name although it is decoded by the same ICU
  // converter as gb18030.
  const std::vector<std::pair<std::uint16_t, std::string>> names = {
      {1250, "windows-1250"}, {1251, "windows-1251"}, {28599, "windows-1254"}, {874, "windows-874"},
      {28601, "windows-874"}, {936, "gbk"}, {20936, "gbk"}, {51936, "gbk"}, {54936, "gb18030"},
      {950, "big5"}, {951, "big5"}, {932, "shift_jis"}, {20932, "euc-jp"}, {50220, "iso-2022-jp"},
      {50222, "iso-2022-jp"}, {949, "euc-kr"}, {51949, "euc-kr"}, {20866, "koi8-r"},
      {21866, "koi8-u"}, {866, "ibm866"}, {10000, "macintosh"}, {10017, "x-mac-cyrillic"},
      {28592, "iso-8859-2"}, {38598, "iso-8859-8-i"}, {28606, "iso-8859-16"}, {52936, "replacement"}};
  for (const auto& [n, name] : names) EXPECT_EQ(cp(n).Name(), name) << n;
}

TEST(ForCodePage, SingleByteOrNot) {
  EXPECT_TRUE(cp(1251).IsSingleByte());
  EXPECT_TRUE(cp(10000).IsSingleByte());
  // Replacement (50225) counts as not single-byte, like the UTF and multi-byte encodings; only the
  // table-driven ones answer true.
  for (std::uint16_t n : {932, 936, 54936, 950, 20932, 50220, 949, 65001, 1200, 1201, 50225})
    EXPECT_FALSE(cp(n).IsSingleByte()) << n;
}

TEST(Decode, Replacement) {
  EXPECT_EQ(cp(50225).DecodeWithoutBOM(""), "");
  // The whole input collapses into a single U+FFFD, whatever its length; only empty input gives
  // empty text.
  EXPECT_EQ(cp(50225).DecodeWithoutBOM("anything at all"), kFFFD);
  EXPECT_EQ(cp(50227).Decode("\x80"), kFFFD);
}

// Known bytes of single-byte encodings, checked by hand against the WHATWG indexes.
TEST(Decode, SingleByteTables) {
  struct Case {
    std::uint16_t cp;
    std::string in, want;
  };
  // An unassigned byte can end in two ways, as its table says: 81 in page 1250 becomes the control
  // U+0081, while D2 in page 1253 becomes U+FFFD. The tables can also hold private-use characters,
  // such as U+F8FF for F0 in macintosh.
  const std::vector<Case> cases = {
      {1250, "8a9a", "\xC5\xA0\xC5\xA1"},               // Š š
      {1250, "81", "\xC2\x81"},                         // unassigned: the C1 control
      {1251, "c0ff88", "\xD0\x90\xD1\x8F\xE2\x82\xAC"}, // А я €
      {1253, "d2", kFFFD},                              // unassigned
      {1255, "ca", "\xD6\xBA"},                         // U+05BA
      {874, "a1db", "\xE0\xB8\x81" + kFFFD},            // ก, unassigned
      {20866, "c1", "\xD0\xB0"},                        // koi8-r а
      {21866, "aebe", "\xD1\x9E\xD0\x8E"},              // koi8-u ў Ў
      {866, "ff80", "\xC2\xA0\xD0\x90"},
      {10000, "dbf0", "\xE2\x82\xAC\xEF\xA3\xBF"},      // macintosh € and U+F8FF
      {10007, "ff", "\xE2\x82\xAC"},
      {28592, "a1", "\xC4\x84"},
      {28593, "a5", kFFFD},
      {28605, "a4", "\xE2\x82\xAC"},
      {28606, "aafe", "\xC8\x98\xC8\x9B"},              // iso-8859-16 Ș ț
      {28598, "e0", "\xD7\x90"},                        // א
      {28596, "c7", "\xD8\xA7"},                        // ا
  };
  for (const Case& c : cases) EXPECT_EQ(hex(cp(c.cp).DecodeWithoutBOM(unhex(c.in))), hex(c.want)) << c.cp << " " << c.in;
}

// A long text decodes as its bytes do one at a time, and a lossy UTF-8 text as its pieces do,
// wherever the ASCII runs and other bytes fall against eight-byte steps.
TEST(Decode, LongTextsAsTheirPieces) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  // The comma expression first advances the state, then returns its bits 16 to 30, a number from 0
  // to 32767; the low bits of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 200; ++round) {
    std::string in;
    const int n = static_cast<int>(next() % 40);
    // About one byte in three is 0x80 or above, and texts run from 0 to 39 bytes, so ASCII runs
    // end both inside an eight-byte step and after several.
    for (int i = 0; i < n; ++i) in.push_back(static_cast<char>(next() % 3 == 0 ? 0x80 + next() % 128 : 'a' + next() % 26));
    for (std::uint16_t page : {1252, 1251, 10000}) {
      std::string want;
      // Joining bytes decoded one at a time is a fair reference only for single-byte encodings,
      // where no byte depends on its neighbours. A multi-byte page could not be added to this
      // loop.
      for (char ch : in) want += cp(page).DecodeWithoutBOM(std::string(1, ch));
      EXPECT_EQ(hex(cp(page).DecodeWithoutBOM(in)), hex(want)) << page << " " << hex(in);
    }
  }
  // No piece starts with a continuation byte, so E2 82 cannot be completed by what follows and the
  // pieces keep their meaning in any order. The array of expected texts goes by the same index and
  // must be changed along with this one.
  const std::string pieces[] = {"plain ascii text ", "\xC3\xA9", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80", "x"};
  const std::string wants[] = {"plain ascii text ", "\xC3\xA9", kFFFD, kFFFD, "\xF0\x9F\x98\x80", "x"};
  for (int round = 0; round < 200; ++round) {
    std::string in, want;
    const int n = static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) {
      auto k = next() % 6;
      in += pieces[k];
      // A cut-short sequence before another lead byte or the end stays one subpart.
      want += wants[k];
    }
    EXPECT_EQ(hex(UTF8Lossy(in)), hex(want)) << hex(in);
  }
}

// The multi-byte decoders agree with Node's TextDecoder on the byte sequences that
// scripts/gen_textenc_tables.mjs generated.
TEST(Decode, MultiByteAgreesWithNode) {
  std::ifstream in(::elvarin::testing::SourceDir().string() + "/core/internal/textenc/testdata/multibyte_expected.txt");
  ASSERT_TRUE(in) << "fixture missing";
  const std::vector<std::pair<std::string, std::uint16_t>> pages = {
      {"gbk", 936}, {"gb18030", 54936}, {"big5", 950}, {"shift_jis", 932},
      {"euc-jp", 20932}, {"iso-2022-jp", 50220}, {"euc-kr", 949}};
  std::string line;
  int checked = 0;
  std::vector<std::string> mismatches;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, input, want;
    fields >> name >> input >> want;
    // Fields are split at white space and so cannot be empty; "-" marks an input that decodes to
    // nothing.
    if (want == "-") want.clear();
    std::uint16_t page = 0;
    for (const auto& [n, p] : pages)
      if (n == name) page = p;
    // Page 0 means that the name was not found in the list. Stopping here keeps a fixture line
    // with an unknown encoding from being skipped unnoticed.
    ASSERT_NE(page, 0) << line;
    std::string got = hex(cp(page).DecodeWithoutBOM(unhex(input)));
    // Mismatches are gathered and reported after the loop, each with its fixture line and the
    // bytes received.
    if (got != want) mismatches.push_back(line + " got " + got);
    ++checked;
  }
  // Without this, a fixture with no data lines would pass, having compared nothing.
  EXPECT_GT(checked, 0);
  for (const std::string& m : mismatches) ADD_FAILURE() << m;
}

// Places where the WHATWG decoders go beyond the main ranges.
TEST(Decode, MultiByteWHATWGCases) {
  struct Case {
    std::uint16_t cp;
    std::string in, want;
  };
  // A lone 80 has three outcomes: U+0080 in shift_jis, the euro sign in gbk and gb18030, and
  // U+FFFD in euc-kr and euc-jp. For 1A 1C 7F, the shift_jis converter yields 1C 7F 1A, which the
  // decoder maps back. In iso-2022-jp, 1B 24 42 switches to two-byte characters, and 30 21 is then
  // the character that euc-jp writes as B0 A1, the same bytes with their high bits set.
  const std::vector<Case> cases = {
      {949, "8141", "\xEA\xB0\x82"},                     // Unified Hangul Code: 갂
      {936, "81308130", "\xC2\x80"},                     // four-byte gb18030 sequence in gbk
      {54936, "8431a439", "\xEF\xBF\xBF"},               // the last four-byte BMP code
      {54936, "8431a530", "\xEF\xBF\xBD"},               // beyond the ranges
      {54936, "9030813041", "\xF0\x90\x80\x80" "A"},
      {932, "a1df", "\xEF\xBD\xA1\xEF\xBE\x9F"},         // half-width katakana
      {950, "a440", "\xE4\xB8\x80"},
      {20932, "b0a1", "\xE4\xBA\x9C"},
      {50220, "1b24423021", "\xE4\xBA\x9C"},
      // Lone bytes and ASCII, where ICU's tables differ from the standard's decoders.
      {932, "80", "\xC2\x80"},
      {932, "1a1c7f", "\x1a\x1c\x7f"},
      {932, "817f", "\xEF\xBF\xBD\x7f"},
      {932, "a0fdfeff", kFFFD + kFFFD + kFFFD + kFFFD},
      {936, "80", "\xE2\x82\xAC"},
      {54936, "8041ff", "\xE2\x82\xAC" "A" + kFFFD},
      {949, "80", kFFFD},
      {20932, "80", kFFFD},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(cp(c.cp).DecodeWithoutBOM(unhex(c.in))), hex(c.want)) << c.cp << " " << c.in;
}

TEST(Decode, ASCIIStaysASCII) {
  std::string ascii;
  // 0E, 0F and 1B are left out because iso-2022-jp treats them as shift and escape controls, not
  // as text. NUL is included and must come through like the others.
  for (int b = 0; b < 0x80; ++b)
    if (b != 0x0E && b != 0x0F && b != 0x1B) ascii.push_back(static_cast<char>(b));
  for (std::uint16_t n : {936, 54936, 950, 932, 20932, 50220, 949, 1250, 874, 10000})
    EXPECT_EQ(hex(cp(n).DecodeWithoutBOM(ascii)), hex(ascii)) << n;
}

TEST(Decode, OutputIsAlwaysValidUTF8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The second copy puts FF before 00 at the seam. In UTF-16LE the bytes from D8 to DF form the
  // units D9D8, DBDA, DDDC and DFDE: a lone high surrogate, a pair and a lone low one, so both the
  // good and the bad paths are met.
  all += all;
  for (std::uint16_t n : {65001, 1200, 1201, 1252, 1250, 874, 936, 54936, 950, 932, 20932, 50220, 949, 28606, 50225}) {
    std::string out = cp(n).Decode(all);
    // UTF8Lossy leaves valid text as it is and replaces any invalid byte, so an unchanged result
    // proves that the output was valid.
    EXPECT_EQ(UTF8Lossy(out), out) << n;
  }
}

}  // namespace
}  // namespace elvarin::textenc
