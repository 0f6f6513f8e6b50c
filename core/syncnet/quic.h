// The node's QUIC version 1 transport (see quic.cc): one UDP socket per listen address, which
// also carries the node's dials on that address family, and the connections over it.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "core/syncnet/node_impl.h"

namespace elvarin::syncnet {

Result<QuicEndpointPtr> ListenQuic(Node::Impl& node, const Multiaddr& m, const std::string& text);
void StartQuic(Node::Impl& node, QuicEndpoint& ep);
asio::ip::udp::endpoint QuicBound(const QuicEndpoint& ep);
void StopQuicAccepting(QuicEndpoint& ep);  // new connections are refused
void ShutdownQuic(QuicEndpoint& ep);       // every connection ends at once
void JoinQuic(QuicEndpoint& ep);           // the socket's thread stops

}  // namespace elvarin::syncnet
