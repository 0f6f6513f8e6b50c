// A registry for tests: three browsers whose manifests lie in a folder of the test's choosing,
// a map in place of the system's pointers (registry values) and recorded program starts.
#pragma once

#include <map>
#include <set>

#include "platform/browserreg/browserreg.h"

namespace elvarin::platform::browserreg {

class FakeRegistry : public Registry {
 public:
  // Manifests go to folder/NativeMessagingHosts/{chrome,edge,firefox}.json.
  explicit FakeRegistry(std::filesystem::path folder);

  std::vector<BrowserEntry> Entries(std::string_view hostName) override;
  Status WriteManifest(const std::filesystem::path& file, std::string_view content) override;
  Status Point(const BrowserEntry& entry) override;
  bool PointsAt(const BrowserEntry& entry) override;
  void Unpoint(const BrowserEntry& entry) override;
  std::optional<std::filesystem::path> ExecutablePath() override { return executable; }
  std::optional<std::filesystem::path> LocateBrowser(std::string_view id) override;
  std::optional<std::string> StandInName(std::string_view id) override;
  Status OpenWith(const std::filesystem::path& program, std::string_view address) override;

  // What the test sets up and reads back.
  std::optional<std::filesystem::path> executable;
  std::set<std::string> undetected;                       // display names
  std::map<std::string, std::filesystem::path> programs;  // browser id -> program
  std::map<std::string, std::string> standIns;            // browser id -> the name of the one standing in
  std::map<std::string, std::string> pointers;            // display name -> the file it points at
  std::set<std::filesystem::path> failWrites;             // manifests whose write fails
  std::set<std::string> failPoints;                       // display names whose pointing fails
  std::optional<std::string> failOpen;                    // the error text of the next start
  std::vector<std::pair<std::filesystem::path, std::string>> opened;
  std::vector<std::filesystem::path> written;

 private:
  std::filesystem::path folder_;
};

}  // namespace elvarin::platform::browserreg
