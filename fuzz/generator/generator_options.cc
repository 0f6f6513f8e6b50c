// Any options text: decoded or refused; decoded options always give a password of the
// effective length.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/generator/generator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto o = elvarin::generator::DecodePasswordOptions(text)) {
    auto pw = elvarin::generator::Password(*o);
    if (!pw || pw->size() != elvarin::generator::EffectiveLength(*o)) std::abort();
  }
  if (auto o = elvarin::generator::DecodePasscodeOptions(text)) {
    if (!elvarin::generator::Passcode(o->words, o->number, o->symbol)) std::abort();
  }
  return 0;
}
