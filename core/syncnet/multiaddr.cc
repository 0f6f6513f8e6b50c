/*
 * Converts multiaddresses between text, binary and a list of components, each a protocol with its
 * raw value bytes. The kProtos table drives both directions: it gives the name, the code and how
 * many value bytes follow. Parse and FromBytes check each value before storing it, the first
 * through valueFromText and the second through ComponentValueText, and either fails as a whole on
 * the first bad component. String and ToBytes then write the stored components back in order.
 */
#include "core/syncnet/multiaddr.h"

#include <asio/ip/address.hpp>
#include <charconv>

#include "core/syncnet/peer_id.h"
#include "core/syncnet/varint.h"

namespace elvarin::syncnet {
namespace {

struct ProtoInfo {
  Proto proto;
  std::string_view name;
  int size;  // value bytes: 0 none, -1 length-prefixed
};

// Every protocol held in a component needs a row here, since String, ToBytes and FirstName use the
// result of byCode directly. A new row also needs a case in valueFromText, if it takes a value,
// and in ComponentValueText.
constexpr ProtoInfo kProtos[] = {
    {Proto::kIp4, "ip4", 4},      {Proto::kTcp, "tcp", 2},      {Proto::kUdp, "udp", 2},
    {Proto::kIp6, "ip6", 16},     {Proto::kDns, "dns", -1},     {Proto::kDns4, "dns4", -1},
    {Proto::kDns6, "dns6", -1},   {Proto::kP2p, "p2p", -1},     {Proto::kQuicV1, "quic-v1", 0},
};

const ProtoInfo* byName(std::string_view name) {
  for (const auto& p : kProtos)
    if (p.name == name) return &p;
  // An accepted second name for p2p. Only the protocol is stored, so "/ipfs/<id>" prints back as
  // "/p2p/<id>".
  if (name == "ipfs") return byName("p2p");
  return nullptr;
}

const ProtoInfo* byCode(std::uint64_t code) {
  for (const auto& p : kProtos)
    if (static_cast<std::uint64_t>(p.proto) == code) return &p;
  return nullptr;
}

Error badAddress(std::string why) { return Error(ErrBadMultiaddr, "invalid multiaddress: " + why); }

bool validDnsName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // A "/" inside a name would split it into two parts when the text form is parsed again. Spaces,
  // control characters and DEL are refused too, while bytes from 0x80 up pass.
  for (unsigned char c : s)
    if (c == '/' || c < 0x21 || c == 0x7f) return false;
  return true;
}

Result<Bytes> valueFromText(const ProtoInfo& info, std::string_view text) {
  // Address parsers that work on C strings would stop at a NUL and accept the text before it.
  if (text.find('\0') != std::string_view::npos) return Fail(badAddress("bad value"));
  switch (info.proto) {
    case Proto::kIp4: {
      std::error_code ec;
      auto a = asio::ip::make_address_v4(std::string(text), ec);
      if (ec) return Fail(badAddress("bad ip4 address"));
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Proto::kIp6: {
      // A zone such as "%eth0" has no place in the 16 stored bytes and would be lost.
      if (text.find('%') != std::string_view::npos) return Fail(badAddress("bad ip6 address"));
      std::error_code ec;
      auto a = asio::ip::make_address_v6(std::string(text), ec);
      if (ec) return Fail(badAddress("bad ip6 address"));
      auto b = a.to_bytes();
      return Bytes(b.begin(), b.end());
    }
    case Proto::kTcp:
    case Proto::kUdp: {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be digits: "80x" stops early and fails the p test, and a number too
      // large for unsigned sets ec. Ports are stored high byte first, so 4001 becomes 0f a1.
      if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > 65535)
        return Fail(badAddress("bad port"));
      return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    }
    case Proto::kDns:
    case Proto::kDns4:
    case Proto::kDns6:
      if (!validDnsName(text)) return Fail(badAddress("bad host name"));
      return Bytes(text.begin(), text.end());
    case Proto::kP2p: {
      auto id = PeerIdFromText(text);
      if (!id) return Fail(badAddress("bad peer id"));
      return Bytes(id->Raw().begin(), id->Raw().end());
    }
    case Proto::kQuicV1:
      break;
  }
  return Fail(badAddress("unexpected value"));
}

}  // namespace

// Gives the text of a raw value, or nullopt when the bytes do not fit the protocol. FromBytes
// relies on that second result as its validity check, so loosening a case here also loosens what
// is accepted from binary input.
std::optional<std::string> ComponentValueText(Proto p, ByteView v) {
  switch (p) {
    case Proto::kIp4: {
      if (v.size() != 4) return std::nullopt;
      asio::ip::address_v4::bytes_type b;
      std::copy(v.begin(), v.end(), b.begin());
      return asio::ip::address_v4(b).to_string();
    }
    case Proto::kIp6: {
      if (v.size() != 16) return std::nullopt;
      asio::ip::address_v6::bytes_type b;
      std::copy(v.begin(), v.end(), b.begin());
      return asio::ip::address_v6(b).to_string();
    }
    case Proto::kTcp:
    case Proto::kUdp:
      if (v.size() != 2) return std::nullopt;
      return std::to_string((unsigned{v[0]} << 8) | v[1]);
    case Proto::kDns:
    case Proto::kDns4:
    case Proto::kDns6: {
      std::string s(AsText(v));
      if (!validDnsName(s)) return std::nullopt;
      return s;
    }
    case Proto::kP2p: {
      auto id = PeerId::FromBytes(v);
      if (!id) return std::nullopt;
      return id->String();
    }
    case Proto::kQuicV1:
      return v.empty() ? std::optional<std::string>("") : std::nullopt;
  }
  return std::nullopt;
}

Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return Fail(badAddress("must begin with /"));
  std::vector<std::string_view> parts;
  std::size_t pos = 1;
  // Running while pos equals the size makes a trailing "/" produce one last empty part, which is
  // removed below. So "/" alone ends up with no parts and is refused, while an empty part in the
  // middle stays and fails as a protocol or value.
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  // A single trailing "/" is tolerated.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  if (parts.empty()) return Fail(badAddress("empty multiaddress"));
  Multiaddr out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ProtoInfo* info = byName(parts[i]);
    if (!info) return Fail(badAddress("unknown protocol"));
    Component c{info->proto, {}};
    if (info->size != 0) {
      if (i + 1 >= parts.size()) return Fail(badAddress("missing value"));
      ELV_ASSIGN(c.value, valueFromText(*info, parts[++i]));
    }
    out.parts_.push_back(std::move(c));
  }
  return out;
}

Result<Multiaddr> Multiaddr::FromBytes(ByteView in) {
  if (in.empty()) return Fail(badAddress("empty multiaddress"));
  Multiaddr out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto code = ReadUvarint(in.subspan(pos));
    if (!code) return Fail(badAddress("bad protocol code"));
    pos += code->length;
    const ProtoInfo* info = byCode(code->value);
    if (!info) return Fail(badAddress("unknown protocol"));
    std::size_t n = 0;
    if (info->size > 0) {
      n = static_cast<std::size_t>(info->size);
    } else if (info->size < 0) {
      auto len = ReadUvarint(in.subspan(pos));
      if (!len) return Fail(badAddress("bad value length"));
      pos += len->length;
      // Compared with the bytes left, before narrowing to size_t, so a huge length can neither
      // wrap an addition nor be cut to a small one.
      if (len->value > in.size() - pos) return Fail(badAddress("value runs past the end"));
      n = static_cast<std::size_t>(len->value);
    }
    // This is the bounds check for fixed-size values, whose length comes from the table.
    if (n > in.size() - pos) return Fail(badAddress("value runs past the end"));
    Component c{info->proto, Bytes(in.begin() + pos, in.begin() + pos + n)};
    pos += n;
    // The right length is not enough for host names and peer ids, so the content is checked as
    // well.
    if (!ComponentValueText(c.proto, c.value)) return Fail(badAddress("bad value"));
    out.parts_.push_back(std::move(c));
  }
  return out;
}

std::string Multiaddr::String() const {
  std::string s;
  for (const auto& c : parts_) {
    const ProtoInfo* info = byCode(static_cast<std::uint64_t>(c.proto));
    s += '/';
    s += info->name;
    if (info->size != 0) {
      s += '/';
      s += ComponentValueText(c.proto, c.value).value_or("");
    }
  }
  return s;
}

Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : parts_) {
    const ProtoInfo* info = byCode(static_cast<std::uint64_t>(c.proto));
    PutUvarint(out, static_cast<std::uint64_t>(c.proto));
    // Only variable-length values carry a length. FromBytes takes the others' sizes from the
    // table, so writing one for them would shift everything after it.
    if (info->size < 0) PutUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Looks at the first component of this protocol only, even if later ones exist.
std::optional<std::string> Multiaddr::ValueText(Proto p) const {
  for (const auto& c : parts_)
    if (c.proto == p) return ComponentValueText(p, c.value);
  return std::nullopt;
}

bool Multiaddr::Has(Proto p) const {
  for (const auto& c : parts_)
    if (c.proto == p) return true;
  return false;
}

std::string Multiaddr::FirstName() const {
  if (parts_.empty()) return "";
  return std::string(byCode(static_cast<std::uint64_t>(parts_[0].proto))->name);
}

// Reads the two bytes high first, so 0f a1 gives 4001. Components whose value is not two bytes
// long are passed over.
std::optional<std::uint16_t> Multiaddr::Port(Proto p) const {
  for (const auto& c : parts_)
    if (c.proto == p && c.value.size() == 2) return static_cast<std::uint16_t>((c.value[0] << 8) | c.value[1]);
  return std::nullopt;
}

// Judges by the first component alone: anything in 127.x.x.x, or exactly ::1. Host names are not
// resolved, so "/dns/localhost" gives false, as does an empty address.
bool Multiaddr::IsLoopback() const {
  if (parts_.empty()) return false;
  const auto& c = parts_[0];
  if (c.proto == Proto::kIp4) return c.value.size() == 4 && c.value[0] == 127;
  if (c.proto == Proto::kIp6) {
    if (c.value.size() != 16) return false;
    for (int i = 0; i < 15; ++i)
      if (c.value[i] != 0) return false;
    return c.value[15] == 1;
  }
  return false;
}

}  // namespace elvarin::syncnet
