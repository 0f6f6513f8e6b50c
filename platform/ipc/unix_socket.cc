/*
 * Carries the channel over Unix stream sockets. Dial and Listen both split the path, open and
 * check its folder, and then reach the socket through that open folder; Dial also checks the
 * serving user before it hands out a connection, while Accept records the peer and leaves the
 * judgement to its caller. Both produce the same connection type, whose reads and writes wait in
 * one shared function for data, deadline or cancel. A listener keeps its folder and a wake
 * descriptor open for its whole life, so that it can remove its own socket file and be stopped
 * from another thread.
 */
#include "platform/ipc/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace elvarin::platform::ipc {

namespace {

// How long a busy server is left alone before the next try.
constexpr auto kBusyPause = std::chrono::milliseconds(50);
// How often a wait asks its cancel test.
constexpr auto kCancelSlice = std::chrono::milliseconds(200);
// Connections that may wait to be accepted.
constexpr int kBacklog = 64;

Error sysError(const ErrorKind& kind, std::string_view what, int e) {
  return Error(kind, std::string(what) + ": " + std::strerror(e)).WithCode(e);
}

// The socket's folder and its own name.
struct SocketPlace {
  std::string dir;
  std::string name;
};

// "/run/u/s" gives "/run/u" and "s", and "/s" gives "/" and "s"; a path without a slash, or ending
// in one, is refused. The length must stay below sun_path so that a closing zero fits.
Result<SocketPlace> splitPath(const std::string& path) {
  sockaddr_un probe{};
  auto slash = path.rfind('/');
  if (path.empty() || path.size() >= sizeof(probe.sun_path) || path.find('\0') != std::string::npos ||
      slash == std::string::npos || slash + 1 == path.size()) {
    return Fail(ErrIO, "socket path is not usable: " + path);
  }
  return SocketPlace{slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// The address of name inside the folder open as dirfd: through /proc/self/fd, so that the
// folder that was checked is the one used even if its path changes meanwhile; the full path
// when that form does not fit.
sockaddr_un addressIn(int dirfd, const SocketPlace& place, const std::string& path) {
  // Zeroed first, so the copied name ends in a zero; splitPath has made sure that the full path
  // fits as well.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string viaFd = "/proc/self/fd/" + std::to_string(dirfd) + "/" + place.name;
  const std::string& use = viaFd.size() < sizeof(addr.sun_path) ? viaFd : path;
  std::memcpy(addr.sun_path, use.data(), use.size());
  return addr;
}

// Opens the folder without following a link there and checks that it is this user's own and
// that nobody else may enter it. With create, missing folders on the way are made 0700.
Result<int> openPrivateFolder(const std::string& dir, bool create) {
  // The first round may find the folder missing and make it, the second opens it. A folder still
  // missing then is an error, not another round.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(sysError(ErrIO, "stat " + dir, e));
      }
      // The check runs on the open descriptor, so it holds for the very folder used later. The
      // mask includes the set-id and sticky bits: 01700 is refused just like 0750.
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        ::close(fd);
        return Fail(ErrUntrusted, "the socket folder " + dir + " is not a private folder of this user");
      }
      return fd;
    }
    int e = errno;
    // O_NOFOLLOW makes a link in the last part of the path end in one of these codes. Links
    // further up are followed.
    if (e == ELOOP || e == ENOTDIR) {
      return Fail(ErrUntrusted, "the socket folder " + dir + " is not a private folder of this user");
    }
    if (e != ENOENT || !create || attempt > 0) {
      return Fail(sysError(e == ENOENT ? ErrNoServer : ErrIO, "open " + dir, e));
    }
    // Make the missing folders, each owner-only.
    std::size_t pos = 1;
    // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". A part that exists
    // already is accepted here, and the next round checks the last one.
    while (pos <= dir.size()) {
      auto next = dir.find('/', pos);
      if (next == std::string::npos) next = dir.size();
      std::string part = dir.substr(0, next);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(sysError(ErrIO, "create " + part, errno));
      }
      pos = next + 1;
    }
  }
  return Fail(ErrIO, "open " + dir);
}

// Milliseconds left until the deadline for poll: -1 without one, 0 when it has passed.
int remainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events, the deadline passes or cancelled says so.
Status waitReady(int fd, short events, const std::optional<Clock::time_point>& deadline,
                 const std::function<bool()>& cancelled) {
  // With neither limit there is nothing to watch for, and the caller's blocking recv or send does
  // the waiting.
  if (!deadline && !cancelled) return Ok();
  while (true) {
    // Cancel is asked before the deadline is looked at, so when both apply the result is
    // ErrCancelled.
    if (cancelled && cancelled()) return Fail(ErrCancelled, "the wait was cancelled");
    int ms = remainingMs(deadline);
    if (ms == 0) return Fail(ErrTimeout, "the connection timed out");
    // Waits are cut into slices so that the test is asked in between: with 450 ms left, poll waits
    // 200, 200 and 50 ms.
    if (cancelled) {
      int slice = static_cast<int>(kCancelSlice.count());
      ms = ms < 0 ? slice : std::min(ms, slice);
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // An error or hangup also counts as ready; the recv or send that follows reports it.
    if (r > 0) return Ok();
    if (r < 0 && errno != EINTR) return Fail(sysError(ErrIO, "poll", errno));
  }
}

// Owns its descriptor and closes it once, hence no copies. The socket must be in blocking mode,
// because without a deadline or cancel test the calls below rely on recv and send to wait.
class UnixConn : public ServerConn {
 public:
  UnixConn(int fd, Peer peer) : fd_(fd), peer_(std::move(peer)) {}
  ~UnixConn() override { ::close(fd_); }
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    while (true) {
      ELV_TRY(waitReady(fd_, POLLIN, deadline_, cancelled_));
      // Readiness can be gone again by the time of the call. MSG_DONTWAIT then gives EAGAIN and a
      // new limited wait, where a blocking recv would ignore deadline and cancel.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), (deadline_ || cancelled_) ? MSG_DONTWAIT : 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(sysError(ErrIO, "read", errno));
    }
  }

  Status Write(ByteView data) override {
    while (!data.empty()) {
      ELV_TRY(waitReady(fd_, POLLOUT, deadline_, cancelled_));
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE, which by
      // default ends the process.
      int flags = MSG_NOSIGNAL | ((deadline_ || cancelled_) ? MSG_DONTWAIT : 0);
      ssize_t n = ::send(fd_, data.data(), data.size(), flags);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Fail(sysError(ErrIO, "write", errno));
      }
      // The deadline is a point in time, so it covers all the pieces together and does not start
      // anew for each.
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  void SetCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  const Peer& PeerInfo() const override { return peer_; }

 private:
  int fd_;
  Peer peer_;
  std::optional<Clock::time_point> deadline_;
  std::function<bool()> cancelled_;
};

// Dial connects without blocking, but a connection left that way would spin in Read on EAGAIN when
// it has no deadline or cancel test.
Status setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Fail(sysError(ErrIO, "fcntl", errno));
  return Ok();
}

// Closes the descriptor on every way out of the scope; setting fd to -1 hands it over to another
// owner.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::unique_ptr<Conn>> UnixDialer::Dial(const std::string& path, std::chrono::milliseconds busyTimeout) {
  ELV_ASSIGN(SocketPlace place, splitPath(path));
  ELV_ASSIGN(int dirfd, openPrivateFolder(place.dir, false));
  // Must stay open until the last connect, as the address may name this descriptor.
  FdCloser dir{dirfd};
  const sockaddr_un addr = addressIn(dirfd, place, path);
  const auto deadline = Clock::now() + busyTimeout;
  while (true) {
    // Each try takes a new socket. Non-blocking, so that a full queue answers EAGAIN at once and
    // the busy deadline stays in force.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(sysError(ErrIO, "socket", errno));
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = r == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      // Not how local sockets answer today, but harmless to wait out within the deadline.
      auto waited = waitReady(fd, POLLOUT, deadline, {});
      socklen_t len = sizeof e;
      if (!waited || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = ETIMEDOUT;
    }
    if (e == 0) {
      // The process that serves the socket must be this user's own.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        return Fail(ErrUntrusted, "the socket " + path + " is served by another user");
      }
      if (auto st = setBlocking(fd); !st) {
        ::close(fd);
        return Fail(st.error());
      }
      Peer peer;
      peer.uid = cred.uid;
      peer.pid = cred.pid;
      return std::unique_ptr<Conn>(std::make_unique<UnixConn>(fd, std::move(peer)));
    }
    ::close(fd);
    if (e == EINTR) continue;
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return Fail(sysError(ErrNoServer, "connect", e));
    // With a busyTimeout of 120 ms the tries come at about 0, 50, 100 and 120 ms; with 0 the first
    // busy answer is final.
    if (e == EAGAIN || e == ETIMEDOUT) {
      auto now = Clock::now();
      if (now >= deadline) return Fail(sysError(ErrBusy, "connect", e));
      std::this_thread::sleep_for(std::min<Clock::duration>(kBusyPause, deadline - now));
      continue;
    }
    return Fail(sysError(ErrIO, "connect", e));
  }
}

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  ELV_ASSIGN(SocketPlace place, splitPath(path));
  ELV_ASSIGN(int dirfd, openPrivateFolder(place.dir, true));
  FdCloser dir{dirfd};
  struct stat st {};
  // Bind fails on a name that exists, so a leftover socket goes first. A symbolic link is not
  // followed and counts as another kind of file.
  if (::fstatat(dirfd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(ErrIO, "not a socket: " + path);
    if (::unlinkat(dirfd, place.name.c_str(), 0) != 0) return Fail(sysError(ErrIO, "remove " + path, errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError(ErrIO, "socket", errno));
  FdCloser sock{fd};
  const sockaddr_un addr = addressIn(dirfd, place, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(sysError(ErrIO, "bind " + path, errno));
  }
  // Owner-only before anyone can connect: connections are refused until listen().
  if (::fchmodat(dirfd, place.name.c_str(), 0600, 0) != 0 || ::listen(fd, kBacklog) != 0) {
    int e = errno;
    ::unlinkat(dirfd, place.name.c_str(), 0);
    return Fail(sysError(ErrIO, "listen " + path, e));
  }
  // Non-blocking, so that Shutdown cannot hang in its write when the counter is full.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::unlinkat(dirfd, place.name.c_str(), 0);
    return Fail(sysError(ErrIO, "eventfd", e));
  }
  struct stat made {};
  ::fstatat(dirfd, place.name.c_str(), &made, AT_SYMLINK_NOFOLLOW);
  // From here the listener owns both descriptors, and its destructor closes them.
  sock.fd = -1;
  dir.fd = -1;
  return std::unique_ptr<UnixListener>(
      new UnixListener(fd, wake, dirfd, std::move(place.name), path, made.st_dev, made.st_ino));
}

UnixListener::~UnixListener() {
  // Remove the socket file only while it is still the one this listener made.
  struct stat there {};
  // A newer listener at this path has made a file with another inode, and that one must stay.
  if (::fstatat(dir_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(there.st_mode) &&
      there.st_dev == dev_ && there.st_ino == ino_) {
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  ::close(fd_);
  ::close(wake_);
  ::close(dir_);
}

void UnixListener::Shutdown() {
  // Nobody reads the counter back, so wake_ stays readable and later calls of Accept end too.
  std::uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable anyway.
  (void)!::write(wake_, &one, sizeof one);
}

Result<std::unique_ptr<ServerConn>> UnixListener::Accept() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(ErrIO, "poll", errno));
    }
    // Looked at first: after a shutdown, even a connection already waiting is not accepted.
    if (p[1].revents != 0) return Fail(ErrClosed, "the listener was shut down");
    if (p[0].revents == 0) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return Fail(sysError(ErrIO, "accept", errno));
    }
    Peer peer;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer.uid = cred.uid;
      peer.pid = cred.pid;
      peer.image = ProcessImage(cred.pid);
    } else {
      // Unknown peer: a user id no process has, so every check refuses it.
      peer.uid = static_cast<std::uint32_t>(-1);
    }
    return std::unique_ptr<ServerConn>(std::make_unique<UnixConn>(fd, std::move(peer)));
  }
}

std::string ProcessImage(std::int32_t pid) {
  if (pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a full buffer may hold only part of the path
  // and gives an empty result.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The same id that the folder and server checks compare with.
std::uint32_t CurrentUser() { return ::geteuid(); }

}  // namespace elvarin::platform::ipc
