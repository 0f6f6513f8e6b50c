// This computer's own name, as the system gives it (gethostname on Linux, the computer name on
// Windows).
#pragma once

#include <optional>
#include <string>

namespace elvarin::platform {

// Nothing when the system cannot tell.
std::optional<std::string> ComputerName();

}  // namespace elvarin::platform
