// Bytes to valid UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace elvarin::matching {

std::string utf8Lossy(std::string_view bytes);

}  // namespace elvarin::matching
