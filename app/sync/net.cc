/*
 * Adapts the syncnet node and its streams to the sync engine. Net turns an identity, hooks and
 * time limits into a node configuration, starts the node and passes connection calls on to it,
 * while Channel cuts a stream's bytes into messages. Incoming streams reach the hooks as a Channel
 * that borrows the stream; streams opened through Net come back as a Channel that owns it.
 */
#include "app/sync/net.h"

#include "core/base/crypto.h"
#include "core/syncnet/node.h"
#include "core/syncnet/multiaddr.h"
#include "core/syncnet/wire.h"

namespace elvarin::app::sync {

// ---- Channel ----------------------------------------------------------------------------------

Channel::Channel(std::unique_ptr<syncnet::Stream> owned) : owned_(std::move(owned)), stream_(owned_.get()) {}
// Borrowing form: owned_ stays null, so the stream must outlive this Channel.
Channel::Channel(syncnet::Stream& stream) : stream_(&stream) {}
// Defined here, where Stream is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
Channel::~Channel() = default;

Status Channel::Send(std::string_view json) { return stream_->Send(json); }

Status Channel::readFull(std::uint8_t* out, std::size_t n, bool atStart) {
  std::size_t got = 0;
  while (got < n) {
    ELV_ASSIGN(std::size_t r, stream_->Read(out + got, n - got));
    // A read of zero bytes is taken as the end of the stream. Before the first length byte the
    // peer has simply finished; after 2 of the 4 length bytes, or inside the body, the message was
    // cut off.
    if (r == 0) {
      if (atStart && got == 0) return Fail(syncnet::ErrEndOfStream, "EOF");
      return Fail(syncnet::ErrUnexpectedEnd, "unexpected EOF");
    }
    got += r;
  }
  return Ok();
}

Result<std::string> Channel::Recv(std::size_t max) {
  std::uint8_t len[4];
  ELV_TRY(readFull(len, 4, true));
  // Bytes 00 01 00 02 give 65538. Widening before the shift keeps a high first byte out of the
  // sign bit of an int.
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  if (n > max || n > syncnet::kMaxMessage) return Fail(syncnet::ErrTooLarge, "message too large");
  std::string out;
  constexpr std::size_t kStep = 64 * 1024;
  while (out.size() < n) {
    // A message of 150000 bytes is read in steps of 65536, 65536 and 18928; a length of zero skips
    // the loop and gives an empty string.
    std::size_t chunk = std::min<std::size_t>(kStep, n - out.size());
    std::size_t at = out.size();
    out.resize(at + chunk);
    ELV_TRY(readFull(reinterpret_cast<std::uint8_t*>(out.data() + at), chunk, false));
  }
  return out;
}

void Channel::Close() { stream_->Close(); }

// ---- Net --------------------------------------------------------------------------------------

Result<std::unique_ptr<Net>> Net::Start(const syncwire::Identity& id, const std::vector<std::string>& listen,
                                        bool localNetwork, NetHooks hooks, NetTuning tuning) {
  syncnet::Config c;
  ELV_ASSIGN(c.identity, crypto::Ed25519FromSeed(id.EdSeed.span()));
  c.listen = listen;
  c.mdns = localNetwork;
  c.nat = localNetwork;
  c.allowed = std::move(hooks.allowed);
  // Wrapped only when set: a wrapper around an empty std::function would throw when the node
  // called it.
  if (hooks.found) {
    c.found = [found = std::move(hooks.found)](const std::string& device, const std::vector<syncnet::Multiaddr>& addrs) {
      std::vector<std::string> texts;
      for (const auto& a : addrs) texts.push_back(a.String());
      found(device, texts);
    };
  }
  if (hooks.handle_sync) {
    c.handle_sync = [h = std::move(hooks.handle_sync)](const std::string& device, syncnet::Stream& s) {
      // This Channel lives only for the call, so a handler must not keep a reference to it.
      Channel ch(s);
      h(device, ch);
    };
  }
  if (hooks.handle_pair) {
    c.handle_pair = [h = std::move(hooks.handle_pair)](const std::string& device, syncnet::Stream& s) {
      Channel ch(s);
      h(device, ch);
    };
  }
  c.handshake_timeout = tuning.handshake;
  c.dial_timeout = tuning.dial;
  c.stream_deadline = tuning.stream_deadline;
  c.close_grace = tuning.close_grace;
  ELV_ASSIGN(auto node, syncnet::Node::Start(std::move(c)));
  return std::unique_ptr<Net>(new Net(std::move(node)));
}

Net::Net(std::unique_ptr<syncnet::Node> node) : node_(std::move(node)) {}
Net::~Net() { Close(); }

void Net::Close() {
  if (node_) (void)node_->Close();
}

std::vector<std::string> Net::Addrs() const {
  std::vector<std::string> out = node_->Addrs();
  if (!out.empty()) return out;
  return node_->AllAddrs();
}

std::vector<std::string> Net::GuessPublic(std::string_view observed_ip) const { return node_->GuessPublic(observed_ip); }

bool Net::Connected(ByteView ed) const { return node_->Connected(ed); }

Status Net::Connect(std::chrono::milliseconds limit, ByteView ed, const std::vector<std::string>& addrs, bool knock) {
  return node_->Connect(syncnet::Context::WithTimeout(limit), ed, addrs, knock);
}

Status Net::ConnectAddrs(std::chrono::milliseconds limit, ByteView ed, const std::vector<std::string>& addrs) {
  std::vector<syncnet::Multiaddr> parsed;
  for (const auto& a : addrs) {
    // Text that doesn't parse is skipped, so one bad address doesn't stop the others from being
    // tried.
    if (auto m = syncnet::Multiaddr::Parse(a)) parsed.push_back(std::move(*m));
  }
  return node_->ConnectAddrs(syncnet::Context::WithTimeout(limit), ed, parsed);
}

Result<std::unique_ptr<Channel>> Net::Open(std::chrono::milliseconds limit, ByteView ed, Protocol protocol) {
  std::string_view name = protocol == Protocol::kSync ? syncnet::kSyncProtocol : syncnet::kPairProtocol;
  ELV_ASSIGN(auto stream, node_->Open(syncnet::Context::WithTimeout(limit), ed, name));
  return std::make_unique<Channel>(std::move(stream));
}

}  // namespace elvarin::app::sync
