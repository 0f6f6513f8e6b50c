/*
 * Exercises pairing codes, the QR text and the Claim and Welcome proofs. Most of the work follows
 * one pattern: build a good value from a fixed Secret Key text, show that it passes, then alter
 * one part at a time to show that the check notices. Expected QR and claim JSON is assembled from
 * freshly made ids and keys, while results that need no random input are compared with a fixed or
 * separately computed value.
 */
#include "core/syncwire/pairing.h"

#include <gtest/gtest.h>

#include "core/base/crypto.h"
#include "core/internal/strictjson/strictjson.h"

namespace elvarin::syncwire {
namespace {

// The proof written out in the Welcome test depends on this text, so the two have to change
// together.
constexpr std::string_view kSK = "EV1-A2345B-C6789D-EFGHJ-KMNPQ-RSTVW-XYZ012";

TEST(PairingCode, NewCodes) {
  for (int i = 0; i < 50; ++i) {
    auto c = NewPairingCode();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->size(), 9u);
    EXPECT_EQ((*c)[4], '-');
    EXPECT_EQ(NormalizeCode(*c), *c);
  }
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(NewPairingCode().has_value());
  // Puts the usual source back, as the tests that follow need random bytes for their identities
  // and nonces.
  SetRandomSourceForTesting(nullptr);
}

TEST(PairingCode, Normalize) {
  // The refused inputs hold U, which the alphabet leaves out, a letter beyond ASCII, seven
  // symbols, nine, none, and a stray byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABCD-EF12", "ABCD-EF12"},
      {"abcd ef12", "ABCD-EF12"},
      {"abcd\u2013ef12", "ABCD-EF12"},
      {"abcd\u200bef12", "ABCD-EF12"},
      {"ABCDEF12", "ABCD-EF12"},
      {" \tab-cd\u00a0ef\ufeff12\n", "ABCD-EF12"},
      {"oolL-IIoo", "0011-1100"},
      {"ABCD-EF1U", ""},
      {"ABCD-EF1\u00c9", ""},
      {"ABCD-EF1", ""},
      {"ABCD-EF123", ""},
      {"", ""},
      {"ABCD-EF1\xff", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeCode(c.in), c.want) << c.in;
  EXPECT_EQ(CodeHash("abcd ef12"), CodeHash("ABCD-EF12"));
  // SHA-256 of the label, a zero byte and the normal form.
  std::string in("elvarin pairing code v1\0ABCD-EF12", 33);
  EXPECT_EQ(CodeHash("ABCD-EF12"), HexEncode(crypto::Sha256(AsBytes(in))));
  // The length is given because a plain literal would end at the zero byte: 23 characters of label
  // and the zero make 24, and the 9 of the normal form make the 33 above. Text that is not a code
  // is hashed as the label part alone.
  std::string label("elvarin pairing code v1\0", 24);
  EXPECT_EQ(CodeHash("nope"), HexEncode(crypto::Sha256(AsBytes(label))));
}

Identity device(std::string name) { return *NewIdentity(name); }

// dev has to be the id that belongs to ed, or DecodePairingQR refuses the text; the refusal tests
// start from this good value.
PairingQR sampleQR(const Identity& id) {
  PairingQR qr;
  qr.v = 1;
  qr.sk = std::string(kSK);
  qr.code = "ABCD-EF12";
  qr.dev = id.ID;
  qr.ed = Base64Encode(id.EdPub());
  qr.addrs = {"/ip4/192.0.2.1/tcp/4001"};
  qr.srv = true;
  return qr;
}

std::string qrText(const PairingQR& qr) { return std::string(qr.Encode()->view()); }

// Wraps JSON of the caller's choice, for texts that Encode does not write, such as a repeated v or
// an array.
std::string rawQR(std::string_view json) {
  return "EVPAIR1:" + Base64URLEncode(AsBytes(json));
}

TEST(PairingQRText, EncodeAndDecode) {
  Identity id = device("Desk");
  PairingQR qr = sampleQR(id);
  std::string text = qrText(qr);
  ASSERT_TRUE(text.starts_with("EVPAIR1:"));
  EXPECT_EQ(text.find('='), std::string::npos);
  auto json = Base64URLDecode(text.substr(8));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->view(), R"({"v":1,"sk":")" + std::string(kSK) + R"(","code":"ABCD-EF12","dev":")" + id.ID +
                              R"(","ed":")" + qr.ed + R"(","addrs":["/ip4/192.0.2.1/tcp/4001"],"srv":true})");
  EXPECT_TRUE(IsPairingQR("  " + text + "\n"));
  EXPECT_FALSE(IsPairingQR("evpair1:abc"));
  auto back = DecodePairingQR("  " + text + "\n");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sk, kSK);
  EXPECT_EQ(back->addrs, qr.addrs);
  EXPECT_TRUE(back->srv);

  // No addresses: no member, srv still written; the code comes back in its normal form.
  qr.addrs.clear();
  qr.srv = false;
  qr.code = "abcd ef12";
  std::string bare = std::string(Base64URLDecode(qrText(qr).substr(8))->view());
  EXPECT_EQ(bare.find("addrs"), std::string::npos);
  EXPECT_NE(bare.find(R"("srv":false)"), std::string::npos);
  auto b2 = DecodePairingQR(qrText(qr));
  ASSERT_TRUE(b2.has_value());
  EXPECT_EQ(b2->code, "ABCD-EF12");
  EXPECT_TRUE(b2->addrs.empty());
}

TEST(PairingQRText, Refusals) {
  Identity id = device("Desk");
  Identity other = device("Other");
  PairingQR qr = sampleQR(id);
  std::string good = qrText(qr);
  PairingQR wrong_dev = sampleQR(id);
  wrong_dev.dev = other.ID;
  PairingQR bad_code = sampleQR(id);
  bad_code.code = "ABCD-EF1U";
  PairingQR newer = sampleQR(id);
  // With an empty dev the id check would fail too, so the update message shows that the version is
  // judged first.
  newer.v = 2;
  newer.dev = "";
  std::string lower = good;
  lower.replace(0, 7, "evpair1");
  // newer tells which of the two messages is due. The padded case is 7 bytes of JSON, which
  // ordinary base64 ends with two = signs, and = is not a URL-safe symbol.
  struct Case {
    std::string text;
    bool newer;
  } cases[] = {
      {lower, false},
      {"EVPAIR1:", false},
      {"EVPAIR1:@@@@", false},
      {"EVPAIR1:" + Base64Encode(AsBytes("{\"v\":1}")), false},  // padded
      {rawQR(R"({"v":1,"v":1})"), false},
      {rawQR("[1]"), false},
      {qrText(wrong_dev), false},
      {qrText(bad_code), false},
      {rawQR(R"({"v":1,"code":"ABCD-EF12","dev":"x","ed":"!"})"), false},
      {qrText(newer), true},
  };
  for (const auto& c : cases) {
    auto r = DecodePairingQR(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.newer) {
      EXPECT_EQ(r.error().message(),
                "That QR code is from a newer version of Elvarin. Please update Elvarin on this computer.");
    } else {
      EXPECT_TRUE(Is(r.error(), ErrNotPairingQR)) << c.text;
      EXPECT_EQ(r.error().message(), "That QR code isn’t from “Set up another computer or phone”.");
    }
  }
}

TEST(ClaimMessage, ProofAndName) {
  Identity id = device("New Phone");
  auto c = NewClaim(id, kSK, "ABCD-EF12");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(strictjson::Base64(c->name)->size(), 40u + id.Name.size());
  EXPECT_EQ(c->device, id.ID);
  EXPECT_TRUE(c->Check(kSK, "ABCD-EF12"));
  // The Secret Key is read trimmed and upper-cased; the code in any spelling.
  std::string sk_loose = "  " + std::string(kSK) + " ";
  for (auto& ch : sk_loose) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(c->Check(sk_loose, "abcd ef12"));
  EXPECT_EQ(c->DeviceName(kSK, "ABCD-EF12"), (std::pair<std::string, bool>{"New Phone", true}));
  EXPECT_FALSE(c->Check("EV1-OTHER", "ABCD-EF12"));
  EXPECT_FALSE(c->Check(kSK, "ABCD-EF13"));
  EXPECT_FALSE(c->DeviceName(kSK, "ABCD-EF13").second);

  auto json = c->JSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"device":")" + c->device + R"(","name":")" + c->name + R"(","ed25519":")" + c->ed25519 +
                       R"(","x25519":")" + c->x25519 + R"(","proof":")" + c->proof + R"("})");
  EXPECT_TRUE(ParseClaim(*json)->Check(kSK, "ABCD-EF12"));

  // Any one member changed breaks it.
  Identity other = device("Other");
  // The changes meet different tests: device and ed25519 break the link between id and key, the
  // name is well formed but sealed under another code, and x25519 has the right size, so the MAC
  // has to catch it. The false proof has the full 32 bytes, so the comparison itself is reached
  // and not just the size test.
  for (int member = 0; member < 5; ++member) {
    Claim m = *c;
    switch (member) {
      case 0: m.device = other.ID; break;
      case 1: m.name = NewClaim(id, kSK, "ABCD-EF13")->name; break;
      case 2: m.ed25519 = Base64Encode(other.EdPub()); break;
      case 3: m.x25519 = Base64Encode(other.XPub()); break;
      default: m.proof = Base64Encode(Bytes(32, 1)); break;
    }
    EXPECT_FALSE(m.Check(kSK, "ABCD-EF12")) << member;
  }
}

// A claim shows that its maker knew the code, whichever Secret Key was typed; one made without
// the code, or changed, does not. A refusal is made and checked with the code, for one pair of
// devices.
TEST(ClaimMessage, MadeWithTheCodeAndRefusals) {
  Identity id = device("New Phone");
  auto c = NewClaim(id, "EV1-ANOTHER-KEY", "ABCD-EF12");
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->Check(kSK, "ABCD-EF12"));
  EXPECT_TRUE(c->MadeWithCode("abcd ef12"));
  EXPECT_FALSE(c->MadeWithCode("ABCD-EF13"));
  EXPECT_FALSE(c->MadeWithCode("not a code"));
  Claim other = *c;
  // The id is covered by the tag inside the nonce, so another id breaks it although the name is
  // unchanged.
  other.device = device("Other").ID;
  EXPECT_FALSE(other.MadeWithCode("ABCD-EF12"));
  Claim truncated = *c;
  // Ten bytes cannot hold the 24-byte nonce, so the length test must stop this before the tag is
  // read.
  truncated.name = Base64Encode(Bytes(10, 1));
  EXPECT_FALSE(truncated.MadeWithCode("ABCD-EF12"));

  const std::string proof = RefusalProof("ABCD-EF12", "inviter", "joiner");
  EXPECT_TRUE(CheckRefusal("abcd-ef12", "inviter", "joiner", proof));
  EXPECT_FALSE(CheckRefusal("ABCD-EF13", "inviter", "joiner", proof));
  EXPECT_FALSE(CheckRefusal("ABCD-EF12", "forger", "joiner", proof));
  EXPECT_FALSE(CheckRefusal("ABCD-EF12", "inviter", "other", proof));
  EXPECT_FALSE(CheckRefusal("ABCD-EF12", "inviter", "joiner", ""));
}

TEST(ClaimMessage, NamesThatCleaningWouldChangeAreRefused) {
  for (std::string name : {std::string("Two  spaces"), std::string(41, 'n'), std::string(" lead")}) {
    Identity id = device("x");
    // NewClaim seals the name as it stands, so the refusal comes from the reading side.
    id.Name = name;
    auto c = NewClaim(id, kSK, "ABCD-EF12");
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->DeviceName(kSK, "ABCD-EF12").second) << name;
    EXPECT_FALSE(c->Check(kSK, "ABCD-EF12")) << name;
  }
}

TEST(WelcomeMessage, ProofCoversContentAndRecipient) {
  Welcome w;
  w.from = "inviter";
  w.name = "Desk";
  w.vault = ToBytes("vault file");
  w.state = ToBytes("sealed state");
  w.server = true;
  w.settings = {{"theme", "dark"}, {"idle", "5"}};
  ASSERT_TRUE(w.Sign(kSK, "ABCD-EF12", "newdev").has_value());
  // The code may be spelled loosely, but the recipient id has to match exactly.
  EXPECT_TRUE(w.Check(kSK, "abcd-ef12", "newdev"));
  EXPECT_FALSE(w.Check(kSK, "ABCD-EF12", "otherdev"));

  // The MAC over the documented fields, computed independently.
  EXPECT_EQ(w.proof, "zEiCZ784fyVNFS5Eh6r5/VQHtWzVVfhP2b4yZORtcik=");

  auto json = w.JSON();
  ASSERT_TRUE(json.has_value());
  // idle stands before theme because the settings sit in a sorted map, whatever order they were
  // added in.
  EXPECT_EQ(*json, R"({"v":1,"from":"inviter","name":"Desk","vault":")" + Base64Encode(w.vault) + R"(","state":")" +
                       Base64Encode(w.state) + R"(","server":true,"settings":{"idle":"5","theme":"dark"},"proof":")" +
                       w.proof + R"("})");
  auto back = ParseWelcome(*json);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Check(kSK, "ABCD-EF12", "newdev"));

  Welcome renamed = w;
  renamed.name = "Other name";
  EXPECT_TRUE(renamed.Check(kSK, "ABCD-EF12", "newdev"));
  // server goes into the MAC directly, the other three through the hash of the contents; one
  // flipped bit in the vault or state is enough.
  for (int change = 0; change < 4; ++change) {
    Welcome m = w;
    if (change == 0) m.server = false;
    if (change == 1) m.settings["theme"] = "light";
    if (change == 2) m.vault[0] ^= 1;
    if (change == 3) m.state.back() ^= 1;
    EXPECT_FALSE(m.Check(kSK, "ABCD-EF12", "newdev")) << change;
  }
  // Base64 is decoded during the parse, so a bad vault fails here and never reaches Check.
  EXPECT_FALSE(ParseWelcome(R"({"vault":"not base64"})").has_value());
}

}  // namespace
}  // namespace elvarin::syncwire
