// Reading and writing an open file descriptor (the standard streams) as a byte stream.
#pragma once

#include <array>
#include <cstdint>

#include "core/protocol/frame.h"

namespace elvarin::platform::ipc {

// Buffered reader; the buffer is overwritten with zeros when the reader goes away, since what
// passes through it may be a password.
class FdReader : public protocol::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Without waiting: nothing is buffered and the descriptor is at the end of its input (the
  // writing side has closed and nothing is left to read).
  bool Ended() const;

 private:
  int fd_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Unbuffered writer: every Write goes straight to the descriptor.
class FdWriter : public protocol::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(ByteView data) override;
  // Without waiting: the reading side has gone, so nothing written can arrive.
  bool Closed() const;

 private:
  int fd_;
};

}  // namespace elvarin::platform::ipc
