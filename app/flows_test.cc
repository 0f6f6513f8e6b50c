// The state document, the Secret Key flows, biometric unlock and restore from a backup, each on
// a core with its own data folder.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/helpers.h"
#include "app/secrets/keyring_store.h"
#include "app/testing/core_fixture.h"
#include "core/backup/backup_files.h"
#include "core/vault/errors.h"
#include "core/vault/store.h"
#include "core/vault/unlocked_internal.h"
#include "core/vault/vaults.h"
#include "platform/biometric/fake_hello.h"
#include "platform/secretstore/fake_keyring.h"

namespace elvarin::app::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// An unprotected (version 1) vault file, as an older version wrote it.
void saveUnprotected(const std::string& path) {
  auto v = vault::testing::NewUnprotected(kPassword, vault::MinimumKdf).value();
  vault::Store store(path);
  ASSERT_TRUE(store.Save(v));
}

// ---- State document ----------------------------------------------------------------------------

class ShareOf : public SharingService {
 public:
  explicit ShareOf(std::string vaultID) : vaultID_(std::move(vaultID)) {}
  app::SharingView viewLocked(bool open) override {
    app::SharingView v;
    v.available = open;
    if (open && !vaultID_.empty()) {
      ShareView s;
      s.vault_id = vaultID_;
      s.owner = false;
      s.label = "Shared by Bo";
      v.with_me.push_back(s);
    }
    return v;
  }
  Result<InviteView> ShareVault(const ShareInput&) override { return Fail(Error(std::string("no"))); }
  Result<ShareView> AcceptShareInvite(const AcceptInput&) override { return Fail(Error(std::string("no"))); }
  Status LeaveShare(const std::string&) override { return Ok(); }
  Status RemoveShareAccess(const std::string&, const std::string&) override { return Ok(); }
  Status RevokeShareInvite(const std::string&, const std::string&) override { return Ok(); }
  std::string vaultID_;
};

TEST_F(CoreTest, StateBeforeAnyVault) {
  auto st = core_->StateView();
  EXPECT_EQ(st.lock, "setup");
  EXPECT_EQ(st.mode, "none");
  EXPECT_FALSE(st.vault_exists);
  EXPECT_EQ(st.platform, "linux");
  EXPECT_FALSE(st.notice);
  EXPECT_FALSE(st.last_browser);
  EXPECT_EQ(st.idle_choices, (std::vector<std::uint32_t>{1, 5, 15, 30, 60, 240}));
  EXPECT_EQ(st.clipboard_choices, (std::vector<std::uint32_t>{15, 30, 60, 120}));
  // A vault file while the mode is "none": still set-up.
  saveUnprotected(vaultPath());
  st = core_->StateView();
  EXPECT_EQ(st.lock, "setup");
  EXPECT_TRUE(st.vault_exists);
}

TEST_F(CoreTest, StateCountsAndLockedState) {
  createVault();
  for (int i = 0; i < 3; ++i) addLogin("Login " + std::to_string(i));
  ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
    auto& d = v.data();
    for (int i = 0; i < 2; ++i) {
      vault::Passkey p;
      p.id = "pk" + std::to_string(i);
      p.rp_id = "example.com";
      d.passkeys.push_back(p);
    }
    auto trashed = [&](std::string deleted) {
      vault::TrashedEntry t;
      t.entry.id = "t" + std::to_string(d.trash.size());
      t.deleted = std::move(deleted);
      d.trash.push_back(t);
    };
    trashed(FormatRFC3339(clock_() - std::chrono::hours(24)));
    trashed(FormatRFC3339(clock_() - std::chrono::hours(24 * 29)));
    trashed("not a time");
    trashed(FormatRFC3339(clock_() - std::chrono::hours(24)));
    return Ok();
  }));
  // One more trashed login, deleted 31 days ago, that no edit has removed yet.
  {
    std::lock_guard lock(core_->mu());
    vault::TrashedEntry t;
    t.entry.id = "old";
    t.deleted = FormatRFC3339(clock_() - std::chrono::hours(24 * 31));
    core_->vaultLocked()->data().trash.push_back(t);
  }
  auto st = core_->StateView();
  ASSERT_EQ(st.vaults.size(), 1u);
  EXPECT_EQ(st.vaults[0].count, 5);
  EXPECT_EQ(st.entry_count, 5);
  EXPECT_EQ(st.trash_count, 4);
  EXPECT_TRUE(st.vaults[0].shared.empty());
  EXPECT_TRUE(st.vault_protected);
  EXPECT_TRUE(st.kit_pending);
  core_->Lock();
  st = core_->StateView();
  EXPECT_EQ(st.lock, "locked");
  EXPECT_TRUE(st.vaults.empty());
  EXPECT_EQ(st.entry_count, 0);
  EXPECT_EQ(st.trash_count, 0);
  EXPECT_FALSE(st.vault_protected);
  EXPECT_FALSE(st.kit_pending);
  EXPECT_FALSE(st.biometric_enabled);
}

TEST_F(CoreTest, StateOfAnUnprotectedVault) {
  saveUnprotected(vaultPath());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  {
    std::lock_guard lock(core_->mu());
    core_->settingsLocked().kit_pending = true;
  }
  auto st = core_->StateView();
  EXPECT_EQ(st.lock, "unlocked");
  EXPECT_FALSE(st.vault_protected);
  EXPECT_FALSE(st.kit_pending);
}

TEST_F(CoreTest, StateShowsTheShareOfAVault) {
  createVault();
  auto id = core_->CreateVault("Family").value();
  core_.reset();
  Core::Options o;
  o.secrets = secrets_;
  o.new_sharing = [id](Core&) { return std::make_unique<ShareOf>(id); };
  o.places = [] { return std::vector<backup::Place>{}; };
  core_ = Core::NewCore(settingsPath(), vaultPath(), vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations,
                        vault::MinimumKdf.parallelism, std::move(o));
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  auto st = core_->StateView();
  ASSERT_EQ(st.vaults.size(), 2u);
  EXPECT_EQ(st.vaults[0].shared, "");
  EXPECT_EQ(st.vaults[1].shared, "Shared by Bo");
  EXPECT_EQ(st.vaults[1].share_role, "member");
}

// ---- Emergency Kit and Secret Key protection --------------------------------------------------

TEST_F(CoreTest, KitOfANewVaultUntilConfirmed) {
  createVault();
  auto kit = core_->EmergencyKitForNewVault();
  ASSERT_TRUE(kit) << msg(kit);
  EXPECT_TRUE(kit->secret_key.view().starts_with("EV"));
  EXPECT_GT(kit->qr.size, 21);
  EXPECT_EQ(kit->date.size(), 10u);
  ASSERT_TRUE(core_->ConfirmKit());
  EXPECT_EQ(msg(core_->EmergencyKitForNewVault()),
            "Your Emergency Kit has already been printed. To print it again, go to Settings › Secret Key.");
  EXPECT_EQ(msg(core_->EmergencyKit("wrong password!")), "That master password is not correct.");
  auto again = core_->EmergencyKit(kPassword);
  ASSERT_TRUE(again) << msg(again);
  EXPECT_EQ(again->secret_key.view(), kit->secret_key.view());
  core_->Lock();
  EXPECT_EQ(msg(core_->EmergencyKit(kPassword)), "Elvarin is locked.");
}

TEST_F(CoreTest, ProtectingAnUnprotectedVault) {
  saveUnprotected(vaultPath());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  addLogin("Kept", {"example.com"}, "ann", "pw");
  EXPECT_EQ(msg(core_->EmergencyKit(kPassword)), "This vault doesn’t have a Secret Key.");
  EXPECT_EQ(msg(core_->ProtectFinish()), "Start again from “Add extra protection”.");
  EXPECT_EQ(msg(core_->ProtectBegin("wrong password!")), "That master password is not correct.");
  auto kit = core_->ProtectBegin(kPassword);
  ASSERT_TRUE(kit) << msg(kit);
  // The key store refuses once: nothing changes, the copy aside stays, a second finish works.
  secrets_->SetPutError(Error(std::string("store is full")));
  auto failed = core_->ProtectFinish();
  EXPECT_EQ(msg(failed),
            "Elvarin couldn’t save the Secret Key in the keyring, so nothing was changed (store is full). You can try "
            "again.");
  EXPECT_FALSE(vault::Inspect(ToBytes(readVaultFile())).value().Protected());
  secrets_->SetPutError(std::nullopt);
  auto done = core_->ProtectFinish();
  ASSERT_TRUE(done) << msg(done);
  EXPECT_TRUE(done->stored);
  EXPECT_TRUE(done->backup.starts_with("vault.before-secret-key-"));
  EXPECT_TRUE(fs::exists(dir_ / done->backup));
  auto info = vault::Inspect(ToBytes(readVaultFile())).value();
  EXPECT_TRUE(info.Protected());
  EXPECT_EQ(*secrets_->Item(info.account_id), std::string(kit->secret_key.view()));
  EXPECT_EQ(sync_->kicks.load() > 0, true);
  // The copies made before the key was added are listed and can be removed.
  auto skInfo = core_->SecretKeyInfo();
  ASSERT_TRUE(skInfo) << msg(skInfo);
  EXPECT_TRUE(skInfo->is_protected);
  EXPECT_FALSE(skInfo->unprotected_copies.empty());
  auto removed = core_->RemoveUnprotectedCopies();
  ASSERT_TRUE(removed.status) << msg(removed.status);
  EXPECT_EQ(removed.count, static_cast<std::int64_t>(skInfo->unprotected_copies.size()));
  // The protected vault opens with the password and the remembered key.
  core_->Lock();
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_EQ(core_->ListEntries("").value().size(), 1u);
  EXPECT_EQ(msg(core_->ProtectBegin(kPassword)), "Your vault already has a Secret Key.");
}

TEST_F(CoreTest, AComputerWithoutASecureStoreStillProtects) {
  saveUnprotected(vaultPath());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  ASSERT_TRUE(core_->ProtectBegin(kPassword));
  secrets_->SetPutError(Error(ErrNoSecureStore, kNoSecureStoreText));
  auto done = core_->ProtectFinish();
  ASSERT_TRUE(done) << msg(done);
  EXPECT_FALSE(done->stored);
  EXPECT_TRUE(vault::Inspect(ToBytes(readVaultFile())).value().Protected());
}

TEST_F(CoreTest, SecretKeyInfoOfAnUnprotectedVaultListsNoCopies) {
  saveUnprotected(vaultPath());
  writeFile(dir_ / "vault.before-secret-key-20260101-000000.elvarin", readVaultFile());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  auto info = core_->SecretKeyInfo();
  ASSERT_TRUE(info) << msg(info);
  EXPECT_FALSE(info->is_protected);
  EXPECT_TRUE(info->unprotected_copies.empty());
  EXPECT_EQ(msg(core_->RemoveUnprotectedCopies().status), "Unlock your vault first.");
}

TEST_F(CoreTest, ReplacingTheSecretKey) {
  createVault();
  auto before = vault::Inspect(ToBytes(readVaultFile())).value();
  std::string oldKey = *secrets_->Item(before.account_id);
  EXPECT_EQ(msg(core_->ReplaceKeyFinish()), "Start again from “Replace my Secret Key”.");
  ASSERT_TRUE(core_->ProtectBegin(kPassword).has_value() == false);
  auto kit = core_->ReplaceKeyBegin(kPassword);
  ASSERT_TRUE(kit) << msg(kit);
  EXPECT_EQ(msg(core_->ProtectFinish()), "Start again from “Add extra protection”.");
  // The store cannot keep the new key: the replacement stands, with a notice.
  secrets_->SetPutError(Error(std::string("denied")));
  auto done = core_->ReplaceKeyFinish();
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->backup, "");
  EXPECT_FALSE(done->stored);
  EXPECT_TRUE(core_->Notice().value_or("").starts_with("Elvarin couldn’t save the new Secret Key on this computer (denied)"));
  secrets_->SetPutError(std::nullopt);
  core_->Lock();
  // The old key no longer opens the vault; the new one does.
  for (auto [key, opens] : {std::pair<std::string, bool>{oldKey, false}, {std::string(kit->secret_key.view()), true}}) {
    UnlockInput in;
    in.password = kPassword;
    in.secret_key = key;
    auto [r, st] = core_->VaultUnlockWith(std::move(in));
    EXPECT_EQ(st.has_value(), opens) << msg(st);
  }
}

// While it is in force, no file may grow past `bytes` (as on a full disk); writing further fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
  bool ok_ = false;
};

// The failures of adding or replacing a Secret Key that could lock a person out of the vault.
// Before the switch to the new key nothing changes and the prepared key stays. After it Elvarin
// locks, the vault file is still the one that opens with what the person has, and the key kept
// on this computer goes again only when no file on disk could need it.
TEST_F(CoreTest, SecretKeyChangesThatFailLeaveTheVaultOpenable) {
  saveUnprotected(vaultPath());
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  addLogin("Kept", {"example.com"}, "ann", "pw");
  ASSERT_TRUE(core_->CreateVault("Family"));
  const std::string unprotected = readVaultFile();
  // Unlocks with the password and whatever this computer remembers, and finds the logins.
  auto opensAsBefore = [&](const std::string& file) {
    EXPECT_EQ(core_->StateView().lock, "locked");
    EXPECT_EQ(readVaultFile(), file);
    UnlockInput in;
    in.password = kPassword;
    auto [r, st] = core_->VaultUnlockWith(std::move(in));
    ASSERT_TRUE(st) << msg(st);
    EXPECT_TRUE(r.needs.empty()) << r.needs;
    EXPECT_EQ(core_->ListEntries("").value().size(), 1u);
  };
  // Makes the next serialisation of the open vault fail: a further vault without a name.
  auto breakSerialising = [&] {
    std::lock_guard lock(core_->mu());
    core_->vaultLocked()->others().at(0).data.name.clear();
  };
  const std::string locked =
      "), so Elvarin has locked. Unlock it with your master password; if it asks for a Secret Key, use the Emergency "
      "Kit you just printed.";

  // No copy aside can be written: nothing changes, and the same prepared key can finish later.
  auto kit = core_->ProtectBegin(kPassword);
  ASSERT_TRUE(kit) << msg(kit);
  {
    FileSizeLimit full(64);
    ASSERT_TRUE(full.ok());
    auto r = core_->ProtectFinish();
    EXPECT_TRUE(msg(r).starts_with("Elvarin couldn’t make a copy of your vault first, so nothing was changed (") &&
                msg(r).ends_with(").") && msg(r).size() > 90)
        << msg(r);
  }
  EXPECT_EQ(core_->StateView().lock, "unlocked");
  EXPECT_EQ(readVaultFile(), unprotected);
  EXPECT_EQ(secrets_->Count(), 0u);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("before-secret-key"), std::string::npos) << e.path();  // no part copy

  // The file cannot be saved after the switch: locked, the old file opens with the password alone.
  // Whether the new file got written cannot be told, so the key stays on this computer.
  breakSaves();
  auto saved = core_->ProtectFinish();
  EXPECT_TRUE(msg(saved).starts_with("Something went wrong while adding the Secret Key (") &&
              msg(saved).ends_with(locked) && msg(saved).find(".new") != std::string::npos)
      << msg(saved);
  mendSaves();
  EXPECT_EQ(secrets_->Count(), 1u);
  opensAsBefore(unprotected);
  secrets_->Clear();

  // The switched vault cannot be written out at all: locked, the file as it was, the key gone.
  ASSERT_TRUE(core_->ProtectBegin(kPassword));
  breakSerialising();
  EXPECT_EQ(msg(core_->ProtectFinish()),
            "Something went wrong while adding the Secret Key (The vault file is not a valid Elvarin vault (could not "
            "serialize)." + locked);
  EXPECT_EQ(secrets_->Count(), 0u);
  opensAsBefore(unprotected);

  // Protected at last; then replacing its key fails the same two ways, and the old key still works.
  kit = core_->ProtectBegin(kPassword);
  ASSERT_TRUE(kit) << msg(kit);
  ASSERT_TRUE(core_->ProtectFinish());
  const std::string protectedFile = readVaultFile();
  const std::string account = vault::Inspect(ToBytes(protectedFile)).value().account_id;
  const std::string oldKey(kit->secret_key.view());
  ASSERT_TRUE(secrets_->Item(account) == oldKey);  // (keys are not printed)

  ASSERT_TRUE(core_->ReplaceKeyBegin(kPassword));
  breakSaves();
  auto replaced = core_->ReplaceKeyFinish();
  EXPECT_TRUE(msg(replaced).starts_with("Elvarin couldn’t save your vault with the new Secret Key (") &&
              msg(replaced).ends_with(
                  "), so it wasn’t changed and Elvarin has locked. Your old Secret Key still works.") &&
              msg(replaced).find(".new") != std::string::npos)
      << msg(replaced);
  mendSaves();
  EXPECT_TRUE(secrets_->Item(account) == oldKey);
  opensAsBefore(protectedFile);

  ASSERT_TRUE(core_->ReplaceKeyBegin(kPassword));
  breakSerialising();
  EXPECT_EQ(msg(core_->ReplaceKeyFinish()),
            "Something went wrong while replacing the Secret Key, so your vault wasn’t changed and Elvarin has locked. "
            "Your old Secret Key still works.");
  EXPECT_TRUE(secrets_->Item(account) == oldKey);
  opensAsBefore(protectedFile);
  // Typed from the old kit, as on another computer.
  core_->Lock();
  secrets_->Clear();
  UnlockInput typed;
  typed.password = kPassword;
  typed.secret_key = oldKey;
  auto [r, st] = core_->VaultUnlockWith(std::move(typed));
  EXPECT_TRUE(st) << msg(st);
  EXPECT_TRUE(r.needs.empty()) << r.needs;
}

// ---- Biometric unlock, against the stand-in for the system's facility ------------------------

class BiometricFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = elvarin::testing::DataDir();
    keyring_ = std::make_shared<platform::secretstore::FakeKeyring>();
    hello_ = std::make_shared<platform::biometric::FakeHello>();
    ResetReadinessCacheForTesting();
    core_ = makeCore();
    ASSERT_TRUE(core_->VaultCreate(kPassword));
  }
  void TearDown() override {
    core_.reset();
    ResetReadinessCacheForTesting();
  }
  std::unique_ptr<Core> makeCore() {
    Core::Options o;
    o.secrets = std::make_shared<KeyringBiometricStore>(keyring_, hello_);
    o.places = [] { return std::vector<backup::Place>{}; };
    o.protected_kdf = vault::MinimumKdf;
    return Core::NewCore((dir_ / "settings.json").string(), (dir_ / "vault.elvarin").string(),
                         vault::MinimumKdf.memory_kib, vault::MinimumKdf.iterations, vault::MinimumKdf.parallelism,
                         std::move(o));
  }
  fs::path dir_;
  std::shared_ptr<platform::secretstore::FakeKeyring> keyring_;
  std::shared_ptr<platform::biometric::FakeHello> hello_;
  std::unique_ptr<Core> core_;
};

TEST_F(BiometricFlow, TurnOnUnlockAndTurnOff) {
  auto info = core_->BiometricUnlockInfo();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.name, "Windows Hello");
  EXPECT_FALSE(info.enabled);
  EXPECT_EQ(msg(core_->BiometricUnlockEnable("wrong password!")), "That master password is not correct.");
  hello_->createStatus = platform::biometric::kUserCanceled;
  EXPECT_EQ(msg(core_->BiometricUnlockEnable(kPassword)), "Windows Hello wasn’t turned on, because it was canceled.");
  EXPECT_FALSE(core_->BiometricUnlockInfo().enabled);
  hello_->createStatus = platform::biometric::kSuccess;
  auto on = core_->BiometricUnlockEnable(kPassword);
  ASSERT_TRUE(on) << msg(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(core_->StateView().biometric_enabled);

  core_->Lock();
  EXPECT_EQ(core_->BiometricUnlock().needs, "");
  EXPECT_EQ(core_->LockState(), "unlocked");

  // A cancelled prompt falls back to the password and leaves the feature on.
  core_->Lock();
  hello_->signStatus = platform::biometric::kUserCanceled;
  auto r = core_->BiometricUnlock();
  EXPECT_EQ(r.needs, "password");
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(core_->SettingsCopy().biometric_unlock);
  hello_->signStatus = platform::biometric::kSuccess;

  // A changed master password: the sealed key no longer opens the vault; the feature goes off.
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  auto again = core_->BiometricUnlockEnable(kPassword);
  ASSERT_TRUE(again) << msg(again);
  {
    // Another program changed the vault file's password meanwhile: seen as a stale unlock key.
    auto copy = [&] {
      std::lock_guard lock(core_->mu());
      return core_->vaultLocked()->Clone();
    }();
    ASSERT_TRUE(copy.ChangePassword("another master password", vault::MinimumKdf));
    ASSERT_TRUE(core_->Store().Save(copy));
  }
  core_->Lock();
  r = core_->BiometricUnlock();
  EXPECT_EQ(r.needs, "password");
  EXPECT_EQ(r.message,
            "Your master password or Secret Key was changed, so Windows Hello was turned off. Type your master password. "
            "You can turn Windows Hello on again in Settings.");
  EXPECT_FALSE(core_->SettingsCopy().biometric_unlock);
}

TEST_F(BiometricFlow, NeedsARememberedKeyAndAnUnchangedVault) {
  // Unlocked with a typed key that is not remembered: the feature cannot work.
  auto account = vault::Inspect(ToBytes(elvarin::testing::ReadFile((dir_ / "vault.elvarin").string())))->account_id;
  auto text = keyring_->items.begin()->second.secret;
  core_->Lock();
  keyring_->items.clear();
  UnlockInput in;
  in.password = kPassword;
  in.secret_key = std::string(text.begin(), text.end());
  ASSERT_TRUE(core_->VaultUnlockWith(std::move(in)).second);
  EXPECT_EQ(msg(core_->BiometricUnlockEnable(kPassword)),
            "Windows Hello works only when this computer keeps your Secret Key. Lock Elvarin, unlock it with your "
            "Secret Key and choose to remember it on this computer, then try again.");
  EXPECT_EQ(hello_->prompts, 0);
  EXPECT_FALSE(account.empty());
}

TEST_F(BiometricFlow, AMissingBlobTurnsTheFeatureOff) {
  ASSERT_TRUE(core_->BiometricUnlockEnable(kPassword));
  core_->Lock();
  // The system's key was removed (as after re-enrolment): the blob no longer opens.
  hello_->ReplaceKey("Elvarin unlock key " + core_->SettingsCopy().biometric_account);
  auto r = core_->BiometricUnlock();
  EXPECT_EQ(r.needs, "password");
  EXPECT_EQ(r.message,
            "Windows Hello was turned off on this computer, so type your master password. You can turn Windows Hello on "
            "again in Settings.");
  EXPECT_FALSE(core_->SettingsCopy().biometric_unlock);
}

TEST_F(CoreTest, BiometricUnlockIsNotAvailableOnThisComputer) {
  auto info = core_->BiometricUnlockInfo();
  EXPECT_FALSE(info.available);
  EXPECT_FALSE(info.reason.empty());
  EXPECT_EQ(info.name, "");
  EXPECT_FALSE(core_->StateView().biometric_available);
  EXPECT_EQ(core_->BiometricUnlock().needs, "password");
}

// ---- Restore from a backup ---------------------------------------------------------------------

class RestoreTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
    addLogin("In the backup", {"example.com"}, "ann", "pw");
    backupFile_ = (dir_.parent_path() / "chosen.elvarin").string();
    fs::remove(backupFile_);
    ASSERT_TRUE(core_->Backup(backupFile_));
    addLogin("After the backup");
  }
  void TearDown() override {
    fs::remove(backupFile_);
    CoreTest::TearDown();
  }
  UnlockInput pw(std::string password = kPassword) {
    UnlockInput in;
    in.password = std::move(password);
    return in;
  }
  std::string backupFile_;
};

TEST_F(RestoreTest, PreviewThenConfirm) {
  EXPECT_EQ(msg(core_->ConfirmRestore()), "Please choose the backup again.");
  auto check = core_->CheckBackupFile(backupFile_);
  ASSERT_TRUE(check) << msg(check);
  EXPECT_EQ(check->file_name, "chosen.elvarin");
  EXPECT_TRUE(check->is_protected);
  auto p = core_->PreviewRestore(backupFile_, pw());
  ASSERT_TRUE(p) << msg(p);
  EXPECT_EQ(p->logins, 1);
  EXPECT_EQ(p->vaults, 1);
  EXPECT_TRUE(p->has_current);
  EXPECT_EQ(p->current_logins, 2);
  EXPECT_TRUE(p->saved.ends_with("Z"));
  auto r = core_->ConfirmRestore();
  ASSERT_TRUE(r) << msg(r);
  ASSERT_TRUE(r->kept);
  EXPECT_TRUE(fs::exists(*r->kept));
  EXPECT_EQ(core_->LockState(), "unlocked");
  EXPECT_EQ(core_->ListEntries("").value().size(), 1u);
  EXPECT_EQ(msg(core_->ConfirmRestore()), "Please choose the backup again.");
}

TEST_F(RestoreTest, TheSafetyBackupComesFirstAndKeepsTheRestoredFile) {
  fs::path folder = dir_.parent_path() / "backups";
  fs::create_directories(folder);
  ASSERT_TRUE(core_->SetBackupFolder(folder.string(), false));
  ASSERT_TRUE(core_->SetBackupOptions(true, 1));
  // The file to restore lies in the backup folder, which keeps one copy only: pruning after
  // the safety backup must not delete it.
  fs::path inside = folder / backup::FileName(clock_() - std::chrono::hours(48), 1);
  fs::copy_file(backupFile_, inside);
  auto r = core_->RestoreWith(inside.string(), pw());
  ASSERT_TRUE(r) << msg(r);
  EXPECT_FALSE(r->backed_up_to.empty());
  EXPECT_TRUE(fs::exists(inside));
  int files = 0;
  for (auto& e : fs::directory_iterator(folder)) files += e.path().extension() == ".elvarin";
  EXPECT_EQ(files, 2);
  fs::remove_all(folder);
}

TEST_F(RestoreTest, AFailedSafetyBackupChangesNothing) {
  fs::path folder = dir_.parent_path() / "gone-backups";
  fs::create_directories(folder);
  ASSERT_TRUE(core_->SetBackupFolder(folder.string(), false));
  fs::remove_all(folder);
  std::string before = readVaultFile();
  auto r = core_->RestoreWith(backupFile_, pw());
  EXPECT_TRUE(msg(r).starts_with("Nothing was restored, and your vault is as it was.")) << msg(r);
  EXPECT_EQ(readVaultFile(), before);
  EXPECT_EQ(core_->ListEntries("").value().size(), 2u);
}

// A vault file that cannot be replaced: the failure says so in the person's terms, without the
// system's text, the data folder's path or the names of temporary files.
TEST_F(RestoreTest, AFailedReplacementIsToldPlainly) {
  fs::remove(vaultPath());
  fs::create_directories(fs::path(vaultPath()) / "in the way");
  auto r = core_->RestoreWith(backupFile_, pw());
  ASSERT_FALSE(r);
  EXPECT_EQ(msg(r),
            "Nothing was restored, and your vault is as it was. Elvarin couldn’t write the restored vault in its "
            "folder. Please try again.");
  EXPECT_TRUE(fs::is_directory(fs::path(vaultPath()) / "in the way"));
}

TEST_F(RestoreTest, RefusedFiles) {
  std::string bytes = elvarin::testing::ReadFile(backupFile_);
  fs::path work = dir_.parent_path();
  auto file = [&](const char* name, std::string_view text) {
    fs::path p = work / name;
    writeFile(p, text);
    return p.string();
  };
  std::string newer = bytes;
  auto at = newer.find("\"version\": 3");
  ASSERT_NE(at, std::string::npos);
  newer.replace(at, 12, "\"version\": 9");
  std::string big(64 * 1024 * 1024 + 1, ' ');
  const std::string notBackup =
      "This file isn’t an Elvarin backup, or it’s damaged. Please choose another file. Elvarin backups end in "
      "“.elvarin”.";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {file("cut.elvarin", bytes.substr(0, bytes.size() / 2)), notBackup},
      {file("newer.elvarin", newer), "This backup was saved by a newer version of Elvarin. Please update."},
      {file("big.elvarin", big), notBackup},
      {work.string(), notBackup},
      {(work / "missing.elvarin").string(), "That backup file couldn’t be found. It may have been moved or deleted."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg(core_->CheckBackupFile(c.path)), c.want) << c.path;
    EXPECT_EQ(msg(core_->PreviewRestore(c.path, pw())), c.want) << c.path;
    if (fs::is_regular_file(c.path)) fs::remove(c.path);
  }
  // A zero byte after the name of a real backup: not that backup.
  const std::string cut = backupFile_ + std::string("\0", 1) + ".other";
  EXPECT_EQ(msg(core_->CheckBackupFile(cut)), "That backup file couldn’t be found. It may have been moved or deleted.");
  EXPECT_EQ(msg(core_->PreviewRestore(cut, pw())), "That backup file couldn’t be found. It may have been moved or deleted.");
  EXPECT_EQ(msg(core_->PreviewRestore(backupFile_, pw("another password"))),
            "That master password doesn’t open this backup. Use the master password you had when the backup was saved. "
            "It may be different from the one you use now.");
  // Another vault's file needs that vault's Secret Key, which this computer does not have.
  core_->Lock();
  secrets_->Clear();
  auto p = core_->PreviewRestore(backupFile_, pw());
  ASSERT_TRUE(p) << msg(p);
  EXPECT_EQ(p->needs, "secret_key");
  EXPECT_EQ(msg(core_->ConfirmRestore()), "Please choose the backup again.");
}

TEST_F(RestoreTest, ATypedKeyIsRememberedWhenAsked) {
  auto account = vault::Inspect(ToBytes(readVaultFile()))->account_id;
  std::string key = *secrets_->Item(account);
  core_->Lock();
  secrets_->Clear();
  UnlockInput in = pw();
  in.secret_key = key;
  in.remember = true;
  auto r = core_->RestoreWith(backupFile_, in);
  ASSERT_TRUE(r) << msg(r);
  EXPECT_EQ(secrets_->Item(account).value_or(""), key);
  std::lock_guard lock(core_->mu());
  EXPECT_TRUE(core_->keyStoredLocked());
}

TEST_F(RestoreTest, LockingDropsThePendingRestore) {
  ASSERT_TRUE(core_->PreviewRestore(backupFile_, pw()));
  core_->Lock();
  EXPECT_EQ(msg(core_->ConfirmRestore()), "Please choose the backup again.");
}

}  // namespace
}  // namespace elvarin::app::testing
