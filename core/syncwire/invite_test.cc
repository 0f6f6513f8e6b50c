/*
 * Pins down the text form of invite codes, the sealing of invite content, the claimer's proof and
 * the key of a share. One fixed 16-byte secret runs through the code, sealing and proof tests, so
 * that texts, ids and MACs can be compared with constants written out here. The code tests read
 * that secret back from loose and broken spellings; the sealing and proof tests derive their
 * values from it and then change one input at a time.
 */
#include "core/syncwire/invite.h"

#include <gtest/gtest.h>

namespace elvarin::syncwire {
namespace {

Bytes secret() {
  Bytes s(16);
  for (int i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// The code of secret(): 29 symbols of five bits make 145, of which 128 are the secret, 16 the
// check and the last one is ignored.
constexpr std::string_view kCode = "EVS1-000G4-0R40M-30E20-9185G-R38E1-YTQ8";

std::string text(ByteView s) { return std::string(InviteText(s)->view()); }

TEST(InviteCode, TextForm) {
  std::string t = text(secret());
  EXPECT_EQ(t, kCode);
  EXPECT_EQ(t.size(), 39u);
  // After the four characters of the prefix, a group of five and its dash take six places, hence
  // 4, 10, 16 and so on.
  for (std::size_t i : {4u, 10u, 16u, 22u, 28u, 34u}) EXPECT_EQ(t[i], '-') << i;
  EXPECT_FALSE(InviteText(Bytes(15)).has_value());
  for (int i = 0; i < 20; ++i) {
    Bytes s = *RandomBytes(16);
    auto back = ParseInvite(text(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Bytes(back->begin(), back->end()), s);
  }
}

TEST(InviteCode, ParseSpellings) {
  std::string lower(kCode);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced(kCode);
  for (auto& c : spaced)
    if (c == '-') c = ' ';
  // The line break falls at index 16, just before the third dash, as when a long line is wrapped.
  std::string broken = std::string(kCode.substr(0, 16)) + "\r\n" + std::string(kCode.substr(16));
  std::string confusable(kCode);  // "0" typed as "o", "1" as "l" / "i"
  // Index 5 holds a 0 and index 33 a 1, so these letters must be read as the digits they replace.
  confusable[5] = 'o';
  confusable[33] = 'l';
  std::string confusable_i(kCode);
  confusable_i[33] = 'i';
  std::string last_bit(kCode);
  last_bit.back() = '9';  // "8" and "9" differ only in the ignored lowest bit
  std::string ok[] = {
      std::string(kCode), lower, spaced, broken, confusable, confusable_i, last_bit,
      "Join my vault: " + std::string(kCode) + " (valid for a week)",
      "EVS1000G40R40M30E209185GR38E1YTQ8",
      "evs1 - 000G4 -- 0R40M\t30E20-9185G-R38E1-YTQ8",
  };
  for (const auto& t : ok) {
    auto s = ParseInvite(t);
    ASSERT_TRUE(s.has_value()) << t;
    EXPECT_EQ(Bytes(s->begin(), s->end()), secret()) << t;
  }
}

TEST(InviteCode, Refusals) {
  std::string changed(kCode);
  // Index 8 is G and becomes R, still a valid symbol, so the check has to catch it.
  changed[8] = changed[8] == 'R' ? 'S' : 'R';
  std::string with_u(kCode);
  with_u[12] = 'u';
  std::string missing(kCode);
  missing.erase(7, 1);
  std::string last(kCode);
  // 8 is 01000 and A is 01010: the change lies above the ignored lowest bit, so it must be
  // refused.
  last.back() = 'A';
  std::string ff(kCode);
  ff[10] = '\f';  // matched as a separator, but not dropped
  std::string bad[] = {
      changed, with_u, missing, last, ff, "", "EVS1-", "EVS2-000G4-0R40M-30E20-9185G-R38E1-YTQ8",
      // The first match is the invalid one, even though a valid code follows.
      changed + " " + std::string(kCode),
      "EVS1-000G4-0R40M-30E20-9185G-R38E1-YTQ\xff",
  };
  for (const auto& t : bad) {
    auto s = ParseInvite(t);
    ASSERT_FALSE(s.has_value()) << t;
    EXPECT_TRUE(Is(s.error(), ErrNotInviteCode));
    EXPECT_EQ(s.error().message(),
              "That isn’t an Elvarin invite code. Check that you copied all of it. It starts with “EVS1-”.");
  }
}

TEST(SealedInvite, RoundTripAndFailures) {
  Bytes s = secret();
  EXPECT_EQ(InviteID(s), "a2ab93c6669e831b4632e03d5f523abf");
  Bytes content = ToBytes(R"({"share":"x"})");
  auto sealed = SealInvite(s, content);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), content.size() + 41);
  EXPECT_EQ(OpenInvite(s, *sealed)->view(), R"({"share":"x"})");

  Bytes other = s;
  other[0] ^= 1;
  Bytes v2 = *sealed;
  v2[0] = 0x02;
  // Forty bytes fall short of the 41 that sealing adds, so that item is unopenable although its
  // first byte is 1. With 41 bytes, or a real item, a first byte of 2 means a newer version.
  struct Case {
    Bytes item;
    ByteView key;
    const ErrorKind* want;
  } cases[] = {
      {Bytes(40, 1), s, &ErrInviteUnopenable},
      {Bytes(41, 2), s, &ErrInviteNewer},
      {v2, s, &ErrInviteNewer},
      {*sealed, other, &ErrInviteUnopenable},
  };
  for (const auto& c : cases) {
    auto r = OpenInvite(c.key, c.item);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.want));
  }
  EXPECT_EQ(OpenInvite(s, Bytes(40, 1)).error().message(), "That invite couldn’t be opened. Ask for a new one.");
  EXPECT_EQ(OpenInvite(s, v2).error().message(),
            "This invite was made by a newer version of Elvarin. Please update Elvarin, then try again.");
}

TEST(InviteProofs, Check) {
  Bytes s = secret();
  SecretBytes pk = InviteProofKey(s);
  std::string id = InviteID(s);
  Bytes proof = InviteProof(pk.span(), id, "acc", "dev");
  EXPECT_EQ(HexEncode(proof), "1de4a7f2e523762a85aaf18ac50fe2b44bfb0621e837dfe2e2bf78c5c0aae855");
  EXPECT_TRUE(CheckInviteProof(pk.span(), proof, id, "acc", "dev"));
  EXPECT_FALSE(CheckInviteProof(pk.span(), proof, id, "acc", "dev2"));
  EXPECT_FALSE(CheckInviteProof(pk.span().subspan(0, 31), proof, id, "acc", "dev"));
  // A proof cut to 31 bytes is refused, so a matching start is not enough.
  EXPECT_FALSE(CheckInviteProof(pk.span(), ByteView(proof).subspan(0, 31), id, "acc", "dev"));
}

TEST(ShareKeys, PerShare) {
  Bytes vault_key(32, 0);
  EXPECT_EQ(HexEncode(ShareKey(vault_key, "share1").span()),
            "cca4966367e57ae22d79008681f74111c81583f2f4fc01a76d8aedf4fbb0d83f");
  EXPECT_NE(ShareKey(vault_key, "share1").view(), ShareKey(vault_key, "share2").view());
}

}  // namespace
}  // namespace elvarin::syncwire
