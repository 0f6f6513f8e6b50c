/*
 * Runs the place search on a made-up home folder, client files and mount table inside a temporary
 * folder, so the machine's own drives do not affect the outcome. The fixture writes a full set
 * before each of its tests, and a test then removes or overwrites what it wants to vary. The last
 * test works without the fixture: it reads the real process environment and creates folders under
 * HOME, so HOME must be set and must start without cloud folders.
 */
#include "platform/drives/places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace elvarin::platform::drives {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::WriteFile;

class Places : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path()).string();
    env.home = root + "/home/ann";
    env.user = "ann";
    env.mountinfo = root + "/mountinfo";
    env.mediaRoots = {root + "/run/media/ann", root + "/media/ann"};
    // Two folders are absent on purpose: UNPLUGGED, which the mount table below still lists, and
    // ~/OneDrive, the default that is tried after the configured folder.
    for (auto d : {"/home/ann/Dropbox", "/home/ann/Dropbox (Acme)", "/home/ann/OneDriveSync", "/home/ann/Nextcloud",
                   "/home/ann/GoogleDriveMount", "/run/media/ann/USB STICK/sub", "/media/ann/HOMECOPY",
                   "/home/ann/.dropbox", "/home/ann/.config/onedrive", "/home/ann/.config/Nextcloud"})
      fs::create_directories(root + d);
    // The files as the clients write them.
    WriteFile(env.home + "/.dropbox/info.json",
              R"({"personal": {"path": ")" + env.home + R"(/Dropbox", "host": 5328732, "is_team": false, )"
              R"("subscription_type": "Basic"}, "business": {"path": ")" + env.home + R"j(/Dropbox (Acme)", )j"
              R"("host": 8812731, "is_team": true, "subscription_type": "Business"}})");
    // The first line is a comment and must not yield ~/Old; the second needs both its quotes
    // removed and its tilde expanded.
    WriteFile(env.home + "/.config/onedrive/config", "# sync_dir = \"~/Old\"\nsync_dir = \"~/OneDriveSync\"\n");
    // The trailing slash of localPath has to be trimmed for this path to equal the default folder.
    // The targetPath line must not be taken for a local folder.
    WriteFile(env.home + "/.config/Nextcloud/nextcloud.cfg",
              "[General]\nclientVersion=3.7.3\n\n[Accounts]\n0\\Folders\\1\\localPath=" + env.home +
                  "/Nextcloud/\n0\\Folders\\1\\targetPath=/\n0\\url=https://cloud.example.org\n");
    struct stat st;
    ASSERT_EQ(stat(env.home.c_str(), &st), 0);
    // The real device number is needed, because the search compares the mount table with what stat
    // reports for the home folder.
    std::string homeDev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // Row 90 is the one drive to be found, with its space escaped. Row 91 lies a level too deep,
    // row 92 has the home folder's device, row 93 has no folder behind it, and row 94 is a cloud
    // folder recognised by its file system type.
    WriteFile(env.mountinfo,
              "22 1 " + homeDev + " / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
              "90 22 8:17 / " + root + "/run/media/ann/USB\\040STICK rw,nosuid,nodev shared:50 - vfat /dev/sdb1 rw\n"
              "91 90 8:18 / " + root + "/run/media/ann/USB\\040STICK/sub rw shared:51 - ext4 /dev/sdb2 rw\n"
              "92 22 " + homeDev + " /srv " + root + "/media/ann/HOMECOPY rw shared:1 - ext4 /dev/sda2 rw\n"
              "93 22 8:33 / " + root + "/media/ann/UNPLUGGED rw - exfat /dev/sdc1 rw\n"
              "94 22 0:77 / " + env.home + "/GoogleDriveMount rw,nosuid,nodev - fuse.google-drive-ocamlfuse "
              "google-drive-ocamlfuse rw,user_id=1000\n");
  }
  elvarin::testing::TempDir tmp;
  std::string root;
  Environment env;
};

TEST_F(Places, FindsTheCloudFoldersAndRemovableDrivesOfLinuxClients) {
  auto places = PlatformPlaces(env);
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& p : places) got.emplace_back(p.name, p.path);
  // Dropbox comes three times, twice from info.json and once as the default folder; Nextcloud
  // comes twice, configured and default.
  std::vector<std::pair<std::string, std::string>> want = {
      {"OneDrive", env.home + "/OneDriveSync"},
      {"Dropbox", env.home + "/Dropbox"},
      {"Dropbox", env.home + "/Dropbox (Acme)"},
      {"Dropbox", env.home + "/Dropbox"},
      {"Nextcloud", env.home + "/Nextcloud"},
      {"Nextcloud", env.home + "/Nextcloud"},
      {"Google Drive", env.home + "/GoogleDriveMount"},
      {"External drive (USB STICK)", root + "/run/media/ann/USB STICK"},
  };
  EXPECT_EQ(got, want);

  auto suggestions = backup::BackupFolderSuggestions(backup::DedupePlaces(places));
  // Eight places less the repeated Dropbox and Nextcloud paths leave six.
  ASSERT_EQ(suggestions.size(), 6u);
  EXPECT_EQ(suggestions[1].name, "Dropbox");
  EXPECT_EQ(suggestions[2].name, "Dropbox");  // the business folder is a second entry
  EXPECT_EQ(suggestions[5].shows, "USB STICK/Elvarin");
  EXPECT_EQ(suggestions[5].kind, "external");
  // A folder inside a drive is labelled from the drive's name onwards.
  EXPECT_EQ(backup::DescribeIn(root + "/run/media/ann/USB STICK/sub", env.home, places).label, "USB STICK/sub");
}

TEST_F(Places, NothingWithoutClientsOrDrives) {
  fs::remove_all(env.home);
  fs::create_directories(env.home);
  fs::remove(env.mountinfo);
  EXPECT_TRUE(PlatformPlaces(env).empty());
  // With no home folder, joining would give relative names such as "Dropbox", looked up in the
  // working directory; the search must skip them instead.
  env.home.clear();
  EXPECT_TRUE(PlatformPlaces(env).empty());
}

// The first case puts business first in the file and still expects personal first. In the third, a
// valid path is discarded because of the stray number beside it.
TEST_F(Places, DropboxInfoFileThatDoesNotDecodeAddsNothing) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  } cases[] = {
      {R"({"business": {"path": "/b"}, "personal": {"path": "/p"}})", {"/p", "/b"}},
      {R"({"personal": {"path": ""}, "business": {"host": 1}})", {}},
      {R"({"personal": {"path": "/p"}, "extra": 5})", {}},
      {R"({"personal": {"path": 7}})", {}},
      {R"([{"path": "/p"}])", {}},
      {R"({"personal": {"path": "/p")", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteFile(env.home + "/.dropbox/info.json", c.text);
    EXPECT_EQ(DropboxPaths(env.home), c.paths) << c.text;
  }
}

TEST(CurrentPlaces, ReadsThisProcesssEnvironment) {
  auto env = CurrentEnvironment();
  EXPECT_EQ(env.home, getenv("HOME"));
  // The test's home is empty, so no cloud folder is found; whatever drives exist are fine.
  for (const auto& p : CurrentPlaces()) EXPECT_EQ(p.kind, "external");
  std::string home = getenv("HOME");
  // Created after the loop above, which needs a home without cloud folders. The calls below see
  // the new folder at once, since nothing is kept between calls.
  fs::create_directories(home + "/Dropbox/Elvarin");
  fs::create_directories(home + "/Documents");
  auto s = BackupFolderSuggestions();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].shows, "Dropbox/Elvarin");
  EXPECT_EQ(DescribeFolder(home + "/Dropbox/Elvarin").kind, "cloud");
  // Documents lies in no known place, so its label is taken relative to the home folder.
  EXPECT_EQ(DescribeFolder(home + "/Documents").label, "Documents");
}

}  // namespace
}  // namespace elvarin::platform::drives
