// The vault opened from a backup taking in the vault it replaces, on a computer that syncs.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/sync/sync.h"
#include "app/testing/core_fixture.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {
namespace {

struct Seen {
  std::string vault, title, password;
  bool trashed = false;
  bool operator==(const Seen&) const = default;
};

// Every login by title (older copies too), with where it lies.
std::map<std::string, Seen> Logins(vault::Unlocked& v) {
  std::map<std::string, Seen> out;
  for (const auto& info : vault::Vaults(v)) {
    for (const auto& e : info.data->entries) out[e.title] = {info.name, e.title, e.password, false};
    for (const auto& t : info.data->trash) out[t.entry.title] = {info.name, t.entry.title, t.entry.password, true};
  }
  return out;
}

class MergeRestoredTest : public app::testing::CoreTest {
 protected:
  vault::Unlocked clone() {
    std::lock_guard l(core_->mu());
    return core_->vaultLocked()->Clone();
  }
};

// What the backup holds and what changed since, in every way a login or a vault can: the newer
// state stays, what was deleted since comes back, the backup's other version is an older copy.
TEST_F(MergeRestoredTest, KeepsTheNewerAndBringsBackWhatWasDeleted) {
  createVault();
  addLogin("Kept", {}, "me", "pw-kept");
  const std::string changed = addLogin("Changed", {}, "me", "pw-changed");
  const std::string trashed = addLogin("Trashed", {}, "me", "pw-trashed");
  const std::string trashedChanged = addLogin("Trashed and changed", {}, "me", "pw-tc");
  const std::string gone = addLogin("Gone", {}, "me", "pw-gone");
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work.has_value());
  addLogin("Wiki", {}, "me", "pw-wiki", "", *work);
  vault::Unlocked backup = clone();

  EntryInput edit;
  edit.id = changed;
  edit.title = "Changed";
  edit.username = "me";
  edit.password = "pw-changed-2";
  ASSERT_TRUE(core_->SaveEntry(edit).has_value());
  edit.id = trashedChanged;
  edit.title = "Trashed and changed";
  edit.password = "pw-tc-2";
  ASSERT_TRUE(core_->SaveEntry(edit).has_value());
  ASSERT_TRUE(core_->TrashEntry(gone).has_value());
  ASSERT_TRUE(core_->EmptyTrash().status.has_value());
  ASSERT_TRUE(core_->TrashEntry(trashedChanged).has_value());
  ASSERT_TRUE(core_->TrashEntry(trashed).has_value());
  addLogin("New", {}, "me", "pw-new");
  auto later = core_->CreateVault("Later");
  ASSERT_TRUE(later.has_value());
  addLogin("Late", {}, "me", "pw-late", "", *later);
  ASSERT_TRUE(core_->DeleteVault(*work).status.has_value());
  vault::Unlocked current = clone();

  ASSERT_TRUE(MergeRestored(backup, current, std::chrono::system_clock::now()).has_value());
  const std::map<std::string, Seen> want = {
      {"Kept", {"My Vault", "Kept", "pw-kept", false}},
      {"Changed", {"My Vault", "Changed", "pw-changed-2", false}},
      {"Changed (older copy)", {"My Vault", "Changed (older copy)", "pw-changed", true}},
      {"Trashed", {"My Vault", "Trashed", "pw-trashed", false}},  // unchanged: back where it was
      {"Trashed and changed", {"My Vault", "Trashed and changed", "pw-tc-2", true}},
      {"Trashed and changed (older copy)", {"My Vault", "Trashed and changed (older copy)", "pw-tc", true}},
      {"Gone", {"My Vault", "Gone", "pw-gone", false}},
      {"New", {"My Vault", "New", "pw-new", false}},
      {"Late", {"Later", "Late", "pw-late", false}},
      {"Wiki", {"Work", "Wiki", "pw-wiki", false}},  // its vault deleted since: both back
  };
  EXPECT_EQ(Logins(backup), want);
  auto names = [](vault::Unlocked& v) {
    std::vector<std::string> out;
    for (const auto& info : vault::Vaults(v)) out.push_back(info.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(backup), (std::vector<std::string>{"Later", "My Vault", "Work"}));
  // The vault made since keeps its key; the merged vault saves and reads back.
  auto key = current.VaultKey(*later);
  ASSERT_TRUE(key.has_value());
  auto merged = backup.VaultKey(*later);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(std::equal(key->span().begin(), key->span().end(), merged->span().begin(), merged->span().end()));
  auto bytes = backup.Bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(backup.CheckBytes(*bytes).has_value());

  // Taking in the same vault again (the same backup restored twice) makes no second copy.
  vault::Unlocked again = backup.Clone();
  ASSERT_TRUE(MergeRestored(again, backup, std::chrono::system_clock::now()).has_value());
  EXPECT_EQ(Logins(again), want);
}

}  // namespace
}  // namespace elvarin::app::sync
