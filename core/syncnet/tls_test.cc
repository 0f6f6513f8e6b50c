/*
 * Makes certificates, turns them into DER and has them checked, first with one option changed at a
 * time and then with damaged bytes. The good cases must give back exactly the host key that went
 * in.
 */
#include "core/syncnet/tls.h"

#include <gtest/gtest.h>

#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {
namespace {

TEST(TlsCertificateTest, CarriesTheSignedHostKey) {
  auto host = crypto::Ed25519Generate().value();
  // Read once, so the validity periods in the table and the check itself use the same time.
  std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    CertOptions options;
    bool ok;
  } cases[] = {
      {"as the node makes it", {}, true},
      {"extension not critical", {.critical = false}, true},
      {"expired", {.not_before = now - 7200, .not_after = now - 3600}, false},
      {"not yet valid", {.not_before = now + 3600, .not_after = now + 7200}, false},
      {"no key extension", {.omit_extension = true}, false},
      {"signature over another key", {.sign_other_key = true}, false},
      {"unknown critical extension", {.extra_critical_extension = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = MakeTlsIdentity(host, c.options);
    ASSERT_TRUE(id) << id.error().message();
    auto der = CertificateDer(id->cert_pem).value();
    auto key = PeerKeyFromCertificate(der, now);
    EXPECT_EQ(static_cast<bool>(key), c.ok) << (key ? "" : key.error().message());
    if (key) {
      EXPECT_EQ(*key, host.public_key);
    } else {
      EXPECT_TRUE(Is(key.error(), ErrBadCertificate));
    }
  }
}

TEST(TlsCertificateTest, RefusesWhatIsNoCertificate) {
  auto host = crypto::Ed25519Generate().value();
  auto der = CertificateDer(MakeTlsIdentity(host).value().cert_pem).value();
  std::time_t now = std::time(nullptr);
  Bytes trailing = der;
  // One byte after a complete certificate, which the parser alone would accept.
  trailing.push_back(0);
  Bytes flipped = der;
  // The DER still parses, so this one is refused by the self-signature check.
  flipped[flipped.size() - 10] ^= 1;  // inside the certificate's own signature
  // In order: nothing at all, a SEQUENCE holding junk, the two altered copies, and a certificate
  // cut in half.
  for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 1, 2, 3}, trailing, flipped,
                           Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2))}) {
    auto key = PeerKeyFromCertificate(bad, now);
    EXPECT_FALSE(key);
  }
}

}  // namespace
}  // namespace elvarin::syncnet
