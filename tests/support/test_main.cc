// Every test process gets a fresh temporary home, data folder and XDG folders, so that no test
// ever reads or writes the real user's files, keyring or settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto root = std::make_unique<elvarin::testing::TempDir>();
  auto sub = [&](const char* name) {
    auto p = root->path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  };
  setenv("HOME", sub("home").c_str(), 1);
  setenv("ELVARIN_DATA_DIR", sub("data").c_str(), 1);
  setenv("XDG_DATA_HOME", sub("home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", sub("home/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", sub("home/.cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", sub("run").c_str(), 1);
  std::filesystem::permissions(root->path() / "run", std::filesystem::perms::owner_all);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("ELVARIN_API_BASE");
  int rc = RUN_ALL_TESTS();
  root.reset();
  return rc;
}
