// A whole update on this computer: version 0.11.1 runs from an install folder, finds 0.12.0 on
// the local HTTPS update server, downloads the ZIP that zip made and minisign signed, checks the
// signature, unpacks it beside itself, switches the install to it, locks and quits; then the
// new version starts from the install folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/update/update_server.h"

namespace elvarin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeProgram(const fs::path& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

std::string waitForFile(const fs::path& p) {
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(p) ? ReadFile(p) : std::string();
}

TEST(UpdateInstall, InstallsAndRestartsTheNewVersion) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  UpdateServer server;
  SigningKey key;
  TempDir dir;

  // The installed version: this test's old program as "elvarin" in its versioned folder.
  fs::path root = dir / "home/.local/opt/elvarin";
  fs::create_directories(root / "elvarin-0.11.1");
  fs::copy_file(ELVARIN_OLD_PROGRAM, root / "elvarin-0.11.1/elvarin");
  fs::create_directory_symlink("elvarin-0.11.1", root / "current");

  // The release: its folder zipped by zip, the archive signed by minisign.
  fs::path report = dir / "started";
  fs::path stage = dir / "release";
  fs::create_directories(stage / "share");
  writeProgram(stage / "elvarin", "echo \"0.12.0 $(readlink -f \"$0\")\" > '" +
                                      report.string() + ".tmp'\nmv '" + report.string() + ".tmp' '" +
                                      report.string() + "'\n");
  writeProgram(stage / "elvarin-native-host", "exit 0\n");
  WriteFile(stage / "share/notes.txt", "notes");
  std::string zipName = "elvarin-0.12.0-linux-x86_64.zip";
  RunProgram({"zip", "-q", "-r", "-X", (server.Folder() / zipName).string(), "."}, stage);
  std::string sig = key.Sign(server.Folder() / zipName,
                             "timestamp:1772355907\tfile:" + zipName + "\tversion:0.12.0");
  server.Put("latest.json", R"({"version":"v0.12.0","notes":"Faster.","platforms":{"linux-x86_64-zip":{"url":")" +
                                server.URL("/files/" + zipName) + R"(","signature":")" + sig + R"("}}})");

  setenv("ELVARIN_TEST_ENDPOINT", server.URL("/files/latest.json").c_str(), 1);
  setenv("ELVARIN_TEST_CA", server.CAFile().c_str(), 1);
  setenv("ELVARIN_TEST_KEY", key.PublicKeyText().c_str(), 1);
  std::string out = RunProgram({(root / "current/elvarin").string()}, dir.path());
  EXPECT_NE(out.find("found 0.12.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("event update-progress 100\n"), std::string::npos) << out;
  EXPECT_NE(out.find("installed, "), std::string::npos) << out;
  EXPECT_NE(out.find("\nquit\n"), std::string::npos) << out;

  // The new version started from the new folder, once the old one had ended.
  fs::path next = fs::canonical(root) / "elvarin-0.12.0";
  EXPECT_EQ(waitForFile(report), "0.12.0 " + (next / "elvarin").string() + "\n");
  EXPECT_EQ(fs::read_symlink(root / "current"), "elvarin-0.12.0");
  EXPECT_EQ(ReadFile(next / "share/notes.txt"), "notes");
  EXPECT_TRUE(fs::exists(next / "elvarin-native-host"));
  EXPECT_TRUE(fs::exists(root / "elvarin-0.11.1/elvarin"));  // kept until the next update
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "/files/" + zipName + "\tElvarin/0.11.1\tapplication/octet-stream");
}

}  // namespace
}  // namespace elvarin::testing
