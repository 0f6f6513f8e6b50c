// The test service refuses what a real service refuses (so that the client tests mean
// something), and its program form answers its control interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/internal/strictjson/strictjson.h"
#include "core/syncnet/server.h"
#include "platform/httpclient/curl_client.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::testing {
namespace {

using syncnet::HTTPRequest;

// Makes a fresh identity for a test. A failure is recorded by the EXPECT, but the function still
// goes on to take the value, so it relies on NewIdentity succeeding.
syncwire::Identity newIdentity(std::string_view name) {
  auto id = syncwire::NewIdentity(name);
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

// Gives each test its own service on its own port with device A already joined. The tests can then
// send raw signed requests as A, or make further clients that share the one curl client.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = svc.Listen();
    auto c = syncnet::NewHTTPServer(base, a.Copy(), http);
    // The sync key is 32 bytes of 7. Tests that need A's group again build the same key, since the
    // group id and the group key are both derived from it.
    Bytes sync_key(32, 7);
    ASSERT_TRUE(c->Join(syncwire::GroupID(sync_key), syncwire::GroupKey(sync_key).span()).has_value());
  }

  // A signed request as the client makes it, for the test to change before it is sent.
  HTTPRequest signedRequest(std::string_view path, std::string body, const syncwire::Identity& id,
                            std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
    HTTPRequest req;
    req.url = base + std::string(path);
    req.SetHeader("Content-Type", "application/json");
    // Signs before the body is moved into the request, and takes the time as a parameter so that a
    // test can make a request that is correctly signed yet too old or too new.
    EXPECT_TRUE(syncnet::Sign(req, id, AsBytes(body), when).has_value());
    req.body = std::move(body);
    return req;
  }

  int send(const HTTPRequest& req) {
    // A transport failure gives 0, which no expected status equals, so the calling check fails as
    // well.
    auto r = http->Send(req, syncnet::kMaxAnswer);
    EXPECT_TRUE(r.has_value());
    return r ? r->status : 0;
  }

  TestSyncService svc;
  std::string base;
  std::shared_ptr<syncnet::HTTPClient> http = std::make_shared<httpclient::CurlClient>();
  syncwire::Identity a = newIdentity("A");
};

TEST_F(ServiceTest, RefusesWhatARealServiceRefuses) {
  std::string path(syncnet::kPathPresence);
  std::string body = R"({"addrs":[]})";
  EXPECT_EQ(send(signedRequest(path, body, a)), 200);

  // Each change starts from a request that would get 200 and breaks one rule. The time moves by
  // one second, so it stays inside the window and the signature is what fails. The 24 letters "a"
  // have the form of a device id, so they give 401 for an unknown device rather than 400.
  struct Case {
    std::string name;
    std::function<void(HTTPRequest&)> change;
    int status;
  } cases[] = {
      {"body changed after signing", [](HTTPRequest& r) { r.body = R"({"addrs":["/ip4/1.2.3.4/tcp/1"]})"; }, 401},
      {"signed for another path", [&](HTTPRequest& r) { r.url = base + "/api/v1/sync/mailbox/list"; r.body = "{}"; },
       401},
      {"time changed", [](HTTPRequest& r) { r.SetHeader("Elvarin-Time", std::to_string(std::stoll(std::string(r.Header("Elvarin-Time"))) + 1)); },
       401},
      {"another device's name", [](HTTPRequest& r) { r.SetHeader("Elvarin-Device", "aaaaaaaaaaaaaaaaaaaaaaaa"); }, 401},
      {"no signature", [](HTTPRequest& r) { r.SetHeader("Elvarin-Signature", ""); }, 400},
      {"nonce not hexadecimal", [](HTTPRequest& r) { r.SetHeader("Elvarin-Nonce", std::string(32, 'z')); }, 400},
      {"not JSON", [](HTTPRequest& r) { r.SetHeader("Content-Type", "text/plain"); }, 415},
      {"a member too many", [](HTTPRequest&) {}, 400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra member has to be there when the request is signed. Added afterwards it would give
    // 401 from the signature check, and the presence call would not get to count its members.
    HTTPRequest req = signedRequest(path, c.name == "a member too many" ? R"({"addrs":[],"x":1})" : body, a);
    c.change(req);
    EXPECT_EQ(send(req), c.status);
  }

  // The same request twice: the second is a replay.
  HTTPRequest once = signedRequest(path, body, a);
  EXPECT_EQ(send(once), 200);
  EXPECT_EQ(send(once), 401);

  // Five minutes either way is inside the window, more is not.
  using std::chrono::seconds;
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(send(signedRequest(path, body, a, now - seconds(290))), 200);
  EXPECT_EQ(send(signedRequest(path, body, a, now + seconds(290))), 200);
  EXPECT_EQ(send(signedRequest(path, body, a, now - seconds(320))), 401);

  // A device the service doesn't know may only join or claim, with the key it signs with.
  syncwire::Identity b = newIdentity("B");
  EXPECT_EQ(send(signedRequest(path, body, b)), 401);
  // B signs but sends A's public key. The device id made from that key is A's and not the one in
  // the header, so the service refuses it before it looks for an invite.
  std::string claim = R"({"id":"x","ed25519":")" + Base64Encode(a.EdPub()) + R"("})";
  EXPECT_EQ(send(signedRequest(syncnet::kPathClaimInvite, claim, b)), 401);
  // A refused request must not leave a device record behind.
  EXPECT_EQ(svc.Device(b.ID), std::nullopt);

  // The method is checked before the content type, the body and the signature, so changing it
  // after signing still gives 405 and not 401.
  HTTPRequest get = signedRequest(path, "", a);
  get.method = "GET";
  EXPECT_EQ(send(get), 405);
}

TEST_F(ServiceTest, AJoinNeedsTheGroupKey) {
  syncwire::Identity b = newIdentity("B");
  Bytes sync_key(32, 7);
  auto c = syncnet::NewHTTPServer(base, b.Copy(), http);
  // The right group id with a key made from another sync key.
  auto wrong = c->Join(syncwire::GroupID(sync_key), syncwire::GroupKey(Bytes(32, 8)).span());
  // The join is signed consistently with the wrong key, so its own signature verifies. What
  // refuses it is the comparison with the key stored when A joined in SetUp.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "the group has another key");
  EXPECT_TRUE(svc.Members(syncwire::GroupID(sync_key)) == std::vector<std::string>{a.ID});
}

TEST_F(ServiceTest, FaultsApplyToTheirPathDeviceAndCount) {
  auto c = syncnet::NewHTTPServer(base, a.Copy(), http);
  svc.Inject({.path = std::string(syncnet::kPathList), .times = 2, .status = 503});
  // This fault names a device that sends nothing here, so A's presence calls must pass it by.
  svc.Inject({.path = std::string(syncnet::kPathPresence), .device = "bbbbbbbbbbbbbbbbbbbbbbbb", .status = 500});
  EXPECT_TRUE(c->Presence({}).has_value());
  EXPECT_TRUE(Is(c->List().error(), syncnet::ErrBusy));
  EXPECT_TRUE(Is(c->List().error(), syncnet::ErrBusy));
  EXPECT_TRUE(c->List().has_value());
  // With times at 0 the fault does not run out, and without a path or device it matches both calls
  // that follow, until ClearFaults.
  svc.Inject({.times = 0, .status = 429});
  EXPECT_TRUE(Is(c->Forget().error(), syncnet::ErrBusy));
  EXPECT_TRUE(Is(c->Presence({}).error(), syncnet::ErrBusy));
  svc.ClearFaults();
  EXPECT_TRUE(c->Presence({}).has_value());
  auto log = svc.Requests();
  // Two list calls, one forget and one presence call were answered by a fault, which makes 4.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LoggedRequest& r) { return r.faulted; }), 4);
}

// The program form, driven over its control interface as a test in another process would.
TEST(ServiceProgram, ControlInterface) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The program's standard output becomes the pipe, through which it reports the port the system
    // chose for it.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(ELVARIN_TEST_SYNC_SERVICE, ELVARIN_TEST_SYNC_SERVICE, "--port", "0", static_cast<char*>(nullptr));
    // Reached when execl fails. _exit skips the exit handlers and buffered output that the child
    // copied from the test process.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and fgets would wait for ever if the
  // program died before printing its line.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  // The program prints the address after it has begun to listen, so once this returns requests can
  // be sent.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::string base(line);
  base.erase(base.find_last_not_of("\r\n") + 1);
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;

  auto http = std::make_shared<httpclient::CurlClient>();
  auto control = [&](std::string method, std::string path, std::string body) {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.SetHeader("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = http->Send(req, syncnet::kMaxAnswer);
    EXPECT_TRUE(r.has_value());
    return r ? *r : syncnet::HTTPResponse{};
  };

  syncwire::Identity a = newIdentity("A");
  auto c = syncnet::NewHTTPServer(base, a.Copy(), http);
  Bytes sync_key(32, 7);
  ASSERT_TRUE(c->Join(syncwire::GroupID(sync_key), syncwire::GroupKey(sync_key).span()).has_value());

  EXPECT_EQ(control("POST", "/control/fault", R"({"path":"/api/v1/sync/presence","status":503,"times":1})").status,
            200);
  EXPECT_TRUE(Is(c->Presence({}).error(), syncnet::ErrBusy));
  EXPECT_TRUE(c->Presence({"/ip4/192.0.2.1/tcp/1"}).has_value());
  EXPECT_EQ(control("POST", "/control/fault", R"({"nonsense":1})").status, 400);

  auto state = strictjson::ParseValue(control("GET", "/control/state", "").body);
  ASSERT_TRUE(state.has_value());
  const strictjson::Value* dev = state->Find("devices")->Find(a.ID);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Find("group")->Text(), syncwire::GroupID(sync_key));
  EXPECT_EQ(dev->Find("addrs")->Items().at(0).Text(), "/ip4/192.0.2.1/tcp/1");

  auto requests = strictjson::ParseValue(control("GET", "/control/requests", "").body);
  ASSERT_TRUE(requests.has_value());
  // Control calls are not logged. The three entries are the join, the presence call answered with
  // 503 and the one that went through, so index 1 is the faulted one.
  ASSERT_EQ(requests->Items().size(), 3u);
  EXPECT_TRUE(requests->Items()[1].Find("faulted")->AsBool());
  EXPECT_EQ(requests->Items()[2].Find("headers")->Find("Elvarin-Device")->Text(), a.ID);

  // A clock moved ten minutes on puts the client outside the window.
  EXPECT_EQ(control("POST", "/control/clock", R"({"offset_seconds":600})").status, 200);
  EXPECT_TRUE(Is(c->Presence({}).error(), syncnet::ErrUnknownDevice));
  EXPECT_EQ(control("POST", "/control/reset", "").status, 200);
  // The reset also put the clock back to 0, so the time is fine again. The same error now comes
  // from the missing device record, and joining again mends it.
  EXPECT_TRUE(Is(c->Presence({}).error(), syncnet::ErrUnknownDevice));  // forgotten now
  EXPECT_TRUE(c->Join(syncwire::GroupID(sync_key), syncwire::GroupKey(sync_key).span()).has_value());

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program blocks SIGTERM and waits for it with sigwait, so it must end by returning 0. Death
  // by the signal itself would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::fclose(f);
}

}  // namespace
}  // namespace elvarin::testing
