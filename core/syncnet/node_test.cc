#include "core/syncnet/node.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "core/internal/strictjson/decoder.h"
#include "core/syncnet/identify.h"
#include "core/syncnet/node_impl.h"

namespace elvarin::syncnet {
namespace {

using namespace std::chrono_literals;

// A set of allowed devices that the test may change while nodes run.
struct Allow {
  std::mutex mu;
  std::set<std::string> ids;
  void Add(const std::string& id) {
    std::lock_guard l(mu);
    ids.insert(id);
  }
  void Clear() {
    std::lock_guard l(mu);
    ids.clear();
  }
  std::function<bool(const std::string&)> Fn() {
    return [this](const std::string& id) {
      std::lock_guard l(mu);
      return ids.count(id) > 0;
    };
  }
};

struct Peer {
  crypto::Ed25519KeyPair key;
  std::string device;
  Allow allow;
  std::unique_ptr<Node> node;
  std::atomic<int> handled{0};

  Bytes Pub() const { return key.public_key; }
  std::vector<std::string> Loopback() const {
    std::vector<std::string> out;
    for (const auto& a : node->AllAddrs())
      if (a.starts_with("/ip4/127.")) out.push_back(a);
    return out;
  }
};

// The listen address of the peers a test makes: TCP unless a transport test says otherwise.
const char* g_listen = "/ip4/127.0.0.1/tcp/0";

Config BaseConfig(Peer& p) {
  Config c;
  c.identity.public_key = p.key.public_key;
  c.identity.secret = p.key.secret.Copy();
  c.listen = {g_listen};
  c.allowed = p.allow.Fn();
  c.handshake_timeout = 2s;
  c.dial_timeout = 2s;
  c.stream_deadline = 10s;
  return c;
}

// Echo handlers: the sync handler answers each message {"n":k} with {"n":k+1,"proto":"sync"}.
void Echo(Peer& p, const char* proto, const std::string&, Stream& s) {
  ++p.handled;
  for (;;) {
    std::uint64_t n = 0;
    auto r = s.Recv([&](strictjson::Decoder& d) {
      return d.Object([&](std::string_view name) -> Status {
        if (name == "n") return d.Uint(n);
        return d.Unknown(name);
      });
    });
    if (!r) return;
    std::string reply = "{\"n\":" + std::to_string(n + 1) + ",\"proto\":\"" + proto + "\"}";
    if (!s.Send(reply)) return;
  }
}

std::unique_ptr<Peer> MakePeer(std::function<void(Config&)> tweak = {}) {
  auto p = std::make_unique<Peer>();
  p->key = crypto::Ed25519Generate().value();
  p->device = DeviceIDOfKey(p->key.public_key);
  Config c = BaseConfig(*p);
  Peer* raw = p.get();
  c.handle_sync = [raw](const std::string& id, Stream& s) { Echo(*raw, "sync", id, s); };
  c.handle_pair = [raw](const std::string& id, Stream& s) { Echo(*raw, "pair", id, s); };
  if (tweak) tweak(c);
  auto n = Node::Start(std::move(c));
  EXPECT_TRUE(n) << n.error().message();
  if (n) p->node = std::move(*n);
  return p;
}

Context Soon() { return Context::WithTimeout(5s); }

// Two peers that allow each other, a connected to b (made with b_tweak).
struct Connected {
  std::unique_ptr<Peer> a, b;
};

Connected ConnectedPair(std::function<void(Config&)> b_tweak = {}) {
  Connected p;
  p.b = MakePeer(std::move(b_tweak));
  p.a = MakePeer();
  p.a->allow.Add(p.b->device);
  p.b->allow.Add(p.a->device);
  auto r = p.a->node->Connect(Soon(), p.b->Pub(), p.b->Loopback(), false);
  EXPECT_TRUE(r) << r.error().message();
  return p;
}

std::uint64_t ReadN(Stream& s, std::string* proto = nullptr) {
  std::uint64_t n = 0;
  auto r = s.Recv([&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view name) -> Status {
      if (name == "n") return d.Uint(n);
      if (name == "proto" && proto) return d.String(*proto);
      return d.Unknown(name);
    });
  });
  EXPECT_TRUE(r) << r.error().message();
  return n;
}

// Tests that run over each transport.
class TransportTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { g_listen = GetParam(); }
  void TearDown() override { g_listen = "/ip4/127.0.0.1/tcp/0"; }
};

INSTANTIATE_TEST_SUITE_P(Node, TransportTest, ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Tcp" : "Quic"); });

TEST_P(TransportTest, TwoNodesExchangeMessagesOnBothProtocols) {
  auto a = MakePeer();
  auto b = MakePeer();
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  EXPECT_EQ(a->node->ID(), PeerID(a->Pub()).value());
  ASSERT_FALSE(b->Loopback().empty());
  for (const auto& addr : b->node->Addrs()) EXPECT_FALSE(Multiaddr::Parse(addr)->IsLoopback()) << addr;

  auto c = a->node->Connect(Soon(), b->Pub(), b->Loopback(), false);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(a->node->Connected(b->Pub()));
  // Already connected: no addresses needed.
  EXPECT_TRUE(a->node->Connect(Soon(), b->Pub(), {}, false));

  auto sync = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_TRUE(sync) << sync.error().message();
  auto pair = a->node->Open(Soon(), b->Pub(), kPairProtocol);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ((*sync)->RemoteEd(), b->Pub());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*sync)->Send("{\"n\":" + std::to_string(i * 10) + ",\"extra\":[1,2]}"));
    ASSERT_TRUE((*pair)->Send("{\"n\":" + std::to_string(i) + "}"));
    std::string proto;
    EXPECT_EQ(ReadN(**sync, &proto), static_cast<std::uint64_t>(i * 10 + 1));
    EXPECT_EQ(proto, "sync");
    EXPECT_EQ(ReadN(**pair, &proto), static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(proto, "pair");
  }
  // A message far larger than the flow-control window and the secure channel's frames.
  std::string big = "{\"n\":5,\"pad\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  ASSERT_TRUE((*sync)->Send(big));
  EXPECT_EQ(ReadN(**sync), 6u);

  // The other direction over the same connection.
  EXPECT_TRUE(b->node->Connected(a->Pub()));
  auto back = b->node->Open(Soon(), a->Pub(), kSyncProtocol);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE((*back)->Send("{\"n\":41}"));
  EXPECT_EQ(ReadN(**back), 42u);

  (*sync)->Close();
  auto after = (*sync)->RecvRaw();
  ASSERT_FALSE(after);  // the handler returned and closed its side
  EXPECT_TRUE(Is(after.error(), ErrEndOfStream));
  EXPECT_TRUE(a->node->Close());
  EXPECT_TRUE(b->node->Close());
}

TEST_P(TransportTest, UnknownProtocolIsRefused) {
  auto [a, b] = ConnectedPair();
  ASSERT_TRUE(a->node->Connected(b->Pub()));
  auto s = a->node->Open(Soon(), b->Pub(), "/elvarin/other/1.0.0");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrProtocolNotSupported)) << s.error().message();
  // The connection still serves.
  auto ok = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_TRUE(ok);
  ASSERT_TRUE((*ok)->Send("{\"n\":1}"));
  EXPECT_EQ(ReadN(**ok), 2u);
}

TEST_P(TransportTest, GateRefusesUnknownPeers) {
  struct Case {
    const char* name;
    bool a_allows_b;
    bool b_allows_a;
    bool b_has_allowed;  // false: no Allowed function at all
  } cases[] = {
      {"listener knows nobody", true, false, true},
      {"listener without an Allowed function", true, false, false},
      {"dialler refuses the listener", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MakePeer([&](Config& cfg) {
      if (!c.b_has_allowed) cfg.allowed = nullptr;
    });
    auto a = MakePeer();
    if (c.a_allows_b) a->allow.Add(b->device);
    if (c.b_allows_a) b->allow.Add(a->device);
    auto r = a->node->Connect(Soon(), b->Pub(), b->Loopback(), false);
    EXPECT_FALSE(r);
    if (!c.a_allows_b && !r) {
      EXPECT_TRUE(Is(r.error(), ErrGated)) << r.error().message();
    }
    EXPECT_FALSE(a->node->Connected(b->Pub()));
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrNoConnection));
    EXPECT_EQ(b->handled.load(), 0);
  }
}

TEST_P(TransportTest, StreamFromADeviceNoLongerAllowedIsReset) {
  auto [a, b] = ConnectedPair();
  ASSERT_TRUE(a->node->Connected(b->Pub()));
  b->allow.Clear();
  auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  if (s) {
    (void)(*s)->Send("{\"n\":1}");
    auto r = (*s)->RecvRaw();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrStreamReset)) << r.error().message();
  }
  EXPECT_EQ(b->handled.load(), 0);
}

TEST_P(TransportTest, OpenWithoutConnectionDoesNotDial) {
  auto a = MakePeer();
  auto b = MakePeer();
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNoConnection));
  EXPECT_FALSE(a->node->Connected(b->Pub()));
  EXPECT_FALSE(b->node->Connected(a->Pub()));
}

TEST_P(TransportTest, ConnectErrors) {
  auto a = MakePeer();
  auto b = MakePeer();
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  // Only unparsable addresses: the dial is still asked for, with no addresses.
  auto r = a->node->Connect(Soon(), b->Pub(), {"nonsense", "/ip4/1.2.3"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no addresses");
  EXPECT_FALSE(a->node->Connect(Soon(), Bytes(31, 1), b->Loopback(), false));
  EXPECT_FALSE(a->node->Connected(Bytes(5, 1)));
  // The right address but another key: the peer id check of the handshake fails.
  auto c = MakePeer();
  a->allow.Add(c->device);
  auto wrong = a->node->Connect(Soon(), c->Pub(), b->Loopback(), false);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(a->node->Connected(c->Pub()));
  // A closed port.
  auto d = MakePeer();
  std::string addr = d->Loopback().at(0);
  ASSERT_TRUE(d->node->Close());
  EXPECT_FALSE(a->node->Connect(Soon(), d->Pub(), {addr}, false));
}

TEST(NodeTest, StartWithACallersListThatFails) {
  auto a = MakePeer();
  std::string taken = a->Loopback().at(0);
  auto key = crypto::Ed25519Generate().value();
  for (std::vector<std::string> listen : {std::vector<std::string>{taken}, {"/ip4/127.0.0.1/tcp/0", "/ip4/bad"},
                                          {"/dns4/localhost/tcp/0"}}) {
    Config c;
    c.identity.public_key = key.public_key;
    c.identity.secret = key.secret.Copy();
    c.listen = listen;
    EXPECT_FALSE(Node::Start(std::move(c))) << listen[0];
  }
}

TEST_P(TransportTest, SilentStreamHitsItsDeadline) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto b = MakePeer([&](Config& c) {
    c.handle_sync = [released](const std::string&, Stream&) { released.wait_for(5s); };
  });
  auto a = MakePeer([](Config& c) { c.stream_deadline = 300ms; });
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  ASSERT_TRUE(a->node->Connect(Soon(), b->Pub(), b->Loopback(), false));
  auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_TRUE(s);
  auto r = (*s)->RecvRaw();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadline));
  release.set_value();
}

TEST_P(TransportTest, MessageErrorsOnAStream) {
  auto [a, b] = ConnectedPair([](Config& c) {
    // The handler writes raw bytes that the test asks for, then closes.
    c.handle_sync = [](const std::string&, Stream& s) {
      auto req = s.RecvRaw();
      if (!req || req->size() < 2) return;
      auto bytes = HexDecode(std::string_view(*req).substr(1, req->size() - 2));
      if (bytes) (void)s.Write(*bytes);
    };
  });
  ASSERT_TRUE(a->node->Connected(b->Pub()));
  struct Case {
    const char* raw;  // what the peer writes
    const ErrorKind* kind;
  } cases[] = {
      {"000000", &ErrUnexpectedEnd},                  // 3 bytes, then the end
      {"00000000", &ErrProtocol},                     // an empty message
      {"04000001", &ErrTooLarge},                     // refused from the length alone
      {"000000097b2261223a317d7d7d", nullptr},        // trailing content after the object
      {"0000000f7b2261223a312c2261223a327d", nullptr}, // a member named twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Send(std::string("\"") + c.raw + "\""));
    auto r = (*s)->Recv([](strictjson::Decoder& d) {
      return d.Object([&](std::string_view name) { return d.Unknown(name); });
    });
    ASSERT_FALSE(r);
    if (c.kind) {
      EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().message();
    }
  }
}

// A raw TCP client for malformed handshakes.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  explicit RawClient(const std::string& addr) {
    auto m = Multiaddr::Parse(addr).value();
    asio::ip::tcp::endpoint ep(asio::ip::make_address(*m.ValueText(Proto::kIp4)), *m.Port(Proto::kTcp));
    sock.connect(ep);
  }
  void Send(ByteView b) { asio::write(sock, asio::buffer(b.data(), b.size())); }
  // Everything the node writes until it closes the connection.
  Bytes Drain() {
    Bytes out;
    std::uint8_t buf[4096];
    std::error_code ec;
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

TEST(NodeTest, MalformedHandshakesAreRefused) {
  auto b = MakePeer([](Config& c) { c.handshake_timeout = 500ms; });
  std::string addr = b->Loopback().at(0);
  auto ms = [](std::initializer_list<std::string_view> texts) {
    Bytes out;
    for (auto t : texts) {
      Bytes m = EncodeMultistream(t);
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  };
  Bytes header = ms({kMultistream});
  struct Case {
    const char* name;
    Bytes send;
    Bytes expect_prefix;
  } cases[] = {
      {"garbage", [] { auto v = AsBytes("GET / HTTP/1.1\r\n\r\n"); return Bytes(v.begin(), v.end()); }(), {}},
      {"wrong protocol then close", ms({kMultistream, "/tls/1.0.0"}), ms({kMultistream, kNotAvailable})},
      {"bad noise frame", [&] {
         Bytes b = ms({kMultistream, kNoiseProtocol});
         b.insert(b.end(), {0x00, 0x05, 1, 2, 3, 4, 5});
         return b;
       }(), ms({kMultistream, kNoiseProtocol})},
      {"silent after the header", header, header},
      {"oversized negotiation message", Bytes{0xff, 0xff, 0x03}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(addr);
    cl.Send(c.send);
    if (std::string_view(c.name) == "wrong protocol then close") cl.sock.shutdown(asio::socket_base::shutdown_send);
    Bytes got = cl.Drain();  // ends because the node closes the connection
    ASSERT_GE(got.size(), c.expect_prefix.size());
    EXPECT_TRUE(std::equal(c.expect_prefix.begin(), c.expect_prefix.end(), got.begin()));
  }
  // The node still serves well-formed peers.
  auto a = MakePeer();
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  EXPECT_TRUE(a->node->Connect(Soon(), b->Pub(), {addr}, false));
}

TEST(NodeTest, PeersFoundLocallyAreReportedOnlyWhenAllowed) {
  std::mutex mu;
  std::vector<std::string> found;
  auto a = MakePeer([&](Config& c) {
    c.found = [&](const std::string& id, const std::vector<Multiaddr>&) {
      std::lock_guard l(mu);
      found.push_back(id);
    };
  });
  auto known = crypto::Ed25519Generate().value();
  auto stranger = crypto::Ed25519Generate().value();
  a->allow.Add(DeviceIDOfKey(known.public_key));
  auto addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001").value();
  a->node->HandlePeerFound(a->node->ID(), {addr});
  a->node->HandlePeerFound(PeerID(stranger.public_key).value(), {addr});
  a->node->HandlePeerFound(PeerID(known.public_key).value(), {addr});
  Bytes sha(34, 1);
  sha[0] = 0x12;
  sha[1] = 0x20;
  a->node->HandlePeerFound(PeerId::FromBytes(sha).value(), {addr});
  EXPECT_EQ(found, std::vector<std::string>{DeviceIDOfKey(known.public_key)});
}

TEST(GuessPublicTest, CombinesListenPortsWithTheObservedAddress) {
  std::vector<Multiaddr> addrs;
  for (const char* t : {"/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1",
                        "/ip4/0.0.0.0/udp/5000", "/ip6/::/tcp/4001", "/ip6/::/udp/4001/quic-v1"})
    addrs.push_back(Multiaddr::Parse(t).value());
  struct Case {
    const char* observed;
    std::vector<std::string> want;
  } cases[] = {
      {"203.0.113.7", {"/ip4/203.0.113.7/tcp/4001", "/ip4/203.0.113.7/udp/4001/quic-v1"}},
      {"::ffff:203.0.113.7", {"/ip4/203.0.113.7/tcp/4001", "/ip4/203.0.113.7/udp/4001/quic-v1"}},
      {"2001:db8::7", {"/ip6/2001:db8::7/tcp/4001", "/ip6/2001:db8::7/udp/4001/quic-v1"}},
      {"not an ip", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessPublicFrom(c.observed, addrs), c.want) << c.observed;
}

}  // namespace
}  // namespace elvarin::syncnet

namespace elvarin::syncnet {
namespace {

// A sync stream each way between a and b, each answering {"n":n} with n+1.
void ExchangeBothWays(Peer& a, Peer& b, std::uint64_t n) {
  for (Peer* from : {&a, &b}) {
    Peer* to = from == &a ? &b : &a;
    auto s = from->node->Open(Soon(), to->Pub(), kSyncProtocol);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":" + std::to_string(n) + "}"));
    EXPECT_EQ(ReadN(**s), n + 1);
  }
}

// Waits up to 5 s for cond.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST_P(TransportTest, SimultaneousDialsLeaveOneConnection) {
  for (bool knock : {false, true}) {
    SCOPED_TRACE(knock ? "knock" : "plain");
    auto a = MakePeer();
    auto b = MakePeer();
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    Status ra, rb;
    std::thread ta([&] { ra = a->node->Connect(Soon(), b->Pub(), b->Loopback(), knock); });
    std::thread tb([&] { rb = b->node->Connect(Soon(), a->Pub(), a->Loopback(), knock); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    // Both sides keep the same one; a duplicate drains and closes.
    EXPECT_TRUE(Eventually([&] { return a->node->Connections(b->Pub()) == 1 && b->node->Connections(a->Pub()) == 1; }));
    ExchangeBothWays(*a, *b, 7);
  }
}

// A connection kept open serves stream after stream: the peer's limit counts the streams open at
// once, and one that ended (closed by both sides, or reset) leaves room for the next.
TEST_P(TransportTest, HundredsOfSequentialStreamsOnOneConnectionAreServed) {
  auto [a, b] = ConnectedPair();
  ASSERT_TRUE(a->node->Connected(b->Pub()));
  const int kStreams = kMaxInboundTotal + 300;
  for (int i = 0; i < kStreams; ++i) {
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(s) << "stream " << i + 1 << ": " << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":" + std::to_string(i) + "}"));
    ASSERT_EQ(ReadN(**s), static_cast<std::uint64_t>(i + 1)) << "stream " << i + 1;
    if (i % 2 == 0) {
      (*s)->Close();
      EXPECT_FALSE((*s)->RecvRaw());  // the handler saw the end and closed its side
    } else {
      (*s)->Reset();
    }
  }
  EXPECT_EQ(a->node->Connections(b->Pub()), 1);
  EXPECT_EQ(b->handled.load(), kStreams);
}

// A peer whose reset ends only its sending half (RESET_STREAM without STOP_SENDING, as
// js-libp2p's abort does over QUIC) resets stream after stream, far more than may be open at
// once, in both directions: each one it resets is done on our side too and leaves room for the
// next, and the connection still serves afterwards.
TEST_P(TransportTest, StreamsThatThePeerResetsLeaveRoomForMore) {
  const int kStreams = kMaxInboundTotal + 100;
  std::atomic<int> reset_by_a{0};
  auto a = MakePeer([&](Config& c) {
    c.handle_sync = [&](const std::string&, Stream& s) {  // reads one message and resets
      if (!s.RecvRaw()) return;
      ++reset_by_a;  // before the peer can see the reset
      s.Reset();
    };
  });
  NodeInternals::Of(*a->node).reset_sending_only = true;
  auto b = MakePeer();
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  ASSERT_TRUE(a->node->Connect(Soon(), b->Pub(), b->Loopback(), false));
  for (int i = 0; i < kStreams; ++i) {
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(s) << "stream " << i + 1 << " from the peer that resets: " << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":" + std::to_string(i) + "}"));
    ASSERT_EQ(ReadN(**s), static_cast<std::uint64_t>(i + 1));
    (*s)->Reset();
  }
  for (int i = 0; i < kStreams; ++i) {
    auto s = b->node->Open(Soon(), a->Pub(), kSyncProtocol);
    ASSERT_TRUE(s) << "stream " << i + 1 << " to the peer that resets: " << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":" + std::to_string(i) + "}"));
    auto r = (*s)->RecvRaw();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrStreamReset)) << r.error().message();
  }
  EXPECT_EQ(reset_by_a.load(), kStreams);
  auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Send("{\"n\":1}"));
  EXPECT_EQ(ReadN(**s), 2u);
  EXPECT_EQ(a->node->Connections(b->Pub()), 1);
}

// A peer may hold kMaxInboundStreams streams of the sync and pairing protocols open at once; one
// more is reset, while pings and identify still get through beside them (a peer's connection
// monitor pings while its application holds every stream it may), and a stream that is done
// leaves its slot to the next.
TEST_P(TransportTest, StreamLimitCountsOurProtocolsOnly) {
  auto [a, b] = ConnectedPair();
  std::vector<std::unique_ptr<Stream>> held;
  for (int i = 0; i < kMaxInboundStreams; ++i) {
    auto s = a->node->Open(Soon(), b->Pub(), i % 2 ? kPairProtocol : kSyncProtocol);
    ASSERT_TRUE(s) << "stream " << i + 1 << ": " << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":" + std::to_string(i) + "}"));
    ASSERT_EQ(ReadN(**s), static_cast<std::uint64_t>(i + 1));
    held.push_back(std::move(*s));
  }
  for (auto proto : {kSyncProtocol, kPairProtocol}) {
    auto s = a->node->Open(Soon(), b->Pub(), proto);
    ASSERT_FALSE(s) << proto << " beyond the limit";
    EXPECT_TRUE(Is(s.error(), ErrStreamReset)) << s.error().message();
  }

  std::vector<std::unique_ptr<Stream>> pings;
  for (int i = 0; i < 8; ++i) {
    auto s = a->node->Open(Soon(), b->Pub(), kPingProtocol);
    ASSERT_TRUE(s) << "ping " << i + 1 << ": " << s.error().message();
    Bytes ping(kPingSize, static_cast<std::uint8_t>(i)), pong(kPingSize);
    ASSERT_TRUE((*s)->Write(ping));
    std::size_t got = 0;
    while (got < pong.size()) {
      auto r = (*s)->Read(pong.data() + got, pong.size() - got);
      ASSERT_TRUE(r && *r > 0) << "ping " << i + 1;
      got += *r;
    }
    EXPECT_EQ(pong, ping);
    pings.push_back(std::move(*s));  // held open beside the others
  }
  auto id = a->node->Open(Soon(), b->Pub(), kIdentifyProtocol);
  ASSERT_TRUE(id) << id.error().message();
  Bytes info;
  for (std::uint8_t buf[4096];;) {
    auto r = (*id)->Read(buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().message();
    if (*r == 0) break;
    info.insert(info.end(), buf, buf + *r);
  }
  EXPECT_FALSE(info.empty());

  // One of ours ends on both sides; its slot comes back once the peer's handler is done with it.
  held.front()->Close();
  EXPECT_FALSE(held.front()->RecvRaw());
  held.erase(held.begin());
  std::unique_ptr<Stream> next;
  for (int attempt = 0; attempt < 1000 && !next; ++attempt) {
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    if (s) next = std::move(*s);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(next) << "no slot came back";
  ASSERT_TRUE(next->Send("{\"n\":7}"));
  EXPECT_EQ(ReadN(*next), 8u);
  EXPECT_EQ(a->node->Connections(b->Pub()), 1);
}

// Threads of this process now.
int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// One peer with several connections, each with many streams whose handlers wait: the peer's
// streams share one budget over all its connections (kMaxInboundStreams handlers of our
// protocols, kMaxInboundTotal threads in all), the rest are reset, and another peer is still
// served meanwhile.
TEST_P(TransportTest, OnePeersStreamsHoldBoundedThreadsOverAllItsConnections) {
  constexpr int kConns = 3, kPerConn = kMaxInboundStreams / 2 + 100;
  auto shared = crypto::Ed25519Generate().value();
  const std::string many = DeviceIDOfKey(shared.public_key);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  // Waits that hold under load: only the budget refuses a stream here.
  const auto patient = [](Config& c) {
    c.handshake_timeout = 60s;
    c.stream_deadline = 120s;
  };
  auto a = MakePeer([&](Config& c) {
    patient(c);
    auto echo = c.handle_sync;
    c.handle_sync = [&, echo](const std::string& device, Stream& s) {
      if (device != many) return echo(device, s);
      std::unique_lock l(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    };
  });
  // The handlers go on before the node closes, whatever the test's outcome.
  struct Unblock {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Unblock() {
      std::lock_guard l(mu);
      release = true;
      cv.notify_all();
    }
  } unblock{mu, cv, release};
  std::vector<std::unique_ptr<Peer>> b;
  for (int i = 0; i < kConns; ++i) {
    b.push_back(MakePeer([&](Config& c) {
      patient(c);
      c.identity.public_key = shared.public_key;
      c.identity.secret = shared.secret.Copy();
    }));
    b.back()->key.public_key = shared.public_key;
    b.back()->device = many;
    b.back()->allow.Add(a->device);
  }
  a->allow.Add(many);
  const int before = ThreadCount();

  std::vector<std::unique_ptr<Stream>> held;
  int refused = 0;
  for (auto& p : b) {
    ASSERT_TRUE(p->node->Connect(Soon(), a->Pub(), a->Loopback(), false));
    for (int i = 0; i < kPerConn; ++i) {
      auto s = p->node->Open(Context::WithTimeout(60s), a->Pub(), kSyncProtocol);
      if (!s) {
        EXPECT_TRUE(Is(s.error(), ErrStreamReset)) << s.error().message();
        ++refused;
        continue;
      }
      ASSERT_TRUE((*s)->Send("{\"n\":1}"));
      held.push_back(std::move(*s));
    }
  }
  {
    std::unique_lock l(mu);
    bool all = cv.wait_for(l, 60s, [&] { return waiting >= kMaxInboundStreams; });
    EXPECT_TRUE(all) << waiting << " handlers of the peer's are waiting";
  }
  EXPECT_EQ(a->node->Connections(shared.public_key), kConns);
  const int grown = ThreadCount() - before;
  // The handlers, and a few threads for the connections themselves.
  EXPECT_LE(grown, kMaxInboundTotal + 8 * kConns) << grown << " threads for one peer's " << kConns * kPerConn << " streams";
  EXPECT_EQ(refused, kConns * kPerConn - kMaxInboundStreams);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(waiting, kMaxInboundStreams);
  }

  // Another peer is served beside them.
  auto c = MakePeer();
  c->allow.Add(a->device);
  a->allow.Add(c->device);
  ASSERT_TRUE(c->node->Connect(Soon(), a->Pub(), a->Loopback(), false));
  auto s = c->node->Open(Soon(), a->Pub(), kSyncProtocol);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Send("{\"n\":4}"));
  EXPECT_EQ(ReadN(**s), 5u);
}

// Each side dials the other at once over a different transport: both keep the same connection
// (the rule that picks it does not look at the transport), whichever of the two it is.
TEST(NodeTest, SimultaneousDialsOverTcpAndQuicLeaveOneConnection) {
  auto both = [](Config& c) { c.listen = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}; };
  auto pick = [](const Peer& p, bool quic) {
    std::vector<std::string> out;
    for (const auto& a : p.Loopback())
      if ((a.find("/quic-v1") != std::string::npos) == quic) out.push_back(a);
    return out;
  };
  for (int round = 0; round < 4; ++round) {
    bool a_quic = round % 2 == 1;
    SCOPED_TRACE(a_quic ? "a dials QUIC, b dials TCP" : "a dials TCP, b dials QUIC");
    auto a = MakePeer(both);
    auto b = MakePeer(both);
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    ASSERT_EQ(pick(*b, true).size(), 1u);
    ASSERT_EQ(pick(*b, false).size(), 1u);
    Status ra, rb;
    std::thread ta([&] { ra = a->node->Connect(Soon(), b->Pub(), pick(*b, a_quic), false); });
    std::thread tb([&] { rb = b->node->Connect(Soon(), a->Pub(), pick(*a, !a_quic), false); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    EXPECT_TRUE(Eventually([&] { return a->node->Connections(b->Pub()) == 1 && b->node->Connections(a->Pub()) == 1; }));
    ExchangeBothWays(*a, *b, 9);
  }
}

// A TCP relay to a node for one connection: it holds what the dialler sends until Release, and
// Cut ends the connection on both sides at once.
struct HeldRelay {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::tcp::socket front{io}, back{io};
  asio::ip::tcp::endpoint target;
  std::promise<void> accepted, released;
  std::thread thread, pump;

  explicit HeldRelay(const std::string& to) {
    auto m = Multiaddr::Parse(to).value();
    target = asio::ip::tcp::endpoint(asio::ip::make_address(*m.ValueText(Proto::kIp4)), *m.Port(Proto::kTcp));
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    thread = std::thread([this, go = released.get_future()]() mutable {
      std::error_code ec;
      acceptor.accept(front, ec);
      accepted.set_value();
      go.wait();
      if (!ec) back.connect(target, ec);
      if (ec) return;
      pump = std::thread([this] { copy(front, back); });
      copy(back, front);
    });
  }
  ~HeldRelay() {
    Release();
    Cut();
    thread.join();
    if (pump.joinable()) pump.join();
  }
  static void copy(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::uint8_t buf[16384];
    for (;;) {
      std::error_code ec;
      std::size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec || !asio::write(to, asio::buffer(buf, n), ec) || ec) break;
    }
    ::shutdown(from.native_handle(), SHUT_RDWR);
    ::shutdown(to.native_handle(), SHUT_RDWR);
  }
  std::string Addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(acceptor.local_endpoint().port()); }
  void WaitAccepted() { accepted.get_future().wait(); }
  void Release() {
    try {
      released.set_value();
    } catch (const std::future_error&) {  // released already
    }
  }
  void Cut() {
    ::shutdown(front.native_handle(), SHUT_RDWR);
    ::shutdown(back.native_handle(), SHUT_RDWR);
  }
};

// The connection that both sides keep of a simultaneous dial may go away first (js-libp2p drops
// its own dial when it already holds one from the address it dialled): the duplicate is then the
// last live connection to the peer, and serves again instead of being closed.
TEST(NodeTest, DuplicateServesWhenTheKeptConnectionEnds) {
  // The held dial has time for all that happens while it waits.
  auto patient = [](Config& c) { c.handshake_timeout = c.dial_timeout = 60s; };
  auto a = MakePeer(patient);
  auto b = MakePeer(patient);
  if (b->node->ID() < a->node->ID()) std::swap(a, b);  // a has the smaller id: its dial is kept
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  HeldRelay relay(b->Loopback().at(0));
  Status ra;
  std::thread ta([&] { ra = a->node->Connect(Context::WithTimeout(60s), b->Pub(), {relay.Addr()}, false); });
  relay.WaitAccepted();
  // Meanwhile b's own dial arrives, with a stream on it that stays open.
  ASSERT_TRUE(b->node->Connect(Soon(), a->Pub(), a->Loopback(), false));
  auto open = b->node->Open(Soon(), a->Pub(), kSyncProtocol);
  ASSERT_TRUE(open) << open.error().message();
  ASSERT_TRUE((*open)->Send("{\"n\":1}"));
  EXPECT_EQ(ReadN(**open), 2u);
  relay.Release();
  ta.join();
  ASSERT_TRUE(ra) << ra.error().message();
  // a's connection, through the relay, is kept; b's is the duplicate.
  ASSERT_TRUE(Eventually([&] { return a->node->Connections(b->Pub()) == 2 && b->node->Connections(a->Pub()) == 2; }));

  relay.Cut();
  ASSERT_TRUE(Eventually([&] { return a->node->Connections(b->Pub()) == 1 && b->node->Connections(a->Pub()) == 1; }));
  EXPECT_TRUE(a->node->Connected(b->Pub()));
  EXPECT_TRUE(b->node->Connected(a->Pub()));
  ASSERT_TRUE((*open)->Send("{\"n\":5}"));
  EXPECT_EQ(ReadN(**open), 6u);
  open->reset();
  // Past the time a duplicate drains, it is still there, serving both ways.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(a->node->Connections(b->Pub()), 1);
  EXPECT_EQ(b->node->Connections(a->Pub()), 1);
  ExchangeBothWays(*a, *b, 7);
}

TEST(NodeTest, DefaultListenListGivesTcpAndQuic) {
  auto defaults = [](Config& c) { c.listen.clear(); };
  auto b = MakePeer(defaults);
  bool tcp4 = false, quic4 = false;
  for (const auto& t : b->node->AllAddrs()) {
    auto m = Multiaddr::Parse(t).value();
    tcp4 = tcp4 || (m.FirstName() == "ip4" && m.Has(Proto::kTcp));
    quic4 = quic4 || (m.FirstName() == "ip4" && m.Has(Proto::kUdp) && m.Has(Proto::kQuicV1));
  }
  EXPECT_TRUE(tcp4 && quic4);
  // A fresh dialler over each transport on its own.
  for (const char* kind : {"/tcp/", "/quic-v1"}) {
    SCOPED_TRACE(kind);
    auto a = MakePeer(defaults);
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    std::vector<std::string> addrs;
    for (const auto& t : b->Loopback())
      if (t.find(kind) != std::string::npos) addrs.push_back(t);
    ASSERT_FALSE(addrs.empty());
    auto r = a->node->Connect(Soon(), b->Pub(), addrs, false);
    ASSERT_TRUE(r) << r.error().message();
    auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Send("{\"n\":1}"));
    EXPECT_EQ(ReadN(**s), 2u);
  }
}

TEST_P(TransportTest, ReplyInFlightSurvivesThePeersGoAway) {
  std::promise<void> got;
  auto [a, b] = ConnectedPair([&](Config& c) {
    c.close_grace = 3s;
    c.handle_sync = [&](const std::string&, Stream& s) {
      if (!s.RecvRaw()) return;
      got.set_value();
      std::this_thread::sleep_for(300ms);  // the reply leaves after the GoAway
      (void)s.Send("{\"n\":100}");
    };
  });
  ASSERT_TRUE(a->node->Connected(b->Pub()));
  auto s = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Send("{\"n\":1}"));
  got.get_future().wait();
  std::thread closer([&] { EXPECT_TRUE(b->node->Close()); });
  // The GoAway: no new streams from here on, while the open one gets its answer.
  EXPECT_TRUE(Eventually([&] { return !a->node->Connected(b->Pub()); }));
  auto o = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  EXPECT_FALSE(o);
  EXPECT_EQ(ReadN(**s), 100u);
  (*s)->Close();
  closer.join();
  // The connection ends once its last stream is done.
  EXPECT_TRUE(Eventually([&] { return a->node->Connections(b->Pub()) == 0; }));
}

// A TCP connection from a chosen loopback source address that never says a word.
struct SilentClient {
  asio::ip::tcp::socket sock;
  SilentClient(asio::io_context& io, const std::string& from, const std::string& to) : sock(io) {
    auto m = Multiaddr::Parse(to).value();
    asio::ip::tcp::endpoint ep(asio::ip::make_address(*m.ValueText(Proto::kIp4)), *m.Port(Proto::kTcp));
    sock.open(asio::ip::tcp::v4());
    sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    sock.connect(ep);
  }
  // Whether the node closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds t) {
    sock.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + t;
    for (;;) {
      std::uint8_t b[64];
      std::error_code ec;
      sock.read_some(asio::buffer(b), ec);
      if (ec && ec != asio::error::would_block) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST(NodeTest, SilentPeersCannotLockOutRealOnes) {
  struct Case {
    const char* name;
    int max_pending;
    int sources;  // loopback addresses 127.0.0.2 on, 12 connections from each
  } cases[] = {
      {"limit per address", 128, 4},
      {"overall limit, oldest dropped", 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MakePeer([&](Config& cfg) {
      cfg.handshake_timeout = 20s;  // far beyond the test: only the limits make room
      cfg.max_pending = c.max_pending;
    });
    std::string addr = b->Loopback().at(0);
    asio::io_context io;
    std::vector<std::unique_ptr<SilentClient>> silent;
    for (int s = 0; s < c.sources; ++s)
      for (int i = 0; i < 12; ++i)
        silent.push_back(std::make_unique<SilentClient>(io, "127.0.0." + std::to_string(2 + s), addr));
    // Beyond 8 from one address the node hangs up at once.
    EXPECT_TRUE(silent.back()->ClosedWithin(2s));
    auto a = MakePeer();
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    auto t0 = std::chrono::steady_clock::now();
    auto r = a->node->Connect(Soon(), b->Pub(), {addr}, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto st = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Send("{\"n\":1}"));
    EXPECT_EQ(ReadN(**st), 2u);
  }
}

TEST(NodeTest, UnauthenticatedConnectionsHaveAShortDeadline) {
  auto b = MakePeer([](Config& c) { c.handshake_timeout = 300ms; });
  asio::io_context io;
  SilentClient s(io, "127.0.0.1", b->Loopback().at(0));
  EXPECT_TRUE(s.ClosedWithin(3s));
}

}  // namespace
}  // namespace elvarin::syncnet

namespace elvarin::syncnet {
namespace {

// Forwards to a node the first datagram of each QUIC connection that a dialler starts, from a
// chosen loopback source address, and nothing else in either direction: to the node, a peer that
// starts handshakes and never finishes them.
struct OneWayRelay {
  asio::io_context io;
  asio::ip::udp::socket front{io}, back{io};
  asio::ip::udp::endpoint target;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> retries{0};  // Retry packets that came back, and went no further

  OneWayRelay(const std::string& source_ip, const std::string& to) {
    auto m = Multiaddr::Parse(to).value();
    target = asio::ip::udp::endpoint(asio::ip::make_address(*m.ValueText(Proto::kIp4)), *m.Port(Proto::kUdp));
    front.open(asio::ip::udp::v4());
    front.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    back.open(asio::ip::udp::v4());
    back.bind(asio::ip::udp::endpoint(asio::ip::make_address(source_ip), 0));
    front.non_blocking(true);
    back.non_blocking(true);
    thread = std::thread([this] {
      std::set<Bytes> seen;
      std::uint8_t buf[2048];
      while (!stop) {
        asio::ip::udp::endpoint from;
        std::error_code ec;
        // A long header of type 3 is a Retry.
        for (std::size_t n; (n = back.receive_from(asio::buffer(buf), from, 0, ec), !ec);)
          if (n > 0 && (buf[0] & 0xb0) == 0xb0) ++retries;
        std::size_t n = front.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        // A long header: the destination connection id follows the version.
        if (n < 7 || !(buf[0] & 0x80) || buf[5] > 20 || n < 6u + buf[5]) continue;
        if (!seen.insert(Bytes(buf + 6, buf + 6 + buf[5])).second) continue;
        back.send_to(asio::buffer(buf, n), target, 0, ec);
      }
    });
  }
  ~OneWayRelay() {
    stop = true;
    thread.join();
  }
  std::string Addr() const { return "/ip4/127.0.0.1/udp/" + std::to_string(front.local_endpoint().port()) + "/quic-v1"; }
};

// Starts n handshakes through the relay, each toward a made-up peer, and waits until they gave up.
void StartSilentHandshakes(Node& from, const OneWayRelay& relay, int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&] {
      auto fake = crypto::Ed25519Generate().value();
      (void)from.Connect(Context::WithTimeout(300ms), fake.public_key, {relay.Addr()}, false);
    });
  for (auto& t : ts) t.join();
}

TEST(NodeTest, SilentQuicPeersCannotLockOutRealOnes) {
  struct Case {
    const char* name;
    int max_pending;
    int sources;  // loopback addresses 127.0.0.2 on, 12 handshakes from each
  } cases[] = {
      {"limit per address", 128, 3},
      {"overall limit, oldest dropped", 16, 4},
  };
  auto quic = [](Config& c) { c.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MakePeer([&](Config& cfg) {
      quic(cfg);
      cfg.handshake_timeout = 20s;  // far beyond the test: only the limits make room
      cfg.max_pending = c.max_pending;
    });
    auto silent = MakePeer(quic);
    std::vector<std::unique_ptr<OneWayRelay>> relays;
    for (int s = 0; s < c.sources; ++s) {
      relays.push_back(std::make_unique<OneWayRelay>("127.0.0." + std::to_string(2 + s), b->Loopback().at(0)));
      StartSilentHandshakes(*silent->node, *relays.back(), 12);
    }
    auto a = MakePeer(quic);
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    auto t0 = std::chrono::steady_clock::now();
    auto r = a->node->Connect(Soon(), b->Pub(), b->Loopback(), false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto st = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Send("{\"n\":1}"));
    EXPECT_EQ(ReadN(**st), 2u);
  }
}

// Once half the handshake slots are taken, a new client has to show first that it reads what is
// sent to it: it gets a Retry and is admitted only when it comes back with the token. Handshakes
// from forged sources then hold no slot, and a real peer gets in through the Retry.
TEST(NodeTest, QuicHandshakesBeyondHalfTheSlotsAreRetriedFirst) {
  auto quic = [](Config& c) { c.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; };
  auto b = MakePeer([&](Config& cfg) {
    quic(cfg);
    cfg.handshake_timeout = 20s;  // far beyond the test
    cfg.max_pending = 4;
  });
  auto silent = MakePeer(quic);
  OneWayRelay relay("127.0.0.2", b->Loopback().at(0));
  StartSilentHandshakes(*silent->node, relay, 6);
  // Two take the slots up to half; the other four were asked to come back.
  EXPECT_TRUE(Eventually([&] { return relay.retries.load() >= 4; }));
  EXPECT_EQ(relay.retries.load(), 4);
  for (int i = 0; i < 2; ++i) {
    auto a = MakePeer(quic);
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    auto r = a->node->Connect(Soon(), b->Pub(), b->Loopback(), false);
    ASSERT_TRUE(r) << r.error().message();
    auto st = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->Send("{\"n\":5}"));
    EXPECT_EQ(ReadN(**st), 6u);
  }
}

// A relay in both directions between a dialler and a node, as a router that translates the
// dialler's address does; Rebind gives the dialler a new source port, as such a router may.
struct RebindingRelay {
  asio::io_context io;
  asio::ip::udp::socket front{io};
  std::unique_ptr<asio::ip::udp::socket> back;
  asio::ip::udp::endpoint target, client;
  std::mutex mu;
  std::thread thread;
  std::atomic<bool> stop{false};

  explicit RebindingRelay(const std::string& to) {
    auto m = Multiaddr::Parse(to).value();
    target = asio::ip::udp::endpoint(asio::ip::make_address(*m.ValueText(Proto::kIp4)), *m.Port(Proto::kUdp));
    front.open(asio::ip::udp::v4());
    front.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    front.non_blocking(true);
    Rebind();
    thread = std::thread([this] {
      std::uint8_t buf[65536];
      while (!stop) {
        bool idle = true;
        std::lock_guard l(mu);
        asio::ip::udp::endpoint from;
        std::error_code ec;
        for (std::size_t n; (n = front.receive_from(asio::buffer(buf), from, 0, ec), !ec); idle = false) {
          client = from;
          back->send_to(asio::buffer(buf, n), target, 0, ec);
        }
        for (std::size_t n; (n = back->receive_from(asio::buffer(buf), from, 0, ec), !ec); idle = false)
          front.send_to(asio::buffer(buf, n), client, 0, ec);
        if (idle) {
          mu.unlock();
          std::this_thread::sleep_for(1ms);
          mu.lock();
        }
      }
    });
  }
  void Rebind() {
    std::lock_guard l(mu);
    auto s = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v4());
    s->bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s->non_blocking(true);
    back = std::move(s);  // the old port is closed: nothing sent there arrives any more
  }
  ~RebindingRelay() {
    stop = true;
    thread.join();
  }
  std::string Addr() const { return "/ip4/127.0.0.1/udp/" + std::to_string(front.local_endpoint().port()) + "/quic-v1"; }
};

// The dialler's router moves it to another port in mid-connection: the node answers at the new
// address once the dialler has shown that it is there, and the connection goes on.
TEST(NodeTest, QuicConnectionFollowsThePeersNewAddress) {
  auto quic = [](Config& c) { c.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; };
  auto b = MakePeer(quic);
  RebindingRelay relay(b->Loopback().at(0));
  auto a = MakePeer(quic);
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  ASSERT_TRUE(a->node->Connect(Soon(), b->Pub(), {relay.Addr()}, false));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) relay.Rebind();
    auto st = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(st) << st.error().message();
    (*st)->SetDeadline(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE((*st)->Send("{\"n\":" + std::to_string(round) + "}"));
    EXPECT_EQ(ReadN(**st), static_cast<std::uint64_t>(round) + 1);
  }
  EXPECT_EQ(b->node->Connections(a->Pub()), 1);
  // The dialler goes first, while the relay still carries its goodbye.
  EXPECT_TRUE(a->node->Close());
  EXPECT_TRUE(b->node->Close());
}

// A node that listens on every address answers from the address that it was dialled at, not
// the one that the system would pick for the way back: a dialler takes packets from any other
// address for someone else's.
TEST(NodeTest, QuicAnswersFromTheAddressItWasDialledAt) {
  struct Case {
    const char* listen;
    const char* dial;  // for IPv4 not the address that the system picks for the way back
  } cases[] = {{"/ip4/0.0.0.0/udp/0/quic-v1", "/ip4/127.0.0.3"}, {"/ip6/::/udp/0/quic-v1", "/ip6/::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (std::string_view(c.dial).starts_with("/ip6/")) {
      asio::io_context io;
      asio::ip::udp::socket probe(io);
      std::error_code ec;
      probe.open(asio::ip::udp::v6(), ec);
      if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), ec);
      if (ec) continue;  // no IPv6 here
    }
    auto b = MakePeer([&](Config& cfg) { cfg.listen = {c.listen}; });
    auto a = MakePeer([&](Config& cfg) { cfg.listen = {c.listen}; });
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    auto port = Multiaddr::Parse(b->node->AllAddrs().at(0)).value().Port(Proto::kUdp).value();
    auto r = a->node->Connect(Soon(), b->Pub(), {std::string(c.dial) + "/udp/" + std::to_string(port) + "/quic-v1"},
                              false);
    ASSERT_TRUE(r) << r.error().message();
    auto st = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->Send("{\"n\":1}"));
    EXPECT_EQ(ReadN(**st), 2u);
    // A message large enough to leave in batches of datagrams, from the listening side.
    auto back = b->node->Open(Soon(), a->Pub(), kSyncProtocol);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE((*back)->Send("{\"n\":3,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}"));
    EXPECT_EQ(ReadN(**back), 4u);
  }
}

// A client that offers a QUIC version other than 1 is told the one version that the node speaks.
TEST(NodeTest, UnknownQuicVersionGetsVersionNegotiation) {
  auto b = MakePeer([](Config& c) { c.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; });
  auto m = Multiaddr::Parse(b->Loopback().at(0)).value();
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::v4());
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), *m.Port(Proto::kUdp));
  std::vector<std::uint8_t> initial(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a,         // long header, a reserved version
                               8,    1,    2,    3,    4, 5, 6, 7, 8,  // destination connection id
                               4,    9,    9,    9,    9};            // source connection id
  std::copy(std::begin(head), std::end(head), initial.begin());
  struct Case {
    std::size_t size;
    bool answered;  // a datagram too small to open a connection gets no answer
  } cases[] = {{1200, true}, {600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sock.send_to(asio::buffer(initial.data(), c.size), to);
    sock.non_blocking(true);
    std::uint8_t got[256];
    std::size_t n = 0;
    std::error_code ec;
    auto until = std::chrono::steady_clock::now() + (c.answered ? 3s : 300ms);
    while (std::chrono::steady_clock::now() < until) {
      n = sock.receive(asio::buffer(got), 0, ec);
      if (!ec) break;
      std::this_thread::sleep_for(5ms);
    }
    if (!c.answered) {
      EXPECT_TRUE(ec) << "answered with " << n << " bytes";
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    // Version 0, our source id as its destination and the reverse, then the versions: 1 only.
    const std::uint8_t want[] = {0, 0, 0, 0, 4, 9, 9, 9, 9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1};
    ASSERT_EQ(n, 1 + sizeof want);
    EXPECT_TRUE(got[0] & 0x80);
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), got + 1));
  }
}

// One handshake slot per address, held by a silent peer: a real peer from the same address gets
// in once the silent one's short deadline has passed, and not before.
TEST(NodeTest, UnauthenticatedQuicHandshakesHaveAShortDeadline) {
  struct Case {
    std::chrono::milliseconds handshake_timeout;
    bool gets_in;
    std::chrono::milliseconds dial_for;  // room for the dialler's retransmissions of its first packet
  } cases[] = {{300ms, true, 6s}, {20s, false, 1500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handshake_timeout.count());
    auto b = MakePeer([&](Config& cfg) {
      cfg.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"};
      cfg.handshake_timeout = c.handshake_timeout;
      cfg.max_pending_per_address = 1;
    });
    auto silent = MakePeer([](Config& cfg) { cfg.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; });
    OneWayRelay relay("127.0.0.2", b->Loopback().at(0));
    StartSilentHandshakes(*silent->node, relay, 1);
    auto a = MakePeer([&](Config& cfg) {
      cfg.listen = {"/ip4/127.0.0.2/udp/0/quic-v1"};
      cfg.dial_timeout = c.dial_for;
      cfg.handshake_timeout = c.dial_for;
    });
    a->allow.Add(b->device);
    b->allow.Add(a->device);
    auto r = a->node->Connect(Context::WithTimeout(c.dial_for), b->Pub(), b->Loopback(), false);
    EXPECT_EQ(static_cast<bool>(r), c.gets_in) << (r ? "" : r.error().message());
  }
}

}  // namespace
}  // namespace elvarin::syncnet

namespace elvarin::syncnet {
namespace {

// A QUIC peer gives credit for kMaxInboundTotal streams at a time (kMaxInboundStreams of ours,
// the rest for ping, identify and streams that negotiate): one more waits until an earlier one
// is done, and fails once it has waited as long as an open may.
TEST(NodeTest, QuicStreamBeyondThePeersLimitWaitsForRoom) {
  auto quic = [](Config& c) { c.listen = {"/ip4/127.0.0.1/udp/0/quic-v1"}; };
  auto a = MakePeer(quic);
  auto b = MakePeer(quic);
  a->allow.Add(b->device);
  b->allow.Add(a->device);
  ASSERT_TRUE(a->node->Connect(Soon(), b->Pub(), b->Loopback(), false));
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < kMaxInboundTotal; ++i) {
    auto s = a->node->Open(Soon(), b->Pub(), i < kMaxInboundStreams ? kSyncProtocol : kPingProtocol);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    open.push_back(std::move(*s));
  }
  // No credit for as long as an open may wait: Open says so, and the connection stays.
  auto none = a->node->Open(Soon(), b->Pub(), kSyncProtocol);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrStreamLimit)) << none.error().message();
  EXPECT_TRUE(a->node->Connected(b->Pub()));
  auto extra = std::async(std::launch::async, [&] { return a->node->Open(Soon(), b->Pub(), kPairProtocol); });
  EXPECT_EQ(extra.wait_for(300ms), std::future_status::timeout);
  open.front()->Close();  // the handler sees the end, returns, and the peer allows one more
  auto s = extra.get();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Send("{\"n\":3}"));
  std::string proto;
  EXPECT_EQ(ReadN(**s, &proto), 4u);
  EXPECT_EQ(proto, "pair");
}

}  // namespace
}  // namespace elvarin::syncnet
