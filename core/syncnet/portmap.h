// Port mapping on the home router: the node's IPv4 listening ports are forwarded by UPnP IGD or,
// where the router offers no UPnP, by NAT-PMP. Mappings are renewed at half their lease and
// removed when the node stops. Runs on a thread of its own; the router never learns more than
// the ports and the device's own address.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/syncnet/multiaddr.h"
#include "core/syncnet/node.h"

namespace elvarin::syncnet {

class Portmap {
 public:
  // listen: the node's listen addresses (TCP, and UDP with QUIC); only IPv4 ones are mapped.
  static std::unique_ptr<Portmap> Start(const PortmapOptions& options, std::vector<Multiaddr> listen);
  ~Portmap();

  // The router's external address with each mapped port, in the form of the listen address.
  std::vector<Multiaddr> Mapped() const;
  // Which protocol made the mappings: "upnp", "natpmp" or empty.
  std::string Method() const;
  // Removes the mappings and stops the thread.
  void Stop();

  struct Mapping {
    bool udp = false;
    std::uint16_t internal = 0;
    std::uint16_t external = 0;
  };

 private:
  Portmap() = default;
  void run();
  bool sleepFor(std::chrono::milliseconds d);  // false when stopped

  PortmapOptions options_;
  std::vector<Mapping> wanted_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string method_;
  std::string external_ip_;
  std::vector<Mapping> mapped_;
  std::thread thread_;
};

}  // namespace elvarin::syncnet
