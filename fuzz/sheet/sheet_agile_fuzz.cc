// The Agile Encryption header reader and the decryption steps. The input is the XML descriptor;
// it is read alone, then placed in an EncryptionInfo stream beside a small package.
#include <cstddef>
#include <cstdint>

#include "core/internal/cfb/cfb_builder.h"
#include "core/offcrypto/agile_internal.h"
#include "core/offcrypto/offcrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto header = offcrypto::ParseInfo(xml);
  // Spin counts up to the reader's limit are valid, but ten million rounds per input would
  // leave no time for anything else.
  if (header && header->encryptor && header->encryptor->spinCount > 10000) return 0;
  Bytes info = {4, 0, 4, 0, 0x40, 0, 0, 0};
  info.insert(info.end(), data, data + size);
  Bytes package(8 + 5000, 0x5A);
  package[0] = 0x88;
  package[1] = 0x13;
  for (std::size_t i = 8; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 7);
  cfb::Builder b;
  b.AddStream("EncryptionInfo", info);
  b.AddStream("EncryptedPackage", package);
  Bytes file = b.Build();
  (void)offcrypto::Classify(file);
  (void)offcrypto::DecryptAgile(file, "password");
  return 0;
}
