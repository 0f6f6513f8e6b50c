// The channel as a Unix stream socket. The socket lies in the user's runtime folder (or the data
// folder), which must be a folder of this user that nobody else may enter (0700); the socket
// itself is 0600. Both ends check the other: the server learns the peer's user and process from
// the kernel (SO_PEERCRED) and its program from /proc; the client refuses a socket in a folder
// that is not the user's own, or served by a process of another user, before it sends a byte.
// Neither end follows a symbolic link at the socket's folder.
#pragma once

#include <string>

#include "platform/ipc/ipc.h"

namespace elvarin::platform::ipc {

class UnixDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const std::string& path, std::chrono::milliseconds busyTimeout) override;
};

class UnixListener : public Listener {
 public:
  // Listens at path. The socket's folder is made 0700 when it is missing; an existing one must
  // be a real folder (not a link) owned by this user with mode 0700, else ErrUntrusted. A
  // socket left behind by an earlier run is replaced (never any other kind of file), so the
  // caller must be the one instance of the program (hold the single-instance lock). The socket
  // is made 0600.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  Result<std::unique_ptr<ServerConn>> Accept() override;
  void Shutdown() override;
  const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, int wake, int dir, std::string name, std::string path, std::uint64_t dev, std::uint64_t ino)
      : fd_(fd), wake_(wake), dir_(dir), name_(std::move(name)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_;
  int wake_;  // readable once Shutdown was called
  int dir_;   // the socket's folder, held open
  std::string name_;
  std::string path_;
  std::uint64_t dev_, ino_;  // the socket file as made
};

// The program file of a running process: the target of /proc/PID/exe. Empty when unknown.
std::string ProcessImage(std::int32_t pid);
// The effective user of this process.
std::uint32_t CurrentUser();

}  // namespace elvarin::platform::ipc
