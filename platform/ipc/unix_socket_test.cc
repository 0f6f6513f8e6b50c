/*
 * Runs both ends of the channel inside the test process, over real sockets in temporary folders
 * and once at the program's own path. A dial succeeds as soon as the kernel has queued it, so many
 * tests dial first and accept afterwards on the same thread; threads appear where one side has to
 * act while the other waits. The last test covers the descriptor streams over pipes.
 */
#include "platform/ipc/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/paths/paths.h"
#include "platform/ipc/fd_stream.h"
#include "tests/support/temp_dir.h"

namespace elvarin::platform::ipc {
namespace {

using namespace std::chrono_literals;

// The "run" folder does not exist yet, so Listen has to make it.
std::string socketIn(const testing::TempDir& dir) { return (dir / "run" / "elvarin-v1-test").string(); }

TEST(UnixSocket, FramesBothWaysWithThePeerKnown) {
  testing::TempDir dir;
  auto listener = UnixListener::Listen(socketIn(dir));
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(socketIn(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  UnixDialer dialer;
  auto client = dialer.Dial(socketIn(dir), 1s);
  ASSERT_TRUE(client) << client.error().message();
  // The connection has been in the queue since the dial, so this returns without a second thread.
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server) << server.error().message();
  const Peer& peer = (*server)->PeerInfo();
  EXPECT_EQ(peer.uid, ::geteuid());
  // Client and server are the same process here, so the peer is this process and its image is the
  // test program.
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.image, std::filesystem::canonical("/proc/self/exe").string());

  ASSERT_TRUE(protocol::WriteFrame(**client, AsBytes("{\"v\":1}")));
  auto got = protocol::ReadFrame(**server, 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(AsText(**got), "{\"v\":1}");
  ASSERT_TRUE(protocol::WriteFrame(**server, AsBytes("[]")));
  server->reset();  // closed by the server: one frame, then the end
  // The frame sent before the close is still delivered; the next read then finds the end, which is
  // a result without a frame and not an error.
  got = protocol::ReadFrame(**client, 100);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(AsText(**got), "[]");
  got = protocol::ReadFrame(**client, 100);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  // Writing to a closed connection is an error, not a signal.
  Status st2 = Ok();
  // Stops at the first failure. The bound of 100 makes writes that keep succeeding fail the test
  // instead of running on.
  for (int i = 0; i < 100 && st2; ++i) st2 = (*client)->Write(AsBytes(std::string(4096, 'x')));
  EXPECT_FALSE(st2);
}

TEST(UnixSocket, NobodyListening) {
  testing::TempDir dir;
  UnixDialer dialer;
  // The temporary folder itself holds the socket here, so it has to be private, or the answer
  // would be ErrUntrusted. The 20 s are for a busy server; a missing one is reported on the first
  // try.
  auto missing = dialer.Dial((dir / "none").string(), 20s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoServer));

  // A socket file left behind by a program that has ended.
  std::string stale = (dir / "stale").string();
  // Closing a bound socket does not remove its file, and connecting to that file is then refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = dialer.Dial(stale, 20s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNoServer));

  // The next server replaces it; a file of another kind is never removed.
  auto listener = UnixListener::Listen(stale);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(dialer.Dial(stale, 1s));
  testing::WriteFile(dir / "plain", "keep");
  // Listen finds a file that is not a socket and gives up before bind, leaving its content alone.
  EXPECT_FALSE(UnixListener::Listen((dir / "plain").string()));
  EXPECT_EQ(testing::ReadFile(dir / "plain"), "keep");

  // The socket goes with its listener.
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(stale));
  // Too long for a socket address and without a slash, so it fails before any folder is opened.
  EXPECT_FALSE(dialer.Dial(std::string(200, 'a'), 1s));
}

TEST(UnixSocket, BusyServerIsTriedAgain) {
  testing::TempDir dir;
  auto listener = UnixListener::Listen(socketIn(dir));
  ASSERT_TRUE(listener);
  UnixDialer dialer;
  // Fill the queue of connections waiting to be accepted.
  std::vector<std::unique_ptr<Conn>> waiting;
  Result<std::unique_ptr<Conn>> more = Fail(ErrIO, "");
  // 200 tries are well above the listener's backlog of 64. With 0 ms a dial that meets the full
  // queue returns ErrBusy right away.
  for (int i = 0; i < 200; ++i) {
    more = dialer.Dial(socketIn(dir), 0ms);
    if (!more) break;
    waiting.push_back(std::move(*more));
  }
  ASSERT_FALSE(more) << "the queue never filled";
  EXPECT_TRUE(Is(more.error(), ErrBusy)) << more.error().message();

  // Once the server takes a connection, the waiting dial gets through.
  std::thread accept([&] {
    // The delay lets the dial below meet the full queue first and go through its pauses; this one
    // Accept then frees the place it needs.
    std::this_thread::sleep_for(200ms);
    auto c = (*listener)->Accept();
    EXPECT_TRUE(c);
  });
  auto late = dialer.Dial(socketIn(dir), 20s);
  // Joined before the result is judged, since destroying a thread that was not joined ends the
  // program.
  accept.join();
  EXPECT_TRUE(late) << late.error().message();
}

TEST(UnixSocket, DeadlineEndsASilentPeer) {
  testing::TempDir dir;
  auto listener = UnixListener::Listen(socketIn(dir));
  ASSERT_TRUE(listener);
  UnixDialer dialer;
  auto client = dialer.Dial(socketIn(dir), 1s);
  ASSERT_TRUE(client);
  auto server = (*listener)->Accept();
  ASSERT_TRUE(server);
  (*server)->SetDeadline(Clock::now() + 50ms);
  // The client is connected but sends nothing, so only the deadline can end this read.
  auto got = protocol::ReadFrame(**server, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTimeout));
}

TEST(UnixSocket, ProcessImage) {
  EXPECT_EQ(ProcessImage(::getpid()), std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_EQ(ProcessImage(0), "");
  // Ids of zero and below are turned away before /proc is looked at.
  EXPECT_EQ(ProcessImage(-1), "");
}

TEST(UnixSocket, TheSocketPathOfTheDesktopProgram) {
  // The place both programs compute, usable as a socket path.
  auto listener = UnixListener::Listen(paths::IPCSocketPath());
  // Also shows that the path is short enough for a socket address and that its folder passes the
  // check for privacy.
  ASSERT_TRUE(listener) << listener.error().message();
  UnixDialer dialer;
  EXPECT_TRUE(dialer.Dial(paths::IPCSocketPath(), 1s));
}

// A socket bound and listening by hand, as another program (or another user) would.
int rawListener(const std::string& path) {
  // Skips the folder checks that Listen makes, so a socket can be placed where Listen refuses to.
  // The caller closes the descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

TEST(UnixSocket, BothEndsRefuseAFolderThatIsNotPrivate) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directory(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms::all);
  fs::create_directory(dir / "shared");
  // Mode 0750: reading and entering by the group is enough to be refused, even without write
  // access.
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // The target is private and would pass, so a refusal here is due to the link alone.
  fs::create_directory_symlink(dir / "private", dir / "link");
  std::vector<std::string> refused = {"open", "shared", "link"};
  // Giving a folder to another user takes root, so this case is added only then.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    fs::permissions(dir / "theirs", fs::perms::owner_all);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    refused.push_back("theirs");
  }
  UnixDialer dialer;
  for (const auto& name : refused) {
    std::string path = (dir / name / "elvarin-v1-test").string();
    auto listener = UnixListener::Listen(path);
    ASSERT_FALSE(listener) << name;
    EXPECT_TRUE(Is(listener.error(), ErrUntrusted)) << name << ": " << listener.error().message();
    // A socket someone else put there is never dialed.
    int squatter = rawListener(path);
    auto client = dialer.Dial(path, 1s);
    ASSERT_FALSE(client) << name;
    EXPECT_TRUE(Is(client.error(), ErrUntrusted)) << name << ": " << client.error().message();
    // Local connects complete at once, so a connection would already be in the queue and poll
    // needs no waiting time.
    pollfd p{squatter, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << name << ": the squatter saw a connection";
    ::close(squatter);
  }
  // A missing folder is made private; a private one is used as it is.
  auto made = UnixListener::Listen((dir / "new" / "sub" / "elvarin-v1-test").string());
  ASSERT_TRUE(made) << made.error().message();
  // Neither "new" nor "sub" existed; Listen makes both, and the inner one has to pass the check.
  EXPECT_EQ(fs::status(dir / "new" / "sub").permissions(), fs::perms::owner_all);
  auto ok = UnixListener::Listen((dir / "private" / "elvarin-v1-test").string());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(dialer.Dial((dir / "private" / "elvarin-v1-test").string(), 1s));
  // A missing folder on the client's side means no server.
  auto none = dialer.Dial((dir / "gone" / "elvarin-v1-test").string(), 1s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoServer));
}

TEST(UnixSocket, ShutdownEndsAWaitingAccept) {
  testing::TempDir dir;
  auto listener = UnixListener::Listen(socketIn(dir));
  ASSERT_TRUE(listener);
  std::thread waiter([&] {
    auto c = (*listener)->Accept();
    ASSERT_FALSE(c);
    EXPECT_TRUE(Is(c.error(), ErrClosed));
  });
  // Gives the waiter time to reach its poll. The result is the same if it has not, because the
  // wake signal stays set.
  std::this_thread::sleep_for(50ms);
  (*listener)->Shutdown();
  waiter.join();
  // Nothing resets the signal, so an Accept begun after the shutdown fails as well.
  auto again = (*listener)->Accept();
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClosed));
}

TEST(UnixSocket, CancelEndsAWait) {
  testing::TempDir dir;
  auto listener = UnixListener::Listen(socketIn(dir));
  ASSERT_TRUE(listener);
  UnixDialer dialer;
  auto client = dialer.Dial(socketIn(dir), 1s);
  ASSERT_TRUE(client);
  std::atomic<bool> gone{false};
  (*client)->SetCancel([&] { return gone.load(); });
  std::thread later([&] {
    // The flag turns true at about 100 ms, and the read sees it when its 200 ms slice ends, well
    // inside the limit of 1 s checked below.
    std::this_thread::sleep_for(100ms);
    gone = true;
  });
  auto t0 = Clock::now();
  auto got = protocol::ReadFrame(**client, 100);
  later.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCancelled));
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(FdStream, TellsWhenTheOtherSideHasGone) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  FdReader reader(in[0]);
  FdWriter writer(out[1]);
  EXPECT_FALSE(reader.Ended());
  EXPECT_FALSE(writer.Closed());
  ASSERT_EQ(::write(in[1], "ab", 2), 2);
  ::close(in[1]);
  EXPECT_FALSE(reader.Ended()) << "bytes are still to be read";
  std::uint8_t one[1];
  // This read moves both bytes into the reader's buffer and hands out one. The pipe is now empty
  // and closed, so Ended has to count the buffered byte itself.
  ASSERT_EQ(*reader.Read(one), 1u);
  EXPECT_FALSE(reader.Ended()) << "a byte is still buffered";
  ASSERT_EQ(*reader.Read(one), 1u);
  EXPECT_TRUE(reader.Ended());
  ::close(out[0]);
  // With its read end closed, the pipe reports an error condition on the write end without a write
  // being tried.
  EXPECT_TRUE(writer.Closed());
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace elvarin::platform::ipc
