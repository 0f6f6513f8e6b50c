/*
 * Tests addresses, peer ids, negotiation messages, yamux headers and message framing against fixed
 * byte strings, so a change in any encoding shows up even where writer and reader still agree with
 * each other. Most groups pair a round trip with a table of inputs that must be refused. The
 * framing tests drive MessageReader through FromBytes, a source over bytes in memory that can
 * limit how much each call returns.
 */
#include "core/syncnet/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/crypto.h"
#include "core/syncnet/multiaddr.h"
#include "core/syncnet/peer_id.h"

namespace elvarin::syncnet {
using namespace elvarin::crypto;
namespace {

Bytes H(std::string_view hex) { return HexDecode(hex).value(); }

TEST(MultiaddrTest, TextAndBinaryForms) {
  // A null hex skips the comparison with fixed bytes. In 047f000001060fa1, 04 is ip4 with its four
  // address bytes and 06 is tcp with port 0fa1, or 4001. Codes above 127 are varints: udp, 273, is
  // 91 02 and quic-v1, 460, is cc 03.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: same as text
    const char* hex;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/0", nullptr, "0400000000060000"},
      {"/ip4/127.0.0.1/tcp/4001", nullptr, "047f000001060fa1"},
      {"/ip4/0.0.0.0/udp/0/quic-v1", nullptr, "040000000091020000cd03"},
      {"/ip6/::/tcp/0", nullptr, "2900000000000000000000000000000000060000"},
      {"/ip6/::1/udp/4001/quic-v1", nullptr, "290000000000000000000000000000000191020fa1cd03"},
      {"/ip6/2001:DB8::1/tcp/1", "/ip6/2001:db8::1/tcp/1", nullptr},
      {"/dns4/example.com/tcp/443/", "/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto m = Multiaddr::Parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    std::string canonical = c.canonical ? c.canonical : c.text;
    EXPECT_EQ(m->String(), canonical);
    if (c.hex) {
      EXPECT_EQ(HexEncode(m->ToBytes()), c.hex) << c.text;
    }
    // The way back from binary must give the canonical text, not the text first parsed: upper-case
    // hex digits and a trailing slash are gone.
    auto back = Multiaddr::FromBytes(m->ToBytes());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->String(), canonical);
  }
}

TEST(MultiaddrTest, RefusesMalformedText) {
  for (const char* bad : {"", "ip4/1.2.3.4", "/", "/ip4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/tcp/65536",
                          "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/1x", "/ip4/01.2.3.4.5/tcp/1", "/ip6/::g/tcp/1",
                          "/ip6/fe80::1%eth0/tcp/1", "/foo/1", "/ip4/1.2.3.4//tcp/1", "/p2p/notbase58!",
                          "/p2p/11"}) {
    auto m = Multiaddr::Parse(bad);
    EXPECT_FALSE(m) << bad;
    if (!m) {
      EXPECT_TRUE(Is(m.error(), ErrBadMultiaddr));
    }
  }
  // Among these are an ip4 address one byte short, half a port, an unfinished varint, a name of
  // three bytes that claims five, and a p2p code with no value.
  for (const char* bad : {"", "04", "047f0000", "0600", "ff", "3605616263", "a503", "cc03ff"})
    EXPECT_FALSE(Multiaddr::FromBytes(H(bad))) << bad;
}

TEST(MultiaddrTest, PortsLoopbackAndFirstName) {
  auto m = Multiaddr::Parse("/ip6/::1/udp/4001/quic-v1").value();
  EXPECT_EQ(m.Port(Proto::kUdp), 4001);
  EXPECT_FALSE(m.Port(Proto::kTcp));
  EXPECT_TRUE(m.IsLoopback());
  EXPECT_TRUE(m.Has(Proto::kQuicV1));
  EXPECT_EQ(m.FirstName(), "ip6");
  EXPECT_TRUE(Multiaddr::Parse("/ip4/127.9.9.9/tcp/1")->IsLoopback());
  EXPECT_FALSE(Multiaddr::Parse("/ip4/10.0.0.1/tcp/1")->IsLoopback());
}

TEST(PeerIdTest, PublishedEd25519Example) {
  // The Ed25519 key of the libp2p key-encoding test vectors and its peer id.
  auto kp = Ed25519FromSeed(H("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d")).value();
  EXPECT_EQ(HexEncode(kp.public_key), "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  // The four bytes before the key are the protobuf framing: 08 01 for the type Ed25519, then 12 20
  // for a data field of 32 bytes.
  EXPECT_EQ(HexEncode(MarshalEd25519PublicKey(kp.public_key)),
            "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  auto id = PeerID(kp.public_key).value();
  EXPECT_EQ(id.String(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  auto parsed = PeerIdFromText(id.String()).value();
  EXPECT_EQ(parsed, id);
  // An Ed25519 peer id contains the key itself, not a hash of it, so the key can be recovered from
  // the text alone.
  EXPECT_EQ(EdOf(parsed).value(), kp.public_key);
  EXPECT_EQ(DeviceOf(parsed), DeviceIDOfKey(kp.public_key));
  EXPECT_EQ(DeviceOf(parsed).size(), 24u);
}

TEST(PeerIdTest, KeysThatGiveNoDevice) {
  // One byte less and one more than the 32 of an Ed25519 key.
  EXPECT_FALSE(PeerID(Bytes(31, 1)));
  EXPECT_FALSE(PeerID(Bytes(33, 1)));
  // A SHA-256 peer id (as an RSA key gives) carries no key.
  Bytes sha(34, 0xab);
  // 0x12 is the multihash code of SHA-256 and 0x20 its digest length, which with 32 digest bytes
  // makes the 34.
  sha[0] = 0x12;
  sha[1] = 0x20;
  auto id = PeerId::FromBytes(sha).value();
  auto ed = EdOf(id);
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().message(), "not an Ed25519 peer");
  // Where EdOf gives an error, DeviceOf gives an empty string, so its callers have to check for
  // that.
  EXPECT_EQ(DeviceOf(id), "");
  // An identity peer id of a secp256k1 key (type 2).
  auto secp = PeerId::FromBytes(H("002508021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"));
  ASSERT_TRUE(secp);
  EXPECT_EQ(DeviceOf(*secp), "");
  // These include a code without a length, a length of five with one byte behind it, and a SHA-256
  // digest of a single byte.
  for (const char* bad : {"", "00", "0005aa", "1201aa", "9900"}) EXPECT_FALSE(PeerId::FromBytes(H(bad))) << bad;
}

TEST(PeerIdTest, Base58) {
  // Each leading zero byte becomes one "1". So 0000ff is "11" and then 255 = 4 * 58 + 23, whose
  // digits are "5" and "Q".
  struct Case {
    const char* hex;
    const char* text;
  } cases[] = {{"", ""}, {"00", "1"}, {"0000ff", "115Q"}, {"61", "2g"}, {"626262", "a3gV"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(H(c.hex)), c.text);
    EXPECT_EQ(HexEncode(Base58Decode(c.text).value()), c.hex);
  }
  // Base58 leaves out these four characters because they look alike.
  EXPECT_FALSE(Base58Decode("0OIl"));
}

TEST(MultistreamTest, EncodeAndParse) {
  Bytes m = EncodeMultistream(kMultistream);
  // 18 characters and the line break.
  EXPECT_EQ(m[0], 19);
  EXPECT_EQ(m.back(), '\n');
  Bytes two = m;
  Bytes noise = EncodeMultistream(kNoiseProtocol);
  two.insert(two.end(), noise.begin(), noise.end());
  auto first = ParseMultistream(two).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, kMultistream);
  // consumed includes the length prefix, so the rest starts exactly at the next message.
  auto second = ParseMultistream(ByteView(two).subspan(first->consumed)).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "/noise");
  // Partial input asks for more.
  for (std::size_t n = 0; n < m.size(); ++n) {
    // Every proper prefix, the empty one included, must succeed with no message: running short is
    // not an error.
    auto r = ParseMultistream(ByteView(m).first(n));
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
  // In order: length zero, a lone character without a break, a break missing at the end, a break
  // inside, a varint longer than nine bytes, and a length of 16383.
  for (const char* bad : {"00", "0161", "036161610a", "030a610a", "ffffffffffffffffffff01", "ff7f"})
    EXPECT_FALSE(ParseMultistream(H(bad))) << bad;
  Bytes big;
  // 1 + 8 * 128, one above the limit. No body follows, so the refusal must come from the length
  // alone.
  big.push_back(0x81);
  big.push_back(0x08);  // 1025
  EXPECT_FALSE(ParseMultistream(big));
}

TEST(YamuxTest, HeaderRoundTripAndRefusals) {
  YamuxHeader h{YamuxType::kWindowUpdate, kFlagSyn | kFlagAck, 3, 262144};
  Bytes f = EncodeYamuxFrame(h);
  // Version 00, type 01, flags 0003 (SYN and ACK), stream 00000003, and 262144 as 00040000.
  EXPECT_EQ(HexEncode(f), "000100030000000300040000");
  auto back = ParseYamuxHeader(f).value();
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.stream_id, 3u);
  EXPECT_EQ(back.length, 262144u);
  // Each row breaks one rule and is otherwise valid, so no other check can hide a missing one.
  for (const char* bad : {"0000000000000001000000",    // short
                          "010000000000000100000000",  // version 1
                          "000400000000000100000000",  // type 4
                          "000000100000000100000000",  // unknown flag
                          "000200000000000100000000",  // ping on a stream
                          "000000000000000000000001"}) // data on stream 0
    EXPECT_FALSE(ParseYamuxHeader(H(bad))) << bad;
}

// A source over fixed bytes, handing out at most `chunk` bytes a call.
MessageReader::Source FromBytes(std::shared_ptr<Bytes> data, std::size_t chunk = 1 << 20) {
  // Shared, so that copies of the returned function go on from the same position.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, chunk](std::uint8_t* out, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min({n, chunk, data->size() - *pos});
    // Empty data may have a null pointer, which memcpy must not be given even for zero bytes.
    if (take) std::memcpy(out, data->data() + *pos, take);
    *pos += take;
    return take;
  };
}

TEST(FramingTest, MessagesUpToTheLimit) {
  // A JSON string of exactly the allowed size, quotes included; 67108864 is 04000000 in hex.
  std::string big(kMaxMessage, ' ');
  big.front() = '"';
  big.back() = '"';
  auto framed = FrameMessage(big);
  ASSERT_TRUE(framed);
  EXPECT_EQ(HexEncode(ByteView(*framed).first(4)), "04000000");
  big.push_back(' ');
  auto over = FrameMessage(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "message too large (67108865 bytes)");

  auto data = std::make_shared<Bytes>(std::move(*framed));
  auto extra = FrameMessage("{}").value();
  data->insert(data->end(), extra.begin(), extra.end());
  // Without a full source, everything goes through the buffer, 1000 bytes at a time. The last
  // refill holds the final 868 bytes of the big message and all 6 of the small one, so bytes left
  // over from one message must reach the next.
  MessageReader r(FromBytes(data, 1000));
  auto got = r.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxMessage);
  EXPECT_EQ(r.Next().value(), "{}");
  // The data ends right between two messages, which counts as a normal end.
  auto end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEndOfStream));
}

TEST(FramingTest, ReadingErrors) {
  // The first and last rows show the difference an end of input makes: after part of a length it
  // is an error in the stream, before any byte it is the plain end. The fourth row promises five
  // bytes and has two.
  struct Case {
    const char* hex;
    const ErrorKind* kind;
    const char* message;
  } cases[] = {
      {"000000", &ErrUnexpectedEnd, "unexpected EOF"},   // three bytes, then the end
      {"04000001", &ErrTooLarge, "message too large"},   // refused from the length alone
      {"ffffffff", &ErrTooLarge, "message too large"},
      {"000000057b7d", &ErrUnexpectedEnd, "unexpected EOF"},
      {"", &ErrEndOfStream, "EOF"},
  };
  for (const auto& c : cases) {
    MessageReader r(FromBytes(std::make_shared<Bytes>(H(c.hex))));
    auto got = r.Next();
    ASSERT_FALSE(got) << c.hex;
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.hex;
    EXPECT_EQ(got.error().message(), c.message);
  }
  MessageReader empty(FromBytes(std::make_shared<Bytes>(H("00000000"))));
  EXPECT_EQ(empty.Next().value(), "");  // an empty message: the JSON parse step refuses it
}

}  // namespace
}  // namespace elvarin::syncnet
