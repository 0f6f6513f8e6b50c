// Every test gets a fresh temporary home, data folder and XDG folders, so that no test ever reads
// or writes the real user's files, keyring or settings, nor what another test of the same
// process left behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tests/support/temp_dir.h"

namespace {

// One for the process (what runs outside any test: environments, the suites' own set-up), and
// one for each test, made before the test starts (before its fixture is) and removed once it
// ended.
class FreshHome : public ::testing::EmptyTestEventListener {
 public:
  FreshHome() : process_(std::make_unique<elvarin::testing::TempDir>()) { use(*process_); }
  void OnTestStart(const ::testing::TestInfo&) override {
    test_ = std::make_unique<elvarin::testing::TempDir>();
    use(*test_);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    use(*process_);
    test_.reset();
  }

 private:
  static void use(const elvarin::testing::TempDir& root) {
    auto sub = [&](const char* name) {
      auto p = root.path() / name;
      std::filesystem::create_directories(p);
      return p.string();
    };
    setenv("HOME", sub("home").c_str(), 1);
    setenv("ELVARIN_DATA_DIR", sub("data").c_str(), 1);
    setenv("XDG_DATA_HOME", sub("home/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", sub("home/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", sub("home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", sub("run").c_str(), 1);
    std::filesystem::permissions(root.path() / "run", std::filesystem::perms::owner_all);
  }

  std::unique_ptr<elvarin::testing::TempDir> process_, test_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("ELVARIN_API_BASE");
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* home = new FreshHome;
  listeners.Append(home);
  const int rc = RUN_ALL_TESTS();
  delete listeners.Release(home);  // its folders go now: GoogleTest never deletes what it holds
  return rc;
}
