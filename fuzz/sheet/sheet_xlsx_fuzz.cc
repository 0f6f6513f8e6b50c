// The XLSX path (package guard, workbook and cell reader, grid builder) from ZIP bytes.
#include <cstddef>
#include <cstdint>

#include "core/sheet/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin;
  ByteView b(data, size);
  (void)sheet::DetectKind(b);
  (void)sheet::parsePlainXlsx(b, false);
  return 0;
}
