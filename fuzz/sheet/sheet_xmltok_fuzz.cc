// The XML tokenizer in all four option settings, with attributes and unescaping.
#include <cstddef>
#include <cstdint>

#include "core/internal/xmltok/xmltok.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace elvarin::xmltok;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  for (int mode = 0; mode < 4; ++mode) {
    // Bit 0 of mode sets the first option and bit 1 the second, so mode 2 sets only the second.
    Reader r(doc, mode & 1, mode & 2);
    // The bound ends the loop even when the reader reports neither an error nor the end.
    for (std::size_t n = 0; n <= size + 2; ++n) {
      auto ev = r.Next();
      if (!ev || ev->kind == EventKind::kEnd) break;
      // An event's data must be a view into doc.
      if (ev->data.data() < doc.data() || ev->data.data() + ev->data.size() > doc.data() + doc.size()) __builtin_trap();
      if (ev->kind == EventKind::kStart || ev->kind == EventKind::kEmptyElement) {
        auto it = ev->Attrs(mode & 1);
        std::string_view name, value;
        for (int k = 0; k < 64 && it.NextOK(name, value); ++k) (void)Unescape(value);
        (void)ev->Get("r");
        // Skipping whole elements is kept to mode 3, so the other modes step through nested
        // events.
        if (mode == 3 && ev->kind == EventKind::kStart) (void)r.ReadToEnd(ev->Name());
      } else if (ev->kind == EventKind::kText) {
        (void)Unescape(ev->data);
      }
    }
  }
  return 0;
}
