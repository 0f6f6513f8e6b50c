// The certificates of libp2p's TLS 1.3 handshake, as QUIC connections carry it: each side
// presents one self-signed certificate of a throwaway P-256 key, with an extension (OID
// 1.3.6.1.4.1.53594.1.1) that holds the host's Ed25519 public key and its signature over
// "libp2p-tls-handshake:" and the certificate's SubjectPublicKeyInfo. The peer id comes from
// that key; the certificate itself proves nothing until the TLS handshake shows that the peer
// holds the certificate's key.
#pragma once

#include <ctime>
#include <string>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/base/error.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrBadCertificate{"bad peer certificate"};
inline constexpr std::string_view kLibp2pAlpn = "libp2p";

struct TlsIdentity {
  std::string cert_pem;  // the certificate
  SecretBytes key_pem;   // its PKCS #8 private key
};

// Choices for the certificate, so that tests can make bad ones; the node uses the defaults.
struct CertOptions {
  std::time_t not_before = 0;  // 0: an hour before now
  std::time_t not_after = 0;   // 0: a hundred years after now
  bool critical = true;        // the extension marked critical
  bool sign_other_key = false;  // the signature over another key's SubjectPublicKeyInfo
  bool omit_extension = false;
  bool extra_critical_extension = false;  // an unknown critical extension beside ours
};

Result<TlsIdentity> MakeTlsIdentity(const crypto::Ed25519KeyPair& host, const CertOptions& options = {});

// Checks a peer's certificate (DER) as the handshake requires and returns the host's Ed25519
// public key: valid now, self-signed with a hash of at least 256 bits, named curves only, no
// unique ids, no critical extension but understood ones, the key extension present once with a
// signature that verifies. Non-Ed25519 host keys are refused.
Result<Bytes> PeerKeyFromCertificate(ByteView der, std::time_t now);

// The certificate of a PEM text, as DER (for tests).
Result<Bytes> CertificateDer(const std::string& pem);

}  // namespace elvarin::syncnet
