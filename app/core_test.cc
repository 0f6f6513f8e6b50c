/*
 * Exercises Core through its public calls: lock state, the idle clock, preferences, setting a
 * vault aside, notices and start-up clean-up, then biometric unlock. CoreTest supplies the core, a
 * clock the tests move by hand, and the temporary folder with the settings and vault files. State
 * with no public setter is reached under mu() through the accessors ending in Locked. Tests of
 * start-up behaviour drop the core, write files, and build a new one over them. BiometricTest
 * replaces the set-up so that the core's secret store also answers biometric calls.
 */
#include "app/core.h"

#include <gtest/gtest.h>

#include "app/testing/core_fixture.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::testing {
namespace {

using elvarin::testing::ReadFile;
using elvarin::testing::WriteFile;

// Adds nothing to PendingImport; the tests need just an object whose presence can be checked.
class Pending : public PendingImport {};

// Walks the three states in order: "setup" before there is a vault, "unlocked" once it is created,
// "locked" after Lock. Creating the vault also marks the settings as onboarded, which is what
// later tells "locked" apart from "setup".
TEST_F(CoreTest, LockStateFollowsSettingsAndOpenVault) {
  EXPECT_EQ(core_->LockState(), "setup");
  createVault();
  EXPECT_EQ(core_->LockState(), "unlocked");
  EXPECT_TRUE(core_->SettingsCopy().onboarded);
  core_->Lock();
  EXPECT_EQ(core_->LockState(), "locked");
  // Locking a locked program succeeds and changes nothing.
  core_->Lock();
  EXPECT_EQ(core_->LockState(), "locked");
}

// The limit is inclusive: 15 minutes is 900 seconds, so 899 leaves the vault open and 900 locks
// it. CheckIdle returns true just for the call that locks, hence false at 901, when nothing is
// open any more.
TEST_F(CoreTest, IdleLockCountsFromLastActivity) {
  createVault();
  core_->SetPreferences(15, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  const std::int64_t t = core_->LastActivity();
  EXPECT_FALSE(core_->CheckIdle(t + 899));
  EXPECT_EQ(core_->LockState(), "unlocked");
  EXPECT_TRUE(core_->CheckIdle(t + 900));
  EXPECT_EQ(core_->LockState(), "locked");
  EXPECT_FALSE(core_->CheckIdle(t + 901));
}

// With onboarded cleared, LockState answers "setup" even though a vault is open. The idle check
// therefore has to go by the open vault and not by that word, or a vault opened during set-up
// would stay open.
TEST_F(CoreTest, IdleLockAlsoLocksAVaultOpenInSetUp) {
  createVault();
  {
    // The inner block lets go of mu() before the core is called again, since its methods can take
    // that lock themselves.
    std::lock_guard lock(core_->mu());
    core_->settingsLocked().onboarded = false;
  }
  ASSERT_EQ(core_->LockState(), "setup");
  // No preference was set here, so this also pins the 15 minute default, 900 seconds.
  EXPECT_TRUE(core_->CheckIdle(core_->LastActivity() + 15 * 60));
  std::lock_guard lock(core_->mu());
  EXPECT_EQ(core_->vaultLocked(), nullptr);
}

// Touch is called 600 seconds in, and the count starts again from there. Without it, the check at
// 600 + 899 = 1499 seconds would be far past the limit of 900 and would lock.
TEST_F(CoreTest, TouchMovesTheIdleClock) {
  createVault();
  clock_.Advance(600);
  core_->Touch();
  EXPECT_FALSE(core_->CheckIdle(clock_.Unix() + 899));
  EXPECT_TRUE(core_->CheckIdle(clock_.Unix() + 900));
}

// No vault is open here, so the idle check has nothing to lock and must return false without side
// effects, however long the time. An import waiting for its next step survives it.
TEST_F(CoreTest, IdleCheckLeavesALockedProgramAndItsPendingImport) {
  {
    std::lock_guard lock(core_->mu());
    core_->setPendingLocked(std::make_unique<Pending>(), nullptr);
  }
  EXPECT_FALSE(core_->CheckIdle(kStart + 100000));
  std::lock_guard lock(core_->mu());
  EXPECT_TRUE(core_->hasPendingLocked());
}

// An explicit Lock, unlike the idle check on a locked program, clears both pending slots and the
// restore even when no vault is open.
TEST_F(CoreTest, LockDropsPendingImportsAndRestore) {
  {
    std::lock_guard lock(core_->mu());
    core_->setPendingLocked(std::make_unique<Pending>(), std::make_unique<Pending>());
    auto restore = std::make_unique<PendingRestore>();
    restore->secret_key = vault::SecretKey::Generate().value();
    core_->setRestoreLocked(std::move(restore));
  }
  core_->Lock();
  std::lock_guard lock(core_->mu());
  EXPECT_FALSE(core_->hasPendingLocked());
  EXPECT_FALSE(core_->hasRestoreLocked());
}

// Wiping has to overwrite the characters and not merely empty the strings, so the test reads the
// old buffers directly.
TEST(WipeData, OverwritesEveryTextInPlace) {
  vault::Entry e;
  e.id = "id";
  // A hundred characters is more than the usual standard libraries keep inside the string object,
  // so the text sits in a heap buffer.
  e.title = std::string(100, 't');
  e.username = std::string(100, 'u');
  e.password = std::string(100, 'p');
  e.notes = std::string(100, 'n');
  e.websites = {std::string(100, 'w')};
  // Taken before the wipe, because data() is no guide to the old text afterwards. Reading through
  // these pointers is valid only while WipeEntry empties the strings without releasing their
  // buffers.
  const char* password = e.password.data();
  const char* notes = e.notes.data();
  WipeEntry(e);
  // The strings still own their buffers: what was in them is zeros now.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(password[i], 0);
    ASSERT_EQ(notes[i], 0);
  }
  EXPECT_TRUE(e.password.empty());
  EXPECT_TRUE(e.websites.empty());

  vault::Data d;
  d.entries.push_back(vault::Entry{});
  d.trash.push_back(vault::TrashedEntry{});
  d.passkeys.push_back(vault::Passkey{});
  d.passkeys[0].private_key = "secret";
  WipeData(d);
  EXPECT_TRUE(d.entries.empty() && d.trash.empty() && d.passkeys.empty());
}

TEST_F(CoreTest, SetPreferences) {
  // A call with nothing to change still succeeds and leaves a settings file behind, which serves
  // as the baseline for the refusals below.
  ASSERT_TRUE(core_->SetPreferences(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  const std::string before = ReadFile(settingsPath());

  auto st = core_->SetPreferences(7, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(msg(st), "Unsupported idle lock time.");
  EXPECT_EQ(ReadFile(settingsPath()), before);

  // The idle time is taken before the clipboard time is looked at: 30 is accepted and held in
  // memory, then 45 is refused, and the file keeps its old content.
  st = core_->SetPreferences(30, 45, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(msg(st), "Unsupported clipboard time.");
  EXPECT_EQ(core_->SettingsCopy().idle_lock_minutes, 30u);
  EXPECT_EQ(ReadFile(settingsPath()), before);

  ASSERT_TRUE(core_->SetPreferences(60, 120, false, false, false));
  // Loaded afresh from disk, so these checks show that the values were written and not just kept
  // in memory.
  auto s = LoadSettings(settingsPath());
  EXPECT_EQ(s.idle_lock_minutes, 60u);
  EXPECT_EQ(core_->ClipboardClearSeconds(), 120u);
  EXPECT_FALSE(core_->BrowserIntegration());
  EXPECT_FALSE(core_->AutoUpdateCheck());
  EXPECT_FALSE(s.save_login_prompt);
}

// An open vault is refused. Once locked, it is kept under a new name in the same folder, and the
// program returns to "setup" as if it had no vault.
TEST_F(CoreTest, VaultSetAside) {
  createVault();
  EXPECT_EQ(msg(core_->VaultSetAside()), "Your vault is open. Lock Elvarin first.");
  core_->Lock();
  auto name = core_->VaultSetAside();
  ASSERT_TRUE(name.has_value()) << msg(name);
  EXPECT_TRUE(name->starts_with("vault.set-aside-")) << *name;
  EXPECT_TRUE(std::filesystem::exists(dir_ / *name));
  EXPECT_EQ(core_->LockState(), "setup");
  EXPECT_FALSE(core_->SettingsCopy().kit_pending);
}

TEST_F(CoreTest, NoticeAndUpdateStatus) {
  EXPECT_FALSE(core_->Notice().has_value());
  EXPECT_EQ(core_->GetUpdateStatus().state, "unknown");
  UpdateStatus u{"available", "2026-03-01T09:05:07Z", "0.12.0", "notes", ""};
  core_->SetUpdateStatus(u);
  EXPECT_EQ(core_->GetUpdateStatus(), u);
}

TEST_F(CoreTest, RetiredSpreadsheetModeGivesANoticeAndLeavesTheFile) {
  // The old core goes first, so that the new one reads the settings written here at start-up.
  core_.reset();
  WriteFile(settingsPath(), R"({"onboarded": true, "mode": "excel", "excel": {"path": "x.xlsx"}})");
  core_ = makeCore();
  EXPECT_EQ(core_->Notice().value_or(""),
            "Elvarin no longer reads your spreadsheet directly. Create an encrypted vault, then import your "
            "spreadsheet into it from Settings. The spreadsheet itself hasn't been changed.");
  // Starting up has already rewritten the settings: neither the old mode nor its section is left.
  EXPECT_EQ(ReadFile(settingsPath()).find("excel"), std::string::npos);
  core_->DismissNotice();
  EXPECT_FALSE(core_->Notice().has_value());
}

// Both names end in the same suffix, so the suffix alone doesn't decide: the dotted temporary name
// of the settings file is removed and the other file stays.
TEST_F(CoreTest, StartUpRemovesLeftoverTemporaryFiles) {
  core_.reset();
  WriteFile(dir_ / ".settings.json.tmp-0123456789abcdef", "x");
  WriteFile(dir_ / "keep.tmp-0123456789abcdef", "x");
  core_ = makeCore();
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".settings.json.tmp-0123456789abcdef"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "keep.tmp-0123456789abcdef"));
}

}  // namespace
}  // namespace elvarin::app::testing

namespace elvarin::app::testing {
namespace {

// A store that also keeps biometric unlock blobs.
class FakeBiometricStore : public BiometricStore {
 public:
  // Ordinary secrets pass straight through to an inner FakeSecretStore; the biometric calls are
  // answered here.
  Status Delete(std::string_view a) override { return inner.Delete(a); }
  Result<SecretString> Get(std::string_view a, bool p) override { return inner.Get(a, p); }
  std::string Name() override { return inner.Name(); }
  Status Put(std::string_view a, std::string_view t) override { return inner.Put(a, t); }
  // Keeps the account names in call order, so that a test can check which blobs the core asked to
  // remove.
  Status BiometricDelete(std::string_view account) override {
    deleted.push_back(std::string(account));
    return Ok();
  }
  // No blob is ever kept, so reading one fails as missing even after a successful BiometricPut.
  Result<SecretBytes> BiometricGet(std::string_view) override { return Fail(Error(ErrMissingBlob, kMissingBlobText)); }
  std::string BiometricName() override { return "Windows Hello"; }
  Status BiometricPut(std::string_view, ByteView) override { return Ok(); }
  Status BiometricReady() override { return Ok(); }

  FakeSecretStore inner;
  std::vector<std::string> deleted;
};

class BiometricTest : public CoreTest {
 protected:
  void SetUp() override {
    dir_ = elvarin::testing::DataDir();
    bio_ = std::make_shared<FakeBiometricStore>();
    secrets_ = std::make_shared<FakeSecretStore>();
    Core::Options o;
    // The core gets the biometric store in the place of its ordinary secret store.
    o.secrets = bio_;
    o.clock = [this] { return clock_(); };
    o.protected_kdf = vault::MinimumKdf;
    // The core owns the sync object; sync_ merely points at it, is set when the core calls this
    // factory, and is valid only as long as the core keeps that object.
    o.new_sync = [this](Core&, const std::string&) {
      auto s = std::make_unique<RecordingSync>();
      sync_ = s.get();
      return s;
    };
    core_ = Core::NewCore(settingsPath(), vaultPath(), vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                          vault::MinimumKdf.parallelism, std::move(o));
  }
  // Changes the settings in memory only: nothing is saved and no blob is stored.
  void turnOn(const std::string& account) {
    std::lock_guard lock(core_->mu());
    core_->settingsLocked().biometric_unlock = true;
    core_->settingsLocked().biometric_account = account;
  }
  std::shared_ptr<FakeBiometricStore> bio_;
};

// The offer depends on an exact match with the account in the settings, so another account or an
// empty one gets none. It holds while the program is locked, and ends once sync reports the
// removal.
TEST_F(BiometricTest, OfferedOnlyForItsAccountAndNotAfterRemoval) {
  createVault();
  std::string account;
  {
    std::lock_guard lock(core_->mu());
    account = core_->vaultLocked()->AccountID();
  }
  turnOn(account);
  EXPECT_EQ(core_->biometricOffered(account), (std::pair<std::string, bool>{"Windows Hello", true}));
  EXPECT_FALSE(core_->biometricOffered("other-account").second);
  EXPECT_FALSE(core_->biometricOffered("").second);
  core_->Lock();
  EXPECT_TRUE(core_->GetLockInfo().biometric_available);
  sync_->removed = true;
  EXPECT_FALSE(core_->biometricOffered(account).second);
}

// The settings name an account other than that of the vault being created. Opening the vault must
// switch the feature off, delete the blob under the old account name, and save the result.
TEST_F(BiometricTest, StaleSetUpIsTurnedOffWhenAnotherVaultOpens) {
  turnOn("an-account-of-another-vault");
  createVault();
  auto s = core_->SettingsCopy();
  EXPECT_FALSE(s.biometric_unlock);
  EXPECT_TRUE(s.biometric_account.empty());
  EXPECT_EQ(bio_->deleted, std::vector<std::string>{"an-account-of-another-vault"});
  EXPECT_FALSE(LoadSettings(settingsPath()).biometric_unlock);
}

// Without a biometric store the answer still carries a general name and a readable error, so
// callers have something to show.
TEST_F(CoreTest, NoBiometricStoreOnThisComputer) {
  auto answer = core_->biometricStore();
  EXPECT_EQ(answer.store, nullptr);
  EXPECT_EQ(answer.name, "biometric unlock");
  EXPECT_EQ(msg(answer.ready), "This computer can’t unlock Elvarin with Touch ID or Windows Hello.");
}

}  // namespace
}  // namespace elvarin::app::testing
