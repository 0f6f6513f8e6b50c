/*
 * Exercises the sealing functions on fixed byte patterns, with no keyring or system key involved.
 * The first test pins the derived key and the whole blob to known hex, which is possible only
 * because FixedNonce replaces the random source while it seals. The others check the limits on
 * inputs, and that a structurally broken blob gives a different error from one whose tag does not
 * verify.
 */
#include "app/secrets/hello_seal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace elvarin::app {
namespace {

constexpr std::string_view kAccount = "6f1c2a9e-0b7d-4e55-9a61-3c1f0e8d2b47";

// Counts upward from first in a std::uint8_t, so long runs wrap: iota(256, 1) ends in 0xff, 0x00.
Bytes iota(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// The random source hands out the given bytes (the nonce) once.
class FixedNonce {
 public:
  explicit FixedNonce(Bytes nonce) {
    SetRandomSourceForTesting([nonce](std::span<std::uint8_t> out) {
      // A request of any other length is refused, so only a 12-byte draw succeeds in the test
      // below.
      if (out.size() != nonce.size()) return false;
      std::memcpy(out.data(), nonce.data(), out.size());
      return true;
    });
  }
  // Runs on a failed ASSERT too, since that returns from the test body, so the fixed bytes cannot
  // leak into later tests.
  ~FixedNonce() { SetRandomSourceForTesting(nullptr); }
};

// Expected values computed with an independent HKDF/AES-GCM implementation (Python's
// cryptography package) from the same inputs.
TEST(HelloSeal, MatchesIndependentlyComputedBlob) {
  Bytes challenge = iota(32, 0x00), signature = iota(256, 0x00), unlockKey = iota(32, 0xa0);
  auto key = HelloKey(challenge, signature);
  ASSERT_TRUE(key);
  // Checking the derivation by itself tells an HKDF mismatch from an AES-GCM one.
  EXPECT_EQ(HexEncode(key->span()), "39890e663c9de721e3cb54cca1b6185fa5b552a772730338abb3701c4ed71a8e");

  FixedNonce nonce(iota(12, 0xc0));
  auto blob = HelloSeal(kAccount, challenge, signature, unlockKey);
  ASSERT_TRUE(blob) << blob.error().message();
  // 1 version + 32 challenge + 12 nonce + 32 ciphertext + 16 tag = 93.
  EXPECT_EQ(blob->size(), 93u);
  EXPECT_EQ(HexEncode(*blob),
            "01000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fc0c1c2c3c4c5c6c7c8c9cacb2332b65d9ca04"
            "10b9c04bb086b0ae858036c21208e2c18898d4b7b725c002f151880c51b0983f1fa7e9725ba8bdfeb2a");
  auto opened = HelloOpen(kAccount, *blob, signature);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), unlockKey);
}

TEST(HelloSeal, RefusesBadInputsBeforeSealing) {
  Bytes unlockKey = iota(32, 0xa0);
  // 127 is one byte under kHelloMinSignature; the last line of this test shows that exactly 128
  // passes.
  auto shortSig = HelloSeal(kAccount, iota(32, 0), iota(127, 0), unlockKey);
  ASSERT_FALSE(shortSig);
  EXPECT_TRUE(Is(shortSig.error(), ErrSignatureTooShort));
  EXPECT_EQ(shortSig.error().message(), "Windows Hello’s signature is too short");
  auto badChallenge = HelloSeal(kAccount, iota(31, 0), iota(256, 0), unlockKey);
  ASSERT_FALSE(badChallenge);
  EXPECT_EQ(badChallenge.error().message(), "bad challenge");
  EXPECT_TRUE(HelloSeal(kAccount, iota(32, 0), iota(128, 0), unlockKey));
}

TEST(HelloSeal, DamagedBlobsAndForeignSignaturesDoNotOpen) {
  Bytes signature = iota(256, 1);
  auto blob = HelloSeal(kAccount, iota(32, 0), signature, iota(32, 0xa0));
  ASSERT_TRUE(blob);

  Bytes v2 = *blob;
  v2[0] = 2;
  // No bytes, 60 bytes (one less than the fixed parts take up) and an unknown version at full
  // length: each is turned down on its layout.
  for (const Bytes& damaged : {Bytes{}, Bytes(blob->begin(), blob->begin() + 60), v2}) {
    auto r = HelloOpen(kAccount, damaged, signature);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBlobDamaged));
    EXPECT_EQ(r.error().message(), "the saved unlock key is damaged");
    EXPECT_TRUE(HelloChallenge(damaged).empty());
  }

  Bytes flipped = *blob;
  flipped.back() ^= 1;
  Bytes otherSignature = signature;
  otherSignature[200] ^= 1;
  // Each case changes one input: the account alters the additional data, the flipped last byte
  // alters the tag, and the signature alters the sealing key. GCM reports the same tag failure for
  // all three, hence the single ErrKeyChanged.
  struct Case {
    std::string_view account;
    const Bytes* blob;
    const Bytes* signature;
  } cases[] = {{"another-account", &*blob, &signature}, {kAccount, &flipped, &signature}, {kAccount, &*blob, &otherSignature}};
  for (const auto& c : cases) {
    auto r = HelloOpen(c.account, *c.blob, *c.signature);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrKeyChanged));
    EXPECT_EQ(r.error().message(), "Windows Hello’s key changed since the unlock key was saved");
  }
}

}  // namespace
}  // namespace elvarin::app
