// Local-network discovery by multicast DNS: the node asks for the service's PTR records at start
// and at every interval, answers such questions with its own addresses (TXT records
// "dnsaddr=<address>/p2p/<peer id>", as libp2p peers expect) and reports the peers that answer.
// IPv4 only (224.0.0.251), on every interface that can multicast; nothing is sent on loopback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncnet/multiaddr.h"
#include "core/syncnet/node.h"
#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {

// The service's DNS name: the node's service name in the ".local" domain.
std::string MdnsServiceDomain();

// ---- messages (pure) --------------------------------------------------------------------------
struct DnsRecord {
  std::string name;
  std::uint16_t type = 0;
  std::string target;                // PTR, SRV: the name pointed to
  std::vector<std::string> strings;  // TXT
  std::uint16_t port = 0;            // SRV
  Bytes address;                     // A, AAAA
};
struct DnsMessage {
  bool response = false;
  std::vector<std::pair<std::string, std::uint16_t>> questions;  // name, type
  std::vector<DnsRecord> records;                                  // answers, authority, additional
};
inline constexpr std::uint16_t kDnsA = 1, kDnsPtr = 12, kDnsTxt = 16, kDnsAaaa = 28, kDnsSrv = 33, kDnsAny = 255;

Bytes MdnsQuery(std::string_view service);
// The answer: PTR service -> instance, TXT with one dnsaddr string per address, SRV and A/AAAA.
Bytes MdnsResponse(std::string_view service, std::string_view instance, const PeerId& self,
                   const std::vector<Multiaddr>& addrs);
Result<DnsMessage> ParseDns(ByteView packet);
// The peers that a response announces for the service, with their addresses (without /p2p).
std::vector<std::pair<PeerId, std::vector<Multiaddr>>> PeersIn(const DnsMessage& m, std::string_view service);

// ---- the service ------------------------------------------------------------------------------
class MdnsService {
 public:
  using AddrsFn = std::function<std::vector<Multiaddr>()>;
  using FoundFn = std::function<void(const PeerId&, const std::vector<Multiaddr>&)>;

  static Result<std::unique_ptr<MdnsService>> Start(const MdnsOptions& options, const PeerId& self, AddrsFn addrs,
                                                   FoundFn found);
  ~MdnsService();
  void Stop();

 private:
  MdnsService() = default;
  void run();
  void joinInterfaces();
  void sendAll(const Bytes& packet);

  MdnsOptions options_;
  PeerId self_;
  AddrsFn addrs_;
  FoundFn found_;
  std::string instance_;
  int fd_ = -1;
  std::vector<int> joined_;  // interface indexes
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace elvarin::syncnet
