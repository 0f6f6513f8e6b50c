/*
 * Runs a peer-to-peer node: it listens on TCP and QUIC, dials peers, keeps at most one live
 * connection per peer where it can, and carries negotiated message streams over them. Start builds
 * the shared Impl, opens the listeners and then starts the watchdog. A connection passes through
 * admit, established and ended, and a stream the peer opens goes through incoming to serve on a
 * pooled worker thread. Impl's lock guards the connections, pending handshakes, idle workers and
 * closing flag, while a stream's own lock guards its buffer and deadline. Close sets the closing
 * flag first, lets running streams finish for a grace period, and frees the connections once the
 * worker count is zero.
 */
#include "core/syncnet/node.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <cstring>

#include "core/base/crypto.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncnet/identify.h"
#include "core/syncnet/mdns.h"
#include "core/syncnet/node_impl.h"
#include "core/syncnet/portmap.h"
#include "core/syncnet/quic.h"
#include "core/syncnet/tcp.h"
#include "core/syncnet/varint.h"

namespace elvarin::syncnet {

using namespace std::chrono_literals;
using detail::Conn;
using detail::StreamCore;

// The order matters: when listening on all four fails, Start retries with the first two entries
// alone, which must therefore stay the IPv4 ones. Port 0 lets the system choose a port.
const std::vector<std::string>& DefaultListen() {
  static const std::vector<std::string> kList = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/tcp/0",
                                                 "/ip6/::/udp/0/quic-v1"};
  return kList;
}

namespace {

// A draining connection whose peer never answers our GoAway is closed this long after it, once
// its streams are done; a duplicate drains this long before it is closed.
constexpr auto kGoAwayLinger = 2s;

}  // namespace

// Gives the text under which connections from one origin are counted together. Text that does not
// parse is its own key.
std::string SourceKey(const std::string& ip_text) {
  std::error_code ec;
  auto ip = asio::ip::make_address(ip_text, ec);
  if (ec) return ip_text;
  if (ip.is_v4()) return ip.to_string();
  auto v6 = ip.to_v6();
  // An IPv4 peer seen through an IPv6 socket gets the same key as one seen through an IPv4 socket.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto b = v6.to_bytes();
  // Bytes 8 to 15 are the host half of an IPv6 address. With them zeroed, two hosts that differ
  // only there share one key, so changing address inside a /64 gains no separate count.
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

// ---- stream reading --------------------------------------------------------------------------

namespace detail {

// Returns whatever is buffered, up to n bytes, and waits only when the buffer is empty. Buffered
// bytes are delivered even after a reset or past the deadline; the error comes once they are used
// up.
Result<std::size_t> StreamCore::read(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  {
    std::unique_lock l(mu);
    if (buf.empty() && !reset && !remote_fin) {
      ++waiting;
      bool ok = cv.wait_until(l, deadline, [&] { return reset || remote_fin || !buf.empty(); });
      --waiting;
      if (!ok) return Fail(ErrDeadline, "i/o deadline reached");
    }
    if (!buf.empty()) {
      got = std::min(n, buf.size());
      std::memcpy(out, buf.data(), got);
      buf.consume(got);
    } else if (reset) {
      return Fail(ErrStreamReset, "stream reset");
    }
  }
  // The credit is given after the lock's scope has ended; readFull likewise unlocks around this
  // call.
  if (got) consumed(got);
  return got;  // 0: the peer closed its side
}

// Fills out as far as the stream allows. A count below n means the stream ended early, by the
// peer's close or by a reset after some bytes; a reset before the first byte is an error. With n =
// 10 and 4 bytes buffered, those 4 are copied and credited, then direct_left asks for the other 6.
Result<std::size_t> StreamCore::readFull(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  std::unique_lock l(mu);
  for (;;) {
    // What is buffered first, credited to the peer before waiting for the rest.
    std::size_t from_buf = std::min(n - got, buf.size());
    if (from_buf) {
      std::memcpy(out + got, buf.data(), from_buf);
      buf.consume(from_buf);
      got += from_buf;
      l.unlock();
      consumed(from_buf);
      l.lock();
      // The lock was released for the credit, so more may have been buffered meanwhile; the buffer
      // is looked at again before waiting.
      continue;
    }
    if (got == n || reset || remote_fin) break;
    // Offers the caller's memory to the receiving side, so that the rest can arrive without
    // passing through the buffer. This happens only with the buffer empty, which keeps the bytes
    // in order.
    direct = out + got;
    direct_got = 0;
    direct_left = n - got;
    ++waiting;
    bool ok = cv.wait_until(l, deadline, [&] { return direct_left == 0 || reset || remote_fin; });
    --waiting;
    // What arrived counts even when the wait timed out. The offer is withdrawn under the same
    // lock, before any return, because out belongs to the caller and may be gone afterwards.
    got += direct_got;
    direct = nullptr;
    direct_left = direct_got = 0;
    if (!ok && got < n) return Fail(ErrDeadline, "i/o deadline reached");
  }
  if (got == 0 && reset) return Fail(ErrStreamReset, "stream reset");
  return got;
}

// All n bytes or an error. When it fails part way, the bytes already read are taken from the
// stream and not given back.
Status StreamCore::readExact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ELV_ASSIGN(auto r, read(out + got, n - got));
    // A zero from read means the peer closed its side; without this check the loop would spin.
    if (r == 0) return Fail(ErrUnexpectedEnd, "unexpected EOF");
    got += r;
  }
  return Ok();
}

}  // namespace detail

namespace {

// Joins the messages into one buffer, so that several of them leave in a single write.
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
    // The message is parsed from its start after each added byte: an error ends the negotiation,
    // an empty result means that more bytes are needed.
    ELV_ASSIGN(auto m, ParseMultistream(in));
    if (m) return m->text;
  }
}

}  // namespace

// ---- the host's bookkeeping ------------------------------------------------------------------

Node::Impl::~Impl() = default;

// Runs fn on a parked worker or on a new thread. False means the node is closing and fn will not
// run, so the caller has to undo whatever it reserved for it.
bool Node::Impl::spawn(std::function<void()> fn) {
  {
    std::lock_guard l(mu);
    if (closing) return false;
    if (!idle.empty()) {
      // The worker parked last is reused first. The front of the list is thus the one idle
      // longest, which is what retireIdle looks at.
      Idle* w = idle.back();
      idle.pop_back();
      w->work = std::move(fn);
      w->cv.notify_one();
      return true;
    }
    // Counted under the lock before the thread exists, so that Close cannot see zero while a
    // thread is about to start.
    ++threads;
  }
  std::thread([this, fn = std::move(fn)]() mutable { worker(std::move(fn)); }).detach();
  return true;
}

void Node::Impl::worker(std::function<void()> fn) {
  // Lives on this thread's stack while the idle list points to it, so the thread may leave only
  // after spawn or retireIdle has taken it off the list. Both notify with the lock held, which
  // keeps the object alive during the call.
  Idle self;
  for (;;) {
    fn();
    // What fn holds (connections and their sockets) goes first: once the count is down, Close
    // may free the I/O contexts those sockets belong to.
    fn = nullptr;
    std::unique_lock l(mu);
    if (closing) break;
    self.since = Clock::now();
    idle.push_back(&self);
    self.cv.wait(l, [&] { return self.work || self.retire; });
    if (!self.work) break;  // taken off the list by retireIdle
    fn = std::move(self.work);
    self.work = nullptr;
  }
  // Once the count is down Close may return and the process exit, and the crypto library's
  // clean-up at exit must not meet this thread still giving back its state.
  crypto::EndThread();
  std::lock_guard l(mu);
  --threads;
  cv.notify_all();
}

// Called with the lock held, by the watchdog and by Close. While closing it releases all parked
// workers at once; otherwise at most one per call, and no sooner than kHandlerRetireGap after the
// last.
void Node::Impl::retireIdle(Clock::time_point now) {
  if (closing) {
    for (Idle* w : idle) {
      w->retire = true;
      w->cv.notify_one();
    }
    idle.clear();
    return;
  }
  if (idle.empty() || now - idle.front()->since < kHandlerIdle || now - last_retire < kHandlerRetireGap) return;
  Idle* w = idle.front();
  idle.erase(idle.begin());
  w->retire = true;
  w->cv.notify_one();
  last_retire = now;
}

// Streams of one peer share a single budget, across all its connections. The map holds weak
// pointers, so a budget lives as long as some stream or handler holds it, and its counts start
// afresh after that.
std::shared_ptr<PeerBudget> Node::Impl::budgetFor(const PeerId& peer) {
  std::lock_guard l(mu);
  auto& weak = budgets[peer];
  auto b = weak.lock();
  if (!b) {
    b = std::make_shared<PeerBudget>();
    // The sweep below runs only when a budget is created: with 10 connections, once the map has
    // more than 74 entries. The new entry survives it because b still holds the object.
    weak = b;
    // Peers whose streams have all ended leave the map now and then.
    if (budgets.size() > 64 + conns.size()) std::erase_if(budgets, [](const auto& e) { return e.second.expired(); });
  }
  return b;
}

bool Node::Impl::takeSlot(const std::shared_ptr<PeerBudget>& b, StreamCore& st) {
  // fetch_add returns the count before the increment, so two streams racing for the last slot
  // cannot both get it; the one that finds the limit already reached takes its increment back.
  if (b->slots.fetch_add(1) >= kMaxInboundStreams) {
    --b->slots;
    return false;
  }
  // The pointer is null, yet shared_ptr still calls its deleter when the last copy goes. The slot
  // is thus returned with the stream on every path, and the captured budget stays alive until
  // then.
  st.slot = std::shared_ptr<void>(nullptr, [b](void*) { --b->slots; });
  return true;
}

// Registers a connection whose handshake is starting and returns the serial to hand to
// handshakeDone. Nothing is returned when the node is closing or the source has reached its own
// limit.
std::optional<std::uint64_t> Node::Impl::admit(const std::string& source, std::function<void()> abort) {
  std::function<void()> evict;
  std::uint64_t serial;
  {
    std::lock_guard l(mu);
    if (closing) return std::nullopt;
    int from_source = 0, inbound = 0;
    for (const auto& p : pending) {
      // An entry with an empty source does not count as inbound, and one already aborted no longer
      // uses up a place.
      if (p.aborted || p.source.empty()) continue;
      ++inbound;
      if (p.source == source) ++from_source;
    }
    // Checked before the total, so a source at its own limit is turned away without evicting
    // somebody else.
    if (from_source >= config.max_pending_per_address) return std::nullopt;
    if (inbound >= config.max_pending) {
      // The oldest unauthenticated connection makes room: a crowd of silent peers cannot keep a
      // real one out, since a real handshake finishes long before its turn comes.
      for (auto& p : pending)
        if (!p.aborted && !p.source.empty()) {
          // The entry stays in the list until handshakeDone removes it; the mark keeps it from
          // being counted or chosen again. Its abort function is copied because it runs after the
          // lock is released, when the entry may be gone.
          p.aborted = true;
          evict = p.abort;
          break;
        }
    }
    serial = ++pending_serial;
    pending.push_back(Pending{serial, source, Clock::now() + config.handshake_timeout, std::move(abort)});
  }
  if (evict) evict();
  return serial;
}

int Node::Impl::inboundPending() const {
  std::lock_guard l(mu);
  int n = 0;
  for (const auto& p : pending)
    if (!p.aborted && !p.source.empty()) ++n;
  return n;
}

void Node::Impl::handshakeDone(std::uint64_t serial) {
  std::lock_guard l(mu);
  std::erase_if(pending, [&](const Pending& p) { return p.serial == serial; });
  cv.notify_all();
}

namespace {

// Of two connections to one peer, the one that goes: both sides choose alike, so that exactly one
// stays. A connection is known by who dialled it: the one dialled by the smaller peer id stays;
// of two dialled by the same side, that side keeps the older one.
const Conn* loserOf(const PeerId& self, const Conn& older, const Conn& newer) {
  // Both ends work out the same dialler from opposite views. Take ids 3 and 7, with the older
  // connection dialled by 7 and the newer by 3: both nodes get d_old = 7 and d_new = 3, and both
  // drop the older.
  const PeerId& d_old = older.dialer ? self : older.remote;
  const PeerId& d_new = newer.dialer ? self : newer.remote;
  if (!(d_old == d_new)) return d_old < d_new ? &newer : &older;
  if (d_new == self) return &newer;
  return nullptr;  // the peer decides
}

}  // namespace

// Enters an authenticated connection in the table. On false it was not entered and the caller
// still has to dispose of it. A connection that loses is entered too, since it may be needed
// later.
bool Node::Impl::established(const std::shared_ptr<Conn>& c) {
  std::lock_guard l(mu);
  if (closing || c->closed()) return false;  // closed already: nothing to keep
  // A loser is not told at once: the peer may yet drop the connection that won (js-libp2p drops
  // its own dial when it already holds one from the address it dialled), and a GoAway could not
  // be taken back. It drains and is closed later, while another connection is still live.
  auto now = Ticks(Clock::now());
  auto [a, b] = conns.equal_range(c->remote);
  for (auto it = a; it != b; ++it) {
    if (!it->second->usable()) continue;
    const Conn* lose = loserOf(id, *it->second, *c);
    // duplicate_at is both flag and clock: 0 means live, anything else is the tick at which
    // draining began. When loserOf names no loser, neither is marked and both stay live.
    if (lose == it->second.get()) it->second->duplicate_at = now;
    if (lose == c.get()) c->duplicate_at = now;
  }
  conns.emplace(c->remote, c);
  cv.notify_all();
  return true;
}

void Node::Impl::ended(const Conn* c) {
  std::lock_guard l(mu);
  for (auto it = conns.begin(); it != conns.end(); ++it)
    if (it->second.get() == c) {
      // Copied before the erase, which destroys the key it comes from.
      PeerId peer = it->first;
      conns.erase(it);
      keepLast(peer);
      break;
    }
  cv.notify_all();
}

// Makes sure that a peer left with nothing but duplicates gets one of them back as its live
// connection. The caller holds the lock. Connections closed, retiring or already told to go away
// cannot be revived.
void Node::Impl::keepLast(const PeerId& peer) {
  Conn* keep = nullptr;
  auto [a, b] = conns.equal_range(peer);
  for (auto it = a; it != b; ++it) {
    Conn& c = *it->second;
    if (c.closed() || c.goaway_sent || c.goaway_recv || c.retiring) continue;
    if (c.duplicate_at == 0) return;  // a live connection remains
    // Pairwise choice by the same rule as in established: the candidate is replaced only when it
    // would lose against the next one.
    if (!keep || loserOf(id, *keep, c) == keep) keep = &c;
  }
  if (keep) {
    keep->duplicate_at = 0;
    cv.notify_all();
  }
}

std::shared_ptr<Conn> Node::Impl::connFor(const PeerId& peer) {
  std::lock_guard l(mu);
  // Twice at most: the connection that was kept may have closed a moment ago, before its thread
  // reported it ended, and a duplicate then serves again.
  for (int pass = 0; pass < 2; ++pass) {
    auto [a, b] = conns.equal_range(peer);
    for (auto it = a; it != b; ++it)
      if (it->second->usable()) return it->second;
    keepLast(peer);
  }
  return nullptr;
}

// Starts a handler for a stream the peer opened. The handlers count covers every such stream,
// identify and ping included, while the slots taken in serve cover sync and pair alone.
void Node::Impl::incoming(std::shared_ptr<Conn> c, std::shared_ptr<StreamCore> st) {
  auto budget = budgetFor(c->remote);
  if (budget->handlers.fetch_add(1) >= kMaxInboundTotal) {
    --budget->handlers;
    st->abort();
    return;
  }
  auto keep = st;
  if (!spawn([this, c, st, budget]() mutable {
        serve(std::move(c), std::move(st), budget);
        // Lowered after serve returns, and on the failure path below when the task never ran; each
        // successful increment is matched by exactly one of the two.
        --budget->handlers;
      })) {
    --budget->handlers;
    keep->abort();
  }
}

std::vector<std::string> Node::Impl::protocols() const {
  return {std::string(kSyncProtocol), std::string(kPairProtocol), std::string(kIdentifyProtocol),
          std::string(kPingProtocol)};
}

// Builds the identify reply: the encoded message preceded by its length as a varint. It tells the
// peer which address we see it at, when that is known.
Bytes Node::Impl::identifyFor(const Conn& c) const {
  IdentifyInfo info;
  info.protocol_version = kIdentifyProtocolVersion;
  info.agent_version = kUserAgent;
  info.public_key = MarshalEd25519PublicKey(config.identity.public_key);
  for (const auto& a : addrs(true)) info.listen_addrs.push_back(a.ToBytes());
  if (!c.remote_addr.Empty()) info.observed_addr = c.remote_addr.ToBytes();
  info.protocols = protocols();
  Bytes msg = EncodeIdentify(info);
  Bytes out;
  PutUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// Handles one incoming stream from negotiation to its end. The handshake timeout bounds the
// negotiation and the identify reply; ping and the application handlers then get the longer-lived
// stream deadline.
void Node::Impl::serve(std::shared_ptr<Conn> c, std::shared_ptr<StreamCore> st,
                       const std::shared_ptr<PeerBudget>& budget) {
  {
    std::lock_guard l(st->mu);
    st->deadline = Clock::now() + config.handshake_timeout;
  }
  auto known = protocols();
  auto negotiate = [&]() -> Result<std::string> {
    ELV_ASSIGN(auto header, readNegotiation(*st));
    if (header != kMultistream) return Fail(ErrProtocol, "bad protocol negotiation");
    ELV_TRY(writeNegotiation(*st, {kMultistream}));
    for (int round = 0; round < kMaxNegotiationRounds; ++round) {
      ELV_ASSIGN(auto proposal, readNegotiation(*st));
      if (std::find(known.begin(), known.end(), proposal) != known.end()) {
        // Identify and ping take no slot: they must get through while the peer holds every
        // stream of ours that it may.
        bool ours = proposal == kSyncProtocol || proposal == kPairProtocol;
        // The slot is taken before the proposal is echoed, so a peer over its limit does not see
        // the protocol accepted and then cut off.
        if (ours && !takeSlot(budget, *st)) return Fail(ErrStreamLimit, "too many streams from peer");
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
  // Permission is checked on each stream, after the protocol is agreed and before anything is
  // answered on it. A peer without a device name is refused like one that is not allowed.
  std::string device = DeviceOf(c->remote);
  if (device.empty() || !allowed(device)) {
    st->abort();
    return;
  }
  if (*proto == kIdentifyProtocol) {
    if (st->write(identifyFor(*c))) st->close();
    else st->abort();
    return;
  }
  if (*proto == kPingProtocol) {
    // Echoes each 32-byte ping until the peer closes its side.
    {
      std::lock_guard l(st->mu);
      // Set once for the whole ping stream, not renewed for each ping.
      st->deadline = Clock::now() + config.stream_deadline;
    }
    std::uint8_t ping[kPingSize];
    for (;;) {
      auto r = st->readExact(ping, sizeof ping);
      if (!r) {
        // The peer closing its side is the normal end and is answered with a close; a reset or an
        // expired deadline aborts the stream.
        if (Is(r.error(), ErrUnexpectedEnd)) st->close();
        else st->abort();
        return;
      }
      if (!st->write(ByteView(ping, sizeof ping))) {
        st->abort();
        return;
      }
    }
  }
  const auto& handler = *proto == kSyncProtocol ? config.handle_sync : config.handle_pair;
  if (!handler) {
    st->abort();
    return;
  }
  {
    std::lock_guard l(st->mu);
    st->deadline = Clock::now() + config.stream_deadline;
  }
  {
    // The handler borrows this object for the length of the call and must not keep a reference to
    // it.
    Stream stream(st);
    handler(device, stream);
  }  // closed here
}

// Ends handshakes past their deadline, stalled writes, and drained connections.
void Node::Impl::watch() {
  // The lock is held while a pass collects what has to be ended, and released while the collected
  // calls run. A pass comes about every 100 ms until the node closes.
  std::unique_lock l(mu);
  while (!closing) {
    cv.wait_for(l, 100ms, [&] { return closing; });
    auto now = Clock::now();
    std::vector<std::function<void()>> aborts;
    for (auto& p : pending)
      if (!p.aborted && now > p.until) {
        p.aborted = true;
        aborts.push_back(p.abort);
      }
    WatchTcpWrites(*this, Ticks(now));
    retireIdle(now);
    auto linger = std::chrono::duration_cast<Clock::duration>(kGoAwayLinger).count();
    std::vector<std::shared_ptr<Conn>> done, retire;
    for (auto& [peer, c] : conns) {
      if (c->closed()) continue;
      // A duplicate drains, unless it has been asked to go away meanwhile.
      if (c->duplicate_at.load() != 0 && !c->goaway_sent && !c->retiring) {
        // May clear duplicate_at when no live connection is left, which is why the flag is tested
        // again before retiring this one.
        keepLast(peer);
        if (c->duplicate_at.load() != 0 && c->streams_open.load() == 0 &&
            Ticks(now) - c->duplicate_at.load() > linger) {
          // Set before the task is queued, so the next pass does not queue the connection twice
          // and keepLast does not revive it.
          c->retiring = true;
          retire.push_back(c);
        }
        continue;
      }
      if (!c->goaway_sent || c->streams_open.load() > 0) continue;
      // Once our GoAway is sent and no streams are open, the peer's own GoAway lets the connection
      // end at once; without it, it ends after more than 2 seconds.
      if (c->goaway_recv || Ticks(now) - c->goaway_at.load() > linger) done.push_back(c);
    }
    // spawn takes this lock itself, so it has to be released before the calls below.
    l.unlock();
    for (auto& a : aborts) a();
    for (auto& c : done) c->shutdown();
    done.clear();
    // A drained duplicate beside a live connection: the GoAway may wait on the socket, so it
    // leaves from a task of its own. When the node is closing meanwhile, every connection ends.
    if (!retire.empty())
      (void)spawn([retire] {
        for (auto& c : retire) {
          c->goAway();
          c->shutdown();
        }
      });
    retire.clear();
    l.lock();
  }
}

namespace {

// Addresses of the local interfaces, loopback included. An empty list is returned when the system
// call fails.
std::vector<asio::ip::address> interfaceAddrs() {
  std::vector<asio::ip::address> local;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return local;
  for (auto* i = ifs; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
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
  return local;
}

}  // namespace

// Turns the bound sockets into addresses a peer could dial. A wildcard socket is expanded to the
// interface addresses of its own family: with loopback and one LAN address, an IPv4 wildcard gives
// two entries, or one when loopback is left out.
std::vector<Multiaddr> Node::Impl::listenAddrs(bool with_loopback) const {
  auto local = interfaceAddrs();
  std::vector<Multiaddr> out;
  auto add = [&](const asio::ip::address& a, bool udp, std::uint16_t port) {
    if (a.is_loopback() && !with_loopback) return;
    std::string text = (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + (udp ? "/udp/" : "/tcp/") +
                       std::to_string(port) + (udp ? "/quic-v1" : "");
    auto m = Multiaddr::Parse(text);
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(std::move(*m));
  };
  auto expand = [&](const asio::ip::address& bound, bool udp, std::uint16_t port) {
    if (!bound.is_unspecified()) return add(bound, udp, port);
    for (const auto& a : local)
      if (a.is_v4() == bound.is_v4()) add(a, udp, port);
  };
  // In the order of the listen list.
  for (auto [is_quic, i] : listen_order) {
    if (is_quic) {
      std::error_code ec;
      auto ip = asio::ip::make_address(quic[i]->ip, ec);
      if (!ec) expand(ip, true, quic[i]->port);
    } else {
      expand(tcp[i]->bound.address(), false, tcp[i]->bound.port());
    }
  }
  return out;
}

std::vector<Multiaddr> Node::Impl::addrs(bool with_loopback) const {
  auto out = listenAddrs(with_loopback);
  if (portmap)
    for (const auto& m : portmap->Mapped())
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  return out;
}

// ---- public operations -----------------------------------------------------------------------

namespace {

// Prepares keys and opens the listeners, but starts none of them. The first address that fails to
// parse or listen fails the whole attempt. config is left intact because Start may call again.
Result<std::shared_ptr<Node::Impl>> startWith(Config& config, const std::vector<std::string>& listen) {
  auto impl = std::make_shared<Node::Impl>();
  ELV_ASSIGN(impl->id, PeerID(config.identity.public_key));
  ELV_ASSIGN(impl->noise_static, X25519Generate());
  // Ties the newly generated noise key to the node's lasting identity.
  ELV_ASSIGN(impl->identity_payload, MakeIdentityPayload(config.identity.secret.span(), config.identity.public_key,
                                                         impl->noise_static.public_key));
  for (const auto& text : listen) {
    ELV_ASSIGN(auto m, Multiaddr::Parse(text));
    if (m.Has(Proto::kUdp)) {
      if (!impl->quic_tls) {
        // Created for the first UDP address and shared by the later ones; a TCP-only node has
        // none.
        ELV_ASSIGN(impl->quic_tls, MakeQuicTls(config.identity));
      }
      ELV_ASSIGN(auto q, ListenQuic(m, text));
      // The index is read before the push, so it is that of the element about to be added.
      impl->listen_order.emplace_back(true, impl->quic.size());
      impl->quic.push_back(std::move(q));
      continue;
    }
    ELV_ASSIGN(auto t, ListenTcp(m, text));
    impl->listen_order.emplace_back(false, impl->tcp.size());
    impl->tcp.push_back(std::move(t));
  }
  if (impl->tcp.empty() && impl->quic.empty()) return Fail(ErrListen, "no listen address with a supported transport");
  return impl;
}

}  // namespace

Result<std::unique_ptr<Node>> Node::Start(Config config) {
  // Without a policy from the caller, no device is allowed.
  if (!config.allowed) config.allowed = [](const std::string&) { return false; };
  bool defaults = config.listen.empty();
  std::vector<std::string> listen = defaults ? DefaultListen() : config.listen;
  auto impl = startWith(config, listen);
  // The retry covers a host where IPv6 is unavailable. A list given by the caller is not cut down:
  // its failure is returned.
  if (!impl && defaults) {
    listen.assign(DefaultListen().begin(), DefaultListen().begin() + 2);
    impl = startWith(config, listen);
  }
  if (!impl) return Fail(std::move(impl).error());
  auto& n = **impl;
  // Moved in before the listeners and the watchdog start, since their threads read the
  // configuration through the node.
  n.config = std::move(config);
  n.config.listen = listen;
  for (auto& t : n.tcp) StartTcp(n, *t);
  for (auto& q : n.quic) StartQuic(n, *q);
  n.watchdog = std::thread([&n] { n.watch(); });
  auto node = std::unique_ptr<Node>(new Node(std::move(*impl)));
  if (n.config.nat) n.portmap = Portmap::Start(n.config.portmap, n.listenAddrs(true));
  if (n.config.mdns) {
    // The callbacks hold a bare pointer to the node. This holds because the destructor runs Close,
    // which stops mdns before anything else is torn down.
    auto* raw = node.get();
    auto svc = MdnsService::Start(n.config.mdns_options, n.id,
                                  [raw] {
                                    std::vector<Multiaddr> out;
                                    for (auto& a : raw->impl_->addrs(false))
                                      if (a.FirstName() == "ip4" || a.FirstName() == "ip6") out.push_back(a);
                                    return out;
                                  },
                                  [raw](const PeerId& p, const std::vector<Multiaddr>& a) { raw->HandlePeerFound(p, a); });
    if (svc) n.mdns = std::move(*svc);  // else the node runs without local discovery
  }
  return node;
}

Node::~Node() { (void)Close(); }

// The order of the steps matters: stop new work, ask peers to finish, end what is left, join the
// I/O, then free. A second call returns Ok at once, without waiting for the first.
Status Node::Close() {
  auto& n = *impl_;
  {
    std::lock_guard l(n.mu);
    if (n.closing) return Ok();
    n.closing = true;
    n.cv.notify_all();
  }
  if (n.mdns) n.mdns->Stop();
  if (n.portmap) n.portmap->Stop();  // removes the mappings
  for (auto& t : n.tcp) StopTcp(*t);
  for (auto& q : n.quic) StopQuic(*q);
  // From here on nobody else calls retireIdle, so the loop below does it.
  if (n.watchdog.joinable()) n.watchdog.join();

  // Graceful first: every peer is asked for no new streams, and streams that run may finish.
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(n.mu);
    for (auto& [peer, c] : n.conns) all.push_back(c);
  }
  // Called on copies, outside the lock, because sending a GoAway may wait on the socket.
  for (auto& c : all) c->goAway();
  auto until = Clock::now() + n.config.close_grace;
  {
    std::unique_lock l(n.mu);
    // Ends early when no open connection has streams left; close_grace is the upper bound.
    n.cv.wait_until(l, until, [&] {
      for (auto& [peer, c] : n.conns)
        if (c->streams_open.load() > 0 && !c->closed()) return false;
      return true;
    });
  }
  all.clear();
  {
    // Then everything ends; connections still being set up fail, handlers see their streams reset.
    std::unique_lock l(n.mu);
    // Repeated every 20 ms or sooner until the last worker has left, so shutdown and abort must
    // tolerate being called again on the same object.
    while (n.threads > 0) {
      n.retireIdle(Clock::now());
      for (auto& [peer, c] : n.conns) c->shutdown();
      for (auto& p : n.pending) p.abort();
      n.cv.wait_for(l, 20ms);
    }
  }
  // Joined after the workers are gone, as what they held may belong to these I/O contexts.
  for (auto& t : n.tcp) JoinTcp(*t);
  for (auto& q : n.quic) JoinQuic(*q);
  {
    std::lock_guard l(n.mu);
    n.conns.clear();
    n.pending.clear();
  }
  n.mdns.reset();
  n.portmap.reset();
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

// Combines the IP address a peer saw us at with the ports we listen on. It assumes that the
// outside port equals the local one, hence a guess. Text that is not an IP address gives an empty
// list.
std::vector<std::string> GuessPublicFrom(std::string_view observed, const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  std::error_code ec;
  auto ip = asio::ip::make_address(std::string(observed), ec);
  if (ec) return out;
  // An IPv4-mapped address is treated as IPv4 and written in its IPv4 form, so it is paired with
  // the IPv4 listeners.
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
        // A UDP port is of use only with QUIC on top.
        if (!a.Has(Proto::kQuicV1)) continue;
        g += "/quic-v1";
      }
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
  }
  return out;
}

std::vector<std::string> Node::GuessPublic(std::string_view observed_ip) const {
  return GuessPublicFrom(observed_ip, impl_->listenAddrs(true));
}

bool Node::Connected(ByteView key) const {
  auto id = PeerID(key);
  if (!id) return false;
  // connFor may turn a draining duplicate back into the live connection, so this query can change
  // state.
  return impl_->connFor(*id) != nullptr;
}

// Counts all connections not yet closed, draining duplicates included, so it can exceed 1 while
// Connected reports a single peer.
int Node::Connections(ByteView key) const {
  auto id = PeerID(key);
  if (!id) return 0;
  std::lock_guard l(impl_->mu);
  auto [a, b] = impl_->conns.equal_range(*id);
  int n = 0;
  for (auto it = a; it != b; ++it) n += it->second->closed() ? 0 : 1;
  return n;
}

// Returns Ok at once when a connection exists. Addresses that do not parse are skipped; if none is
// left, dialAll reports that there are no addresses.
Status Node::Connect(const Context& ctx, ByteView key, const std::vector<std::string>& texts, bool knock) {
  ELV_ASSIGN(auto id, PeerID(key));
  if (impl_->connFor(id)) return Ok();
  std::vector<Multiaddr> addrs;
  for (const auto& t : texts)
    if (auto m = Multiaddr::Parse(t)) addrs.push_back(std::move(*m));
  // A knock: the peer dials us at the same moment; the dials leave from the listening port and
  // offer the simultaneous-connect extension. Relays are never used.
  return dialAll(ctx, id, addrs, knock);
}

Status Node::ConnectAddrs(const Context& ctx, ByteView key, const std::vector<Multiaddr>& addrs) {
  ELV_ASSIGN(auto id, PeerID(key));
  return dialAll(ctx, id, addrs, false);
}

// Tries the addresses one after another until one connects. When all fail, the error returned is
// that of the last one tried.
Status Node::dialAll(const Context& ctx, const PeerId& id, const std::vector<Multiaddr>& addrs, bool simultaneous) {
  auto& n = *impl_;
  if (n.connFor(id)) return Ok();
  if (id == n.id) return Fail(ErrDial, "dial to self attempted");
  if (addrs.empty()) return Fail(ErrDial, "no addresses");
  {
    // One dial per peer at a time: a second caller waits for the first and uses its connection.
    std::unique_lock l(n.mu);
    n.cv.wait_until(l, ctx.deadline, [&] { return n.closing || n.dialling[id] == 0 || ctx.stop.stop_requested(); });
    ++n.dialling[id];
  }
  // Has to run on every path after the count was raised, otherwise later callers for this peer
  // would wait until their own deadline.
  auto done = [&] {
    std::lock_guard l(n.mu);
    if (--n.dialling[id] == 0) n.dialling.erase(id);
    n.cv.notify_all();
  };
  // Looked up again because the caller waited for may have connected in the meantime.
  if (n.connFor(id)) {
    done();
    return Ok();
  }
  Error last(ErrDial, "no good addresses");
  bool ok = false;
  for (const auto& a : addrs) {
    auto r = IsQuicAddr(a) ? n.dialQuic(ctx, id, a) : n.dialTcp(ctx, id, a, simultaneous);
    if (r) {
      ok = true;
      break;
    }
    last = std::move(r).error();
    // The peer may have reached us meanwhile.
    if (n.connFor(id)) {
      ok = true;
      break;
    }
    // These ends do not depend on the address, so trying the next one would be pointless.
    if (Is(last, ErrGated) || Is(last, ErrNodeClosed) || ctx.stop.stop_requested() || Clock::now() >= ctx.deadline)
      break;
  }
  done();
  if (ok || n.connFor(id)) return Ok();
  return Fail(std::move(last));
}

// Opens a stream on an existing connection and agrees on the protocol; it does not dial.
Result<std::unique_ptr<Stream>> Node::Open(const Context& ctx, ByteView key, std::string_view protocol) {
  ELV_ASSIGN(auto id, PeerID(key));
  auto c = impl_->connFor(id);
  if (!c) return Fail(ErrNoConnection, "no connection to peer " + id.String());
  ELV_ASSIGN(auto st, c->openStream());
  {
    std::lock_guard l(st->mu);
    // Negotiation is bound by the caller's deadline or the handshake timeout, whichever is sooner.
    // Once it succeeds, stream_deadline replaces both.
    st->deadline = std::min(ctx.deadline, Clock::now() + impl_->config.handshake_timeout);
  }
  auto stream = std::make_unique<Stream>(st);
  auto negotiate = [&]() -> Status {
    // Header and proposal leave together, before the peer's header has arrived, which saves a
    // round trip. Both answers are then read in the order sent.
    ELV_TRY(writeNegotiation(*st, {kMultistream, protocol}));
    ELV_ASSIGN(auto header, readNegotiation(*st));
    if (header != kMultistream) return Fail(ErrProtocol, "bad protocol negotiation");
    ELV_ASSIGN(auto answer, readNegotiation(*st));
    if (answer != protocol)
      return Fail(ErrProtocolNotSupported, "protocols not supported: [" + std::string(protocol) + "]");
    return Ok();
  };
  if (auto r = negotiate(); !r) {
    stream->Reset();
    return Fail(std::move(r).error());
  }
  stream->SetDeadline(Clock::now() + impl_->config.stream_deadline);
  return stream;
}

// Passes a discovered peer to the found callback, leaving out ourselves, peers without a device
// name and devices not allowed. It does not connect by itself.
void Node::HandlePeerFound(const PeerId& peer, const std::vector<Multiaddr>& addrs) {
  if (peer == impl_->id) return;
  if (!impl_->config.found) return;
  std::string device = DeviceOf(peer);
  if (device.empty()) return;
  if (impl_->allowed(device)) impl_->config.found(device, addrs);
}

// ---- Stream ------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::StreamCore> core)
    : core_(std::move(core)),
      reader_([this](std::uint8_t* out, std::size_t n) { return core_->read(out, n); },
              [this](std::uint8_t* out, std::size_t n) { return core_->readFull(out, n); }) {}

Stream::~Stream() { Close(); }

Result<std::size_t> Stream::Read(std::uint8_t* out, std::size_t n) { return core_->read(out, n); }
Status Stream::Write(ByteView data) { return core_->write(data); }

// Sends one message as a 4-byte big-endian length followed by the text. For 300 bytes the prefix
// is 0, 0, 1, 44, since 300 = 1 * 256 + 44. A message over kMaxMessage is refused before anything
// is written.
Status Stream::Send(std::string_view json) {
  if (json.size() > kMaxMessage)
    return Fail(ErrTooLarge, "message too large (" + std::to_string(json.size()) + " bytes)");
  std::uint32_t n = static_cast<std::uint32_t>(json.size());
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  return core_->write(ByteView(len, 4), AsBytes(json));
}

Status Stream::Send(const strictjson::Value& value) {
  ELV_ASSIGN(auto json, strictjson::Marshal(value));
  return Send(json);
}

Result<std::string> Stream::RecvRaw() { return reader_.Next(); }

// Reads one message and hands a decoder to the callback. Unknown fields are accepted and null
// counts as absent, so a peer may send fields this node does not know. An empty message is an
// error.
Status Stream::Recv(const std::function<Status(strictjson::Decoder&)>& read) {
  ELV_ASSIGN(auto json, reader_.Next());
  if (json.empty()) return Fail(ErrProtocol, "unexpected end of JSON input");
  strictjson::DecodeOptions opts;
  opts.reject_unknown = false;
  opts.null_as_absent = true;
  strictjson::Decoder d(json, opts);
  ELV_TRY(read(d));
  // Checked after the callback has read its value, so that its result also decides whether the
  // message is accepted.
  return d.End();
}

void Stream::Close() { core_->close(); }
void Stream::Reset() { core_->abort(); }
Bytes Stream::RemoteEd() const { return core_->remote_ed; }

void Stream::SetDeadline(Clock::time_point t) {
  std::lock_guard l(core_->mu);
  core_->deadline = t;
  // Wakes readers already waiting, so that they go on with the new deadline; otherwise a nearer
  // one would go unnoticed until the old one passed.
  core_->cv.notify_all();
}

}  // namespace elvarin::syncnet
