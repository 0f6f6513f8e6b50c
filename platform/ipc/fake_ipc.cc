/*
 * Plays connections from memory: Dial records the path and adds a slot to written, Write appends
 * to that slot, and the first Read of a server that is not silent passes the slot to the server
 * function and hands back its answer piece by piece. A connection works on its dialer by
 * reference, so the dialer must outlive it.
 */
#include "platform/ipc/fake_ipc.h"

#include <algorithm>

namespace elvarin::platform::ipc {

namespace {

class FakeConn : public Conn {
 public:
  FakeConn(FakeDialer& d, std::size_t index) : d_(d), index_(index) { ++d_.open; }
  ~FakeConn() override { --d_.open; }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (d_.silent) {
      if (!cancelled_) return Fail(ErrTimeout, "the connection timed out");
      while (!cancelled_()) {
      }
      return Fail(ErrCancelled, "the wait was cancelled");
    }
    // The server runs once per connection; bytes written after that are recorded but not answered.
    if (!answered_) {
      answered_ = true;
      if (d_.server) reply_ = d_.server(d_.written[index_]);
    }
    if (pos_ == reply_.size()) {
      if (d_.failReads) return Fail(ErrIO, "read: connection reset");
      return std::size_t{0};
    }
    // A 10-byte reply read with a 4-byte buffer comes as 4, 4 and 2.
    std::size_t n = std::min(buf.size(), reply_.size() - pos_);
    std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  Status Write(ByteView data) override {
    if (d_.failWrites) return Fail(ErrIO, "write: broken pipe");
    auto& w = d_.written[index_];
    w.insert(w.end(), data.begin(), data.end());
    return Ok();
  }

  void SetDeadline(std::optional<Clock::time_point> deadline) override {
    if (!deadline) return;
    d_.deadlines.push_back(*deadline);
    d_.setAt.push_back(Clock::now());
  }
  void SetCancel(std::function<bool()> cancelled) override { cancelled_ = std::move(cancelled); }
  void CloseWrite() override {}

 private:
  FakeDialer& d_;
  // An index rather than a reference, since a later Dial may move the elements of written.
  std::size_t index_;
  bool answered_ = false;
  std::function<bool()> cancelled_;
  Bytes reply_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Conn>> FakeDialer::Dial(const std::string& path, std::chrono::milliseconds) {
  paths.push_back(path);
  if (dialError) return Fail(*dialError);
  written.emplace_back();
  return std::unique_ptr<Conn>(std::make_unique<FakeConn>(*this, written.size() - 1));
}

}  // namespace elvarin::platform::ipc
