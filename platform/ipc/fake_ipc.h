// A channel for tests: every dial gets a connection to a server function in memory, which sees
// all the bytes the client wrote so far and returns the raw bytes it answers with.
#pragma once

#include <functional>
#include <vector>

#include "platform/ipc/ipc.h"

namespace elvarin::platform::ipc {

class FakeDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const std::string& path, std::chrono::milliseconds busyTimeout) override;

  // What the test sets up.
  std::optional<Error> dialError;  // every dial fails with it
  // Called at the client's first read, with what the client has written on that connection.
  std::function<Bytes(ByteView written)> server;
  bool failWrites = false;  // writes fail, as on a broken connection
  bool failReads = false;   // reads fail after the server's bytes are used up, instead of ending
  // The server takes the connection and never answers: a read waits until the connection's
  // cancel test says so (ErrCancelled), or fails at once with ErrTimeout when it has none, as
  // its deadline would.
  bool silent = false;

  // What the test reads back.
  std::vector<std::string> paths;       // the path of every dial
  std::vector<Bytes> written;           // per connection, everything the client wrote
  std::size_t open = 0;                 // connections not yet closed
  std::vector<Clock::time_point> deadlines;  // every deadline set, when it was set
  std::vector<Clock::time_point> setAt;
};

}  // namespace elvarin::platform::ipc
