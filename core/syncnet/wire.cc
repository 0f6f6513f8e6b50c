/*
 * Writes and parses three byte formats: negotiation messages, yamux frame headers and
 * length-framed JSON. The negotiation and yamux functions keep no state, so their caller holds the
 * input and moves past what was read. MessageReader does keep state: each Next reads a 4-byte
 * length, checks it, and then fills the string through readFull, which uses up buffered bytes
 * before it asks a source for more.
 */
#include "core/syncnet/wire.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstring>

#include "core/syncnet/varint.h"

namespace elvarin::syncnet {

Bytes EncodeMultistream(std::string_view text) {
  Bytes out;
  // The length counts the line break too: "/noise" is sent as 07, its six characters and the
  // break.
  PutUvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Result<std::optional<MultistreamMessage>> ParseMultistream(ByteView in) {
  bool malformed = false;
  auto len = ReadUvarint(in, &malformed);
  if (malformed) return Fail(ErrProtocol, "protocol negotiation: bad message length");
  if (!len) {
    // The limit of 1024 fits in two varint bytes. Two bytes that both ask for another already mean
    // at least 16384, so waiting for more input would be pointless.
    if (in.size() >= 2) return Fail(ErrProtocol, "protocol negotiation: bad message length");
    return std::optional<MultistreamMessage>();
  }
  if (len->value == 0 || len->value > kMultistreamMaxMessage)
    return Fail(ErrProtocol, "protocol negotiation: message length out of range");
  std::size_t n = static_cast<std::size_t>(len->value);
  if (in.size() - len->length < n) return std::optional<MultistreamMessage>();
  ByteView body = in.subspan(len->length, n);
  // n is at least 1 after the range check, so n - 1 is a valid index.
  if (body[n - 1] != '\n') return Fail(ErrProtocol, "protocol negotiation: message without line break");
  std::string text(AsText(body.first(n - 1)));
  if (text.find('\n') != std::string::npos)
    return Fail(ErrProtocol, "protocol negotiation: line break inside a message");
  return std::optional<MultistreamMessage>(MultistreamMessage{std::move(text), len->length + n});
}

void EncodeYamuxHeader(const YamuxHeader& h, std::uint8_t out[kYamuxHeaderSize]) {
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
}

// h.length is written as given and not taken from data, since in a window update it is a window
// increment with no bytes behind it.
Bytes EncodeYamuxFrame(const YamuxHeader& h, ByteView data) {
  Bytes out(kYamuxHeaderSize);
  EncodeYamuxHeader(h, out.data());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<YamuxHeader> ParseYamuxHeader(ByteView in) {
  if (in.size() < kYamuxHeaderSize) return Fail(ErrProtocol, "yamux: short frame header");
  if (in[0] != 0) return Fail(ErrProtocol, "yamux: unsupported version");
  if (in[1] > 3) return Fail(ErrProtocol, "yamux: unknown frame type");
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = (std::uint32_t{in[4]} << 24) | (std::uint32_t{in[5]} << 16) | (std::uint32_t{in[6]} << 8) | in[7];
  h.length = (std::uint32_t{in[8]} << 24) | (std::uint32_t{in[9]} << 16) | (std::uint32_t{in[10]} << 8) | in[11];
  if (h.flags & ~(kFlagSyn | kFlagAck | kFlagFin | kFlagRst)) return Fail(ErrProtocol, "yamux: unknown flags");
  if ((h.type == YamuxType::kPing || h.type == YamuxType::kGoAway) && h.stream_id != 0)
    return Fail(ErrProtocol, "yamux: session frame on a stream");
  if ((h.type == YamuxType::kData || h.type == YamuxType::kWindowUpdate) && h.stream_id == 0)
    return Fail(ErrProtocol, "yamux: stream frame on the session");
  // Only in a data frame is length a payload size, so only there is it limited, to 256 KiB * 64 =
  // 16 MiB.
  if (h.type == YamuxType::kData && h.length > kYamuxInitialWindow * 64u)
    return Fail(ErrProtocol, "yamux: data frame too large");
  return h;
}

Result<Bytes> FrameMessage(std::string_view json) {
  // This check also keeps the cast to 32 bits below exact.
  if (json.size() > kMaxMessage)
    return Fail(ErrTooLarge, "message too large (" + std::to_string(json.size()) + " bytes)");
  Bytes out;
  out.reserve(4 + json.size());
  std::uint32_t n = static_cast<std::uint32_t>(json.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Fills all n bytes or fails. at_start marks the read of a length prefix: an end before its first
// byte is a normal end of stream, while an end anywhere else cuts a message short.
Status MessageReader::readFull(std::uint8_t* out, std::size_t n, bool at_start) {
  std::size_t got = 0;
  while (got < n) {
    // Bypasses the buffer only when it is empty, or bytes would be taken out of order. With a
    // 10000-byte message and a full first buffer, 4092 bytes come from the buffer and the other
    // 5908 go straight to out.
    if (pos_ == end_ && full_ && n - got >= sizeof buf_) {
      ELV_ASSIGN(auto r, full_(out + got, n - got));
      if (r == 0) {
        if (at_start && got == 0) return Fail(ErrEndOfStream, "EOF");
        return Fail(ErrUnexpectedEnd, "unexpected EOF");
      }
      got += r;
      continue;
    }
    if (pos_ == end_) {
      pos_ = end_ = 0;
      // May also take in the start of the next message; those bytes stay in buf_ for the next
      // call.
      ELV_ASSIGN(auto r, source_(buf_, sizeof buf_));
      if (r == 0) {
        if (at_start && got == 0) return Fail(ErrEndOfStream, "EOF");
        return Fail(ErrUnexpectedEnd, "unexpected EOF");
      }
      end_ = r;
    }
    std::size_t take = std::min(n - got, end_ - pos_);
    std::memcpy(out + got, buf_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return Ok();
}

namespace {

// Messages from this size on are read into memory backed by huge pages where the system offers
// them: filling 64 MiB of fresh small pages costs more than the copy itself.
constexpr std::uint32_t kHugeMessage = 4u << 20;

void AdviseHugePages(char* p, std::size_t n) {
#ifdef __linux__
  constexpr std::uintptr_t kHuge = 2u << 20;
  // The start is rounded up and the end down, so the advice stays inside the string's memory. 4
  // MiB starting 1 MiB past a 2 MiB boundary contain one whole huge page.
  auto start = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

// After an error the reader may stand inside a message, where another call would take payload
// bytes for a length.
Result<std::string> MessageReader::Next() {
  std::uint8_t len[4];
  ELV_TRY(readFull(len, 4, true));
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  // Checked before any memory is reserved, so a length sent by a peer cannot ask for more than 64
  // MiB.
  if (n > kMaxMessage) return Fail(ErrTooLarge, "message too large");
  std::string out;
  // The operation below can return only a size, so a read error gets out through st.
  Status st = Ok();
  // Filled by the reads, so not cleared first. (libstdc++ 12 hands the operation the capacity
  // rather than the size asked for, so the size comes from here.)
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    // Has to come before the reads, which are the first to touch the new pages.
    if (n >= kHugeMessage) AdviseHugePages(p, n);
    if (n) st = readFull(reinterpret_cast<std::uint8_t*>(p), n, false);
    return static_cast<std::size_t>(n);
  });
  ELV_TRY(st);
  return out;
}

}  // namespace elvarin::syncnet
