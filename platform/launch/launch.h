// Starting another program of this system detached from the one that starts it: the new
// process has a session of its own, its standard streams on the null device and none of the
// starter's open files, and nobody waits for it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/base/error.h"

namespace elvarin::platform::launch {

inline constexpr ErrorKind ErrLaunch{"launch"};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // The running program's own file, when it can be found.
  virtual std::optional<std::filesystem::path> ExecutablePath() = 0;
  // Starts program without arguments; returns once the program is running (its start failing
  // is an error), never waiting for it to end.
  virtual Status StartDetached(const std::filesystem::path& program) = 0;
};

// fork, setsid, fork again (so that the program is nobody's child here), exec with the
// standard streams on /dev/null and the default signal dispositions.
class SystemLauncher : public Launcher {
 public:
  std::optional<std::filesystem::path> ExecutablePath() override;
  Status StartDetached(const std::filesystem::path& program) override;
};

}  // namespace elvarin::platform::launch
