/*
 * Builds a self-signed P-256 certificate in memory with OpenSSL and writes it and its key as PEM
 * files. The fields and extensions are set first, the signature covers them and so comes after,
 * and the files are written last.
 */
#include "tests/support/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace elvarin::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert MakeTestCert(const std::filesystem::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("key generation");
  X509* cert = X509_new();
  if (!cert) die("certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until seven days from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExt(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  // "hash" is computed from the public key, so the key must be set before.
  addExt(cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(cert, key, EVP_sha256())) die("signing");

  std::filesystem::create_directories(dir);
  TestCert out{dir / "cert.pem", dir / "key.pem"};
  FILE* f = std::fopen(out.cert.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) die("writing the certificate");
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) die("writing the key");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace elvarin::testing
