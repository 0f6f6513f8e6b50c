/*
 * Checks the passkey functions against layouts and limits written out by hand, and lets OpenSSL
 * judge the keys and signatures on its own. Many tests start from Request, a registration that is
 * accepted as it stands, change one thing and look at the outcome; the sign-in tests first
 * generate a passkey and then use its record. Keys and credential ids are random, so bytes that
 * depend on them are compared with other parts of the same result and not with constants. Refusals
 * are told apart by error kind.
 */
#include "core/passkey/passkey.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/crypto.h"
#include "core/passkey/cbor.h"

namespace elvarin::passkey {
namespace {

std::string hex(ByteView b) { return HexEncode(b); }
Bytes bytesOf(std::string_view s) { return ToBytes(s); }
// A decoding failure marks the test as failed but returns empty bytes and lets it go on, so a size
// check has to come before any slicing.
Bytes unb64(std::string_view s) {
  auto b = b64dec(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes();
}
Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

const Bytes kChallenge = bytesOf("a challenge of 32 bytes exactly!");
const std::string kUserHandle = "user-0001";

// A registration that Generate accepts unchanged; a case spoils one or more fields to show which
// check answers.
struct Request {
  std::string origin = "https://login.example.com";
  std::string rpID = "example.com";
  std::string rpName = "Example";
  std::string userID = b64enc(bytesOf(kUserHandle));
  std::string userName = "ann@example.com";
  std::string display = "Ann";
  std::string challenge = b64enc(kChallenge);
  std::vector<std::int64_t> algs = {-7};

  // The returned views point into this Request, which must outlive the call that reads them. The
  // default argument of generate below does, since a temporary lives until the full expression
  // with the call is done.
  GenerateInput input() const {
    return GenerateInput{origin, rpID, rpName, userID, userName, display, challenge, algs};
  }
};

Result<Generated> generate(const Request& r = Request()) { return Generate(r.input()); }

// The signature checked by OpenSSL against the public key as the site gets it.
bool verifies(ByteView spki, ByteView message, ByteView der) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy. An unreadable key gives false,
  // the same as a signature that doesn't fit.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// A private key of another kind as PKCS #8 DER, or (sec1) in OpenSSL's traditional form.
std::string foreignKey(const char* type, const char* curve, bool sec1 = false) {
  // EVP_PKEY_Q_keygen is variadic and takes a curve name for type EC, so Ed25519 is called without
  // one.
  EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(key, nullptr);
  Bytes der;
  if (sec1) {
    unsigned char* out = nullptr;
    // With a null pointer i2d_PrivateKey allocates the buffer itself. For an EC key it writes the
    // SEC1 form, which FromPKCS8 must refuse.
    int len = i2d_PrivateKey(key, &out);
    der.assign(out, out + len);
    OPENSSL_free(out);
  } else {
    OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    unsigned char* out = nullptr;
    std::size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(enc, &out, &len), 1);
    der.assign(out, out + len);
    OPENSSL_free(out);
    OSSL_ENCODER_CTX_free(enc);
  }
  EVP_PKEY_free(key);
  return b64enc(der);
}

TEST(Generate, EveryPieceLaidOutByteForByte) {
  auto made = generate();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const PasskeyRecord& r = made->Record;
  const PasskeyRegistration& g = made->Registration;

  EXPECT_EQ(std::string(g.ClientDataJSON.begin(), g.ClientDataJSON.end()),
            R"({"type":"webauthn.create","challenge":")" + b64enc(kChallenge) +
                R"(","origin":"https://login.example.com","crossOrigin":false})");

  const Bytes credential = unb64(r.CredentialID);
  ASSERT_EQ(credential.size(), 32u);
  const Bytes& a = g.AuthenticatorData;
  // Hash 32, flags 1, counter 4, model identifier 16, length 2, credential id 32 and COSE key 77
  // make 164, which gives the offsets 32, 33, 37, 53, 55 and 87 used below. The test stops here if
  // the size is off, because the slices could run past the end.
  ASSERT_EQ(a.size(), 164u);
  EXPECT_EQ(hex(ByteView(a).first(32)), hex(crypto::Sha256(bytesOf("example.com"))));
  EXPECT_EQ(a[32], 0x5D);
  EXPECT_EQ(hex(ByteView(a).subspan(33, 4)), "00000000");
  EXPECT_EQ(hex(ByteView(a).subspan(37, 16)), hex(kAAGUID));
  // The credential id's length, 32, as two bytes with the high one first.
  EXPECT_EQ(hex(ByteView(a).subspan(53, 2)), "0020");
  EXPECT_EQ(hex(ByteView(a).subspan(55, 32)), hex(credential));
  EXPECT_EQ(hex(ByteView(a).subspan(87)), hex(g.PublicKeyCOSE));

  // The map head is 1 byte, the pairs for 1, 3 and -1 take 2 each, and each coordinate takes 35:
  // its key, a two-byte string head and 32 bytes. So 1 + 6 + 35 + 35 = 77, with x starting at 10
  // and y at 45.
  ASSERT_EQ(g.PublicKeyCOSE.size(), 77u);
  // a5 is a map of five pairs; 01 02, 03 26 and 20 01 are the first three, 21 is the key -2, and
  // 58 20 announces 32 bytes.
  EXPECT_EQ(hex(ByteView(g.PublicKeyCOSE).first(10)), "a5010203262001215820");
  EXPECT_EQ(hex(ByteView(g.PublicKeyCOSE).subspan(42, 3)), "225820");

  // 30 bytes come before the authenticator data: map head 1, "fmt" and "none" 4 + 5, "attStmt" and
  // its empty map 8 + 1, "authData" 9, and the string head 58 a4, where a4 is the length 164.
  // Together with the data that is 194.
  ASSERT_EQ(g.AttestationObject.size(), 194u);
  EXPECT_EQ(hex(g.AttestationObject),
            "a363666d74646e6f6e656761747453746d74a068617574684461746158a4" + hex(a));

  EXPECT_EQ(r.RPID, "example.com");
  EXPECT_EQ(r.RPName, "Example");
  EXPECT_EQ(r.UserName, "ann@example.com");
  EXPECT_EQ(r.UserDisplayName, "Ann");
  EXPECT_EQ(r.UserID, b64enc(bytesOf(kUserHandle)));
  EXPECT_EQ(r.PublicKey, b64enc(g.PublicKeyCOSE));
  EXPECT_EQ(r.Alg, -7);
  EXPECT_EQ(r.SignCount, 0u);
  EXPECT_EQ(g.CredentialID, r.CredentialID);
  EXPECT_EQ(g.Alg, -7);
}

// The stored private key is PKCS #8 (not OpenSSL's SEC1 form), and its public half is the point
// in the COSE key and in the SubjectPublicKeyInfo.
TEST(Generate, PrivateKeyIsPKCS8OfThePublishedPoint) {
  auto made = generate();
  ASSERT_TRUE(made.has_value());
  const Bytes der = unb64(made->Record.PrivateKey.view());
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(info, nullptr);
  // The structure must fill the whole buffer; FromPKCS8 refuses a key with bytes after it.
  EXPECT_EQ(p, der.data() + der.size());
  const ASN1_OBJECT* oid = nullptr;
  ASSERT_EQ(PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, info), 1);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_X9_62_id_ecPublicKey);
  // Builds a key of its own from info, so info can be freed straight after.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  ASSERT_NE(key, nullptr);
  char group[32];
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len), 1);
  EXPECT_EQ(std::string(group, len), "prime256v1");
  unsigned char* spki = nullptr;
  const int spkiLen = i2d_PUBKEY(key, &spki);
  // The public key that goes with the stored private key must encode to the very bytes sent to the
  // site.
  EXPECT_EQ(hex(ByteView(spki, static_cast<std::size_t>(spkiLen))), hex(made->Registration.PublicKeySPKI));
  OPENSSL_free(spki);
  EVP_PKEY_free(key);
  // The SubjectPublicKeyInfo ends in the uncompressed point 04 || x || y of the COSE key.
  const Bytes& cose = made->Registration.PublicKeyCOSE;
  const Bytes& s = made->Registration.PublicKeySPKI;
  // 26 bytes come before the 65-byte point, which makes 91.
  ASSERT_EQ(s.size(), 91u);
  EXPECT_EQ(hex(ByteView(s).subspan(26)), "04" + hex(ByteView(cose).subspan(10, 32)) + hex(ByteView(cose).subspan(45, 32)));
}

TEST(Generate, CoordinatesAreLeftPaddedTo32Bytes) {
  const Bytes shortX(31, 0xAB), y(32, 0xCD);
  const Bytes cose = coseKeyES256(shortX, y);
  ASSERT_EQ(cose.size(), 77u);
  // The x pair starts at offset 7: key 21, head 58 20, then 32 bytes, 35 in all. The 31 given
  // bytes appear behind a single zero byte.
  EXPECT_EQ(hex(ByteView(cose).subspan(7, 35)), "215820" "00" + hex(shortX));
  EXPECT_EQ(hex(ByteView(cose).subspan(42)), "225820" + hex(y));
  // Even an empty coordinate fills its 32 bytes, hence 64 zero digits.
  EXPECT_EQ(hex(ByteView(coseKeyES256(Bytes{}, Bytes{1})).subspan(10, 32)), std::string(64, '0'));
}

// About one key in 128 has a coordinate whose first byte is zero; its COSE key still carries 32
// bytes, the same as the point in the SubjectPublicKeyInfo.
TEST(Generate, KeysWithLeadingZeroCoordinates) {
  int found = 0;
  // In 5000 tries about 39 such keys are expected, so finding fewer than two by chance is
  // practically ruled out. The loop ends as soon as it has two, usually after a few hundred keys.
  for (int i = 0; i < 5000 && found < 2; ++i) {
    auto made = generate();
    ASSERT_TRUE(made.has_value());
    const Bytes& cose = made->Registration.PublicKeyCOSE;
    const Bytes& spki = made->Registration.PublicKeySPKI;
    // Bytes 10 and 45 are the first of x and the first of y in the COSE key.
    if (cose[10] != 0 && cose[45] != 0) continue;
    ++found;
    ASSERT_EQ(cose.size(), 77u);
    // In the SubjectPublicKeyInfo x comes after 26 header bytes and the 04, at 27; y follows 32
    // bytes later, at 59.
    EXPECT_EQ(hex(ByteView(spki).subspan(27, 32)), hex(ByteView(cose).subspan(10, 32)));
    EXPECT_EQ(hex(ByteView(spki).subspan(59, 32)), hex(ByteView(cose).subspan(45, 32)));
  }
  EXPECT_EQ(found, 2);
}

// The size limits are tried on both sides, with text that decodes to exactly that many bytes. The
// rows with several faults fix the order in which Generate checks, because only the first fault's
// kind comes back.
TEST(Generate, ChallengeUserIDAndAlgorithmChecks) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this pointer type, so each row can carry its own
    // change.
    void (*change)(Request&);
    const ErrorKind* want;  // nullptr: accepted
  } cases[] = {
      {"challenge of 15 bytes", [](Request& r) { r.challenge = b64enc(Bytes(15, 7)); }, &ErrChallenge},
      {"challenge of 16 bytes", [](Request& r) { r.challenge = b64enc(Bytes(16, 7)); }, nullptr},
      {"challenge of 1024 bytes", [](Request& r) { r.challenge = b64enc(Bytes(1024, 7)); }, nullptr},
      {"challenge of 1025 bytes", [](Request& r) { r.challenge = b64enc(Bytes(1025, 7)); }, &ErrChallenge},
      {"challenge with fill", [](Request& r) { r.challenge = Base64Encode(Bytes(17, 0)); }, nullptr},
      {"challenge not base64url", [](Request& r) { r.challenge = "not*base64url*text"; }, &ErrChallenge},
      {"empty user id", [](Request& r) { r.userID = ""; }, &ErrAccount},
      {"user id of 1 byte", [](Request& r) { r.userID = b64enc(Bytes(1, 9)); }, nullptr},
      {"user id of 64 bytes", [](Request& r) { r.userID = b64enc(Bytes(64, 9)); }, nullptr},
      {"user id of 65 bytes", [](Request& r) { r.userID = b64enc(Bytes(65, 9)); }, &ErrAccount},
      {"algorithms [-8]", [](Request& r) { r.algs = {-8}; }, &ErrAlgorithm},
      {"algorithms [-257]", [](Request& r) { r.algs = {-257}; }, &ErrAlgorithm},
      {"algorithms []", [](Request& r) { r.algs = {}; }, nullptr},
      {"algorithms [-257, -7]", [](Request& r) { r.algs = {-257, -7}; }, nullptr},
      // The address is checked first, then the algorithms, the challenge, the user id.
      {"all wrong", [](Request& r) { r.algs = {-8}; r.challenge = ""; r.userID = ""; }, &ErrAlgorithm},
      {"bad challenge and user id", [](Request& r) { r.challenge = ""; r.userID = ""; }, &ErrChallenge},
      {"plain http", [](Request& r) { r.origin = "http://login.example.com"; r.algs = {-8}; }, &ErrNotWebsite},
      {"other site", [](Request& r) { r.rpID = "other.com"; r.challenge = ""; }, &ErrAddressMismatch},
  };
  for (const auto& c : cases) {
    // A new Request for each row keeps one row's change out of the next.
    Request r;
    c.change(r);
    auto made = generate(r);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() isn't called on a
      // result that holds a value.
      EXPECT_TRUE(made.has_value()) << c.what << ": " << made.error().message();
    } else {
      ASSERT_FALSE(made.has_value()) << c.what;
      EXPECT_TRUE(Is(made.error(), *c.want)) << c.what << ": " << made.error().message();
    }
  }
}

TEST(Generate, ChallengeWithFillIsWrittenWithout) {
  Request r;
  r.challenge = "AAECAwQFBgcICQoLDA0ODxA=";  // 17 bytes, standard alphabet with fill
  auto made = generate(r);
  ASSERT_TRUE(made.has_value());
  const std::string cd(made->Registration.ClientDataJSON.begin(), made->Registration.ClientDataJSON.end());
  // The closing quote right after the last A is part of the search, so a "=" left in the client
  // data would make it fail. The 17 bytes take 23 characters without fill and 24 with it.
  EXPECT_NE(cd.find(R"("challenge":"AAECAwQFBgcICQoLDA0ODxA")"), std::string::npos) << cd;
}

TEST(Generate, DisplayTextsTrimmedAndCut) {
  Request r;
  r.rpName = "  Example Shop \t";
  r.userName = std::string(300, 'a');
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";  // 400 bytes
  // "é" is two bytes, so 256 bytes are exactly 128 of them and the cut falls between characters.
  // The leading space has to be gone before the bytes are counted, or the last character kept
  // would be a different one.
  r.display = " " + wide;
  auto made = generate(r);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Record.RPName, "Example Shop");
  EXPECT_EQ(made->Record.UserName, std::string(256, 'a'));
  EXPECT_EQ(made->Record.UserDisplayName, wide.substr(0, 256));
  EXPECT_EQ(clip(std::string(255, 'a') + "é"), std::string(255, 'a'));  // never half a character
}

TEST(RelyingParty, SecureContexts) {
  struct Case {
    const char* scheme;
    const char* host;
    bool want;
  } cases[] = {
      {"https", "example.com", true},  {"http", "localhost", true},  {"http", "app.localhost", true},
      {"http", "APP.LOCALHOST", true}, {"http", "127.0.0.1", true},  {"http", "::1", true},
      {"http", "127.0.0.2", false},    {"http", "example.com", false}, {"http", "localhost.example.com", false},
      {"ftp", "localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secureContext(c.scheme, c.host), c.want) << c.scheme << "://" << c.host;
}

// The first rows go from the host up to its registrable domain and then past both ends: "com" is
// too high, "a.login.example.com" too low. Ids with a slash, colon, backslash or space fail before
// any domain is compared.
TEST(RelyingParty, IDsAPageMayUse) {
  struct Case {
    const char* host;
    const char* rpID;
    bool want;
  } cases[] = {
      {"login.example.com", "login.example.com", true},
      {"login.example.com", "example.com", true},
      {"login.example.com", "LOGIN.Example.com", true},
      {"login.example.com", "com", false},
      {"login.example.com", "other.com", false},
      {"login.example.com", "ogin.example.com", false},
      {"login.example.com", "a.login.example.com", false},
      {"login.example.com", "example.com/", false},
      {"login.example.com", "example.com:443", false},
      {"login.example.com", "example\\.com", false},
      {"login.example.com", "exa mple.com", false},
      {"login.example.com.", "example.com", true},
      {"www.shop.example.co.uk", "example.co.uk", true},
      {"www.shop.example.co.uk", "co.uk", false},
      // The private section of the list counts: a project's own page is its registrable domain.
      {"ann.github.io", "ann.github.io", true},
      {"ann.github.io", "github.io", false},
      {"x.ann.github.io", "ann.github.io", true},
      // A host that is itself a public suffix may use only itself.
      {"github.io", "github.io", true},
      {"co.uk", "co.uk", true},
      {"localhost", "localhost", true},
      {"x.app.localhost", "localhost", true},
      {"x.app.localhost", "x.app.localhost", true},
      {"x.app.localhost", "app.localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpIDAllowed(c.rpID, c.host, false), c.want) << c.host << " / " << c.rpID;
  EXPECT_TRUE(rpIDAllowed("192.168.1.1", "192.168.1.1", true));
  // "168.1.1" follows a dot in the host and would pass the label test meant for names; for an
  // address only equality counts.
  EXPECT_FALSE(rpIDAllowed("168.1.1", "192.168.1.1", true));
  EXPECT_FALSE(rpIDAllowed("::1", "::1", true));  // an IPv6 page uses its host by leaving the id out
  EXPECT_FALSE(rpIDAllowed("", "example.com", false));
}

// An allowed row also fixes the host that comes back: without the port, and without the brackets
// around an IPv6 address. The http row whose id fits its host shows that the origin is judged
// before the id.
TEST(RelyingParty, OriginChecksTellTheirErrorsApart) {
  struct Case {
    const char* origin;
    const char* rpID;
    const ErrorKind* want;  // nullptr: allowed
    const char* host;
  } cases[] = {
      {"https://login.example.com", "", nullptr, "login.example.com"},
      {"https://login.example.com:8443", "example.com", nullptr, "login.example.com"},
      {"https://Login.Example.com", "", &ErrNotWebsite, ""},  // not an origin as a browser writes it
      {"http://localhost:3000", "", nullptr, "localhost"},
      {"http://[::1]:8080", "", nullptr, "::1"},
      {"http://127.0.0.1:9", "127.0.0.1", nullptr, "127.0.0.1"},
      {"http://127.0.0.2", "", &ErrNotWebsite, ""},
      {"http://login.example.com", "example.com", &ErrNotWebsite, ""},
      {"https://login.example.com/path", "", &ErrNotWebsite, ""},
      {"ftp://example.com", "", &ErrNotWebsite, ""},
      {"not an origin", "", &ErrNotWebsite, ""},
      {"https://login.example.com", "other.com", &ErrAddressMismatch, ""},
      {"https://login.example.com", "   ", &ErrAddressMismatch, ""},
      {"https://192.168.1.1", "example.com", &ErrAddressMismatch, ""},
  };
  for (const auto& c : cases) {
    auto host = CheckOriginAndRPID(c.origin, c.rpID);
    if (c.want == nullptr) {
      ASSERT_TRUE(host.has_value()) << c.origin << ": " << host.error().message();
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host.has_value()) << c.origin;
      EXPECT_TRUE(Is(host.error(), *c.want)) << c.origin << ": " << host.error().message();
    }
  }
  // The wording is compared too, one text for each of the two kinds.
  auto e = CheckOriginAndRPID("https://login.example.com", "other.com");
  EXPECT_EQ(e.error().message(), "That website’s address doesn’t match this passkey.");
  e = CheckOriginAndRPID("http://example.com", "");
  EXPECT_EQ(e.error().message(), "That page isn’t a website Elvarin can make a passkey for.");
}

// An id is checked, hashed, stored and compared in one form: trimmed of white space, its letter
// case as written.
TEST(RelyingParty, OneFormThroughout) {
  Request r;
  r.rpID = " example.com\t";
  auto made = generate(r);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Record.RPID, "example.com");
  EXPECT_EQ(hex(ByteView(made->Registration.AuthenticatorData).first(32)),
            hex(crypto::Sha256(bytesOf("example.com"))));
  // The passkey was made with other white space around the id than it is used with; both trim to
  // the same id, so the record fits and the hash is the same.
  auto signedWith = Sign(&made->Record, r.origin, "  example.com ", b64enc(kChallenge));
  ASSERT_TRUE(signedWith.has_value()) << signedWith.error().message();
  EXPECT_EQ(hex(ByteView(signedWith->AuthenticatorData).first(32)), hex(crypto::Sha256(bytesOf("example.com"))));

  r.rpID = "LOGIN.Example.com";
  made = generate(r);
  ASSERT_TRUE(made.has_value());
  // The capitals stay in the record and in the hash, although the check against the host ignores
  // letter case.
  EXPECT_EQ(made->Record.RPID, "LOGIN.Example.com");
  EXPECT_EQ(hex(ByteView(made->Registration.AuthenticatorData).first(32)),
            hex(crypto::Sha256(bytesOf("LOGIN.Example.com"))));
  // Signing for the same id in other letter case: the passkey fits, the request's id is hashed.
  signedWith = Sign(&made->Record, r.origin, "login.example.com", b64enc(kChallenge));
  ASSERT_TRUE(signedWith.has_value());
  EXPECT_EQ(hex(ByteView(signedWith->AuthenticatorData).first(32)),
            hex(crypto::Sha256(bytesOf("login.example.com"))));

  // Without an id the page's host is the id.
  r.rpID = "";
  made = generate(r);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Record.RPID, "login.example.com");
  EXPECT_EQ(RelyingPartyID("", "login.example.com"), "login.example.com");
  EXPECT_EQ(RelyingPartyID(" a.com ", "login.example.com"), "a.com");
}

TEST(Sign, SignatureOverAuthenticatorDataAndClientDataHash) {
  auto made = generate();
  ASSERT_TRUE(made.has_value());
  PasskeyRecord record = std::move(made->Record);
  const Bytes challenge = bytesOf("another challenge, 33 bytes long.");
  auto a = Sign(&record, "https://login.example.com", "example.com", b64enc(challenge));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(std::string(a->ClientDataJSON.begin(), a->ClientDataJSON.end()),
            R"({"type":"webauthn.get","challenge":")" + b64enc(challenge) +
                R"(","origin":"https://login.example.com","crossOrigin":false})");
  // A sign-in has no attested part, so 32 + 1 + 4 = 37 bytes are left, and its flags 1D are the
  // creation's 5D without the bit 40.
  ASSERT_EQ(a->AuthenticatorData.size(), 37u);
  EXPECT_EQ(hex(ByteView(a->AuthenticatorData).first(32)), hex(crypto::Sha256(bytesOf("example.com"))));
  EXPECT_EQ(a->AuthenticatorData[32], 0x1D);
  EXPECT_EQ(a->CredentialID, record.CredentialID);
  EXPECT_EQ(std::string(a->UserHandle.begin(), a->UserHandle.end()), kUserHandle);
  // Rebuilt from what the site receives, so the signature fails to verify if Sign hashed other
  // client data than it returned.
  const Bytes message = concat(a->AuthenticatorData, crypto::Sha256(a->ClientDataJSON));
  EXPECT_TRUE(verifies(made->Registration.PublicKeySPKI, message, a->Signature));
  EXPECT_EQ(a->Signature[0], 0x30);  // DER sequence
  Bytes tampered = a->Signature;
  // The last byte belongs to the number s, so the DER still reads and the signature is merely
  // wrong.
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_FALSE(verifies(made->Registration.PublicKeySPKI, message, tampered));
  // Another signature of the same data differs: the nonce is random.
  auto b = Sign(&record, "https://login.example.com", "example.com", b64enc(challenge));
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(hex(a->Signature), hex(b->Signature));
}

// 0 stays 0, a passkey that counts goes up by one, and the largest 32-bit value stays where it is
// instead of wrapping round to 0. The assertion, the record and the signed bytes must all agree.
TEST(Sign, Counter) {
  struct Case {
    std::uint32_t stored, want;
  } cases[] = {{0, 0}, {41, 42}, {1, 2}, {4294967294u, 4294967295u}, {4294967295u, 4294967295u}};
  auto made = generate();
  ASSERT_TRUE(made.has_value());
  for (const auto& c : cases) {
    // The record is moved out here and back at the end of the round, so that one generated key
    // serves all rows.
    PasskeyRecord record = std::move(made->Record);
    record.SignCount = c.stored;
    auto a = Sign(&record, "https://login.example.com", "example.com", b64enc(kChallenge));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->SignCount, c.want) << c.stored;
    EXPECT_EQ(record.SignCount, c.want) << c.stored;
    // Bytes 33 to 36 hold the counter, highest byte first: 42 reads 0000002a.
    EXPECT_EQ(hex(ByteView(a->AuthenticatorData).subspan(33, 4)),
              hex(Bytes{static_cast<std::uint8_t>(c.want >> 24), static_cast<std::uint8_t>(c.want >> 16),
                        static_cast<std::uint8_t>(c.want >> 8), static_cast<std::uint8_t>(c.want)}));
    made->Record = std::move(record);
  }
}

TEST(Sign, Refusals) {
  auto made = generate();
  ASSERT_TRUE(made.has_value());
  const std::string origin = "https://login.example.com", challenge = b64enc(kChallenge);
  // Gives each row its own record at count 41, so that a moved counter shows as 42. The private
  // key goes through Copy() because the generated record has to keep its own for the next row.
  auto fresh = [&] {
    PasskeyRecord r;
    r.RPID = made->Record.RPID;
    r.UserID = made->Record.UserID;
    r.CredentialID = made->Record.CredentialID;
    r.PrivateKey = made->Record.PrivateKey.Copy();
    r.SignCount = 41;
    return r;
  };
  // The two foreign keys are caught at different steps: Ed25519 by its algorithm identifier, P-384
  // only by its curve, after it has been read. "AAAA" decodes to three bytes that form no key
  // structure, while "**" already fails as base64url.
  struct Case {
    const char* what;
    std::string origin, rpID, challenge;
    // A null pointer leaves the record as it is; in those rows the fault lies in the request.
    void (*change)(PasskeyRecord&);
    const ErrorKind* want;   // nullptr: some other error, passed on from the key reader
    std::uint32_t counter;   // the record's counter afterwards
  } cases[] = {
      {"another site's passkey", origin, "example.com", challenge, [](PasskeyRecord& r) { r.RPID = "other.com"; },
       &ErrAddressMismatch, 41},
      {"id the page may not use", origin, "other.com", challenge, nullptr, &ErrAddressMismatch, 41},
      {"page not secure", "http://example.com", "", challenge, nullptr, &ErrNotWebsite, 41},
      {"short challenge", origin, "example.com", b64enc(Bytes(15, 1)), nullptr, &ErrChallenge, 41},
      {"Ed25519 key", origin, "example.com", challenge,
       [](PasskeyRecord& r) { r.PrivateKey = foreignKey("ED25519", nullptr); }, &ErrNotES256, 41},
      {"P-384 key", origin, "example.com", challenge,
       [](PasskeyRecord& r) { r.PrivateKey = foreignKey("EC", "P-384"); }, &ErrNotES256, 41},
      {"SEC1 form of a P-256 key", origin, "example.com", challenge,
       [](PasskeyRecord& r) { r.PrivateKey = foreignKey("EC", "P-256", true); }, nullptr, 41},
      {"damaged key", origin, "example.com", challenge, [](PasskeyRecord& r) { r.PrivateKey = "AAAA"; }, nullptr, 41},
      {"key not base64url", origin, "example.com", challenge, [](PasskeyRecord& r) { r.PrivateKey = "**"; }, nullptr,
       41},
      // A bad user handle is found after the counter moved.
      {"bad user handle", origin, "example.com", challenge, [](PasskeyRecord& r) { r.UserID = ""; }, &ErrAccount, 42},
  };
  for (const auto& c : cases) {
    PasskeyRecord r = fresh();
    if (c.change) c.change(r);
    auto a = Sign(&r, c.origin, c.rpID, c.challenge);
    ASSERT_FALSE(a.has_value()) << c.what;
    if (c.want) {
      EXPECT_TRUE(Is(a.error(), *c.want)) << c.what << ": " << a.error().message();
    } else {
      // An unreadable key must not pass for one of the fixed refusals, so each kind listed here is
      // ruled out by itself.
      for (const ErrorKind* k : {&ErrNotWebsite, &ErrAddressMismatch, &ErrChallenge, &ErrAccount, &ErrNotES256}) {
        EXPECT_FALSE(Is(a.error(), *k)) << c.what << ": " << a.error().message();
      }
    }
    // Shows where the refusal happened: 41 means before the counter step, 42 after it.
    EXPECT_EQ(r.SignCount, c.counter) << c.what;
  }
  auto none = Sign(nullptr, origin, "example.com", challenge);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrAddressMismatch));
}

// Three characters give two bytes and two give one, with or without fill. One alone is too short,
// and in "AQ=" the fill doesn't complete a group of four. "+/8=" is refused because only "-" and
// "_" stand for 62 and 63.
TEST(Base64URL, DecodingRules) {
  struct Case {
    const char* text;
    const char* want;  // hex, or nullptr for an error
  } cases[] = {
      {"AQID", "010203"}, {"  AQID\n", "010203"}, {"AQI", "0102"}, {"AQI=", "0102"}, {"AQ", "01"},
      {"AQ==", "01"},     {"-_8", "fbff"},        {"A", nullptr},  {"AQ=", nullptr}, {"A*", nullptr},
      {"AQ=I", nullptr},  {"+/8=", nullptr},
  };
  for (const auto& c : cases) {
    auto b = b64dec(c.text);
    if (c.want) {
      ASSERT_TRUE(b.has_value()) << c.text;
      EXPECT_EQ(hex(*b), c.want) << c.text;
    } else {
      EXPECT_FALSE(b.has_value()) << c.text;
    }
  }
  for (const char* empty : {"", " \t "}) {
    auto b = b64dec(empty);
    ASSERT_FALSE(b.has_value());
    // White space alone is trimmed to nothing and must give the same error text as no input.
    EXPECT_EQ(b.error().message(), "empty");
  }
  // fb ff splits into 111110, 111111 and 1111 with two zero bits added: 62, 63 and 60, which are
  // "-", "_" and "8".
  EXPECT_EQ(b64enc(Bytes{0xfb, 0xff}), "-_8");
}

TEST(Text, SimpleCaseFolding) {
  EXPECT_TRUE(EqualFold("Example.COM", "example.com"));
  // Folding reaches beyond ASCII, unlike the lower-casing used for hosts.
  EXPECT_TRUE(EqualFold("ÄRGER.de", "ärger.DE"));
  // Everything matches up to the end of the shorter text, so only the unread "m" makes the two
  // differ.
  EXPECT_FALSE(EqualFold("example.com", "example.co"));
  EXPECT_FALSE(EqualFold("straße.de", "strasse.de"));  // simple folding keeps ß
  // The bytes ff and fe never occur in UTF-8 and are compared as they are; in the next check equal
  // ones still let the letter before them fold.
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
}

}  // namespace
}  // namespace elvarin::passkey
