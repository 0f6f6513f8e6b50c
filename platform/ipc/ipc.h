// The per-user channel between the native host and the desktop program: one connection per
// request, carrying length-framed messages both ways. The client side dials the endpoint; the
// server side listens on it and learns who is on the other end of each connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/protocol/frame.h"

namespace elvarin::platform::ipc {

// Nothing serves the endpoint (no socket file, or nobody listening on it).
inline constexpr ErrorKind ErrNoServer{"no server"};
// The server is there but takes no further connection; dialing gave up at its deadline.
inline constexpr ErrorKind ErrBusy{"server busy"};
// A read or write did not finish before the connection's deadline.
inline constexpr ErrorKind ErrTimeout{"timed out"};
// Any other failure of the channel.
inline constexpr ErrorKind ErrIO{"ipc"};

using Clock = std::chrono::steady_clock;

// One connection. Read returns 0 when the other side has closed. Closing happens when the
// object is destroyed.
class Conn : public protocol::Reader, public protocol::Writer {
 public:
  // Reads and writes after the deadline fail with ErrTimeout; none means no limit.
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // No more writes: the other side reads the end of the stream.
  virtual void CloseWrite() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to the endpoint at path. A server that exists but is busy is tried again until
  // busyTimeout has passed; any other failure is returned at once.
  virtual Result<std::unique_ptr<Conn>> Dial(const std::string& path, std::chrono::milliseconds busyTimeout) = 0;
};

// Who is on the other end of an accepted connection.
struct Peer {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
  // The full path of the peer process's program file; empty when it could not be found.
  std::string image;
};

class ServerConn : public Conn {
 public:
  virtual const Peer& PeerInfo() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection.
  virtual Result<std::unique_ptr<ServerConn>> Accept() = 0;
};

}  // namespace elvarin::platform::ipc
