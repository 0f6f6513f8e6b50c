#include "core/base/secret.h"

#include <sodium.h>

#include <ostream>

namespace elvarin {

void SecureZero(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

std::ostream& operator<<(std::ostream& out, const SecretString& s) {
  return out << "<secret text of " << s.size() << " bytes>";
}

void WipeString(std::string& s) {
  // The whole buffer, the bytes past the text included, in one pass; the text is empty after.
  s.resize_and_overwrite(s.capacity(), [](char* p, std::size_t n) {
    SecureZero(p, n);
    return std::size_t{0};
  });
}

void WipeBytes(std::vector<std::uint8_t>& b) {
  SecureZero(b.data(), b.capacity());
  b.clear();
}

}  // namespace elvarin
