#include "app/browser/ipc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "app/testing/core_fixture.h"
#include "core/paths/paths.h"
#include "core/protocol/protocol.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/ipc/unix_socket.h"

namespace elvarin::app::browser {
namespace {

using namespace std::chrono_literals;
namespace ipc = platform::ipc;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

const std::string kChrome = protocol::ChromeAllowedOrigins()[0];

std::string envelope(const std::string& request) {
  return R"({"v":1,"caller":{"browser":"chrome","extension":")" + kChrome + R"("},"request":)" + request + "}";
}

// A listener whose first accepts fail as they do when the process is out of descriptors.
class FlakyListener : public ipc::Listener {
 public:
  FlakyListener(std::unique_ptr<ipc::Listener> inner, int failures) : inner_(std::move(inner)), failures_(failures) {}
  Result<std::unique_ptr<ipc::ServerConn>> Accept() override {
    if (failures_ > 0) {
      --failures_;
      ++failed;
      return Fail(Error(ipc::ErrIO, "accept: Too many open files").WithCode(24));
    }
    return inner_->Accept();
  }
  void Shutdown() override { inner_->Shutdown(); }
  std::atomic<int> failed{0};

 private:
  std::unique_ptr<ipc::Listener> inner_;
  int failures_;
};

// The real server on the test's own socket; this test program plays the native host (its own
// program file is the one served).
class Server : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
    self_ = std::filesystem::canonical("/proc/self/exe");
  }
  void TearDown() override {
    server_.reset();
    CoreTest::TearDown();
  }

  void start(ServeOptions options = {}) {
    if (!options.expectedHost) options.expectedHost = self_;
    auto s = ServeIPC(*core_, clip_, [this] { ++changes_; }, std::move(options));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::unique_ptr<ipc::Conn> dial() {
    auto c = dialer_.Dial(paths::IPCSocketPath(), 5s);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // Sends one frame and returns the reply frame, or "<none>" when the server closed without one
  // (a server that closes with the client's bytes unread resets the connection).
  std::string exchange(const std::string& frame) {
    auto c = dial();
    if (!c) return "<no connection>";
    c->SetDeadline(ipc::Clock::now() + 20s);
    if (!protocol::WriteFrame(*c, AsBytes(frame))) return "<none>";
    auto reply = protocol::ReadFrame(*c, protocol::kMaxFromApp);
    if (!reply && reply.error().code() == ECONNRESET) return "<none>";
    if (!reply) return "<read failed: " + reply.error().message() + ">";
    if (!*reply) return "<none>";
    return std::string(AsText(**reply));
  }

  std::filesystem::path self_;
  clipboard::FakeClipboard clip_;
  ipc::UnixDialer dialer_;
  std::atomic<int> changes_{0};
  std::unique_ptr<IPCServer> server_;
};

const std::string kStatus = R"({"v":1,"id":"s","type":"status"})";

std::string statusOf(const std::string& reply) {
  auto at = reply.find("\"state\":\"");
  return at == std::string::npos ? reply : reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
}

TEST_F(Server, AnswersTheHostOneRequestPerConnection) {
  start();
  auto socket = std::filesystem::symlink_status(paths::IPCSocketPath());
  EXPECT_EQ(socket.type(), std::filesystem::file_type::socket);
  EXPECT_EQ(socket.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);
  EXPECT_EQ(statusOf(exchange(envelope(kStatus))), "unlocked");
  EXPECT_EQ(changes_, 1);
  // A refused envelope gets its error, and the page hears nothing.
  EXPECT_EQ(exchange(R"({"v":2,"caller":{"browser":"chrome","extension":"x"},"request":{}})"),
            R"({"error":{"code":"unsupported_version","message":"The Elvarin app and extension versions don't match. Please update both."},"id":null,"ok":false,"v":1})");
  EXPECT_EQ(exchange(envelope(R"({"v":1,"id":"n","type":"list_matches","origin":"https://a.example"})")).substr(0, 50),
            R"({"id":"n","ok":true,"result":{"host_ascii":"a.exam)");
  EXPECT_EQ(changes_, 2);
  // A frame over the limit, and a client that closes at once: closed without a reply.
  EXPECT_EQ(exchange(std::string(protocol::kMaxToApp + 1, ' ')), "<none>");
  { auto c = dial(); }
  // One frame per connection: a second one on the same connection is never read. Both go in one
  // write, so that both are there before the server reads the first (written one after the
  // other, the second could find the connection already answered and closed).
  auto c = dial();
  ASSERT_TRUE(c);
  protocol::BytesWriter two;
  ASSERT_TRUE(protocol::WriteFrame(two, AsBytes(envelope(kStatus))));
  ASSERT_TRUE(protocol::WriteFrame(two, AsBytes(envelope(kStatus))));
  ASSERT_TRUE(c->Write(two.bytes()));
  auto first = protocol::ReadFrame(*c, protocol::kMaxFromApp);
  ASSERT_TRUE(first && *first);
  auto second = protocol::ReadFrame(*c, protocol::kMaxFromApp);
  EXPECT_TRUE(second ? !second->has_value() : Is(second.error(), ipc::ErrIO));
  server_->Stop();
  EXPECT_EQ(changes_, 3);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths::IPCSocketPath())));
}

TEST_F(Server, OtherProgramsGetNoReply) {
  ServeOptions o;
  o.expectedHost = "/bin/sh";
  start(std::move(o));
  EXPECT_EQ(exchange(envelope(kStatus)), "<none>");
  EXPECT_EQ(changes_, 0);
  // Without a program to expect, nobody is served.
  EXPECT_FALSE(PeerAllowed(ipc::Peer{ipc::CurrentUser(), 1, self_.string()}, std::nullopt));
  EXPECT_FALSE(PeerAllowed(ipc::Peer{ipc::CurrentUser() + 1, 1, self_.string()}, self_));
  EXPECT_FALSE(PeerAllowed(ipc::Peer{ipc::CurrentUser(), 1, ""}, self_));
  EXPECT_TRUE(PeerAllowed(ipc::Peer{ipc::CurrentUser(), 1, self_.string()}, self_));
}

TEST(SameFile, ResolvesLinks) {
  elvarin::testing::TempDir dir;
  elvarin::testing::WriteFile(dir / "host", "x");
  elvarin::testing::WriteFile(dir / "copy", "x");
  std::filesystem::create_symlink(dir / "host", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_TRUE(SameFile(dir / "link", dir / "host"));
  EXPECT_TRUE(SameFile(dir / "sub" / ".." / "host", dir / "host"));
  EXPECT_FALSE(SameFile(dir / "copy", dir / "host"));
  EXPECT_FALSE(SameFile(dir / "missing", dir / "missing"));
  EXPECT_FALSE(SameFile("", ""));
}

// Another client is answered while a silent one is still waited for: its answer comes before the
// silent one's time is up (a server that served one client at a time would answer it only once
// the silent one was dropped). The limit is far above what an answer takes on a loaded machine.
TEST_F(Server, SilentClientIsDroppedWhileOthersAreServed) {
  constexpr auto limit = 2s;
  ServeOptions o;
  o.readTimeout = limit;
  start(std::move(o));
  // Taken before the dial: the server's wait for the silent client cannot start any earlier (on
  // a busy machine this thread may run again only well after the server took the connection).
  auto t0 = ipc::Clock::now();
  auto silent = dial();
  ASSERT_TRUE(silent);
  EXPECT_EQ(statusOf(exchange(envelope(kStatus))), "unlocked");
  EXPECT_LT(ipc::Clock::now() - t0, limit);
  silent->SetDeadline(ipc::Clock::now() + 10s);
  auto got = protocol::ReadFrame(*silent, protocol::kMaxFromApp);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_GE(ipc::Clock::now() - t0, limit - 50ms);
  EXPECT_EQ(changes_, 1);
}

TEST_F(Server, AStalledCoreCannotHoldTheBrowser) {
  ServeOptions o;
  o.readTimeout = 500ms;
  start(std::move(o));
  std::unique_lock held(core_->mu());
  auto t0 = ipc::Clock::now();
  EXPECT_EQ(exchange(envelope(kStatus)),
            R"({"error":{"code":"internal","message":"Something went wrong in Elvarin."},"id":"s","ok":false,"v":1})");
  auto took = ipc::Clock::now() - t0;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  held.unlock();
  EXPECT_EQ(statusOf(exchange(envelope(kStatus))), "unlocked");
}

TEST_F(Server, AcceptFailuresNeverStopIt) {
  auto unix = ipc::UnixListener::Listen(paths::IPCSocketPath());
  ASSERT_TRUE(unix);
  auto flaky = std::make_unique<FlakyListener>(std::move(*unix), 3);
  FlakyListener* seen = flaky.get();
  ServeOptions o;
  o.listener = std::move(flaky);
  start(std::move(o));
  EXPECT_EQ(statusOf(exchange(envelope(kStatus))), "unlocked");
  EXPECT_EQ(seen->failed, 3);
}

TEST_F(Server, ManyClientsAtOnce) {
  start();
  // Warm up once, so that what the first connection sets up for good is not counted.
  EXPECT_EQ(statusOf(exchange(envelope(kStatus))), "unlocked");
  const std::size_t fds = openDescriptors(), tasks = threads();
  constexpr int kClients = 100;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = exchange(envelope(R"({"v":1,"id":"c)" + std::to_string(i) + R"(","type":"status"})"));
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statusOf(replies[i]), "unlocked") << i << ": " << replies[i];
  // Every connection's thread and descriptor is gone again.
  for (int i = 0; i < 200 && (server_->Answering() != 0 || threads() > tasks || openDescriptors() > fds); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The warm-up's own thread may still have been ending when the counts were taken, so
  // fewer is fine; more would be a leak.
  EXPECT_EQ(server_->Answering(), 0u);
  EXPECT_LE(threads(), tasks);
  EXPECT_LE(openDescriptors(), fds);
}

TEST_F(Server, StopEndsWaitingConnections) {
  start();
  auto silent = dial();
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(50ms);
  auto t0 = ipc::Clock::now();
  server_->Stop();
  EXPECT_LT(ipc::Clock::now() - t0, 2s);
  EXPECT_FALSE(dialer_.Dial(paths::IPCSocketPath(), 100ms));
}

TEST_F(Server, RefusesASocketFolderThatIsNotPrivate) {
  elvarin::testing::TempDir dir;
  std::filesystem::create_directory(dir / "open");
  std::filesystem::permissions(dir / "open", std::filesystem::perms::all);
  ServeOptions o;
  o.socketPath = (dir / "open" / "elvarin-v1-test").string();
  auto s = ServeIPC(*core_, clip_, {}, std::move(o));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ipc::ErrUntrusted)) << s.error().message();
}

}  // namespace
}  // namespace elvarin::app::browser
