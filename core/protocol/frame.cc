/*
 * Moves length-prefixed messages over any Reader or Writer and supplies the memory and
 * standard-stream versions of both. ReadFrame gathers the prefix and then the payload through
 * readFull, which hides short reads. An end of stream is clean in the prefix but an error in the
 * payload.
 */
#include "core/protocol/frame.h"

#include <algorithm>

namespace elvarin::protocol {

namespace {

// Reads until buf is full or the stream ends; returns how much was read.
Result<std::size_t> readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ELV_ASSIGN(std::size_t n, r.Read(buf.subspan(done)));
    if (n == 0) break;
    // The cap keeps done within the buffer even if a reader reports more than it was offered.
    done += std::min(n, buf.size() - done);
  }
  return done;
}

}  // namespace

Result<std::optional<Bytes>> ReadFrame(Reader& r, std::uint32_t max) {
  std::uint8_t head[4];
  ELV_ASSIGN(std::size_t got, readFull(r, head));
  if (got < 4) return std::optional<Bytes>();  // a clean end, also after a partial length
  std::uint32_t n = static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
                    static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  // Refused before any payload is read, which leaves the payload in the stream, so the next read
  // would not start at a frame.
  if (n > max) return Fail(ErrMessageTooLarge, std::string(ErrMessageTooLarge.name));
  // Grow the buffer as bytes arrive, so that a length the peer does not back with data costs
  // no more memory than what was sent.
  Bytes payload;
  // A length of 200000 is read as three steps of 65536 and one of 3392.
  constexpr std::size_t kStep = 64 * 1024;
  while (payload.size() < n) {
    std::size_t start = payload.size();
    std::size_t want = std::min<std::size_t>(kStep, n - start);
    payload.resize(start + want);
    ELV_ASSIGN(std::size_t m, readFull(r, std::span<std::uint8_t>(payload).subspan(start, want)));
    if (m < want) return Fail(ErrUnexpectedEnd, std::string(ErrUnexpectedEnd.name));
  }
  return std::optional<Bytes>(std::move(payload));
}

Status WriteFrame(Writer& w, ByteView payload) {
  // A longer payload would have its length cut to 32 bits in the prefix.
  if (payload.size() > 0xFFFFFFFFull) return Fail(ErrMessageTooLarge, std::string(ErrMessageTooLarge.name));
  auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  ELV_TRY(w.Write(head));
  ELV_TRY(w.Write(payload));
  return w.Flush();
}

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), data_.size());
  // A chunk of 0 means no limit.
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return n;
}

Status BytesWriter::Write(ByteView data) {
  out_.insert(out_.end(), data.begin(), data.end());
  ++writes_;
  return Ok();
}

Result<std::size_t> StreamReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  // This blocks until buf is full or the stream ends, so callers must ask for no more than they
  // need.
  in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  auto n = static_cast<std::size_t>(in_.gcount());
  // A final short read also sets the end flag, so the bytes count first and the end is reported on
  // the next call.
  if (n > 0) return n;
  if (in_.eof()) return std::size_t{0};
  return Fail(Error("read failed"));
}

Status StreamWriter::Write(ByteView data) {
  out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out_) return Fail(Error("write failed"));
  return Ok();
}

Status StreamWriter::Flush() {
  out_.flush();
  if (!out_) return Fail(Error("write failed"));
  return Ok();
}

}  // namespace elvarin::protocol
