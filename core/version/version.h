// The program's version text, shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace elvarin::version {

// The text of the built-in version resource with leading and trailing white space removed
// ("0.11.1"). Every part that shows, sends or compares the version reads this.
const std::string& AppVersion();

}  // namespace elvarin::version
