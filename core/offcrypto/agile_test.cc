#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/crypto.h"
#include "core/internal/cfb/cfb_builder.h"
#include "core/offcrypto/agile_internal.h"
#include "core/offcrypto/offcrypto.h"

namespace elvarin::offcrypto {
namespace {

Bytes readFixture(const std::string& name) {
  std::ifstream f(std::string(ELVARIN_SOURCE_DIR) + "/core/sheet/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ToBytes(ss.str());
}

// An encrypting counterpart, for packages with chosen parameters.
struct Options {
  crypto::Digest digest = crypto::Digest::kSha512;
  std::string hash_name = "SHA512";
  int key_bits = 256;
  std::string spin = "1000";
  std::size_t salt_len = 16;
  std::string prefix;  // bytes before the XML (byte-order marks)
  std::string extra;   // inside the root element
  bool certificate_only = false;
  std::uint64_t declared = ~std::uint64_t{0};
};

Bytes fitTo(Bytes b, std::size_t n) {
  b.resize(n, 0x36);
  return b;
}
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes enc(ByteView key, ByteView iv, Bytes data) {
  data.resize((data.size() + 15) / 16 * 16, 0);
  auto r = crypto::AesCbcEncrypt(key, iv, data);
  return r ? *r : data;  // key sizes AES has not: left as they are, the reader refuses them first
}

struct Built {
  Bytes info;
  Bytes package;
  Bytes file() const {
    cfb::Builder b;
    b.AddStream("EncryptionInfo", info);
    b.AddStream("EncryptedPackage", package);
    return b.Build();
  }
};

Built encryptAgile(const Bytes& plain, const std::string& password, const Options& o = {}) {
  const std::size_t hs = crypto::DigestSize(o.digest);
  const std::size_t kl = static_cast<std::size_t>(o.key_bits / 8);
  Bytes ksalt(o.salt_len), dsalt(16), secret(kl), verifier(o.salt_len), hmac_key(hs);
  for (std::size_t i = 0; i < ksalt.size(); ++i) ksalt[i] = static_cast<std::uint8_t>(i * 3 + 1);
  for (std::size_t i = 0; i < 16; ++i) dsalt[i] = static_cast<std::uint8_t>(i * 5 + 2);
  for (std::size_t i = 0; i < kl; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < verifier.size(); ++i) verifier[i] = static_cast<std::uint8_t>(i * 11 + 4);
  for (std::size_t i = 0; i < hs; ++i) hmac_key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // Spin counts the reader refuses are never hashed: the encryptor uses 1000 for them.
  std::uint32_t spins = o.spin == "1000" || o.spin.empty() || o.spin[0] == '-' || o.spin.size() > 7 ? 1000 : std::stoul(o.spin);
  auto h = PasswordHash(o.digest, ksalt, password, spins);
  Bytes hv(h->begin(), h->end());
  Bytes iv = fitTo(ksalt, 16);
  auto key = [&](const std::uint8_t* blk) { return fitTo(crypto::Hash(o.digest, cat({hv, ByteView(blk, 8)})), kl); };
  static const std::uint8_t b1[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
  static const std::uint8_t b2[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
  static const std::uint8_t b3[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
  static const std::uint8_t b4[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
  static const std::uint8_t b5[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};
  Bytes evi = enc(key(b1), iv, verifier);
  Bytes evv = enc(key(b2), iv, crypto::Hash(o.digest, verifier));
  Bytes ekv = enc(key(b3), iv, secret);

  Built out;
  std::uint64_t declared = o.declared == ~std::uint64_t{0} ? plain.size() : o.declared;
  for (int i = 0; i < 8; ++i) out.package.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  for (std::size_t k = 0; k * 4096 < plain.size(); ++k) {
    std::uint8_t idx[4] = {static_cast<std::uint8_t>(k), 0, 0, 0};
    Bytes siv = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(idx)})), 16);
    Bytes seg(plain.begin() + k * 4096, plain.begin() + std::min(plain.size(), (k + 1) * 4096));
    Bytes c = enc(secret, siv, seg);
    out.package.insert(out.package.end(), c.begin(), c.end());
  }
  Bytes iv1 = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(b4, 8)})), 16);
  Bytes iv2 = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(b5, 8)})), 16);
  Bytes ehk = enc(secret, iv1, hmac_key);
  Bytes ehv = enc(secret, iv2, crypto::Hmac(o.digest, hmac_key, out.package));

  auto params = [&](const Bytes& salt) {
    return "saltSize=\"" + std::to_string(salt.size()) + "\" blockSize=\"16\" keyBits=\"" + std::to_string(o.key_bits) +
           "\" hashSize=\"" + std::to_string(hs) + "\" cipherAlgorithm=\"AES\" cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"" +
           o.hash_name + "\" saltValue=\"" + Base64Encode(salt) + "\"";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                    "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
                    "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">" + o.extra +
                    "<keyData " + params(dsalt) + "/>"
                    "<dataIntegrity encryptedHmacKey=\"" + Base64Encode(ehk) + "\" encryptedHmacValue=\"" + Base64Encode(ehv) + "\"/>"
                    "<keyEncryptors>";
  if (!o.certificate_only) {
    xml += "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\"><p:encryptedKey " +
           (o.spin.empty() ? std::string() : "spinCount=\"" + o.spin + "\" ") + params(ksalt) +
           " encryptedVerifierHashInput=\"" + Base64Encode(evi) + "\" encryptedVerifierHashValue=\"" + Base64Encode(evv) +
           "\" encryptedKeyValue=\"" + Base64Encode(ekv) + "\"/></keyEncryptor>";
  }
  xml += "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\"><c:encryptedKey xmlns:c=\"x\" encryptedKeyValue=\"AAAA\"/></keyEncryptor>";
  xml += "</keyEncryptors></encryption>";
  out.info = {4, 0, 4, 0, 0x40, 0, 0, 0};
  out.info.insert(out.info.end(), o.prefix.begin(), o.prefix.end());
  out.info.insert(out.info.end(), xml.begin(), xml.end());
  return out;
}

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return b;
}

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
  auto wrong = DecryptAgile(file, "password1234_");
  EXPECT_EQ(failure(wrong), "0 ");
  EXPECT_EQ(wrong.error().message(), "wrong password");
}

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
    Built b = encryptAgile(plain, "p\xC3\xA4ss \xF0\x9F\x94\x91", c.o);
    auto r = DecryptAgile(b.file(), "p\xC3\xA4ss \xF0\x9F\x94\x91");
    ASSERT_TRUE(r) << c.what << ": " << failure(r);
    EXPECT_EQ(Bytes(r->begin(), r->end()), plain) << c.what;
  }
  Options shorter;
  shorter.declared = 4000;
  auto r = DecryptAgile(encryptAgile(plain, "pw", shorter).file(), "pw");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes(plain.begin(), plain.begin() + 4000));
}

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
  tampered.package[100] ^= 1;
  EXPECT_EQ(failure(DecryptAgile(tampered.file(), "pw")), "2 integrity check failed");
  // A wrong password is found before any package byte is looked at.
  EXPECT_EQ(failure(DecryptAgile(tampered.file(), "wrong")), "0 ");

  Built v32 = good;
  v32.info[0] = 3;
  v32.info[2] = 2;
  EXPECT_EQ(failure(DecryptAgile(v32.file(), "pw")), "1 encryption version");
  Built notutf8 = good;
  notutf8.info.push_back(0xFF);
  EXPECT_EQ(failure(DecryptAgile(notutf8.file(), "pw")), "2 encryption header");
  Built shortpkg = good;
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
  exact.info.resize(kMaxInfoBytes, ' ');
  auto ok = DecryptAgile(exact.file(), "pw");
  EXPECT_TRUE(ok) << failure(ok);
  Built over = b;
  over.info.resize(kMaxInfoBytes + 1, ' ');
  EXPECT_EQ(failure(DecryptAgile(over.file(), "pw")), "2 stream too large");
}

TEST(Agile, Classify) {
  Built b = encryptAgile(payload(10), "pw");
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
  tiny.info.resize(7);
  EXPECT_EQ(Classify(tiny.file()).second, "unreadable encryption header");
  EXPECT_EQ(Classify(ToBytes("plain text")).first, kClassNone);
  auto docx = Classify(readFixture("ecma376standard_password.docx"));
  EXPECT_EQ(docx, std::make_pair(kClassUnsupported, std::string("Excel 2007 \"Standard\" encryption")));
  EXPECT_EQ(Classify(readFixture("plain.xls")).first, kClassBiff);
}

TEST(Agile, HeaderReading) {
  EXPECT_EQ(ParseUint("+42", 32), 42u);
  EXPECT_EQ(ParseUint("++42", 32), 0u);
  EXPECT_EQ(ParseUint("-1", 32), 0u);
  EXPECT_EQ(ParseUint("", 32), 0u);
  EXPECT_EQ(ParseUint("4x", 32), 0u);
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
