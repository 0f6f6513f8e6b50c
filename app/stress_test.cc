// Many tasks on one Core at once, as the page, the browser, the idle check and the backup task
// reach it in the program. Run under ThreadSanitizer too (see the ELVARIN_TSAN build).
#include <gtest/gtest.h>

#include <thread>

#include "app/testing/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::testing {
namespace {

constexpr char kOther[] = "another long passphrase";

TEST_F(CoreTest, EditsUnlocksLocksIdleChecksAndBackupsAtOnce) {
  createVault();
  elvarin::testing::TempDir backups;
  ASSERT_TRUE(core_->SetBackupFolder(backups.path().string(), false));
  ASSERT_TRUE(core_->SetBackupOptions(true, 5));
  core_->StartIdleLoop([] {}, std::chrono::milliseconds(1));
  core_->StartBackupLoop([] {}, std::chrono::milliseconds(5));

  constexpr int kRounds = 12;
  std::vector<std::thread> threads;
  auto unlockAny = [&] {
    if (!core_->VaultUnlock(kPassword)) (void)core_->VaultUnlock(kOther);
  };
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds * 3; ++i) {
        EntryInput in;
        in.title = "login " + std::to_string(w) + "-" + std::to_string(i);
        in.websites = {"https://example.com/" + std::to_string(i)};
        in.password = "pw";
        auto id = core_->SaveEntry(in);
        if (id && i % 3 == 0) (void)core_->TrashEntry(*id);
        (void)core_->ListEntries("login");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      unlockAny();
      (void)core_->GetLockInfo();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      core_->Lock();
      (void)core_->LockState();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 4; ++i) {
      // Now and then far in the future: the idle time has run out.
      (void)core_->CheckIdle(core_->Now() + (i % 4 == 0 ? 100000 : 0));
      core_->Touch();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)core_->BackupNow();
      (void)core_->RunBackups();
      (void)core_->ListTrash();
      (void)core_->AddDemoLogins();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 3; ++i) {
      (void)core_->ChangeMasterPassword(kPassword, kOther);
      (void)core_->ChangeMasterPassword(kOther, kPassword);
    }
  });
  for (auto& t : threads) t.join();
  core_->StopTasks();

  // Whatever the order was, the file on disk is the vault in memory.
  unlockAny();
  std::lock_guard lock(core_->mu());
  ASSERT_NE(core_->vaultLocked(), nullptr);
  auto bytes = elvarin::testing::ReadFile(vaultPath());
  EXPECT_TRUE(core_->vaultLocked()->CheckBytes(AsBytes(bytes)));
}

}  // namespace
}  // namespace elvarin::app::testing
