// A Core on the test's own data folder with small key-derivation settings, an in-memory
// secret store, a recording sync engine and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core.h"
#include "app/testing/fakes.h"
#include "core/vault/model.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::testing {

inline constexpr char kPassword[] = "correct horse battery staple";
// 2026-03-01T09:05:07Z
inline constexpr std::int64_t kStart = 1772355907;

// Each test gets a new folder and secret store. Calling makeCore again uses the same paths,
// secrets and clocks, so a test can open what an earlier core saved.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = elvarin::testing::DataDir();
    secrets_ = std::make_shared<FakeSecretStore>();
    core_ = makeCore();
  }
  void TearDown() override { core_.reset(); }

  std::unique_ptr<Core> makeCore() {
    Core::Options o;
    o.secrets = secrets_;
    o.new_sync = [this](Core&, const std::string&) {
      auto s = std::make_unique<RecordingSync>();
      // Ownership leaves with the returned pointer; sync_ only borrows the engine, follows the
      // latest one made, and must not be used once that engine is destroyed.
      sync_ = s.get();
      return s;
    };
    // The callbacks read the fixture's members at each call, so a clock moved or a place added by
    // the test is seen by a core already running.
    o.clock = [this] { return clock_(); };
    o.places = [this] { return places_; };
    o.protected_kdf = vault::MinimumKdf;
    o.steady = [this] { return steady_(); };
    return Core::NewCore(settingsPath(), vaultPath(), vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                         vault::MinimumKdf.parallelism, std::move(o));
  }

  std::string settingsPath() const { return (dir_ / "settings.json").string(); }
  std::string vaultPath() const { return (dir_ / "vault.elvarin").string(); }
  std::string readVaultFile() const { return elvarin::testing::ReadFile(vaultPath()); }

  // A failed ASSERT returns from this helper only; the calling test carries on without a vault.
  void createVault() { ASSERT_TRUE(core_->VaultCreate(kPassword).has_value()); }

  std::string addLogin(const std::string& title, std::vector<std::string> websites = {},
                       const std::string& username = "", const std::string& password = "",
                       const std::string& notes = "", std::optional<std::string> vaultID = std::nullopt) {
    EntryInput in;
    in.title = title;
    in.websites = std::move(websites);
    in.username = username;
    in.password = password;
    in.notes = notes;
    in.vault_id = std::move(vaultID);
    auto id = core_->SaveEntry(in);
    // A failed save marks the test as failed but lets it go on, with "" as the id.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : "";
  }

  // Makes the next saves fail: the store writes its ".new" copy first, and a folder there
  // cannot be written, as on a full disk.
  void breakSaves() { std::filesystem::create_directory(vaultPath() + ".new"); }
  // Removes the folder only while it is empty, which is how breakSaves leaves it.
  void mendSaves() { std::filesystem::remove(vaultPath() + ".new"); }

  std::filesystem::path dir_;
  std::shared_ptr<FakeSecretStore> secrets_;
  RecordingSync* sync_ = nullptr;
  FakeClock clock_{kStart};
  FakeSteadyClock steady_;
  std::vector<backup::Place> places_;
  // Declared last and so destroyed first, before the clocks and places its callbacks use; TearDown
  // normally resets it earlier.
  std::unique_ptr<Core> core_;
};

// Success gives "", so comparing with an expected text also fails when the call unexpectedly
// succeeded.
inline std::string msg(const Status& st) { return st ? std::string() : st.error().message(); }
template <class T>
std::string msg(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace elvarin::app::testing
