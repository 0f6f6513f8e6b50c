// The node's QUIC version 1 transport (see quic.cc): one UDP socket per listen address with a
// thread that runs every connection on it, dialled and accepted alike.
#pragma once

#include <memory>
#include <string>

#include "core/syncnet/node_impl.h"

namespace elvarin::syncnet {

inline constexpr ErrorKind ErrQuicHandshake{"quic handshake failed"};

class QuicEndpoint;
struct QuicTls;

struct QuicListener {
  std::shared_ptr<QuicEndpoint> ep;
  std::string text;  // the listen address as given
  bool v6 = false;
  std::string ip;  // the bound address
  std::uint16_t port = 0;
};

// The node's TLS credentials for QUIC: its certificate with the signed host key.
Result<std::shared_ptr<QuicTls>> MakeQuicTls(const crypto::Ed25519KeyPair& host);

Result<std::unique_ptr<QuicListener>> ListenQuic(const Multiaddr& m, const std::string& text);
void StartQuic(Node::Impl& node, QuicListener& l);
void StopQuic(QuicListener& l);  // no more connections accepted
void JoinQuic(QuicListener& l);  // ends every connection left and stops the thread

// Whether the address is one that the QUIC transport dials.
bool IsQuicAddr(const Multiaddr& m);

}  // namespace elvarin::syncnet
