// Length-framed messages: a 4-byte little-endian length, then exactly that many bytes. The same
// frames pass between browser and host (standard input and output) and host and program (pipe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::protocol {

inline constexpr ErrorKind ErrMessageTooLarge{"message too large"};
inline constexpr ErrorKind ErrUnexpectedEnd{"unexpected end of stream"};

// Largest payloads by direction; a length equal to the limit is read.
inline constexpr std::uint32_t kMaxFromBrowser = 8192;   // extension -> host
inline constexpr std::uint32_t kMaxToApp = 9216;         // host -> program
inline constexpr std::uint32_t kMaxFromApp = 65536;      // program -> host
inline constexpr std::uint32_t kMaxToBrowser = 65536;    // host -> extension

// A byte source. Read returns the number of bytes placed in buf (at least 1), 0 at the end of
// the stream, or the source's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// A byte sink. Write writes all of data or fails; Flush pushes out what is buffered.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(ByteView data) = 0;
  virtual Status Flush() { return Ok(); }
};

// Reads one frame of at most max bytes. nullopt (and no error) when the stream ends before or
// inside the 4 length bytes; an empty payload for a frame of length 0.
Result<std::optional<Bytes>> ReadFrame(Reader& r, std::uint32_t max);

// Writes the length as one write and the payload as a second one, then flushes.
Status WriteFrame(Writer& w, ByteView payload);

// Memory and standard-stream adaptors.
class BytesReader : public Reader {
 public:
  // chunk > 0 limits every read to that many bytes, as a pipe may.
  explicit BytesReader(ByteView data, std::size_t chunk = 0) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  ByteView data_;
  std::size_t chunk_;
};

class BytesWriter : public Writer {
 public:
  Status Write(ByteView data) override;
  const Bytes& bytes() const { return out_; }
  std::size_t writes() const { return writes_; }

 private:
  Bytes out_;
  std::size_t writes_ = 0;
};

class StreamReader : public Reader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  std::istream& in_;
};

class StreamWriter : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  Status Write(ByteView data) override;
  Status Flush() override;

 private:
  std::ostream& out_;
};

}  // namespace elvarin::protocol
