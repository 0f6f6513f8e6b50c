/*
 * Checks the handshake and transport ciphers against published vectors, then the ways they must
 * fail: damaged, short, replayed or out-of-turn messages and identity payloads for another static
 * key. Both parties live in one process and hand each other byte strings directly. Fixed ephemeral
 * keys make the output reproducible where exact bytes matter.
 */
#include "core/syncnet/noise.h"

#include <gtest/gtest.h>

#include "core/base/crypto.h"
#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {
using namespace elvarin::crypto;
namespace {

Bytes FromHex(std::string_view hex) { return HexDecode(hex).value(); }

X25519KeyPair Key(std::string_view hex) { return X25519FromSecret(FromHex(hex)).value(); }

// Noise_XX_25519_ChaChaPoly_SHA256 from the cacophony test vectors (vectors/cacophony.txt).
struct Message {
  const char* payload;
  const char* ciphertext;
};
constexpr const char* kPrologue = "4a6f686e2047616c74";
constexpr const char* kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
// The first three entries are handshake messages and the last three transport messages. A
// handshake ciphertext is the whole message with its keys: entry 0 is 32 + 16 = 48 bytes, as its
// payload is not yet encrypted, while entry 1 is 32 + 48 + 15 + 16 = 111.
constexpr Message kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
     "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
     "9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec"
     "82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

TEST(NoiseTest, PublishedVector) {
  NoiseXX init(true, Key(kInitStatic), FromHex(kPrologue), Key(kInitEphemeral));
  NoiseXX resp(false, Key(kRespStatic), FromHex(kPrologue), Key(kRespEphemeral));
  for (int i = 0; i < 3; ++i) {
    NoiseXX& w = i % 2 == 0 ? init : resp;
    NoiseXX& r = i % 2 == 0 ? resp : init;
    auto ct = w.WriteMessage(FromHex(kMessages[i].payload));
    ASSERT_TRUE(ct) << ct.error().message();
    EXPECT_EQ(HexEncode(*ct), kMessages[i].ciphertext) << "message " << i;
    auto pt = r.ReadMessage(*ct);
    ASSERT_TRUE(pt) << pt.error().message();
    EXPECT_EQ(HexEncode(*pt), kMessages[i].payload);
  }
  ASSERT_TRUE(init.Complete() && resp.Complete());
  EXPECT_EQ(HexEncode(init.HandshakeHash()), kHandshakeHash);
  EXPECT_EQ(HexEncode(resp.HandshakeHash()), kHandshakeHash);
  EXPECT_EQ(init.RemoteStatic(), Key(kRespStatic).public_key);
  auto a = init.Finish().value();
  auto b = resp.Finish().value();
  for (int i = 3; i < 6; ++i) {
    // The turns carry on from the handshake, so the responder sends 3 and 5 and the initiator 4.
    // Entry 5 is the responder's second message and matches only if its send counter has advanced
    // to 1.
    auto& send = i % 2 == 0 ? a.send : b.send;
    auto& recv = i % 2 == 0 ? b.recv : a.recv;
    auto ct = send.EncryptWithAd({}, FromHex(kMessages[i].payload)).value();
    EXPECT_EQ(HexEncode(ct), kMessages[i].ciphertext) << "message " << i;
    EXPECT_EQ(HexEncode(recv.DecryptWithAd({}, ct).value()), kMessages[i].payload);
  }
}

TEST(NoiseTest, TamperedAndOutOfTurnMessagesFail) {
  // Fixed initiator keys give identical initiators, so each damaged copy meets a fresh one.
  auto initiator = [] { return NoiseXX(true, Key(kInitStatic), {}, Key(kInitEphemeral)); };
  NoiseXX resp(false, X25519Generate().value(), {});
  // This refusal must not mark the handshake as failed, since resp goes on to read message 1
  // below.
  EXPECT_FALSE(resp.WriteMessage({}));  // the initiator speaks first
  NoiseXX init = initiator();
  auto m1 = init.WriteMessage({}).value();
  ASSERT_TRUE(resp.ReadMessage(m1));
  auto m2 = resp.WriteMessage(AsBytes("payload")).value();
  // Message 2 is 103 bytes here. Offset 0 hits the ephemeral key, 40 the encrypted static key in
  // bytes 32 to 79, and the last byte the payload tag. The damaged ephemeral key is noticed only
  // indirectly, when the keys and hash derived from it fail to open the static key.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, m2.size() - 1}) {
    NoiseXX copy = initiator();
    // Message 1 has to be written even though its bytes are dropped: it moves the copy to the step
    // where it may read, with the same transcript as init.
    ASSERT_TRUE(copy.WriteMessage({}));
    Bytes bad = m2;
    bad[at] ^= 1;
    EXPECT_FALSE(copy.ReadMessage(bad)) << at;
    EXPECT_TRUE(copy.Failed());
    EXPECT_FALSE(copy.WriteMessage({}));
  }
  NoiseXX shortCopy = initiator();
  ASSERT_TRUE(shortCopy.WriteMessage({}));
  // 60 bytes is below the 96-byte minimum, so this is refused on length before any key is used.
  EXPECT_FALSE(shortCopy.ReadMessage(ByteView(m2).first(60)));
  EXPECT_FALSE(init.Finish());  // not complete yet
  EXPECT_TRUE(init.ReadMessage(m2));
  auto m3 = init.WriteMessage({}).value();
  // Byte 5 lies in the encrypted static key, the first 48 bytes of message 3.
  m3[5] ^= 1;
  EXPECT_FALSE(resp.ReadMessage(m3));
}

TEST(NoiseTest, TransportRejectsReplayAndKeepsNonceOnFailure) {
  CipherState a, b;
  Bytes key(32, 7);
  a.InitializeKey(key);
  b.InitializeKey(key);
  auto first = a.EncryptWithAd({}, AsBytes("first")).value();
  auto second = a.EncryptWithAd({}, AsBytes("second")).value();
  // The second message was sealed with nonce 1 while b still expects 0. The counter must stay at 0
  // after both failures, or the first message could no longer be opened; once it is, b expects 1,
  // which rejects the replay and accepts the second.
  EXPECT_FALSE(b.DecryptWithAd({}, second));
  EXPECT_FALSE(b.DecryptWithAd({}, ByteView(first).first(10)));
  EXPECT_EQ(b.Nonce(), 0u);
  EXPECT_TRUE(b.DecryptWithAd({}, first));
  EXPECT_FALSE(b.DecryptWithAd({}, first));
  EXPECT_TRUE(b.DecryptWithAd({}, second));
}

TEST(NoiseTest, IdentityPayloadBindsTheStaticKey) {
  auto ed = Ed25519Generate().value();
  auto st = X25519Generate().value();
  auto payload = MakeIdentityPayload(ed.secret.span(), ed.public_key, st.public_key).value();
  auto got = VerifyIdentityPayload(payload, st.public_key);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ed.public_key);
  auto other = X25519Generate().value();
  // The payload is intact and its signature valid for st; only the static key it is checked
  // against differs.
  EXPECT_FALSE(VerifyIdentityPayload(payload, other.public_key));
  for (const char* bad : {"", "0a", "0a0208", "ff", "12020000"})
    EXPECT_FALSE(VerifyIdentityPayload(FromHex(bad), st.public_key)) << bad;
}

}  // namespace
}  // namespace elvarin::syncnet
