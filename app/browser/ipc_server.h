// The desktop program's socket server for the native host: one Unix socket per user (and data
// folder) in the user's runtime folder. Each connection carries one envelope frame from the
// host and one reply frame back. Only the native host program beside the desktop program,
// running as the same user, is answered; any other client is closed without a reply. Each
// connection is answered on a thread of its own; the requests meet in Core::HandleBrowser.
//
// Start-up: once the single-instance lock is held (a stale socket file is replaced here), call
//
//   auto server = browser::ServeIPC(core, systemClipboard, onChange);
//
// and keep the handle until the program ends; its destructor (or Stop) ends the server. The
// core, the sink and onChange must outlive it; onChange is called from the connection threads
// after every request that reached the dispatcher, "status" polls included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/core.h"
#include "core/base/error.h"
#include "core/internal/strictjson/value.h"
#include "platform/clipboard/clipboard.h"
#include "platform/ipc/ipc.h"

namespace elvarin::app::browser {

// Limits of one connection: reading the request and waiting for the core must be done this long
// after the connection was taken; writing the reply gets this long after the reply is ready.
inline constexpr std::chrono::milliseconds kReadTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(10);
// After a failed accept (a full descriptor table, say), the server waits this long and goes on.
inline constexpr std::chrono::milliseconds kAcceptPause = std::chrono::milliseconds(100);

struct ServeOptions {
  // Empty: the user's socket path (paths::IPCSocketPath).
  std::string socketPath;
  // The only program served. Empty: elvarin-native-host beside the running program.
  std::optional<std::filesystem::path> expectedHost;
  std::chrono::milliseconds readTimeout = kReadTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  // A listener made elsewhere, in place of the Unix socket (tests).
  std::unique_ptr<platform::ipc::Listener> listener;
};

class IPCServer {
 public:
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;
  ~IPCServer();

  // Takes no further connection, ends the waits of the connections being answered and returns
  // once every one of them is closed. The socket file goes too.
  void Stop();
  // Connections being answered now.
  std::size_t Answering() const;

 private:
  friend Result<std::unique_ptr<IPCServer>> ServeIPC(Core&, clipboard::ClipboardSink&, std::function<void()>,
                                                     ServeOptions);
  IPCServer(Core& core, clipboard::ClipboardSink& sink, std::function<void()> onChange, ServeOptions options,
            std::unique_ptr<platform::ipc::Listener> listener);
  void acceptLoop();
  void serveConn(std::unique_ptr<platform::ipc::ServerConn> conn, bool allowed, platform::ipc::Clock::time_point start);
  strictjson::Value handleRecovering(const protocol::Caller& caller, const protocol::RequestMsg& msg,
                                     platform::ipc::Clock::time_point deadline);

  Core& core_;
  clipboard::ClipboardSink& sink_;
  std::function<void()> onChange_;
  ServeOptions options_;
  std::unique_ptr<platform::ipc::Listener> listener_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t answering_ = 0;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::thread acceptThread_;
};

// Starts the server; fails only when the socket cannot be made (its folder not the user's own
// private folder included). Accept failures never end it.
Result<std::unique_ptr<IPCServer>> ServeIPC(Core& core, clipboard::ClipboardSink& sink,
                                            std::function<void()> onChange, ServeOptions options = {});

// Whether the client is the expected program of this user: same user id, and its program file
// is the expected one (both paths with every link resolved).
bool PeerAllowed(const platform::ipc::Peer& peer, const std::optional<std::filesystem::path>& expected);
// Both paths resolve (links followed) to the same absolute path; false when either is missing.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace elvarin::app::browser
