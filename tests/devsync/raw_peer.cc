/*
 * Builds raw message bytes and plays them at a device from a throwaway node on loopback, started
 * for one exchange under the caller's identity.
 */
#include "tests/devsync/raw_peer.h"

#include "core/base/crypto.h"
#include "core/syncnet/node.h"

namespace elvarin::devsync {

std::string Frame(const std::string& json) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(json.size());
  // Highest byte first: a size of 300 gives 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + json;
}

std::string Announce(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  // The filler is 1024 bytes whatever length was announced, so a larger length leaves the message
  // incomplete.
  return out + std::string(1024, '{');
}

Result<RawAnswer> RawPair(const syncwire::Identity& as, ByteView deviceEd, const std::vector<std::string>& addrs,
                          const std::string& bytes) {
  syncnet::Config c;
  ELV_ASSIGN(c.identity, crypto::Ed25519FromSeed(as.EdSeed.span()));
  c.listen = {"/ip4/127.0.0.1/tcp/0"};
  c.allowed = [](const std::string&) { return true; };
  c.handshake_timeout = std::chrono::seconds(3);
  c.dial_timeout = std::chrono::seconds(3);
  ELV_ASSIGN(auto node, syncnet::Node::Start(std::move(c)));
  auto ctx = syncnet::Context::WithTimeout(std::chrono::seconds(5));
  ELV_TRY(node->Connect(ctx, deviceEd, addrs, false));
  ELV_ASSIGN(auto stream, node->Open(ctx, deviceEd, syncnet::kPairProtocol));
  // The context's 5 seconds cover connecting and opening; this separate limit keeps a silent
  // device from stalling the exchange.
  stream->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  RawAnswer out;
  // From here failures go into the answer's error field, while setup failures return as the
  // Result's error.
  if (auto st = stream->Write(AsBytes(bytes)); !st) {
    out.error = st.error().message();
    return out;
  }
  auto reply = stream->RecvRaw();
  if (reply) {
    out.replied = true;
    out.reply = *reply;
  } else {
    out.error = reply.error().message();
  }
  stream->Reset();
  (void)node->Close();
  return out;
}

}  // namespace elvarin::devsync
