// A throw-away TLS certificate for local test servers: a self-signed P-256 certificate for
// 127.0.0.1, ::1 and localhost, written with its key as PEM files into a folder. The
// certificate is its own CA, so a client that trusts the certificate file accepts the server.
#pragma once

#include <filesystem>
#include <string>

namespace elvarin::testing {

struct TestCert {
  std::filesystem::path cert;  // PEM certificate, also the CA file to trust
  std::filesystem::path key;   // PEM private key
};

// Writes cert.pem and key.pem into dir; aborts the test program when OpenSSL fails.
TestCert MakeTestCert(const std::filesystem::path& dir);

}  // namespace elvarin::testing
