/*
 * Runs browser registration against a temporary install folder and a fake registry, then compares
 * the manifests on disk, the recorded pointers and the returned statuses with what is expected.
 * The manifest texts are spelled out by hand, so a change in member order, indentation or the
 * final newline fails a test. With the fake registry, status rows come as Chrome, Edge, Firefox,
 * and the flag lists below rely on that order. The later tests cover store pages and the host
 * path, and the last one repeats install and remove with the Linux registry on real folders.
 */
#include "app/hostreg/hostreg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/protocol/protocol.h"
#include "platform/browserreg/fake_registry.h"
#include "platform/browserreg/linux_registry.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app {
namespace {

namespace fs = std::filesystem;
using platform::browserreg::FakeRegistry;
using platform::browserreg::LinuxRegistry;
using elvarin::testing::ReadFile;
using elvarin::testing::TempDir;
using elvarin::testing::WriteFile;
using strictjson::Value;

// The two Chrome ids and one Firefox id are the whole lists in the expected texts. Another id in
// the protocol's lists means extending chromeText or firefoxText as well.
const std::string kChromeID0 = std::string(protocol::ChromeExtensionIDs()[0]);
const std::string kChromeID1 = std::string(protocol::ChromeExtensionIDs()[1]);
const std::string kFirefoxID = std::string(protocol::FirefoxExtensionIDs()[0]);

// The desktop program in bin/, with or without the host program beside it.
struct Install {
  // Must stay the first member: reg and host are initialized from it in declaration order, and it
  // is destroyed after them.
  TempDir dir;
  FakeRegistry reg{dir / "data"};
  fs::path host = dir / "bin" / "elvarin-native-host";

  // With false, the desktop program exists but its neighbour does not, which is the state of a
  // damaged install. The registry is told the desktop program's path; the host is looked for
  // beside it.
  explicit Install(bool withHost = true) {
    fs::create_directories(dir / "bin");
    WriteFile(dir / "bin" / "elvarin", "desktop");
    if (withHost) WriteFile(host, "host");
    reg.executable = dir / "bin" / "elvarin";
  }
  // Only builds the path, so it also serves for files that must not exist and as a key for
  // failWrites.
  fs::path manifest(const char* name) { return dir / "data" / "NativeMessagingHosts" / name; }
};

// Expected for Chrome and Edge alike. The host path is pasted in without JSON escaping, so it must
// hold no quotes or backslashes.
std::string chromeText(const std::string& host) {
  return "{\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://" + kChromeID0 + "/\",\n"
         "    \"chrome-extension://" + kChromeID1 + "/\"\n"
         "  ],\n"
         "  \"description\": \"Elvarin desktop app\",\n"
         "  \"name\": \"app.elvarin.nativehost\",\n"
         "  \"path\": \"" + host + "\",\n"
         "  \"type\": \"stdio\"\n"
         "}\n";
}

std::string firefoxText(const std::string& host) {
  return "{\n"
         "  \"allowed_extensions\": [\n"
         "    \"" + kFirefoxID + "\"\n"
         "  ],\n"
         "  \"description\": \"Elvarin desktop app\",\n"
         "  \"name\": \"app.elvarin.nativehost\",\n"
         "  \"path\": \"" + host + "\",\n"
         "  \"type\": \"stdio\"\n"
         "}\n";
}

// Keeps one flag per row in row order, so comparing the result also checks how many browsers were
// reported.
std::vector<bool> installed(const std::vector<BrowserStatus>& statuses) {
  std::vector<bool> out;
  for (const auto& s : statuses) out.push_back(s.Installed);
  return out;
}

TEST(HostRegistration, MissingHostProgramWritesNothing) {
  Install in(false);
  auto r = BrowserInstall(in.reg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The Elvarin browser helper is missing (" + in.host.string() + "). Reinstall Elvarin.");
  // The host is looked for before the first browser is touched, so a failed check leaves neither a
  // file nor a pointer behind.
  EXPECT_TRUE(in.reg.written.empty());
  EXPECT_TRUE(in.reg.pointers.empty());
  EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{false, false, false}));

  // A folder by the host's name is not the host program either.
  fs::create_directories(in.host);
  EXPECT_FALSE(BrowserInstall(in.reg).has_value());

  // Without the program's own path there is no folder to search, so this message differs from the
  // one above and names no path.
  in.reg.executable.reset();
  r = BrowserInstall(in.reg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Couldn't locate the Elvarin browser helper.");
}

TEST(HostRegistration, InstallWritesManifestsAndPointsEachBrowserAtIts) {
  Install in;
  auto r = BrowserInstall(in.reg);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string host = in.host.string();
  EXPECT_EQ(ReadFile(in.manifest("chrome.json")), chromeText(host));
  EXPECT_EQ(ReadFile(in.manifest("edge.json")), chromeText(host));
  EXPECT_EQ(ReadFile(in.manifest("firefox.json")), firefoxText(host));
  EXPECT_EQ(in.reg.pointers["Chrome"], in.manifest("chrome.json").string());
  EXPECT_EQ(in.reg.pointers["Edge"], in.manifest("edge.json").string());
  EXPECT_EQ(in.reg.pointers["Firefox"], in.manifest("firefox.json").string());
  // One list serves twice: the install's answer and a separate status call afterwards must both
  // equal it. With this registry the location is a registry key, not the manifest's path.
  std::vector<BrowserStatus> want = {
      {"Chrome", true, true, "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\app.elvarin.nativehost"},
      {"Edge", true, true, "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\app.elvarin.nativehost"},
      {"Firefox", true, true, "HKCU\\Software\\Mozilla\\NativeMessagingHosts\\app.elvarin.nativehost"},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(BrowserStatuses(in.reg), want);
  // Inside the raw string, two backslashes are two characters, the JSON escape for one. In want
  // the same pair is a C++ escape, so both stand for a single backslash.
  EXPECT_EQ(*strictjson::Marshal(want[0].JSON()),
            R"({"browser":"Chrome","detected":true,"installed":true,"location":"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\app.elvarin.nativehost"})");
  // Looks at the value before it is marshalled, which shows that the member order comes from
  // JSON() itself.
  EXPECT_EQ(want[0].JSON().Members()[0].name, "browser");

  // Installing again rewrites the same content.
  ASSERT_TRUE(BrowserInstall(in.reg).has_value());
  EXPECT_EQ(ReadFile(in.manifest("firefox.json")), firefoxText(host));
}

TEST(HostRegistration, ManifestsListTheProtocolsAllowedCallers) {
  // The manifest builders need no file at this path, so they are called directly, without an
  // install.
  Value c = chromeManifest("/opt/elvarin/elvarin-native-host");
  std::vector<std::string> names;
  for (const auto& m : c.Members()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"allowed_origins", "description", "name", "path", "type"}));
  // Stops the test on a different length, so the loop below can't index past the shorter list.
  ASSERT_EQ(c.Find("allowed_origins")->Items().size(), protocol::ChromeAllowedOrigins().size());
  for (std::size_t i = 0; i < protocol::ChromeAllowedOrigins().size(); ++i) {
    std::string origin = c.Find("allowed_origins")->Items()[i].Text();
    EXPECT_EQ(origin, protocol::ChromeAllowedOrigins()[i]);
    // Ties the manifest to the host's own check: an origin that a browser would let through but
    // IsAllowed refuses fails here.
    EXPECT_TRUE((protocol::Caller{"chrome", origin}.IsAllowed()));
  }
  Value f = firefoxManifest("/h");
  EXPECT_EQ(f.Members()[0].name, "allowed_extensions");
  for (const auto& id : f.Find("allowed_extensions")->Items()) {
    EXPECT_TRUE((protocol::Caller{"firefox", id.Text()}.IsAllowed()));
  }
  // The host name is what browsers accept: lower-case letters, digits and dots.
  EXPECT_EQ(std::string(kNativeHostName).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789."), std::string::npos);
}

TEST(HostRegistration, StatusFollowsTheManifestsAndPointers) {
  // One install is changed step by step and nothing is reset between steps. Edge therefore stays
  // false from its first change to the end, while Firefox goes false and comes back.
  Install in;
  ASSERT_TRUE(BrowserInstall(in.reg).has_value());
  // A manifest naming another program.
  WriteFile(in.manifest("edge.json"), chromeText("/usr/bin/something-else"));
  EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{true, false, true}));
  // A pointer naming another manifest.
  in.reg.pointers["Firefox"] = (in.dir / "elsewhere.json").string();
  EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{true, false, false}));
  // A pointer that names the same file in another spelling still counts.
  in.reg.pointers["Firefox"] = (in.dir / "data" / "." / "NativeMessagingHosts" / ".." / "NativeMessagingHosts" / "firefox.json").string();
  // The pointer's path reduces to data/NativeMessagingHosts/firefox.json once the "." and ".."
  // parts are resolved, so Firefox reads true again.
  EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{true, false, true}));
  // The host program gone: nothing reads as installed.
  fs::remove(in.host);
  // Chrome's and Firefox's manifests and pointers are still intact here; the missing host alone
  // turns them false.
  EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{false, false, false}));
}

TEST(HostRegistration, ManifestPathCheck) {
  TempDir dir;
  fs::path m = dir / "m.json";
  // Each row gives a manifest's content and whether it counts as naming the host "/h". The path is
  // compared as exact text, so "/H" and "/h/" fail, unlike the registry pointer, which may be
  // spelled another way.
  struct Case {
    const char* what;
    std::string content;
    bool want;
  } cases[] = {
      {"exact", R"({"path":"/h"})", true},
      {"other members ignored", R"({"name":"x","path":"/h","extra":[1,{}]})", true},
      {"last of two wins", R"({"path":"/other","path":"/h"})", true},
      {"first of two loses", R"({"path":"/h","path":"/other"})", false},
      {"differs in case", R"({"path":"/H"})", false},
      {"trailing slash", R"({"path":"/h/"})", false},
      {"not a text", R"({"path":7})", false},
      {"null", R"({"path":null})", false},
      {"missing", R"({"name":"/h"})", false},
      {"not an object", R"(["/h"])", false},
      {"not JSON", "path=/h", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    WriteFile(m, c.content);
    EXPECT_EQ(manifestPointsAt(m, "/h", true), c.want) << c.what;
  }
  WriteFile(m, R"({"path":"/h"})");
  // The same content passed as "exact" above: a false third argument overrules a matching path.
  EXPECT_FALSE(manifestPointsAt(m, "/h", false));
  // A file that isn't there and a folder in its place both give a plain false, not an exception.
  EXPECT_FALSE(manifestPointsAt(dir / "missing.json", "/h", true));
  EXPECT_FALSE(manifestPointsAt(dir.path(), "/h", true));
}

TEST(HostRegistration, FailuresStopTheInstallWhereTheyHappen) {
  Install in;
  // Each browser is finished, manifest first and pointer second, before the next begins. A failed
  // Edge manifest thus leaves Chrome fully registered, Edge without a pointer and Firefox
  // untouched; nothing is rolled back.
  in.reg.failWrites.insert(in.manifest("edge.json"));
  auto r = BrowserInstall(in.reg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), in.manifest("edge.json").string() + ": disk full");
  EXPECT_TRUE(in.reg.pointers.contains("Chrome"));
  EXPECT_FALSE(in.reg.pointers.contains("Edge"));
  EXPECT_FALSE(fs::exists(in.manifest("firefox.json")));

  // A fresh install, because the first one already holds Chrome's files. Here the pointer fails
  // instead, after edge.json was written, and that file stays.
  Install again;
  again.reg.failPoints.insert("Edge");
  r = BrowserInstall(again.reg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Access is denied.");
  EXPECT_TRUE(fs::exists(again.manifest("edge.json")));
  EXPECT_FALSE(fs::exists(again.manifest("firefox.json")));
}

TEST(HostRegistration, BrowsersNotOnThisComputerAreLeftAlone) {
  Install in;
  in.reg.undetected = {"Edge"};
  auto r = BrowserInstall(in.reg);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(fs::exists(in.manifest("edge.json")));
  EXPECT_FALSE(in.reg.pointers.contains("Edge"));
  // An undetected browser keeps its row with both flags false, so Firefox is still at index 2.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_FALSE((*r)[1].Detected);
  EXPECT_FALSE((*r)[1].Installed);
  EXPECT_TRUE((*r)[0].Installed && (*r)[2].Installed);
}

TEST(HostRegistration, RemoveTakesEverythingAwayAndIsHarmlessTwice) {
  Install in;
  ASSERT_TRUE(BrowserInstall(in.reg).has_value());
  // The second round finds nothing left to delete and must still succeed with the same end state.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(BrowserRemove(in.reg).has_value());
    EXPECT_TRUE(in.reg.pointers.empty());
    EXPECT_FALSE(fs::exists(in.manifest("chrome.json")));
    EXPECT_FALSE(fs::exists(in.manifest("firefox.json")));
    // Only the manifests go; the folder that held them stays.
    EXPECT_TRUE(fs::is_directory(in.dir / "data" / "NativeMessagingHosts"));
    EXPECT_EQ(installed(BrowserStatuses(in.reg)), (std::vector<bool>{false, false, false}));
  }
}

TEST(HostRegistration, BrowserAppsAndStorePages) {
  Install in;
  in.reg.programs["edge"] = "/usr/bin/microsoft-edge";
  auto apps = BrowserApps(in.reg);
  ASSERT_EQ(apps.size(), 3u);
  // This list runs Chrome, Firefox, Edge, which is not the order of the status rows.
  EXPECT_EQ(apps[0].ID, "chrome");
  EXPECT_EQ(apps[1].ID, "firefox");
  EXPECT_EQ(apps[2].ID, "edge");
  EXPECT_FALSE(apps[0].Found);
  EXPECT_TRUE(apps[2].Found);
  // Edge is sent to the Chrome store page, and its kind below is "chrome" too.
  EXPECT_EQ(apps[2].StoreURL, apps[0].StoreURL);
  EXPECT_EQ(*strictjson::Marshal(apps[2].JSON()),
            R"({"found":true,"id":"edge","kind":"chrome","name":"Microsoft Edge","store_url":")" +
                std::string(kChromeStoreURL) + "\"}");
  EXPECT_EQ(apps[1].JSON().Members()[4].name, "store_url");

  auto st = OpenStore(in.reg, "opera");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Unknown browser.");
  ASSERT_TRUE(OpenStore(in.reg, "edge").has_value());
  // Exactly one entry: the refused "opera" call opened nothing.
  ASSERT_EQ(in.reg.opened.size(), 1u);
  EXPECT_EQ(in.reg.opened[0].first, "/usr/bin/microsoft-edge");
  EXPECT_EQ(in.reg.opened[0].second, kChromeStoreURL);
  st = OpenStore(in.reg, "firefox");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Firefox wasn't found on this computer.");
  in.reg.failOpen = "permission denied";
  st = OpenStore(in.reg, "edge");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Couldn't open Microsoft Edge: permission denied");

  // Where Chromium stands in for Chrome, the Chrome row is named after it, in the messages too.
  in.reg.programs["chrome"] = "/usr/bin/chromium";
  in.reg.standIns["chrome"] = "Chromium";
  in.reg.standIns["firefox"] = "Iceweasel";  // not found: keeps its own name
  apps = BrowserApps(in.reg);
  EXPECT_EQ(apps[0].Name, "Chromium");
  EXPECT_EQ(apps[1].Name, "Firefox");
  in.reg.failOpen = "no display";
  st = OpenStore(in.reg, "chrome");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Couldn't open Chromium: no display");

  // Without a store page the key stays in the JSON with a null value.
  BrowserApp noStore{"vivaldi", "Vivaldi", "chrome", false, std::nullopt};
  EXPECT_EQ(*strictjson::Marshal(noStore.JSON()),
            R"({"found":false,"id":"vivaldi","kind":"chrome","name":"Vivaldi","store_url":null})");
  // Vivaldi is also not found, yet the answer is about the extension: the missing store page is
  // checked before the missing program.
  st = openStoreIn(in.reg, "vivaldi", std::span(&noStore, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "The Elvarin extension isn't available for Vivaldi yet.");
}

TEST(HostRegistration, HostPathIsAbsolute) {
  Install in;
  fs::path cwd = fs::current_path();
  fs::current_path(in.dir.path());
  in.reg.executable = fs::path("bin") / "elvarin";
  auto p = hostPath(in.reg);
  // Restored before the assertions, since a failed ASSERT returns at once and would leave later
  // tests in a folder that is being deleted.
  fs::current_path(cwd);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->is_absolute());
  // Both sides are resolved first, because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(*p), fs::canonical(in.host));
}

// The real Linux places, in the test's own home folder.
struct LinuxInstall : LinuxRegistry {
  std::optional<fs::path> exe;
  std::optional<fs::path> ExecutablePath() override { return exe; }
};

TEST(HostRegistration, LinuxBrowsersGetTheirManifests) {
  TempDir bin;
  WriteFile(bin / "elvarin", "desktop");
  WriteFile(bin / "elvarin-native-host", "host");
  // Copied into a string because setenv may invalidate what getenv returned. PATH, XDG_CONFIG_HOME
  // and HOME must all be set for this test.
  std::string oldPath = getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);  // no browser programs: found by their folders only
  fs::path config = getenv("XDG_CONFIG_HOME");
  fs::path home = getenv("HOME");
  fs::create_directories(config / "google-chrome");
  fs::create_directories(home / ".mozilla");
  LinuxInstall reg;
  reg.exe = bin / "elvarin";

  // With no mask, the mode seen below is the one the code chose. Under a common 022 mask, a file
  // made as 0666 would also read 0644 and hide the difference.
  mode_t oldMask = ::umask(0);
  auto r = BrowserInstall(reg);
  ::umask(oldMask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  fs::path chrome = config / "google-chrome/NativeMessagingHosts/app.elvarin.nativehost.json";
  fs::path firefox = home / ".mozilla/native-messaging-hosts/app.elvarin.nativehost.json";
  std::string host = (bin / "elvarin-native-host").string();
  EXPECT_EQ(ReadFile(chrome), chromeText(host));
  EXPECT_EQ(ReadFile(firefox), firefoxText(host));
  for (const fs::path& p : {chrome, firefox}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
  }
  EXPECT_FALSE(fs::exists(config / "chromium"));
  EXPECT_FALSE(fs::exists(config / "microsoft-edge"));
  // On Linux there are four rows, Chromium having its own, and the location is the manifest's
  // path.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (BrowserStatus{"Chrome", true, true, chrome.string()}));
  EXPECT_EQ((*r)[1].Browser, "Chromium");
  EXPECT_FALSE((*r)[1].Detected || (*r)[1].Installed);
  EXPECT_FALSE((*r)[2].Detected || (*r)[2].Installed);
  EXPECT_EQ((*r)[3], (BrowserStatus{"Firefox", true, true, firefox.string()}));

  ASSERT_TRUE(BrowserRemove(reg).has_value());
  EXPECT_FALSE(fs::exists(chrome));
  EXPECT_FALSE(fs::exists(firefox));
  EXPECT_EQ(installed(BrowserStatuses(reg)), (std::vector<bool>{false, false, false, false}));
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace elvarin::app
