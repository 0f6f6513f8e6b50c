#include "app/browser/ipc_server.h"

#include <system_error>

#include "app/hostreg/hostreg.h"
#include "core/base/crypto.h"
#include "core/paths/paths.h"
#include "core/protocol/protocol.h"
#include "platform/browserreg/linux_registry.h"
#include "platform/ipc/unix_socket.h"

namespace elvarin::app::browser {

namespace ipc = platform::ipc;
using strictjson::Value;

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ea, eb;
  auto ra = std::filesystem::canonical(a, ea);
  auto rb = std::filesystem::canonical(b, eb);
  if (ea || eb || !ra.is_absolute() || !rb.is_absolute()) return false;
  return ra.native() == rb.native();
}

bool PeerAllowed(const ipc::Peer& peer, const std::optional<std::filesystem::path>& expected) {
  return peer.uid == ipc::CurrentUser() && !peer.image.empty() && expected && SameFile(peer.image, *expected);
}

Result<std::unique_ptr<IPCServer>> ServeIPC(Core& core, clipboard::ClipboardSink& sink, std::function<void()> onChange,
                                            ServeOptions options) {
  std::unique_ptr<ipc::Listener> listener = std::move(options.listener);
  if (!listener) {
    std::string path = options.socketPath.empty() ? paths::IPCSocketPath() : options.socketPath;
    ELV_ASSIGN(auto unix, ipc::UnixListener::Listen(path));
    listener = std::move(unix);
  }
  if (!options.expectedHost) {
    platform::browserreg::LinuxRegistry reg;
    options.expectedHost = ExpectedHostPath(reg);
  }
  return std::unique_ptr<IPCServer>(
      new IPCServer(core, sink, std::move(onChange), std::move(options), std::move(listener)));
}

IPCServer::IPCServer(Core& core, clipboard::ClipboardSink& sink, std::function<void()> onChange, ServeOptions options,
                     std::unique_ptr<ipc::Listener> listener)
    : core_(core),
      sink_(sink),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      listener_(std::move(listener)) {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

IPCServer::~IPCServer() { Stop(); }

void IPCServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  listener_->Shutdown();
  cv_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return answering_ == 0; });
  lock.unlock();
  listener_.reset();
}

std::size_t IPCServer::Answering() const {
  std::lock_guard lock(mu_);
  return answering_;
}

void IPCServer::acceptLoop() {
  while (!stopping_) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (Is(conn.error(), ipc::ErrClosed)) return;
      // Out of descriptors, a connection lost on the way in, and the like: the next accept may
      // well work. Never give up for good.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kAcceptPause, [&] { return stopping_.load(); });
      continue;
    }
    // The peer is checked here, before the next connection is taken.
    const bool allowed = PeerAllowed((*conn)->PeerInfo(), options_.expectedHost);
    const auto start = ipc::Clock::now();
    {
      std::lock_guard lock(mu_);
      ++answering_;
    }
    try {
      std::thread([this, c = std::move(*conn), allowed, start]() mutable {
        serveConn(std::move(c), allowed, start);
        crypto::EndThread();  // before the count: the process may exit once Stop has returned
        // The last touch of the server: Stop may destroy it once the count is down.
        std::lock_guard lock(mu_);
        --answering_;
        cv_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to answer on: the connection is closed unanswered.
      std::lock_guard lock(mu_);
      --answering_;
      cv_.notify_all();
    }
  }
}

Value IPCServer::handleRecovering(const protocol::Caller& caller, const protocol::RequestMsg& msg,
                                  ipc::Clock::time_point deadline) {
  try {
    return core_.HandleBrowser(caller, msg, sink_, deadline);
  } catch (...) {
    // The dispatcher's locks were released on the way out.
    return protocol::ErrorResponse(std::nullopt, protocol::kInternal);
  }
}

void IPCServer::serveConn(std::unique_ptr<ipc::ServerConn> conn, bool allowed, ipc::Clock::time_point start) {
  // A client that is not our host gets nothing at all: not even a refusal tells it that the
  // program runs.
  if (!allowed) return;
  conn->SetCancel([this] { return stopping_.load(); });
  const auto deadline = start + options_.readTimeout;
  conn->SetDeadline(deadline);
  auto frame = protocol::ReadFrame(*conn, protocol::kMaxToApp);
  if (!frame || !frame->has_value()) return;  // too long, broken, timed out or closed
  Value reply;
  bool dispatched = false;
  {
    auto envelope = protocol::ParseEnvelope(**frame);
    WipeBytes(**frame);
    if (!envelope) {
      reply = protocol::ErrorResponse(envelope.error());
    } else {
      reply = handleRecovering(envelope->Caller, envelope->Msg, deadline);
      dispatched = true;
    }
  }
  if (dispatched && onChange_) {
    try {
      onChange_();
    } catch (...) {
    }
  }
  auto bytes = protocol::Marshal(reply);
  protocol::WipeValue(reply);
  if (!bytes) return;
  conn->SetDeadline(ipc::Clock::now() + options_.writeTimeout);
  (void)protocol::WriteFrame(*conn, AsBytes(*bytes));
  WipeString(*bytes);
}

}  // namespace elvarin::app::browser
