#include "core/passkey/cbor.h"

#include <gtest/gtest.h>

#include <string>

namespace elvarin::passkey {
namespace {

std::string hex(const Bytes& b) { return HexEncode(b); }

TEST(Cbor, HeadsAtEachArgumentSize) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "00"},           {23, "17"},           {24, "1818"},         {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},    {65536, "1a00010000"}, {4294967295u, "1affffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(cborUint(c.n)), c.want) << c.n;
}

TEST(Cbor, IntegersOfBothSigns) {
  struct Case {
    std::int64_t v;
    const char* want;
  } cases[] = {
      {-1, "20"}, {-7, "26"}, {-24, "37"}, {-25, "3818"}, {-257, "390100"}, {1, "01"}, {2, "02"}, {300, "19012c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(cborInt(c.v)), c.want) << c.v;
    EXPECT_EQ(hex(cborNint(c.v)), c.want) << c.v;
  }
}

TEST(Cbor, StringsCarryTheirByteLength) {
  EXPECT_EQ(hex(cborTstr("fmt")), "63666d74");
  EXPECT_EQ(hex(cborTstr("")), "60");
  EXPECT_EQ(hex(cborTstr("é")), "62c3a9");  // bytes, not characters
  EXPECT_EQ(hex(cborBstr(Bytes{1, 2})), "420102");
  EXPECT_EQ(hex(cborBstr(Bytes(24, 0))).substr(0, 4), "5818");
}

// The CTAP2 order: shorter encodings first, then byte order; so 1, 3, -1, -2, -3 and "fmt"
// before "attStmt" before "authData".
TEST(Cbor, MapPairsInCanonicalOrder) {
  Bytes cose = cborMap({
      {cborInt(-3), cborInt(0)}, {cborInt(-1), cborInt(0)}, {cborInt(3), cborInt(0)},
      {cborInt(-2), cborInt(0)}, {cborInt(1), cborInt(0)},
  });
  EXPECT_EQ(hex(cose), "a501000300200021002200");
  Bytes att = cborMap({
      {cborTstr("authData"), cborInt(3)}, {cborTstr("attStmt"), cborInt(2)}, {cborTstr("fmt"), cborInt(1)},
  });
  EXPECT_EQ(hex(att), "a363666d7401676174745374" "6d740268617574684461746103");
  // A longer key sorts after a shorter one even when its first byte is smaller.
  EXPECT_TRUE(cborKeyLess(cborInt(-1), cborInt(24)));  // 20 before 18 18
  EXPECT_TRUE(cborKeyLess(cborTstr("zz"), cborTstr("aaa")));
  EXPECT_FALSE(cborKeyLess(cborInt(1), cborInt(1)));
  // Equal keys keep the order they were given in.
  EXPECT_EQ(hex(cborMap({{cborInt(1), cborInt(7)}, {cborInt(1), cborInt(8)}})), "a201070108");
  EXPECT_EQ(hex(cborMap({})), "a0");
}

}  // namespace
}  // namespace elvarin::passkey
