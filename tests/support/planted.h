// What a test plants where a program expects one of its small regular files: each reader must
// refuse these at once, as it would an unreadable file (no blocking open of a pipe, no reading
// from a device, no reading of a huge file into memory).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace elvarin::testing {

struct PlantedShape {
  const char* name;
  std::function<void(const std::filesystem::path&)> plant;  // at a path where nothing is
};

inline const std::vector<PlantedShape>& NotSmallRegularFiles() {
  namespace fs = std::filesystem;
  static const std::vector<PlantedShape> shapes = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"huge file", [](const fs::path& p) { WriteFile(p, ""); fs::resize_file(p, 8ull << 30); }},
      {"empty file", [](const fs::path& p) { WriteFile(p, ""); }},
  };
  return shapes;
}

}  // namespace elvarin::testing
