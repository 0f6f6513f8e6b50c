/*
 * Runs the file helpers against real files in temporary folders and checks what is left on disk,
 * because a returned error alone would not show a leftover temporary file or a damaged neighbour.
 * A test typically plants something at a name, makes the call, then compares contents, permission
 * bits and the folder's whole listing. Tests on the Umask fixture run under a fixed file-creation
 * mask and may replace the source of random bytes, which makes the temporary name predictable so
 * that it can be blocked beforehand. Mask, random source and current folder belong to the whole
 * process, so each change has to be undone before the next test.
 */
#include "core/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "core/base/bytes.h"
#include "tests/support/temp_dir.h"

namespace elvarin::fsutil {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Follows links, so a link reports its target's mode. The mask 07777 drops the file type and keeps
// the permission, set-id and sticky bits. After a failed stat the zeroed struct gives 0, besides
// the recorded failure.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Hidden entries are included, so a leftover temporary file shows up as an extra name. A set makes
// the comparison independent of the order in which the folder is read.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// With mask 022 the modes asked for here come out unchanged: 0644 & ~022 is 0644. Under a stricter
// mask such as 077 the same request would give 0600 and the checks for 0644 would fail.
class Umask : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_);
    // Must run even after a failed assertion: one installed source captures a local array by
    // reference, which is gone once the test body has returned.
    SetRandomSourceForTesting(nullptr);
  }
  mode_t old_ = 0;
};

using AtomicWriteTest = Umask;

TEST_F(AtomicWriteTest, ReplacesTheFileAndLeavesNothingElse) {
  TempDir tmp;
  std::string target = (tmp / "settings.json").string();
  ASSERT_TRUE(AtomicWrite(target, "one"));
  ASSERT_TRUE(AtomicWrite(target, "two, longer"));
  EXPECT_EQ(ReadFile(target), "two, longer");
  // Empty data skips the write loop, yet an empty temporary file is still created, flushed and
  // moved over the target.
  ASSERT_TRUE(AtomicWrite(target, ""));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicWriteTest, PermissionsOfFilesAndFolders) {
  TempDir tmp;
  std::string vault = (tmp / "new/deeper/vault.elvarin").string();
  // Two folders are missing here. MakeFolders calls itself for the parent first, so "new" is made
  // before "deeper", both with 0700.
  ASSERT_TRUE(AtomicWrite(vault, "secret"));
  EXPECT_EQ(modeOf(vault), 0600);
  EXPECT_EQ(modeOf(tmp / "new"), 0700);
  EXPECT_EQ(modeOf(tmp / "new/deeper"), 0700);

  std::string manifest = (tmp / "hosts/com.example.json").string();
  ASSERT_TRUE(AtomicWrite(manifest, "{}", 0644));
  EXPECT_EQ(modeOf(manifest), 0644);

  // A wider old file is replaced by an owner-only one.
  std::string old = (tmp / "old").string();
  WriteFile(old, "x");
  ::chmod(old.c_str(), 0666);
  ASSERT_TRUE(AtomicWritePrivate(old, "y"));
  // The old file is not narrowed but replaced: the temporary file starts out as 0600 and brings
  // its own mode along in the move.
  EXPECT_EQ(modeOf(old), 0600);
  // An existing folder on the way is left as it was.
  ::chmod(tmp.path().c_str(), 0755);
  ASSERT_TRUE(AtomicWrite((tmp / "z").string(), "z"));
  EXPECT_EQ(modeOf(tmp.path()), 0755);
}

TEST_F(AtomicWriteTest, APathWithoutAFileName) {
  // The empty path splits into "." and "."; the other two lose their trailing slashes down to "/".
  // Both base names are refused before a temporary name is made.
  for (std::string path : {"", "/", "///"}) {
    auto st = AtomicWrite(path, "x");
    ASSERT_FALSE(st) << path;
    EXPECT_TRUE(Is(st.error(), ErrNoFileName)) << path;
    EXPECT_EQ(st.error().message(), "no file name");
  }
}

TEST_F(AtomicWriteTest, AFailedMoveKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir tmp;
  // The target is a folder with content: the move over it fails.
  fs::path target = tmp / "vault.elvarin";
  fs::create_directory(target);
  WriteFile(target / "inside", "kept");
  // The temporary file is written completely here, and only the rename fails, since a file cannot
  // replace a folder. This exercises the cleanup after a successful write.
  auto st = AtomicWrite(target.string(), "new content");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileSystem));
  EXPECT_NE(st.error().code(), 0);
  EXPECT_EQ(ReadFile(target / "inside"), "kept");
  EXPECT_EQ(names(tmp.path()), std::set<std::string>{"vault.elvarin"});
}

TEST_F(AtomicWriteTest, TemporaryNameAndFailedWrite) {
  TempDir tmp;
  // Eight bytes become the 16 hexadecimal digits 0123456789abcdef at the end of the temporary
  // name, which the blocking folder below has to match exactly.
  const std::uint8_t fixed[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  SetRandomSourceForTesting([&](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = fixed[i % 8];
    return true;
  });
  // Block the temporary name with a folder: the write fails, the target is not made.
  fs::path blocker = tmp / ".settings.json.tmp-0123456789abcdef";
  fs::create_directory(blocker);
  WriteFile(blocker / "x", "");
  WriteFile(tmp / "settings.json", "old");
  // Exclusive creation fails on the taken name, so the rename is not attempted and the old content
  // stays. The cleanup's unlink cannot remove a folder, and its failure is ignored.
  auto st = AtomicWrite((tmp / "settings.json").string(), "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileSystem));
  EXPECT_EQ(ReadFile(tmp / "settings.json"), "old");

  // Without random bytes nothing is written at all.
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  // The name is drawn before any file is opened, so a failing random source ends the call without
  // even a temporary file.
  st = AtomicWrite((tmp / "other").string(), "x");
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp / "other"));
}

TEST_F(AtomicWriteTest, ARelativePathLandsInTheCurrentFolder) {
  TempDir tmp;
  fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto st = AtomicWrite("plain.txt", "here");
  // The current folder is restored before the result is asserted: a failed ASSERT returns at once
  // and would leave later tests running in the temporary folder.
  fs::current_path(before);
  ASSERT_TRUE(st);
  EXPECT_EQ(ReadFile(tmp / "plain.txt"), "here");
}

TEST_F(AtomicWriteTest, ALinkGivesTheFileASecondNameInOneStep) {
  TempDir tmp;
  const fs::path source = tmp / "vault.elvarin", target = tmp / "vault.elvarin.previous";
  WriteFile(source, "old vault");
  ::chmod(source.c_str(), 0600);
  WriteFile(target, "older vault");
  ASSERT_TRUE(AtomicLink(source.string(), target.string()));
  EXPECT_EQ(ReadFile(target), "old vault");
  EXPECT_EQ(modeOf(target), 0600);
  // Equal content would also result from a copy; equivalence proves that both names lead to one
  // file.
  EXPECT_TRUE(fs::equivalent(source, target));
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"vault.elvarin", "vault.elvarin.previous"}));
  // Replacing the source by a move leaves the second name with the old bytes.
  ASSERT_TRUE(AtomicWrite(source.string(), "new vault"));
  // The move gives the source name a new file, and the link count of the old one drops from 2 to
  // 1. Writing in place would have changed the bytes under both names.
  EXPECT_EQ(ReadFile(target), "old vault");
  // Linking a name of the same file again changes nothing and leaves no temporary name.
  ASSERT_TRUE(AtomicLink(target.string(), target.string()));
  // rename does nothing when both names already belong to the same file, so the temporary name is
  // gone only because AtomicLink unlinks it after the move as well.
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"vault.elvarin", "vault.elvarin.previous"}));
  // A symbolic link is not followed: the file it points at may be written by anyone.
  fs::create_symlink(source, tmp / "pointer");
  // The hard link is made to the symbolic link itself, and opening that temporary name with
  // O_NOFOLLOW then fails, so the call ends before the move.
  auto st = AtomicLink((tmp / "pointer").string(), target.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileSystem));
  EXPECT_EQ(ReadFile(target), "old vault");
  EXPECT_FALSE(fs::equivalent(source, target));
  EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"pointer", "vault.elvarin", "vault.elvarin.previous"}));
}

TEST_F(AtomicWriteTest, AFailedLinkLeavesTheTargetAndNoTemporaryName) {
  TempDir tmp;
  fs::create_directory(tmp / "folder");
  WriteFile(tmp / "file", "bytes");
  fs::create_directory(tmp / "full");
  WriteFile(tmp / "full" / "inside", "kept");
  WriteFile(tmp / "target", "kept");
  // The first two cases fail when the link is made, before a temporary name exists. In the third
  // the link succeeds and the move fails, so there the temporary name has to be removed.
  const struct {
    const char* name;
    fs::path source, target;
  } cases[] = {
      {"missing source", tmp / "missing", tmp / "target"},
      {"folder as source", tmp / "folder", tmp / "target"},
      {"target a folder with content", tmp / "file", tmp / "full"},
  };
  for (const auto& c : cases) {
    auto st = AtomicLink(c.source.string(), c.target.string());
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrFileSystem)) << c.name;
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"file", "folder", "full", "target"})) << c.name;
  }
  EXPECT_EQ(ReadFile(tmp / "target"), "kept");
  EXPECT_EQ(ReadFile(tmp / "full" / "inside"), "kept");
  EXPECT_TRUE(Is(AtomicLink((tmp / "file").string(), "").error(), ErrNoFileName));
}

TEST(WriteFileSynced, CreatesTruncatesAndReportsFailures) {
  TempDir tmp;
  std::string p = (tmp / "f").string();
  ASSERT_TRUE(WriteFileSynced(p, "long content", 0600));
  ASSERT_TRUE(WriteFileSynced(p, "short", 0600));
  // The file is opened without O_TRUNC and emptied separately. Without that step the five new
  // bytes would overwrite only "long " and leave "shortcontent".
  EXPECT_EQ(ReadFile(p), "short");
  // An old file with wider permissions is narrowed; narrower ones are kept.
  ::chmod(p.c_str(), 0644);
  // 0644 has the bits 044 beyond 0600, so the mode is cut to 0644 & 0600 = 0600.
  ASSERT_TRUE(WriteFileSynced(p, "x", 0600));
  EXPECT_EQ(modeOf(p), 0600);
  ::chmod(p.c_str(), 0400 | 0200);
  // 0600 has no bits outside 0644, so nothing is changed: the requested mode only takes
  // permissions away from an existing file and does not add any.
  ASSERT_TRUE(WriteFileSynced(p, "y", 0644));
  EXPECT_EQ(modeOf(p), 0600);
  // Exclusive creation fails at the open, before the emptying step, so "y" survives.
  EXPECT_FALSE(CreateFileSynced(p, "z", 0600));
  EXPECT_EQ(ReadFile(p), "y");
  // Unlike AtomicWrite, this call does not create missing folders, hence ENOENT.
  auto st = WriteFileSynced((tmp / "missing/f").string(), "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileSystem));
  EXPECT_EQ(st.error().code(), ENOENT);
  EXPECT_NE(st.error().message().find("missing/f"), std::string::npos);
}

// A name someone else planted is never written through: a link (also one to nowhere), a pipe
// (which would also block the write), a second name of another file. Each stays as it was.
TEST(WriteFileSynced, NeverWritesThroughWhatIsPlantedAtTheName) {
  TempDir tmp;
  const fs::path victim = tmp / "victim", name = tmp / "settings.json";
  // The links are refused by the open itself, and so is the pipe, because a non-blocking open for
  // writing fails while nobody reads. The second name does open, and is refused by its link count
  // of 2 before permissions or size are touched.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, name); }},
      {"link to nowhere", [&] { fs::create_symlink(tmp / "nowhere", name); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"second name", [&] { fs::create_hard_link(victim, name); }},
  };
  for (const auto& c : cases) {
    // Frees the name for the next plant, which would fail on an existing one. Removing a link
    // leaves its target alone.
    fs::remove(name);
    WriteFile(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    c.plant();
    for (auto write : {WriteFileSynced, CreateFileSynced}) {
      auto st = write(name.string(), "overwritten", 0600);
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), ErrFileSystem)) << c.name;
    }
    EXPECT_EQ(ReadFile(victim), "precious") << c.name;
    // A mode narrowed to 0600 would reveal that the descriptor was changed before the checks had
    // passed.
    EXPECT_EQ(modeOf(victim), 0644) << c.name;
    // Creating through a dangling link would make the file it points at.
    EXPECT_FALSE(fs::exists(tmp / "nowhere")) << c.name;
  }
}

TEST_F(AtomicWriteTest, ALinkAtTheTargetOrTheTemporaryNameIsNotFollowed) {
  TempDir tmp;
  const fs::path victim = tmp / "victim", target = tmp / "settings.json";
  WriteFile(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  // At the target: replaced by the new file.
  fs::create_symlink(victim, target);
  // rename acts on the link itself, not on the file it points at.
  ASSERT_TRUE(AtomicWrite(target.string(), "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadFile(target), "new");
  // At the temporary name (a guessed name): the write fails and nothing is written through.
  SetRandomSourceForTesting([](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return true;
  });
  fs::create_symlink(victim, tmp / ".settings.json.tmp-0000000000000000");
  ASSERT_FALSE(AtomicWrite(target.string(), "newer"));
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(modeOf(victim), 0644);
}

// Needs Linux's /proc. The iterator's own descriptor is counted too, but equally in each call, so
// only differences between two counts mean something.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Whatever the path names (a folder, nothing, the working folder, a file, a pipe that nobody
// writes to, a link to a folder), flushing it changes nothing, keeps nothing open and waits for
// nothing: a pipe opened for reading would wait for a writer, and the test would never end.
TEST(SyncDir, IgnoresFailures) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  fs::create_directory(tmp / "sub");
  fs::create_directory_symlink(tmp / "sub", tmp / "link");
  const auto listing = names(tmp.path());
  const std::size_t open = openDescriptors();
  // Five rounds over eight paths make 40 calls, so a descriptor lost on any one of the paths
  // raises the count. The empty path stands for the current folder, and O_DIRECTORY turns the pipe
  // away without waiting.
  for (int round = 0; round < 5; ++round) {
    for (const fs::path& p : {tmp.path(), tmp / "missing", tmp / "missing/deeper", fs::path(), tmp / "file",
                              tmp / "pipe", tmp / "link", tmp / "file/inside"})
      SyncDir(p.string());
  }
  EXPECT_EQ(openDescriptors(), open);
  EXPECT_EQ(names(tmp.path()), listing);
  EXPECT_TRUE(names(tmp / "sub").empty());
  EXPECT_EQ(ReadFile(tmp / "file"), "x");
  EXPECT_TRUE(fs::is_fifo(tmp / "pipe"));
}

TEST(CleanTempFiles, RemovesOnlyLeftoversOfAtomicWrites) {
  TempDir tmp;
  // A name must both start with a dot and contain ".tmp-". "vault.elvarin.tmp-1" lacks the first
  // and ".hidden" the second; nothing needs to follow the marker, so ".x.tmp-" goes.
  for (std::string name : {".settings.json.tmp-0123456789abcdef", ".x.tmp-", "vault.elvarin.tmp-1",
                           ".hidden", "vault.elvarin", ".a.tmp-b.c"})
    WriteFile(tmp / name, "x");
  // unlink fails on a folder and rmdir takes over, which works only because this one is empty.
  fs::create_directory(tmp / ".dir.tmp-1");
  fs::create_directory(tmp / "sub");
  WriteFile(tmp / "sub/.inner.tmp-1", "x");  // not recursive
  CleanTempFiles(tmp.path().string());
  EXPECT_EQ(names(tmp.path()),
            (std::set<std::string>{"vault.elvarin.tmp-1", ".hidden", "vault.elvarin", "sub"}));
  EXPECT_TRUE(fs::exists(tmp / "sub/.inner.tmp-1"));
  CleanTempFiles((tmp / "missing").string());
}

}  // namespace
}  // namespace elvarin::fsutil

namespace elvarin::fsutil {
namespace {

// What readers of the data folder meet instead of their small file: each is refused at once,
// with what was found named, and nothing there is changed.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  testing::WriteFile(dir / "target", "the target");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const ErrorKind* kind;
    std::string mentions;
  };
  // Links are refused at the open. The pipe and the folder do open, the pipe without waiting for a
  // writer, and are refused by their type. The sparse file of 2^40 bytes is refused by its
  // reported size, before a buffer is allocated.
  const Case cases[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, &ErrNotRegularFile, "a pipe"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, &ErrNotRegularFile, "a link"},
      {"link to a regular file", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); }, &ErrNotRegularFile,
       "a link"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, &ErrNotRegularFile, "a folder"},
      {"huge sparse file", [](const fs::path& p) { testing::WriteFile(p, ""); fs::resize_file(p, 1ull << 40); },
       &ErrFileTooLarge, "larger than 4096 bytes"},
      {"one byte too many", [](const fs::path& p) { testing::WriteFile(p, std::string(4097, 'x')); }, &ErrFileTooLarge,
       "larger than"},
      {"missing", [](const fs::path&) {}, &ErrFileSystem, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference gives the index, so the names run from case-0 to case-6. It works
    // only while c is a reference into the array, not a copy.
    const fs::path p = dir / (std::string("case-") + std::to_string(&c - cases));
    c.plant(p);
    auto text = ReadRegularFile(p.string(), 4096);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(Is(text.error(), *c.kind)) << text.error().message();
    EXPECT_NE(text.error().message().find(c.mentions), std::string::npos) << text.error().message();
    EXPECT_NE(text.error().message().find(p.string()), std::string::npos) << text.error().message();
    // Only ErrFileSystem with ENOENT or ENOTDIR counts as missing, so a refused file is not
    // mistaken for an absent one.
    EXPECT_EQ(IsMissing(text.error()), std::string_view(c.name) == "missing");
    auto secret = ReadRegularSecret(p.string(), 4096);
    ASSERT_FALSE(secret.has_value());
    EXPECT_TRUE(Is(secret.error(), *c.kind));
  }
  EXPECT_EQ(testing::ReadFile(dir / "target"), "the target");
}

TEST(ReadRegularFile, ReadsUpToTheLimit) {
  testing::TempDir tmp;
  // The buffer is one byte larger than the file. At 4096 it holds 4097 bytes: the first read can
  // fill 4096, and the spare byte lets the next one report the end without exceeding the limit. At
  // 0 the first read already ends it.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
    const fs::path p = tmp.path() / ("f" + std::to_string(n));
    std::string want(n, 'a');
    // A repeating alphabet shows shifted or swapped pieces that a constant fill would hide; the
    // byte at 4095 is 'n', since 4095 % 26 is 13.
    for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<char>('a' + i % 26);
    testing::WriteFile(p, want);
    auto text = ReadRegularFile(p.string(), 4096);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, want);
    auto secret = ReadRegularSecret(p.string(), 4096);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->view(), want);
  }
}

}  // namespace
}  // namespace elvarin::fsutil
