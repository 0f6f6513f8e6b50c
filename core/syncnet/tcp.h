// The node's TCP transport: listeners, dials and the connections they make (see tcp.cc).
#pragma once

#include <asio.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/syncnet/node_impl.h"

namespace elvarin::syncnet {

struct TcpListener {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::ip::tcp::acceptor acceptor{io};
  asio::ip::tcp::endpoint bound;
  std::thread thread;
  std::string text;  // the listen address as given
};

Result<std::unique_ptr<TcpListener>> ListenTcp(const Multiaddr& m, const std::string& text);
void StartTcp(Node::Impl& node, TcpListener& l);
void StopTcp(TcpListener& l);  // no more connections accepted
void JoinTcp(TcpListener& l);  // after every connection ended
std::vector<asio::ip::tcp::endpoint> TcpBound(const Node::Impl& node);
// Ends connections with a write stalled for longer than a stream may live; node.mu held.
void WatchTcpWrites(const Node::Impl& node, std::int64_t now);

}  // namespace elvarin::syncnet
