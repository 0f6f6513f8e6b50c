// Published test vectors for every primitive the program uses.
#include "core/base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace elvarin::crypto {
namespace {

// Vectors may be broken up with spaces or newlines for reading, and those two characters are
// dropped before decoding. The value() call takes the rest to be valid hex, so use H only with
// literals written in these tests.
Bytes H(std::string_view hex) {
  std::string clean;
  for (char c : hex)
    if (c != ' ' && c != '\n') clean.push_back(c);
  return HexDecode(clean).value();
}
// Results are compared as hex text, so a failed check prints readable bytes. The expected literals
// are in lower case to match HexEncode.
std::string X(ByteView b) { return HexEncode(b); }

TEST(Crypto, ShaVectors) {
  // FIPS 180 "abc".
  EXPECT_EQ(X(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(X(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(X(Sha384(AsBytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(X(Sha512(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  // The split "a" + "bc" must hash like "abc" in one piece. The one-shot result compared with here
  // is itself checked against a vector above.
  Hasher h(Digest::kSha256);
  h.Update(AsBytes("a"));
  h.Update(AsBytes("bc"));
  EXPECT_EQ(X(h.Finish()), X(Sha256(AsBytes("abc"))));
}

TEST(Crypto, HmacRfc4231Case2) {
  // The 4-byte key is shorter than SHA-256's 64-byte block, so this vector covers the case where
  // HMAC pads the key with zeros.
  auto mac = Hmac(Digest::kSha256, AsBytes("Jefe"), AsBytes("what do ya want for nothing?"));
  EXPECT_EQ(X(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HkdfRfc5869Case1) {
  // 42 bytes need two rounds of HKDF's expand step: the first gives 32 bytes, and the second is
  // cut to its first 10.
  auto okm = HkdfSha256(H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), H("000102030405060708090a0b0c"),
                        H("f0f1f2f3f4f5f6f7f8f9"), 42);
  // ASSERT rather than EXPECT: dereferencing a failed Result is undefined, so the test has to stop
  // here.
  ASSERT_TRUE(okm);
  EXPECT_EQ(X(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, HkdfRfc5869Case3NoSaltNoInfo) {
  // HKDF treats a missing salt as one hash length of zero bytes, so empty views are valid input
  // and must not be refused.
  auto okm = HkdfSha256(H("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(X(okm->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, Blake2bRfc7693) {
  EXPECT_EQ(X(Blake2b(AsBytes("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
  // Both the hasher and the one-shot function rely on their default length of 64 here; changing
  // only one default breaks the last comparison.
  Blake2bHasher h;
  h.Update(AsBytes("ab"));
  h.Update(AsBytes("c"));
  EXPECT_EQ(X(h.Finish()), X(Blake2b(AsBytes("abc"))));
}

TEST(Crypto, XChaCha20Poly1305DraftA31) {
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  Bytes key = H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = H("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes aad = H("50515253c0c1c2c3c4c5c6c7");
  auto ct = XChaChaSeal(key, nonce, AsBytes(pt), aad);
  ASSERT_TRUE(ct);
  // The last literal is the tag, kept on its own line: 114 bytes of ciphertext plus 16 of tag make
  // 130.
  EXPECT_EQ(X(*ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
            "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  auto back = XChaChaOpen(key, nonce, *ct, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), pt);
  Bytes tampered = *ct;
  // One flipped ciphertext bit, with the tag left intact, must give ErrAuth and no plaintext. The
  // copy keeps ct as it was.
  tampered[3] ^= 1;
  auto bad = XChaChaOpen(key, nonce, tampered, aad);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrAuth));
  // Five bytes cannot even hold the 16-byte tag. Any error will do here; the kind is not checked.
  EXPECT_FALSE(XChaChaOpen(key, nonce, AsBytes("short"), aad));
}

TEST(Crypto, AesGcmNistVectors) {
  // GCM specification test cases 13 and 16 (AES-256).
  auto empty = AesGcmSeal(Bytes(32, 0), Bytes(12, 0), {}, {});
  ASSERT_TRUE(empty);
  // With no plaintext the sealed form is the tag alone, 16 bytes.
  EXPECT_EQ(X(*empty), "530f8afbc74536b9a963b4f1c4cb738b");

  Bytes key = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = H("cafebabefacedbaddecaf888");
  // 60 bytes, three full AES blocks and one of 12, so the vector also covers a partial last block.
  // Sealed, it grows to 76.
  Bytes pt = H(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
      "657ba637b39");
  Bytes aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto ct = AesGcmSeal(key, iv, pt, aad);
  ASSERT_TRUE(ct);
  EXPECT_EQ(X(*ct),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
            "93ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = AesGcmOpen(key, iv, *ct, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(X(back->span()), X(pt));
  // The associated data is not part of the sealed bytes, so the opener has to supply it again.
  // Here ciphertext and tag are untouched and only this input differs.
  Bytes wrongAad = aad;
  wrongAad[0] ^= 1;
  auto bad = AesGcmOpen(key, iv, *ct, wrongAad);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrAuth));
}

TEST(Crypto, AesCbcNistSp80038aF25) {
  Bytes key = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes iv = H("000102030405060708090a0b0c0d0e0f");
  // Exactly two 16-byte blocks. Without padding the ciphertext is 32 bytes too, and its second
  // block also depends on the first through chaining.
  Bytes pt = H("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto ct = AesCbcEncrypt(key, iv, pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(X(*ct), "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  auto back = AesCbcDecrypt(key, iv, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(X(back->span()), X(pt));
  // 11 bytes, not a multiple of 16.
  EXPECT_FALSE(AesCbcDecrypt(key, iv, AsBytes("not a block")));
  // The data length is valid here, so the refusal comes from the 7-byte key.
  EXPECT_FALSE(AesCbcDecrypt(Bytes(7), iv, pt));
}

TEST(Crypto, Ed25519Rfc8032Test1And2) {
  auto kp = Ed25519FromSeed(H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp);
  EXPECT_EQ(X(kp->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, which is why they can be compared with fixed bytes. This
  // case signs an empty message, which must be accepted.
  auto sig = Ed25519Sign(kp->secret.span(), {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(X(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
            "24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(kp->public_key, {}, *sig));

  auto kp2 = Ed25519FromSeed(H("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(kp2);
  EXPECT_EQ(X(kp2->public_key), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes msg = H("72");
  auto sig2 = Ed25519Sign(kp2->secret.span(), msg);
  ASSERT_TRUE(sig2);
  EXPECT_EQ(X(*sig2),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
            "2aeeb00d291612bb0c00");
  EXPECT_TRUE(Ed25519Verify(kp2->public_key, msg, *sig2));
  // Same length as msg but different content, so only the signature equation can reject it.
  Bytes other = H("73");
  EXPECT_FALSE(Ed25519Verify(kp2->public_key, other, *sig2));
  // A signature of the wrong length yields false, like a mismatch; Verify has no separate error.
  EXPECT_FALSE(Ed25519Verify(kp2->public_key, msg, AsBytes("short")));
}

TEST(Crypto, X25519Rfc7748) {
  // This scalar is not clamped yet: X25519 turns its first byte from a5 to a0 and its last from c4
  // to 44 before multiplying, so the vector checks that step too.
  auto out = X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out);
  EXPECT_EQ(X(out->span()), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = X25519PublicKey(alice);
  auto bobPub = X25519PublicKey(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(X(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(X(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value.
  auto k1 = X25519(alice, *bobPub);
  auto k2 = X25519(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(X(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(X(k2->span()), X(k1->span()));
  // A low-order point gives an all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice, Bytes(32, 0)));
}

TEST(Crypto, Argon2idRfc9106) {
  // In field order: 32 KiB of memory, 3 iterations, 4 lanes. Argon2 needs at least 8 KiB per lane,
  // so this is the smallest memory allowed for 4 lanes.
  Argon2Params p{32, 3, 4};
  // Password, salt, secret and associated data differ in fill byte and length, so swapping two
  // arguments would change the tag.
  auto tag = Argon2idWith(Bytes(32, 0x01), Bytes(16, 0x02), Bytes(8, 0x03), Bytes(12, 0x04), p, 32);
  ASSERT_TRUE(tag);
  EXPECT_EQ(X(tag->span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Each case breaks one rule: zero memory, zero lanes, then 8 KiB for 4 lanes, which need 32. The
// same 8 KiB would be enough for one lane.
TEST(Crypto, Argon2idRefusesBadParameters) {
  EXPECT_FALSE(Argon2id(AsBytes("pw"), Bytes(16, 1), Argon2Params{0, 1, 1}, 32));
  EXPECT_FALSE(Argon2id(AsBytes("pw"), Bytes(16, 1), Argon2Params{8, 1, 0}, 32));
  // Too little memory for the lane count is libargon2's own refusal.
  EXPECT_FALSE(Argon2id(AsBytes("pw"), Bytes(16, 1), Argon2Params{8, 1, 4}, 32));
}

}  // namespace
}  // namespace elvarin::crypto
