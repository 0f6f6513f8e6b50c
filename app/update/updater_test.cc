/*
 * Drives an updater through complete rounds against a local TLS server: a manifest is put on the
 * server, a check turns it into a pending release and a status in the core, and an installation
 * downloads the package, verifies its signature and hands it to a fake installer. Results are read
 * back from the core's status, the recorded events, the server's request log and the fake
 * installer's records. The order matters, because an installation works on the release that the
 * last successful check left pending. The remaining tests call the progress counter, the signature
 * check and the error wording directly, without a server.
 */
#include "app/update/updater.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/core.h"
#include "app/testing/core_fixture.h"
#include "app/update/semver.h"
#include "app/update/status.h"
#include "core/minisign/minisign.h"
#include "core/version/version.h"
#include "platform/install/fake_installer.h"
#include "tests/update/update_server.h"

namespace elvarin::app::update {
namespace {

using namespace std::chrono_literals;
using platform::install::FakeInstaller;

constexpr char kCheckedAt[] = "2026-03-01T09:05:07Z";  // the fixture's clock
// One sentence stands for every verification failure, such as a foreign key, a missing signature
// or a wrong version. The precise reason is visible only where verifyUpdate is called directly.
constexpr char kSecurity[] =
    "The downloaded update failed Elvarin’s security check, so it wasn’t installed. Please try again later.";
// Expected for HTTP errors, refused redirects, stalls and silence alike during a download.
constexpr char kUnfinished[] = "The download didn’t finish. Check your internet connection and try again.";

// The cause goes inside the parentheses word for word, so it must read as a fragment without its
// own full stop.
std::string couldNotInstall(const std::string& cause) {
  return "The update couldn’t be installed (" + cause + "). You can download the new version from elvarin.app.";
}

// Builds the trusted comment that the signature covers. Its fields are separated by tabs, and the
// updater compares the version field with the version in the manifest, so a package signed with
// comment("0.12.1") is refused when offered as 0.12.0.
std::string comment(const std::string& version) {
  return "timestamp:1772355907\tfile:elvarin-" + version + "-linux-x86_64.zip\tversion:" + version;
}

// A package that looks like an install archive to the updater (the fake installer reads no further).
std::string package(std::size_t size, char fill = 'e') { return "PK\x03\x04" + std::string(size - 4, fill); }

// The updater's callbacks capture this fixture and use eventsMu_, events_ and quits_, which are
// declared after upd_ and would therefore be destroyed before it. TearDown resets the updater
// explicitly so that no callback can outlive them.
class UpdaterTest : public app::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A proxy set in the environment could take over requests meant for 127.0.0.1. The variables
    // are removed from the whole process before the updater exists.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    installer_ = std::make_shared<FakeInstaller>();
    upd_ = std::make_unique<Updater>();
    // A raw pointer: the core is owned by the base fixture and has to outlive the updater.
    upd_->Core = core_.get();
    // Checks and installations also run on other threads here, so recording takes the lock. A
    // payload is appended after one space, as in "update-progress 42"; without one, the bare name
    // is stored, as in "state-changed".
    upd_->Emit = [this](const std::string& event, const std::optional<strictjson::Value>& payload) {
      std::lock_guard lock(eventsMu_);
      events_.push_back(payload ? event + " " + payload->Text() : event);
    };
    // Quitting is merely counted, so a test can go on and inspect the state after a successful
    // installation.
    upd_->Quit = [this] { ++quits_; };
    upd_->Endpoint = server_.URL("/files/latest.json");
    // Replaces the built-in key, so packages signed by key_ pass and those of any other SigningKey
    // fail.
    upd_->PublicKey = key_.PublicKeyText();
    upd_->Installer = installer_;
    // Makes the updater accept the test server's certificate. UnreachableServers swaps this file
    // for an empty one to get a certificate failure.
    upd_->network.ca_file = server_.CAFile();
    upd_->network.check.total = 10s;
    // Downloads from the test server have the time a loaded machine may need; the cases of a
    // server that stops sending or never answers set short limits of their own.
    upd_->network.download = {{}, 10s, 10s, 10s};
  }
  void TearDown() override {
    // Must come before the base TearDown, because the updater still points to the core and calls
    // back into this fixture.
    upd_.reset();
    CoreTest::TearDown();
  }

  // Puts the file on the server and answers its signature by minisign, as base64.
  std::string publish(const std::string& name, std::string_view content, const std::string& trusted,
                      bool legacy = false) {
    // The file has to be written first, since the signature is made from the copy in the server's
    // folder. It holds for exactly these bytes: putting other content under the same name later
    // leaves a signature that no longer matches.
    server_.Put(name, content);
    return key_.Sign(server_.Folder() / name, trusted, legacy);
  }
  // A manifest offering one package under the first platform key.
  void offer(const std::string& version, const std::string& route, const std::string& signature,
             const std::string& notes = "null") {
    // The notes are inserted as raw JSON, so a caller passes null or a string with its quotes.
    // Route and signature are not escaped either; base64 has no character that would need it.
    server_.Put("latest.json", R"({"version":")" + version + R"(","notes":)" + notes +
                                   R"(,"platforms":{"linux-x86_64":{"url":")" + server_.URL(route) +
                                   R"(","signature":")" + signature + R"("}}})");
  }
  // Checks for and installs a release of this package.
  std::string installFrom(const std::string& route, const std::string& signature) {
    // 0.12.0 is above the running 0.11.1, so the check is expected to find it. The answer is the
    // error's message, or an empty string on success. EXPECT is used because ASSERT would need a
    // function returning void.
    offer("0.12.0", route, signature);
    auto found = upd_->check(false);
    // There are two levels here: the outer result says whether the check worked, the inner
    // optional whether it found a release. The text "none" therefore means a working check without
    // an update.
    EXPECT_TRUE(found && *found) << (found ? "none" : found.error().message());
    auto st = upd_->Install();
    return st ? std::string() : st.error().message();
  }

  // Returns a copy made under the lock, so the caller can walk through it while another thread
  // still appends.
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMu_);
    return events_;
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // "update-progress" has 15 characters and the space makes 16, so "update-progress 42" yields
      // "42".
      if (e.starts_with("update-progress")) out.push_back(e.substr(16));
    }
    return out;
  }
  // The updater keeps its status in the core, so this reads what the rest of the program would
  // see.
  UpdateStatus status() { return core_->GetUpdateStatus(); }
  void set(const UpdateStatus& s) { upd_->set(s); }
  std::string checkError() {
    auto r = upd_->check(false);
    return r ? std::string() : r.error().message();
  }

  elvarin::testing::UpdateServer server_;
  elvarin::testing::SigningKey key_;
  std::shared_ptr<FakeInstaller> installer_;
  std::unique_ptr<Updater> upd_;
  // Guards events_, which updater threads write and the test thread reads.
  std::mutex eventsMu_;
  std::vector<std::string> events_;
  // Atomic because Quit runs on whichever thread carries out the installation.
  std::atomic<int> quits_{0};
};

// Checks the defaults of an updater that nobody has configured. The order of the platform keys
// matters as well as their content: when a manifest has both, the entry under the first one is
// used.
TEST(UpdaterBuiltIn, KeyEndpointAndPlatformKeys) {
  EXPECT_EQ(kPublicKey.size(), 153u);
  auto text = minisign::DecodeBase64Text(kPublicKey);
  ASSERT_TRUE(text);
  EXPECT_TRUE(minisign::ParsePublicKey(*text));
  Updater u;
  EXPECT_EQ(u.Endpoint, "https://" + std::string(kUpdateHost) + "/latest.json");
  EXPECT_EQ(u.PublicKey, kPublicKey);
  EXPECT_NE(u.Installer, nullptr);
  EXPECT_EQ(PlatformKeys(), (std::vector<std::string>{"linux-x86_64", "linux-x86_64-zip"}));
}

// A missing update is a successful check with an empty optional, not an error. The first platform
// key present decides: in the "empty address" case linux-x86_64 has no URL, and the complete
// linux-x86_64-zip entry beside it is not used instead. An empty platforms object also means no
// update, whereas a null one falls back to the top-level address, as the next test shows.
TEST_F(UpdaterTest, AnswersWithoutAnUpdate) {
  struct Case {
    std::string name;
    std::string route;
    std::string manifest;  // put as latest.json when not empty
  } cases[] = {
      {"204", "/status/204", ""},
      {"same version", "/files/latest.json", R"({"version":"0.11.1","url":"https://x/y","signature":"s"})"},
      {"lower", "/files/latest.json", R"({"version":"0.10.9","url":"https://x/y","signature":"s"})"},
      {"pre-release of this one", "/files/latest.json", R"({"version":"0.11.1-rc.1","url":"https://x/y"})"},
      {"another platform only", "/files/latest.json",
       R"({"version":"0.12.0","platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"},)"
       R"("linux-aarch64-zip":{"url":"https://x/z","signature":"s"}}})"},
      {"empty address", "/files/latest.json",
       R"({"version":"0.12.0","platforms":{"linux-x86_64":{"url":"","signature":"s"},)"
       R"("linux-x86_64-zip":{"url":"https://x/z","signature":"s"}}})"},
      {"empty platforms", "/files/latest.json", R"({"version":"0.12.0","platforms":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manifest.empty()) server_.Put("latest.json", c.manifest);
    upd_->Endpoint = server_.URL(c.route);
    // Starts from an offered update, so the expected "up to date" proves that the check replaced
    // the old status.
    core_->SetUpdateStatus(Available("0.12.0", ""));
    auto found = upd_->check(false);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
    EXPECT_EQ(status(), (UpToDate(kCheckedAt)));
    EXPECT_FALSE(upd_->pendingRelease());
    // Fixes the exact JSON the page receives: for this state it has no version or notes member.
    EXPECT_EQ(MarshalJSON(status()), R"({"state":"up_to_date","checked_at":"2026-03-01T09:05:07Z"})");
  }
  // Every check sent the program's name and version.
  for (const auto& r : server_.Requests()) EXPECT_NE(r.find("\tElvarin/0.11.1\t"), std::string::npos) << r;
}

// Each wanted Release lists version, notes, address and signature. The version comes from "name"
// when "version" is empty or missing, and loses a leading v and build metadata: "v0.12.0+linux.7"
// becomes "0.12.0". Member names are case-sensitive, so "Version" is ignored. A missing signature
// still gives an offer; the refusal comes at installation.
TEST_F(UpdaterTest, ReadsEachFormOfTheManifest) {
  struct Case {
    std::string name;
    std::string manifest;
    Release want;
  } cases[] = {
      {"plain key only",
       R"({"version":"0.12.0","notes":"Faster.","platforms":{"linux-x86_64":{"url":"https://a/1","signature":"S1"}}})",
       {"0.12.0", "Faster.", "https://a/1", "S1"}},
      {"archive key only",
       R"({"version":"0.12.0","platforms":{"linux-x86_64-zip":{"url":"https://a/2","signature":"S2"}}})",
       {"0.12.0", std::nullopt, "https://a/2", "S2"}},
      {"both keys: the plain one first",
       R"({"version":"0.12.0","platforms":{"linux-x86_64-zip":{"url":"https://a/2","signature":"S2"},)"
       R"("linux-x86_64":{"url":"https://a/1","signature":"S1"}}})",
       {"0.12.0", std::nullopt, "https://a/1", "S1"}},
      {"platforms null", R"({"version":"0.12.0","platforms":null,"url":"https://a/top","signature":"T"})",
       {"0.12.0", std::nullopt, "https://a/top", "T"}},
      {"no platforms, no signature", R"({"version":"1.0.0","url":"https://a/top"})",
       {"1.0.0", std::nullopt, "https://a/top", ""}},
      {"name for an empty version", R"({"version":"","name":"v0.12.0","url":"u","signature":"s"})",
       {"0.12.0", std::nullopt, "u", "s"}},
      {"name for a missing version", R"({"name":"0.12.0-beta.2","url":"u","signature":"s"})",
       {"0.12.0-beta.2", std::nullopt, "u", "s"}},
      {"v and build metadata", R"({"version":"v0.12.0+linux.7","url":"u","signature":"s"})",
       {"0.12.0", std::nullopt, "u", "s"}},
      {"members it does not define", R"({"Version":"9.9.9","version":"0.12.0","pub_date":"2026-03-01","url":"u",)"
       R"("signature":"s","platforms":null,"extra":{"a":[1,2]}})",
       {"0.12.0", std::nullopt, "u", "s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("latest.json", c.manifest);
    auto found = upd_->check(false);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found);
    // The two stars unwrap the result and then the optional inside it.
    EXPECT_EQ(**found, c.want);
    EXPECT_EQ(upd_->pendingRelease(), c.want);
    // Absent notes stay distinct in the release but become an empty string in the status.
    EXPECT_EQ(status(), (Available(c.want.Version, c.want.Notes.value_or(""))));
  }
}

// The escapes in the second case are a no-break space and an ideographic space, so the test for
// blank notes has to know Unicode white space, not just ASCII.
TEST_F(UpdaterTest, NotesOfWhiteSpaceOnlyAreNone) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"(" \n\t ")", ""},
      {R"("\u00a0\u3000")", ""},
      {R"("  Faster sync.\n")", "  Faster sync.\n"},  // as published, not trimmed
      {"null", ""},
  };
  for (const auto& c : cases) {
    server_.Put("latest.json", R"({"version":"0.12.0","notes":)" + c.json + R"(,"url":"u","signature":"s"})");
    ASSERT_TRUE(upd_->check(false));
    EXPECT_EQ(status().notes, c.want) << c.json;
  }
  // The status is still that of the last case. Its empty notes are written as null rather than as
  // an empty string.
  EXPECT_EQ(MarshalJSON(status()), R"({"state":"available","version":"0.12.0","notes":null})");
}

// An invalid version is quoted in the message with escapes, so a line feed shows as \n and the
// byte 1 as \x01 instead of reaching the page raw. A pre-release part containing slashes is
// refused even though 9.0.0 would be newer.
TEST_F(UpdaterTest, BadManifestsAndServers) {
  std::string prefix = "Elvarin couldn't check for updates (";
  // 1,100,000 characters exceed the limit of 1,048,576 bytes. The cut falls inside the notes
  // string and leaves incomplete JSON.
  std::string big = R"({"version":"0.12.0","url":"u","notes":")" + std::string(1100000, 'n') + R"("})";
  // Equally too long, but the cut falls in the blanks after the closing brace, so the JSON before
  // it is complete.
  std::string padded = R"({"version":"0.12.0","url":"u","signature":"s"})" + std::string(1100000, ' ');
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;  // exact, or a prefix ending in "("
  } cases[] = {
      {"not JSON", "{\"version\":", prefix},
      {"not an object", "[1]", prefix},
      {"repeated member", R"({"version":"0.12.0","version":"0.13.0","url":"u"})", prefix},
      {"repeated platform", R"({"version":"0.12.0","platforms":{"linux-x86_64":{},"linux-x86_64":{}}})", prefix},
      {"version of the wrong type", R"({"version":12,"url":"u"})", prefix},
      {"trailing content", R"({"version":"0.12.0","url":"u"} x)", prefix},
      {"longer than 1 MiB", big, prefix},
      {"invalid version", R"({"version":"01.2.3","url":"u"})",
       "Elvarin couldn't check for updates (invalid version \"01.2.3\")."},
      {"no version", R"({"url":"u"})", "Elvarin couldn't check for updates (invalid version \"\")."},
      {"version with quotes and controls", R"({"version":"1.2.3-\"x\\\n\u0001","url":"u"})",
       "Elvarin couldn't check for updates (invalid version \"1.2.3-\\\"x\\\\\\n\\x01\")."},
      {"unsafe pre-release", R"({"version":"9.0.0-../../bin","url":"u"})",
       "Elvarin couldn't check for updates (invalid version \"9.0.0-../../bin\")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("latest.json", c.manifest);
    // 0.11.5 appears in none of the manifests, so finding it afterwards shows that the status was
    // restored and not set anew.
    UpdateStatus before = Available("0.11.5", "");
    set(before);
    std::string err = checkError();
    // For these cases the parser's own wording is left open; just the sentence around it is fixed.
    if (c.want.back() == '(') {
      EXPECT_TRUE(err.starts_with(c.want) && err.ends_with(").")) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(status(), before);  // what was shown before the check
  }
  // A manifest cut at 1 MiB where only blanks follow is still whole.
  server_.Put("latest.json", padded);
  auto found = upd_->check(false);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
}

// An HTTP error status means the server was reached but has no information, while connection,
// certificate, redirect and timeout failures all read as unreachable. Both messages name the host
// alone. The last address has a port above 65535, so it fails while being parsed, before any
// connection.
TEST_F(UpdaterTest, UnreachableServers) {
  std::string port = std::to_string(server_.Port());
  std::string unreachable = "Couldn't reach 127.0.0.1. Check your internet connection and try again.";
  std::string noInfo = "127.0.0.1 has no update information right now. Please try again later.";
  struct Case {
    std::string name;
    std::string endpoint;
    std::string want;
    std::string ca;  // "" keeps the test authority
  } cases[] = {
      {"404", server_.URL("/status/404"), noInfo, ""},
      {"503", server_.URL("/status/503"), noInfo, ""},
      {"plain HTTP", "http://127.0.0.1:" + port + "/files/latest.json", unreachable, ""},
      {"redirect to a file", server_.URL("/redirect?to=file:///etc/passwd"), unreachable, ""},
      {"redirect to plain HTTP", server_.URL("/redirect?to=http://127.0.0.1:" + port + "/files/latest.json"),
       unreachable, ""},
      {"certificate of no trusted authority", server_.URL("/files/latest.json"), unreachable, "/dev/null"},
      {"nobody listening", "https://127.0.0.1:1/latest.json", unreachable, ""},
      {"no answer within the time limit", server_.URL("/silent"), unreachable, ""},
      {"address that does not parse", "https://127.0.0.1:99999999/latest.json",
       "Elvarin couldn't check for updates (parse \"https://127.0.0.1:99999999/latest.json\": invalid address).", ""},
  };
  // A valid newer release is in place, so the cases that lead to this file fail because of the
  // connection and not for lack of content.
  server_.Put("latest.json", R"({"version":"0.12.0","url":"u"})");
  // Keeps the case of the silent server short; it runs until this limit.
  upd_->network.check.total = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upd_->Endpoint = c.endpoint;
    // Set anew for every case, because one updater serves them all and the /dev/null of one case
    // would otherwise carry over to the next.
    upd_->network.ca_file = c.ca.empty() ? server_.CAFile() : c.ca;
    EXPECT_EQ(checkError(), c.want);
    // The initial state is back, so "checking" was undone after each failure.
    EXPECT_EQ(status().state, "unknown");
  }
}

TEST_F(UpdaterTest, StatusChangesAndEvents) {
  server_.Put("latest.json", R"({"version":"0.12.0","url":"u","signature":"s"})");
  // A quiet check sets no "checking" and tells the page once.
  ASSERT_TRUE(upd_->check(true));
  // A single event, for the change to "available"; a "checking" state would have added another.
  EXPECT_EQ(events(), std::vector<std::string>{"state-changed"});
  ASSERT_TRUE(upd_->check(true));
  EXPECT_EQ(events().size(), 1u);  // nothing changed
  // A failed quiet check leaves the status alone.
  upd_->Endpoint = server_.URL("/status/404");
  EXPECT_FALSE(upd_->check(true));
  EXPECT_EQ(status().state, "available");
  EXPECT_EQ(events().size(), 1u);
  // A failed check from the page shows "checking", then what was there before.
  EXPECT_FALSE(upd_->check(false));
  EXPECT_EQ(status(), (Available("0.12.0", "")));
  // Two more than before: one for "checking" and one for the return to "available".
  EXPECT_EQ(events().size(), 3u);
  // Failed checks keep the pending release.
  EXPECT_TRUE(upd_->pendingRelease());
  // Check() answers the version.
  upd_->Endpoint = server_.URL("/files/latest.json");
  auto v = upd_->Check();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::optional<std::string>("0.12.0"));
  upd_->Endpoint = server_.URL("/status/204");
  // A successful check without an update clears the pending release, unlike the failed checks
  // above.
  v = upd_->Check();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_FALSE(upd_->pendingRelease());
}

// Two checks from the page that overlap and fail: the status ends as it was before both,
// never in "checking".
TEST_F(UpdaterTest, OverlappingChecksLeaveNoStaleChecking) {
  // The server accepts the request but does not answer, so each check stays open until its limit
  // of 1.5 seconds and the two can overlap.
  upd_->Endpoint = server_.URL("/silent");
  upd_->network.check.total = 1500ms;
  set(UpToDate("2026-02-28T10:00:00Z"));
  UpdateStatus before = status();
  auto first = std::async(std::launch::async, [&] { return upd_->check(false).has_value(); });
  while (status().state != "checking") std::this_thread::sleep_for(5ms);
  // The gap makes the first check end about 300 ms before the second, which leaves time to look at
  // the status in between.
  std::this_thread::sleep_for(300ms);
  // This check starts while the status is already "checking". Restoring the status it found would
  // leave "checking" behind for good, so the updater has to go back to the one from before both.
  auto second = std::async(std::launch::async, [&] { return upd_->check(false).has_value(); });
  EXPECT_FALSE(first.get());
  EXPECT_EQ(status().state, "checking");  // the second still runs
  EXPECT_FALSE(second.get());
  EXPECT_EQ(status(), before);
}

// Follows a successful installation to its end: the archive reaches the installer unchanged, the
// vault is locked and the program is asked to quit once. The status stays at "installing", since
// quitting is the next step.
TEST_F(UpdaterTest, InstallsTheVerifiedPackage) {
  // Gives the core a vault, so that the "locked" state expected below shows the effect of the
  // installation.
  createVault();
  std::string data = package(1000000);
  std::string sig = publish("elvarin.zip", data, comment("0.12.0"));
  EXPECT_EQ(installFrom("/files/elvarin.zip", sig), "");
  ASSERT_EQ(installer_->installs.size(), 1u);
  EXPECT_EQ(AsText(installer_->installs[0].archive), data);
  EXPECT_EQ(installer_->installs[0].version, "0.12.0");
  EXPECT_EQ(core_->LockState(), "locked");
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_EQ(status(), (Installing("0.12.0")));
  auto requests = server_.Requests();
  EXPECT_EQ(requests.back(), "/files/elvarin.zip\tElvarin/0.11.1\tapplication/octet-stream");
  // Whole percentages, each once, ending at 100.
  auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), "100");
  // Strictly rising values rule out both repeats and steps backwards.
  for (std::size_t i = 1; i < p.size(); ++i) EXPECT_LT(std::stoi(p[i - 1]), std::stoi(p[i]));
  // A second installation may start once the first is over.
  EXPECT_TRUE(upd_->Install());
}

// A chunked response announces no length, so there is no total to take a percentage of. The
// package is still verified and installed.
TEST_F(UpdaterTest, NoProgressWithoutAnnouncedLength) {
  std::string sig = publish("elvarin.zip", package(300000), comment("0.12.0"));
  EXPECT_EQ(installFrom("/chunked/elvarin.zip", sig), "");
  EXPECT_EQ(installer_->installs.size(), 1u);
  EXPECT_TRUE(progress().empty());
}

// The same bytes are offered in every case and only the signature differs. Signatures made for
// files such as c.zip hold for elvarin.zip too, because the served name is not compared with the
// "file" field, which the last case leaves out altogether.
TEST_F(UpdaterTest, RefusesPackagesThatFailTheCheck) {
  std::string data = package(5000);
  elvarin::testing::SigningKey other;
  // Sign reads from disk, so the foreign key needs a file of its own to sign.
  server_.Put("other.zip", data);
  struct Case {
    std::string name;
    std::string signature;
    std::string want;
  } cases[] = {
      {"by another key", other.Sign(server_.Folder() / "other.zip", comment("0.12.0")), kSecurity},
      {"no version in the comment", publish("a.zip", data, "timestamp:1772355907\tfile:a.zip"), kSecurity},
      {"another version", publish("b.zip", data, comment("0.12.1")), kSecurity},
      {"not a signature", Base64Encode(AsBytes("untrusted comment: x\nnothing\n")), kSecurity},
      {"no signature", "", kSecurity},
      {"legacy form", publish("c.zip", data, comment("0.12.0"), true), ""},
      {"version written with a v", publish("d.zip", data, "version:v0.12.0"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Put("elvarin.zip", data);
    EXPECT_EQ(installFrom("/files/elvarin.zip", c.signature), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(status(), (Failed("0.12.0", c.want)));
      EXPECT_EQ(MarshalJSON(status()), R"({"state":"failed","version":"0.12.0","message":")" + c.want + R"("})");
    }
  }
  // The two accepted cases: the legacy signature and the version written with a v.
  EXPECT_EQ(installer_->installs.size(), 2u);
}

TEST_F(UpdaterTest, TamperedPackageIsNeverInstalled) {
  std::string data = package(200000);
  std::string sig = publish("elvarin.zip", data, comment("0.12.0"));
  // Flips one bit and keeps the length and the archive's first bytes, so nothing but the signature
  // can reveal the change.
  data[100000] ^= 1;
  server_.Put("elvarin.zip", data);
  EXPECT_EQ(installFrom("/files/elvarin.zip", sig), kSecurity);
  EXPECT_TRUE(installer_->installs.empty());
  EXPECT_EQ(quits_.load(), 0);
  // The release stays pending: once the server has the right file, install again.
  data[100000] ^= 1;
  server_.Put("elvarin.zip", data);
  EXPECT_TRUE(upd_->Install());
  EXPECT_EQ(installer_->installs.size(), 1u);
}

// All failures of the transfer give the same "didn't finish" sentence, while an oversized or wrong
// kind of file names its cause. Every case must leave the status at "failed" with the same text
// that Install() returned.
TEST_F(UpdaterTest, DownloadFailures) {
  upd_->network.download = {{}, 10s, 2s, 1s};  // the stalled body and the silent server end on these
  std::string data = package(300000);
  std::string sig = publish("elvarin.zip", data, comment("0.12.0"));
  // Correctly signed, so the refusal comes from its first bytes, which are not the "PK" of an
  // archive.
  std::string mz = "MZ" + std::string(1000, 'x');
  std::string mzSig = publish("setup.exe", mz, comment("0.12.0"));
  struct Case {
    std::string name;
    std::string route;
    std::string signature;
    std::string want;
  } cases[] = {
      {"missing", "/files/nothing.zip", sig, kUnfinished},
      {"server error", "/status/500", sig, kUnfinished},
      {"redirect to a file", "/redirect?to=file:///etc/passwd", sig, kUnfinished},
      {"stalled body", "/stall/elvarin.zip", sig, kUnfinished},
      {"no answer", "/silent", sig, kUnfinished},
      {"huge announced length", "/huge/elvarin.zip", sig, couldNotInstall("the update is larger than 256 MiB")},
      {"not an install archive", "/files/setup.exe", mzSig,
       couldNotInstall("the update package isn't a Linux install archive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(installFrom(c.route, c.signature), c.want);
    // Shows that the short limits above took effect for the stalled and silent routes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(status(), (Failed("0.12.0", c.want)));
  }
  EXPECT_TRUE(installer_->installs.empty());
  EXPECT_EQ(quits_.load(), 0);
}

TEST_F(UpdaterTest, DownloadLargerThanTheLimitWithoutAnnouncedLength) {
  // With no announced length, the limit has to be applied to the bytes as they arrive: 300,000 are
  // sent and 100,000 allowed. The message gives this limit in bytes, whereas the default one reads
  // as 256 MiB.
  upd_->network.download_limit = 100000;
  std::string sig = publish("elvarin.zip", package(300000), comment("0.12.0"));
  EXPECT_EQ(installFrom("/chunked/elvarin.zip", sig), couldNotInstall("the update is larger than 100000 bytes"));
  EXPECT_TRUE(installer_->installs.empty());
}

TEST_F(UpdaterTest, InstallerFailures) {
  std::string sig = publish("elvarin.zip", package(3000), comment("0.12.0"));
  installer_->refuse = "this copy of Elvarin came with a system package, so its updates come from the package manager";
  EXPECT_EQ(installFrom("/files/elvarin.zip", sig), couldNotInstall(*installer_->refuse));
  auto requests = server_.Requests();
  // The last request is still the one for the manifest: the installer is asked whether it can
  // install before anything is downloaded.
  EXPECT_EQ(requests.back().find("/files/elvarin.zip"), std::string::npos) << "downloaded for nothing";
  installer_->refuse.reset();
  // Unlike refuse, this fails the installation itself, after the package has been downloaded and
  // verified. The vault is not the concern here; the program must keep running.
  installer_->failure = "write /x: No space left on device";
  EXPECT_EQ(installFrom("/files/elvarin.zip", sig), couldNotInstall(*installer_->failure));
  EXPECT_EQ(status().message, couldNotInstall(*installer_->failure));
  EXPECT_EQ(quits_.load(), 0);
}

TEST_F(UpdaterTest, NothingToInstall) {
  set(UpToDate(kCheckedAt));
  auto st = upd_->Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "There’s no update to install. Check for updates first.");
  // An installation that could not begin leaves the status alone instead of setting "failed".
  EXPECT_EQ(status().state, "up_to_date");
}

TEST_F(UpdaterTest, OneInstallationAtATime) {
  // The stalled download holds the first installation open for about this long, which is the
  // window for the calls below.
  upd_->network.download.stall = 3s;
  std::string sig = publish("elvarin.zip", package(300000), comment("0.12.0"));
  offer("0.12.0", "/stall/elvarin.zip", sig);
  ASSERT_TRUE(upd_->check(false));
  auto running = std::async(std::launch::async, [&] { return upd_->Install(); });
  while (status().state != "installing") std::this_thread::sleep_for(5ms);
  auto again = upd_->Install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Elvarin is already installing an update.");
  // A check is refused as well, since its outcome would replace the "installing" status and the
  // pending release in the middle of an installation.
  auto check = upd_->check(false);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "Elvarin is already installing an update.");
  EXPECT_EQ(status(), (Installing("0.12.0")));
  // The first installation is undisturbed by the refused calls and ends by its own stall limit.
  auto st = running.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kUnfinished);
}

TEST(UpdateProgress, WholePercentagesOnlyOnChange) {
  std::vector<int> sent;
  Progress p(1000000, [&](int pct) { sent.push_back(pct); });
  // Feeds pieces of 65,536 bytes. The first gives 6.55 percent, sent as 6; fifteen give 983,040
  // bytes, sent as 98; the last piece of 16,960 bytes completes 100. Percentages are rounded down,
  // so 100 is not reported early.
  for (std::size_t left = 1000000; left > 0; left -= std::min<std::size_t>(left, 65536)) {
    p.Add(std::min<std::size_t>(left, 65536));
  }
  EXPECT_EQ(sent, (std::vector<int>{6, 13, 19, 26, 32, 39, 45, 52, 58, 65, 72, 78, 85, 91, 98, 100}));
  // Small pieces that do not move the percentage send nothing; more than announced stays 100.
  sent.clear();
  Progress q(1000, [&](int pct) { sent.push_back(pct); });
  // Of a total of 1,000, the first byte sends 0, and the 10th, 20th and 30th send 1, 2 and 3. The
  // other 26 calls leave the percentage as it was.
  for (int i = 0; i < 30; ++i) q.Add(1);
  q.Add(2000);
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2, 3, 100}));
  sent.clear();
  // A length of -1 stands for unknown. Neither it nor zero gives a usable total, so nothing is
  // sent.
  Progress none(-1, [&](int pct) { sent.push_back(pct); });
  none.Add(100);
  Progress zero(0, [&](int pct) { sent.push_back(pct); });
  zero.Add(100);
  EXPECT_TRUE(sent.empty());
}

// Signatures made by Debian's minisign, kept with the signature reader's tests.
TEST(VerifyUpdate, AgainstMinisignFixtures) {
  auto dir = elvarin::testing::SourceDir() / "core/minisign/testdata";
  auto file = [&](const std::string& name) { return elvarin::testing::ReadFile(dir / name); };
  // The verifier takes signature and key as base64 of the whole minisign text, so the fixture
  // files are wrapped the same way.
  auto b64 = [](const std::string& s) { return Base64Encode(AsBytes(s)); };
  std::string data = file("data.bin");
  std::string signer = b64(file("signer.pub"));
  // Versions are compared without a leading v or build metadata, and one that does not parse, such
  // as "0.12", is a mismatch. The tampered comment reports an invalid signature and not a version
  // mismatch: the comment must be authenticated before its version field is relied on.
  struct Case {
    std::string name;
    std::string data, signature, key, version;
    std::string want;  // "" for success
  } cases[] = {
      {"prehashed", data, b64(file("data.bin.prehashed.minisig")), signer, "0.12.0", ""},
      {"legacy", data, b64(file("data.bin.legacy.minisig")), signer, "0.12.0", ""},
      {"signed with a v", data, b64(file("data.bin.prehashed.minisig")), signer, "v0.12.0", ""},
      {"build metadata", data, b64(file("data.bin.prehashed.minisig")), signer, "0.12.0+b", ""},
      {"other version", data, b64(file("data.bin.prehashed.minisig")), signer, "0.12.1", "signed version mismatch"},
      {"unparsable version, other text", data, b64(file("data.bin.prehashed.minisig")), signer, "0.12",
       "signed version mismatch"},
      {"no version field", "", b64(file("empty.bin.minisig")), signer, "0.12.0", "no signed version"},
      {"other key", data, b64(file("data.bin.other.minisig")), signer, "0.12.0", "minisign: signed with a different key"},
      {"tampered comment", data, b64(file("tampered-comment.minisig")), signer, "0.12.1", "minisign: invalid signature"},
      {"tampered data", data + "x", b64(file("data.bin.prehashed.minisig")), signer, "0.12.0",
       "minisign: invalid signature"},
      {"key not base64", data, b64(file("data.bin.prehashed.minisig")), "%%%", "0.12.0", "minisign: invalid encoding"},
  };
  for (const auto& c : cases) {
    auto st = verifyUpdate(AsBytes(c.data), c.signature, c.key, c.version);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

// The wording depends on error codes found anywhere along the chain of causes, so an outer error
// does not hide them. A failed security check shows its own sentence and not the minisign detail
// beneath it; a network error's technical text is replaced; an error with neither code is quoted
// as the cause.
TEST(InstallError, SentenceForEachCause) {
  Error failed = Error(ErrUpdateFailed, kSecurity).WithCause(Error("minisign: invalid signature"));
  Error net = Error(ErrNetwork, "Get \"https://x\": timeout");
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {failed, kSecurity},
      {Error(ErrUpdate, "outer").WithCause(failed), kSecurity},
      {net, kUnfinished},
      {Error(ErrUpdate, "outer").WithCause(net), kUnfinished},
      {Error("the update package isn't a Linux install archive"),
       couldNotInstall("the update package isn't a Linux install archive")},
  };
  for (const auto& c : cases) EXPECT_EQ(installError(c.err), c.want) << c.err.message();
}

TEST_F(UpdaterTest, TaskChecksOnlyWhenAllowedAndDue) {
  server_.Put("latest.json", R"({"version":"0.12.0","url":"u","signature":"s"})");
  // Wake-ups run in real time and are made short, while the due time follows the fixture's clock.
  // The test can thus skip hours without waiting for them.
  upd_->timing.first_wait = 10ms;
  upd_->timing.wake = 30ms;
  // A check makes one request here and nothing is installed, so the number of requests is the
  // number of checks.
  auto checks = [&] { return server_.Requests().size(); };
  auto waitFor = [&](std::size_t n) {
    // Waits up to about five seconds and returns the actual count, so a surplus check fails the
    // comparison as well as a missing one.
    for (int i = 0; i < 500 && checks() < n; ++i) std::this_thread::sleep_for(10ms);
    return checks();
  };
  ASSERT_TRUE(core_->SetPreferences(std::nullopt, std::nullopt, std::nullopt, false, std::nullopt));
  upd_->StartLoop();
  upd_->StartLoop();  // a second start does nothing
  // Long enough for several wake-ups of 30 ms, so the zero below means that they were skipped
  // because checks are switched off.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 0u);
  // Allowed: the next wake-up checks, quietly.
  ASSERT_TRUE(core_->SetPreferences(std::nullopt, std::nullopt, std::nullopt, true, std::nullopt));
  EXPECT_EQ(waitFor(1), 1u);
  // The server logs the request before the updater has handled the answer, so the status may
  // follow a little later.
  for (int i = 0; i < 100 && status().state != "available"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status().state, "available");
  // After a success the next check is due 12 hours later.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 1u);
  // One second short of 12 hours, which are 43,200 seconds; the later step of one second reaches
  // the exact due time.
  clock_.Advance(43199);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 1u);
  // Put in place before the check falls due, so the second check is the one that fails.
  server_.Put("latest.json", "not a manifest");
  clock_.Advance(1);
  EXPECT_EQ(waitFor(2), 2u);
  // After a failure, one hour later; the failed quiet check left the status alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(status().state, "available");
  // An hour is enough only because the last check failed; after a success it would still be eleven
  // hours too early.
  clock_.Advance(3600);
  EXPECT_EQ(waitFor(3), 3u);
}

}  // namespace
}  // namespace elvarin::app::update
