// The compound file reader: opening, and every stream lookup.
#include <cstddef>
#include <cstdint>

#include "core/internal/cfb/cfb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  auto f = cfb::File::Open(ByteView(data, size));
  if (!f) return 0;
  for (const char* name : {"Workbook", "Book", "EncryptionInfo", "EncryptedPackage"}) {
    auto s = f->ReadStream(name);
    if (s && s->size() > size) __builtin_trap();  // no stream is larger than the file
    (void)f->ReadFirstNamed(name);
    (void)f->IsStream(name);
  }
  for (const auto& e : f->entries()) {
    (void)f->ReadFirstNamed(e.name);
    break;
  }
  return 0;
}
