// The QUIC transport, as libp2p runs it: QUIC version 1 (ngtcp2) secured by TLS 1.3 (GnuTLS)
// with ALPN "libp2p" and a self-signed certificate on each side that carries the signed host key
// (see tls.h); every QUIC bidirectional stream is one libp2p stream, its protocol chosen by
// multistream-select on the stream itself. No Noise and no yamux.
//
// One thread per UDP socket runs every connection on that socket: it reads datagrams (several
// per call where the kernel coalesces them), feeds them to their connection by connection id,
// writes what the connections have to send (many packets in one call by segmentation offload),
// and keeps their timers. Dials leave from the listening socket of their address family, so that
// a router maps a dial and the listener alike. Other threads reach a connection only through
// tasks posted to its socket's thread; a stream's writer copies its bytes into the stream's
// send buffer, which the thread frees as the peer acknowledges them.
#include "core/syncnet/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <unordered_map>

#include "core/syncnet/tls.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace elvarin::syncnet {

using namespace std::chrono_literals;
using detail::Conn;
using detail::StreamCore;

namespace {

constexpr std::size_t kCidLen = 16;
// Flow-control windows: the initial ones, grown by the library up to the maxima while the
// reader keeps up.
constexpr std::uint64_t kStreamWindow = 1u << 20;
constexpr std::uint64_t kConnWindow = 4u << 20;
constexpr std::uint64_t kMaxConnWindow = 64u << 20;
// A stream's writer waits while this much of its data is not yet acknowledged.
constexpr std::size_t kSendBufferMax = 8u << 20;
// Send buffers grow by chunks of this size: a stream that sends one short message takes one
// small block (a thousand streams open at once cost little), a bulk writer many.
constexpr std::size_t kChunk = 16 * 1024;
// Credit for bytes read goes back to the peer in batches of this size, or when the reader has
// taken everything that arrived.
constexpr std::size_t kCreditBatch = 64 * 1024;
constexpr std::size_t kMaxSegments = 64;  // datagrams per segmentation-offload call
constexpr std::size_t kMaxDatagram = 1500;
constexpr auto kIdleTimeout = 30s;
constexpr auto kKeepAlive = 10s;
constexpr auto kRetryTokenLife = 10s;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::uint64_t nanos(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// What both ends ask for: the handshake's time, flow-control windows, bidirectional streams only
// and the idle time.
void ourSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params, std::chrono::milliseconds handshake) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.handshake_timeout = nanos(handshake);
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxInboundTotal;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(kIdleTimeout).count());
}

Multiaddr udpAddr(const sockaddr_storage& sa) {
  std::string text;
  if (sa.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    text = "/ip4/" + asio::ip::address_v4(b).to_string() + "/udp/" + std::to_string(ntohs(s->sin_port));
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    asio::ip::address_v6 a(b);
    if (a.is_v4_mapped())
      text = "/ip4/" + asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string();
    else
      text = "/ip6/" + a.to_string();
    text += "/udp/" + std::to_string(ntohs(s->sin6_port));
  }
  auto m = Multiaddr::Parse(text + "/quic-v1");
  return m ? *m : Multiaddr();
}

std::string ipOf(const sockaddr_storage& sa) {
  auto m = udpAddr(sa);
  auto v = m.Empty() ? std::nullopt : m.ValueText(m.Components()[0].proto);
  return v ? *v : std::string();
}

void randomBytes(std::uint8_t* p, std::size_t n) { randombytes_buf(p, n); }

bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto *x = reinterpret_cast<const sockaddr_in*>(&a), *y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto *x = reinterpret_cast<const sockaddr_in6*>(&a), *y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

}  // namespace

// The address that a datagram arrived at, on a socket bound to every address: answers leave from
// it. Empty (family 0) where the system picks. (Outside the unnamed namespace: the connection
// class, which has external linkage, keeps one.)
struct LocalIp {
  int family = 0;
  in_addr v4{};
  in6_addr v6{};
};

struct QuicTls {
  gnutls_certificate_credentials_t cred = nullptr;
  ~QuicTls() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

class QuicConn;

class QuicStream final : public StreamCore {
 public:
  std::weak_ptr<QuicConn> conn;
  std::weak_ptr<QuicStream> weak_self;
  std::int64_t id = -1;  // the thread's own

  // Send side (mu): bytes from acked to queued; chunks[0] begins at chunk_base.
  std::deque<std::unique_ptr<std::uint8_t[]>> chunks;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;  // acknowledged chunks, for reuse
  std::uint64_t chunk_base = 0, queued = 0, acked = 0;
  bool kicked = false;        // a task to send is on its way to the thread
  bool write_stopped = false;  // the peer no longer reads
  // Receive credit (mu).
  std::size_t credit = 0;
  bool credit_posted = false;

  // The thread's own.
  std::uint64_t sent = 0;  // offset handed to the connection
  bool fin_sent = false;
  bool in_send_list = false;
  bool closed_by_lib = false;
  std::uint64_t received = 0, returned = 0;  // bytes that arrived, and credit given for them
  bool credited = false;  // the peer's stream whose stream credit went back at its reset

  Status write(ByteView a, ByteView b) override;
  void close() override;
  void abort() override;

  void kick();

 protected:
  void consumed(std::size_t n) override;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  ~QuicEndpoint() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  Node::Impl* node = nullptr;
  std::shared_ptr<QuicTls> tls;
  int fd = -1, wake = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  bool gso = true;
  bool wildcard = false;  // bound to every address: each datagram says which one it came to
  std::thread thread;
  std::atomic<bool> accepting{false};

  // Tasks from other threads.
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  bool stopped = false;

  bool post(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      if (stopped) return false;
      tasks.push_back(std::move(fn));
    }
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    return true;
  }

  // The thread's own.
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid;
  std::list<std::shared_ptr<QuicConn>> conns;
  std::vector<std::shared_ptr<QuicConn>> dirty;
  std::string lookup;
  bool stop_loop = false;
  std::unique_ptr<std::uint8_t[]> txbuf{new std::uint8_t[kMaxSegments * kMaxDatagram]};
  std::unique_ptr<std::uint8_t[]> rxbuf{new std::uint8_t[65536]};

  // The key of the Retry tokens that this socket hands out (see onDatagram).
  std::uint8_t token_secret[32];

  QuicEndpoint() {
    lookup.reserve(NGTCP2_MAX_CIDLEN);
    randomBytes(token_secret, sizeof token_secret);
  }
  void run();
  void drainErrors();
  void onDatagram(const sockaddr_storage& from, socklen_t fromlen, const LocalIp& at, std::uint8_t* data,
                  std::size_t len);
  void sendVersionNegotiation(const sockaddr_storage& to, socklen_t tolen, const LocalIp& from,
                              const ngtcp2_version_cid& vc);
  void sendRetry(const sockaddr_storage& to, socklen_t tolen, const LocalIp& from, const ngtcp2_pkt_hd& hd);
  void markDirty(const std::shared_ptr<QuicConn>& c);
  Status sendBatch(const sockaddr_storage& to, socklen_t tolen, const std::uint8_t* p, std::size_t len,
                   std::size_t seg, const LocalIp& from = {});
  void closeAll();
};

class QuicConn final : public Conn {
 public:
  QuicConn(Node::Impl& n, std::shared_ptr<QuicEndpoint> e) : node(n), ep(std::move(e)) {
    quic = true;
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<QuicConn*>(r->user_data)->conn; };
    ref.user_data = this;
  }
  ~QuicConn() override {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  Node::Impl& node;
  std::shared_ptr<QuicEndpoint> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage peer_sa{};
  socklen_t peer_len = 0;
  LocalIp local_ip;  // where an accepted connection's first datagram arrived
  std::optional<PeerId> expected;  // the dialled peer
  std::string fail_reason;         // why the handshake failed, from the certificate check

  // Set once the handshake is done and the peer is authenticated (dialler), or failed.
  std::promise<Status> ready;
  bool ready_set = false;
  std::optional<std::uint64_t> serial;  // the slot of an inbound handshake

  mutable std::mutex mu;
  bool ended = false;

  // The thread's own.
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<QuicStream>> streams;
  std::list<std::shared_ptr<QuicStream>> send_list;
  std::vector<std::pair<std::shared_ptr<QuicStream>, std::promise<Status>>> open_waiting;
  int credited_early = 0;  // streams of the peer's, reset and credited, that the library still holds
  bool handshake_done = false;
  bool dead = false;
  bool gated = false;

  bool closed() const override {
    std::lock_guard l(mu);
    return ended;
  }

  Result<std::shared_ptr<StreamCore>> openStream() override;
  void goAway() override {
    if (goaway_sent.exchange(true)) return;
    goaway_at = Ticks(Clock::now());
  }
  void shutdown() override {
    auto self = std::static_pointer_cast<QuicConn>(shared_from_this());
    ep->post([self] { self->closeWith(nullptr); });
  }

  void finishReady(Status s) {
    if (ready_set) return;
    ready_set = true;
    ready.set_value(std::move(s));
  }

  // ---- on the thread
  void setup(bool client);
  void read(const sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len);
  void flush();
  void expire();
  // Sends CONNECTION_CLOSE (an application close when ccerr is null) and ends the connection.
  void closeWith(const ngtcp2_connection_close_error* ccerr);
  void fail(int liberr);
  void end();
  void addStreamToSend(const std::shared_ptr<QuicStream>& st) {
    if (st->in_send_list || dead) return;
    st->in_send_list = true;
    send_list.push_back(st);
  }
  Status tryOpen(const std::shared_ptr<QuicStream>& st);
  void retryOpens();
  void registerCid(const ngtcp2_cid& cid) {
    std::string key(reinterpret_cast<const char*>(cid.data), cid.datalen);
    cids.push_back(key);
    ep->by_cid[key] = std::static_pointer_cast<QuicConn>(shared_from_this());
  }
  void giveCredit(QuicStream& st);
};

// ---- callbacks -------------------------------------------------------------------------------

namespace {

QuicConn* self(void* user_data) { return static_cast<QuicConn*>(user_data); }

void cbRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

int cbNewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self(ud)->registerCid(*cid);
  return 0;
}

int cbRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->ep->by_cid.erase(key);
  std::erase(c->cids, key);
  return 0;
}

int cbRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t, const std::uint8_t* data,
                     std::size_t len, void*, void* sud) {
  auto* st = static_cast<QuicStream*>(sud);
  if (!st) return 0;
  st->received += len;
  if (len) st->deliver(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->deliverFin();
  return 0;
}

int cbAcked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void*, void* sud) {
  auto* st = static_cast<QuicStream*>(sud);
  if (!st) return 0;
  std::lock_guard l(st->mu);
  st->acked = std::max(st->acked, offset + len);
  while (!st->chunks.empty() && st->chunk_base + kChunk <= st->acked) {
    if (st->spare.size() < kSendBufferMax / kChunk) st->spare.push_back(std::move(st->chunks.front()));
    st->chunks.pop_front();
    st->chunk_base += kChunk;
  }
  if (st->waiting && st->queued - st->acked <= kSendBufferMax / 2) st->cv.notify_all();
  return 0;
}

int cbStreamOpen(ngtcp2_conn* conn, std::int64_t id, void* ud) {
  auto* c = self(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<QuicStream>();
  st->weak_self = st;
  st->conn = std::static_pointer_cast<QuicConn>(c->shared_from_this());
  st->id = id;
  st->remote_ed = c->remote_ed;
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  c->streams[id] = st;
  ++c->streams_open;
  c->node.incoming(std::static_pointer_cast<QuicConn>(c->shared_from_this()), st);
  return 0;
}

int cbStreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void* sud) {
  auto* c = self(ud);
  auto* st = static_cast<QuicStream*>(sud);
  bool credited = st && st->credited;  // read before the stream may go below
  if (st) {
    st->closed_by_lib = true;
    bool finished;
    {
      std::lock_guard l(st->mu);
      finished = st->remote_fin;
    }
    if (!finished) st->deliverReset();
    {
      std::lock_guard l(st->mu);
      st->write_stopped = true;
      st->cv.notify_all();
    }
    // Bytes that arrived and were never read still count against the connection's window.
    if (st->received > st->returned) ngtcp2_conn_extend_max_offset(conn, st->received - st->returned);
    st->returned = st->received;
  }
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    c->streams.erase(it);
    --c->streams_open;
    c->node.cv.notify_all();
  }
  if (credited)
    --c->credited_early;
  else if (!ngtcp2_conn_is_local_stream(conn, id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// A reset ends the whole stream, as a stream reset does everywhere in libp2p: our sending half
// ends too. A peer may send RESET_STREAM alone, without STOP_SENDING (js-libp2p's abort does),
// and the library closes the stream, and gives its stream credit back, only once both halves
// have ended.
//
// The peer's stream credit goes back at its reset, not only once the library has closed the
// stream (when the peer has acknowledged our reset in turn): a peer that resets a thousand
// streams at once would otherwise wait a round of acknowledgements, under load seconds, before it
// could open the next one, its connection monitor's ping among them. At most kMaxInboundTotal
// such streams per connection wait for their close beyond the credit.
int cbStreamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void* sud) {
  auto* c = self(ud);
  if (auto* st = static_cast<QuicStream*>(sud)) {
    st->deliverReset();
    {
      std::lock_guard l(st->mu);
      st->write_stopped = true;
      st->cv.notify_all();
    }
    if (!st->credited && !ngtcp2_conn_is_local_stream(conn, id) && c->credited_early < kMaxInboundTotal) {
      st->credited = true;
      ++c->credited_early;
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  ngtcp2_conn_shutdown_stream_write(conn, id, 0);
  return 0;
}

int cbStopSending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, void*, void* sud) {
  if (auto* st = static_cast<QuicStream*>(sud)) {
    std::lock_guard l(st->mu);
    st->write_stopped = true;
    st->cv.notify_all();
  }
  ngtcp2_conn_shutdown_stream_write(conn, id, 0);
  return 0;
}

int cbExtendStreamData(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
  auto* c = self(ud);
  auto* st = static_cast<QuicStream*>(sud);
  if (st) {
    auto it = c->streams.find(st->id);
    if (it != c->streams.end()) c->addStreamToSend(it->second);
  }
  return 0;
}

int cbExtendStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  self(ud)->retryOpens();
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  if (c->remote.Empty()) return NGTCP2_ERR_CALLBACK_FAILURE;  // no certificate was checked
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->session, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kLibp2pAlpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->handshake_done = true;
  if (c->dialer) return 0;  // the dialler waits for the confirmation
  // The gate, inbound: the peer is authenticated now; a refused device is closed before it
  // learns that the handshake is done.
  if (!c->node.allowed(c->device)) {
    c->gated = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c->serial) {
    c->node.handshakeDone(*c->serial);
    c->serial.reset();
  }
  // Kept, or made a duplicate of another connection to the peer, before any stream of the peer
  // is served, so that a handler may open a stream back at once.
  auto conn = std::static_pointer_cast<QuicConn>(c->shared_from_this());
  if (!c->node.established(conn)) {
    c->fail_reason = "node closed";
    c->shutdown();
  }
  return 0;
}

int cbHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  if (c->dialer && c->handshake_done) c->finishReady(Ok());
  return 0;
}

// The peer's certificate, checked during the handshake.
int verifyPeer(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<QuicConn*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) {
    c->fail_reason = "peer must send exactly one certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto ed = PeerKeyFromCertificate(ByteView(certs[0].data, certs[0].size), std::time(nullptr));
  if (!ed) {
    c->fail_reason = ed.error().message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto id = PeerID(*ed);
  if (!id) {
    c->fail_reason = id.error().message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c->expected && !(*id == *c->expected)) {
    c->fail_reason = "peer id mismatch";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (*id == c->node.id) {
    c->fail_reason = "dialled self";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c->remote = *id;
  c->remote_ed = *ed;
  c->device = DeviceOf(*id);
  return 0;
}

ngtcp2_callbacks makeCallbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cbRand;
  cb.get_new_connection_id = cbNewCid;
  cb.remove_connection_id = cbRemoveCid;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAcked;
  cb.stream_open = cbStreamOpen;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.stream_stop_sending = cbStopSending;
  cb.extend_max_stream_data = cbExtendStreamData;
  cb.extend_max_local_streams_bidi = cbExtendStreams;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.handshake_confirmed = cbHandshakeConfirmed;
  return cb;
}

}  // namespace

// ---- the connection --------------------------------------------------------------------------

void QuicConn::setup(bool client) {
  gnutls_init(&session, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA |
                            (client ? 0 : GNUTLS_NO_AUTO_SEND_TICKET));
  gnutls_priority_set_direct(session, kPriority, nullptr);
  if (client)
    ngtcp2_crypto_gnutls_configure_client_session(session);
  else
    ngtcp2_crypto_gnutls_configure_server_session(session);
  gnutls_session_set_ptr(session, &ref);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, ep->tls->cred);
  if (!client) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verifyPeer);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kLibp2pAlpn.data())),
                      static_cast<unsigned int>(kLibp2pAlpn.size())};
  gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
}

void QuicConn::giveCredit(QuicStream& st) {
  std::size_t n;
  {
    std::lock_guard l(st.mu);
    n = st.credit;
    st.credit = 0;
    st.credit_posted = false;
  }
  if (dead || n == 0) return;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, st.received - st.returned));
  st.returned += n;
  if (!st.closed_by_lib) ngtcp2_conn_extend_max_stream_offset(conn, st.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

void QuicConn::read(const sockaddr_storage& from, socklen_t fromlen, const std::uint8_t* data, std::size_t len) {
  if (dead) return;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ep->local);
  path.local.addrlen = ep->local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from));
  path.remote.addrlen = fromlen;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, nowTs());
  if (rv == 0) return;
  fail(rv);
}

void QuicConn::fail(int rv) {
  if (dead) return;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_IDLE_CLOSE ||
      rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (fail_reason.empty())
      fail_reason = rv == NGTCP2_ERR_DRAINING ? "closed by peer" : rv == NGTCP2_ERR_IDLE_CLOSE ? "idle" : "timed out";
    end();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (gated) {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    fail_reason = "gater disallows connection to peer";
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  if (fail_reason.empty()) fail_reason = ngtcp2_strerror(rv);
  closeWith(&ccerr);
}

void QuicConn::closeWith(const ngtcp2_connection_close_error* ccerr) {
  if (dead) return;
  if (!conn) {
    // A dial ended (its deadline, a cancel) before the endpoint's thread set it up: nothing was
    // sent, so there is nothing to close on the wire.
    if (fail_reason.empty()) fail_reason = "connection closed";
    end();
    return;
  }
  ngtcp2_connection_close_error app;
  if (!ccerr) {
    // An application close once the handshake is done; before, the transport's refusal.
    ngtcp2_connection_close_error_default(&app);
    if (handshake_done && ngtcp2_conn_get_handshake_completed(conn))
      ngtcp2_connection_close_error_set_application_error(&app, 0, nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error(&app, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    ccerr = &app;
  }
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[kMaxDatagram];
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, ccerr, nowTs());
    if (n > 0) (void)ep->sendBatch(peer_sa, peer_len, buf, static_cast<std::size_t>(n), 0, local_ip);
  }
  if (fail_reason.empty()) fail_reason = "connection closed";
  end();
}

void QuicConn::end() {
  if (dead) return;
  dead = true;
  {
    std::lock_guard l(mu);
    ended = true;
  }
  auto keep = std::static_pointer_cast<QuicConn>(shared_from_this());
  for (const auto& k : cids) {
    auto it = ep->by_cid.find(k);
    if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->conns.remove(keep);
  for (auto& [id, st] : streams) {
    st->deliverReset();
    std::lock_guard l(st->mu);
    st->write_stopped = true;
    st->cv.notify_all();
  }
  streams.clear();
  send_list.clear();
  for (auto& [st, p] : open_waiting) p.set_value(Fail(ErrNoConnection, "no connection to peer " + remote.String()));
  open_waiting.clear();
  streams_open = 0;
  if (serial) {
    node.handshakeDone(*serial);
    serial.reset();
  }
  std::string why = fail_reason;
  if (gated)
    finishReady(Fail(ErrGated, why));
  else if (remote.Empty() && (why == "connection refused" || why == "timed out"))
    finishReady(Fail(ErrDial, "dial " + remote_addr.String() + ": " + why));  // nobody answered
  else
    finishReady(Fail(ErrQuicHandshake, "security handshake failed: " + why));
  node.ended(this);
}

void QuicConn::expire() {
  if (dead) return;
  auto now = nowTs();
  if (ngtcp2_conn_get_expiry(conn) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv != 0) fail(rv);
}

void QuicConn::flush() {
  if (dead) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto now = nowTs();
  std::size_t seg = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  if (seg > kMaxDatagram) seg = kMaxDatagram;
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  std::size_t max_pkts = std::clamp<std::size_t>(quantum / seg, 1, ep->gso ? kMaxSegments : 1);
  std::uint8_t* buf = ep->txbuf.get();
  std::size_t batch = 0, nseg = 0;  // bytes in the batch, and packets
  int rounds = 0;

  // The peer's address is the one of the connection's path, which moves once the peer has shown
  // that it is reachable at a new one (a router that gave it another port).
  const ngtcp2_path* cur = ngtcp2_conn_get_path(conn);
  if (cur->remote.addrlen > 0 && cur->remote.addrlen <= sizeof peer_sa) {
    std::memcpy(&peer_sa, cur->remote.addr, cur->remote.addrlen);
    peer_len = static_cast<socklen_t>(cur->remote.addrlen);
  }
  // Where the batch goes: the path's address, or another one that a packet was written for (the
  // probe of a new address).
  sockaddr_storage dest = peer_sa;
  socklen_t dest_len = peer_len;

  auto sendOut = [&]() -> bool {
    if (nseg == 0) return true;
    auto r = ep->sendBatch(dest, dest_len, buf, batch, nseg > 1 ? seg : 0, local_ip);
    batch = nseg = 0;
    return static_cast<bool>(r);
  };

  for (;;) {
    std::shared_ptr<QuicStream> st;
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    bool fin = false;
    while (!send_list.empty()) {
      st = send_list.front();
      std::lock_guard l(st->mu);
      bool has = st->queued > st->sent || (st->local_fin && !st->fin_sent);
      if (has && !st->reset && !st->write_stopped && !st->closed_by_lib) {
        std::uint64_t off = st->sent;
        while (off < st->queued && nvec < 16) {
          std::size_t idx = static_cast<std::size_t>((off - st->chunk_base) / kChunk);
          std::size_t at = static_cast<std::size_t>((off - st->chunk_base) % kChunk);
          std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk - at, st->queued - off));
          vec[nvec].base = st->chunks[idx].get() + at;
          vec[nvec].len = n;
          ++nvec;
          off += n;
        }
        fin = st->local_fin && off == st->queued;
        break;
      }
      st->in_send_list = false;
      send_list.pop_front();
      st.reset();
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndata = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + batch, seg, &ndata, flags, st ? st->id : -1,
                                       st ? vec : nullptr, nvec, now);
    if (st && ndata >= 0) {
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < nvec; ++i) total += vec[i].len;
      st->sent += static_cast<std::uint64_t>(ndata);
      if (fin && static_cast<std::uint64_t>(ndata) == total) st->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                 n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Waits for the peer's credit (or is done): off the list until then.
        st->in_send_list = false;
        send_list.remove(st);
        continue;
      }
      sendOut();
      fail(static_cast<int>(n));
      return;
    }
    if (st) {
      std::lock_guard l(st->mu);
      if (st->sent >= st->queued && (!st->local_fin || st->fin_sent)) {
        st->in_send_list = false;
        send_list.remove(st);
      }
    }
    if (n == 0) break;
    if (ps.path.remote.addrlen > 0 && ps.path.remote.addrlen <= sizeof dest) {
      sockaddr_storage to{};
      std::memcpy(&to, ps.path.remote.addr, ps.path.remote.addrlen);
      if (!sameAddr(to, dest)) {
        // A packet for another address: what went before leaves first, and this one starts a
        // batch of its own.
        std::size_t at = batch;
        bool ok = sendOut();
        std::memmove(buf, buf + at, static_cast<std::size_t>(n));
        dest = to;
        dest_len = static_cast<socklen_t>(ps.path.remote.addrlen);
        if (!ok) break;
      }
    }
    batch += static_cast<std::size_t>(n);
    ++nseg;
    if (static_cast<std::size_t>(n) < seg || nseg == max_pkts) {
      if (!sendOut()) break;
      if (++rounds >= 4) break;  // let the socket be read; the rest goes out on the next turn
    }
  }
  sendOut();
  // Paced once the handshake is over: before, the pacer has no round trip to go by and holds the
  // handshake's last flight back for milliseconds.
  if (handshake_done && ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, now);
  // More to send than this turn took: come back before sleeping.
  if (!send_list.empty() && rounds >= 4) ep->markDirty(std::static_pointer_cast<QuicConn>(shared_from_this()));
}

Status QuicConn::tryOpen(const std::shared_ptr<QuicStream>& st) {
  {
    std::lock_guard l(st->mu);
    if (st->reset) return Fail(ErrStreamReset, "stream reset");  // its opener gave up waiting
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn, &id, st.get());
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail(ErrProtocol, "blocked");
  if (rv != 0) return Fail(ErrNoConnection, std::string("open stream: ") + ngtcp2_strerror(rv));
  st->id = id;
  streams[id] = st;
  ++streams_open;
  return Ok();
}

void QuicConn::retryOpens() {
  while (!open_waiting.empty()) {
    auto& [st, p] = open_waiting.front();
    auto r = tryOpen(st);
    if (!r && r.error().message() == "blocked") return;
    p.set_value(std::move(r));
    open_waiting.erase(open_waiting.begin());
  }
}

Result<std::shared_ptr<StreamCore>> QuicConn::openStream() {
  auto st = std::make_shared<QuicStream>();
  st->weak_self = st;
  auto me = std::static_pointer_cast<QuicConn>(shared_from_this());
  st->conn = me;
  st->remote_ed = remote_ed;
  auto done = std::make_shared<std::promise<Status>>();
  auto fut = done->get_future();
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  bool posted = ep->post([me, st, done, blocked] {
    if (me->dead) {
      done->set_value(Fail(ErrNoConnection, "no connection to peer " + me->remote.String()));
      return;
    }
    auto r = me->tryOpen(st);
    if (!r && r.error().message() == "blocked") {
      // The peer allows no more streams for now: opened when it raises the limit.
      *blocked = true;
      me->open_waiting.emplace_back(st, std::move(*done));
      return;
    }
    done->set_value(std::move(r));
  });
  if (!posted || fut.wait_for(node.config.handshake_timeout) != std::future_status::ready) {
    if (posted) st->abort();
    // The connection is up, but the peer gave no credit for another stream in that time.
    if (posted && *blocked && !closed())
      return Fail(ErrStreamLimit, "no stream credit: peer " + remote.String() + " allows no more streams at once");
    return Fail(ErrNoConnection, "no connection to peer " + remote.String());
  }
  ELV_TRY(fut.get());
  return std::shared_ptr<StreamCore>(st);
}

// ---- streams -------------------------------------------------------------------------------

void QuicStream::kick() {
  // mu held by the caller.
  if (kicked) return;
  auto c = conn.lock();
  if (!c) return;
  kicked = true;
  auto me = weak_self.lock();
  if (!me) return;
  c->ep->post([c, me] {
    {
      std::lock_guard l(me->mu);
      me->kicked = false;
    }
    if (c->dead || me->id < 0) return;
    c->addStreamToSend(me);
    c->ep->markDirty(c);
  });
}

Status QuicStream::write(ByteView a, ByteView b) {
  // One writer at a time: the bytes beyond queued are the writer's own until it counts them in,
  // so they are copied without the lock that the socket's thread takes for every packet.
  constexpr std::size_t kStep = 1u << 20;
  std::size_t total = a.size() + b.size(), pos = 0;
  while (pos < total) {
    std::uint8_t* dst[kStep / kChunk + 2];
    std::size_t lens[kStep / kChunk + 2], nparts = 0, n = 0;
    {
      std::unique_lock l(mu);
      if (reset || write_stopped) return Fail(ErrStreamReset, "stream reset");
      if (local_fin) return Fail(ErrPlain, "write on closed stream");
      if (queued - acked >= kSendBufferMax) {
        // Until half the buffer is free, so that the writer wakes once per several acknowledgements.
        ++waiting;
        bool ok = cv.wait_until(l, deadline, [&] { return reset || write_stopped || queued - acked <= kSendBufferMax / 2; });
        --waiting;
        if (!ok) return Fail(ErrDeadline, "i/o deadline reached");
        continue;
      }
      n = std::min({kSendBufferMax - static_cast<std::size_t>(queued - acked), total - pos, kStep});
      std::uint64_t off = queued;
      for (std::size_t left = n; left > 0;) {
        if (off == chunk_base + kChunk * chunks.size()) {
          if (spare.empty()) {
            chunks.emplace_back(new std::uint8_t[kChunk]);
          } else {
            chunks.push_back(std::move(spare.back()));
            spare.pop_back();
          }
        }
        std::size_t at = static_cast<std::size_t>((off - chunk_base) % kChunk);
        std::size_t take = std::min(kChunk - at, left);
        dst[nparts] = chunks[static_cast<std::size_t>((off - chunk_base) / kChunk)].get() + at;
        lens[nparts++] = take;
        off += take;
        left -= take;
      }
    }
    for (std::size_t i = 0, p = pos; i < nparts; p += lens[i], ++i) {
      if (p < a.size()) {
        std::size_t fa = std::min(lens[i], a.size() - p);
        std::memcpy(dst[i], a.data() + p, fa);
        if (fa < lens[i]) std::memcpy(dst[i] + fa, b.data(), lens[i] - fa);
      } else {
        std::memcpy(dst[i], b.data() + (p - a.size()), lens[i]);
      }
    }
    std::lock_guard l(mu);
    queued += n;
    pos += n;
    kick();
  }
  return Ok();
}

void QuicStream::close() {
  std::lock_guard l(mu);
  if (local_fin || reset) return;
  local_fin = true;
  kick();
}

void QuicStream::abort() {
  {
    std::lock_guard l(mu);
    if (reset) return;
    reset = true;
    cv.notify_all();
  }
  auto c = conn.lock();
  auto me = weak_self.lock();
  if (!c || !me) return;
  c->ep->post([c, me] {
    if (c->dead || me->id < 0 || me->closed_by_lib) return;
    if (c->node.reset_sending_only)
      ngtcp2_conn_shutdown_stream_write(c->conn, me->id, 0);
    else
      ngtcp2_conn_shutdown_stream(c->conn, me->id, 0);
    me->in_send_list = false;
    c->send_list.remove(me);
    c->ep->markDirty(c);
  });
}

void QuicStream::consumed(std::size_t n) {
  bool post = false;
  {
    std::lock_guard l(mu);
    credit += n;
    if (!credit_posted && (credit >= kCreditBatch || buf.empty())) {
      credit_posted = true;
      post = true;
    }
  }
  if (!post) return;
  auto c = conn.lock();
  auto me = weak_self.lock();
  if (!c || !me) return;
  c->ep->post([c, me] {
    if (c->dead || me->id < 0) return;
    c->giveCredit(*me);
    c->ep->markDirty(c);
  });
}

// ---- the socket's thread ---------------------------------------------------------------------

void QuicEndpoint::markDirty(const std::shared_ptr<QuicConn>& c) {
  if (std::find(dirty.begin(), dirty.end(), c) == dirty.end()) dirty.push_back(c);
}

Status QuicEndpoint::sendBatch(const sockaddr_storage& to, socklen_t tolen, const std::uint8_t* p, std::size_t len,
                               std::size_t seg, const LocalIp& from) {
  for (;;) {
    iovec iov{const_cast<std::uint8_t*>(p), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    std::size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (seg > 0 && gso) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s, sizeof s);
      used += CMSG_SPACE(sizeof(std::uint16_t));
      cm = reinterpret_cast<cmsghdr*>(control + used);
    }
    if (from.family == AF_INET && to.ss_family == AF_INET) {
      in_pktinfo pi{};
      pi.ipi_spec_dst = from.v4;
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      used += CMSG_SPACE(sizeof pi);
    } else if (from.family == AF_INET6 && to.ss_family == AF_INET6) {
      in6_pktinfo pi{};
      pi.ipi6_addr = from.v6;
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      used += CMSG_SPACE(sizeof pi);
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 10);
      continue;
    }
    if (seg > 0 && gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      // No segmentation offload here: one datagram at a time.
      gso = false;
      for (std::size_t off = 0; off < len; off += seg) ELV_TRY(sendBatch(to, tolen, p + off, std::min(seg, len - off), 0, from));
      return Ok();
    }
    return Fail(ErrPlain, std::string("udp send: ") + std::strerror(errno));
  }
}

void QuicEndpoint::sendVersionNegotiation(const sockaddr_storage& to, socklen_t tolen, const LocalIp& from,
                                          const ngtcp2_version_cid& vc) {
  std::uint8_t buf[256], unused = 0;
  randomBytes(&unused, 1);
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n > 0) (void)sendBatch(to, tolen, buf, static_cast<std::size_t>(n), 0, from);
}

void QuicEndpoint::sendRetry(const sockaddr_storage& to, socklen_t tolen, const LocalIp& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, kCidLen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tn = ngtcp2_crypto_generate_retry_token(token, token_secret, sizeof token_secret, hd.version,
                                               reinterpret_cast<const ngtcp2_sockaddr*>(&to), tolen, &scid,
                                               &hd.dcid, nowTs());
  if (tn < 0) return;
  std::uint8_t buf[kMaxDatagram];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tn));
  if (n > 0) (void)sendBatch(to, tolen, buf, static_cast<std::size_t>(n), 0, from);
}

void QuicEndpoint::onDatagram(const sockaddr_storage& from, socklen_t fromlen, const LocalIp& at, std::uint8_t* data,
                              std::size_t len) {
  ngtcp2_version_cid vc;
  int vrv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (vrv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A version we do not speak: the versions we do, for a datagram that could open a connection.
    if (accepting && len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) sendVersionNegotiation(from, fromlen, at, vc);
    return;
  }
  if (vrv != 0) return;
  lookup.assign(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);  // no allocation per datagram
  auto it = by_cid.find(lookup);
  if (it != by_cid.end()) {
    auto c = it->second;
    c->read(from, fromlen, data, len);
    markDirty(c);
    return;
  }
  if (!accepting) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;

  // Address validation. A handshake from an address that never reads our answers (a forged
  // one) would hold a slot until its deadline, and a crowd of them would push real handshakes
  // out; so once half the slots are taken, a new client is first sent a Retry and is admitted
  // only when it comes back with the token, which proves that it reads what is sent to it.
  ngtcp2_cid odcid = hd.dcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret, sizeof token_secret,
                                         hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from), fromlen,
                                         &hd.dcid, nanos(kRetryTokenLife), nowTs()) != 0) {
      // Forged, stale or from another address: the client learns at once, as it would not take a
      // second Retry.
      std::uint8_t buf[kMaxDatagram];
      auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) (void)sendBatch(from, fromlen, buf, static_cast<std::size_t>(n), 0, at);
      return;
    }
    validated = true;
  }
  if (!validated && node->inboundPending() >= std::max(1, node->config.max_pending / 2)) {
    sendRetry(from, fromlen, at, hd);
    return;
  }

  // A new connection: admitted only while its source has room for another handshake.
  auto c = std::make_shared<QuicConn>(*node, shared_from_this());
  std::memcpy(&c->peer_sa, &from, fromlen);
  c->peer_len = fromlen;
  c->local_ip = at;
  c->remote_addr = udpAddr(from);
  c->local_addr = udpAddr(local);
  std::weak_ptr<QuicConn> weak = c;
  auto ep = shared_from_this();
  auto serial = node->admit(SourceKey(ipOf(from)), [weak, ep] {
    ep->post([weak] {
      if (auto s = weak.lock()) {
        s->fail_reason = "handshake took too long";
        s->closeWith(nullptr);
      }
    });
  });
  if (!serial) return;
  c->serial = serial;
  c->setup(false);

  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randomBytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ourSettings(settings, params, node->config.handshake_timeout);
  if (validated) settings.token = hd.token;  // the address is proven: no amplification limit
  params.original_dcid = odcid;
  if (validated) {
    params.retry_scid = hd.dcid;  // the connection id that our Retry gave the client
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
  path.local.addrlen = local_len;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->peer_sa);
  path.remote.addrlen = c->peer_len;
  auto cb = makeCallbacks(false);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    node->handshakeDone(*serial);
    return;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, nanos(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive)));
  conns.push_back(c);
  c->registerCid(scid);
  c->registerCid(hd.dcid);  // the client's first choice, until it learns ours
  c->read(from, fromlen, data, len);
  markDirty(c);
}

// ICMP errors for what we sent: a port that nobody listens on ends a dial at once, rather than
// at its deadline.
void QuicEndpoint::drainErrors() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage dest{};
    std::uint8_t data[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[512];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
      bool unreachable = (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == 3 && ee.ee_code == 3) ||
                         (ee.ee_origin == SO_EE_ORIGIN_ICMP6 && ee.ee_type == 1 && ee.ee_code == 4);
      if (!unreachable) continue;
      auto all = conns;
      for (auto& c : all)
        if (c->dialer && !c->handshake_done && sameAddr(c->peer_sa, dest)) {
          c->fail_reason = "connection refused";
          c->end();
        }
    }
  }
}

void QuicEndpoint::closeAll() {
  auto all = conns;
  for (auto& c : all) {
    if (c->fail_reason.empty()) c->fail_reason = "node closed";
    c->closeWith(nullptr);
  }
}

void QuicEndpoint::run() {
  for (;;) {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard l(mu);
      todo.swap(tasks);
    }
    for (auto& t : todo) t();
    todo.clear();
    if (stop_loop) {
      // No task is dropped unrun: each one's waiter gets its answer.
      {
        std::lock_guard l(mu);
        stopped = true;
        todo.swap(tasks);
      }
      for (auto& t : todo) t();
      closeAll();
      return;
    }

    // Read what is there, a bounded amount per turn so that writers get their turn too.
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage from{};
      iovec iov{rxbuf.get(), 65536};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))];
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) drainErrors();
        break;
      }
      std::size_t seg = static_cast<std::size_t>(n);
      LocalIp at;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(cm), sizeof g);
          if (g > 0) seg = static_cast<std::size_t>(g);
        } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
          at.family = AF_INET;
          at.v4 = pi.ipi_addr;
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
          at.family = AF_INET6;
          at.v6 = pi.ipi6_addr;
        }
      }
      for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += seg)
        onDatagram(from, msg.msg_namelen, at, rxbuf.get() + off, std::min(seg, static_cast<std::size_t>(n) - off));
      // Acknowledgements and window updates leave at once, so that the peer's view of the round
      // trip stays short.
      auto work = std::move(dirty);
      dirty.clear();
      for (auto& c : work) c->flush();
    }

    // Timers.
    auto now = nowTs();
    ngtcp2_tstamp next = UINT64_MAX;
    {
      auto all = conns;
      for (auto& c : all) {
        if (c->dead) continue;
        if (ngtcp2_conn_get_expiry(c->conn) <= now) {
          c->expire();
          markDirty(c);
        }
      }
    }
    // Writes.
    auto work = std::move(dirty);
    dirty.clear();
    for (auto& c : work) c->flush();
    work.clear();
    if (!dirty.empty()) continue;
    for (auto& c : conns)
      if (!c->dead) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));

    pollfd pf[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    timespec ts{}, *timeout = nullptr;
    now = nowTs();
    if (next != UINT64_MAX) {
      std::uint64_t wait = next <= now ? 0 : next - now;
      ts.tv_sec = static_cast<time_t>(wait / 1000000000);
      ts.tv_nsec = static_cast<long>(wait % 1000000000);
      timeout = &ts;
    }
    {
      std::lock_guard l(mu);
      if (!tasks.empty()) {
        ts = timespec{};
        timeout = &ts;
      }
    }
    if (::ppoll(pf, 2, timeout, nullptr) > 0) {
      if (pf[1].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      if (pf[0].revents & POLLERR) drainErrors();
    }
  }
}

// ---- listening and dialling ------------------------------------------------------------------

Result<std::shared_ptr<QuicTls>> MakeQuicTls(const crypto::Ed25519KeyPair& host) {
  ELV_ASSIGN(auto id, MakeTlsIdentity(host));
  auto t = std::make_shared<QuicTls>();
  if (gnutls_certificate_allocate_credentials(&t->cred) != 0) return Fail(ErrListen, "tls credentials failed");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(id.cert_pem.data()), static_cast<unsigned int>(id.cert_pem.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(id.key_pem.data()), static_cast<unsigned int>(id.key_pem.size())};
  int rv = gnutls_certificate_set_x509_key_mem(t->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Fail(ErrListen, std::string("tls certificate: ") + gnutls_strerror(rv));
  return t;
}

bool IsQuicAddr(const Multiaddr& m) {
  const auto& c = m.Components();
  return c.size() >= 3 && (c[0].proto == Proto::kIp4 || c[0].proto == Proto::kIp6) && c[1].proto == Proto::kUdp &&
         c[2].proto == Proto::kQuicV1 && (c.size() == 3 || (c.size() == 4 && c[3].proto == Proto::kP2p));
}

Result<std::unique_ptr<QuicListener>> ListenQuic(const Multiaddr& m, const std::string& text) {
  if (!IsQuicAddr(m) || m.Components().size() != 3) return Fail(ErrListen, "no transport for listen address " + text);
  auto host = m.ValueText(m.Components()[0].proto);
  auto port = m.Port(Proto::kUdp);
  std::error_code ec;
  auto ip = asio::ip::make_address(host ? *host : "", ec);
  if (ec || !port) return Fail(ErrListen, "no transport for listen address " + text);
  auto l = std::make_unique<QuicListener>();
  l->text = text;
  l->v6 = ip.is_v6();
  auto ep = std::make_shared<QuicEndpoint>();
  ep->fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (ep->fd < 0) return Fail(ErrListen, "failed to listen on " + text + ": " + std::strerror(errno));
  int one = 1;
  if (ip.is_v6()) ::setsockopt(ep->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Room for bursts: a full receive buffer drops datagrams, which the sender takes for congestion.
  int size = 4 << 20;
  if (::setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(ep->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(ep->fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(ep->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(ep->fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  if (ip.is_v6())
    ::setsockopt(ep->fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
  else
    ::setsockopt(ep->fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  // On every address: each datagram tells which one it came to, so that the answer leaves from
  // there (the dialler drops packets from any other address).
  if (ip.is_unspecified()) {
    ep->wildcard = true;
    if (ip.is_v6())
      ::setsockopt(ep->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    else
      ::setsockopt(ep->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  sockaddr_storage sa{};
  socklen_t salen;
  if (ip.is_v6()) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(*port);
    auto b = ip.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    salen = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(*port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    salen = sizeof(sockaddr_in);
  }
  if (::bind(ep->fd, reinterpret_cast<sockaddr*>(&sa), salen) != 0)
    return Fail(ErrListen, "failed to listen on " + text + ": " + std::strerror(errno));
  ep->local_len = sizeof ep->local;
  ::getsockname(ep->fd, reinterpret_cast<sockaddr*>(&ep->local), &ep->local_len);
  ep->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep->wake < 0) return Fail(ErrListen, "failed to listen on " + text + ": " + std::strerror(errno));
  l->ip = ip.to_string();
  l->port = ntohs(ip.is_v6() ? reinterpret_cast<sockaddr_in6*>(&ep->local)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ep->local)->sin_port);
  l->ep = std::move(ep);
  return l;
}

void StartQuic(Node::Impl& node, QuicListener& l) {
  l.ep->node = &node;
  l.ep->tls = node.quic_tls;
  l.ep->accepting = true;
  l.ep->thread = std::thread([ep = l.ep.get()] { ep->run(); });
}

void StopQuic(QuicListener& l) { l.ep->accepting = false; }

void JoinQuic(QuicListener& l) {
  l.ep->post([ep = l.ep.get()] { ep->stop_loop = true; });
  if (l.ep->thread.joinable()) l.ep->thread.join();
  // The port is free again once the node has closed, though connections may still be held.
  if (l.ep->fd >= 0) ::close(l.ep->fd);
  l.ep->fd = -1;
}

Status Node::Impl::dialQuic(const Context& ctx, const PeerId& peer, const Multiaddr& addr) {
  if (!IsQuicAddr(addr)) return Fail(ErrDial, "no transport for " + addr.String());
  auto host = addr.ValueText(addr.Components()[0].proto);
  auto port = addr.Port(Proto::kUdp);
  std::error_code ec;
  auto ip = asio::ip::make_address(host ? *host : "", ec);
  if (ec || !port) return Fail(ErrDial, "bad address " + addr.String());
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::shared_ptr<QuicEndpoint> ep;
  for (const auto& l : quic)
    if (l->v6 == ip.is_v6()) {
      ep = l->ep;
      break;
    }
  if (!ep) return Fail(ErrDial, "no transport for " + addr.String());

  auto c = std::make_shared<QuicConn>(*this, ep);
  c->dialer = true;
  c->expected = peer;
  if (ip.is_v6()) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&c->peer_sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(*port);
    auto b = ip.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    c->peer_len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&c->peer_sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(*port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    c->peer_len = sizeof(sockaddr_in);
  }
  c->remote_addr = udpAddr(c->peer_sa);
  c->local_addr = udpAddr(ep->local);
  auto deadline = std::min(ctx.deadline, Clock::now() + config.dial_timeout);
  auto hs_deadline = std::min(deadline, Clock::now() + config.handshake_timeout);
  auto fut = c->ready.get_future();

  std::uint64_t serial;
  {
    std::lock_guard l(mu);
    if (closing) return Fail(ErrNodeClosed, "node closed");
    serial = ++pending_serial;
    std::weak_ptr<QuicConn> weak = c;
    pending.push_back(Pending{serial, "", hs_deadline, [weak, ep] {
                                ep->post([weak] {
                                  if (auto s = weak.lock()) {
                                    s->fail_reason = "timed out";
                                    s->closeWith(nullptr);
                                  }
                                });
                              }});
  }
  bool posted = ep->post([c, ep, hs = config.handshake_timeout] {
    if (c->dead) return;  // ended before it began (see closeWith)
    c->setup(true);
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    scid.datalen = kCidLen;
    randomBytes(dcid.data, kCidLen);
    randomBytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ourSettings(settings, params, hs);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ep->local);
    path.local.addrlen = ep->local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->peer_sa);
    path.remote.addrlen = c->peer_len;
    auto cb = makeCallbacks(true);
    if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               c.get()) != 0) {
      c->dead = true;
      c->finishReady(Fail(ErrDial, "quic connection could not be made"));
      return;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                       nanos(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive)));
    ep->conns.push_back(c);
    c->registerCid(scid);
    ep->markDirty(c);
  });
  if (!posted) {
    handshakeDone(serial);
    return Fail(ErrNodeClosed, "node closed");
  }
  bool timed_out = false;
  while (fut.wait_for(20ms) == std::future_status::timeout) {
    bool closed;
    {
      std::lock_guard l(mu);
      closed = closing;
    }
    if (Clock::now() >= deadline || ctx.stop.stop_requested() || closed) {
      timed_out = Clock::now() >= deadline;
      ep->post([c] {
        c->fail_reason = "cancelled";
        c->closeWith(nullptr);
      });
      if (fut.wait_for(1s) != std::future_status::ready) {
        handshakeDone(serial);
        return Fail(ErrDial, "dial " + addr.String() + ": timed out");
      }
      break;
    }
  }
  auto r = fut.get();
  handshakeDone(serial);
  if (timed_out) return Fail(ErrDial, "dial " + addr.String() + ": timed out");
  if (!r) return r;
  // The gate, outbound: after the handshake, as for an inbound connection.
  if (!allowed(c->device)) {
    c->shutdown();
    return Fail(ErrGated, "gater disallows connection to peer");
  }
  if (!established(c)) {
    c->shutdown();
    return Fail(ErrNodeClosed, "node closed");
  }
  return Ok();
}

}  // namespace elvarin::syncnet
