// Writes Agile-encrypted packages with chosen parameters, for tests of the reader.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "core/base/crypto.h"

namespace elvarin::offcrypto::testkit {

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

struct Built {
  Bytes info;
  Bytes package;
  Bytes file() const;  // the two streams in a compound file
};

Built EncryptAgile(const Bytes& plain, const std::string& password, const Options& o = {});

}  // namespace elvarin::offcrypto::testkit
