// What the command bridge and the program's start-up need of the updater: a check, an install
// and the background task. The update subsystem provides the real one; until then NullUpdates
// stands in, which finds nothing to check against and never installs.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"

namespace elvarin::app {

class Updates {
 public:
  virtual ~Updates() = default;
  // The available newer version, or nothing when there is none. quiet: the background task's
  // check, which shows no "checking" state.
  virtual Result<std::optional<std::string>> check(bool quiet) = 0;
  // Downloads, verifies and starts the pending release, then locks and quits.
  virtual Status Install() = 0;
  // Starts the background task and returns at once.
  virtual void StartLoop() = 0;
};

inline constexpr std::string_view kUpdatesMissingText =
    "Elvarin couldn't check for updates (this version has no update server).";

class NullUpdates : public Updates {
 public:
  Result<std::optional<std::string>> check(bool) override { return Fail(Error(std::string(kUpdatesMissingText))); }
  Status Install() override {
    return Fail(Error(std::string("There’s no update to install. Check for updates first.")));
  }
  void StartLoop() override {}
};

}  // namespace elvarin::app
