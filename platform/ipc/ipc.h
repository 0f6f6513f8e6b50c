// The per-user channel between the native host and the desktop program: one connection per
// request, carrying length-framed messages both ways. The client side dials the endpoint; the
// server side listens on it and learns who is on the other end of each connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// The endpoint is not this user's own: its folder is not a private folder of this user, or the
// process serving it runs as another user. Nothing is sent to it.
inline constexpr ErrorKind ErrUntrusted{"untrusted endpoint"};
// The listener was shut down.
inline constexpr ErrorKind ErrClosed{"listener closed"};
// A wait on a connection ended because its cancel test said so.
inline constexpr ErrorKind ErrCancelled{"cancelled"};
// Any other failure of the channel.
inline constexpr ErrorKind ErrIO{"ipc"};

using Clock = std::chrono::steady_clock;

// One connection. Read returns 0 when the other side has closed. Closing happens when the
// object is destroyed.
class Conn : public protocol::Reader, public protocol::Writer {
 public:
  // Reads and writes after the deadline fail with ErrTimeout; none means no limit.
  virtual void SetDeadline(std::optional<Clock::time_point> deadline) = 0;
  // While a read or write waits, cancelled is asked every few tenths of a second; once it is
  // true the call fails with ErrCancelled. Empty: never cancelled.
  virtual void SetCancel(std::function<bool()> cancelled) = 0;
  // No more writes: the other side reads the end of the stream.
  virtual void CloseWrite() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to the endpoint at path. A server that exists but is busy is tried again until
  // busyTimeout has passed; any other failure is returned at once. An endpoint that is not the
  // user's own fails with ErrUntrusted before a byte is sent.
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
  // Waits for the next connection. Fails with ErrClosed once Shutdown was called; other
  // failures (a full descriptor table, say) leave the listener usable.
  virtual Result<std::unique_ptr<ServerConn>> Accept() = 0;
  // Ends a waiting Accept and every later one; safe to call from any thread.
  virtual void Shutdown() = 0;
};

}  // namespace elvarin::platform::ipc
