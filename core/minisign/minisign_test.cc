/*
 * Checks parsing, verification, version lookup and line splitting against signature files from
 * three sources: stored fixtures, files composed in memory by a small signer, and fresh output of
 * the command line tool where it is installed. The malformed-input tables start from a good file
 * and replace single lines, so that each case reaches one particular check. Published test vectors
 * tie the two algorithm forms to plain Ed25519 and BLAKE2b, independently of the signer used here.
 * The tests share no mutable state and can run in any order.
 */
#include "core/minisign/minisign.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "tests/support/temp_dir.h"

namespace elvarin::minisign {
namespace {

using elvarin::testing::ReadFile;
using elvarin::testing::SourceDir;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;

std::string fixture(const std::string& name) { return ReadFile(SourceDir() / "core/minisign/testdata" / name); }

// Expects text with bare line feeds: "a\nb" becomes "a\r\nb", while a carriage return already
// there would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A final line feed survives because lines() reports an empty last line: "a\nb\n" with index 1 set
// to "X" gives "a\nX\n". Carriage returns before line feeds are lost, and an index past the end
// replaces nothing.
std::string replaceLine(std::string_view text, std::size_t index, std::string_view with) {
  auto ls = lines(text);
  std::string out;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (i) out += '\n';
    out += i == index ? with : ls[i];
  }
  return out;
}

// Signature files made here, for the cases that no real signer writes (an empty trusted comment,
// odd algorithm letters, wrong lengths). The key comes from a fixed seed.
struct Signer {
  crypto::Ed25519KeyPair pair;
  // The value is arbitrary: verification only compares it with the id in the signature, and it is
  // not derived from the key.
  std::array<std::uint8_t, 8> keyID{1, 2, 3, 4, 5, 6, 7, 8};

  // Ed25519 derives the pair from the seed alone, so two signers built with the same byte produce
  // the same keys.
  explicit Signer(std::uint8_t seedByte = 7) {
    Bytes seed(32, seedByte);
    pair = std::move(*crypto::Ed25519FromSeed(seed));
  }
  // Two letters, 8 id bytes and 32 key bytes make the 42 bytes the parser demands; letters of
  // another length would fail there by size.
  std::string publicKeyFile(std::string_view alg = "Ed") const {
    Bytes raw = ToBytes(alg);
    raw.insert(raw.end(), keyID.begin(), keyID.end());
    raw.insert(raw.end(), pair.public_key.begin(), pair.public_key.end());
    return "untrusted comment: test key\n" + Base64Encode(raw) + "\n";
  }
  // The letters decide both what is written and what is signed. Only "ED" signs the digest;
  // anything else signs the data itself.
  std::string signatureFile(ByteView data, std::string_view comment, std::string_view alg = "ED") const {
    Bytes digest = crypto::Blake2b(data, 64);
    Bytes sig = *crypto::Ed25519Sign(pair.secret.span(), alg == "ED" ? ByteView(digest) : data);
    // 2 letters, 8 id bytes and 64 signature bytes give 74 in all.
    Bytes line2 = ToBytes(alg);
    line2.insert(line2.end(), keyID.begin(), keyID.end());
    line2.insert(line2.end(), sig.begin(), sig.end());
    // The global signature covers the 64 signature bytes and the comment. The letters, the key id
    // and the "trusted comment: " prefix stay outside it.
    Bytes global = sig;
    global.insert(global.end(), comment.begin(), comment.end());
    Bytes gsig = *crypto::Ed25519Sign(pair.secret.span(), global);
    return "untrusted comment: made by the test\n" + Base64Encode(line2) + "\ntrusted comment: " +
           std::string(comment) + "\n" + Base64Encode(gsig) + "\n";
  }
};

PublicKey signerKey() { return *ParsePublicKey(fixture("signer.pub")); }

TEST(Minisign, VerifiesSignaturesMadeByTheMinisignTool) {
  std::string data = fixture("data.bin");
  PublicKey key = signerKey();
  for (const char* name : {"data.bin.prehashed.minisig", "data.bin.legacy.minisig"}) {
    SCOPED_TRACE(name);
    std::string file = fixture(name);
    for (const std::string& text : {file, crlf(file)}) {
      auto sig = ParseSignature(text);
      ASSERT_TRUE(sig.has_value()) << sig.error().message();
      // The expected flag comes from the fixture's name, so a prehashed fixture added to this list
      // needs that word in its file name.
      EXPECT_EQ(sig->Prehashed, std::string_view(name).find("prehashed") != std::string_view::npos);
      EXPECT_EQ(sig->UntrustedComment, "untrusted comment: signature from minisign secret key");
      EXPECT_EQ(sig->TrustedComment, "timestamp:1765791234\tfile:elvarin-0.12.0-setup.exe\tversion:0.12.0");
      EXPECT_EQ(SignedVersion(sig->TrustedComment), "0.12.0");
      auto st = key.Verify(AsBytes(data), *sig);
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
  auto empty = ParseSignature(fixture("empty.bin.minisig"));
  ASSERT_TRUE(empty.has_value());
  // The empty view stands for a file of zero bytes, which has a signature like any other content.
  EXPECT_TRUE(key.Verify({}, *empty).has_value());
  // "version" alone is not a version field.
  EXPECT_EQ(SignedVersion(empty->TrustedComment), std::nullopt);
}

TEST(Minisign, KeysAndSignaturesArriveAsBase64OfTheFileText) {
  std::string data = fixture("data.bin");
  // The temporary string behind the byte view lives until the end of the full expression, long
  // enough for the encoding to read it.
  std::string keyText = Base64Encode(AsBytes(fixture("signer.pub")));
  std::string sigText = Base64Encode(AsBytes(fixture("data.bin.prehashed.minisig")));
  // Wrapped at 60 columns and padded with white space (Unicode spaces at the ends too).
  std::string wrapped;
  // Each pass takes up to 60 characters, with substr shortening the last piece. The decoder skips
  // the added line breaks, so the wrap width has no effect on the result.
  for (std::size_t i = 0; i < sigText.size(); i += 60) wrapped += sigText.substr(i, 60) + "\r\n";
  auto keyFile = DecodeBase64Text("  \n" + keyText + "\t\n");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000 in UTF-8, which covers the two-byte and three-byte
  // cases of trimming at opposite ends.
  auto sigFile = DecodeBase64Text("\xC2\xA0 " + wrapped + "\xE3\x80\x80");
  ASSERT_TRUE(keyFile.has_value());
  ASSERT_TRUE(sigFile.has_value());
  EXPECT_EQ(*keyFile, fixture("signer.pub"));
  EXPECT_EQ(*sigFile, fixture("data.bin.prehashed.minisig"));
  auto key = ParsePublicKey(*keyFile);
  auto sig = ParseSignature(*sigFile);
  ASSERT_TRUE(key && sig);
  EXPECT_TRUE(key->Verify(AsBytes(data), *sig).has_value());

  // In order: a character outside the alphabet, a cut last character, surplus fill, missing fill,
  // leftover bits, and a space inside the text. "Zg==" would be valid, but "h" is 33, binary
  // 100001, and its low four bits belong to no output byte and must be zero.
  for (std::string bad : {std::string("*"), keyText.substr(0, keyText.size() - 1), keyText + "=",
                          std::string("Zg"), std::string("Zh=="), "a b" + keyText}) {
    auto r = DecodeBase64Text(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalidEncoding));
    EXPECT_EQ(r.error().message(), "minisign: invalid encoding");
  }
  // Text that is all white space trims to nothing and decodes to zero bytes, which counts as
  // success here; the parsers are what refuse the empty file.
  EXPECT_EQ(DecodeBase64Text(" \n"), std::string());
}

TEST(Minisign, RefusesTamperedDataCommentsAndOtherKeys) {
  std::string data = fixture("data.bin");
  PublicKey key = signerKey();
  // Parsing has to succeed first, so that the refusal is known to come from Verify. A failed
  // ASSERT inside the lambda leaves only the lambda, and the cases after it still run.
  auto expectInvalid = [&](std::string_view bytes, const std::string& sigText) {
    auto sig = ParseSignature(sigText);
    ASSERT_TRUE(sig.has_value());
    auto st = key.Verify(AsBytes(bytes), *sig);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrInvalidSignature));
    EXPECT_EQ(st.error().message(), "minisign: invalid signature");
  };
  std::string tampered = data;
  // XOR with 1 changes the byte whatever its value was, which assigning a constant would not
  // guarantee.
  tampered[100] ^= 1;
  expectInvalid(tampered, fixture("data.bin.prehashed.minisig"));
  expectInvalid(tampered, fixture("data.bin.legacy.minisig"));
  // Dropping the first byte shifts all the rest, so both length and content differ from what was
  // signed.
  expectInvalid(data.substr(1), fixture("data.bin.legacy.minisig"));
  expectInvalid(data, fixture("tampered-comment.minisig"));
  // One character of the comment, changed by hand here too.
  std::string legacy = fixture("data.bin.legacy.minisig");
  std::string comment(lines(legacy)[2]);
  // The comment ends in "0.12.0", so this makes it "0.12.1" at the same length. The signature over
  // the data still holds, and only the global check can refuse the file.
  comment.back() = '1';
  expectInvalid(data, replaceLine(legacy, 2, comment));
  // The untrusted comment is not signed.
  auto sig = ParseSignature(replaceLine(legacy, 0, "untrusted comment: anything at all"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(key.Verify(AsBytes(data), *sig).has_value());

  // Another key: different key, whatever the signature bytes hold.
  auto other = ParseSignature(fixture("data.bin.other.minisig"));
  ASSERT_TRUE(other.has_value());
  // With both signatures overwritten, a check that looked at them before the key id would report
  // an invalid signature instead.
  other->Sig.fill(0xAA);
  other->GlobalSig.fill(0x55);
  auto st = key.Verify(AsBytes(data), *other);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDifferentKey));
  EXPECT_EQ(st.error().message(), "minisign: signed with a different key");
  auto otherKey = ParsePublicKey(fixture("other.pub"));
  ASSERT_TRUE(otherKey.has_value());
  EXPECT_TRUE(otherKey->Verify(AsBytes(data), *ParseSignature(fixture("data.bin.other.minisig"))).has_value());
  // The same key id with another key's bytes: the signature check refuses it.
  PublicKey impostor = *otherKey;
  // The copied id gets past the first comparison, leaving the Ed25519 check to tell the two keys
  // apart.
  impostor.KeyID = key.KeyID;
  st = impostor.Verify(AsBytes(data), *ParseSignature(fixture("data.bin.prehashed.minisig")));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrInvalidSignature));
}

TEST(Minisign, TheAlgorithmLettersChooseWhatWasSigned) {
  Signer s;
  auto key = ParsePublicKey(s.publicKeyFile());
  ASSERT_TRUE(key.has_value());
  std::string data = "installer bytes";
  // Data, comment and key are the same for both files, so any difference in the outcome comes from
  // the algorithm letters.
  auto prehashed = ParseSignature(s.signatureFile(AsBytes(data), "version:1.0.0", "ED"));
  auto legacy = ParseSignature(s.signatureFile(AsBytes(data), "version:1.0.0", "Ed"));
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->Prehashed);
  EXPECT_FALSE(legacy->Prehashed);
  EXPECT_TRUE(key->Verify(AsBytes(data), *prehashed).has_value());
  EXPECT_TRUE(key->Verify(AsBytes(data), *legacy).has_value());
  // Swapping the flag makes the other message the signed one: both fail.
  prehashed->Prehashed = false;
  legacy->Prehashed = true;
  EXPECT_TRUE(Is(key->Verify(AsBytes(data), *prehashed).error(), ErrInvalidSignature));
  EXPECT_TRUE(Is(key->Verify(AsBytes(data), *legacy).error(), ErrInvalidSignature));
  // A public key marked "ED" reads like one marked "Ed".
  auto upper = ParsePublicKey(s.publicKeyFile("ED"));
  ASSERT_TRUE(upper.has_value());
  // The parser accepts either second letter and stores neither, leaving the choice of algorithm to
  // each signature.
  EXPECT_EQ(upper->Key, key->Key);
  EXPECT_EQ(upper->KeyID, key->KeyID);
}

TEST(Minisign, EmptyTrustedCommentIsSignedToo) {
  Signer s;
  std::string data = "x";
  // With no comment, the message of the global signature is exactly the 64 signature bytes.
  std::string file = s.signatureFile(AsBytes(data), "");
  // The prefix ends in a space that must survive line splitting; without it the parser would
  // reject the line as invalid encoding.
  EXPECT_EQ(lines(file)[2], "trusted comment: ");
  auto sig = ParseSignature(file);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->TrustedComment, "");
  EXPECT_EQ(SignedVersion(sig->TrustedComment), std::nullopt);
  EXPECT_TRUE(ParsePublicKey(s.publicKeyFile())->Verify(AsBytes(data), *sig).has_value());
  // Appending a character to the comment breaks the global signature only.
  auto changed = ParseSignature(replaceLine(file, 2, "trusted comment:  "));
  ASSERT_TRUE(changed.has_value());
  // Of the two spaces after the colon, the first belongs to the prefix, so one is left as the
  // comment.
  EXPECT_EQ(changed->TrustedComment, " ");
  EXPECT_TRUE(Is(ParsePublicKey(s.publicKeyFile())->Verify(AsBytes(data), *changed).error(), ErrInvalidSignature));
}

TEST(Minisign, MalformedSignatureFiles) {
  Signer s;
  std::string good = s.signatureFile(AsBytes("d"), "c");
  // These views point into the good file's text, which must stay alive and unchanged while the
  // table below is built from them.
  auto ls = lines(good);
  std::string line2 = *DecodeBase64Text(ls[1]);
  std::string line4 = *DecodeBase64Text(ls[3]);
  auto b64 = [](std::string_view raw) { return Base64Encode(AsBytes(raw)); };
  // Replacing two letters by two letters keeps the record at 74 bytes, so the length check passes
  // and the algorithm check is reached.
  std::string badAlg = b64("Xd" + line2.substr(2));
  struct Case {
    const char* what;
    std::string text;
    const ErrorKind* kind;
  } cases[] = {
      {"empty", "", &ErrInvalidEncoding},
      {"three lines", std::string(ls[0]) + "\n" + std::string(ls[1]) + "\n" + std::string(ls[2]), &ErrInvalidEncoding},
      {"73-byte line 2", replaceLine(good, 1, b64(line2.substr(0, 73))), &ErrInvalidEncoding},
      {"75-byte line 2", replaceLine(good, 1, b64(line2 + "x")), &ErrInvalidEncoding},
      {"63-byte line 4", replaceLine(good, 3, b64(line4.substr(0, 63))), &ErrInvalidEncoding},
      {"line 2 not base64", replaceLine(good, 1, "!" + std::string(ls[1]).substr(1)), &ErrInvalidEncoding},
      {"line 2 with spaces", replaceLine(good, 1, " " + std::string(ls[1])), &ErrInvalidEncoding},
      {"no comment prefix", replaceLine(good, 2, "trusted comment:c"), &ErrInvalidEncoding},
      {"capitalised prefix", replaceLine(good, 2, "Trusted comment: c"), &ErrInvalidEncoding},
      // The algorithm is looked at only once the lengths and the comment line have passed.
      {"bad algorithm", replaceLine(good, 1, badAlg), &ErrUnsupportedAlgorithm},
      {"bad algorithm, short line 4", replaceLine(replaceLine(good, 1, badAlg), 3, b64(line4.substr(1))),
       &ErrInvalidEncoding},
      {"bad algorithm, no prefix", replaceLine(replaceLine(good, 1, badAlg), 2, "x"), &ErrInvalidEncoding},
      {"lower-case ed", replaceLine(good, 1, b64("ed" + line2.substr(2))), &ErrUnsupportedAlgorithm},
      {"dE", replaceLine(good, 1, b64("dE" + line2.substr(2))), &ErrUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    auto r = ParseSignature(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.what << ": " << r.error().message();
    // The message must equal the name of the kind, so adding detail to an error text would fail
    // here.
    EXPECT_EQ(r.error().message(), c.kind->name) << c.what;
  }
  // Lines after the fourth are ignored.
  auto extra = ParseSignature(good + "fifth line\nsixth\n");
  ASSERT_TRUE(extra.has_value());
  // The added lines must change nothing in what was parsed, so the record still verifies.
  EXPECT_TRUE(ParsePublicKey(s.publicKeyFile())->Verify(AsBytes("d"), *extra).has_value());
}

TEST(Minisign, MalformedPublicKeys) {
  Signer s;
  std::string good = s.publicKeyFile();
  // Decoded, the second line is the 42-byte record. The table cuts it to 41, extends it to 43, or
  // swaps its letters at unchanged length.
  std::string raw = *DecodeBase64Text(lines(good)[1]);
  auto b64 = [](std::string_view r) { return Base64Encode(AsBytes(r)); };
  struct Case {
    const char* what;
    std::string text;
    // "Xd" and "Ex" each have one wrong letter, so both positions are shown to be checked.
    const ErrorKind* kind;
  } cases[] = {
      {"one line", std::string(lines(good)[0]), &ErrInvalidEncoding},
      {"empty", "", &ErrInvalidEncoding},
      {"41 bytes", replaceLine(good, 1, b64(raw.substr(0, 41))), &ErrInvalidEncoding},
      {"43 bytes", replaceLine(good, 1, b64(raw + "x")), &ErrInvalidEncoding},
      {"not base64", replaceLine(good, 1, "%%%%"), &ErrInvalidEncoding},
      {"Xd", replaceLine(good, 1, b64("Xd" + raw.substr(2))), &ErrUnsupportedAlgorithm},
      {"Ex", replaceLine(good, 1, b64("Ex" + raw.substr(2))), &ErrUnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    auto r = ParsePublicKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.what << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.kind->name) << c.what;
  }
  // Combines CRLF line ends with a third line, which the parser has to ignore.
  auto withMore = ParsePublicKey(crlf(good) + "ignored\r\n");
  ASSERT_TRUE(withMore.has_value());
  EXPECT_EQ(withMore->KeyID, s.keyID);
}

TEST(Minisign, SignedVersionField) {
  struct Case {
    const char* comment;
    // An empty string means the field is there with nothing after the colon; nullopt means no
    // field begins with the name. The table keeps the two apart, and also fixes that letter case
    // matters and that the first of two version fields wins.
    std::optional<std::string> version;
  } cases[] = {
      {"version:1.2.3", "1.2.3"},
      {"timestamp:1\tfile:x.exe\tversion:0.12.0", "0.12.0"},
      {"version:", ""},
      {"a\tversion:\tb", ""},
      {"timestamp:1\tmy version:2.0", std::nullopt},
      {"xversion:2.0", std::nullopt},
      {"Version:2.0", std::nullopt},
      {"version:1.0\tversion:2.0", "1.0"},
      {"version 1.0", std::nullopt},
      {"", std::nullopt},
      {"\t\t", std::nullopt},
      {"a\tversion:3 with spaces\t", "3 with spaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignedVersion(c.comment), c.version) << c.comment;
}

TEST(Minisign, LinesDropOneCarriageReturnAtEachEnd) {
  EXPECT_EQ(lines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  // The first line ends in two carriage returns and keeps one. The last has no line feed after it,
  // yet its single carriage return is dropped too.
  EXPECT_EQ(lines("a\r\r\n\r"), (std::vector<std::string_view>{"a\r", ""}));
  // A final line feed opens one more, empty line; replaceLine relies on this to restore it.
  EXPECT_EQ(lines("x\n"), (std::vector<std::string_view>{"x", ""}));
  EXPECT_EQ(lines(""), (std::vector<std::string_view>{""}));
}

// RFC 8032 section 7.1, tests 1 to 3, and RFC 7693 appendix A (BLAKE2b-512 of "abc"). The
// signatures are placed in minisign records to show that "Ed" is plain Ed25519 over the data
// and "ED" plain Ed25519 over the unkeyed 64-byte BLAKE2b digest.
TEST(Minisign, PublishedVectors) {
  struct Vector {
    const char* secret;
    const char* pub;
    const char* message;
    const char* sig;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    Bytes pub = *HexDecode(v.pub);
    Bytes message = *HexDecode(v.message);
    Bytes sigBytes = *HexDecode(v.sig);
    auto pair = crypto::Ed25519FromSeed(*HexDecode(v.secret));
    ASSERT_TRUE(pair.has_value());
    // Deriving the public key from the published secret first confirms that the seed form is the
    // one the library expects.
    EXPECT_EQ(pair->public_key, pub);
    // Both records keep their zeroed default key id, so the id comparison in Verify passes.
    PublicKey key;
    std::copy(pub.begin(), pub.end(), key.Key.begin());
    Signature sig;
    std::copy(sigBytes.begin(), sigBytes.end(), sig.Sig.begin());
    sig.TrustedComment = "version:1";
    // The published vectors hold no global signature, so one is made here with the same secret
    // over the published signature and the comment.
    Bytes global = sigBytes;
    global.insert(global.end(), sig.TrustedComment.begin(), sig.TrustedComment.end());
    Bytes gsig = *crypto::Ed25519Sign(pair->secret.span(), global);
    std::copy(gsig.begin(), gsig.end(), sig.GlobalSig.begin());
    EXPECT_TRUE(key.Verify(message, sig).has_value()) << v.sig;
    // One appended zero byte makes a different message even where the original was empty.
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_TRUE(Is(key.Verify(longer, sig).error(), ErrInvalidSignature));
  }

  const char* abcDigest =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  // The digest is pinned to the published value before anything is built on it, hence ASSERT.
  ASSERT_EQ(HexEncode(crypto::Blake2b(AsBytes("abc"), 64)), abcDigest);
  auto pair = crypto::Ed25519FromSeed(*HexDecode(vectors[0].secret));
  // Signs the published digest rather than a computed one, so Verify succeeds only if it derives
  // the same 64 bytes from "abc".
  Bytes sigOverDigest = *crypto::Ed25519Sign(pair->secret.span(), *HexDecode(abcDigest));
  PublicKey key;
  std::copy(pair->public_key.begin(), pair->public_key.end(), key.Key.begin());
  Signature sig;
  sig.Prehashed = true;
  std::copy(sigOverDigest.begin(), sigOverDigest.end(), sig.Sig.begin());
  // The trusted comment stays empty, so the signature bytes alone are the message.
  Bytes gsig = *crypto::Ed25519Sign(pair->secret.span(), sigOverDigest);
  std::copy(gsig.begin(), gsig.end(), sig.GlobalSig.begin());
  EXPECT_TRUE(key.Verify(AsBytes("abc"), sig).has_value());
  EXPECT_TRUE(Is(key.Verify(AsBytes("abd"), sig).error(), ErrInvalidSignature));
}

// Fresh keys and signatures from the installed minisign tool, for several data sizes and both
// algorithms; skipped where the tool is missing.
TEST(Minisign, AgreesWithTheMinisignToolOnFreshSignatures) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign not installed";
  TempDir dir;
  // Quoting keeps a path that contains spaces together as one shell argument.
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  // The -W option makes a key without a password, so the run does not stop to ask for one.
  std::string gen = "minisign -G -W -f -p " + q(dir / "k.pub") + " -s " + q(dir / "k.key") + " >/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  auto key = ParsePublicKey(ReadFile(dir / "k.pub"));
  ASSERT_TRUE(key.has_value());
  // One buffer serves all sizes: each round signs a prefix of it.
  Bytes random = *RandomBytes(70000);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{70000}}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (legacy ? " legacy" : " prehashed"));
      std::string data(reinterpret_cast<const char*>(random.data()), size);
      WriteFile(dir / "f", data);
      // The -l option asks for the form that signs the data itself. The tab inside the quotes is a
      // real tab character, so the comment has two fields and the version is in the second.
      std::string sign = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + q(dir / "k.key") + " -m " +
                         q(dir / "f") + " -x " + q(dir / "f.sig") + " -t 'build 7\tversion:2.3.4' >/dev/null";
      ASSERT_EQ(std::system(sign.c_str()), 0);
      auto sig = ParseSignature(ReadFile(dir / "f.sig"));
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(sig->Prehashed, !legacy);
      EXPECT_EQ(SignedVersion(sig->TrustedComment), "2.3.4");
      EXPECT_TRUE(key->Verify(AsBytes(data), *sig).has_value());
      // Appending works for size 0 as well, where there is no byte to flip.
      std::string other = data + "!";
      EXPECT_TRUE(Is(key->Verify(AsBytes(other), *sig).error(), ErrInvalidSignature));
    }
  }
}

}  // namespace
}  // namespace elvarin::minisign
