// ES256 keys through OpenSSL: new P-256 key pairs in their three stored and sent forms, and
// signing with a key read back from PKCS #8.
#pragma once

#include <memory>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::passkey {

struct NewKey {
  SecretBytes pkcs8;  // PrivateKeyInfo DER, as OpenSSL's encoder writes it
  Bytes x, y;         // the public point's coordinates, 32 bytes each
  Bytes spki;         // SubjectPublicKeyInfo DER
};

// A fresh P-256 key pair from OpenSSL's secure random source.
Result<NewKey> newES256Key();

// A private key read from PKCS #8 DER and found to be an ECDSA key on P-256.
class SigningKey {
 public:
  // Errors of the reader come back as they are; another kind of key is ErrNotES256.
  static Result<SigningKey> FromPKCS8(ByteView der);
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // ECDSA with SHA-256 over the message, DER-encoded.
  Result<Bytes> Sign(ByteView message) const;
  // The public point's coordinates, 32 bytes each.
  Result<std::pair<Bytes, Bytes>> PublicPoint() const;

 private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace elvarin::passkey
