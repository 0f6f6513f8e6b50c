// The channel as a Unix stream socket. The socket lies in the user's runtime folder (or the data
// folder), which only the user can enter; the socket itself is 0600, and the server learns the
// peer's user and process from the kernel (SO_PEERCRED) and its program from /proc.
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
  // Listens at path: creates the socket's folder 0700 when it is missing, replaces a socket
  // left behind by an earlier run (never any other kind of file) and makes the socket 0600.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener() override;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  Result<std::unique_ptr<ServerConn>> Accept() override;
  const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, std::string path, std::uint64_t dev, std::uint64_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_;
  std::string path_;
  std::uint64_t dev_, ino_;  // the socket file as made
};

// The program file of a running process: the target of /proc/PID/exe. Empty when unknown.
std::string ProcessImage(std::int32_t pid);
// The effective user of this process.
std::uint32_t CurrentUser();

}  // namespace elvarin::platform::ipc
