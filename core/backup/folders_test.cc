/*
 * Checks the containment rule on plain strings, then labels, kinds and suggestions against a real
 * directory tree. The tree is needed because links are followed on disk: the fixture builds it in
 * a temporary folder, adds one link into the cloud folder and lists three places for the tests to
 * use.
 */
#include "core/backup/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace elvarin::backup {
namespace {

namespace fs = std::filesystem;

// A case with nullopt expects target to lie outside base. /database shares only leading characters
// with /data, and /a/b/../c leaves /a/b once it is cleaned.
TEST(Folders, Within) {
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> rel;
  } cases[] = {
      {"/home/ann", "/home/ann/Docs", "Docs"},
      {"/home/ann/", "/home/ann//Docs/x/", "Docs/x"},
      {"/home/ann", "/home/ann", "."},
      {"/home/ann", "/home/ann/./", "."},
      {"/data", "/database", std::nullopt},
      {"/home/ann/Docs", "/home/ann", std::nullopt},
      {"/home/Ann", "/home/ann/Docs", std::nullopt},  // different folders here
      {"/", "/media/x", "media/x"},
      {"/a/b", "/a/b/../c", std::nullopt},
      {"a", "/a/b", std::nullopt},
      {"a", "a/b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.base, c.target), c.rel) << c.base << " " << c.target;
}

class DescribeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, since DescribeIn answers with resolved paths: if the temporary folder were itself
    // reached through a link, the full paths expected below would not match.
    root = fs::canonical(tmp.path()).string();
    home = root + "/home/ann";
    for (auto d : {"/home/ann/Dropbox/Elvarin", "/home/ann/Dropbox/Team/Nextcloud/Elvarin", "/home/ann/Documents/Backups",
                   "/media/ann/USBSTICK/Elvarin", "/srv/Backups"})
      fs::create_directories(root + d);
    // ToDropbox sits under Documents but leads into Dropbox, so a path through it must be judged
    // by its target.
    fs::create_directory_symlink(home + "/Dropbox/Elvarin", home + "/Documents/ToDropbox");
    // Nextcloud lies inside Dropbox, so a folder there belongs to two places at once. The
    // suggestions test picks these entries by index, so their order counts.
    places = {{"Dropbox", "Dropbox", home + "/Dropbox", "cloud"},
              {"Nextcloud", "Nextcloud", home + "/Dropbox/Team/Nextcloud", "cloud"},
              {"External drive (USBSTICK)", "USBSTICK", root + "/media/ann/USBSTICK", "external"}};
  }
  elvarin::testing::TempDir tmp;
  std::string root, home;
  std::vector<Place> places;
};

TEST_F(DescribeFolder, LabelsAndKinds) {
  struct Case {
    std::string path;
    std::string label;
    std::string_view kind;
  } cases[] = {
      {root + "/media/ann/USBSTICK/Elvarin", "USBSTICK/Elvarin", kExternal},
      {root + "/media/ann/USBSTICK", "USBSTICK", kExternal},
      {home + "/Dropbox/Elvarin", "Dropbox/Elvarin", kCloud},
      {home + "/Documents/ToDropbox", "Dropbox/Elvarin", kCloud},  // followed through the link
      {home + "/Dropbox/Team/Nextcloud/Elvarin", "Nextcloud/Elvarin", kCloud},  // the deeper place wins
      {home + "/Documents/Backups", "Documents/Backups", kComputer},
      {home, home, kComputer},
      {root + "/srv/Backups", root + "/srv/Backups", kComputer},
  };
  for (const auto& c : cases) {
    auto d = DescribeIn(c.path, home, places);
    EXPECT_EQ(d.label, c.label) << c.path;
    EXPECT_EQ(d.kind, c.kind) << c.path;
  }
  // Without a home folder, a folder on the computer is named by its full path.
  EXPECT_EQ(DescribeIn(home + "/Documents/Backups", "", places).label, home + "/Documents/Backups");
}

TEST_F(DescribeFolder, SuggestionsPutCloudFirstAndDropRepeatedFolders) {
  // The external place comes first to show that the cloud ones move ahead of it. In ToDropbox/..
  // the link is followed before the step up, which leads to Dropbox and not to Documents.
  std::vector<Place> found = {places[2], places[0], places[1],
                              {"Dropbox", "Dropbox", home + "/Documents/ToDropbox/..", "cloud"},
                              {"Dropbox", "Dropbox", home + "/Dropbox/", "cloud"}};
  auto unique = DedupePlaces(found);
  ASSERT_EQ(unique.size(), 3u);  // the three spellings of the Dropbox folder are one
  auto s = BackupFolderSuggestions(unique);
  ASSERT_EQ(s.size(), 3u);
  // The first of the repeats is the one kept, so its spelling without the trailing slash survives.
  EXPECT_EQ(s[0].path, home + "/Dropbox");
  EXPECT_EQ(s[0].shows, "Dropbox/Elvarin");
  EXPECT_EQ(s[1].name, "Nextcloud");
  EXPECT_EQ(s[2].name, "External drive (USBSTICK)");
  EXPECT_EQ(s[2].shows, "USBSTICK/Elvarin");
  EXPECT_EQ(s[2].kind, "external");
}

}  // namespace
}  // namespace elvarin::backup
