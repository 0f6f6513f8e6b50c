/*
 * Builds and parses DNS packets by hand and exchanges them over a multicast UDP socket on one
 * background thread. The put helpers write, and Reader reads, the same big-endian layout. Start
 * opens the socket, joins the interfaces and only then launches run, which parses each packet and
 * either answers a question using the addresses callback or hands the peers found by PeersIn to
 * the found callback. While that thread runs, it alone touches the socket and joined_; other
 * threads only set stop_, so no lock is needed.
 */
#include "core/syncnet/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/base/crypto.h"

namespace elvarin::syncnet {

namespace {

constexpr std::uint16_t kClassIn = 1;
// The top bit of a record's class field: 0x8001 means class IN plus "replace what you have cached
// under this name and type". ParseDns reads the class and drops it, so the bit makes no difference
// there.
constexpr std::uint16_t kCacheFlush = 0x8000;
constexpr std::uint32_t kTtl = 120;
constexpr std::size_t kMaxPacket = 9000;
constexpr const char* kGroup = "224.0.0.251";

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// A name as labels; a label longer than 63 bytes is cut there (names here are our own).
void putName(Bytes& out, std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto dot = name.find('.', pos);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(pos, std::min<std::size_t>(dot - pos, 63));
    // Empty labels are skipped because a zero length byte ends a name. So "ab.local" and
    // "ab..local" both become 2 'a' 'b' 5 'l' 'o' 'c' 'a' 'l' 0.
    if (!label.empty()) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    pos = dot + 1;
  }
  out.push_back(0);
}

void putRecord(Bytes& out, std::string_view name, std::uint16_t type, std::uint16_t cls, const Bytes& rdata) {
  putName(out, name);
  put16(out, type);
  put16(out, cls);
  put32(out, kTtl);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

// Compares names without regard to ASCII case or one trailing dot, so "Foo.local." equals
// "foo.local". Other bytes must match exactly.
bool sameDnsName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A cursor over a whole packet. pos never passes in.size(), because each read checks before
// advancing; the subtraction in u16 relies on this, as it would wrap around otherwise. The full
// packet is kept since compression pointers are offsets from its start.
struct Reader {
  ByteView in;
  std::size_t pos = 0;

  Result<std::uint16_t> u16() {
    if (in.size() - pos < 2) return Fail(ErrProtocol, "dns: short message");
    std::uint16_t v = static_cast<std::uint16_t>((in[pos] << 8) | in[pos + 1]);
    pos += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    ELV_ASSIGN(auto hi, u16());
    ELV_ASSIGN(auto lo, u16());
    return (std::uint32_t{hi} << 16) | lo;
  }
  // A name at offset at; follows compression pointers (a bounded number of them).
  Result<std::string> nameAt(std::size_t& at) const {
    std::string out;
    std::size_t p = at;
    bool jumped = false;
    for (int hops = 0;; ) {
      if (p >= in.size()) return Fail(ErrProtocol, "dns: name runs past the end");
      std::uint8_t len = in[p];
      if (len == 0) {
        // Only the bytes before the first pointer belong to the name's place in the packet, so at
        // is set once, here or at the first jump. For a name at offset 40 holding the label "ab"
        // and then the pointer c0 0c, at becomes 45 while reading goes on at offset 12.
        if (!jumped) at = p + 1;
        return out;
      }
      if ((len & 0xc0) == 0xc0) {
        // Pointers may form a loop, so the seventeenth jump is refused. The same test makes sure
        // that the pointer's second byte exists.
        if (p + 1 >= in.size() || ++hops > 16) return Fail(ErrProtocol, "dns: bad name pointer");
        std::size_t target = (std::size_t{len & 0x3fu} << 8) | in[p + 1];
        if (!jumped) at = p + 2;
        jumped = true;
        p = target;
        continue;
      }
      // A length byte whose top two bits are 01 or 10 is neither a plain label nor a pointer.
      // Plain lengths are therefore at most 63, and the label must end inside the packet.
      if ((len & 0xc0) != 0 || p + 1 + len > in.size()) return Fail(ErrProtocol, "dns: bad label");
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(in.data() + p + 1), len);
      if (out.size() > 1024) return Fail(ErrProtocol, "dns: name too long");
      p += 1 + len;
    }
  }
  Result<std::string> name() { return nameAt(pos); }
};

}  // namespace

std::string MdnsServiceDomain() { return std::string(kMdnsService) + ".local"; }

Bytes MdnsQuery(std::string_view service) {
  Bytes out;
  put16(out, 0);  // id
  put16(out, 0);  // a standard query
  // One question and no records. The four counts must match what follows, since a parser has
  // nothing else to tell it where the sections end.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  putName(out, service);
  put16(out, kDnsPtr);
  put16(out, kClassIn);
  return out;
}

Bytes MdnsResponse(std::string_view service, std::string_view instance, const PeerId& self,
                   const std::vector<Multiaddr>& addrs) {
  std::string full = std::string(instance) + "." + std::string(service);
  std::string host = std::string(instance) + ".local";
  Bytes ptr;
  putName(ptr, full);
  Bytes txt;
  std::uint16_t port = 0;
  std::vector<Bytes> a_records;
  for (const auto& a : addrs) {
    std::string text = "dnsaddr=" + a.String() + "/p2p/" + self.String();
    // Each TXT string is preceded by a single length byte, so a longer one cannot be written. The
    // address is then left out altogether and adds neither a port nor an A or AAAA record.
    if (text.size() > 255) continue;
    txt.push_back(static_cast<std::uint8_t>(text.size()));
    txt.insert(txt.end(), text.begin(), text.end());
    // SRV has room for one port, so the first TCP port among the addresses is used; it stays 0
    // when there is none.
    if (!port)
      if (auto p = a.Port(Proto::kTcp)) port = *p;
    for (Proto ip : {Proto::kIp4, Proto::kIp6})
      for (const auto& c : a.Components())
        if (c.proto == ip && std::find(a_records.begin(), a_records.end(), c.value) == a_records.end())
          a_records.push_back(c.value);
  }
  Bytes srv;
  put16(srv, 0);
  put16(srv, 0);
  put16(srv, port);
  putName(srv, host);

  Bytes out;
  put16(out, 0);
  put16(out, 0x8400);  // a response, authoritative
  put16(out, 0);
  put16(out, 2);  // PTR and TXT as answers
  put16(out, 0);
  // The additional section is the SRV record plus one record per IP, so two IPs give 3. Adding or
  // removing a putRecord call below means changing these counts too.
  put16(out, static_cast<std::uint16_t>(1 + a_records.size()));
  // No cache-flush bit here: every node answers with a PTR under this same service name, and
  // flushing would make listeners forget the others. The records below carry names unique to this
  // instance.
  putRecord(out, service, kDnsPtr, kClassIn, ptr);
  putRecord(out, full, kDnsTxt, kClassIn | kCacheFlush, txt);
  putRecord(out, full, kDnsSrv, kClassIn | kCacheFlush, srv);
  for (const auto& ip : a_records) putRecord(out, host, ip.size() == 4 ? kDnsA : kDnsAaaa, kClassIn | kCacheFlush, ip);
  return out;
}

// Reads the header, then the questions, then the answer, authority and additional records as one
// list. The first malformed item fails the whole packet. The counts are not trusted for
// allocation; a count larger than the data simply ends in a short read error.
Result<DnsMessage> ParseDns(ByteView packet) {
  Reader r{packet};
  DnsMessage m;
  ELV_ASSIGN(auto id, r.u16());
  (void)id;
  ELV_ASSIGN(auto flags, r.u16());
  m.response = (flags & 0x8000) != 0;
  ELV_ASSIGN(auto qd, r.u16());
  ELV_ASSIGN(auto an, r.u16());
  ELV_ASSIGN(auto ns, r.u16());
  ELV_ASSIGN(auto ar, r.u16());
  for (int i = 0; i < qd; ++i) {
    ELV_ASSIGN(auto name, r.name());
    ELV_ASSIGN(auto type, r.u16());
    ELV_ASSIGN(auto cls, r.u16());
    (void)cls;
    m.questions.emplace_back(std::move(name), type);
  }
  int records = an + ns + ar;
  for (int i = 0; i < records; ++i) {
    DnsRecord rec;
    ELV_ASSIGN(rec.name, r.name());
    ELV_ASSIGN(rec.type, r.u16());
    ELV_ASSIGN(auto cls, r.u16());
    (void)cls;
    ELV_ASSIGN(auto ttl, r.u32());
    (void)ttl;
    ELV_ASSIGN(auto len, r.u16());
    // Checked before the data is touched, so end lies within the packet for the cases below.
    if (packet.size() - r.pos < len) return Fail(ErrProtocol, "dns: record runs past the end");
    std::size_t start = r.pos, end = r.pos + len;
    switch (rec.type) {
      case kDnsPtr: {
        // The name is read through a copy of the position, because it may jump elsewhere by a
        // pointer. The record's own length decides where the next record starts, as r.pos is set
        // to end after the switch.
        std::size_t at = start;
        ELV_ASSIGN(rec.target, r.nameAt(at));
        break;
      }
      case kDnsTxt: {
        std::size_t p = start;
        while (p < end) {
          std::size_t n = packet[p];
          // Each string is a length byte and that many bytes, and must finish inside this record,
          // not merely inside the packet.
          if (p + 1 + n > end) return Fail(ErrProtocol, "dns: bad text record");
          rec.strings.emplace_back(reinterpret_cast<const char*>(packet.data() + p + 1), n);
          p += 1 + n;
        }
        break;
      }
      case kDnsSrv: {
        // Two bytes each of priority, weight and port, then a name of at least its one ending
        // byte, make 7. The port is thus at offset 4 and the target at offset 6.
        if (len < 7) return Fail(ErrProtocol, "dns: bad service record");
        rec.port = static_cast<std::uint16_t>((packet[start + 4] << 8) | packet[start + 5]);
        std::size_t at = start + 6;
        ELV_ASSIGN(rec.target, r.nameAt(at));
        break;
      }
      case kDnsA:
      case kDnsAaaa:
        rec.address.assign(packet.begin() + static_cast<std::ptrdiff_t>(start),
                           packet.begin() + static_cast<std::ptrdiff_t>(end));
        break;
      default:
        break;
    }
    r.pos = end;
    m.records.push_back(std::move(rec));
  }
  return m;
}

// Goes from PTR records to instance names, then to the TXT records of each instance. SRV and
// address records are not consulted. An instance without a usable dnsaddr string is dropped, and
// strings that do not parse are skipped without affecting the others.
std::vector<std::pair<PeerId, std::vector<Multiaddr>>> PeersIn(const DnsMessage& m, std::string_view service) {
  std::vector<std::pair<PeerId, std::vector<Multiaddr>>> out;
  if (!m.response) return out;
  std::vector<std::string> instances;
  for (const auto& r : m.records)
    if (r.type == kDnsPtr && sameDnsName(r.name, service)) instances.push_back(r.target);
  for (const auto& inst : instances) {
    std::optional<PeerId> peer;
    std::vector<Multiaddr> addrs;
    for (const auto& r : m.records) {
      if (r.type != kDnsTxt || !sameDnsName(r.name, inst)) continue;
      for (const auto& s : r.strings) {
        if (!s.starts_with("dnsaddr=")) continue;
        auto a = Multiaddr::Parse(std::string_view(s).substr(8));
        if (!a) continue;
        Multiaddr bare;
        std::optional<PeerId> id;
        for (const auto& c : a->Components()) {
          if (c.proto == Proto::kP2p) {
            if (auto p = PeerId::FromBytes(c.value)) id = *p;
          } else {
            bare.Append(c);
          }
        }
        if (!id) continue;
        if (!peer) peer = *id;
        if (!(*peer == *id)) continue;  // one peer per instance
        if (std::find(addrs.begin(), addrs.end(), bare) == addrs.end()) addrs.push_back(std::move(bare));
      }
    }
    if (peer && !addrs.empty()) out.emplace_back(*peer, std::move(addrs));
  }
  return out;
}

// ---- the service -------------------------------------------------------------------------------

Result<std::unique_ptr<MdnsService>> MdnsService::Start(const MdnsOptions& options, const PeerId& self, AddrsFn addrs,
                                                        FoundFn found) {
  std::unique_ptr<MdnsService> s(new MdnsService());
  s->options_ = options;
  s->self_ = self;
  s->addrs_ = std::move(addrs);
  s->found_ = std::move(found);
  // The instance name: random, so that it says nothing about the device.
  std::uint8_t rnd[20];
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(rnd, sizeof rnd)));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (auto b : rnd) s->instance_.push_back(kAlphabet[b % 36]);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrListen, "mdns: no socket");
  int one = 1;
  // Lets this socket share the port with other mDNS programs on the same machine, which would
  // otherwise make bind fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options.port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return Fail(ErrListen, "mdns: cannot bind the multicast port");
  }
  unsigned char ttl = 255, loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // With loopback on, other processes on this machine hear the packets, and so can this node. run
  // therefore compares each found peer with self_ before reporting it.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  // joinInterfaces works on fd_, so it is set first. From here the destructor would close it too,
  // which is why the failure path below resets it to -1 after closing.
  s->fd_ = fd;
  s->joinInterfaces();
  if (s->joined_.empty()) {
    ::close(fd);
    s->fd_ = -1;
    return Fail(ErrListen, "mdns: no interface can multicast");
  }
  // Launched last, because run reads all the members set above without locking.
  s->thread_ = std::thread([raw = s.get()] { raw->run(); });
  return s;
}

MdnsService::~MdnsService() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

// Waits for the thread, which notices stop_ after its current poll of at most about 200 ms and any
// callback in progress. Must not be called from a callback, since those run on the thread being
// joined. A repeated call finds nothing to join. The destructor closes the socket only after this.
void MdnsService::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MdnsService::joinInterfaces() {
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return;
  for (auto* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    int index = static_cast<int>(if_nametoindex(i->ifa_name));
    // getifaddrs lists an interface once per address, and this method runs again before every
    // query, so known indexes are skipped. The repeat runs pick up interfaces that came up after
    // the start.
    if (index == 0 || std::find(joined_.begin(), joined_.end(), index) != joined_.end()) continue;
    ip_mreqn mreq{};
    inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
    mreq.imr_ifindex = index;
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 || errno == EADDRINUSE)
      joined_.push_back(index);
  }
  freeifaddrs(ifs);
}

void MdnsService::sendAll(const Bytes& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options_.port);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  for (int index : joined_) {
    ip_mreqn m{};
    m.imr_ifindex = index;
    // Multicast leaves through one chosen interface, so the choice is changed before each send. A
    // failure on one interface does not keep the packet from the others.
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
    (void)::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void MdnsService::run() {
  using Clock = std::chrono::steady_clock;
  const std::string service = MdnsServiceDomain();
  auto next_query = Clock::now();
  std::vector<std::uint8_t> buf(kMaxPacket);
  while (!stop_) {
    auto now = Clock::now();
    if (now >= next_query) {
      joinInterfaces();
      sendAll(MdnsQuery(service));
      next_query = now + options_.interval;
    }
    pollfd p{fd_, POLLIN, 0};
    // Capped at 200 ms so that stop_ is seen soon. The 1 makes up for the cast rounding down: with
    // 0.4 ms left the wait would be 0 and the loop would spin until the query was due.
    int wait = static_cast<int>(std::min<long long>(
        200, std::chrono::duration_cast<std::chrono::milliseconds>(next_query - now).count() + 1));
    if (::poll(&p, 1, wait) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto msg = ParseDns(ByteView(buf.data(), static_cast<std::size_t>(n)));
    if (!msg) continue;
    if (!msg->response) {
      bool asked = false;
      for (const auto& [name, type] : msg->questions)
        if ((type == kDnsPtr || type == kDnsAny) && sameDnsName(name, service)) asked = true;
      if (!asked) continue;
      // Asked anew for each reply, so address changes show up without a restart. With no
      // addresses, nothing is sent.
      auto mine = addrs_();
      if (!mine.empty()) sendAll(MdnsResponse(service, instance_, self_, mine));
      continue;
    }
    // Runs on the service thread for each response, so the same peer is reported again whenever it
    // answers.
    for (auto& [peer, addrs] : PeersIn(*msg, service))
      if (!(peer == self_)) found_(peer, addrs);
  }
}

}  // namespace elvarin::syncnet
