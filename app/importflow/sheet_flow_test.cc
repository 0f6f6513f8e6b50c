// The spreadsheet import through the core's operations, from files made by real programs to the
// vault file read back with the vault reader.
#include <gtest/gtest.h>

#include <thread>

#include "app/importflow/importflow.h"
#include "app/testing/core_fixture.h"
#include "core/vault/unlocked.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

using importflow::InspectResult;
using testing::CoreTest;
using testing::kPassword;
using testing::msg;

// Joins the file name to the source tree's testdata folder, so these inputs are found whatever
// directory the test runs from.
std::string fixture(const std::string& name) {
  return (elvarin::testing::SourceDir() / "app/importflow/testdata" / name).string();
}
// These workbooks sit at a fixed absolute path outside the source tree, so a test using them needs
// that folder on the machine.
std::string office(const std::string& name) { return "/work/shared/data/office/" + name; }

// Flattens a mapping to its fields in column order, so a single comparison pins the whole mapping
// and a failure prints it in full.
std::vector<std::string> fieldsOf(const mapping::SheetMapping& m) {
  std::vector<std::string> out;
  for (const auto& c : m.columns) out.push_back(c.field);
  return out;
}

// Collects the index each candidate carries, not its place in the list, because that index is what
// ImportCommit uses to pick the kept logins.
std::vector<std::int64_t> selected(const std::vector<mapping::ImportCandidate>& list) {
  std::vector<std::int64_t> out;
  for (const auto& c : list) {
    if (c.selected) out.push_back(c.index);
  }
  return out;
}

// Each test starts with an open vault, since InspectFile and ImportReview refuse without one. The
// helpers write input files, run the steps up to the review, and read the saved vault back.
class SheetFlowTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
  }

  // The vault file as another program would read it: opened with the master password and the
  // Secret Key, not through the core.
  vault::Unlocked readBack() {
    std::optional<vault::SecretKey> key;
    {
      // The lock covers only taking the key. Reading the file and opening it, which derives a key
      // from the password, need nothing from the core.
      std::lock_guard lock(core_->mu());
      key = core_->vaultLocked()->SecretKey();
    }
    std::string file = readVaultFile();
    vault::Credentials creds(kPassword);
    creds.secret_key = std::move(key);
    auto v = vault::Unlocked::OpenWith(AsBytes(file), creds);
    EXPECT_TRUE(v) << msg(v);
    // After a failed open the expectation is already recorded, and an empty vault goes back so
    // that callers have an object to check instead of an error to dereference.
    return v ? std::move(*v) : vault::Unlocked();
  }

  // The name matters: its extension makes InspectFile read the file as CSV, and the part before
  // the extension becomes the sheet's name, as family.csv gives "family".
  std::string csv(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    elvarin::testing::WriteFile(p, text);
    return p.string();
  }

  // Inspect, preview the first sheet and review it with the guessed mapping.
  std::vector<mapping::ImportCandidate> review(const std::string& path, mapping::SheetMapping* used = nullptr) {
    // ASSERT macros work only in functions returning void, so each step here uses EXPECT and
    // returns an empty list on failure. Callers check the list's size before indexing into it.
    auto in = core_->InspectFile(path, std::nullopt);
    EXPECT_TRUE(in) << msg(in);
    if (!in) return {};
    auto pv = core_->Preview(in->sheets.at(0), std::nullopt, {});
    EXPECT_TRUE(pv) << msg(pv);
    if (!pv) return {};
    if (used) *used = pv->mapping;
    // Besides returning the candidates, this leaves the logins in the pending import, which is
    // what a following ImportCommit reads.
    auto rv = core_->ImportReview(pv->mapping);
    EXPECT_TRUE(rv) << msg(rv);
    return rv ? *rv : std::vector<mapping::ImportCandidate>{};
  }
};

TEST_F(SheetFlowTest, KeePassXCExportFromInspectToTheVaultFile) {
  // Planted so that the export's "Bank" row meets a login already in the vault and is reported as
  // its duplicate.
  addLogin("Bank (old)", {"bank.example"}, "ann1984", "old");
  const auto path = fixture("keepassxc.csv");
  auto in = core_->InspectFile(path, std::nullopt);
  ASSERT_TRUE(in) << msg(in);
  EXPECT_EQ(in->kind.kind, "unknown");
  EXPECT_EQ(in->sheets, std::vector<std::string>{"keepassxc"});
  EXPECT_EQ(in->file_name, "keepassxc.csv");
  EXPECT_FALSE(in->needs_password);

  auto pv = core_->Preview("keepassxc", std::nullopt, {});
  ASSERT_TRUE(pv) << msg(pv);
  EXPECT_EQ(pv->header_row, 0);
  // Rows count from zero: the header is row 0 and the six logins are rows 1 to 6.
  EXPECT_EQ(pv->max_row, 6);
  EXPECT_EQ(fieldsOf(pv->mapping), (std::vector<std::string>{"extra", "title", "username", "password", "website",
                                                             "notes", "extra", "extra", "extra", "extra"}));
  EXPECT_EQ(pv->headers[4].letter, "E");
  EXPECT_EQ(pv->headers[4].header, "URL");
  // The total counts every login the mapping yields, while the rows are cut off at kPreviewRows.
  // Six is within that limit, so both show the same number here.
  EXPECT_EQ(pv->total, 6);
  EXPECT_FALSE(pv->mapping_error);
  ASSERT_EQ(pv->rows.size(), 6u);
  EXPECT_EQ(pv->rows[0].title, "Router");
  EXPECT_EQ(pv->rows[1].password, "");  // no password yet

  // Only the columns a person would keep: the rest ignored.
  mapping::SheetMapping m = pv->mapping;
  for (auto& c : m.columns) {
    if (c.field == "extra") c.field = "ignore";
  }
  auto rv = core_->ImportReview(m);
  ASSERT_TRUE(rv) << msg(rv);
  ASSERT_EQ(rv->size(), 6u);
  const auto& bank = (*rv)[4];
  EXPECT_EQ(bank.title, "Bank");
  EXPECT_EQ(bank.duplicate_of, "Bank (old)");
  // A duplicate is listed but not preselected. A missing password only warns, so five of the six
  // candidates stay selected.
  EXPECT_FALSE(bank.selected);
  EXPECT_EQ((*rv)[1].warnings, std::vector<std::string>{"No password in this row."});
  EXPECT_EQ((*rv)[0].website, "192.168.1.1");

  // Creating the vault and adding the login may already have notified the sync, so the test
  // compares against the count just before the commit.
  const int notesBefore = sync_->notes.load();
  auto n = core_->ImportCommit(selected(*rv));
  ASSERT_TRUE(n) << msg(n);
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(sync_->notes.load(), notesBefore + 1);  // one save for the whole import

  auto v = readBack();
  const auto& entries = v.data().entries;
  // One planted login plus five imported. Candidates 0, 1, 2, 3 and 5 land at entries 1 to 5,
  // because the duplicate at index 4 is left out.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[1].title, "Router");
  EXPECT_EQ(entries[1].websites, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(entries[4].title, "Build server");
  // Commas and a quote inside a quoted CSV field must reach the vault unchanged.
  EXPECT_EQ(entries[4].password, "pa,ss\"word with, commas");
  EXPECT_EQ(entries[5].title, "Café Ünïcødé");
  EXPECT_EQ(entries[5].password, "ß€✓ unicode");
  // The commit formats the time once, before the edit, so both stamps of an imported entry are
  // equal.
  EXPECT_EQ(entries[5].created, "2026-03-01T09:05:07Z");
  EXPECT_EQ(entries[5].modified, "2026-03-01T09:05:07Z");
  EXPECT_EQ(entries[5].id.size(), 36u);
  EXPECT_NE(entries[5].id, entries[4].id);
  // The commit ends the import.
  EXPECT_EQ(msg(core_->ImportCommit({0})), "Nothing to import. Start again.");
}

// Both formats go into the same vault one after the other, so the second pass meets the logins the
// first one stored.
TEST_F(SheetFlowTest, LibreOfficeWorkbooksAsXlsxAndXls) {
  for (std::string name : {"lo_accounts.xlsx", "lo_accounts.xls"}) {
    SCOPED_TRACE(name);
    mapping::SheetMapping used;
    auto rv = review(fixture(name), &used);
    EXPECT_EQ(fieldsOf(used),
              (std::vector<std::string>{"title", "website", "username", "password", "notes", "extra"}));
    ASSERT_EQ(rv.size(), 6u);
    EXPECT_EQ(rv[2].title, "Shop, online");
    EXPECT_EQ(rv[4].title, "no-name.example.net");  // no name: the website's host
    if (name.ends_with(".xlsx")) {
      EXPECT_EQ(rv[5].warnings, std::vector<std::string>{"No password in this row."});
      EXPECT_EQ(rv[3].warnings, std::vector<std::string>{});
    } else {
      // The second time round the logins are in the vault already.
      EXPECT_EQ(rv[3].warnings, std::vector<std::string>{"Looks like a login already in your vault."});
      EXPECT_FALSE(rv[3].selected);
    }
    // The indexes are given by hand, so in the .xls pass candidate 3 is committed although the
    // review left it unselected. The selection is a suggestion that the commit does not enforce.
    auto n = core_->ImportCommit({0, 2, 3});
    ASSERT_TRUE(n) << msg(n);
  }
  auto v = readBack();
  const auto& e = v.data().entries;
  // Three logins from each pass. Entries 0 to 2 are candidates 0, 2 and 3 of the .xlsx, and entry
  // 3 is candidate 0 of the .xls.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].title, "Electricity");
  EXPECT_EQ(e[0].notes, "Paid monthly\nSecurity question: Mother's maiden name");
  EXPECT_EQ(e[1].password, "p@ss,w\"rd");
  EXPECT_EQ(e[1].notes, "Two lines\nin one cell");
  EXPECT_EQ(e[2].password, "   spaced   ");  // a password keeps its spaces
  EXPECT_EQ(e[3].title, "Electricity");  // the .xls gave the same logins
}

TEST_F(SheetFlowTest, ExcelFiles) {
  // A workbook Excel encrypted with a password.
  auto none = core_->InspectFile(office("example_password.xlsx"), std::nullopt);
  // With no password given, the inspection returns as soon as it detects the encrypted kind. The
  // workbook is not parsed, so there are no sheet names and no protection details, and the slot
  // stays empty.
  ASSERT_TRUE(none) << msg(none);
  EXPECT_TRUE(none->needs_password);
  EXPECT_TRUE(none->encrypted);
  EXPECT_TRUE(none->sheets.empty());
  EXPECT_FALSE(none->protection);
  EXPECT_EQ(none->kind.kind, "encrypted_xlsx");
  EXPECT_EQ(msg(core_->Preview("Sheet1", std::nullopt, {})), "Choose a file first.");  // nothing kept

  auto wrong = core_->InspectFile(office("example_password.xlsx"), std::string());
  ASSERT_FALSE(wrong);  // the empty text is tried as a password
  EXPECT_EQ(sheet::ErrorNumberOf(wrong.error()), sheet::kErrWrongPassword);

  auto open = core_->InspectFile(office("example_password.xlsx"), std::string("Password1234_"));
  ASSERT_TRUE(open) << msg(open);
  EXPECT_FALSE(open->needs_password);
  EXPECT_TRUE(open->encrypted);
  EXPECT_FALSE(open->sheets.empty());
  EXPECT_TRUE(open->protection);
  EXPECT_TRUE(core_->Preview(open->sheets[0], std::nullopt, {}));

  // A successful inspection replaces the pending workbook, so from here on the slot holds this
  // one.
  auto xls = core_->InspectFile(office("plain.xls"), std::nullopt);
  ASSERT_TRUE(xls) << msg(xls);
  EXPECT_EQ(xls->kind.kind, "xls");
  EXPECT_FALSE(xls->encrypted);
  // Parsing fails before InspectFile reaches the slot, which is why the earlier workbook survives.
  // The check asks only for a numbered sheet error and leaves open which one.
  auto refused = core_->InspectFile(office("rc4cryptoapi_password.xls"), std::string("Password1234_"));
  ASSERT_FALSE(refused);
  EXPECT_GE(sheet::ErrorNumberOf(refused.error()), 0);
  // A failed inspection leaves the earlier import pending.
  EXPECT_TRUE(core_->Preview(xls->sheets[0], std::nullopt, {}));
}

TEST_F(SheetFlowTest, ACSVIsKnownByItsNameInAnyCase) {
  auto in = core_->InspectFile(csv("LOGINS.CSV", "Name,Password\nMail,pw\n"), std::nullopt);
  ASSERT_TRUE(in) << msg(in);
  // Kind detection runs only on files that are not CSV by name, so a CSV reports this fixed kind.
  EXPECT_EQ(in->kind.kind, "unknown");
  // Comparing the whole text pins the order of the keys, and that an empty detail of the kind is
  // left out.
  EXPECT_EQ(importflow::MarshalJSON(*in),
            R"({"kind":{"kind":"unknown"},"needs_password":false,"sheets":["LOGINS"],"protection":)"
            R"({"workbook_structure":false,"protected_sheet_parts":0,"modify_password":false},"encrypted":false,)"
            R"("file_name":"LOGINS.CSV"})");
}

TEST_F(SheetFlowTest, NothingIsKeptOrReviewedWhileLocked) {
  const auto path = csv("a.csv", "Name,Password\nMail,pw\n");
  core_->Lock();
  EXPECT_EQ(msg(core_->InspectFile(path, std::nullopt)), "Unlock your vault before importing.");
  {
    std::lock_guard lock(core_->mu());
    EXPECT_FALSE(core_->hasPendingLocked());
  }
  // Preview does not look at the vault, only at the slot, so a locked core gives the message for a
  // missing file.
  EXPECT_EQ(msg(core_->Preview("a", std::nullopt, {})), "Choose a file first.");
  mapping::SheetMapping m{"a", 0, {{0, "Name", "title"}, {1, "Password", "password"}}};
  // ImportReview checks the vault before the slot, so with both empty the answer is about
  // unlocking.
  EXPECT_EQ(msg(core_->ImportReview(m)), "Unlock your vault before importing.");
}

TEST_F(SheetFlowTest, PreviewFindsSheetHeaderRowAndMapping) {
  EXPECT_EQ(msg(core_->Preview("x", std::nullopt, {})), "Choose a file first.");
  std::string text = "Passwords of the family,\n,\nName,Password,Site,Comment\n";
  // The seven logins fill rows 3 to 9, below a title row, an empty row and the header in row 2.
  for (int i = 0; i < 7; ++i) text += "Site " + std::to_string(i) + ",pw" + std::to_string(i) + ",s.example,n\n";
  ASSERT_TRUE(core_->InspectFile(csv("family.csv", text), std::nullopt));

  // Sheet names are matched with their case, so the upper-case name finds nothing.
  auto wrongCase = core_->Preview("FAMILY", std::nullopt, {});
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(sheet::ErrorNumberOf(wrongCase.error()), sheet::kErrNoSuchSheet);

  auto pv = core_->Preview("family", std::nullopt, {});
  ASSERT_TRUE(pv) << msg(pv);
  EXPECT_EQ(pv->header_row, 2);  // the first rows hold at most one filled cell
  EXPECT_EQ(pv->max_row, 9);
  EXPECT_EQ(pv->total, 7);
  EXPECT_EQ(pv->rows.size(), 7u);
  // The last row is still accepted as a header since 9 is not greater than max_row, but no row
  // follows it and the total is 0. Row 10 is the first one refused.
  auto last = core_->Preview("family", 9, {});
  ASSERT_TRUE(last) << msg(last);
  EXPECT_EQ(last->total, 0);
  EXPECT_EQ(msg(core_->Preview("family", 10, {})), "That header row is past the end of the sheet.");

  // The page's field for one column; the other columns keep their guesses.
  auto over = core_->Preview("family", 2, {{2, "Site", "notes"}, {2, "Site", "extra"}, {40, "", "title"}});
  ASSERT_TRUE(over) << msg(over);
  EXPECT_EQ(fieldsOf(over->mapping), (std::vector<std::string>{"title", "password", "notes", "notes"}));
  EXPECT_EQ(over->mapping.columns[2].header, "Site");

  // Two password columns: the preview still shows rows, with the check's sentence.
  auto twice = core_->Preview("family", 2, {{0, "Name", "password"}});
  ASSERT_TRUE(twice) << msg(twice);
  EXPECT_EQ(twice->mapping_error, "Only one column can be used as \"Password\".");
  EXPECT_EQ(twice->rows.size(), 7u);

  // The review ignores every column the page does not name, so it may fail where the preview
  // passed.
  mapping::SheetMapping only{"family", 2, {{1, "Password", "password"}}};
  auto rv = core_->ImportReview(only);
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().message(), "Choose which column holds the name of the account or the website.");
  EXPECT_TRUE(Is(rv.error(), mapping::ErrMapping));

  auto json = importflow::MarshalJSON(*last);
  // Only the start is compared, since the headers that follow come from a data row read as a
  // header.
  EXPECT_EQ(json.substr(0, 60), R"({"sheet":"family","header_row":9,"max_row":9,"headers":[{"co)");
  // An empty list must be written as [] and not as null.
  EXPECT_NE(json.find(R"("rows":[],"total":0,"mapping_error":)"), std::string::npos) << json;
  EXPECT_NE(importflow::MarshalJSON(*pv).find(R"("total":7,"mapping_error":null})"), std::string::npos);
}

TEST_F(SheetFlowTest, AnEmptySheetHasMaxRowZero) {
  ASSERT_TRUE(core_->InspectFile(csv("empty.csv", ""), std::nullopt));
  auto pv = core_->Preview("empty", std::nullopt, {});
  ASSERT_TRUE(pv) << msg(pv);
  // With no rows, the origin row plus the row count minus one gives -1 for origin 0. Preview
  // raises that to 0, so header row 0 is not refused as past the end.
  EXPECT_EQ(pv->max_row, 0);
  EXPECT_EQ(pv->header_row, 0);
  EXPECT_TRUE(pv->headers.empty());
  EXPECT_EQ(pv->mapping_error, "Choose which column holds the password (or the username).");
}

TEST_F(SheetFlowTest, CommitChecksItsIndexesAndEndsTheImport) {
  const auto path = csv("two.csv", "Name,Password\nMail,pw1\nBank,pw2\n");
  auto rv = review(path);
  ASSERT_EQ(rv.size(), 2u);
  // Indexes may repeat: each one makes an entry of its own with a new id, and the returned count
  // is the number of indexes.
  auto twice = core_->ImportCommit({0, 0});
  ASSERT_TRUE(twice) << msg(twice);
  EXPECT_EQ(*twice, 2);
  {
    std::lock_guard lock(core_->mu());
    const auto& e = core_->vaultLocked()->data().entries;
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].title, "Mail");
    EXPECT_EQ(e[1].title, "Mail");
    EXPECT_NE(e[0].id, e[1].id);
  }

  review(path);
  // Two logins are kept, so 0 and 1 are valid and 2 is refused. The commit has emptied the slot
  // before it checks, so a refusal ends the import as well, as the next line shows.
  EXPECT_EQ(msg(core_->ImportCommit({2})), "The import list changed. Start again.");
  EXPECT_EQ(msg(core_->ImportCommit({0})), "Nothing to import. Start again.");
  review(path);
  // Negative indexes are refused before the cast to unsigned used for the range check and the
  // lookup.
  EXPECT_EQ(msg(core_->ImportCommit({-1})), "The import list changed. Start again.");

  // Inspected but not reviewed: no list to choose from.
  ASSERT_TRUE(core_->InspectFile(path, std::nullopt));
  // Inspecting fills only the workbook; the logins arrive with ImportReview. Until then the list
  // is empty and even index 0 is out of range.
  EXPECT_EQ(msg(core_->ImportCommit({0})), "The import list changed. Start again.");
  ASSERT_TRUE(core_->InspectFile(path, std::nullopt));
  // With no indexes there is nothing to range-check, so the commit succeeds with a count of 0 even
  // without a review.
  auto none = core_->ImportCommit({});
  ASSERT_TRUE(none) << msg(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(SheetFlowTest, LockingOrCancellingEmptiesTheSlot) {
  const auto path = csv("one.csv", "Name,Password\nMail,pw1\n");
  review(path);
  core_->Lock();
  ASSERT_TRUE(core_->VaultUnlock(kPassword));
  // Unlocking does not bring the import back; the user starts again from the file.
  EXPECT_EQ(msg(core_->ImportCommit({0})), "Nothing to import. Start again.");

  review(path);
  core_->CancelPending();
  EXPECT_EQ(msg(core_->ImportCommit({0})), "Nothing to import. Start again.");
}

TEST_F(SheetFlowTest, CommitIntoAVaultThatIsGone) {
  auto id = core_->CreateVault("Work");
  ASSERT_TRUE(id) << msg(id);
  review(csv("one.csv", "Name,Password\nMail,pw1\n"));
  // Deleting the target leaves the import pending. The commit looks the vault up only inside its
  // edit, so the loss is noticed there.
  ASSERT_TRUE(core_->DeleteVault(*id).status);
  EXPECT_EQ(msg(core_->ImportCommitInto(*id, {0})), "That vault no longer exists.");
  std::lock_guard lock(core_->mu());
  // A missing target must not fall back to the main vault.
  EXPECT_TRUE(core_->vaultLocked()->data().entries.empty());
  EXPECT_FALSE(core_->hasPendingLocked());
}

TEST_F(SheetFlowTest, ACommitIntoAnotherVault) {
  auto id = core_->CreateVault("Work");
  ASSERT_TRUE(id) << msg(id);
  review(csv("one.csv", "Name,Password\nMail,pw1\n"));
  auto n = core_->ImportCommitInto(*id, {0});
  ASSERT_TRUE(n) << msg(n);
  // The saved file holds the second vault too, so the check goes through a fresh open rather than
  // the core's memory.
  auto v = readBack();
  auto work = vault::Vault(v, *id);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->data->entries.size(), 1u);
  EXPECT_EQ(work->data->entries[0].title, "Mail");
}

TEST_F(SheetFlowTest, AFailedSaveAddsNothing) {
  review(csv("one.csv", "Name,Password\nMail,pw1\n"));
  // Taken after the review, so the comparison covers the commit alone.
  const std::string before = readVaultFile();
  breakSaves();
  EXPECT_FALSE(core_->ImportCommit({0}));
  mendSaves();
  EXPECT_EQ(readVaultFile(), before);
  {
    std::lock_guard lock(core_->mu());
    // The open vault in memory must agree with the unchanged file, or a later save would write the
    // logins after all.
    EXPECT_TRUE(core_->vaultLocked()->data().entries.empty());
    EXPECT_FALSE(core_->hasPendingLocked());  // the user starts again from the file
  }
}

TEST(ImportJSON, ReplacesInvalidUTF8AndWritesNulls) {
  std::vector<mapping::ImportCandidate> list(1);
  // A lone E9 byte is not valid UTF-8, so the writer puts U+FFFD in its place, the bytes EF BF BD
  // in the expected text.
  list[0].title = "Caf\xE9";
  list[0].warnings = {"w"};
  EXPECT_EQ(importflow::MarshalJSON(list),
            "[{\"index\":0,\"row\":0,\"title\":\"Caf\xEF\xBF\xBD\",\"website\":\"\",\"username\":\"\","
            "\"has_password\":false,\"duplicate_of\":null,\"warnings\":[\"w\"],\"selected\":false}]");
  importflow::InspectResult r;
  // The counterpart of the CSV case: a filled detail is written, and protection that was not set
  // becomes null.
  r.kind = {"unsupported_encryption", "Standard Encryption"};
  r.needs_password = false;
  EXPECT_EQ(importflow::MarshalJSON(r),
            R"({"kind":{"kind":"unsupported_encryption","detail":"Standard Encryption"},"needs_password":false,)"
            R"("sheets":[],"protection":null,"encrypted":false,"file_name":""})");
}

// Inspecting, reviewing, committing, cancelling and locking from several threads: no data race
// (the ThreadSanitizer build runs this), and the vault only ever gains whole imports.
TEST_F(SheetFlowTest, TheStepsRunSafelyFromSeveralThreads) {
  std::string text = "Name,Password\n";
  for (int i = 0; i < 50; ++i) text += "Site " + std::to_string(i) + ",pw\n";
  const auto path = csv("many.csv", text);
  // Lets the cancelling thread finish early once the workers are done.
  std::atomic<bool> stop{false};
  std::thread locker([&] {
    // Empties the slot up to 20 times, a millisecond apart, so that cancels fall between the
    // workers' steps.
    for (int i = 0; i < 20 && !stop; ++i) {
      core_->CancelPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Another thread may replace, take or cancel the import between two steps. A refused step
        // is therefore expected and only starts the next round.
        if (!core_->InspectFile(path, std::nullopt)) continue;
        auto pv = core_->Preview("many", std::nullopt, {});
        if (!pv) continue;
        auto rv = core_->ImportReview(pv->mapping);
        if (!rv) continue;
        (void)core_->ImportCommit({0, 1});
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  // Both kinds of thread are joined before the count, so nothing changes the vault while it is
  // read.
  locker.join();
  std::lock_guard lock(core_->mu());
  // How many commits succeed depends on timing, but each adds two entries or none, so the count
  // must be even.
  EXPECT_EQ(core_->vaultLocked()->data().entries.size() % 2, 0u);
}

}  // namespace
}  // namespace elvarin::app
