#include "core/base/utf8.h"

#include <gtest/gtest.h>

namespace elvarin {
namespace {

TEST(UTF8, SequenceLengthAndMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;   // at index 0
    std::size_t invalid;  // maximal ill-formed subpart when length is 0
  } cases[] = {
      {"A", 1, 0},
      {"\xC3\xA9", 2, 0},
      {"\xE2\x82\xAC", 3, 0},
      {"\xF0\x9F\x98\x80", 4, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0},   // U+10FFFF
      {"\xED\x9F\xBF", 3, 0},       // U+D7FF, just below the surrogates
      {"\xC0\x80", 0, 1},           // overlong
      {"\xC1\xBF", 0, 1},
      {"\xE0\x80\x80", 0, 1},       // overlong three-byte form
      {"\xED\xA0\x80", 0, 1},       // surrogate
      {"\xF4\x90\x80\x80", 0, 1},   // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1},
      {"\x80", 0, 1},               // lone continuation byte
      {"\xE2\x82", 0, 2},           // cut short at the end
      {"\xE2\x82" "A", 0, 2},
      {"\xF0\x9F\x98" "A", 0, 3},
      {"\xF0\x9F", 0, 2},
  };
  for (const auto& c : cases) {
    std::size_t invalid = 99;
    EXPECT_EQ(UTF8SequenceLength(c.bytes, 0, &invalid), c.length) << testing::PrintToString(c.bytes);
    if (c.length == 0) {
      EXPECT_EQ(invalid, c.invalid) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(ValidUTF8(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
}

TEST(UTF8, AppendRoundTrips) {
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\uD7FF', U'\uE000', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendUTF8(s, c);
    EXPECT_EQ(UTF8SequenceLength(s, 0), s.size());
  }
}

}  // namespace
}  // namespace elvarin
