// A child process saves the vault in a loop and is killed at random moments; after every kill
// the vault must still unlock, to the content of the last completed save or of the one in
// progress, never to nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "core/vault/errors.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "tests/support/temp_dir.h"

namespace elvarin::vault {
namespace {

constexpr std::string_view kPassword = "correct horse battery";

// Saves in a loop, adding one login per save, and reports each completed save's login count.
[[noreturn]] void saveForever(Store& store, Unlocked& vault, int fd) {
  for (;;) {
    Entry e;
    e.id = std::to_string(vault.data().entries.size());
    e.title = "login " + e.id;
    e.password = std::string(200, 'p');
    e.created = e.modified = "2026-01-01T00:00:00Z";
    vault.data().entries.push_back(e);
    // Every tenth save also changes the file version, so that key wraps change too.
    if (vault.data().entries.size() % 10 == 0) {
      vault.data().name = vault.data().name.empty() ? "Named" : "";
    }
    if (!store.Save(vault)) _exit(3);
    std::uint32_t n = static_cast<std::uint32_t>(vault.data().entries.size());
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(4);
  }
}

TEST(CrashSafety, KilledSavesNeverLoseTheVault) {
  elvarin::testing::TempDir dir;
  Store store((dir.path() / "vault.elvarin").string());
  auto created = vault::testing::NewUnprotected(kPassword, MinimumKdf);
  ASSERT_TRUE(created);
  Unlocked vault = std::move(*created);
  ASSERT_TRUE(store.Save(vault));
  std::uint32_t confirmed = 0;

  // The kill comes at a random moment within a window of a few saves; the window widens
  // while the child gets nowhere (a loaded machine) and narrows again once it does.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Save(vault));
  const int save_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 3);
  const int min_window = std::max(2000, 3 * save_us);
  int window = min_window;

  std::mt19937 rng(12345);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  for (; rounds < 200; ++rounds) {
    // A few seconds of CI time, but at least 30 rounds.
    if (rounds >= 30 && std::chrono::steady_clock::now() - start > std::chrono::seconds(4)) break;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      saveForever(store, vault, fds[1]);
    }
    ::close(fds[1]);
    std::uniform_int_distribution<int> wait_us(0, window);
    ::usleep(static_cast<useconds_t>(wait_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own with " << WEXITSTATUS(status);
    std::uint32_t n;
    bool progress = false;
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      confirmed = n;
      progress = true;
    }
    ::close(fds[0]);
    window = progress ? std::max(min_window, window / 2) : std::min(window * 2, 500000);

    auto unlocked = store.Unlock(kPassword);
    ASSERT_TRUE(unlocked) << "round " << rounds << ": " << unlocked.error().message();
    std::uint32_t got = static_cast<std::uint32_t>(unlocked->vault.data().entries.size());
    ASSERT_TRUE(got == confirmed || got == confirmed + 1)
        << "round " << rounds << ": opened " << got << " logins, last completed save had " << confirmed;
    EXPECT_FALSE(std::filesystem::exists(store.NewCopyPath()));
    confirmed = got;
    vault = std::move(unlocked->vault);
  }
  EXPECT_GE(rounds, 30);
  EXPECT_GT(confirmed, 0u);
}

}  // namespace
}  // namespace elvarin::vault
