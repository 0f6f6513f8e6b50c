// Any text, also invalid UTF-8 and long inputs: the rating never crashes, its chosen sequence
// covers the text without gaps, and the same text gets the same verdict.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/masterpw/masterpw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2000) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = elvarin::masterpw::Zxcvbn(text, elvarin::masterpw::UserInputs());
  std::size_t next = 0;
  for (const auto& m : e.sequence) {
    if (m.i != next || m.j < m.i) std::abort();
    next = m.j + 1;
  }
  if (next != size) std::abort();
  auto a = elvarin::masterpw::MasterStrength(text);
  auto b = elvarin::masterpw::MasterStrength(text);
  if (a.score != b.score || a.hint != b.hint) std::abort();
  if (!a.ok && a.label == "Strong") std::abort();
  return 0;
}
