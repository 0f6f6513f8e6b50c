// The sync engine's one use of the peer-to-peer node: starting and closing it, the addresses it
// announces, connecting to a peer and opening streams, and length-framed messages on a stream
// with a size limit chosen by the reader. Kept small so that a richer node (more transports,
// discovery, port mapping) changes only this file and its implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/syncwire/identity.h"

// The node's own header is kept out of this one: its names clash with those of the sync web
// service client's header, and the engine needs both.
namespace elvarin::syncnet {
class Node;
class Stream;
}  // namespace elvarin::syncnet

namespace elvarin::app::sync {

// The two stream protocols of the node.
enum class Protocol { kSync, kPair };
// Largest JSON message on a stream.
inline constexpr std::size_t kMaxStreamMessage = 67'108'864;

// One stream: a message is a 4-byte big-endian length and that many bytes of JSON.
class Channel {
 public:
  explicit Channel(syncnet::Stream& stream);
  explicit Channel(std::unique_ptr<syncnet::Stream> owned);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Status Send(std::string_view json);
  // The next message; one announced as longer than max fails before anything of it is read,
  // and memory grows only as its bytes arrive.
  Result<std::string> Recv(std::size_t max);
  void Close();

 private:
  Status readFull(std::uint8_t* out, std::size_t n, bool atStart);
  std::unique_ptr<syncnet::Stream> owned_;
  syncnet::Stream* stream_;
};

struct NetHooks {
  std::function<bool(const std::string& device)> allowed;
  std::function<void(const std::string& device, const std::vector<std::string>& addrs)> found;
  std::function<void(const std::string& device, Channel& channel)> handle_sync;
  std::function<void(const std::string& device, Channel& channel)> handle_pair;
};

// Bounds on connection set-up and streams; the defaults suit real networks.
struct NetTuning {
  std::chrono::milliseconds handshake{20000};
  std::chrono::milliseconds dial{10000};
  std::chrono::milliseconds stream_deadline{300000};
  // How long closing lets open streams finish after telling every peer.
  std::chrono::milliseconds close_grace{2000};
};

class Net {
 public:
  static Result<std::unique_ptr<Net>> Start(const syncwire::Identity& id, const std::vector<std::string>& listen,
                                            bool localNetwork, NetHooks hooks, NetTuning tuning = {});
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  void Close();

  // The addresses to tell other devices: the node's addresses without loopback ones, or, when
  // the node listens on loopback only, its loopback addresses (then only this computer can
  // reach it, and those are the addresses that work).
  std::vector<std::string> Addrs() const;
  std::vector<std::string> GuessPublic(std::string_view observed_ip) const;
  bool Connected(ByteView ed) const;
  Status Connect(std::chrono::milliseconds limit, ByteView ed, const std::vector<std::string>& addrs, bool knock);
  // Addresses found on the local network.
  Status ConnectAddrs(std::chrono::milliseconds limit, ByteView ed, const std::vector<std::string>& addrs);
  Result<std::unique_ptr<Channel>> Open(std::chrono::milliseconds limit, ByteView ed, Protocol protocol);

 private:
  explicit Net(std::unique_ptr<syncnet::Node> node);
  std::unique_ptr<syncnet::Node> node_;
};

}  // namespace elvarin::app::sync
