// The CSV records of a text as the transition table gives them, one byte per step with no
// shortcuts: the yardstick that the reader's own parser is held to in tests and fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::sheet::testkit {

std::vector<std::vector<std::string>> ReferenceRecords(std::string_view text, std::uint8_t delimiter);

}  // namespace elvarin::sheet::testkit
