/*
 * Runs the store against real files in a temporary folder and checks the bytes, modes and names
 * left on disk, not just the returned status. Each test builds a state by saving, by stopping a
 * save at a fault point or by writing, damaging and planting files directly, then unlocks or saves
 * again and compares. The fixture's vault lives in memory and grows with each added entry, so the
 * entry titles of an opened vault tell which save it came from.
 */
#include "core/vault/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "core/vault/errors.h"
#include "core/vault/unlocked_internal.h"
#include "tests/support/temp_dir.h"
#include "core/vault/test_helpers.h"

namespace elvarin::vault {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;

// Permission bits only, without the file type. stat follows links, so for a link this is the mode
// of its target.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  // dir_ is declared before store_ and so exists when the store's path is built from it. The
  // folder is made here because many tests write files into it before any save.
  StoreTest() : store_((dir_.path() / "data" / "vault.elvarin").string()) {
    fs::create_directories(dir_.path() / "data");
    auto u = vault::testing::NewUnprotected(kPassword, MinimumKdf);
    EXPECT_TRUE(u);
    vault_ = std::move(*u);
  }

  // The bytes of a save of the vault with one more entry.
  std::string next(const std::string& title) {
    // The entry stays in vault_, so calls add up: next("old") followed by next("new") gives bytes
    // whose titles read "old;new;". Nothing is written to disk here.
    vault_.data().entries.push_back(Entry{title, title, {}, "", "", "", "c", "m"});
    auto b = vault_.Bytes();
    EXPECT_TRUE(b);
    return textOf(*b);
  }
  // Saves text made earlier, so a test can compare the file with exactly the bytes it handed over.
  Status saveText(const std::string& text, FaultPoint fault = FaultPoint::kNone) {
    return store_.SaveBytesWithFault(AsBytes(text), fault);
  }
  // Titles in order, each followed by a semicolon, as in "old;new;"; an empty vault gives an empty
  // string.
  std::string titles(const Unlocked& u) {
    std::string out;
    for (const auto& e : u.data().entries) out += e.title + ";";
    return out;
  }
  fs::path path(const std::string& name) { return fs::path(store_.Path()).parent_path() / name; }
  // Looks at the name itself and does not follow links, so a dangling link counts as existing.
  bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(store_.Path()).parent_path())) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  Store store_;
  Unlocked vault_;
};

TEST_F(StoreTest, NeverWritesAFileTooLargeToOpen) {
  ASSERT_TRUE(store_.Save(vault_));
  const std::string before = ReadFile(store_.Path());
  // Base64 makes the file a third larger than the content: 48 MiB of notes pass the limit.
  vault_.data().entries.push_back(Entry{"big", "big", {}, "", "", std::string(48u << 20, 'n'), "c", "m"});
  // The notes alone become 48 MiB * 4/3 = 64 MiB, the whole limit, and the rest of the file takes
  // it over. The save has to fail before the vault file is touched.
  auto st = store_.Save(vault_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrVaultTooLarge));
  EXPECT_EQ(ReadFile(store_.Path()), before);
  // 40 MiB fit, and open again.
  vault_.data().entries.back().notes.resize(40u << 20);
  // 40 MiB * 4/3 is about 53.3 MiB, below the limit.
  ASSERT_TRUE(store_.Save(vault_));
  auto opened = store_.Unlock(kPassword);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->vault.data().entries.back().notes.size(), 40u << 20);
}

TEST_F(StoreTest, SaveOrderAndModes) {
  EXPECT_FALSE(store_.Exists());
  std::string first = next("a");
  ASSERT_TRUE(saveText(first));
  EXPECT_TRUE(ReadFile(store_.Path()) == first) << "contents of " << store_.Path();
  EXPECT_FALSE(exists(store_.NewCopyPath()));
  // A first save replaces nothing, so there are no old bytes to keep.
  EXPECT_FALSE(exists(store_.PreviousCopyPath()));
  EXPECT_EQ(modeOf(store_.Path()), 0600u);
  // Neither "a" nor "b" exists; the save creates both, and each must be owner-only, not just the
  // innermost.
  Store nested((dir_.path() / "a" / "b" / "vault.elvarin").string());
  ASSERT_TRUE(nested.SaveBytesWithFault(AsBytes(first), FaultPoint::kNone));
  EXPECT_EQ(modeOf(dir_.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(dir_.path() / "a" / "b"), 0700u);

  // The second save replaces a file, so from here on ".previous" holds the bytes of the first.
  ASSERT_TRUE(store_.Save(vault_));
  EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == first) << "contents of " << store_.PreviousCopyPath();
  EXPECT_EQ(modeOf(store_.PreviousCopyPath()), 0600u);
  EXPECT_FALSE(exists(store_.NewCopyPath()));
  EXPECT_TRUE(store_.Exists());
  // No leftover temporary files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"vault.elvarin", "vault.elvarin.previous"}));

  std::string fresh = next("b");
  // An ordinary save would leave the replaced file's bytes in ".previous"; after this one both
  // names hold the new bytes.
  ASSERT_TRUE(store_.SaveFresh(AsBytes(fresh)));
  EXPECT_TRUE(ReadFile(store_.Path()) == fresh) << "contents of " << store_.Path();
  EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == fresh) << "contents of " << store_.PreviousCopyPath();

  auto current = store_.ReadCurrent();
  ASSERT_TRUE(current && *current);
  EXPECT_TRUE(textOf(**current) == fresh);
}

TEST_F(StoreTest, PreviousCopyOfAnyVaultFile) {
  // ".previous" is normally a second name of the replaced vault file; a file that a link does
  // not suit is copied. Either way it holds the old bytes, owner-only, and no other file changes.
  const fs::path elsewhere = dir_.path() / "elsewhere.elvarin";
  // Each case changes the vault file between the first and the second save, so that the second
  // save has a different kind of file to keep as ".previous".
  const struct {
    const char* name;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"plain", [](const std::string&) {}},
      {"wider permissions", [](const std::string& p) { ::chmod(p.c_str(), 0644); }},
      {"a second name elsewhere", [&](const std::string& p) { fs::create_hard_link(p, elsewhere); }},
      {"a link to a file elsewhere",
       [&](const std::string& p) {
         // The vault path itself is now a link. The next save must put a file of its own there and
         // leave the target with the first bytes.
         fs::rename(p, elsewhere);
         fs::create_symlink(elsewhere, p);
       }},
      {"after a save stopped before the move", [&](const std::string& p) {
         // Vault file and ".previous" are one file with two names now.
         EXPECT_FALSE(store_.SaveBytesWithFault(AsBytes(ReadFile(p)), FaultPoint::kBeforeMove));
       }},
  };
  for (const auto& c : cases) {
    // Every case starts with none of the four names present. Removing a missing file is no error,
    // and removing a link leaves its target alone.
    fs::remove(elsewhere);
    for (const auto& p : {store_.Path(), store_.PreviousCopyPath(), store_.NewCopyPath()}) fs::remove(p);
    const std::string first = next("first");
    ASSERT_TRUE(saveText(first)) << c.name;
    c.prepare(store_.Path());
    const std::string second = next("second");
    ASSERT_TRUE(saveText(second)) << c.name;
    EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == first) << c.name;
    // Matters most for the case that widened the vault file to 0644: the copy must not keep that
    // mode.
    EXPECT_EQ(modeOf(store_.PreviousCopyPath()), 0600u) << c.name;
    EXPECT_TRUE(ReadFile(store_.Path()) == second) << c.name;
    // Only the cases that use a second name or a link create this file; it must keep the first
    // bytes through both later saves.
    if (fs::exists(elsewhere)) EXPECT_TRUE(ReadFile(elsewhere) == first) << c.name;
    // The next save moves ".previous" on to the second save's bytes.
    const std::string third = next("third");
    ASSERT_TRUE(saveText(third)) << c.name;
    // The copy trails by one save: after three saves the vault file holds the third and
    // ".previous" the second, while a file elsewhere still holds the first.
    EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == second) << c.name;
    if (fs::exists(elsewhere)) EXPECT_TRUE(ReadFile(elsewhere) == first) << c.name;
    auto opened = store_.Unlock(kPassword);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(opened->recovered_from, RecoveredFrom::kVaultFile) << c.name;
  }
}

TEST_F(StoreTest, RecoveryFromCopies) {
  std::string old = next("old");
  ASSERT_TRUE(saveText(old));
  std::string newer = next("new");

  // Vault file missing, a complete ".new": repaired from it.
  ASSERT_FALSE(saveText(newer, FaultPoint::kBeforeMove));
  // The stopped save left the old bytes in the vault file and the newer ones in ".new". With the
  // vault file gone, the unlock has to take ".new" ahead of ".previous".
  fs::remove(store_.Path());
  auto r = store_.Unlock(kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->recovered_from, RecoveredFrom::kNewCopy);
  EXPECT_EQ(titles(r->vault), "old;new;");
  EXPECT_TRUE(ReadFile(store_.Path()) == newer) << "contents of " << store_.Path();
  // The repair uses up the copy: its bytes are now the vault file and the name is free again.
  EXPECT_FALSE(exists(store_.NewCopyPath()));

  // Vault file damaged, ".previous" good.
  ASSERT_TRUE(saveText(next("third")));
  std::string damaged = ReadFile(store_.Path());
  // Changes one character and keeps the length. Choosing between two letters makes sure the
  // character really differs from what was there.
  damaged[damaged.size() - 20] = damaged[damaged.size() - 20] == 'A' ? 'B' : 'A';
  WriteFile(store_.Path(), damaged);
  r = store_.Unlock(kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->recovered_from, RecoveredFrom::kPreviousCopy);
  EXPECT_TRUE(ReadFile(store_.Path()) == ReadFile(store_.PreviousCopyPath())) << "contents of " << store_.Path();
  // The third save had moved the "old;new;" file to ".previous", so the entry "third" is lost with
  // the damaged file.
  EXPECT_EQ(titles(r->vault), "old;new;");
}

// At both fault points the vault file is still the old one. The unlock must open it, ignore the
// ".new" copy, whether complete or half-written, and clear that copy away.
TEST_F(StoreTest, InterruptedSaves) {
  std::string old = next("old");
  ASSERT_TRUE(saveText(old));
  for (FaultPoint fault : {FaultPoint::kBeforeMove, FaultPoint::kHalfNewCopy}) {
    auto st = saveText(next("lost"), fault);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrIO));
    EXPECT_NE(st.error().message().find("simulated crash"), std::string::npos);
    EXPECT_TRUE(exists(store_.NewCopyPath()));
    EXPECT_TRUE(ReadFile(store_.Path()) == old) << "contents of " << store_.Path();
    auto r = store_.Unlock(kPassword);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->recovered_from, RecoveredFrom::kVaultFile);
    EXPECT_EQ(titles(r->vault), "old;");
    EXPECT_FALSE(exists(store_.NewCopyPath()));
    // Drops the "lost" entry, so that vault_ matches the file on disk again before the next fault
    // point.
    vault_.data().entries.pop_back();
  }
}

// After a save stopped before the move, the unlock that follows keeps a ".previous" of its
// own: damage to the vault file in place (a disk fault, another program) leaves the copy intact.
TEST_F(StoreTest, TheRecoveryCopyOutlivesDamageAfterAnInterruptedSave) {
  ASSERT_TRUE(saveText(next("old")));
  ASSERT_TRUE(saveText(next("current")));
  // Stopping here leaves the vault file and ".previous" as two names of one file, where damage in
  // place would hit both.
  ASSERT_FALSE(saveText(next("lost"), FaultPoint::kBeforeMove));
  auto r = store_.Unlock(kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->recovered_from, RecoveredFrom::kVaultFile);
  // equivalent is true for two names of one file, so this shows that the unlock gave ".previous" a
  // file of its own.
  EXPECT_FALSE(fs::equivalent(store_.Path(), store_.PreviousCopyPath()));

  {
    // Opened for reading and writing, so the file is neither truncated nor replaced: the eight
    // bytes change the existing file, as seen through any other name it has.
    std::fstream f(store_.Path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(300);
    f.write("XXXXXXXX", 8);
  }
  r = store_.Unlock(kPassword);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->recovered_from, RecoveredFrom::kPreviousCopy);
  // The copy holds "current" as well as "old", because the stopped save had already moved
  // ".previous" on to the vault file of that moment.
  EXPECT_EQ(titles(r->vault), "old;current;");
}

// A link or any other entry planted at the names the store writes is never written through
// nor moved into place; the save writes files of its own.
TEST_F(StoreTest, PlantedLinksAreNeitherFollowedNorMovedIntoPlace) {
  // Stands for a file outside the store that must keep its content and its mode.
  const fs::path victim = dir_.path() / "victim";
  const struct {
    const char* name;
    std::function<std::string()> plant;  // the name planted
  } cases[] = {
      {"link at .new", [&] {
         fs::create_symlink(victim, store_.NewCopyPath());
         return store_.NewCopyPath();
       }},
      {"link at .previous", [&] {
         fs::create_symlink(victim, store_.PreviousCopyPath());
         return store_.PreviousCopyPath();
       }},
      {"dangling link at .new", [&] {
         fs::create_symlink(dir_.path() / "nowhere", store_.NewCopyPath());
         return store_.NewCopyPath();
       }},
      {"second name of another file at .new", [&] {
         fs::create_hard_link(victim, store_.NewCopyPath());
         return store_.NewCopyPath();
       }},
  };
  for (const auto& c : cases) {
    for (const auto& p : {store_.Path(), store_.PreviousCopyPath(), store_.NewCopyPath()}) fs::remove(p);
    // Removed so that the check below shows whether this case's save created a file through the
    // dangling link.
    fs::remove(dir_.path() / "nowhere");
    WriteFile(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    // The first save comes before planting: it leaves ".new" and ".previous" free, so the entry
    // can be created, and gives the second save an old file to keep.
    const std::string first = next("first");
    ASSERT_TRUE(saveText(first)) << c.name;
    c.plant();
    const std::string second = next("second");
    auto st = saveText(second);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_TRUE(ReadFile(victim) == "precious") << c.name;
    // The store's files are 0600, so a mode set through the link or the shared name would show up
    // as a change from 0644.
    EXPECT_EQ(modeOf(victim), 0644u) << c.name;
    EXPECT_FALSE(exists((dir_.path() / "nowhere").string())) << c.name;
    for (const auto& p : {store_.Path(), store_.PreviousCopyPath()}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << c.name << " " << p;
      // A second name of the victim is a regular file too, so the type check alone would miss it;
      // this compares the files behind the names.
      EXPECT_FALSE(fs::equivalent(p, victim)) << c.name << " " << p;
    }
    EXPECT_TRUE(ReadFile(store_.Path()) == second) << c.name;
    EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == first) << c.name;
    EXPECT_FALSE(exists(store_.NewCopyPath())) << c.name;
  }
  // The crash tests' half-written copy is written the same way.
  fs::remove(store_.NewCopyPath());
  fs::create_symlink(victim, store_.NewCopyPath());
  ASSERT_FALSE(saveText(next("half"), FaultPoint::kHalfNewCopy));
  EXPECT_TRUE(ReadFile(victim) == "precious");
  // The half copy stays behind after the stop, but as a regular file that took the place of the
  // link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store_.NewCopyPath())));
}

TEST_F(StoreTest, FirstSaveInterrupted) {
  ASSERT_FALSE(saveText(next("a"), FaultPoint::kHalfNewCopy));
  // A half-written ".new" is enough for the store to exist, though no vault file was ever put in
  // place.
  EXPECT_TRUE(store_.Exists());
  auto r = store_.Unlock(kPassword);
  ASSERT_FALSE(r);
  // With no vault file and a copy that does not open, the answer is a wrong password, not a
  // missing vault.
  EXPECT_TRUE(Is(r.error(), ErrWrongPassword));
}

TEST_F(StoreTest, UnlockErrors) {
  auto none = store_.Unlock(kPassword);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoVault));
  EXPECT_EQ(none.error().message(), "No vault was found.");

  std::string text = next("a");
  ASSERT_TRUE(saveText(text));
  // A wrong password on an intact file ends the unlock without reading the copies: a ".new"
  // that cannot even be read would otherwise give an input/output error.
  fs::create_directory(store_.NewCopyPath());
  auto wrong = store_.Unlock("not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));
  // With a damaged vault file the unreadable copy is an input/output error.
  WriteFile(store_.Path(), "{}");
  // Now the vault file is no vault, so the unlock goes on to ".new", which is a folder and cannot
  // be read.
  auto io = store_.Unlock(kPassword);
  ASSERT_FALSE(io);
  EXPECT_TRUE(Is(io.error(), ErrIO)) << io.error().message();
  fs::remove(store_.NewCopyPath());

  // Vault file missing, copies present that do not open with the password.
  fs::remove(store_.Path());
  WriteFile(store_.PreviousCopyPath(), text);
  auto copies = store_.Unlock("not the password");
  ASSERT_FALSE(copies);
  EXPECT_TRUE(Is(copies.error(), ErrWrongPassword));

  // A malformed vault file with no copy: its own error, and nothing on disk changes.
  fs::remove(store_.PreviousCopyPath());
  WriteFile(store_.Path(), "not json");
  auto bad = store_.Unlock(kPassword);
  ASSERT_FALSE(bad);
  EXPECT_EQ(MalformedReason(bad.error()), "not readable");
  EXPECT_EQ(ReadFile(store_.Path()), "not json");
  // The single name shows that the failed unlock made no copy and no repair.
  EXPECT_EQ(listing(), (std::vector<std::string>{"vault.elvarin"}));
}

TEST_F(StoreTest, ProtectedFilesAreNeverReplacedByOlderOnes) {
  std::string unprotectedText = next("plain");
  auto created = Unlocked::CreateProtected(kPassword, MinimumKdf);
  ASSERT_TRUE(created);
  auto protectedBytes = created->first.Bytes();
  ASSERT_TRUE(protectedBytes);
  std::string prot = textOf(*protectedBytes);

  // Protected vault file damaged, ".previous" an older unprotected file: the copy is skipped.
  std::string damaged = prot;
  damaged[damaged.size() - 20] = damaged[damaged.size() - 20] == 'A' ? 'B' : 'A';
  WriteFile(store_.Path(), damaged);
  WriteFile(store_.PreviousCopyPath(), unprotectedText);
  Credentials creds{kPassword};
  // Password and Secret Key are both right, so the failure below comes from the damage alone.
  creds.secret_key = created->second.Clone();
  auto r = store_.UnlockWith(creds);
  ASSERT_FALSE(r);
  // The older file would open with the password, but using it would put an unprotected vault in
  // place of a protected one. The unlock reports the damage and leaves the file as it is.
  EXPECT_TRUE(Is(r.error(), ErrDamaged)) << r.error().message();
  EXPECT_TRUE(ReadFile(store_.Path()) == damaged) << "contents of " << store_.Path();

  // A protected ".new" that needs a Secret Key the caller did not give.
  WriteFile(store_.Path(), "{}");
  WriteFile(store_.NewCopyPath(), prot);
  // ".previous" still holds the unprotected file that this password opens. The unlock must stop at
  // ".new" and ask for the Secret Key, not go on to the older copy.
  r = store_.Unlock(kPassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSecretKeyNeeded));
  // With the Secret Key it opens from ".new".
  r = store_.UnlockWith(creds);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->recovered_from, RecoveredFrom::kNewCopy);
  EXPECT_TRUE(ReadFile(store_.Path()) == prot) << "contents of " << store_.Path();
}

// Exactly 64 MiB is read (and then judged on its content); one byte more is refused unread.
TEST_F(StoreTest, SizeLimit) {
  // Sparse files of zero bytes: cheap to make, and not a vault.
  auto sized = [](const std::string& p, std::uintmax_t n) {
    WriteFile(p, "");
    fs::resize_file(p, n);
  };
  // 64 * 1024 * 1024 = 67,108,864 bytes. The reason in the error tells the two sides apart: "not
  // readable" means the content was judged, "file is too large" that the size was refused.
  const std::uintmax_t limit = 64u * 1024 * 1024;
  sized(store_.Path(), limit);
  auto r = store_.Unlock(kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(MalformedReason(r.error()), "not readable");
  auto info = store_.Info();
  ASSERT_FALSE(info);
  EXPECT_EQ(MalformedReason(info.error()), "not readable");
  sized(store_.Path(), limit + 1);
  r = store_.Unlock(kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(MalformedReason(r.error()), "file is too large");
  info = store_.Info();
  ASSERT_FALSE(info);
  EXPECT_EQ(MalformedReason(info.error()), "file is too large");
  // Reading a backup is held to the same limit as reading the vault file.
  sized(path("backup.elvarin").string(), limit + 1);
  auto restored = store_.RestoreBackup(path("backup.elvarin").string(), kPassword);
  ASSERT_FALSE(restored);
  EXPECT_EQ(MalformedReason(restored.error()), "file is too large");
}

TEST_F(StoreTest, InfoAndInspectFile) {
  auto none = store_.Info();
  EXPECT_TRUE(!none && Is(none.error(), ErrNoVault));
  EXPECT_TRUE(Is(InspectFile(store_.Path()).error(), ErrNoVault));
  fs::create_directories(fs::path(store_.Path()).parent_path());
  WriteFile(store_.Path(), "[]");
  WriteFile(store_.PreviousCopyPath(), "{}");
  auto bad = store_.Info();
  ASSERT_FALSE(bad);
  // Neither file passes, and ".new" is missing, so the result is an error and not ErrNoVault:
  // there are files, but none is a vault.
  EXPECT_EQ(MalformedReason(bad.error()), "not readable");
  WriteFile(store_.NewCopyPath(), next("a"));
  // The vault file still fails, so the information comes from ".new", the next in order.
  auto info = store_.Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 1);
}

TEST_F(StoreTest, SafetyCopies) {
  // Nothing to copy yet.
  auto up = store_.BackupBeforeUpgrade();
  ASSERT_TRUE(up);
  // With no vault file this copy is simply not needed and gives an empty path, while the copy
  // before protecting treats the same state as an error.
  EXPECT_EQ(*up, "");
  EXPECT_TRUE(Is(store_.BackupBeforeProtecting().error(), ErrNoVault));

  std::string v1 = next("a");
  ASSERT_TRUE(saveText(v1));
  up = store_.BackupBeforeUpgrade();
  ASSERT_TRUE(up);
  // rfind with position 0 can match only at the start, so this is a prefix test; the time stamp
  // after it varies.
  EXPECT_EQ(fs::path(*up).filename().string().rfind("vault.before-multiple-vaults-", 0), 0u);
  EXPECT_TRUE(ReadFile(*up) == v1);
  EXPECT_EQ(modeOf(*up), 0600u);

  // Two copies within one second: the second gets "-1". Retried when a second boundary falls
  // between the two.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto a = store_.BackupBeforeProtecting();
    auto b = store_.BackupBeforeProtecting();
    ASSERT_TRUE(a && b);
    std::string stemA = a->substr(0, a->size() - std::string(".elvarin").size());
    // A first copy ending in "-120000.elvarin" makes the second "-120000-1.elvarin". Four
    // mismatches are retried; the fifth fails the test.
    if (*b == stemA + "-1.elvarin") break;
    ASSERT_LT(attempt, 4) << *a << " " << *b;
  }

  // A version-2 file is not copied before an upgrade.
  OtherVault o;
  o.id = "work";
  o.key = SecretBytes(32);
  ASSERT_TRUE(RandomBytes(o.key.span()));
  o.data.name = "Work";
  // A second vault in the file is what makes the next save write version 2.
  vault_.others().push_back(std::move(o));
  ASSERT_TRUE(store_.Save(vault_));
  auto before = listing();
  up = store_.BackupBeforeUpgrade();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, "");
  EXPECT_EQ(listing(), before);
}

TEST_F(StoreTest, UnprotectedCopies) {
  std::string v1 = next("a");
  auto created = Unlocked::CreateProtected(kPassword, MinimumKdf);
  std::string v3 = textOf(*created->first.Bytes());
  fs::create_directories(fs::path(store_.Path()).parent_path());
  // Two of these files count as unprotected copies, one for each prefix. Each of the others fails
  // for a reason of its own: a protected vault, a different ending, content that is no vault, a
  // folder, a link, and a name without the prefix.
  WriteFile(path("vault.before-secret-key-20260101-000000.elvarin"), v1);
  WriteFile(path("vault.before-multiple-vaults-20260101-000000.elvarin"), v1);
  WriteFile(path("vault.before-secret-key-20260102-000000.elvarin"), v3);
  WriteFile(path("vault.before-secret-key-20260103-000000.elvarin.txt"), v1);
  WriteFile(path("vault.before-secret-key-20260104-000000.elvarin"), "garbage");
  fs::create_directory(path("vault.before-secret-key-20260105-000000.elvarin"));
  fs::create_symlink(path("vault.before-multiple-vaults-20260101-000000.elvarin"),
                     path("vault.before-secret-key-20260106-000000.elvarin"));
  WriteFile(path("other-20260101.elvarin"), v1);

  auto copies = store_.UnprotectedCopies();
  ASSERT_TRUE(copies);
  // The expected list is in name order, so "before-multiple-vaults" comes before
  // "before-secret-key" although it was written later.
  std::vector<std::string> want = {path("vault.before-multiple-vaults-20260101-000000.elvarin").string(),
                                   path("vault.before-secret-key-20260101-000000.elvarin").string()};
  EXPECT_EQ(*copies, want);
  auto removed = store_.RemoveUnprotectedCopies();
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.removed, 2);
  EXPECT_FALSE(exists(want[0]));
  EXPECT_TRUE(exists(path("vault.before-secret-key-20260102-000000.elvarin")));
  EXPECT_TRUE(exists(path("vault.before-secret-key-20260103-000000.elvarin.txt")));

  // A missing folder holds no copies and gives an empty list, not an error.
  Store elsewhere((dir_.path() / "missing" / "vault.elvarin").string());
  auto empty = elsewhere.UnprotectedCopies();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, SetAside) {
  fs::create_directories(fs::path(store_.Path()).parent_path());
  WriteFile(store_.PreviousCopyPath(), "previous");
  auto moved = store_.SetAside();
  ASSERT_TRUE(moved);
  std::string name = fs::path(*moved).filename().string();
  EXPECT_EQ(name.rfind("vault.set-aside-", 0), 0u);
  // With no vault file, the first path returned is that of the copy that was moved, and its name
  // still tells which copy it was.
  EXPECT_EQ(name.substr(name.size() - std::string(".previous.elvarin").size()), ".previous.elvarin");
  EXPECT_FALSE(store_.Exists());
  EXPECT_EQ(ReadFile(*moved), "previous");

  WriteFile(store_.Path(), "vault");
  WriteFile(store_.NewCopyPath(), "new");
  auto second = store_.SetAside();
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadFile(*second), "vault");
  EXPECT_FALSE(store_.Exists());
  // Files set aside together share one stem, so the path returned for the vault file leads to the
  // others: ".new.elvarin" in place of ".elvarin".
  std::string stem = second->substr(0, second->size() - std::string(".elvarin").size());
  EXPECT_EQ(ReadFile(stem + ".new.elvarin"), "new");

  auto nothing = store_.SetAside();
  ASSERT_TRUE(nothing);
  // Having nothing to move is a success with an empty path.
  EXPECT_EQ(*nothing, "");
}

TEST_F(StoreTest, Restore) {
  std::string old = next("old");
  ASSERT_TRUE(saveText(old));
  ASSERT_TRUE(saveText(next("current")));
  std::string previous = ReadFile(store_.PreviousCopyPath());
  // A leftover ".new" that the restore has to clear; otherwise a later unlock could come upon it.
  WriteFile(store_.NewCopyPath(), "partial");
  std::string current = ReadFile(store_.Path());

  auto kept = store_.RestoreBytes(AsBytes(old));
  ASSERT_TRUE(kept);
  EXPECT_EQ(fs::path(*kept).filename().string().rfind("vault.before-restore-", 0), 0u);
  EXPECT_TRUE(ReadFile(*kept) == current) << "contents of " << *kept;
  EXPECT_TRUE(ReadFile(store_.Path()) == old) << "contents of " << store_.Path();
  EXPECT_FALSE(exists(store_.NewCopyPath()));
  // Here a restore differs from a save: the replaced file goes to the dated copy, and ".previous"
  // keeps its bytes.
  EXPECT_TRUE(ReadFile(store_.PreviousCopyPath()) == previous) << "contents of " << store_.PreviousCopyPath();
  // A second restore within the same second keeps the first kept copy.
  auto again = store_.RestoreBytes(AsBytes(current));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *kept);
  EXPECT_TRUE(ReadFile(*kept) == current) << "contents of " << *kept;

  // From a backup file, with the password.
  WriteFile(path("backup.elvarin"), old);
  auto wrong = store_.RestoreBackup(path("backup.elvarin").string(), "not the password");
  EXPECT_TRUE(!wrong && Is(wrong.error(), ErrWrongPassword));
  // The backup is opened before anything is replaced, so a wrong password leaves the vault file
  // alone.
  EXPECT_TRUE(ReadFile(store_.Path()) == current) << "contents of " << store_.Path();
  auto restored = store_.RestoreBackup(path("backup.elvarin").string(), kPassword);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(titles(restored->vault), "old;");
  EXPECT_TRUE(ReadFile(store_.Path()) == old) << "contents of " << store_.Path();
  auto missing = store_.RestoreBackup(path("nope.elvarin").string(), kPassword);
  EXPECT_TRUE(!missing && Is(missing.error(), ErrNoVault));

  Store empty((dir_.path() / "empty" / "vault.elvarin").string());
  auto first = empty.RestoreBytes(AsBytes(old));
  ASSERT_TRUE(first);
  // Neither the folder nor a vault file existed, so the restore succeeds and has no old file to
  // name.
  EXPECT_EQ(*first, "");
}

TEST_F(StoreTest, WriteBackup) {
  // Called only to add an entry to vault_; the returned bytes are not needed.
  next("a");
  // The folder "chosen" does not exist yet, so writing the backup has to create it.
  std::string target = (dir_.path() / "chosen" / "backup.elvarin").string();
  ASSERT_TRUE(WriteBackup(vault_, target));
  EXPECT_EQ(modeOf(target), 0600u);
  auto info = InspectFile(target);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, 1);
}

}  // namespace
}  // namespace elvarin::vault
