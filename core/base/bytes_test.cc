#include "core/base/bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/base/secret.h"

namespace elvarin {
namespace {

TEST(Bytes, Base64EncodingsMatchRfc4648Vectors) {
  struct Case {
    const char* in;
    const char* std;
    const char* url;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},          {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.std);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.in)), c.url);
  }
  Bytes b = {0xfb, 0xff};
  EXPECT_EQ(Base64Encode(b), "+/8=");
  EXPECT_EQ(Base64URLEncode(b), "-_8");
}

TEST(Bytes, HexRoundTripAndErrors) {
  Bytes b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(HexDecode("00ABff").value(), b);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Bytes, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(Random, FailureOfTheSourceIsAnError) {
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  auto r = RandomBytes(16);
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRandom));
  EXPECT_TRUE(RandomBytes(16));
}

TEST(Random, BelowIsInRangeAndCoversEveryValue) {
  std::map<std::uint32_t, int> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = RandomBelow(7);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 7u);
    seen[*v]++;
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(Random, BelowRejectsTheIncompleteLastRun) {
  // bound 3: 2^32 mod 3 == 1, so the value 0 must be rejected and the next one used.
  int calls = 0;
  SetRandomSourceForTesting([&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    if (calls++ == 1) out[0] = 5;
    return true;
  });
  auto v = RandomBelow(3);
  SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(v.value(), 5u % 3);
}

TEST(Secret, ClearEmpties) {
  SecretBytes s(std::string_view("hunter2"));
  EXPECT_EQ(s.view(), "hunter2");
  SecretBytes t = s.Copy();
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "hunter2");
}

// The whole buffer is zeroed, past the text too (what a shorter text or a move left there), in a
// short text kept inside the string and in a long one on the heap alike.
TEST(Secret, WipeStringZeroesTheWholeBuffer) {
  for (std::size_t n : {7, 15, 16, 100}) {
    std::string s(n, 'k');
    s.resize(n / 2);  // the rest of the text stays in the buffer
    const std::size_t capacity = s.capacity();
    const char* buffer = s.data();
    WipeString(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.capacity(), capacity) << n;
    ASSERT_EQ(s.data(), buffer) << n;
    EXPECT_EQ(std::string_view(buffer, capacity), std::string(capacity, '\0')) << n;
  }
}

TEST(Secret, SecretStringReadsAsTextButNeverPrintsIt) {
  std::string plain = "hunter2";
  SecretString s = plain;
  std::string_view v = s;
  EXPECT_EQ(v, "hunter2");
  EXPECT_TRUE(s == "hunter2");
  EXPECT_FALSE(s == "hunter");
  SecretString copy = s.Copy();
  SecretString moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(moved == copy);

  // What a failing test or a log line would show.
  std::ostringstream out;
  out << moved;
  EXPECT_EQ(out.str(), "<secret text of 7 bytes>");
  EXPECT_EQ(::testing::PrintToString(moved), "<secret text of 7 bytes>");
}

}  // namespace
}  // namespace elvarin
