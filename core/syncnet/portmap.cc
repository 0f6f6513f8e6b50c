/*
 * Keeps router port mappings alive from one background thread. Start turns the listen addresses
 * into a list of wanted ports and launches run, which tries UPnP first and NAT-PMP when UPnP
 * yields no mapping, then sleeps and renews until a step fails or Stop is called. Results reach
 * Mapped and Method through publish, under mu_; wanted_ and options_ are set before the thread
 * starts and not changed after, so run reads them without the lock. Stop wakes the sleep and joins
 * the thread, which asks the router to drop its mappings before it ends.
 */
#include "core/syncnet/portmap.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <sys/select.h>

#include <cstring>

namespace elvarin::syncnet {

using namespace std::chrono_literals;

namespace {

constexpr const char* kDescription = "Elvarin";

// One UPnP gateway found on the local network.
struct Upnp {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanaddr[64] = {};
  // Set only once discover has filled urls for a gateway that will be used, so the destructor
  // frees them just in that case.
  bool ok = false;

  ~Upnp() {
    if (ok) FreeUPNPUrls(&urls);
  }

  bool discover(int timeout_ms) {
    int error = 0;
    UPNPDev* devs = upnpDiscover(timeout_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devs) return false;
    int r = UPNP_GetValidIGD(devs, &urls, &data, lanaddr, sizeof lanaddr);
    freeUPNPDevlist(devs);
    // 2: a gateway that says it is not connected, which the library also says of one whose own
    // outside address is private (a router behind another); a mapping still helps there, and
    // the address it reports is the one peers on that outer network reach.
    if (r == 1 || r == 2) {
      ok = true;
      return true;
    }
    // Other non-zero results have filled urls too, but ok stays false, so they are freed here and
    // not by the destructor.
    if (r != 0) FreeUPNPUrls(&urls);
    return false;
  }

  std::string externalIp() {
    char ip[40] = {};
    if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ip) != UPNPCOMMAND_SUCCESS) return "";
    return ip;
  }

  // lanaddr is this host's own address as discover found it, the target of the forwarding. Calling
  // add again for the same ports renews the lease.
  bool add(const Portmap::Mapping& m, std::chrono::seconds lease) {
    std::string ext = std::to_string(m.external), in = std::to_string(m.internal), secs = std::to_string(lease.count());
    return UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, ext.c_str(), in.c_str(), lanaddr, kDescription,
                               m.udp ? "UDP" : "TCP", nullptr, secs.c_str()) == UPNPCOMMAND_SUCCESS;
  }

  void remove(const Portmap::Mapping& m) {
    std::string ext = std::to_string(m.external);
    UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, ext.c_str(), m.udp ? "UDP" : "TCP", nullptr);
  }
};

// NAT-PMP with the default gateway; every exchange bounded by a deadline of ours (the library
// alone would retry for about a minute).
struct NatPmp {
  natpmp_t n{};
  bool open = false;

  ~NatPmp() {
    if (open) closenatpmp(&n);
  }

  bool init() {
    open = initnatpmp(&n, 0, 0) == 0;
    return open;
  }

  // Waits for the reply to the request just sent. Each turn sleeps until the library's next resend
  // is due or our deadline, whichever is nearer, then calls the library again to read or resend. A
  // reply with a non-zero result code counts as failure.
  bool await(natpmpresp_t& resp, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int r = readnatpmpresponseorretry(&n, &resp);
      if (r == 0) return resp.resultcode == 0;
      if (r != NATPMP_TRYAGAIN) return false;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      timeval tv{};
      getnatpmprequesttimeout(&n, &tv);
      auto wait = std::min<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(left),
                                                     std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      select(n.s + 1, &fds, nullptr, nullptr, &tv);
    }
  }

  std::string externalIp(std::chrono::milliseconds timeout) {
    if (sendpublicaddressrequest(&n) < 0) return "";
    natpmpresp_t resp{};
    if (!await(resp, timeout) || resp.type != NATPMP_RESPTYPE_PUBLICADDRESS) return "";
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, buf, sizeof buf);
    return buf;
  }

  // Asks for the mapping; the router may give another external port, which m then holds.
  bool add(Portmap::Mapping& m, std::uint32_t lifetime, std::chrono::milliseconds timeout) {
    // A removal has to name external port 0. Otherwise the port last granted is asked for: if the
    // router gave 50001 for 4001, m holds 50001 and the renewal requests that again.
    if (sendnewportmappingrequest(&n, m.udp ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP, m.internal,
                                  lifetime == 0 ? 0 : (m.external ? m.external : m.internal), lifetime) < 0)
      return false;
    natpmpresp_t resp{};
    if (!await(resp, timeout)) return false;
    if (lifetime > 0) m.external = resp.pnu.newportmapping.mappedpublicport;
    return true;
  }
};

}  // namespace

std::unique_ptr<Portmap> Portmap::Start(const PortmapOptions& options, std::vector<Multiaddr> listen) {
  std::unique_ptr<Portmap> p(new Portmap());
  p->options_ = options;
  for (const auto& a : listen) {
    if (a.FirstName() != "ip4" || a.IsLoopback()) continue;
    Mapping m;
    m.udp = a.Has(Proto::kUdp);
    auto port = a.Port(m.udp ? Proto::kUdp : Proto::kTcp);
    // UDP without QUIC is passed over, because Mapped writes each UDP mapping as quic-v1.
    if (!port || (m.udp && !a.Has(Proto::kQuicV1))) continue;
    m.internal = m.external = *port;
    // One port on two interfaces needs one mapping: two TCP addresses with port 4001 leave one
    // entry, while TCP 4001 and UDP 4001 stay separate.
    bool dup = false;
    for (const auto& w : p->wanted_) dup = dup || (w.udp == m.udp && w.internal == m.internal);
    if (!dup) p->wanted_.push_back(m);
  }
  if (p->wanted_.empty()) return p;
  // The thread holds a bare pointer, which stays valid because the destructor joins it before the
  // members go.
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

Portmap::~Portmap() { Stop(); }

void Portmap::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined without mu_, which run needs in publish and sleepFor; holding it here would deadlock. A
  // second call, or one where no thread was started, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

bool Portmap::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  // The condition is tested before waiting, so a Stop that came earlier ends the sleep at once.
  return !cv_.wait_for(l, d, [&] { return stop_; });
}

std::vector<Multiaddr> Portmap::Mapped() const {
  std::lock_guard l(mu_);
  std::vector<Multiaddr> out;
  if (external_ip_.empty()) return out;
  for (const auto& m : mapped_) {
    std::string text = "/ip4/" + external_ip_ + (m.udp ? "/udp/" : "/tcp/") + std::to_string(m.external) +
                       (m.udp ? "/quic-v1" : "");
    if (auto a = Multiaddr::Parse(text)) out.push_back(std::move(*a));
  }
  return out;
}

std::string Portmap::Method() const {
  std::lock_guard l(mu_);
  return method_;
}

void Portmap::run() {
  auto timeout = options_.discover_timeout;
  auto lease = options_.lease;
  // A lease of 3600 s is renewed every 1800 s. The floor of one second keeps a tiny or zero lease
  // from turning the loop into a busy one.
  auto renew = std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(lease) / 2, 1s);
  auto retry = 60s;
  auto publish = [&](const char* method, std::string ip, std::vector<Mapping> got) {
    std::lock_guard l(mu_);
    method_ = got.empty() ? "" : method;
    external_ip_ = std::move(ip);
    mapped_ = std::move(got);
  };
  while (true) {
    {
      std::lock_guard l(mu_);
      if (stop_) return;
    }
    if (options_.upnp) {
      Upnp u;
      if (u.discover(static_cast<int>(timeout.count()))) {
        std::string ip = u.externalIp();
        // An empty address means that the gateway gave no usable answer; the loop ends and NAT-PMP
        // gets its turn in the same pass.
        while (!ip.empty()) {
          std::vector<Mapping> got;
          for (const auto& m : wanted_)
            if (u.add(m, lease)) got.push_back(m);
          publish("upnp", ip, got);
          if (got.empty()) break;
          bool more = sleepFor(renew);
          if (!more) {
            for (const auto& m : got) u.remove(m);
            publish("", "", {});
            return;
          }
          ip = u.externalIp();
        }
      }
    }
    if (options_.natpmp) {
      NatPmp n;
      if (n.init()) {
        std::string ip = n.externalIp(timeout);
        std::vector<Mapping> got = wanted_;
        while (!ip.empty()) {
          std::vector<Mapping> ok;
          for (auto& m : got)
            if (n.add(m, static_cast<std::uint32_t>(lease.count()), timeout)) ok.push_back(m);
          publish("natpmp", ip, ok);
          if (ok.empty()) break;
          // The next renewal covers only the ports granted this time, with the external ports that
          // the router chose.
          got = ok;
          bool more = sleepFor(renew);
          if (!more) {
            for (auto& m : got) n.add(m, 0, timeout);  // a lifetime of 0 removes the mapping
            publish("", "", {});
            return;
          }
          ip = n.externalIp(timeout);
        }
      }
    }
    // Neither protocol holds a mapping at this point, so whatever an earlier renewal published is
    // cleared before the wait for a new search.
    publish("", "", {});
    if (!sleepFor(retry)) return;
  }
}

}  // namespace elvarin::syncnet
