// The native host over a browser's input and a desktop program's answers, both from the fuzzer:
// the program always ends with status 0, leaves no connection open, and writes only whole
// frames of at most 65,536 bytes, each a reply object with the protocol's version and an id.
//
// Input: one byte of switches, two bytes (little-endian) of length and that many bytes that the
// desktop program answers every connection with ("@@" in them becomes the request's id when
// switch 0x20 is on, and they are framed when switch 0x40 is on), then the browser's input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/elvarin-native-host/host.h"
#include "core/internal/strictjson/strictjson.h"
#include "platform/ipc/fake_ipc.h"
#include "platform/launch/fake_launcher.h"

using namespace elvarin;

namespace {

std::string framed(std::string payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + payload;
}

std::string requestID(ByteView written) {
  if (written.size() < 4) return {};
  auto env = strictjson::ParseValue(AsText(written.subspan(4)));
  if (!env) return {};
  const auto* req = env->Find("request");
  const auto* id = req ? req->Find("id") : nullptr;
  return id && id->IsString() ? id->Text() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  std::size_t replyLen = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
  std::string reply(reinterpret_cast<const char*>(data + 3), replyLen);
  ByteView input(data + 3 + replyLen, size - 3 - replyLen);

  platform::ipc::FakeDialer dialer;
  if (flags & 0x02) dialer.dialError = Error(platform::ipc::ErrNoServer, "connect: refused");
  dialer.failReads = flags & 0x04;
  dialer.failWrites = flags & 0x08;
  dialer.server = [&](ByteView written) {
    std::string r = reply;
    if (flags & 0x20) {
      std::string id = requestID(written);
      for (auto pos = r.find("@@"); pos != std::string::npos; pos = r.find("@@", pos + id.size())) r.replace(pos, 2, id);
    }
    if (flags & 0x40) r = framed(r);
    return Bytes(r.begin(), r.end());
  };
  platform::launch::FakeLauncher launcher;
  launcher.failures = flags >> 7;

  std::vector<std::string> args{"elvarin-native-host"};
  if (flags & 0x01) args.push_back(protocol::ChromeAllowedOrigins()[0]);
  if (flags & 0x10) {
    args = {"elvarin-native-host", "/home/a/manifest.json", std::string(protocol::FirefoxExtensionIDs()[0])};
  }

  protocol::BytesReader in(input, 7);
  protocol::BytesWriter out;
  if (nativehost::Main(args, in, out, dialer, launcher) != 0) __builtin_trap();
  if (dialer.open != 0) __builtin_trap();

  const Bytes& o = out.bytes();
  std::size_t pos = 0;
  while (pos < o.size()) {
    if (o.size() - pos < 4) __builtin_trap();
    std::uint32_t n = o[pos] | o[pos + 1] << 8 | o[pos + 2] << 16 | static_cast<std::uint32_t>(o[pos + 3]) << 24;
    pos += 4;
    if (n > protocol::kMaxToBrowser || o.size() - pos < n) __builtin_trap();
    auto v = strictjson::ParseValue(AsText(ByteView(o).subspan(pos, n)));
    if (!v || !v->IsObject()) __builtin_trap();
    // The desktop program's replies pass with whatever else they hold; the host vouches only
    // for the version and the id, and for the shape of its own error replies.
    const auto* ver = v->Find("v");
    const auto* id = v->Find("id");
    if (!ver || !protocol::IsVersion(*ver) || !id || !(id->IsString() || id->IsNull())) __builtin_trap();
    const auto* ok = v->Find("ok");
    const auto* err = v->Find("error");
    if (ok && ok->IsBool() && !ok->AsBool() && err && err->IsObject() && err->Members().size() == 2) {
      const auto* code = err->Find("code");
      const auto* message = err->Find("message");
      if (!code || !message || !code->IsString() || !message->IsString()) __builtin_trap();
    }
    pos += n;
  }
  return 0;
}
