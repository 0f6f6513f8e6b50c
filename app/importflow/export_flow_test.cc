// Another manager's export through the core's operations: inspect, commit into one vault or one
// vault per group, and the vault file read back with the vault reader.
#include <gtest/gtest.h>

#include "app/importflow/importflow.h"
#include "app/testing/core_fixture.h"
#include "core/internal/hashflood/hashflood.h"
#include "core/pmimport/test_zip.h"
#include "core/vault/unlocked.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

using importflow::ExportCommitInput;
using testing::CoreTest;
using testing::kPassword;
using testing::msg;

// Gives the path of a test export in the source tree. Those files are only read; what the tests
// write themselves goes into dir_.
std::string exportFixture(const std::string& name) {
  return (elvarin::testing::SourceDir() / "core/pmimport/testdata" / name).string();
}

// Each test starts with an open vault that holds only the empty main vault, named "My Vault" with
// the id "default". Tests drive the core's operations and then check the result twice over where
// it matters: in memory through vaultSizes and on disk through readBack.
class ExportFlowTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
  }

  // Opens the vault file as it is on disk, with the password and the secret key, so what the
  // caller checks is what a commit saved and not what the core holds in memory.
  vault::Unlocked readBack() {
    std::optional<vault::SecretKey> key;
    {
      // The key is copied out in a scope of its own, so the core's lock is released before the
      // file is read and opened.
      std::lock_guard lock(core_->mu());
      key = core_->vaultLocked()->SecretKey();
    }
    vault::Credentials creds(kPassword);
    creds.secret_key = std::move(key);
    auto v = vault::Unlocked::OpenWith(AsBytes(readVaultFile()), creds);
    EXPECT_TRUE(v) << msg(v);
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded by
    // the EXPECT above and an empty vault is returned.
    return v ? std::move(*v) : vault::Unlocked();
  }

  // A Bitwarden export of logins, each {title, folder} (a folder per distinct name).
  std::string bitwarden(const std::string& name, const std::vector<std::pair<std::string, std::string>>& items) {
    // Two passes: the first gives each folder an id, the second writes the items that refer to
    // those ids. For {a, Home}, {b, Other}, {c, ""} the folders are f0 and f1, and the third item
    // gets a null folderId. Names are pasted into the JSON without escaping, so they must hold no
    // quote, backslash or ASCII control character.
    std::string folders, list;
    std::map<std::string, std::string> ids;
    for (const auto& [title, folder] : items) {
      // Folders are told apart byte by byte: "Work" and "WORK" become two folders here, which
      // leaves it to the import to join them.
      if (folder.empty() || ids.contains(folder)) continue;
      std::string id = "f" + std::to_string(ids.size());
      ids[folder] = id;
      folders += std::string(folders.empty() ? "" : ",") + R"({"id":")" + id + R"(","name":")" + folder + R"("})";
    }
    for (const auto& [title, folder] : items) {
      list += std::string(list.empty() ? "" : ",") + R"({"type":1,"name":")" + title + R"(","folderId":)" +
              (folder.empty() ? std::string("null") : "\"" + ids[folder] + "\"") +
              R"(,"login":{"username":"u","password":"p","uris":[{"uri":"https://)" + title + R"(.example"}]}})";
    }
    auto p = dir_ / name;
    elvarin::testing::WriteFile(p, R"({"encrypted":false,"folders":[)" + folders + R"(],"items":[)" + list + "]}");
    return p.string();
  }

  // Lists each vault's name and number of entries from the core's memory, in the order of the
  // vaults. The names are copied, so the result can be used after the lock is released.
  std::vector<std::pair<std::string, std::size_t>> vaultSizes() {
    std::lock_guard lock(core_->mu());
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& v : vault::Vaults(*core_->vaultLocked())) out.emplace_back(v.name, v.data->entries.size());
    return out;
  }
};

TEST_F(ExportFlowTest, BitwardenByFolderFromInspectToTheVaultFile) {
  auto work = core_->CreateVault("work");
  ASSERT_TRUE(work) << msg(work);
  addLogin("GitHub (me)", {"https://www.github.com"}, "octo@example.org", "correct horse");

  const auto path = exportFixture("bitwarden_folders.json");
  auto in = core_->InspectExport(path);
  ASSERT_TRUE(in) << msg(in);
  EXPECT_EQ(in->file_name, "bitwarden_folders.json");
  EXPECT_EQ(in->folder, (elvarin::testing::SourceDir() / "core/pmimport/testdata").string());
  EXPECT_EQ(in->source, "Bitwarden");
  EXPECT_EQ(in->format, "Bitwarden export (.json)");
  EXPECT_EQ(in->logins, 3);
  EXPECT_EQ(in->notes, 1);
  EXPECT_EQ(in->with_totp, 1);
  // Four items of other types, one in the Trash and one that is empty make 6, and the three
  // reasons below add up to the same number.
  EXPECT_EQ(in->skipped, 6);
  EXPECT_EQ(in->skip_reasons,
            (std::vector<std::string>{
                "Elvarin keeps only logins and notes, so 1 payment card, 1 identity, 1 SSH key and 1 other item were "
                "left out.",
                "1 item was left out because it’s in the Trash.", "1 item was left out because it’s empty."}));
  EXPECT_EQ(in->group_word, "folder");
  ASSERT_EQ(in->groups.size(), 2u);
  EXPECT_EQ(in->groups[0].name, "Home and family");
  EXPECT_EQ(in->groups[0].vault_id, "");
  EXPECT_EQ(in->groups[1].name, "Work");
  EXPECT_EQ(in->groups[1].vault_id, *work);  // a vault of that name, in another case
  EXPECT_EQ(in->groups[1].vault, "work");
  // Of the 4 items that can be imported (3 logins and 1 note), 2 have no folder, which leaves one
  // for each of the two groups.
  EXPECT_EQ(in->ungrouped, 2);
  ASSERT_EQ(in->duplicate_count, 1);
  ASSERT_EQ(in->duplicates.size(), 1u);
  EXPECT_EQ(in->duplicates[0].title, "GitHub");
  EXPECT_EQ(in->duplicates[0].website, "github.com");
  EXPECT_EQ(in->duplicates[0].username, "octo@example.org");
  EXPECT_EQ(in->duplicates[0].existing, "GitHub (me)");
  EXPECT_EQ(in->duplicates[0].vault, "My Vault");
  EXPECT_TRUE(in->duplicates[0].same_password);

  // Read right before the commit, so that whatever the setup added to the counter is left out of
  // the comparison.
  const int notesBefore = sync_->notes.load();
  // The three values are the vault id, by_group and skip_duplicates: here the main vault for items
  // without a group, one vault per group, and duplicates left out.
  auto done = core_->ImportExportCommit({"", true, true});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(sync_->notes.load(), notesBefore + 1);  // one save, new vaults and all
  EXPECT_EQ(done->imported, 3);
  EXPECT_EQ(done->skipped_duplicates, 1);
  EXPECT_EQ(done->file_name, "bitwarden_folders.json");
  // The existing vault "work" is not listed: its one item was the GitHub duplicate, so nothing
  // went into it. The counts 1 and 2 below add up to the 3 imported.
  ASSERT_EQ(done->vaults.size(), 2u);
  EXPECT_EQ(done->vaults[0].name, "Home and family");
  EXPECT_TRUE(done->vaults[0].is_new);
  EXPECT_EQ(done->vaults[0].count, 1);
  EXPECT_EQ(done->vaults[1].id, "default");
  EXPECT_EQ(done->vaults[1].name, "My Vault");
  EXPECT_EQ(done->vaults[1].count, 2);
  EXPECT_FALSE(done->vaults[1].is_new);
  // The new vault's id and the folder differ from run to run, so they are taken from the result.
  // The folder is pasted in as it is, so this comparison holds for a source path that needs no
  // JSON escaping.
  EXPECT_EQ(importflow::MarshalJSON(*done),
            R"({"imported":3,"skipped_duplicates":1,"vaults":[{"id":")" + done->vaults[0].id +
                R"(","name":"Home and family","count":1,"new":true},{"id":"default","name":"My Vault","count":2,)"
                R"("new":false}],"file_name":"bitwarden_folders.json","folder":")" +
                done->folder + R"("})");

  auto v = readBack();
  auto home = vault::Vault(v, done->vaults[0].id);
  ASSERT_TRUE(home);
  ASSERT_EQ(home->data->entries.size(), 1u);
  EXPECT_EQ(home->data->entries[0].title, "Wi-Fi at home");
  EXPECT_EQ(home->data->entries[0].notes, "Network: Castle\nKey: drawbridge");
  // The entries of the main vault are reached directly, those of another vault through its id.
  // Index 0 is the login added before the import, so the imported ones start at 1.
  const auto& main = v.data().entries;
  ASSERT_EQ(main.size(), 3u);
  EXPECT_EQ(main[1].title, "Bank");
  EXPECT_EQ(main[2].title, "Shop");
  EXPECT_EQ(main[2].created, "2026-03-01T09:05:07Z");
  // The import is over.
  EXPECT_EQ(msg(core_->ImportExportCommit({})), "Nothing to import. Please start again.");
}

TEST_F(ExportFlowTest, GitHubFieldsBecomeNotesLines) {
  ASSERT_TRUE(core_->InspectExport(exportFixture("bitwarden_folders.json")));
  // The default input means the main vault, no vaults per group and no check for duplicates, so
  // all 4 items land in one vault.
  auto done = core_->ImportExportCommit({});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 4);
  auto v = readBack();
  const auto& gh = v.data().entries[0];
  EXPECT_EQ(gh.title, "GitHub");
  EXPECT_EQ(gh.username, "octo@example.org");
  // The addresses are kept as the export has them, path included; they are not cut down to a host
  // like the website shown for a duplicate.
  EXPECT_EQ(gh.websites, (std::vector<std::string>{"https://github.com/login", "gist.github.com"}));
  // What has no field of its own in an entry is added to the notes, one line each, after the
  // item's own notes. A custom field without a name gets a label in words, so that its line is not
  // lost.
  EXPECT_EQ(gh.notes,
            "Recovery codes are in the safe.\nOne-time code key (TOTP): "
            "otpauth://totp/GitHub:octo?secret=JBFHX9CSUMMI2IFV\nPIN: 4321\nActive: No\nCustom field: no name given");
}

TEST_F(ExportFlowTest, OnePasswordArchiveIntoOneVaultPerVault) {
  // The archive is put together here from plain test data. One member is stored and the other
  // deflated, so reading it goes through both ways of packing.
  auto p = dir_ / "1PasswordExport.1pux";
  elvarin::testing::WriteFile(
      p, pmimport::testing::zipBytes(
             {pmimport::testing::stored("export.attributes", R"({"version":3})"),
              pmimport::testing::deflated("export.data", elvarin::testing::ReadFile(exportFixture("onepassword_export.data")))}));
  auto in = core_->InspectExport(p.string());
  ASSERT_TRUE(in) << msg(in);
  EXPECT_EQ(in->source, "1Password");
  EXPECT_EQ(in->format, "1Password export (.1pux)");
  EXPECT_EQ(in->group_word, "vault");
  EXPECT_EQ(in->logins, 4);
  EXPECT_EQ(in->notes, 1);
  EXPECT_EQ(in->skip_reasons,
            (std::vector<std::string>{
                "Elvarin keeps only logins and notes, so 1 payment card, 1 SSH key and 1 other item were left out.",
                "1 item was left out because it’s in 1Password’s Archive.",
                "1 item was left out because it’s in the Trash."}));
  // Nothing is skipped as a duplicate, so the 4 logins and 1 note all arrive: 4 in "Personal" and
  // the remaining one in "Shared". The main vault gets nothing and is not listed.
  auto done = core_->ImportExportCommit({"", true, false});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 5);
  ASSERT_EQ(done->vaults.size(), 2u);
  EXPECT_EQ(done->vaults[0].name, "Personal");
  EXPECT_EQ(done->vaults[0].count, 4);
  EXPECT_EQ(done->vaults[1].name, "Shared");
  auto v = readBack();
  auto personal = vault::Vault(v, done->vaults[0].id);
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->data->entries[0].username, "ann");
  EXPECT_EQ(personal->data->entries[0].password, "hunter2");
  EXPECT_EQ(personal->data->entries[2].title, "Database server");
}

TEST_F(ExportFlowTest, GroupsMatchVaultsIgnoringCaseAndForm) {
  // Seven items end up in four vaults: "Personal" goes into this existing vault (1), "Work" and
  // "WORK" share a new one (2), the two spellings of the café share another (2), and the item
  // without a folder joins "My vault" in the main vault (2).
  auto personal = core_->CreateVault("personal");
  ASSERT_TRUE(personal);
  // "Cafe\u0301" and "CAFÉ" are one name once composed and folded.
  const auto path = bitwarden("groups.json", {{"a", "Personal"}, {"b", "Work"}, {"c", "WORK"}, {"d", "Cafe\xCC\x81"},
                                              {"e", "CAF\xC3\x89"}, {"f", ""}, {"g", "My vault"}});
  auto in = core_->InspectExport(path);
  ASSERT_TRUE(in) << msg(in);
  auto done = core_->ImportExportCommit({"", true, false});
  ASSERT_TRUE(done) << msg(done);
  ASSERT_EQ(done->vaults.size(), 4u);
  EXPECT_EQ(done->vaults[0].id, *personal);
  EXPECT_FALSE(done->vaults[0].is_new);
  EXPECT_EQ(done->vaults[1].name, "Work");  // named after the group met first, holding both
  EXPECT_EQ(done->vaults[1].count, 2);
  EXPECT_TRUE(done->vaults[1].is_new);
  // The result names the vault as the export spells it, with a separate accent, while the vault
  // itself is stored under the composed form, as the sizes below show.
  EXPECT_EQ(done->vaults[2].name, "Cafe\xCC\x81");
  EXPECT_EQ(done->vaults[2].count, 2);
  EXPECT_EQ(done->vaults[3].id, "default");  // the ungrouped item and the group named like the main vault
  EXPECT_EQ(done->vaults[3].count, 2);
  EXPECT_EQ(vaultSizes(), (std::vector<std::pair<std::string, std::size_t>>{
                              {"My Vault", 2}, {"personal", 1}, {"Work", 2}, {"Caf\xC3\xA9", 2}}));
}

TEST_F(ExportFlowTest, WithoutGroupsEverythingGoesIntoTheChosenVault) {
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", "Home"}, {"b", "Other"}, {"c", ""}})));
  // With by_group off the folders play no part: two items with different folders and one without
  // all go to the given id, and no vault is made.
  auto done = core_->ImportExportCommit({*work, false, false});
  ASSERT_TRUE(done) << msg(done);
  ASSERT_EQ(done->vaults.size(), 1u);
  EXPECT_EQ(done->vaults[0].id, *work);
  EXPECT_EQ(done->vaults[0].count, 3);
  EXPECT_EQ(vaultSizes(), (std::vector<std::pair<std::string, std::size_t>>{{"My Vault", 0}, {"Work", 3}}));
}

TEST_F(ExportFlowTest, AGroupNameNoVaultCanHaveGoesIntoTheChosenVault) {
  // A control character that the group cleaning keeps and a vault name may not hold.
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", "Team\xC2\x81X"}, {"b", "Fine"}})));
  // The item from "Team" plus U+0081 falls back to the vault given by the id, here the main one,
  // and the import goes on. Only "Fine" becomes a new vault.
  auto done = core_->ImportExportCommit({"", true, false});
  ASSERT_TRUE(done) << msg(done);
  ASSERT_EQ(done->vaults.size(), 2u);
  EXPECT_EQ(done->vaults[0].id, "default");
  EXPECT_EQ(done->vaults[1].name, "Fine");
  EXPECT_TRUE(done->vaults[1].is_new);
}

TEST_F(ExportFlowTest, AGoneVaultKeepsTheExportForAnotherTry) {
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", ""}})));
  // The vault goes away between inspection and commit, so the id chosen by the user is no longer
  // valid when the commit looks it up.
  ASSERT_TRUE(core_->DeleteVault(*work).status);
  EXPECT_EQ(msg(core_->ImportExportCommit({*work, false, false})), "That vault no longer exists.");
  // No second inspection is needed, because the refused commit put the export back. This one
  // succeeds and uses it up, which the last line confirms.
  auto done = core_->ImportExportCommit({"default", false, false});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 1);
  EXPECT_EQ(msg(core_->ImportExportCommit({})), "Nothing to import. Please start again.");
}

TEST_F(ExportFlowTest, DuplicatesAreFoundAgainAtCommit) {
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", ""}, {"b", ""}})));
  addLogin("B", {"b.example"}, "u", "other");  // after the inspection
  // The commit compares with the vault as it is now and does not rely on what the inspection
  // found. Item "b" matches the new login by site and username although the title's case and the
  // password differ, so only "a" is imported.
  auto done = core_->ImportExportCommit({"", false, true});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 1);
  EXPECT_EQ(done->skipped_duplicates, 1);
}

TEST_F(ExportFlowTest, DescribesAtMost200Duplicates) {
  std::vector<std::pair<std::string, std::string>> items;
  // The 250 logins are put in through one edit. They have no password while the export's logins
  // have "p", so each is a duplicate whose same_password is false.
  ASSERT_TRUE(core_->withVault([&](vault::Unlocked& v) -> Status {
    for (int i = 0; i < 250; ++i) {
      vault::Entry e;
      e.id = mapping::NewUUID();
      e.title = "s" + std::to_string(i);
      e.websites = {"s" + std::to_string(i) + ".example"};
      e.username = "u";
      v.data().entries.push_back(std::move(e));
      items.emplace_back("s" + std::to_string(i), "");
    }
    return Ok();
  }));
  // One item without a counterpart, so the exact count must come to 250 out of 251 items, while
  // the list of duplicates stops at 200.
  items.emplace_back("fresh", "");
  auto in = core_->InspectExport(bitwarden("many.json", items));
  ASSERT_TRUE(in) << msg(in);
  EXPECT_EQ(in->duplicate_count, 250);
  EXPECT_EQ(in->duplicates.size(), 200u);
  EXPECT_FALSE(in->duplicates[0].same_password);
}

TEST_F(ExportFlowTest, AnExportOfOnlySkippedItems) {
  auto p = dir_ / "cards.json";
  // The third item has no name, but it is counted by its type as a payment card and not as an
  // empty item.
  elvarin::testing::WriteFile(p, R"({"items":[{"type":3,"name":"Visa"},{"type":4,"name":"Me"},{"type":3}]})");
  auto in = core_->InspectExport(p.string());
  ASSERT_TRUE(in) << msg(in);
  EXPECT_EQ(in->logins, 0);
  EXPECT_EQ(in->notes, 0);
  EXPECT_TRUE(in->groups.empty());
  EXPECT_EQ(in->skip_reasons, std::vector<std::string>{
                                  "Elvarin keeps only logins and notes, so 2 payment cards and 1 identity were left out."});
  // The second raw string needs the delimiter j because its text contains a closing parenthesis
  // followed by a quote, in "(.json)", which would end a plain raw string too early.
  EXPECT_EQ(importflow::MarshalJSON(*in),
            R"({"file_name":"cards.json","folder":")" + dir_.string() +
                R"j(","source":"Bitwarden","format":"Bitwarden export (.json)","logins":0,"notes":0,"with_totp":0,)j"
                R"("skipped":3,"skip_reasons":["Elvarin keeps only logins and notes, so 2 payment cards and 1 )"
                R"(identity were left out."],"group_word":"folder","groups":[],"ungrouped":0,"duplicate_count":0,)"
                R"("duplicates":[]})");
  // An export with nothing to import can still be committed: the answer is a success with no
  // logins and no vaults, not an error.
  auto done = core_->ImportExportCommit({});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 0);
  EXPECT_TRUE(done->vaults.empty());
}

TEST_F(ExportFlowTest, NothingIsReadWhileLocked) {
  core_->Lock();
  // The file does not exist, and that is never found out.
  EXPECT_EQ(msg(core_->InspectExport((dir_ / "missing.json").string())), "Unlock your vault before importing.");
  // The same path now gives a "not found" error, which shows that the check for an open vault
  // comes before any attempt to read the file.
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_EQ(pmimport::ExportErrorKindOf(core_->InspectExport((dir_ / "missing.json").string()).error()),
            pmimport::kErrNotFound);
}

TEST_F(ExportFlowTest, AFailedInspectionKeepsTheEarlierExport) {
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", ""}})));
  auto enc = core_->InspectExport(exportFixture("bitwarden_encrypted.json"));
  ASSERT_FALSE(enc);
  EXPECT_EQ(pmimport::ExportErrorKindOf(enc.error()), pmimport::kErrBitwardenEncrypted);
  // The encrypted file was refused before it could replace what was pending, so this commit still
  // imports the one item of g.json.
  auto done = core_->ImportExportCommit({});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 1);
}

TEST_F(ExportFlowTest, CancelAndLockDropTheExport) {
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", ""}})));
  core_->CancelPending();
  EXPECT_EQ(msg(core_->ImportExportCommit({})), "Nothing to import. Please start again.");
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", ""}})));
  core_->Lock();
  // Unlocking again does not bring the export back. It also makes sure that the commit below is
  // answered for the missing export and not for a locked vault.
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  EXPECT_EQ(msg(core_->ImportExportCommit({})), "Nothing to import. Please start again.");
}

TEST_F(ExportFlowTest, ByGroupMakesAtMostAHundredVaults) {
  std::vector<std::pair<std::string, std::string>> items;
  // One group more than the limit of 100, none of which has a vault yet.
  for (int i = 0; i < 101; ++i) items.emplace_back("s" + std::to_string(i), "Group " + std::to_string(i));
  ASSERT_TRUE(core_->InspectExport(bitwarden("many.json", items)));
  EXPECT_EQ(msg(core_->ImportExportCommit({"", true, false})),
            "Importing each folder into a vault of its own would make 101 new vaults, but Elvarin makes at most 100 "
            "at once. Please choose one vault to import everything into instead.");
  // The new vaults are counted before any is made, so a refusal leaves only the main vault and not
  // the first hundred.
  EXPECT_EQ(vaultSizes().size(), 1u);
  // Still pending: into one vault it goes.
  auto one = core_->ImportExportCommit({"", false, false});
  ASSERT_TRUE(one) << msg(one);
  EXPECT_EQ(one->imported, 101);

  // A group that a vault is named after already needs no new one.
  ASSERT_TRUE(core_->CreateVault("Group 0"));
  ASSERT_TRUE(core_->InspectExport(bitwarden("many.json", items)));
  // The limit applies to new vaults, not to groups: 101 groups less the existing "Group 0" need
  // exactly 100, which is still allowed. The result lists all 101 vaults that got an item, and the
  // main vault makes 102 in all.
  auto byGroup = core_->ImportExportCommit({"", true, false});
  ASSERT_TRUE(byGroup) << msg(byGroup);
  EXPECT_EQ(byGroup->vaults.size(), 101u);
  EXPECT_EQ(vaultSizes().size(), 102u);
}

// Folder names that all share one value of the standard string hash are counted apart, and the
// lookups by group text put none of them through that hash.
TEST_F(ExportFlowTest, GroupLookupsCannotBeFlooded) {
  // The alphabet has no quote or backslash, since bitwarden() pastes names into JSON unescaped,
  // and no capital letters, which folding the case would change and so break the collisions.
  std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz!#$%()*+,-.:;?@[]^_{|}~";
  const auto groups = hashflood::Colliding(150, alphabet);
  std::vector<std::pair<std::string, std::string>> items;
  for (std::size_t i = 0; i < groups.size(); ++i) items.emplace_back("s" + std::to_string(i), groups[i]);
  ASSERT_TRUE(core_->InspectExport(bitwarden("flood.json", items)));
  // Reset after the inspection, so that the zero below is about the commit alone.
  hashflood::ResetFloodHashes();
  EXPECT_EQ(msg(core_->ImportExportCommit({"", true, false})),
            "Importing each folder into a vault of its own would make 150 new vaults, but Elvarin makes at most 100 "
            "at once. Please choose one vault to import everything into instead.");
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
}

TEST_F(ExportFlowTest, AFailedSaveTakesBackTheNewVaultsAndKeepsTheExport) {
  ASSERT_TRUE(core_->InspectExport(bitwarden("g.json", {{"a", "New one"}, {"b", ""}})));
  // The bytes of the file are kept to show that a failed commit leaves it exactly as it was. The
  // sizes checked afterwards show the same for memory, where "New one" must not stay behind.
  const std::string before = readVaultFile();
  breakSaves();
  EXPECT_FALSE(core_->ImportExportCommit({"", true, false}));
  mendSaves();
  EXPECT_EQ(readVaultFile(), before);
  EXPECT_EQ(vaultSizes(), (std::vector<std::pair<std::string, std::size_t>>{{"My Vault", 0}}));
  // The same pending export is committed once saves work again: "a" goes into the new vault and
  // "b", which has no folder, into the main one.
  auto done = core_->ImportExportCommit({"", true, false});
  ASSERT_TRUE(done) << msg(done);
  EXPECT_EQ(done->imported, 2);
  EXPECT_EQ(vaultSizes(), (std::vector<std::pair<std::string, std::size_t>>{{"My Vault", 1}, {"New one", 1}}));
}

TEST(FolderOf, IsThePathWithoutItsLastElement) {
  // Both kinds of separator are understood on every platform. The last two cases are the ones
  // where simply cutting at the separator would fail: a bare name has none, and for a file in the
  // root nothing would be left.
  EXPECT_EQ(importflow::FolderOf("/home/ann/Downloads/export.json"), "/home/ann/Downloads");
  EXPECT_EQ(importflow::FolderOf("C:\\Users\\Ann\\export.csv"), "C:\\Users\\Ann");
  EXPECT_EQ(importflow::FolderOf("export.csv"), ".");
  EXPECT_EQ(importflow::FolderOf("/export.csv"), "/");
}

}  // namespace
}  // namespace elvarin::app
