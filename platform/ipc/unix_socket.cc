#include "platform/ipc/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace elvarin::platform::ipc {

namespace {

// How long a busy server is left alone before the next try.
constexpr auto kBusyPause = std::chrono::milliseconds(50);

Error sysError(const ErrorKind& kind, std::string_view what, int e) {
  return Error(kind, std::string(what) + ": " + std::strerror(e)).WithCode(e);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    return Fail(ErrIO, "socket path is not usable: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Milliseconds left until the deadline for poll: -1 without one, 0 when it has passed.
int remainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes.
Status waitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return Ok();
  while (true) {
    int ms = remainingMs(deadline);
    if (ms == 0) return Fail(ErrTimeout, "the connection timed out");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return Ok();
    if (r == 0) return Fail(ErrTimeout, "the connection timed out");
    if (errno != EINTR) return Fail(sysError(ErrIO, "poll", errno));
  }
}

class UnixConn : public ServerConn {
 public:
  UnixConn(int fd, Peer peer) : fd_(fd), peer_(std::move(peer)) {}
  ~UnixConn() override { ::close(fd_); }
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    while (true) {
      ELV_TRY(waitReady(fd_, POLLIN, deadline_));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrTimeout, "the connection timed out");
      return Fail(sysError(ErrIO, "read", errno));
    }
  }

  Status Write(ByteView data) override {
    while (!data.empty()) {
      ELV_TRY(waitReady(fd_, POLLOUT, deadline_));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrTimeout, "the connection timed out");
        return Fail(sysError(ErrIO, "write", errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override { deadline_ = deadline; }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  const Peer& PeerInfo() const override { return peer_; }

 private:
  int fd_;
  Peer peer_;
  std::optional<Clock::time_point> deadline_;
};

Status setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Fail(sysError(ErrIO, "fcntl", errno));
  return Ok();
}

// Creates the missing folders of path's parent with owner-only permissions.
Status ensureParent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return Ok();
  std::string dir = path.substr(0, slash);
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    auto next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    std::string part = dir.substr(0, next);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(sysError(ErrIO, "create " + part, errno));
    }
    pos = next + 1;
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Conn>> UnixDialer::Dial(const std::string& path, std::chrono::milliseconds busyTimeout) {
  ELV_ASSIGN(sockaddr_un addr, socketAddress(path));
  const auto deadline = Clock::now() + busyTimeout;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(sysError(ErrIO, "socket", errno));
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = r == 0 ? 0 : errno;
    if (e == EINPROGRESS) {
      // Not how local sockets answer today, but harmless to wait out within the deadline.
      auto waited = waitReady(fd, POLLOUT, deadline);
      socklen_t len = sizeof e;
      if (!waited || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = ETIMEDOUT;
    }
    if (e == 0) {
      if (auto st = setBlocking(fd); !st) {
        ::close(fd);
        return Fail(st.error());
      }
      return std::unique_ptr<Conn>(std::make_unique<UnixConn>(fd, Peer{}));
    }
    ::close(fd);
    if (e == EINTR) continue;
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return Fail(sysError(ErrNoServer, "connect", e));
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
  ELV_ASSIGN(sockaddr_un addr, socketAddress(path));
  ELV_TRY(ensureParent(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(ErrIO, "not a socket: " + path);
    if (::unlink(path.c_str()) != 0) return Fail(sysError(ErrIO, "remove " + path, errno));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError(ErrIO, "socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysError(ErrIO, "bind " + path, e));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(sysError(ErrIO, "listen " + path, e));
  }
  struct stat made {};
  ::lstat(path.c_str(), &made);
  return std::unique_ptr<UnixListener>(new UnixListener(fd, path, made.st_dev, made.st_ino));
}

UnixListener::~UnixListener() {
  // Remove the socket file only while it is still the one this listener made.
  struct stat there {};
  if (::lstat(path_.c_str(), &there) == 0 && S_ISSOCK(there.st_mode) && there.st_dev == dev_ &&
      there.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

Result<std::unique_ptr<ServerConn>> UnixListener::Accept() {
  while (true) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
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
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::uint32_t CurrentUser() { return ::geteuid(); }

}  // namespace elvarin::platform::ipc
