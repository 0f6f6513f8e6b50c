/*
 * Makes the self-signed certificate that ties a fresh P-256 key to the host's Ed25519 key, and
 * gets that host key back out of a peer's certificate. Both directions rest on the same signed
 * message, a fixed prefix followed by the certificate's SubjectPublicKeyInfo in DER, and on the
 * same small DER structure in the key extension, a SEQUENCE of the marshalled host key and the
 * signature. The maker must set the certificate's public key before it reads those bytes, and sign
 * the certificate last. The checker goes from the certificate as a whole to the extension, and
 * gives the key back only once the host's signature verifies.
 */
#include "core/syncnet/tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {

namespace {

constexpr const char* kKeyExtensionOid = "1.3.6.1.4.1.53594.1.1";
constexpr std::string_view kTlsSignaturePrefix = "libp2p-tls-handshake:";

// The pointer type picks the overload, so one deleter serves all the OpenSSL objects owned here
// and every early return frees what was made so far.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

Error badCertificate(std::string why) { return Error(ErrBadCertificate, "peer certificate: " + why); }

// DER asks for the shortest form: 100 is 64, 200 is 81 c8 and 300 is 82 01 2c. The last form keeps
// 16 bits, so n must stay below 65536; the items made here are about a hundred bytes.
void putLength(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

void putItem(Bytes& out, std::uint8_t tag, ByteView value) {
  out.push_back(tag);
  putLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// One DER item at the start of in: its tag and value, advancing in past it.
Result<std::pair<std::uint8_t, ByteView>> readItem(ByteView& in) {
  // The smallest item is a tag and a zero length, so in[0] and in[1] can be read from here on.
  if (in.size() < 2) return Fail(badCertificate("truncated key extension"));
  std::uint8_t tag = in[0];
  std::size_t len = in[1], pos = 2;
  // Long form: the low seven bits say how many length bytes follow. None would be the indefinite
  // form, which DER does not have, and more than two are refused.
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 2 || in.size() < 2 + n) return Fail(badCertificate("bad length in key extension"));
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // A length that fits a shorter form is refused, such as 81 7f or 82 00 ff, so that each length
    // has one accepted encoding.
    if (len < 0x80 || (n == 2 && len < 0x100)) return Fail(badCertificate("bad length in key extension"));
    pos += n;
  }
  // pos is at most in.size() here, so the subtraction cannot wrap.
  if (in.size() - pos < len) return Fail(badCertificate("truncated key extension"));
  ByteView value = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return std::pair{tag, value};
}

// A byte string of SignedKey: an OCTET STRING, or a BIT STRING without unused bits (the form
// that the handshake's first description gave).
Result<ByteView> readBytes(ByteView& in) {
  ELV_ASSIGN(auto item, readItem(in));
  if (item.first == 0x04) return item.second;
  // The first content byte of a BIT STRING counts its unused bits; it is cut off, so both forms
  // give the caller the same bytes.
  if (item.first == 0x03 && !item.second.empty() && item.second[0] == 0) return item.second.subspan(1);
  return Fail(badCertificate("bad field in key extension"));
}

// With p null, OpenSSL allocates the buffer itself, so the bytes are copied out and the buffer is
// released with OPENSSL_free.
Result<Bytes> spkiOf(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &p);
  if (n <= 0) return Fail(badCertificate("no public key"));
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Builds the extension's value. The marshalled key has 36 bytes and the signature 64, so the items
// take 38 and 66 bytes, and the SEQUENCE is 30 68 followed by those 104 bytes.
Result<Bytes> signedKey(const crypto::Ed25519KeyPair& host, ByteView spki) {
  Bytes msg(kTlsSignaturePrefix.begin(), kTlsSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  ELV_ASSIGN(auto sig, crypto::Ed25519Sign(host.secret.span(), msg));
  Bytes inner;
  putItem(inner, 0x04, MarshalEd25519PublicKey(host.public_key));
  putItem(inner, 0x04, sig);
  Bytes out;
  putItem(out, 0x30, inner);
  return out;
}

// Has the same error kind as badCertificate, so only the text tells a failing OpenSSL call from a
// bad peer certificate.
Error opensslFailed(const char* what) { return Error(ErrBadCertificate, std::string("certificate: ") + what + " failed"); }

}  // namespace

// Each call generates a new certificate key, so the same host gets a different certificate every
// time while the Ed25519 key inside stays the same.
Result<TlsIdentity> MakeTlsIdentity(const crypto::Ed25519KeyPair& host, const CertOptions& o) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return Fail(opensslFailed("key generation"));
  Owned<X509> x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3)) return Fail(opensslFailed("certificate"));
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return Fail(opensslFailed("random"));
  // The shift clears the top bit, so the serial encodes in at most eight bytes without a leading
  // zero byte.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  std::time_t now = std::time(nullptr);
  // The hour in the past lets a peer whose clock runs somewhat behind accept the certificate at
  // once.
  std::time_t nb = o.not_before ? o.not_before : now - 3600;
  // The product is 3153600000, too large for a 32-bit int, which is why the first factor is
  // already a std::time_t.
  std::time_t na = o.not_after ? o.not_after : now + std::time_t{100} * 365 * 24 * 3600;
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), nb) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), na))
    return Fail(opensslFailed("validity"));
  // Subject and issuer are the same empty name. The setters copy it, so name can be freed on its
  // own.
  Owned<X509_NAME> name(X509_NAME_new());
  if (!name || !X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get()) ||
      !X509_set_pubkey(x.get(), key.get()))
    return Fail(opensslFailed("names"));

  if (!o.omit_extension) {
    ELV_ASSIGN(auto spki, spkiOf(x.get()));
    // The certificate keeps its own key and a good self-signature; only the host's signature
    // covers another key, so the checker gets as far as its last step before refusing.
    if (o.sign_other_key) {
      Owned<EVP_PKEY> other(EVP_EC_gen("P-256"));
      Owned<X509> tmp(X509_new());
      if (!other || !tmp || !X509_set_pubkey(tmp.get(), other.get())) return Fail(opensslFailed("key generation"));
      ELV_ASSIGN(spki, spkiOf(tmp.get()));
    }
    ELV_ASSIGN(auto ext_value, signedKey(host, spki));
    Owned<ASN1_OBJECT> oid(OBJ_txt2obj(kKeyExtensionOid, 1));
    Owned<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
    if (!oid || !data || !ASN1_OCTET_STRING_set(data.get(), ext_value.data(), static_cast<int>(ext_value.size())))
      return Fail(opensslFailed("extension"));
    Owned<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), o.critical ? 1 : 0, data.get()));
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) return Fail(opensslFailed("extension"));
  }
  if (o.extra_critical_extension) {
    Owned<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.4.1.53594.1.99", 1));
    Owned<ASN1_OCTET_STRING> data(ASN1_OCTET_STRING_new());
    // The value plays no part in the refusal: the checker goes by the OID and the critical flag.
    const unsigned char nul[2] = {0x05, 0x00};
    if (!oid || !data || !ASN1_OCTET_STRING_set(data.get(), nul, 2)) return Fail(opensslFailed("extension"));
    Owned<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get()));
    if (!ext || !X509_add_ext(x.get(), ext.get(), -1)) return Fail(opensslFailed("extension"));
  }
  // Comes last because the signature covers the names, dates, key and extensions set above.
  // X509_sign returns the signature's size, so zero or less means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return Fail(opensslFailed("signing"));

  TlsIdentity out;
  Owned<BIO> cb(BIO_new(BIO_s_mem()));
  // The private key's text is held in OpenSSL's secure heap where one is set up, and in ordinary
  // memory otherwise.
  Owned<BIO> kb(BIO_new(BIO_s_secmem()));
  if (!cb || !kb || !PEM_write_bio_X509(cb.get(), x.get()) ||
      !PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return Fail(opensslFailed("encoding"));
  char* p = nullptr;
  // p points into the BIO's own buffer, so the bytes must be copied before cb and kb are freed.
  long n = BIO_get_mem_data(cb.get(), &p);
  out.cert_pem.assign(p, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(kb.get(), &p);
  out.key_pem = SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
  return out;
}

Result<Bytes> CertificateDer(const std::string& pem) {
  Owned<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A failed BIO leaves x null too, so the check below covers both failures.
  Owned<X509> x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) return Fail(badCertificate("not a PEM certificate"));
  unsigned char* p = nullptr;
  int n = i2d_X509(x.get(), &p);
  if (n <= 0) return Fail(badCertificate("encoding"));
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

Result<Bytes> PeerKeyFromCertificate(ByteView der, std::time_t now) {
  const unsigned char* p = der.data();
  Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed. Bytes left over after the certificate are refused, not
  // ignored.
  if (!x || p != der.data() + der.size()) return Fail(badCertificate("not a certificate"));

  if (X509_cmp_time(X509_get0_notBefore(x.get()), &now) > 0) return Fail(badCertificate("not yet valid"));
  if (X509_cmp_time(X509_get0_notAfter(x.get()), &now) < 0) return Fail(badCertificate("expired"));

  const ASN1_BIT_STRING *iuid = nullptr, *suid = nullptr;
  X509_get0_uids(x.get(), &iuid, &suid);
  if (iuid || suid) return Fail(badCertificate("unique ids present"));

  // Borrowed from x, so it must not be freed here.
  EVP_PKEY* pk = X509_get0_pubkey(x.get());
  if (!pk) return Fail(badCertificate("no public key"));
  // An elliptic curve key can also spell out its curve's parameters instead of naming the curve;
  // that form is refused.
  if (EVP_PKEY_is_a(pk, "EC")) {
    char enc[32] = {0};
    std::size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_EC_ENCODING, enc, sizeof enc, &len) ||
        std::string_view(enc, len) != OSSL_PKEY_EC_ENCODING_GROUP)
      return Fail(badCertificate("elliptic curve not named"));
  }
  int md_nid = 0, pk_nid = 0, secbits = 0;
  std::uint32_t flags = 0;
  // secbits is OpenSSL's strength estimate for the signature; one over SHA-256 is rated 128 and
  // just passes, one over SHA-1 does not.
  if (!X509_get_signature_info(x.get(), &md_nid, &pk_nid, &secbits, &flags) || secbits < 128)
    return Fail(badCertificate("weak signature"));
  // Verified with the certificate's own key: no issuer or chain is consulted.
  if (X509_verify(x.get(), pk) != 1) return Fail(badCertificate("self-signature does not verify"));

  Owned<ASN1_OBJECT> oid(OBJ_txt2obj(kKeyExtensionOid, 1));
  if (!oid) return Fail(opensslFailed("extension"));
  int found = -1;
  // The loop runs over all extensions even after a match, so that a second key extension or an
  // unknown critical one further on is still seen. The key extension is matched by OID alone and
  // may be non-critical.
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (found >= 0) return Fail(badCertificate("key extension given twice"));
      found = i;
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return Fail(badCertificate("unknown critical extension"));
    }
  }
  if (found < 0) return Fail(badCertificate("no key extension"));
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(x.get(), found));
  // A view into x, as are the fields cut from it below; x has to outlive them.
  ByteView in(ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data)));
  ELV_ASSIGN(auto seq, readItem(in));
  // Nothing may follow the SEQUENCE, and further down nothing may follow its two fields.
  if (seq.first != 0x30 || !in.empty()) return Fail(badCertificate("bad key extension"));
  ByteView fields = seq.second;
  ELV_ASSIGN(auto pub, readBytes(fields));
  ELV_ASSIGN(auto sig, readBytes(fields));
  if (!fields.empty()) return Fail(badCertificate("bad key extension"));
  ELV_ASSIGN(auto ed, UnmarshalEd25519PublicKey(pub));
  // Taken from the certificate at hand, so an extension copied out of another certificate fails:
  // its signature covers that certificate's key.
  ELV_ASSIGN(auto spki, spkiOf(x.get()));
  Bytes msg(kTlsSignaturePrefix.begin(), kTlsSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  if (!crypto::Ed25519Verify(ed, msg, sig)) return Fail(badCertificate("key signature does not verify"));
  return ed;
}

}  // namespace elvarin::syncnet
