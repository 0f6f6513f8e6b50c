#include "core/syncnet/node.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/internal/strictjson/writer.h"
#include "core/syncnet/noise.h"

namespace elvarin::syncnet {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string>& DefaultListen() {
  static const std::vector<std::string> kList = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/tcp/0",
                                                 "/ip6/::/udp/0/quic-v1"};
  return kList;
}

namespace {

// Most incoming streams served at once on one connection, and connections being set up at once.
constexpr int kMaxInboundStreams = 64;
constexpr int kMaxPendingHandshakes = 64;
constexpr int kMaxNegotiationRounds = 8;
constexpr std::size_t kMaxDataFrame = 16 * 1024;
constexpr std::size_t kNoiseChunk = kNoiseMaxMessage - kNoiseTag;

}  // namespace

// ---- sessions and streams ----------------------------------------------------------------------

struct Session;

namespace detail {

struct StreamCore {
  std::weak_ptr<Session> session;
  std::uint32_t id = 0;
  Bytes remote_ed;

  std::mutex mu;
  std::condition_variable cv;
  std::string buf;  // received, not yet read
  std::size_t buf_pos = 0;
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  std::uint32_t send_window = kYamuxInitialWindow;
  std::uint32_t recv_window = kYamuxInitialWindow;  // what the peer may still send
  std::uint32_t consumed = 0;                       // read since the last window update
  Clock::time_point deadline = Clock::time_point::max();

  Result<std::size_t> read(std::uint8_t* out, std::size_t n);
  Status write(ByteView data);
  Status readExact(std::uint8_t* out, std::size_t n);
  void close();
  void abort();
};

}  // namespace detail

using detail::StreamCore;

struct Session : std::enable_shared_from_this<Session> {
  Node::Impl* node = nullptr;
  asio::ip::tcp::socket sock;
  bool initiator = false;
  PeerId remote;
  Bytes remote_ed;
  std::string device;

  std::mutex write_mu;
  CipherState send_cs;
  CipherState recv_cs;
  std::atomic<std::int64_t> write_since{0};  // steady ticks of a write in progress, 0 when none
  std::atomic<std::int64_t> handshake_until{0};

  Bytes raw;  // bytes read from the socket, not yet used
  std::size_t raw_pos = 0;
  std::string plain;  // decrypted bytes not yet used
  std::size_t plain_pos = 0;

  std::mutex mu;
  std::map<std::uint32_t, std::shared_ptr<StreamCore>> streams;
  std::uint32_t next_id = 0;
  bool closed = false;
  std::atomic<int> inbound_streams{0};

  explicit Session(asio::io_context& io) : sock(io) {}

  void shutdown() {
    if (sock.is_open()) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }

  bool isClosed() {
    std::lock_guard l(mu);
    return closed;
  }

  // -- plain socket
  Status writeRaw(ByteView data) {
    write_since = Clock::now().time_since_epoch().count();
    std::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    write_since = 0;
    if (ec) return Fail(ErrPlain, "write: " + ec.message());
    return Ok();
  }

  Status fillRaw() {
    if (raw_pos > 0 && raw_pos == raw.size()) {
      raw.clear();
      raw_pos = 0;
    }
    std::uint8_t tmp[16384];
    std::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(tmp), ec);
    if (ec == asio::error::eof) return Fail(ErrEndOfStream, "EOF");
    if (ec) return Fail(ErrPlain, "read: " + ec.message());
    raw.insert(raw.end(), tmp, tmp + n);
    return Ok();
  }

  Status readRaw(std::uint8_t* out, std::size_t n) {
    while (raw.size() - raw_pos < n) ELV_TRY(fillRaw());
    std::memcpy(out, raw.data() + raw_pos, n);
    raw_pos += n;
    return Ok();
  }

  Result<std::string> readRawMultistream() {
    for (;;) {
      ELV_ASSIGN(auto m, ParseMultistream(ByteView(raw).subspan(raw_pos)));
      if (m) {
        raw_pos += m->consumed;
        return m->text;
      }
      ELV_TRY(fillRaw());
    }
  }

  // -- Noise frames: a 2-byte big-endian length, then the message
  Status writeFrame(ByteView msg) {
    Bytes f{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    f.insert(f.end(), msg.begin(), msg.end());
    return writeRaw(f);
  }

  Result<Bytes> readFrame() {
    std::uint8_t len[2];
    ELV_TRY(readRaw(len, 2));
    std::size_t n = (std::size_t{len[0]} << 8) | len[1];
    Bytes msg(n);
    if (n) ELV_TRY(readRaw(msg.data(), n));
    return msg;
  }

  // -- the secured channel
  Status writeSecure(ByteView data) {
    std::lock_guard l(write_mu);
    Bytes out;
    std::size_t pos = 0;
    do {
      std::size_t n = std::min(kNoiseChunk, data.size() - pos);
      ELV_ASSIGN(auto ct, send_cs.EncryptWithAd({}, data.subspan(pos, n)));
      out.push_back(static_cast<std::uint8_t>(ct.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(ct.size()));
      out.insert(out.end(), ct.begin(), ct.end());
      pos += n;
    } while (pos < data.size());
    return writeRaw(out);
  }

  Status fillPlain() {
    if (plain_pos > 0 && plain_pos == plain.size()) {
      plain.clear();
      plain_pos = 0;
    }
    ELV_ASSIGN(auto ct, readFrame());
    ELV_ASSIGN(auto pt, recv_cs.DecryptWithAd({}, ct));
    plain.append(reinterpret_cast<const char*>(pt.data()), pt.size());
    return Ok();
  }

  Status readPlain(std::uint8_t* out, std::size_t n) {
    while (plain.size() - plain_pos < n) ELV_TRY(fillPlain());
    std::memcpy(out, plain.data() + plain_pos, n);
    plain_pos += n;
    return Ok();
  }

  Status discardPlain(std::size_t n) {
    while (n > 0) {
      if (plain.size() == plain_pos) ELV_TRY(fillPlain());
      std::size_t take = std::min(n, plain.size() - plain_pos);
      plain_pos += take;
      n -= take;
    }
    return Ok();
  }

  Result<std::string> readSecureMultistream() {
    for (;;) {
      ELV_ASSIGN(auto m, ParseMultistream(AsBytes(std::string_view(plain).substr(plain_pos))));
      if (m) {
        plain_pos += m->consumed;
        return m->text;
      }
      ELV_TRY(fillPlain());
    }
  }

  Status sendFrame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, ByteView data = {}) {
    return writeSecure(EncodeYamuxFrame(YamuxHeader{type, flags, id, length}, data));
  }

  // Ends the session: every stream is reset and every waiting reader and writer wakes.
  void end() {
    std::map<std::uint32_t, std::shared_ptr<StreamCore>> all;
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      all.swap(streams);
    }
    for (auto& [id, s] : all) {
      std::lock_guard l(s->mu);
      s->reset = true;
      s->cv.notify_all();
    }
    shutdown();
  }

  void forget(std::uint32_t id) {
    std::lock_guard l(mu);
    streams.erase(id);
  }
};

// ---- the node ------------------------------------------------------------------------------------

struct Node::Impl {
  Config config;
  PeerId id;
  X25519KeyPair noise_static;
  Bytes identity_payload;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::thread watchdog;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<asio::ip::tcp::endpoint> bound;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  int threads = 0;  // connection and handler threads still running
  int pending_handshakes = 0;
  std::multimap<PeerId, std::shared_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Session>> handshaking;

  bool allowed(const std::string& device) const {
    if (device.empty() || !config.allowed) return false;
    return config.allowed(device);
  }

  // Runs fn on a thread that Close waits for; false when the node is closing.
  bool spawn(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      if (closing) return false;
      ++threads;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      // What fn holds (sessions and their sockets) goes first: once the count is down, Close may
      // free the I/O context those sockets belong to.
      fn = nullptr;
      std::lock_guard l(mu);
      --threads;
      cv.notify_all();
    }).detach();
    return true;
  }

  std::shared_ptr<Session> sessionFor(const PeerId& peer) const {
    std::lock_guard l(mu);
    auto [a, b] = sessions.equal_range(peer);
    for (auto it = a; it != b; ++it)
      if (!it->second->isClosed()) return it->second;
    return nullptr;
  }

  Status handshake(const std::shared_ptr<Session>& s, const PeerId* expected);
  void readLoop(std::shared_ptr<Session> s);
  void serveStream(std::shared_ptr<Session> s, std::shared_ptr<StreamCore> st);
  void accept(asio::ip::tcp::acceptor& acc);
  Status dial(const Context& ctx, const PeerId& peer, const Multiaddr& addr);
  void watch();
  std::vector<Multiaddr> addrs(bool with_loopback) const;
};

namespace {

Error handshakeFailed(std::string why) { return Error(ErrHandshake, "security handshake failed: " + why); }

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

Status Node::Impl::handshake(const std::shared_ptr<Session>& s, const PeerId* expected) {
  // Negotiate the security protocol on the plain connection.
  if (s->initiator) {
    Bytes hello = EncodeMultistream(kMultistream);
    Bytes noise = EncodeMultistream(kNoiseProtocol);
    hello.insert(hello.end(), noise.begin(), noise.end());
    ELV_TRY(s->writeRaw(hello));
    ELV_ASSIGN(auto header, s->readRawMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("peer does not speak " + std::string(kMultistream)));
    ELV_ASSIGN(auto answer, s->readRawMultistream());
    if (answer != kNoiseProtocol) return Fail(handshakeFailed("peer refused the Noise handshake"));
  } else {
    ELV_ASSIGN(auto header, s->readRawMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("peer does not speak " + std::string(kMultistream)));
    ELV_TRY(s->writeRaw(EncodeMultistream(kMultistream)));
    for (int round = 0;; ++round) {
      if (round == kMaxNegotiationRounds) return Fail(handshakeFailed("no common security protocol"));
      ELV_ASSIGN(auto proposal, s->readRawMultistream());
      if (proposal == kNoiseProtocol) {
        ELV_TRY(s->writeRaw(EncodeMultistream(kNoiseProtocol)));
        break;
      }
      ELV_TRY(s->writeRaw(EncodeMultistream(kNotAvailable)));
    }
  }

  // Noise XX; the responder's identity travels in the second message, the initiator's in the third.
  ELV_ASSIGN(auto st, X25519FromSecret(noise_static.secret.span()));
  NoiseXX hs(s->initiator, std::move(st), {});
  Bytes remote_ed;
  if (s->initiator) {
    ELV_ASSIGN(auto m1, hs.WriteMessage({}));
    ELV_TRY(s->writeFrame(m1));
    ELV_ASSIGN(auto m2, s->readFrame());
    ELV_ASSIGN(auto p2, hs.ReadMessage(m2));
    ELV_ASSIGN(remote_ed, VerifyIdentityPayload(p2, hs.RemoteStatic()));
    ELV_ASSIGN(auto m3, hs.WriteMessage(identity_payload));
    ELV_TRY(s->writeFrame(m3));
  } else {
    ELV_ASSIGN(auto m1, s->readFrame());
    ELV_TRY(hs.ReadMessage(m1));
    ELV_ASSIGN(auto m2, hs.WriteMessage(identity_payload));
    ELV_TRY(s->writeFrame(m2));
    ELV_ASSIGN(auto m3, s->readFrame());
    ELV_ASSIGN(auto p3, hs.ReadMessage(m3));
    ELV_ASSIGN(remote_ed, VerifyIdentityPayload(p3, hs.RemoteStatic()));
  }
  ELV_ASSIGN(auto split, hs.Finish());
  s->send_cs = std::move(split.send);
  s->recv_cs = std::move(split.recv);
  ELV_ASSIGN(s->remote, PeerID(remote_ed));
  if (expected && !(s->remote == *expected)) return Fail(handshakeFailed("peer id mismatch"));
  if (s->remote == id) return Fail(handshakeFailed("dialled self"));
  s->remote_ed = remote_ed;
  s->device = DeviceOf(s->remote);

  // The gate: after the security handshake, inbound and outbound alike.
  if (!allowed(s->device)) return Fail(ErrGated, "gater disallows connection to peer");

  // The stream multiplexer, negotiated on the secured channel.
  if (s->initiator) {
    Bytes hello = EncodeMultistream(kMultistream);
    Bytes yamux = EncodeMultistream(kYamuxProtocol);
    hello.insert(hello.end(), yamux.begin(), yamux.end());
    ELV_TRY(s->writeSecure(hello));
    ELV_ASSIGN(auto header, s->readSecureMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("bad multiplexer negotiation"));
    ELV_ASSIGN(auto answer, s->readSecureMultistream());
    if (answer != kYamuxProtocol) return Fail(handshakeFailed("peer refused the stream multiplexer"));
    s->next_id = 1;
  } else {
    ELV_ASSIGN(auto header, s->readSecureMultistream());
    if (header != kMultistream) return Fail(handshakeFailed("bad multiplexer negotiation"));
    ELV_TRY(s->writeSecure(EncodeMultistream(kMultistream)));
    for (int round = 0;; ++round) {
      if (round == kMaxNegotiationRounds) return Fail(handshakeFailed("no common stream multiplexer"));
      ELV_ASSIGN(auto proposal, s->readSecureMultistream());
      if (proposal == kYamuxProtocol) {
        ELV_TRY(s->writeSecure(EncodeMultistream(kYamuxProtocol)));
        break;
      }
      ELV_TRY(s->writeSecure(EncodeMultistream(kNotAvailable)));
    }
    s->next_id = 2;
  }
  return Ok();
}

void Node::Impl::readLoop(std::shared_ptr<Session> s) {
  auto run = [&]() -> Status {
    for (;;) {
      std::uint8_t hb[kYamuxHeaderSize];
      ELV_TRY(s->readPlain(hb, sizeof hb));
      ELV_ASSIGN(auto h, ParseYamuxHeader(ByteView(hb, sizeof hb)));
      if (h.type == YamuxType::kPing) {
        if (h.flags & kFlagSyn) ELV_TRY(s->sendFrame(YamuxType::kPing, kFlagAck, 0, h.length));
        continue;
      }
      if (h.type == YamuxType::kGoAway) return Fail(ErrEndOfStream, "session ended by peer");

      std::shared_ptr<StreamCore> st;
      bool fresh = false;
      {
        std::lock_guard l(s->mu);
        auto it = s->streams.find(h.stream_id);
        if (it != s->streams.end()) st = it->second;
      }
      if (h.flags & kFlagSyn) {
        if (st) return Fail(ErrProtocol, "yamux: stream opened twice");
        // The dialler's streams are odd, the listener's even.
        bool theirs = (h.stream_id % 2 == 1) != s->initiator;
        if (!theirs) return Fail(ErrProtocol, "yamux: stream id of the wrong side");
        st = std::make_shared<StreamCore>();
        st->session = s;
        st->id = h.stream_id;
        st->remote_ed = s->remote_ed;
        fresh = true;
      }
      if (!st) {
        // A stream we already forgot: drop what it carries.
        if (h.type == YamuxType::kData) ELV_TRY(s->discardPlain(h.length));
        continue;
      }
      if (h.type == YamuxType::kData && h.length > 0) {
        {
          std::lock_guard l(st->mu);
          if (h.length > st->recv_window) return Fail(ErrProtocol, "yamux: peer overran the receive window");
          st->recv_window -= h.length;
        }
        std::string data(h.length, '\0');
        ELV_TRY(s->readPlain(reinterpret_cast<std::uint8_t*>(data.data()), h.length));
        std::lock_guard l(st->mu);
        if (!st->reset) st->buf.append(data);
      } else if (h.type == YamuxType::kWindowUpdate) {
        std::lock_guard l(st->mu);
        std::uint64_t w = std::uint64_t{st->send_window} + h.length;
        st->send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
      }
      bool forget = false;
      {
        std::lock_guard l(st->mu);
        if (h.flags & kFlagFin) st->remote_fin = true;
        if (h.flags & kFlagRst) st->reset = true;
        forget = st->reset || (st->remote_fin && st->local_fin);
        st->cv.notify_all();
      }
      if (fresh) {
        if (s->inbound_streams.load() >= kMaxInboundStreams) {
          ELV_TRY(s->sendFrame(YamuxType::kWindowUpdate, kFlagRst, h.stream_id, 0));
          continue;
        }
        {
          std::lock_guard l(s->mu);
          if (s->closed) return Ok();
          s->streams[h.stream_id] = st;
        }
        ELV_TRY(s->sendFrame(YamuxType::kWindowUpdate, kFlagAck, h.stream_id, 0));
        ++s->inbound_streams;
        if (!spawn([this, s, st] {
              serveStream(s, st);
              --s->inbound_streams;
            })) {
          --s->inbound_streams;
          return Ok();
        }
      } else if (forget) {
        s->forget(h.stream_id);
      }
    }
  };
  (void)run();
  s->end();
  std::lock_guard l(mu);
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (it->second == s) {
      sessions.erase(it);
      break;
    }
}

// ---- stream core -------------------------------------------------------------------------------

namespace detail {

Result<std::size_t> StreamCore::read(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  std::uint32_t update = 0;
  {
    std::unique_lock l(mu);
    if (!cv.wait_until(l, deadline, [&] { return reset || remote_fin || buf_pos < buf.size(); }))
      return Fail(ErrDeadline, "i/o deadline reached");
    if (buf_pos < buf.size()) {
      got = std::min(n, buf.size() - buf_pos);
      std::memcpy(out, buf.data() + buf_pos, got);
      buf_pos += got;
      if (buf_pos == buf.size()) {
        buf.clear();
        buf_pos = 0;
      }
      consumed += static_cast<std::uint32_t>(got);
      if (consumed >= kYamuxInitialWindow / 2 && !reset) {
        update = consumed;
        recv_window += consumed;
        consumed = 0;
      }
    } else if (reset) {
      return Fail(ErrStreamReset, "stream reset");
    }
  }
  if (update) {
    if (auto s = session.lock()) (void)s->sendFrame(YamuxType::kWindowUpdate, 0, id, update);
  }
  return got;  // 0: the peer closed its side
}

Status StreamCore::readExact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ELV_ASSIGN(auto r, read(out + got, n - got));
    if (r == 0) return Fail(ErrUnexpectedEnd, "unexpected EOF");
    got += r;
  }
  return Ok();
}

Status StreamCore::write(ByteView data) {
  auto s = session.lock();
  if (!s) return Fail(ErrStreamReset, "stream reset");
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t n = 0;
    {
      std::unique_lock l(mu);
      if (local_fin) return Fail(ErrPlain, "write on closed stream");
      if (!cv.wait_until(l, deadline, [&] { return reset || send_window > 0; }))
        return Fail(ErrDeadline, "i/o deadline reached");
      if (reset) return Fail(ErrStreamReset, "stream reset");
      n = std::min({data.size() - pos, kMaxDataFrame, std::size_t{send_window}});
      send_window -= static_cast<std::uint32_t>(n);
    }
    ELV_TRY(s->sendFrame(YamuxType::kData, 0, id, static_cast<std::uint32_t>(n), data.subspan(pos, n)));
    pos += n;
  }
  return Ok();
}

void StreamCore::close() {
  bool forget = false;
  {
    std::lock_guard l(mu);
    if (local_fin || reset) return;
    local_fin = true;
    forget = remote_fin;
  }
  if (auto s = session.lock()) {
    (void)s->sendFrame(YamuxType::kWindowUpdate, kFlagFin, id, 0);
    if (forget) s->forget(id);
  }
}

void StreamCore::abort() {
  {
    std::lock_guard l(mu);
    if (reset) return;
    reset = true;
    cv.notify_all();
  }
  if (auto s = session.lock()) {
    (void)s->sendFrame(YamuxType::kWindowUpdate, kFlagRst, id, 0);
    s->forget(id);
  }
}

}  // namespace detail

namespace {

Status writeNegotiation(StreamCore& st, std::initializer_list<std::string_view> texts) {
  Bytes out;
  for (auto t : texts) {
    Bytes m = EncodeMultistream(t);
    out.insert(out.end(), m.begin(), m.end());
  }
  return st.write(out);
}

// One negotiation message read byte by byte, so that nothing after it is taken from the stream.
Result<std::string> readNegotiation(StreamCore& st) {
  Bytes in;
  for (;;) {
    std::uint8_t b;
    ELV_TRY(st.readExact(&b, 1));
    in.push_back(b);
    ELV_ASSIGN(auto m, ParseMultistream(in));
    if (m) return m->text;
  }
}

}  // namespace

void Node::Impl::serveStream(std::shared_ptr<Session> s, std::shared_ptr<StreamCore> st) {
  {
    std::lock_guard l(st->mu);
    st->deadline = Clock::now() + config.handshake_timeout;
  }
  auto negotiate = [&]() -> Result<std::string> {
    ELV_ASSIGN(auto header, readNegotiation(*st));
    if (header != kMultistream) return Fail(ErrProtocol, "bad protocol negotiation");
    ELV_TRY(writeNegotiation(*st, {kMultistream}));
    for (int round = 0; round < kMaxNegotiationRounds; ++round) {
      ELV_ASSIGN(auto proposal, readNegotiation(*st));
      if (proposal == kSyncProtocol || proposal == kPairProtocol) {
        ELV_TRY(writeNegotiation(*st, {proposal}));
        return proposal;
      }
      ELV_TRY(writeNegotiation(*st, {kNotAvailable}));
    }
    return Fail(ErrProtocol, "no common stream protocol");
  };
  auto proto = negotiate();
  if (!proto) {
    st->abort();
    return;
  }
  const auto& handler = *proto == kSyncProtocol ? config.handle_sync : config.handle_pair;
  std::string device = DeviceOf(s->remote);
  if (!handler || device.empty() || !allowed(device)) {
    st->abort();
    return;
  }
  {
    std::lock_guard l(st->mu);
    st->deadline = Clock::now() + config.stream_deadline;
  }
  {
    Stream stream(st);
    handler(device, stream);
  }  // closed here
}

void Node::Impl::accept(asio::ip::tcp::acceptor& acc) {
  auto s = std::make_shared<Session>(io);
  s->node = nullptr;
  acc.async_accept(s->sock, [this, &acc, s](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !acc.is_open()) return;
    if (!ec) {
      std::error_code ig;
      s->sock.set_option(asio::ip::tcp::no_delay(true), ig);
      bool admit = false;
      {
        std::lock_guard l(mu);
        if (!closing && pending_handshakes < kMaxPendingHandshakes) {
          ++pending_handshakes;
          admit = true;
          s->handshake_until = ticks(Clock::now() + config.handshake_timeout);
          handshaking.push_back(s);
        }
      }
      if (admit) {
        bool started = spawn([this, s] {
          auto ok = handshake(s, nullptr);
          s->handshake_until = 0;
          {
            std::lock_guard l(mu);
            --pending_handshakes;
            if (ok && !closing) sessions.emplace(s->remote, s);
            else ok = ok ? Fail(ErrNodeClosed, "node closed") : ok;
          }
          if (!ok) {
            s->end();
            return;
          }
          readLoop(s);
        });
        if (!started) {
          std::lock_guard l(mu);
          --pending_handshakes;
        }
      } else {
        std::error_code ig;
        s->sock.close(ig);
      }
    }
    accept(acc);
  });
}

Status Node::Impl::dial(const Context& ctx, const PeerId& peer, const Multiaddr& addr) {
  auto host = addr.Components().empty() ? std::optional<std::string>() : addr.ValueText(addr.Components()[0].proto);
  auto port = addr.Port(Proto::kTcp);
  if (!host || !port || !(addr.FirstName() == "ip4" || addr.FirstName() == "ip6") || addr.Has(Proto::kUdp))
    return Fail(ErrDial, "no transport for " + addr.String());
  std::error_code ec;
  auto ip = asio::ip::make_address(*host, ec);
  if (ec) return Fail(ErrDial, "bad address " + addr.String());
  auto s = std::make_shared<Session>(io);
  s->initiator = true;
  auto deadline = std::min(ctx.deadline, Clock::now() + config.dial_timeout);

  std::promise<std::error_code> done;
  auto fut = done.get_future();
  s->sock.async_connect(asio::ip::tcp::endpoint(ip, *port), [&done](std::error_code e) { done.set_value(e); });
  while (fut.wait_for(50ms) == std::future_status::timeout) {
    bool closed;
    {
      std::lock_guard l(mu);
      closed = closing;
    }
    if (Clock::now() >= deadline || ctx.stop.stop_requested() || closed) {
      asio::post(io, [s] {
        std::error_code ig;
        s->sock.close(ig);
      });
      fut.wait();
      return Fail(ErrDial, "dial " + addr.String() + ": " + (Clock::now() >= deadline ? "timed out" : "cancelled"));
    }
  }
  if (auto e = fut.get()) return Fail(ErrDial, "dial " + addr.String() + ": " + e.message());
  std::error_code ig;
  s->sock.set_option(asio::ip::tcp::no_delay(true), ig);

  s->handshake_until = ticks(std::min(deadline, Clock::now() + config.handshake_timeout));
  {
    std::lock_guard l(mu);
    if (closing) return Fail(ErrNodeClosed, "node closed");
    handshaking.push_back(s);
  }
  auto ok = handshake(s, &peer);
  s->handshake_until = 0;
  if (!ok) {
    s->end();
    return ok;
  }
  {
    std::lock_guard l(mu);
    if (closing) {
      s->end();
      return Fail(ErrNodeClosed, "node closed");
    }
    sessions.emplace(s->remote, s);
  }
  if (!spawn([this, s] { readLoop(s); })) {
    s->end();
    return Fail(ErrNodeClosed, "node closed");
  }
  return Ok();
}

// Ends connections whose set-up or a single write takes too long.
void Node::Impl::watch() {
  std::unique_lock l(mu);
  while (!closing) {
    cv.wait_for(l, 100ms, [&] { return closing; });
    auto now = ticks(Clock::now());
    auto write_limit = std::chrono::duration_cast<Clock::duration>(config.stream_deadline).count();
    std::erase_if(handshaking, [&](const std::weak_ptr<Session>& w) {
      auto s = w.lock();
      if (!s) return true;
      auto until = s->handshake_until.load();
      if (until == 0) return true;
      if (now > until) {
        s->shutdown();
        return true;
      }
      return false;
    });
    for (auto& [peer, s] : sessions) {
      auto since = s->write_since.load();
      if (since != 0 && now - since > write_limit) s->shutdown();
    }
  }
}

std::vector<Multiaddr> Node::Impl::addrs(bool with_loopback) const {
  std::vector<asio::ip::address> local;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        local.emplace_back(asio::ip::address_v4(b));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(b);
        if (a.is_link_local()) continue;  // needs a zone, which multiaddresses here do not carry
        local.emplace_back(a);
      }
    }
    freeifaddrs(ifs);
  }
  std::vector<Multiaddr> out;
  auto add = [&](const asio::ip::address& a, std::uint16_t port) {
    if (a.is_loopback() && !with_loopback) return;
    std::string text = (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + "/tcp/" + std::to_string(port);
    auto m = Multiaddr::Parse(text);
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(std::move(*m));
  };
  for (const auto& ep : bound) {
    if (!ep.address().is_unspecified()) {
      add(ep.address(), ep.port());
      continue;
    }
    for (const auto& a : local)
      if (a.is_v4() == ep.address().is_v4()) add(a, ep.port());
  }
  return out;
}

// ---- public operations ---------------------------------------------------------------------------

namespace {

Result<std::shared_ptr<Node::Impl>> startWith(Config& config, const std::vector<std::string>& listen) {
  auto impl = std::make_shared<Node::Impl>();
  ELV_ASSIGN(impl->id, PeerID(config.identity.public_key));
  ELV_ASSIGN(impl->noise_static, X25519Generate());
  ELV_ASSIGN(impl->identity_payload,
             MakeIdentityPayload(config.identity.secret.span(), config.identity.public_key,
                                 impl->noise_static.public_key));
  for (const auto& text : listen) {
    ELV_ASSIGN(auto m, Multiaddr::Parse(text));
    if (m.Has(Proto::kUdp)) continue;  // QUIC is not offered by this node yet
    auto host = m.Components().empty() ? std::optional<std::string>() : m.ValueText(m.Components()[0].proto);
    auto port = m.Port(Proto::kTcp);
    if (!host || !port || !(m.FirstName() == "ip4" || m.FirstName() == "ip6") || m.Components().size() != 2)
      return Fail(ErrListen, "no transport for listen address " + text);
    std::error_code ec;
    auto ip = asio::ip::make_address(*host, ec);
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(impl->io);
    asio::ip::tcp::endpoint ep(ip, *port);
    if (!ec) acc->open(ep.protocol(), ec);
    if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(ErrListen, "failed to listen on " + text + ": " + ec.message());
    impl->bound.push_back(acc->local_endpoint(ec));
    impl->acceptors.push_back(std::move(acc));
  }
  if (impl->acceptors.empty()) return Fail(ErrListen, "no listen address with a supported transport");
  return impl;
}

}  // namespace

Result<std::unique_ptr<Node>> Node::Start(Config config) {
  if (!config.allowed) config.allowed = [](const std::string&) { return false; };
  bool defaults = config.listen.empty();
  const std::vector<std::string>& listen = defaults ? DefaultListen() : config.listen;
  auto impl = startWith(config, listen);
  if (!impl && defaults) {
    std::vector<std::string> first_two(DefaultListen().begin(), DefaultListen().begin() + 2);
    impl = startWith(config, first_two);
  }
  if (!impl) return Fail(std::move(impl).error());
  auto& n = **impl;
  n.config = std::move(config);
  n.work.emplace(n.io.get_executor());
  for (auto& acc : n.acceptors) n.accept(*acc);
  n.io_thread = std::thread([&n] { n.io.run(); });
  n.watchdog = std::thread([&n] { n.watch(); });
  return std::unique_ptr<Node>(new Node(std::move(*impl)));
}

Node::~Node() { (void)Close(); }

Status Node::Close() {
  auto& n = *impl_;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(n.mu);
    if (n.closing && !n.io_thread.joinable()) return Ok();
    n.closing = true;
    for (auto& [peer, s] : n.sessions) all.push_back(s);
    for (auto& w : n.handshaking)
      if (auto s = w.lock()) all.push_back(s);
    n.cv.notify_all();
  }
  std::promise<void> stopped;
  asio::post(n.io, [&] {
    for (auto& acc : n.acceptors) {
      std::error_code ig;
      acc->close(ig);
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
  for (auto& s : all) s->end();
  {
    // Connections still being set up finish with an error; handlers see their streams reset.
    std::unique_lock l(n.mu);
    while (n.threads > 0) {
      for (auto& [peer, s] : n.sessions) s->shutdown();
      for (auto& w : n.handshaking)
        if (auto s = w.lock()) s->shutdown();
      n.cv.wait_for(l, 50ms);
    }
  }
  n.work.reset();
  n.io.stop();
  if (n.io_thread.joinable()) n.io_thread.join();
  if (n.watchdog.joinable()) n.watchdog.join();
  {
    std::lock_guard l(n.mu);
    n.sessions.clear();
    n.handshaking.clear();
  }
  return Ok();
}

const PeerId& Node::ID() const { return impl_->id; }

std::vector<std::string> Node::Addrs() const {
  std::vector<std::string> out;
  for (const auto& m : impl_->addrs(false)) out.push_back(m.String());
  return out;
}

std::vector<std::string> Node::AllAddrs() const {
  std::vector<std::string> out;
  for (const auto& m : impl_->addrs(true)) out.push_back(m.String());
  return out;
}

std::vector<std::string> GuessPublicFrom(std::string_view observed, const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(observed), ec);
  if (ec) return out;
  bool v4 = ip.is_v4() || (ip.is_v6() && ip.to_v6().is_v4_mapped());
  std::string text = v4 ? (ip.is_v4() ? ip.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6())).to_string()
                        : ip.to_v6().to_string();
  for (const auto& a : addrs) {
    for (Proto tr : {Proto::kTcp, Proto::kUdp}) {
      auto port = a.Port(tr);
      if (!port) continue;
      std::string first = a.FirstName();
      if (v4 ? first != "ip4" : first == "ip4") continue;
      std::string g = std::string(v4 ? "/ip4/" : "/ip6/") + text + (tr == Proto::kTcp ? "/tcp/" : "/udp/") +
                      std::to_string(*port);
      if (tr == Proto::kUdp) {
        if (!a.Has(Proto::kQuicV1)) continue;
        g += "/quic-v1";
      }
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
  }
  return out;
}

std::vector<std::string> Node::GuessPublic(std::string_view observed_ip) const {
  return GuessPublicFrom(observed_ip, impl_->addrs(true));
}

bool Node::Connected(ByteView key) const {
  auto id = PeerID(key);
  if (!id) return false;
  return impl_->sessionFor(*id) != nullptr;
}

Status Node::Connect(const Context& ctx, ByteView key, const std::vector<std::string>& texts, bool knock) {
  ELV_ASSIGN(auto id, PeerID(key));
  if (impl_->sessionFor(id)) return Ok();
  // A knock asks for a simultaneous dial from both sides; over TCP both dials are tried as they
  // come, and whichever connection completes first serves. Relays are never used.
  (void)knock;
  std::vector<Multiaddr> addrs;
  for (const auto& t : texts)
    if (auto m = Multiaddr::Parse(t)) addrs.push_back(std::move(*m));
  return ConnectAddrs(ctx, key, addrs);
}

Status Node::ConnectAddrs(const Context& ctx, ByteView key, const std::vector<Multiaddr>& addrs) {
  ELV_ASSIGN(auto id, PeerID(key));
  if (impl_->sessionFor(id)) return Ok();
  if (id == impl_->id) return Fail(ErrDial, "dial to self attempted");
  if (addrs.empty()) return Fail(ErrDial, "no addresses");
  Error last(ErrDial, "no good addresses");
  for (const auto& a : addrs) {
    auto r = impl_->dial(ctx, id, a);
    if (r) return Ok();
    last = std::move(r).error();
    if (Is(last, ErrGated) || Is(last, ErrNodeClosed) || ctx.stop.stop_requested() || Clock::now() >= ctx.deadline)
      break;
  }
  return Fail(std::move(last));
}

Result<std::unique_ptr<Stream>> Node::Open(const Context& ctx, ByteView key, std::string_view protocol) {
  ELV_ASSIGN(auto id, PeerID(key));
  auto s = impl_->sessionFor(id);
  if (!s) return Fail(ErrNoConnection, "no connection to peer " + id.String());
  auto st = std::make_shared<StreamCore>();
  st->session = s;
  st->remote_ed = s->remote_ed;
  st->deadline = std::min(ctx.deadline, Clock::now() + impl_->config.handshake_timeout);
  {
    std::lock_guard l(s->mu);
    if (s->closed) return Fail(ErrNoConnection, "no connection to peer " + id.String());
    if (s->next_id > UINT32_MAX - 2) return Fail(ErrPlain, "stream ids exhausted");
    st->id = s->next_id;
    s->next_id += 2;
    s->streams[st->id] = st;
  }
  auto stream = std::make_unique<Stream>(st);
  auto negotiate = [&]() -> Status {
    ELV_TRY(s->sendFrame(YamuxType::kWindowUpdate, kFlagSyn, st->id, 0));
    ELV_TRY(writeNegotiation(*st, {kMultistream, protocol}));
    ELV_ASSIGN(auto header, readNegotiation(*st));
    if (header != kMultistream) return Fail(ErrProtocol, "bad protocol negotiation");
    ELV_ASSIGN(auto answer, readNegotiation(*st));
    if (answer != protocol) return Fail(ErrProtocolNotSupported, "protocols not supported: [" + std::string(protocol) + "]");
    return Ok();
  };
  if (auto r = negotiate(); !r) {
    stream->Reset();
    return Fail(std::move(r).error());
  }
  stream->SetDeadline(Clock::now() + impl_->config.stream_deadline);
  return stream;
}

void Node::HandlePeerFound(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (peer == impl_->id) return;
  if (!impl_->config.found) return;
  std::string device = DeviceOf(peer);
  if (device.empty()) return;
  if (impl_->allowed(device)) impl_->config.found(device, addrs);
}

// ---- Stream ------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::StreamCore> core)
    : core_(std::move(core)), reader_([this](std::uint8_t* out, std::size_t n) { return core_->read(out, n); }) {}

Stream::~Stream() { Close(); }

Result<std::size_t> Stream::Read(std::uint8_t* out, std::size_t n) { return core_->read(out, n); }
Status Stream::Write(ByteView data) { return core_->write(data); }

Status Stream::Send(std::string_view json) {
  ELV_ASSIGN(auto framed, FrameMessage(json));
  return core_->write(framed);
}

Status Stream::Send(const strictjson::Value& value) {
  ELV_ASSIGN(auto json, strictjson::Marshal(value));
  return Send(json);
}

Result<std::string> Stream::RecvRaw() { return reader_.Next(); }

Status Stream::Recv(const std::function<Status(strictjson::Decoder&)>& read) {
  ELV_ASSIGN(auto json, reader_.Next());
  if (json.empty()) return Fail(ErrProtocol, "unexpected end of JSON input");
  strictjson::DecodeOptions opts;
  opts.reject_unknown = false;
  opts.null_as_absent = true;
  strictjson::Decoder d(json, opts);
  ELV_TRY(read(d));
  return d.End();
}

void Stream::Close() { core_->close(); }
void Stream::Reset() { core_->abort(); }
Bytes Stream::RemoteEd() const { return core_->remote_ed; }

void Stream::SetDeadline(Clock::time_point t) {
  std::lock_guard l(core_->mu);
  core_->deadline = t;
  core_->cv.notify_all();
}

}  // namespace elvarin::syncnet
