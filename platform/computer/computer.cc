/*
 * Takes the host name from gethostname; an empty name counts as a failure.
 */
#include "platform/computer/computer.h"

#include <unistd.h>

#include <climits>

namespace elvarin::platform {

std::optional<std::string> ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // POSIX doesn't promise a terminator on a cut name.
  buf[HOST_NAME_MAX] = '\0';
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace elvarin::platform
