#include "core/syncnet/quic.h"

namespace elvarin::syncnet {

struct QuicEndpoint {
  asio::ip::udp::endpoint bound;
};

void QuicEndpointFree::operator()(QuicEndpoint* ep) const { delete ep; }

Result<QuicEndpointPtr> ListenQuic(Node::Impl&, const Multiaddr&, const std::string& text) {
  return Fail(ErrListen, "no transport for listen address " + text);
}
void StartQuic(Node::Impl&, QuicEndpoint&) {}
asio::ip::udp::endpoint QuicBound(const QuicEndpoint& ep) { return ep.bound; }
void StopQuicAccepting(QuicEndpoint&) {}
void ShutdownQuic(QuicEndpoint&) {}
void JoinQuic(QuicEndpoint&) {}
Status Node::Impl::dialQuic(const Context&, const PeerId&, const Multiaddr& addr) {
  return Fail(ErrDial, "no transport for " + addr.String());
}

}  // namespace elvarin::syncnet
