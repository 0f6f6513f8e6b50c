// An installer for tests: records what it was given; either call can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/install/install.h"

namespace elvarin::platform::install {

class FakeInstaller : public Installer {
 public:
  Status CanInstall() override {
    std::lock_guard lock(mu);
    if (refuse) return Fail(ErrInstall, *refuse);
    return Ok();
  }
  Status Install(ByteView archive, std::string_view version) override {
    std::lock_guard lock(mu);
    installs.push_back({Bytes(archive.begin(), archive.end()), std::string(version)});
    if (failure) return Fail(ErrInstall, *failure);
    return Ok();
  }

  struct Call {
    Bytes archive;
    std::string version;
  };
  std::mutex mu;
  std::optional<std::string> refuse;   // CanInstall fails with this text
  std::optional<std::string> failure;  // Install fails with this text
  std::vector<Call> installs;
};

}  // namespace elvarin::platform::install
