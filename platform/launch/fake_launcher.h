// A launcher for tests: a chosen own path and recorded starts, of which the first few fail.
#pragma once

#include <string>
#include <vector>

#include "platform/launch/launch.h"

namespace elvarin::platform::launch {

class FakeLauncher : public Launcher {
 public:
  std::optional<std::filesystem::path> ExecutablePath() override { return executable; }
  Status StartDetached(const std::filesystem::path& program) override {
    started.push_back(program);
    if (failures > 0) {
      --failures;
      return Fail(ErrLaunch, failure);
    }
    return Ok();
  }

  std::optional<std::filesystem::path> executable;
  int failures = 0;  // how many of the next starts fail
  std::string failure = "exec: permission denied";
  std::vector<std::filesystem::path> started;  // every start, failed ones included
};

}  // namespace elvarin::platform::launch
