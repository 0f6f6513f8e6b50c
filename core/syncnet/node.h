// The peer-to-peer node: a host keyed by the device's Ed25519 key that listens on TCP and on
// QUIC version 1. TCP connections are secured by the Noise handshake and carry yamux streams;
// QUIC connections are secured by libp2p's TLS 1.3 handshake and carry QUIC's own streams.
// Only devices that the sync engine allows complete a connection (the gate); one connection per
// peer is kept, whichever side dialled and over whichever transport.
// It serves the sync and pairing stream protocols (length-framed JSON), answers identify and
// ping, finds peers on the local network by mDNS and asks the router for port mappings.
//
// Threads: one per TCP listener, two per TCP connection (one reads its frames, one writes what
// the reader must send while no other thread is writing), one per QUIC socket for all its
// connections, one per incoming stream that runs the handler (kept a while for the next one; one
// peer's streams hold at most a bounded number at once, over all its connections), one for local
// discovery and one for port mapping. Callbacks are called from these threads, possibly at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/base/error.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/value.h"
#include "core/syncnet/multiaddr.h"
#include "core/syncnet/peer_id.h"
#include "core/syncnet/user_agent.h"
#include "core/syncnet/wire.h"

namespace elvarin::syncnet {

inline constexpr std::string_view kSyncProtocol = "/elvarin/sync/1.0.0";
inline constexpr std::string_view kPairProtocol = "/elvarin/pair/1.0.0";
inline constexpr std::string_view kMdnsService = "_elvarin._udp";

// The listen addresses used when the caller gives none, in order.
const std::vector<std::string>& DefaultListen();

inline constexpr ErrorKind ErrNoConnection{"no connection to peer"};
inline constexpr ErrorKind ErrGated{"connection gated"};
// The connection is open but the peer allows no more streams on it at once (QUIC stream credit).
inline constexpr ErrorKind ErrStreamLimit{"stream limit reached"};
inline constexpr ErrorKind ErrStreamReset{"stream reset"};
inline constexpr ErrorKind ErrDeadline{"deadline exceeded"};
inline constexpr ErrorKind ErrNodeClosed{"node closed"};
inline constexpr ErrorKind ErrDial{"dial failed"};
inline constexpr ErrorKind ErrListen{"listen failed"};
inline constexpr ErrorKind ErrProtocolNotSupported{"protocol not supported"};

inline constexpr std::chrono::seconds kStreamDeadline{300};

// Cancellation for calls that reach the network: a deadline and a stop request.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    Context c;
    c.deadline = std::chrono::steady_clock::now() + d;
    return c;
  }
};

namespace detail {
class StreamCore;
}

// One stream with a 4096-byte read buffer. No lock: one task writes and one task reads at a time.
class Stream {
 public:
  explicit Stream(std::shared_ptr<detail::StreamCore> core);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Writes one message of compact JSON (as the caller's writer made it).
  Status Send(std::string_view json);
  Status Send(const strictjson::Value& value);
  // Reads one message's JSON bytes.
  Result<std::string> RecvRaw();
  // Reads one message and hands a decoder over it to read: names match exactly, unknown
  // members are skipped, a name given twice is an error, null leaves a member as it was.
  Status Recv(const std::function<Status(strictjson::Decoder&)>& read);

  // Half-closes the stream (no more writes); the peer sees the end of the stream.
  void Close();
  // Aborts the stream in both directions.
  void Reset();
  // The remote peer's Ed25519 public key; empty when its peer id carries none.
  Bytes RemoteEd() const;
  void SetDeadline(std::chrono::steady_clock::time_point t);

  // Raw bytes, for the framing above.
  Result<std::size_t> Read(std::uint8_t* out, std::size_t n);
  Status Write(ByteView data);

 private:
  std::shared_ptr<detail::StreamCore> core_;
  MessageReader reader_;
};

// Local discovery: the interval between queries and the multicast port (5353; tests may move it).
struct MdnsOptions {
  std::chrono::milliseconds interval{10000};
  std::uint16_t port = 5353;
};

// Port mapping on the router: the lease asked for (renewed at its half) and how long the search
// for a gateway may take.
struct PortmapOptions {
  std::chrono::seconds lease{3600};
  std::chrono::milliseconds discover_timeout{2000};
  bool upnp = true;
  bool natpmp = true;
};

struct Config {
  // The device's Ed25519 key: the node's key, so that its peer id is the device identity.
  crypto::Ed25519KeyPair identity;
  // Multiaddress texts; empty: DefaultListen().
  std::vector<std::string> listen;
  bool mdns = false;
  bool nat = false;
  // Whether a device may connect, open streams and be reported; absent: every device refused.
  std::function<bool(const std::string& device_id)> allowed;
  std::function<void(const std::string& device_id, const std::vector<Multiaddr>& addrs)> found;
  std::function<void(const std::string& device_id, Stream& stream)> handle_sync;
  std::function<void(const std::string& device_id, Stream& stream)> handle_pair;

  // Bounds on the connection set-up; the defaults suit real networks. A connection has
  // handshake_timeout from its first packet to finish the handshake; at most
  // max_pending_per_address unauthenticated connections per remote address (an IPv6 address
  // counts by its /64) and max_pending in all, the oldest dropped to make room.
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds stream_deadline{kStreamDeadline};
  int max_pending_per_address = 8;
  int max_pending = 128;
  // How long Close lets open streams finish after telling every peer that it goes away.
  std::chrono::milliseconds close_grace{2000};

  MdnsOptions mdns_options;
  PortmapOptions portmap;
};

// The addresses that a router which keeps its listeners' ports would give this device, on the
// observed IP address (see Node::GuessPublic); addrs are the host's addresses in order.
std::vector<std::string> GuessPublicFrom(std::string_view observed_ip, const std::vector<Multiaddr>& addrs);

class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(Config config);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Status Close();

  const PeerId& ID() const;
  std::vector<std::string> Addrs() const;     // loopback addresses left out
  std::vector<std::string> AllAddrs() const;  // with loopback addresses
  std::vector<std::string> GuessPublic(std::string_view observed_ip) const;

  bool Connected(ByteView ed25519_public) const;
  // Open connections to the peer, draining ones included (above one only while a duplicate of
  // a simultaneous dial closes).
  int Connections(ByteView ed25519_public) const;
  Status Connect(const Context& ctx, ByteView ed25519_public, const std::vector<std::string>& addrs, bool knock);
  Status ConnectAddrs(const Context& ctx, ByteView ed25519_public, const std::vector<Multiaddr>& addrs);
  Result<std::unique_ptr<Stream>> Open(const Context& ctx, ByteView ed25519_public, std::string_view protocol);

  // The local-discovery receiver: a peer reported on the local network with its addresses.
  void HandlePeerFound(const PeerId& peer, const std::vector<Multiaddr>& addrs);

  struct Impl;

 private:
  friend struct NodeInternals;
  explicit Node(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Status dialAll(const Context& ctx, const PeerId& id, const std::vector<Multiaddr>& addrs, bool simultaneous);
  std::shared_ptr<Impl> impl_;
};

}  // namespace elvarin::syncnet
