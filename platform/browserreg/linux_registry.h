// The native-messaging registration of Linux browsers: a manifest named after the host in each
// browser's own folder is all a browser needs.
//   Google Chrome   $XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts
//   Chromium        $XDG_CONFIG_HOME/chromium/NativeMessagingHosts
//   Microsoft Edge  $XDG_CONFIG_HOME/microsoft-edge/NativeMessagingHosts
//   Firefox         ~/.mozilla/native-messaging-hosts
// A browser counts as on this computer when its program is on the PATH or its configuration
// folder exists.
#pragma once

#include <memory>

#include "platform/browserreg/browserreg.h"

namespace elvarin::platform::browserreg {

class LinuxRegistry : public Registry {
 public:
  std::vector<BrowserEntry> Entries(std::string_view hostName) override;
  Status WriteManifest(const std::filesystem::path& file, std::string_view content) override;
  Status Point(const BrowserEntry& entry) override;
  bool PointsAt(const BrowserEntry& entry) override;
  void Unpoint(const BrowserEntry& entry) override;
  std::optional<std::filesystem::path> ExecutablePath() override;
  std::optional<std::filesystem::path> LocateBrowser(std::string_view id) override;
  std::optional<std::string> StandInName(std::string_view id) override;
  Status OpenWith(const std::filesystem::path& program, std::string_view address) override;
};

// The first program of that name in an absolute folder of the PATH that is a regular file the
// user may run.
std::optional<std::filesystem::path> FindOnPath(std::string_view command);

}  // namespace elvarin::platform::browserreg
