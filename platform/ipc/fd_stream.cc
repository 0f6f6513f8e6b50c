/*
 * Moves bytes through a descriptor with read and write calls that are repeated when a signal
 * interrupts them. The reader refills its buffer when it is used up and wipes each piece as it
 * hands it out; neither class closes the descriptor, which stays the caller's.
 */
#include "platform/ipc/fd_stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/secret.h"

namespace elvarin::platform::ipc {

FdReader::~FdReader() { SecureZero(buf_.data(), buf_.size()); }

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  if (pos_ == end_) {
    while (true) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n >= 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        break;
      }
      if (errno != EINTR) {
        int e = errno;
        return Fail(Error(std::string("read: ") + std::strerror(e)).WithCode(e));
      }
    }
    if (end_ == 0) return std::size_t{0};
  }
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  SecureZero(buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool FdReader::Ended() const {
  if (pos_ < end_) return false;
  // Poll reports waiting bytes as well as the end, so FIONREAD tells them apart: ready with zero
  // bytes pending is the end.
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & POLLNVAL) != 0) return true;
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending == 0;
}

bool FdWriter::Closed() const {
  // No events are asked for; poll reports these three conditions regardless.
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

Status FdWriter::Write(ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Fail(Error(std::string("write: ") + std::strerror(e)).WithCode(e));
    }
    // A short write leaves a rest, which the next round sends.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace elvarin::platform::ipc
