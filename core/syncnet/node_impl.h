// Inside the node: what its transports (TCP with Noise and yamux, and QUIC) share with the host
// that owns them. Not part of the package's interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncnet/multiaddr.h"
#include "core/syncnet/node.h"
#include "core/syncnet/noise.h"
#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {

using Clock = std::chrono::steady_clock;

class Portmap;
class MdnsService;

// Streams of the sync and pairing protocols that a peer may have open at once, over all its
// connections and either transport; one more is reset. js-libp2p lets a peer open up to 1000
// streams on a connection.
inline constexpr int kMaxInboundStreams = 1024;
// Room beside those for identify and ping, and for streams whose protocol is not chosen yet: a
// peer's connection monitor pings while its application holds every stream it may.
inline constexpr int kInboundStreamReserve = 64;
// Every stream a peer may have open at once on one connection: over TCP one more is reset, over
// QUIC it is the stream credit that we give. It is also the most handler threads that one peer's
// streams may hold at once, however many connections it keeps: a stream beyond is reset.
inline constexpr int kMaxInboundTotal = kMaxInboundStreams + kInboundStreamReserve;
// A handler thread that is done waits this long for the next stream before it ends; idle threads
// end one at a time, at most one every kHandlerRetireGap, so that a burst of streams that end
// together does not end as many threads at once.
inline constexpr std::chrono::milliseconds kHandlerIdle{10000};
inline constexpr std::chrono::milliseconds kHandlerRetireGap{20};
// Rounds of protocol negotiation (multistream-select) before a connection or stream gives up.
inline constexpr int kMaxNegotiationRounds = 8;
// A stream's receive window grows from its initial size up to this while its reader keeps up.
inline constexpr std::uint32_t kMaxStreamWindow = 16u << 20;

namespace detail {

// A growable byte buffer with a read position that never zero-fills what it makes room for.
class ByteBuf {
 public:
  std::uint8_t* data() { return p_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least n more bytes at tail(); the caller then calls commit with what it wrote.
  std::uint8_t* prepare(std::size_t n) {
    if (cap_ - end_ < n) {
      if (begin_ > 0 && cap_ - (end_ - begin_) >= n && begin_ >= (end_ - begin_)) {
        std::memmove(p_.get(), p_.get() + begin_, end_ - begin_);
      } else {
        std::size_t want = std::max(cap_ * 2, (end_ - begin_) + n);
        std::unique_ptr<std::uint8_t[]> q(new std::uint8_t[want]);
        if (end_ > begin_) std::memcpy(q.get(), p_.get() + begin_, end_ - begin_);
        p_ = std::move(q);
        cap_ = want;
      }
      end_ -= begin_;
      begin_ = 0;
    }
    return p_.get() + end_;
  }
  void commit(std::size_t n) { end_ += n; }
  void append(const std::uint8_t* d, std::size_t n) {
    std::memcpy(prepare(n), d, n);
    commit(n);
  }
  void clear() { begin_ = end_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> p_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// The state of one stream that its reader and writer share with the connection that feeds it.
// The receive side is common to both transports; sending is the transport's own.
class StreamCore {
 public:
  virtual ~StreamCore() = default;

  Bytes remote_ed;
  // A stream of the peer's that holds one of the peer's kMaxInboundStreams slots keeps it until
  // both the transport and its handler are done with the stream.
  std::shared_ptr<void> slot;

  std::mutex mu;
  std::condition_variable cv;
  ByteBuf buf;  // received, not yet read
  bool remote_fin = false;
  bool local_fin = false;
  bool reset = false;
  int waiting = 0;  // readers and writers waiting on cv
  Clock::time_point deadline = Clock::time_point::max();
  // A reader's buffer that arriving bytes go to directly (readFull), with what is still missing.
  std::uint8_t* direct = nullptr;
  std::size_t direct_got = 0, direct_left = 0;

  Result<std::size_t> read(std::uint8_t* out, std::size_t n);
  // Reads n bytes, fewer only when the stream ends first; the connection copies what arrives
  // straight into out, and the reader wakes once.
  Result<std::size_t> readFull(std::uint8_t* out, std::size_t n);
  Status readExact(std::uint8_t* out, std::size_t n);
  // Writes the bytes of a then b as one run.
  virtual Status write(ByteView a, ByteView b = {}) = 0;
  virtual void close() = 0;  // no more writes; the peer sees the end of the stream
  virtual void abort() = 0;  // both directions, at once

  // From the connection (any thread): received bytes, the peer's end, a reset.
  void deliver(const std::uint8_t* p, std::size_t n) {
    std::size_t direct_n = 0;
    {
      std::lock_guard l(mu);
      if (reset) return;
      if (direct_left > 0) {
        direct_n = std::min(n, direct_left);
        std::memcpy(direct + direct_got, p, direct_n);
        direct_got += direct_n;
        direct_left -= direct_n;
        if (direct_left == 0) cv.notify_all();
      }
      if (n > direct_n) {
        buf.append(p + direct_n, n - direct_n);
        if (waiting) cv.notify_all();
      }
    }
    if (direct_n) consumed(direct_n);
  }
  void deliverFin() {
    std::lock_guard l(mu);
    remote_fin = true;
    cv.notify_all();
  }
  void deliverReset() {
    std::lock_guard l(mu);
    reset = true;
    cv.notify_all();
  }

 protected:
  // Called after the reader took n bytes, without mu held: flow-control credit for the peer.
  virtual void consumed(std::size_t n) = 0;
};

// One secured, multiplexed connection to an authenticated peer.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  PeerId remote;
  Bytes remote_ed;
  std::string device;
  bool dialer = false;  // this node dialled it
  bool quic = false;
  Multiaddr local_addr, remote_addr;

  std::atomic<bool> goaway_sent{false};   // we asked the peer for no new streams
  std::atomic<bool> goaway_recv{false};   // the peer asked us for no new streams
  std::atomic<std::int64_t> goaway_at{0};  // steady ticks of our GoAway
  // Steady ticks since another connection to the peer was preferred to this one, 0 while it is
  // not a duplicate. A duplicate opens no streams of ours; it is closed once it has drained,
  // unless it has become the last live connection to the peer, which it then is again.
  std::atomic<std::int64_t> duplicate_at{0};
  std::atomic<bool> retiring{false};  // the duplicate is being closed
  std::atomic<int> streams_open{0};

  // A new outgoing stream, announced to the peer; the protocol is negotiated on it afterwards.
  virtual Result<std::shared_ptr<StreamCore>> openStream() = 0;
  // Asks the peer for no new streams; the streams that are open finish.
  virtual void goAway() = 0;
  // Ends the connection at once: every stream is reset.
  virtual void shutdown() = 0;
  virtual bool closed() const = 0;

  bool usable() const { return !closed() && !goaway_sent && !goaway_recv && duplicate_at == 0; }
};

}  // namespace detail

struct TcpListener;
struct QuicListener;
struct QuicTls;

// What one peer's streams hold at once, over all its connections: slots of kMaxInboundStreams,
// and handler threads (at most kMaxInboundTotal). Shared with the streams that hold them, which
// may outlive their connection.
struct PeerBudget {
  std::atomic<int> slots{0};
  std::atomic<int> handlers{0};
};

struct Node::Impl {
  Config config;
  PeerId id;
  X25519KeyPair noise_static;
  Bytes identity_payload;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  int threads = 0;  // connection and handler threads still running, idle ones included
  // For tests that play a peer whose stream reset over QUIC ends only its sending half
  // (RESET_STREAM without STOP_SENDING), as js-libp2p's does; otherwise a reset ends both.
  std::atomic<bool> reset_sending_only{false};

  // Threads that are done with their work and wait for more (mu), the last one to finish first.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> work;
    bool retire = false;
    Clock::time_point since;
  };
  std::vector<Idle*> idle;
  Clock::time_point last_retire;
  std::map<PeerId, std::weak_ptr<PeerBudget>> budgets;
  std::multimap<PeerId, std::shared_ptr<detail::Conn>> conns;
  std::map<PeerId, int> dialling;  // dials in progress per peer

  // Connections that have not finished their handshake, oldest first.
  struct Pending {
    std::uint64_t serial = 0;
    std::string source;  // remote address (an IPv6 address by its /64)
    Clock::time_point until;
    std::function<void()> abort;
    bool aborted = false;
  };
  std::vector<Pending> pending;
  std::uint64_t pending_serial = 0;

  // Transports, and the order of the listen list: (QUIC, index into tcp or quic).
  std::vector<std::unique_ptr<TcpListener>> tcp;
  std::vector<std::unique_ptr<QuicListener>> quic;
  std::vector<std::pair<bool, std::size_t>> listen_order;
  std::shared_ptr<QuicTls> quic_tls;
  std::thread watchdog;

  std::unique_ptr<MdnsService> mdns;
  std::unique_ptr<Portmap> portmap;

  ~Impl();

  bool allowed(const std::string& device) const {
    if (device.empty() || !config.allowed) return false;
    return config.allowed(device);
  }

  // Runs fn on a thread that Close waits for (an idle one, or a new one); false when the node is
  // closing.
  bool spawn(std::function<void()> fn);
  void worker(std::function<void()> fn);
  // Ends the idle thread that has waited longest once it has waited kHandlerIdle, at most one
  // every kHandlerRetireGap (or every idle thread, when the node closes); mu held.
  void retireIdle(Clock::time_point now);

  // The budget that the peer's streams share.
  std::shared_ptr<PeerBudget> budgetFor(const PeerId& peer);
  // Takes a slot of the peer's for its stream st; false when every one is taken.
  static bool takeSlot(const std::shared_ptr<PeerBudget>& b, detail::StreamCore& st);

  // The admission of an unauthenticated connection from a remote address: a serial number for
  // handshakeDone, or nothing when the address already has too many handshakes running. At the
  // overall limit the oldest handshake is dropped to make room.
  std::optional<std::uint64_t> admit(const std::string& source, std::function<void()> abort);
  void handshakeDone(std::uint64_t serial);
  // Unauthenticated inbound connections now running.
  int inboundPending() const;

  // A connection that passed the handshake and the gate: kept, or made a duplicate in favour of
  // another to the same peer. False when the node is closing (the caller ends the connection).
  // Writes nothing, so any connection's thread may call it.
  bool established(const std::shared_ptr<detail::Conn>& c);
  void ended(const detail::Conn* c);
  // When no live connection to the peer is left but a duplicate is, the duplicate that the rule
  // prefers is live again; mu held.
  void keepLast(const PeerId& peer);
  std::shared_ptr<detail::Conn> connFor(const PeerId& peer);
  bool dialInProgress(const PeerId& peer) const;

  // A stream the peer opened: negotiated and served on a thread of its own.
  void incoming(std::shared_ptr<detail::Conn> c, std::shared_ptr<detail::StreamCore> st);
  void serve(std::shared_ptr<detail::Conn> c, std::shared_ptr<detail::StreamCore> st,
             const std::shared_ptr<PeerBudget>& budget);

  Status dialTcp(const Context& ctx, const PeerId& peer, const Multiaddr& addr, bool simultaneous);
  Status dialQuic(const Context& ctx, const PeerId& peer, const Multiaddr& addr);

  void watch();
  std::vector<Multiaddr> listenAddrs(bool with_loopback) const;
  std::vector<Multiaddr> addrs(bool with_loopback) const;  // listen addresses and mapped ones
  std::vector<std::string> protocols() const;
  Bytes identifyFor(const detail::Conn& c) const;
};

// The node's inside, for the package's own tests.
struct NodeInternals {
  static Node::Impl& Of(Node& n) { return *n.impl_; }
};

// Steady-clock ticks, for atomics.
inline std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Source key for per-address limits: the address itself for IPv4, its /64 for IPv6.
std::string SourceKey(const std::string& ip_text);

}  // namespace elvarin::syncnet
