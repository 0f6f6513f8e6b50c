// The XLS path. The first byte chooses: 0 reads the input as a whole file; otherwise the rest is
// a Workbook stream placed in a compound file, which reaches the BIFF records more directly.
#include <cstddef>
#include <cstdint>

#include "core/internal/cfb/cfb_builder.h"
#include "core/sheet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  if (size == 0) return 0;
  if (data[0] == 0) {
    (void)sheet::parseXls(ByteView(data + 1, size - 1));
    return 0;
  }
  cfb::Builder b;
  b.AddStream(data[0] & 1 ? "Workbook" : "Book", Bytes(data + 1, data + size));
  Bytes file = b.Build();
  (void)sheet::parseXls(file);
  return 0;
}
