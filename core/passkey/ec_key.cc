/*
 * Makes, encodes and reads P-256 keys and signs with them. A new key leaves newES256Key as DER and
 * bare coordinates, and its pkcs8 bytes are the form that FromPKCS8 takes back. A SigningKey comes
 * into being only after FromPKCS8 has checked both the algorithm and the curve, so Sign and
 * PublicPoint don't check again. What stays alive between calls is one decoder per thread.
 */
#include "core/passkey/ec_key.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/base/crypto.h"
#include "core/passkey/passkey.h"

namespace elvarin::passkey {

// Outside the unnamed namespace: SigningKey::Key, which has external linkage, holds one.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

namespace {

constexpr std::size_t kCoordinate = 32;

// Empties this thread's OpenSSL error queue, so an old entry can't be taken for the cause of a
// later failure; the caller gets only the name of the step.
Error opensslError(std::string_view what) {
  ERR_clear_error();
  return Error(crypto::ErrCrypto, std::string(what) + " failed");
}

// The coordinates from the uncompressed point 04 || x || y, which OpenSSL always writes with
// fields of the curve's full size.
Result<std::pair<Bytes, Bytes>> publicPoint(const EVP_PKEY* key) {
  std::uint8_t point[1 + 2 * kCoordinate];
  std::size_t len = 0;
  // The buffer holds 1 + 32 + 32 = 65 bytes, the length of an uncompressed P-256 point; another
  // length or first byte is refused before the slices below are cut.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) != 1 ||
      len != sizeof point || point[0] != 0x04) {
    return Fail(opensslError("reading the public key"));
  }
  return std::pair{Bytes(point + 1, point + 1 + kCoordinate), Bytes(point + 1 + kCoordinate, point + sizeof point)};
}

bool isP256(const EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  const std::string_view name(group, len);
  return name == "prime256v1" || name == "P-256" || name == "secp256r1";
}

}  // namespace

Result<NewKey> newES256Key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Fail(opensslError("making a P-256 key"));
  NewKey out;
  {
    // PrivateKeyInfo is asked for by name because FromPKCS8 reads nothing else; i2d_PrivateKey
    // would write an EC key in the SEC1 form.
    OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    if (enc == nullptr) return Fail(opensslError("encoding the private key"));
    unsigned char* data = nullptr;
    std::size_t len = 0;
    const int ok = OSSL_ENCODER_to_data(enc, &data, &len);
    OSSL_ENCODER_CTX_free(enc);
    if (ok != 1 || data == nullptr) return Fail(opensslError("encoding the private key"));
    out.pkcs8 = SecretBytes(data, len);
    // The buffer holds the private key in the clear, so it is overwritten before it is freed.
    OPENSSL_clear_free(data, len);
  }
  ELV_ASSIGN(auto point, publicPoint(key.get()));
  out.x = std::move(point.first);
  out.y = std::move(point.second);
  const int len = i2d_PUBKEY(key.get(), nullptr);
  if (len <= 0) return Fail(opensslError("encoding the public key"));
  out.spki.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.spki.data();
  // The first call only measured. This one writes and moves p past the end, so p has to be a copy
  // of the pointer.
  if (i2d_PUBKEY(key.get(), &p) != len) return Fail(opensslError("encoding the public key"));
  return out;
}

struct SigningKey::Key {
  Pkey pkey;
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defaulted here, where Key is complete, because unique_ptr needs the full type to delete it. A
// moved-from SigningKey holds no key and must not be used to sign.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

namespace {

// OpenSSL's reader of EC keys in PrivateKeyInfo form, one per thread: setting one up costs many
// times what reading a key with it does. It writes each key it reads into slot.
struct PKCS8Reader {
  EVP_PKEY* slot = nullptr;
  OSSL_DECODER_CTX* ctx = nullptr;
  PKCS8Reader() {
    ctx = OSSL_DECODER_CTX_new_for_pkey(&slot, "DER", "PrivateKeyInfo", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  }
  ~PKCS8Reader() {
    OSSL_DECODER_CTX_free(ctx);
    EVP_PKEY_free(slot);
  }
  PKCS8Reader(const PKCS8Reader&) = delete;
  PKCS8Reader& operator=(const PKCS8Reader&) = delete;

  Pkey read(ByteView der) {
    if (ctx == nullptr) return nullptr;
    const unsigned char* p = der.data();
    std::size_t left = der.size();
    const bool ok = OSSL_DECODER_from_data(ctx, &p, &left) == 1 && left == 0;
    // The key is taken out of slot even after a failure, so the next read starts empty and a key
    // decoded ahead of trailing bytes is freed.
    Pkey key(slot);
    slot = nullptr;
    if (!ok) key.reset();
    return key;
  }
};

}  // namespace

Result<SigningKey> SigningKey::FromPKCS8(ByteView der) {
  // The structure and the key's algorithm first: a PrivateKeyInfo of another algorithm is a key
  // of another kind, not an unreadable one.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr || p != der.data() + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return Fail(opensslError("reading the PKCS #8 private key"));
  }
  // algorithm points into info, so it is compared before info is freed.
  const ASN1_OBJECT* algorithm = nullptr;
  const bool ec = PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info) == 1 &&
                  OBJ_obj2nid(algorithm) == NID_X9_62_id_ecPublicKey;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!ec) return Fail(Error(ErrNotES256, std::string(kNotES256Text)));
  thread_local PKCS8Reader reader;
  Pkey key = reader.read(der);
  if (!key) return Fail(opensslError("reading the PKCS #8 private key"));
  // A P-384 key has the same algorithm identifier as a P-256 one and passes the first check; only
  // the curve tells them apart.
  if (!isP256(key.get())) return Fail(Error(ErrNotES256, std::string(kNotES256Text)));
  auto k = std::make_unique<Key>();
  k->pkey = std::move(key);
  return SigningKey(std::move(k));
}

Result<Bytes> SigningKey::Sign(ByteView message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Fail(opensslError("signing"));
  Bytes sig;
  std::size_t len = 0;
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
  // The length from the first call is an upper bound, since DER integers vary in size: 72 bytes
  // for P-256, where 70 or 71 are common. The second resize cuts sig to what was written.
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(opensslError("signing"));
  return sig;
}

Result<std::pair<Bytes, Bytes>> SigningKey::PublicPoint() const { return publicPoint(key_->pkey.get()); }

}  // namespace elvarin::passkey
