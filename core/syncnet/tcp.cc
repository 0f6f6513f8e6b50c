// The TCP transport: protocol negotiation, the Noise handshake, then yamux streams over the
// secured channel. One thread per connection reads it; writers encrypt and write under the
// connection's write lock, many frames in one system call.
#include <fcntl.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstring>
#include <future>

#include "core/base/crypto.h"
#include "core/syncnet/node_impl.h"
#include "core/syncnet/tcp.h"
#include "core/syncnet/wire.h"

namespace elvarin::syncnet {

using namespace std::chrono_literals;
using detail::ByteBuf;
using detail::Conn;
using detail::StreamCore;

namespace {

// A Noise transport message carries at most this much plaintext.
constexpr std::size_t kNoisePlain = kNoiseMaxMessage - kNoiseTag;
// Data frames fit one Noise message with their header.
constexpr std::size_t kMaxDataPayload = kNoisePlain - kYamuxHeaderSize;
// Most stream bytes taken from the send window at once (one write to the socket).
constexpr std::size_t kMaxWriteBatch = 1 << 20;
// The most one recv may bring in. It is larger than a Noise message, whose length has 16 bits, so
// one call can fetch several messages and fillPlain can decrypt them in one pass.
constexpr std::size_t kReadChunk = 256 * 1024;

constexpr std::string_view kSimultaneousConnect = "/libp2p/simultaneous-connect";

// Gives failures of the negotiation and the handshake the same error code and prefix, so callers
// can tell them from plain socket errors.
Error handshakeFailed(std::string why) { return Error(ErrHandshake, "security handshake failed: " + why); }

using ReuseportOption = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

class TcpConn;

class YamuxStream final : public StreamCore {
 public:
  // Weak because the connection's stream table owns the streams; a strong pointer back would form
  // a cycle and keep the socket open. Each use locks it and copes with a connection that is gone.
  std::weak_ptr<TcpConn> conn;
  std::uint32_t id = 0;
  // Bytes we may still send. write() takes from it before sending and the read loop adds the
  // peer's window updates, both under the stream's mu.
  std::uint32_t send_window = kYamuxInitialWindow;
  std::uint32_t recv_window = kYamuxInitialWindow;  // what the peer may still send
  // The window size consumed() aims for. It starts at the initial size and doubles with each grant
  // while it is below kMaxStreamWindow.
  std::uint32_t window_target = kYamuxInitialWindow;
  std::uint32_t unacked = 0;  // read since the last window update
  bool inbound = false;  // the peer opened it and it counts against kMaxInboundTotal; conn's mu

  Status write(ByteView a, ByteView b) override;
  void close() override;
  void abort() override;

 protected:
  // Hands the window back to the peer as the application reads, not as data arrives, so a slow
  // reader holds its peer back.
  void consumed(std::size_t n) override;
};

class TcpConn final : public Conn {
 public:
  // The socket is used with blocking calls of its own, outside any I/O context, so that data
  // arriving on it wakes only the thread that reads it.
  TcpConn(Node::Impl& n, int socket_fd) : node(n), fd(socket_fd) {
    // The descriptor comes from asio, which may have made it non-blocking. Left that way, recv and
    // send could fail with EAGAIN, which fillRaw and sendAll treat as a broken connection.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Without this, Nagle's algorithm could hold back small frames such as window updates while
    // earlier data is unacknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The descriptor is closed here and not in end(), so its number can't be reused for another
  // socket while a thread that holds the connection may still call recv or send on it.
  ~TcpConn() override {
    if (fd >= 0) ::close(fd);
  }

  Node::Impl& node;
  int fd = -1;

  CipherState send_cs;  // out_mu
  std::atomic<std::int64_t> write_since{0};  // ticks of a write in progress, 0 when none

  // The reader's own (the handshake's, then the read loop's).
  CipherState recv_cs;
  // raw holds bytes as received, plain what has been decrypted but not yet parsed. Either may keep
  // a tail from one step to the next: bytes that arrive behind the last handshake message stay in
  // raw, and fillPlain takes them from there.
  ByteBuf raw, plain;

  mutable std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<YamuxStream>> streams;
  // The next stream to open; the handshake sets it to 1 for the initiator and 2 for the responder,
  // and openStream adds 2 each time, so the two sides never pick the same id.
  std::uint32_t next_id = 0;
  // Set once by end() under mu. After that no stream is added to the table, so none can miss the
  // reset that end() delivers.
  bool ended = false;
  int inbound = 0;  // streams the peer opened that are open now

  bool closed() const override {
    std::lock_guard l(mu);
    return ended;
  }

  // Makes blocked recv and send calls return, which is how other threads stop the reader or a
  // stuck writer. The descriptor stays valid until the destructor runs.
  void shutdownSocket() {
    ::shutdown(fd, SHUT_RDWR);
  }
  void shutdown() override { shutdownSocket(); }

  // ---- plain socket, during the handshake
  Status sendAll(const std::uint8_t* p, std::size_t n) {
    // Marks when this write began. WatchTcpWrites compares it with the present time and shuts the
    // socket down if the peer takes too long to read, so each way out has to set it back to 0.
    write_since = Ticks(Clock::now());
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
      // could end the process.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_since = 0;
        return Fail(ErrPlain, std::string("write: ") + std::strerror(errno));
      }
      // send may accept only part of the data; the loop goes on with the rest.
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    write_since = 0;
    return Ok();
  }

  Status writeRaw(ByteView data) { return sendAll(data.data(), data.size()); }

  // Adds whatever one recv returns, at least one byte, behind what raw already holds. Callers loop
  // until they have a whole message, since TCP keeps no message boundaries.
  Status fillRaw() {
    for (;;) {
      ssize_t n = ::recv(fd, raw.prepare(kReadChunk), kReadChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return Fail(ErrEndOfStream, "EOF");
      if (n < 0) return Fail(ErrPlain, std::string("read: ") + std::strerror(errno));
      raw.commit(static_cast<std::size_t>(n));
      return Ok();
    }
  }

  // Parses before it reads, because the peer may have sent several negotiation messages together
  // and the next one may already be in raw. Just the parsed bytes are consumed.
  Result<std::string> readRawMultistream() {
    for (;;) {
      ELV_ASSIGN(auto m, ParseMultistream(ByteView(raw.data(), raw.size())));
      if (m) {
        raw.consume(m->consumed);
        return m->text;
      }
      ELV_TRY(fillRaw());
    }
  }

  // A handshake message behind its length in two bytes, high byte first: 300 bytes are announced
  // as 1, 44 (1 * 256 + 44). The message must be shorter than 65536 bytes, as higher bits of the
  // length are cut off.
  Status writeFrame(ByteView msg) {
    Bytes f{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    return writeRaw(f);
  }

  Result<Bytes> readFrame() {
    while (raw.size() < 2) ELV_TRY(fillRaw());
    // The two length bytes stay in raw until the whole message is there, and are consumed together
    // with it.
    std::size_t n = (std::size_t{raw.data()[0]} << 8) | raw.data()[1];
    while (raw.size() < 2 + n) ELV_TRY(fillRaw());
    Bytes msg(raw.data() + 2, raw.data() + 2 + n);
    raw.consume(2 + n);
    return msg;
  }

  // ---- the secured channel
  // Sealed messages wait in out until one thread (the flusher) writes them; callers on the
  // read loop's thread never write themselves, so that reading never waits for the peer to read.
  std::mutex out_mu;
  // Both callers held back in flush() and the writer thread wait on this, each for its own
  // condition, so it is signalled with notify_all.
  std::condition_variable out_cv;
  // out collects sealed messages under out_mu. spare belongs to the thread that has set flushing,
  // which may use it without the lock.
  ByteBuf out, spare;
  bool flushing = false;
  // Never cleared: after a failed write part of a sealed message may be missing from the stream,
  // and nothing sent after it could be decrypted.
  bool out_failed = false;
  bool writer_wanted = false;  // the writer thread should flush
  bool writer_stop = false;
  // Set by runConn before the read loop starts. During the handshake it matches no thread, so the
  // handshake's own thread writes its messages itself.
  std::thread::id reader_tid;

  // Appends one Noise message holding the concatenation of parts (at most kNoisePlain bytes);
  // out_mu held.
  Status sealOne(std::initializer_list<ByteView> parts) {
    // len plus the tag has to fit the two length bytes, which the limit of kNoisePlain ensures.
    // Sealing and queueing happen under the same lock because Noise counts a nonce per message:
    // messages must reach the socket in the order they were sealed.
    std::size_t len = 0;
    for (auto p : parts) len += p.size();
    std::uint8_t* o = out.prepare(2 + len + kNoiseTag);
    o[0] = static_cast<std::uint8_t>((len + kNoiseTag) >> 8);
    o[1] = static_cast<std::uint8_t>(len + kNoiseTag);
    std::size_t pos = 2;
    for (auto p : parts) {
      if (!p.empty()) std::memcpy(o + pos, p.data(), p.size());
      pos += p.size();
    }
    // Encrypts in place, with room for the tag reserved behind the text. If it fails, commit is
    // not reached and out keeps its earlier contents.
    ELV_TRY(send_cs.SealInPlace(o + 2, len));
    out.commit(2 + len + kNoiseTag);
    return Ok();
  }

  // Writes what out holds unless another thread is already at it (which then writes this too).
  // A caller that may wait is held back while much is queued; the read loop never waits.
  Status flush(std::unique_lock<std::mutex>& l) {
    if (out_failed) return Fail(ErrPlain, "write: connection failed");
    // The read loop leaves the write to others. If a flush is running, that thread will find the
    // new bytes in out; if not, the writer thread is woken for them.
    if (std::this_thread::get_id() == reader_tid) {
      if (!flushing) {
        writer_wanted = true;
        out_cv.notify_all();
      }
      return Ok();
    }
    if (flushing) {
      // The running flusher goes on until out is empty, so it takes this caller's bytes too. With
      // less than 4 MiB queued the caller returns at once, and Ok then means queued, not written.
      // Above that it waits, which keeps the queue from growing without bound.
      out_cv.wait(l, [&] { return !flushing || out.size() < kMaxWriteBatch * 4 || out_failed; });
      if (flushing || out.empty()) return out_failed ? Fail(ErrPlain, "write: connection failed") : Ok();
    }
    flushing = true;
    ByteBuf& mine = spare;  // the flusher's own; its memory is kept from one flush to the next
    while (!out.empty() && !out_failed) {
      // Takes the whole queue and leaves an empty buffer, so other threads can seal more messages
      // while this one is in send without the lock. Whatever they add is written in the next
      // round, in one call.
      std::swap(mine, out);
      l.unlock();
      auto r = sendAll(mine.data(), mine.size());
      mine.clear();
      l.lock();
      if (!r) out_failed = true;
      out_cv.notify_all();
    }
    flushing = false;
    out_cv.notify_all();
    return out_failed ? Fail(ErrPlain, "write: connection failed") : Ok();
  }

  // The writer thread: flushes what the read loop queued while no other thread was writing.
  void writerLoop() {
    std::unique_lock l(out_mu);
    for (;;) {
      // Waits for flushing to end too, as the flusher usually empties out; flush() then finds
      // nothing left to send. The lock is released while waiting.
      out_cv.wait(l, [&] { return writer_stop || (writer_wanted && !flushing); });
      if (writer_stop) return;
      writer_wanted = false;
      (void)flush(l);
    }
  }

  // Setting out_failed also releases callers held back in flush() and makes later writes fail at
  // once. Call it after end(), whose socket shutdown frees a writer that is blocked in send.
  void stopWriter() {
    std::lock_guard l(out_mu);
    writer_stop = true;
    out_failed = true;
    out_cv.notify_all();
  }

  // Bytes on the secured channel before the multiplexer runs (negotiation messages).
  Status writeSecure(ByteView data) {
    std::unique_lock l(out_mu);
    std::size_t pos = 0;
    // Splits data into messages of at most kNoisePlain bytes. The test is at the end, so empty
    // data still sends one empty message.
    do {
      std::size_t n = std::min(kNoisePlain, data.size() - pos);
      ELV_TRY(sealOne({data.subspan(pos, n)}));
      pos += n;
    } while (pos < data.size());
    return flush(l);
  }

  Status fillPlain() {
    for (;;) {
      if (raw.size() >= 2) {
        // The length counts the tag as well. A message that is not complete stays in raw
        // untouched, since it can't be authenticated in parts.
        std::size_t n = (std::size_t{raw.data()[0]} << 8) | raw.data()[1];
        if (raw.size() >= 2 + n) {
          if (n < kNoiseTag) return Fail(ErrDecrypt, "noise: message shorter than its tag");
          // Every complete message in the buffer, decrypted straight into the plaintext buffer.
          do {
            ELV_TRY(recv_cs.OpenTo(raw.data() + 2, n, plain.prepare(n - kNoiseTag)));
            plain.commit(n - kNoiseTag);
            raw.consume(2 + n);
            // The next length may not have arrived yet. The check after it has to come before the
            // loop repeats, because n - kNoiseTag would wrap around for a shorter message.
            if (raw.size() < 2) break;
            n = (std::size_t{raw.data()[0]} << 8) | raw.data()[1];
            if (n < kNoiseTag) return Fail(ErrDecrypt, "noise: message shorter than its tag");
          } while (raw.size() >= 2 + n);
          return Ok();
        }
      }
      ELV_TRY(fillRaw());
    }
  }

  // Works like readRawMultistream on the decrypted bytes. What follows the message stays in plain,
  // where the read loop finds it as the first yamux frames.
  Result<std::string> readSecureMultistream() {
    for (;;) {
      ELV_ASSIGN(auto m, ParseMultistream(ByteView(plain.data(), plain.size())));
      if (m) {
        plain.consume(m->consumed);
        return m->text;
      }
      ELV_TRY(fillPlain());
    }
  }

  // Sends a frame that is a bare header. The meaning of length depends on the type: the bytes
  // granted for a window update, the value to echo for a ping.
  Status sendControl(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    std::uint8_t h[kYamuxHeaderSize];
    EncodeYamuxHeader(YamuxHeader{type, flags, id, length}, h);
    std::unique_lock l(out_mu);
    ELV_TRY(sealOne({ByteView(h, sizeof h)}));
    return flush(l);
  }

  // n bytes of a then b from offset pos, as data frames of one stream.
  Status sendData(std::uint32_t id, ByteView a, ByteView b, std::size_t pos, std::size_t n) {
    // Held while all frames of this batch are sealed, so they go out together and in order. The
    // caller has already taken n bytes from the stream's send window.
    std::unique_lock l(out_mu);
    if (out_failed) return Fail(ErrPlain, "write: connection failed");
    while (n > 0) {
      std::size_t take = std::min(n, kMaxDataPayload);
      std::uint8_t h[kYamuxHeaderSize];
      EncodeYamuxHeader(YamuxHeader{YamuxType::kData, 0, id, static_cast<std::uint32_t>(take)}, h);
      ByteView pa, pb;
      // A frame may span both parts. With 10 bytes in a, pos 4 and take 50, pa is the last 6 bytes
      // of a and pb the first 44 of b; the next frame starts at pos 54, which is offset 44 in b.
      if (pos < a.size()) {
        pa = a.subspan(pos, std::min(take, a.size() - pos));
        if (pa.size() < take) pb = b.subspan(0, take - pa.size());
      } else {
        pb = b.subspan(pos - a.size(), take);
      }
      ELV_TRY(sealOne({ByteView(h, sizeof h), pa, pb}));
      pos += take;
      n -= take;
    }
    return flush(l);
  }

  Status negotiateSecurity(bool simultaneous, bool& initiator);
  Status handshake(const PeerId* expected, bool simultaneous);
  Status readLoop();
  void end();
  // Drops a stream both sides have closed or one has reset. An id no longer in the table is
  // ignored, so the counters go down once per stream even if close() and the read loop both get
  // here.
  void forget(std::uint32_t id) {
    std::lock_guard l(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (it->second->inbound) --inbound;
    streams.erase(it);
    --streams_open;
  }

  Result<std::shared_ptr<StreamCore>> openStream() override {
    auto st = std::make_shared<YamuxStream>();
    st->conn = std::static_pointer_cast<TcpConn>(shared_from_this());
    st->remote_ed = remote_ed;
    {
      std::lock_guard l(mu);
      if (ended) return Fail(ErrNoConnection, "no connection to peer " + remote.String());
      // Keeps next_id + 2 from wrapping. The highest odd id used is 4294967293; next_id then
      // becomes 4294967295 and the next call fails.
      if (next_id > UINT32_MAX - 2) return Fail(ErrPlain, "stream ids exhausted");
      st->id = next_id;
      next_id += 2;
      // Entered before the opening frame is sent, as the peer's answer may reach the read loop
      // before sendControl returns.
      streams[st->id] = st;
      ++streams_open;
    }
    if (auto r = sendControl(YamuxType::kWindowUpdate, kFlagSyn, st->id, 0); !r) {
      forget(st->id);
      return Fail(std::move(r).error());
    }
    return std::shared_ptr<StreamCore>(st);
  }

  void goAway() override {
    // Local shutdown and the peer's own go-away can both lead here; the exchange lets one frame
    // out.
    if (goaway_sent.exchange(true)) return;
    goaway_at = Ticks(Clock::now());
    (void)sendControl(YamuxType::kGoAway, 0, 0, 0);  // normal termination
  }
};

// ---- yamux streams ---------------------------------------------------------------------------

Status YamuxStream::write(ByteView a, ByteView b) {
  // Holds the connection for the whole call, so it can't be destroyed between two batches.
  auto c = conn.lock();
  if (!c) return Fail(ErrStreamReset, "stream reset");
  std::size_t total = a.size() + b.size(), pos = 0;
  while (pos < total) {
    std::size_t n = 0;
    {
      std::unique_lock l(mu);
      if (local_fin) return Fail(ErrPlain, "write on closed stream");
      // Tells the read loop that a writer waits; without it a window update skips the
      // notification. It changes under mu, so an update can't slip in between the test of the
      // window and the wait.
      ++waiting;
      bool ok = cv.wait_until(l, deadline, [&] { return reset || send_window > 0; });
      --waiting;
      if (!ok) return Fail(ErrDeadline, "i/o deadline reached");
      if (reset) return Fail(ErrStreamReset, "stream reset");
      // The bytes are reserved under the lock and sent without it, so a slow socket doesn't block
      // the read loop on this stream. With 3 MiB left and a window of 2 MiB, one round takes 1 MiB
      // and leaves a window of 1 MiB.
      n = std::min({total - pos, kMaxWriteBatch, std::size_t{send_window}});
      send_window -= static_cast<std::uint32_t>(n);
    }
    ELV_TRY(c->sendData(id, a, b, pos, n));
    pos += n;
  }
  return Ok();
}

void YamuxStream::consumed(std::size_t n) {
  std::uint32_t grant = 0;
  {
    std::lock_guard l(mu);
    unacked += static_cast<std::uint32_t>(n);
    // Updates wait until half the target has been read, which saves a frame per small read. After
    // a reset or the peer's end of stream no more data is due, so none is granted.
    if (unacked < window_target / 2 || reset || remote_fin) return;
    grant = unacked;
    // The extra amount raises the window to the doubled target. With a target of W and W/2
    // received and read, W/2 remains; the grant is W/2 + W, which makes 2W.
    if (window_target < kMaxStreamWindow) {
      grant += window_target;
      window_target *= 2;
    }
    recv_window += grant;
    unacked = 0;
  }
  // Sent after mu is released. recv_window was raised before that, so data the peer sends on this
  // grant can't look like an overrun.
  if (auto c = conn.lock()) (void)c->sendControl(YamuxType::kWindowUpdate, 0, id, grant);
}

// Ends our direction alone; the peer may go on sending. The stream leaves the table here if the
// peer has finished already, otherwise when its FIN or a reset arrives.
void YamuxStream::close() {
  bool forget = false;
  {
    std::lock_guard l(mu);
    if (local_fin || reset) return;
    local_fin = true;
    forget = remote_fin;
  }
  if (auto c = conn.lock()) {
    (void)c->sendControl(YamuxType::kWindowUpdate, kFlagFin, id, 0);
    if (forget) c->forget(id);
  }
}

// Ends both directions at once and wakes writers waiting for window. Frames still on their way for
// this stream find no entry, and the read loop discards them.
void YamuxStream::abort() {
  {
    std::lock_guard l(mu);
    if (reset) return;
    reset = true;
    cv.notify_all();
  }
  if (auto c = conn.lock()) {
    (void)c->sendControl(YamuxType::kWindowUpdate, kFlagRst, id, 0);
    c->forget(id);
  }
}

// ---- the handshake ---------------------------------------------------------------------------

// Chooses the security protocol. A dial marked simultaneous first offers the simultaneous-connect
// extension of multistream-select: a listener answers "na", while a peer that dialled at the same
// moment (a TCP simultaneous open, both sides believing they dialled) offers it too, and the two
// pick the initiator by the larger of two random numbers.
Status TcpConn::negotiateSecurity(bool simultaneous, bool& initiator) {
  // The listening side's answers: it refuses proposals one by one until Noise is offered. The
  // limit on rounds keeps a peer from holding the thread with endless proposals.
  auto respond = [&]() -> Status {
    for (int round = 0;; ++round) {
      if (round == kMaxNegotiationRounds) return Fail(handshakeFailed("no common security protocol"));
      ELV_ASSIGN(auto proposal, readRawMultistream());
      if (proposal == kNoiseProtocol) return writeRaw(EncodeMultistream(kNoiseProtocol));
      ELV_TRY(writeRaw(EncodeMultistream(kNotAvailable)));
    }
  };
  if (!initiator) {
    ELV_ASSIGN(auto header, readRawMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("peer does not speak " + std::string(kMultistream)));
    ELV_TRY(writeRaw(EncodeMultistream(kMultistream)));
    return respond();
  }
  Bytes hello = EncodeMultistream(kMultistream);
  if (simultaneous) {
    Bytes m = EncodeMultistream(kSimultaneousConnect);
    hello.insert(hello.end(), m.begin(), m.end());
  }
  Bytes noise = EncodeMultistream(kNoiseProtocol);
  // The Noise proposal is sent without waiting for the answers before it, which saves a round trip
  // when the peer accepts.
  hello.insert(hello.end(), noise.begin(), noise.end());
  ELV_TRY(writeRaw(hello));
  ELV_ASSIGN(auto header, readRawMultistream());
  if (header != kMultistream) return Fail(handshakeFailed("peer does not speak " + std::string(kMultistream)));
  ELV_ASSIGN(auto answer, readRawMultistream());
  if (simultaneous && answer == kNotAvailable) {
    // A plain listener refused the extension; its answer to the Noise proposal sent along with it
    // comes next.
    ELV_ASSIGN(answer, readRawMultistream());
  } else if (simultaneous && answer == kSimultaneousConnect) {
    std::uint64_t mine = 0;
    ELV_TRY(RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&mine), sizeof mine)));
    ELV_TRY(writeRaw(EncodeMultistream("select:" + std::to_string(mine))));
    std::optional<std::uint64_t> theirs;
    for (int i = 0; i < kMaxNegotiationRounds && !theirs; ++i) {
      ELV_ASSIGN(auto m, readRawMultistream());
      if (!m.starts_with("select:")) continue;  // the peer's pipelined proposal
      std::uint64_t v = 0;
      auto digits = std::string_view(m).substr(7);
      if (digits.empty() || digits.size() > 20) return Fail(handshakeFailed("bad initiator selection"));
      for (char ch : digits) {
        // Tests for overflow before multiplying. After 1844674407370955161 a final 5 gives exactly
        // UINT64_MAX and passes, while a 6 is refused.
        if (ch < '0' || ch > '9' || v > (UINT64_MAX - static_cast<std::uint64_t>(ch - '0')) / 10)
          return Fail(handshakeFailed("bad initiator selection"));
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
      }
      theirs = v;
    }
    if (!theirs || *theirs == mine) return Fail(handshakeFailed("initiator selection failed"));
    // Both sides compare the same two numbers and reach opposite results: with 7 here and 5 there,
    // this side is the initiator. Equal numbers can't decide it and have already failed.
    initiator = mine > *theirs;
    ELV_TRY(writeRaw(EncodeMultistream(initiator ? "initiator" : "responder")));
    ELV_ASSIGN(auto role, readRawMultistream());
    if (role != (initiator ? "responder" : "initiator")) return Fail(handshakeFailed("initiator selection failed"));
    if (!initiator) return respond();
    // Proposed again because the peer skipped the first proposal while it looked for our number.
    ELV_TRY(writeRaw(EncodeMultistream(kNoiseProtocol)));
    ELV_ASSIGN(answer, readRawMultistream());
  }
  if (answer != kNoiseProtocol) return Fail(handshakeFailed("peer refused the Noise handshake"));
  return Ok();
}

Status TcpConn::handshake(const PeerId* expected, bool simultaneous) {
  bool initiator = dialer;
  ELV_TRY(negotiateSecurity(simultaneous, initiator));
  // From here on dialer means the negotiated role, which may differ from who called connect. The
  // read loop judges by it which stream ids the peer may use.
  dialer = initiator;

  // Noise XX; the responder's identity travels in the second message, the initiator's in the third.
  ELV_ASSIGN(auto st, X25519FromSecret(node.noise_static.secret.span()));
  NoiseXX hs(initiator, std::move(st), {});
  Bytes ed;
  if (initiator) {
    ELV_ASSIGN(auto m1, hs.WriteMessage({}));
    ELV_TRY(writeFrame(m1));
    ELV_ASSIGN(auto m2, readFrame());
    ELV_ASSIGN(auto p2, hs.ReadMessage(m2));
    // The identity is checked against the static key the peer used in this handshake, so a payload
    // copied from another node's handshake fails.
    ELV_ASSIGN(ed, VerifyIdentityPayload(p2, hs.RemoteStatic()));
    ELV_ASSIGN(auto m3, hs.WriteMessage(node.identity_payload));
    ELV_TRY(writeFrame(m3));
  } else {
    ELV_ASSIGN(auto m1, readFrame());
    ELV_TRY(hs.ReadMessage(m1));
    ELV_ASSIGN(auto m2, hs.WriteMessage(node.identity_payload));
    ELV_TRY(writeFrame(m2));
    ELV_ASSIGN(auto m3, readFrame());
    ELV_ASSIGN(auto p3, hs.ReadMessage(m3));
    ELV_ASSIGN(ed, VerifyIdentityPayload(p3, hs.RemoteStatic()));
  }
  ELV_ASSIGN(auto split, hs.Finish());
  // Must come after the last handshake message: everything behind it in raw is already encrypted
  // with these keys.
  send_cs = std::move(split.send);
  recv_cs = std::move(split.recv);
  ELV_ASSIGN(remote, PeerID(ed));
  // An accepted connection passes no expected id, since the caller isn't known beforehand; a dial
  // insists on the peer it asked for.
  if (expected && !(remote == *expected)) return Fail(handshakeFailed("peer id mismatch"));
  if (remote == node.id) return Fail(handshakeFailed("dialled self"));
  remote_ed = ed;
  device = DeviceOf(remote);

  // The gate: after the security handshake, inbound and outbound alike.
  if (!node.allowed(device)) return Fail(ErrGated, "gater disallows connection to peer");

  // The stream multiplexer, negotiated on the secured channel.
  if (initiator) {
    Bytes hello = EncodeMultistream(kMultistream);
    Bytes yamux = EncodeMultistream(kYamuxProtocol);
    hello.insert(hello.end(), yamux.begin(), yamux.end());
    ELV_TRY(writeSecure(hello));
    ELV_ASSIGN(auto header, readSecureMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("bad multiplexer negotiation"));
    ELV_ASSIGN(auto answer, readSecureMultistream());
    if (answer != kYamuxProtocol) return Fail(handshakeFailed("peer refused the stream multiplexer"));
    next_id = 1;
  } else {
    ELV_ASSIGN(auto header, readSecureMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("bad multiplexer negotiation"));
    ELV_TRY(writeSecure(EncodeMultistream(kMultistream)));
    for (int round = 0;; ++round) {
      if (round == kMaxNegotiationRounds) return Fail(handshakeFailed("no common stream multiplexer"));
      ELV_ASSIGN(auto proposal, readSecureMultistream());
      // Other proposals are refused one at a time, within the same limit of rounds as the security
      // protocols.
      if (proposal == kYamuxProtocol) {
        ELV_TRY(writeSecure(EncodeMultistream(kYamuxProtocol)));
        break;
      }
      ELV_TRY(writeSecure(EncodeMultistream(kNotAvailable)));
    }
    next_id = 2;
  }
  return Ok();
}

// ---- reading ---------------------------------------------------------------------------------

Status TcpConn::readLoop() {
  auto self = std::static_pointer_cast<TcpConn>(shared_from_this());
  std::shared_ptr<YamuxStream> cur;  // the stream whose data frame is being read
  std::size_t data_left = 0;
  std::uint16_t cur_flags = 0;
  bool cur_fresh = false;

  auto applyFlags = [&](const std::shared_ptr<YamuxStream>& st, std::uint16_t flags) {
    if (!st) return;
    bool forget = false;
    if (flags & kFlagRst) {
      st->deliverReset();
      forget = true;
    } else if (flags & kFlagFin) {
      st->deliverFin();
      std::lock_guard l(st->mu);
      forget = st->local_fin;
    }
    if (forget) this->forget(st->id);
  };

  // A stream the peer opens counts against the limit of all its streams while it is open (until
  // both sides have closed it or one has reset it); one that ended with its first frame counts
  // not at all. Streams of our protocols have their own limit (see serve).
  auto admitFresh = [&](const std::shared_ptr<YamuxStream>& st) -> Status {
    bool room;
    {
      std::lock_guard l(mu);
      room = inbound < kMaxInboundTotal;
      // Looked up again because a reset in the first frame has already removed the stream.
      // Counting it then would leave inbound too high, as forget() lowers it only for streams it
      // finds.
      auto it = streams.find(st->id);
      if (room && it != streams.end() && it->second == st) {
        st->inbound = true;
        ++inbound;
      }
    }
    if (!room) {
      forget(st->id);
      // Over the limit the stream alone is refused; the connection and its other streams go on.
      return sendControl(YamuxType::kWindowUpdate, kFlagRst, st->id, 0);
    }
    ELV_TRY(sendControl(YamuxType::kWindowUpdate, kFlagAck, st->id, 0));
    node.incoming(self, st);
    return Ok();
  };

  for (;;) {
    if (data_left > 0) {
      if (plain.empty()) ELV_TRY(fillPlain());
      std::size_t n = std::min(plain.size(), data_left);
      // cur is null for a stream that is no longer known. Its bytes are still consumed, or the
      // next header would be read from the middle of the payload.
      if (cur) cur->deliver(plain.data(), n);
      plain.consume(n);
      data_left -= n;
      if (data_left == 0) {
        // The flags wait for the payload, so a FIN or reset sent with data takes effect after the
        // last byte. A new stream is handed to the node after that, with its first data already in
        // place.
        applyFlags(cur, cur_flags);
        if (cur_fresh) ELV_TRY(admitFresh(cur));
        cur.reset();
      }
      continue;
    }
    while (plain.size() < kYamuxHeaderSize) ELV_TRY(fillPlain());
    ELV_ASSIGN(auto h, ParseYamuxHeader(ByteView(plain.data(), kYamuxHeaderSize)));
    plain.consume(kYamuxHeaderSize);

    if (h.type == YamuxType::kPing) {
      // The reply carries the value of the request back. Answers to pings need nothing more.
      if (h.flags & kFlagSyn) ELV_TRY(sendControl(YamuxType::kPing, kFlagAck, 0, h.length));
      continue;
    }
    if (h.type == YamuxType::kGoAway) {
      // No new streams from us; those open finish, and the connection ends when the peer closes it.
      goaway_recv = true;
      goAway();
      continue;
    }

    std::shared_ptr<YamuxStream> st;
    bool fresh = false;
    {
      std::lock_guard l(mu);
      auto it = streams.find(h.stream_id);
      if (it != streams.end()) st = it->second;
    }
    if (h.flags & kFlagSyn) {
      if (st) return Fail(ErrProtocol, "yamux: stream opened twice");
      // The dialler's streams are odd, the listener's even.
      bool theirs = (h.stream_id % 2 == 1) != dialer;
      if (!theirs) return Fail(ErrProtocol, "yamux: stream id of the wrong side");
      st = std::make_shared<YamuxStream>();
      st->conn = self;
      st->id = h.stream_id;
      st->remote_ed = remote_ed;
      {
        std::lock_guard l(mu);
        if (ended) return Ok();
        streams[h.stream_id] = st;
        ++streams_open;
      }
      fresh = true;
    }
    if (h.type == YamuxType::kData) {
      if (st) {
        std::lock_guard l(st->mu);
        // Checked on the header, before any payload is read. A peer that ignores flow control
        // loses the whole connection, not just this stream.
        if (h.length > st->recv_window) return Fail(ErrProtocol, "yamux: peer overran the receive window");
        st->recv_window -= h.length;
      }
      if (h.length > 0) {
        cur = st;
        data_left = h.length;
        cur_flags = h.flags;
        cur_fresh = fresh;
        continue;
      }
    } else if (h.type == YamuxType::kWindowUpdate && st) {
      std::lock_guard l(st->mu);
      // Added in 64 bits and capped, as the sum of two 32-bit values could wrap to a small window.
      std::uint64_t w = std::uint64_t{st->send_window} + h.length;
      st->send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
      if (st->waiting) st->cv.notify_all();
    }
    applyFlags(st, h.flags);
    if (fresh) ELV_TRY(admitFresh(st));
  }
}

// May be called more than once; the first call does the work. Swapping the table out lets the
// resets be delivered without mu, and a later forget() finds nothing to count down.
void TcpConn::end() {
  std::map<std::uint32_t, std::shared_ptr<YamuxStream>> all;
  {
    std::lock_guard l(mu);
    if (ended) return;
    ended = true;
    all.swap(streams);
    streams_open = 0;
    inbound = 0;
  }
  // Bytes already received stay readable; the reset shows after them.
  for (auto& [id, s] : all) s->deliverReset();
  shutdownSocket();
}

// ---- listening and dialling ------------------------------------------------------------------

namespace {

// Runs the connection on the calling thread until reading fails. end() comes before the join
// because its shutdown frees a writer blocked in send; joining first could wait forever. The node
// is told last, when no thread of the connection is left.
void runConn(Node::Impl& node, std::shared_ptr<TcpConn> c) {
  {
    std::lock_guard l(c->out_mu);
    c->reader_tid = std::this_thread::get_id();
  }
  std::thread writer([c] { c->writerLoop(); });
  (void)c->readLoop();
  c->end();
  c->stopWriter();
  writer.join();
  node.ended(c.get());
}

Multiaddr endpointAddr(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 peer seen through an IPv6 socket is written as /ip4/, so that it has one form whatever
  // socket it came through.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string text = (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + "/tcp/" + std::to_string(ep.port());
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

}  // namespace

void AcceptTcp(Node::Impl& node, TcpListener& l) {
  auto sock = std::make_shared<asio::ip::tcp::socket>(l.io);
  // The handler owns the socket but refers to node and l, which must both outlive the listener's
  // thread.
  l.acceptor.async_accept(*sock, [&node, &l, sock](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
    if (!ec) {
      std::error_code ig;
      auto remote_ep = sock->remote_endpoint(ig);
      auto local_ep = sock->local_endpoint(ig);
      // Takes the descriptor away from asio; from here on TcpConn owns it and closes it if the
      // node doesn't admit the connection.
      int fd = sock->release(ig);
      if (fd >= 0) {
        auto c = std::make_shared<TcpConn>(node, fd);
        c->remote_addr = endpointAddr(remote_ep);
        c->local_addr = endpointAddr(local_ep);
        auto ip = remote_ep.address();
        if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        std::weak_ptr<TcpConn> weak = c;
        // The node gets a way to cut off a handshake that hangs. The weak pointer keeps this entry
        // from holding the connection open.
        auto serial = node.admit(SourceKey(ip.to_string()), [weak] {
          if (auto s = weak.lock()) s->shutdownSocket();
        });
        if (serial) {
          bool started = node.spawn([&node, c, serial] {
            // Runs on a thread of its own, as it blocks; the accept loop goes on to the next
            // caller meanwhile.
            auto ok = c->handshake(nullptr, false);
            node.handshakeDone(*serial);
            if (ok && !node.established(c)) ok = Fail(ErrNodeClosed, "node closed");
            if (!ok) {
              c->end();
              return;
            }
            runConn(node, c);
          });
          if (!started) node.handshakeDone(*serial);
        }
      }
    }
    AcceptTcp(node, l);
  });
}

Result<std::unique_ptr<TcpListener>> ListenTcp(const Multiaddr& m, const std::string& text) {
  auto host = m.Components().empty() ? std::optional<std::string>() : m.ValueText(m.Components()[0].proto);
  auto port = m.Port(Proto::kTcp);
  // The address must be exactly an IP and a TCP port; anything after them is refused.
  if (!host || !port || !(m.FirstName() == "ip4" || m.FirstName() == "ip6") || m.Components().size() != 2)
    return Fail(ErrListen, "no transport for listen address " + text);
  std::error_code ec;
  auto ip = asio::ip::make_address(*host, ec);
  auto l = std::make_unique<TcpListener>();
  l->text = text;
  asio::ip::tcp::endpoint ep(ip, *port);
  if (!ec) {
    // The port must be free: with the reuse option set a second listener could share it, so
    // a plain socket claims it first (and picks it, for port 0).
    asio::ip::tcp::acceptor probe(l->io);
    probe.open(ep.protocol(), ec);
    // Keeps the IPv6 socket off IPv4 traffic, so a separate IPv4 listener can have the same port
    // number.
    if (!ec && ip.is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
    if (!ec) probe.bind(ep, ec);
    // For port 0 this holds the port the system chose, and the real acceptor below binds to that
    // one.
    if (!ec) ep = probe.local_endpoint(ec);
  }
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) l->acceptor.open(ep.protocol(), ec);
  if (!ec && ip.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Dials for a simultaneous connect leave from this port, so that a router maps them alike.
  if (!ec) l->acceptor.set_option(ReuseportOption(true), ec);
  if (!ec) l->acceptor.bind(ep, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ErrListen, "failed to listen on " + text + ": " + ec.message());
  l->bound = l->acceptor.local_endpoint(ec);
  return l;
}

void StartTcp(Node::Impl& node, TcpListener& l) {
  // Keeps io.run() from returning when no handler is pending. Dials use the first listener's
  // context as well, even after its acceptor is closed.
  l.work.emplace(l.io.get_executor());
  AcceptTcp(node, l);
  l.thread = std::thread([&l] { l.io.run(); });
}

// Closes the acceptor on the thread that runs the context, since asio sockets may not be used from
// two threads at once. Call it while that thread runs and never from it, or the wait doesn't end.
void StopTcp(TcpListener& l) {
  std::promise<void> stopped;
  asio::post(l.io, [&] {
    std::error_code ig;
    l.acceptor.close(ig);
    stopped.set_value();
  });
  stopped.get_future().wait();
}

// Comes after StopTcp, which needs the context running. stop() drops handlers still queued.
void JoinTcp(TcpListener& l) {
  l.work.reset();
  l.io.stop();
  if (l.thread.joinable()) l.thread.join();
}

std::vector<asio::ip::tcp::endpoint> TcpBound(const Node::Impl& node) {
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& l : node.tcp) out.push_back(l->bound);
  return out;
}

// Connects on the first listener's I/O thread, then runs the handshake on the caller's thread. Ok
// means the peer's identity is verified and the connection established, with a thread of its own
// reading it.
Status Node::Impl::dialTcp(const Context& ctx, const PeerId& peer, const Multiaddr& addr, bool simultaneous) {
  auto host = addr.Components().empty() ? std::optional<std::string>() : addr.ValueText(addr.Components()[0].proto);
  auto port = addr.Port(Proto::kTcp);
  if (!host || !port || !(addr.FirstName() == "ip4" || addr.FirstName() == "ip6") || addr.Has(Proto::kUdp))
    return Fail(ErrDial, "no transport for " + addr.String());
  std::error_code ec;
  auto ip = asio::ip::make_address(*host, ec);
  if (ec) return Fail(ErrDial, "bad address " + addr.String());
  if (tcp.empty()) return Fail(ErrDial, "no transport for " + addr.String());
  auto& io = tcp.front()->io;
  auto sock = std::make_shared<asio::ip::tcp::socket>(io);
  auto deadline = std::min(ctx.deadline, Clock::now() + config.dial_timeout);
  asio::ip::tcp::endpoint ep(ip, *port);

  if (simultaneous) {
    // From the listening port of the same family, so that both sides' routers see one flow.
    for (const auto& l : tcp) {
      if (l->bound.address().is_v4() != ip.is_v4()) continue;
      std::error_code e;
      sock->open(ep.protocol(), e);
      if (!e) sock->set_option(asio::socket_base::reuse_address(true), e);
      if (!e) sock->set_option(ReuseportOption(true), e);
      if (!e) sock->bind(asio::ip::tcp::endpoint(l->bound.address(), l->bound.port()), e);
      // If the port can't be used, the socket is closed again; async_connect reopens it and dials
      // from a port the system picks.
      if (e) {
        std::error_code ig;
        sock->close(ig);
      }
      break;
    }
  }

  auto done = std::make_shared<std::promise<std::error_code>>();
  auto fut = done->get_future();
  asio::post(io, [sock, ep, done] { sock->async_connect(ep, [done](std::error_code e) { done->set_value(e); }); });
  // Wakes every 20 ms to look at the deadline, the caller's stop request and the node's closing,
  // none of which would end the wait by itself.
  while (fut.wait_for(20ms) == std::future_status::timeout) {
    bool closed;
    {
      std::lock_guard l(mu);
      closed = closing;
    }
    if (Clock::now() >= deadline || ctx.stop.stop_requested() || closed) {
      asio::post(io, [sock] {
        std::error_code ig;
        sock->close(ig);
      });
      // Closing the socket completes the connect with an error, so this returns soon and no
      // handler is left running.
      fut.wait();
      return Fail(ErrDial, "dial " + addr.String() + ": " + (Clock::now() >= deadline ? "timed out" : "cancelled"));
    }
  }
  if (auto e = fut.get()) {
    if (simultaneous && (e.value() == EADDRNOTAVAIL || e.value() == EADDRINUSE)) {
      // The peer's dial reached our listener on this very flow first: its connection is ours.
      std::unique_lock l(mu);
      cv.wait_until(l, std::min(ctx.deadline, Clock::now() + config.handshake_timeout), [&] {
        if (closing) return true;
        auto [a, b] = conns.equal_range(peer);
        for (auto it = a; it != b; ++it)
          if (it->second->usable()) return true;
        return false;
      });
      if (!closing) {
        auto [a, b] = conns.equal_range(peer);
        for (auto it = a; it != b; ++it)
          if (it->second->usable()) return Ok();
      }
    }
    return Fail(ErrDial, "dial " + addr.String() + ": " + e.message());
  }
  std::error_code ig;
  auto remote_ep = sock->remote_endpoint(ig);
  auto local_ep = sock->local_endpoint(ig);
  // Can live on the stack because get() waits for the handler that refers to it.
  std::promise<int> released;
  asio::post(io, [&] {
    std::error_code e;
    released.set_value(sock->release(e));
  });
  int fd = released.get_future().get();
  if (fd < 0) return Fail(ErrDial, "dial " + addr.String() + ": socket lost");
  auto c = std::make_shared<TcpConn>(*this, fd);
  c->dialer = true;
  c->remote_addr = endpointAddr(remote_ep);
  c->local_addr = endpointAddr(local_ep);

  std::weak_ptr<TcpConn> weak = c;
  std::uint64_t serial;
  {
    std::lock_guard l(mu);
    // Tested under the same lock that adds the entry, so no handshake is registered once closing
    // is set.
    if (closing) return Fail(ErrNodeClosed, "node closed");
    serial = ++pending_serial;
    // The handshake gets its own timeout but can't outlast the dial's: with 2 s of the dial left,
    // it has at most 2 s.
    pending.push_back(Pending{serial, "", std::min(deadline, Clock::now() + config.handshake_timeout), [weak] {
                                if (auto s = weak.lock()) s->shutdownSocket();
                              }});
  }
  auto ok = c->handshake(&peer, simultaneous);
  handshakeDone(serial);
  if (ok && !established(c)) ok = Fail(ErrNodeClosed, "node closed");
  if (!ok) {
    c->end();
    return ok;
  }
  // The connection is already established when spawn fails, so the node also has to be told that
  // it ended.
  if (!spawn([this, c] { runConn(*this, c); })) {
    c->end();
    ended(c.get());
    return Fail(ErrNodeClosed, "node closed");
  }
  return Ok();
}

// Writes that stall for longer than a stream may live end the connection.
void WatchTcpWrites(const Node::Impl& node, std::int64_t now) {
  auto limit = std::chrono::duration_cast<Clock::duration>(node.config.stream_deadline).count();
  // Takes no lock itself, though other code reads conns under the node's mu.
  for (const auto& [peer, c] : node.conns) {
    if (c->quic) continue;
    // Relies on connections not marked quic being TcpConn.
    auto* t = static_cast<TcpConn*>(c.get());
    auto since = t->write_since.load();
    // Makes the blocked send fail, which marks the output as failed; the reader wakes too, and
    // runConn then cleans up.
    if (since != 0 && now - since > limit) t->shutdownSocket();
  }
}

}  // namespace elvarin::syncnet
