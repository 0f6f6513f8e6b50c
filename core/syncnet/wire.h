// Readers and writers of the byte formats on a connection: protocol negotiation messages
// (multistream-select 1.0), stream multiplexer frame headers (yamux) and the length-framed
// JSON messages of the node's own stream protocols. Pure functions over bytes, so that every
// reader can be fed malformed input directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrProtocol{"peer protocol error"};
inline constexpr ErrorKind ErrTooLarge{"message too large"};
inline constexpr ErrorKind ErrEndOfStream{"end of stream"};
inline constexpr ErrorKind ErrUnexpectedEnd{"unexpected end of stream"};

// ---- multistream-select ----------------------------------------------------------------------
inline constexpr std::string_view kMultistream = "/multistream/1.0.0";
inline constexpr std::string_view kNoiseProtocol = "/noise";
inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest negotiation message, the trailing line break included.
inline constexpr std::size_t kMultistreamMaxMessage = 1024;

// One message: varint length, the text, a line break.
Bytes EncodeMultistream(std::string_view text);

struct MultistreamMessage {
  std::string text;       // without the line break
  std::size_t consumed;   // bytes of the input taken
};
// Reads one message from the start of in: nothing when more bytes are needed, an error when
// the bytes cannot be a message (bad length, too long, no line break, a line break inside).
Result<std::optional<MultistreamMessage>> ParseMultistream(ByteView in);

// ---- yamux -----------------------------------------------------------------------------------
inline constexpr std::size_t kYamuxHeaderSize = 12;
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

enum class YamuxType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr std::uint16_t kFlagSyn = 1;
inline constexpr std::uint16_t kFlagAck = 2;
inline constexpr std::uint16_t kFlagFin = 4;
inline constexpr std::uint16_t kFlagRst = 8;

struct YamuxHeader {
  YamuxType type = YamuxType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

void EncodeYamuxHeader(const YamuxHeader& h, std::uint8_t out[kYamuxHeaderSize]);
Bytes EncodeYamuxFrame(const YamuxHeader& h, ByteView data = {});
// Reads a 12-byte header: version 0, a known type, flags that the type allows.
Result<YamuxHeader> ParseYamuxHeader(ByteView in);

// ---- stream messages -------------------------------------------------------------------------
// Largest JSON message on a sync or pairing stream.
inline constexpr std::uint32_t kMaxMessage = 67108864;
inline constexpr std::size_t kStreamBuffer = 4096;

// The 4-byte big-endian length and the JSON; fails with "message too large (%d bytes)".
Result<Bytes> FrameMessage(std::string_view json);

// Reads length-framed messages through a buffer of kStreamBuffer bytes from a source that
// fills at most n bytes and returns how many (0 at the end of the stream).
class MessageReader {
 public:
  using Source = std::function<Result<std::size_t>(std::uint8_t* out, std::size_t n)>;
  // full, when given, fills all n bytes unless the stream ends first: large reads bypass the
  // buffer through it.
  explicit MessageReader(Source source, Source full = nullptr)
      : source_(std::move(source)), full_(std::move(full)) {}

  // The next message's JSON bytes (not yet parsed).
  Result<std::string> Next();

 private:
  Status readFull(std::uint8_t* out, std::size_t n, bool at_start);

  Source source_, full_;
  std::uint8_t buf_[kStreamBuffer];
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace elvarin::syncnet
