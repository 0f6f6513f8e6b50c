/*
 * Runs decryption, classification and header parsing on fixture files and on packages that the
 * test kit encrypts in memory. An in-memory case sets Options or changes the info and package
 * bytes of a Built, and file() then wraps both streams into a compound file for DecryptAgile or
 * Classify. Failures are compared as one string of error number and detail, so a case pins both.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/crypto.h"
#include "core/internal/cfb/cfb_builder.h"
#include "core/offcrypto/agile_internal.h"
#include "core/offcrypto/offcrypto.h"
#include "core/offcrypto/testkit/agile_writer.h"
#include "tests/support/temp_dir.h"

namespace elvarin::offcrypto {
namespace {

// A file that cannot be opened gives empty bytes instead of an error, hence the check in the Excel
// test that its input is not empty.
Bytes readFixture(const std::string& name) {
  std::ifstream f(::elvarin::testing::SourceDir().string() + "/core/sheet/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ToBytes(ss.str());
}

using testkit::Built;
using testkit::Options;
Built encryptAgile(const Bytes& plain, const std::string& password, const Options& o = {}) {
  return testkit::EncryptAgile(plain, password, o);
}

// i * 31 alone repeats every 256 bytes; the shifted term adds 1 every 512 bytes. Byte 0 is 0 and
// byte 4096 is 8, so swapped or repeated segments do not compare equal.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return b;
}

// Gives number, space, detail. A wrong password has no detail, so it reads "0 " with the space at
// the end.
std::string failure(const Result<SecretBytes>& r) {
  if (r) return "(ok)";
  const Error* e = Find(r.error(), ErrAgile);
  return e == nullptr ? "other: " + r.error().message() : std::to_string(e->code()) + " " + e->detail();
}

TEST(Agile, ExcelFileDecryptsToItsPlainPackage) {
  Bytes file = readFixture("example_password.xlsx");
  Bytes plain = readFixture("example_password_decrypted.xlsx");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Classify(file).first, kClassAgile);
  auto r = DecryptAgile(file, "Password1234_");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), plain);
  // Differs from the right password only in the case of its first letter.
  auto wrong = DecryptAgile(file, "password1234_");
  EXPECT_EQ(failure(wrong), "0 ");
  EXPECT_EQ(wrong.error().message(), "wrong password");
}

// The digest option picks the hash that is computed, while hash_name is only the label in the XML,
// so each case has to set the two to match.
TEST(Agile, RoundTripsWithChosenParameters) {
  struct Case {
    const char* what;
    Options o;
  } cases[] = {
      {"SHA-512, AES-256", {}},
      {"SHA-1 spelled with a dash, AES-128", {.digest = crypto::Digest::kSha1, .hash_name = "SHA-1", .key_bits = 128}},
      {"SHA1, AES-192", {.digest = crypto::Digest::kSha1, .hash_name = "SHA1", .key_bits = 192}},
      {"SHA256", {.digest = crypto::Digest::kSha256, .hash_name = "SHA256"}},
      {"SHA384", {.digest = crypto::Digest::kSha384, .hash_name = "SHA384"}},
      {"two byte-order marks", {.prefix = "\xEF\xBB\xBF\xEF\xBB\xBF"}},
      {"64-byte salt", {.salt_len = 64}},
  };
  Bytes plain = payload(5000);  // two segments: 4,096 and 904 bytes
  for (const Case& c : cases) {
    // The password holds a two-byte and a four-byte UTF-8 character; the latter becomes a
    // surrogate pair in UTF-16LE.
    Built b = encryptAgile(plain, "p\xC3\xA4ss \xF0\x9F\x94\x91", c.o);
    auto r = DecryptAgile(b.file(), "p\xC3\xA4ss \xF0\x9F\x94\x91");
    ASSERT_TRUE(r) << c.what << ": " << failure(r);
    // The writer pads the last segment from 904 to 912 bytes, so equality also shows that the
    // padding is cut off at the declared size.
    EXPECT_EQ(Bytes(r->begin(), r->end()), plain) << c.what;
  }
  // A declared size below the stored data is accepted and gives just that many bytes: 4000 of 5000
  // here.
  Options shorter;
  shorter.declared = 4000;
  auto r = DecryptAgile(encryptAgile(plain, "pw", shorter).file(), "pw");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes(plain.begin(), plain.begin() + 4000));
}

// Each table case departs from a valid package in one respect. In the expected text, 1 stands for
// unsupported and 2 for damaged. The extra elements come before the valid ones in the XML, and the
// bad value must be refused although a good dataIntegrity follows.
TEST(Agile, Refusals) {
  Bytes plain = payload(5000);
  struct Case {
    const char* what;
    Options o;
    const char* want;
  } cases[] = {
      {"hash name case", {.hash_name = "sha512"}, "1 hash algorithm"},
      {"key size", {.key_bits = 512}, "1 key size"},
      {"short salt", {.salt_len = 7}, "2 inconsistent parameters"},
      {"spin count 0", {.spin = "0"}, "2 spin count"},
      {"spin count over the limit", {.spin = "10000001"}, "2 spin count"},
      {"spin count absent", {.spin = ""}, "2 spin count"},
      {"spin count malformed", {.spin = "-5"}, "2 spin count"},
      {"certificate only", {.certificate_only = true}, "1 certificate-only encryption"},
      {"declared size too large", {.declared = 6000}, "2 package size"},
      {"bad base64", {.extra = "<dataIntegrity encryptedHmacKey=\"A\r\nA==\"/>"}, "2 encryption header value"},
      {"bad XML", {.extra = "<x a='1' a='2'/>"}, "2 encryption header XML"},
  };
  for (const Case& c : cases) {
    Built b = encryptAgile(plain, "pw", c.o);
    EXPECT_EQ(failure(DecryptAgile(b.file(), "pw")), c.want) << c.what;
  }
  Built good = encryptAgile(plain, "pw");
  Built tampered = good;
  // Bytes 0 to 7 hold the declared size, so byte 100 lies in the ciphertext of the first segment,
  // which the HMAC covers.
  tampered.package[100] ^= 1;
  EXPECT_EQ(failure(DecryptAgile(tampered.file(), "pw")), "2 integrity check failed");
  // A wrong password is found before any package byte is looked at.
  EXPECT_EQ(failure(DecryptAgile(tampered.file(), "wrong")), "0 ");

  Built v32 = good;
  // Bytes 0 and 2 are the low bytes of the major and minor version, so 4.4 becomes 3.2.
  v32.info[0] = 3;
  v32.info[2] = 2;
  EXPECT_EQ(failure(DecryptAgile(v32.file(), "pw")), "1 encryption version");
  Built notutf8 = good;
  // 0xFF cannot occur in UTF-8, and the expected detail differs from the one for malformed XML.
  notutf8.info.push_back(0xFF);
  EXPECT_EQ(failure(DecryptAgile(notutf8.file(), "pw")), "2 encryption header");
  Built shortpkg = good;
  // Even the eight size bytes are gone, yet the integrity failure is expected, not "package size".
  // The oversized declaration in the table gets that far because its HMAC was computed over the
  // false size.
  shortpkg.package.resize(0);
  EXPECT_EQ(failure(DecryptAgile(shortpkg.file(), "pw")), "2 integrity check failed");

  cfb::Builder missing;
  missing.AddStream("EncryptionInfo", good.info);
  EXPECT_EQ(failure(DecryptAgile(missing.Build(), "pw")), "2 missing stream");
  EXPECT_EQ(failure(DecryptAgile(ToBytes("not a compound file"), "pw")), "2 container");
}

TEST(Agile, EncryptionInfoSizeLimit) {
  Bytes plain = payload(100);
  Built b = encryptAgile(plain, "pw");
  // Pad the descriptor with white space after the root element up to exactly 1 MiB.
  Built exact = b;
  // The info stream can grow without encrypting again, because the HMAC covers only the package.
  // The limit is inclusive: this size passes and one more byte is refused.
  exact.info.resize(kMaxInfoBytes, ' ');
  auto ok = DecryptAgile(exact.file(), "pw");
  EXPECT_TRUE(ok) << failure(ok);
  Built over = b;
  over.info.resize(kMaxInfoBytes + 1, ' ');
  EXPECT_EQ(failure(DecryptAgile(over.file(), "pw")), "2 stream too large");
}

TEST(Agile, Classify) {
  Built b = encryptAgile(payload(10), "pw");
  // Patches only the low version bytes of a copy; the rest stays a valid 4.4 package, so the
  // result depends on the version alone.
  auto withVersion = [&](std::uint8_t major, std::uint8_t minor) {
    Built v = b;
    v.info[0] = major;
    v.info[2] = minor;
    return Classify(v.file());
  };
  EXPECT_EQ(withVersion(4, 4), std::make_pair(kClassAgile, std::string()));
  EXPECT_EQ(withVersion(3, 2).second, "Excel 2007 \"Standard\" encryption");
  EXPECT_EQ(withVersion(2, 2).second, "Excel 2007 \"Standard\" encryption");
  EXPECT_EQ(withVersion(4, 3).second, "third-party \"Extensible\" encryption");
  EXPECT_EQ(withVersion(4, 5).second, "an unknown encryption version");
  EXPECT_EQ(withVersion(4, 5).first, kClassUnsupported);
  Built tiny = b;
  // One byte short of the 8-byte minimum, though the version bytes themselves are still there.
  tiny.info.resize(7);
  EXPECT_EQ(Classify(tiny.file()).second, "unreadable encryption header");
  EXPECT_EQ(Classify(ToBytes("plain text")).first, kClassNone);
  auto docx = Classify(readFixture("ecma376standard_password.docx"));
  EXPECT_EQ(docx, std::make_pair(kClassUnsupported, std::string("Excel 2007 \"Standard\" encryption")));
  EXPECT_EQ(Classify(readFixture("plain.xls")).first, kClassBiff);
}

TEST(Agile, HeaderReading) {
  // One leading plus sign is allowed; a second one makes the number malformed.
  EXPECT_EQ(ParseUint("+42", 32), 42u);
  EXPECT_EQ(ParseUint("++42", 32), 0u);
  EXPECT_EQ(ParseUint("-1", 32), 0u);
  EXPECT_EQ(ParseUint("", 32), 0u);
  EXPECT_EQ(ParseUint("4x", 32), 0u);
  // 99999999999 is above 4294967295, the largest 32-bit value, so it is clamped and not wrapped.
  EXPECT_EQ(ParseUint("99999999999", 32), 0xFFFFFFFFu);
  // Two prefixed attributes with one local name: the later one wins.
  auto h = ParseInfo("<e><keyData a:hashAlgorithm=\"SHA1\" b:hashAlgorithm=\"SHA512\" saltValue=\"AAAAAAAAAAA=\"/></e>");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->keyData.hashName, "SHA512");
  // A later keyData replaces an earlier one; an encryptedKey outside a password key
  // encryptor is ignored.
  auto g = ParseInfo("<e><keyData keyBits=\"128\"/><keyData keyBits=\"256\"/><encryptedKey spinCount=\"5\"/></e>");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->keyData.keyBits, 256u);
  EXPECT_FALSE(g->encryptor);
  EXPECT_FALSE(ParseInfo("<e></f>"));
}

}  // namespace
}  // namespace elvarin::offcrypto
