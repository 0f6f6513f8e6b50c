// Temporary folders for tests, removed again at the end.
#pragma once

#include <filesystem>
#include <string>

namespace elvarin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folder that ELVARIN_DATA_DIR names for this test process.
std::filesystem::path DataDir();
// The source tree, for fixtures.
std::filesystem::path SourceDir();
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

}  // namespace elvarin::testing
