/*
 * Pins down the byte formats of the inner seal, the envelope and the request text, and the error
 * kinds of failed opens. Expected layouts are written out by hand beside the calls, so a change on
 * both the sealing and the opening side still shows up. Envelope tests take two fresh identities
 * and a lookup from Pair, then alter single members of a properly sealed envelope. One test
 * replaces the random source and has to put it back.
 */
#include "core/syncwire/seal.h"

#include <gtest/gtest.h>

#include "core/base/crypto.h"
#include "core/internal/strictjson/strictjson.h"

namespace elvarin::syncwire {
namespace {

Bytes key32(std::uint8_t fill) { return Bytes(32, fill); }

TEST(InnerSeal, LayoutAndRoundTrip) {
  Bytes key = key32(1);
  // With no plaintext what remains is the bare overhead: 1 + 24 + 16 = 41 bytes.
  auto empty = SealInner(key, "dev-a", "dev-b", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 41u);
  EXPECT_EQ((*empty)[0], 0x01);
  auto opened = OpenInner(key, "dev-a", "dev-b", *empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  Bytes msg = ToBytes("replication batch");
  auto a = SealInner(key, "state", "dev-a", msg);
  auto b = SealInner(key, "state", "dev-a", msg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), msg.size() + 41);
  // The same input sealed twice must differ, since a fresh nonce is drawn per call.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(OpenInner(key, "state", "dev-a", *a)->view(), "replication batch");

  // The seal is the XChaCha20-Poly1305 of the derived key with the bound names.
  SecretBytes k = Derive(key, "elvarin sync inner key v1", 32);
  // The length is given because the text holds zero bytes, where a plain C string would end: 21 +
  // 1 + 5 + 1 + 5 = 33.
  std::string ad("elvarin sync inner v1\0state\0dev-a", 33);
  auto direct = crypto::XChaChaOpen(k.span(), ByteView(*a).subspan(1, 24), ByteView(*a).subspan(25), AsBytes(ad));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->view(), "replication batch");
}

TEST(InnerSeal, Failures) {
  Bytes key = key32(1);
  Bytes sealed = *SealInner(key, "a", "b", ToBytes("x"));
  // At 40 bytes an item is one short of the overhead, so it is unopenable whatever its first byte
  // says. At 41 bytes the first byte is looked at, and 0x02 reads as a newer version.
  Bytes short40(40, 0x01);
  Bytes short40v2(40, 0x02);
  Bytes v2(41, 0x02);
  Bytes flipped = sealed;
  // Changes one bit of the tag, which lies at the end of the sealed item.
  flipped.back() ^= 1;
  struct Case {
    Bytes key;
    std::string_view s, r;
    Bytes item;
    const ErrorKind* want;
  } cases[] = {
      {key, "a", "b", short40, &ErrUnopenable},
      {key, "a", "b", short40v2, &ErrUnopenable},
      {key, "a", "b", v2, &ErrNewerVersion},
      {key, "b", "a", sealed, &ErrUnopenable},
      {key32(2), "a", "b", sealed, &ErrUnopenable},
      {key, "a", "b", flipped, &ErrUnopenable},
  };
  for (const auto& c : cases) {
    auto r = OpenInner(c.key, c.s, c.r, c.item);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
  }
  EXPECT_EQ(OpenInner(key, "a", "b", v2).error().message(),
            "This vault was saved by a newer version of Elvarin. Please update.");
  EXPECT_EQ(OpenInner(key, "a", "b", short40).error().message(), "a sync message couldn’t be opened");
  // Makes drawing the nonce fail, which SealInner must pass on. The source is reset afterwards so
  // that later tests get real random bytes.
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(SealInner(key, "a", "b", {}).has_value());
  SetRandomSourceForTesting(nullptr);
}

// The function from lookup() keeps a pointer to this Pair, so the Pair must outlive it. An id
// other than these two gives an empty key, the sign of an unknown device.
struct Pair {
  Identity alice = *NewIdentity("Alice's PC");
  Identity bob = *NewIdentity("Bob's PC");
  KeyLookup lookup() const {
    return [this](std::string_view id) -> Bytes {
      if (id == alice.ID) return alice.EdPub();
      if (id == bob.ID) return bob.EdPub();
      return {};
    };
  }
};

// Writes the envelope back with its old signature, so a changed member no longer agrees with it. A
// name not listed here leaves the envelope as it was.
std::string replaceMember(const std::string& json, const std::string& name, const std::string& value) {
  auto env = ParseEnvelope(json);
  Envelope e = *env;
  if (name == "ct") e.ct = value;
  if (name == "epk") e.epk = value;
  if (name == "nonce") e.nonce = value;
  if (name == "to") e.to = value;
  return *e.JSON();
}

// Changes the middle character, away from any padding at the end, and puts in a letter that is
// valid Base64. An 'A' turns into 'B' and anything else into 'A', so the text does differ. The
// text must not be empty.
std::string flipChar(std::string s) {
  s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
  return s;
}

TEST(SyncEnvelope, SealAndOpen) {
  Pair p;
  auto json = Seal(p.alice, p.bob.ID, p.bob.XPub(), ToBytes("{\"hello\":1}"));
  ASSERT_TRUE(json.has_value());
  auto env = ParseEnvelope(*json);
  ASSERT_TRUE(env.has_value());
  // Compares the whole text, which fixes the order of the members and rules out extra spaces.
  EXPECT_EQ(*json, R"({"v":1,"from":")" + p.alice.ID + R"(","to":")" + p.bob.ID + R"(","epk":")" + env->epk +
                       R"(","nonce":")" + env->nonce + R"(","ct":")" + env->ct + R"(","sig":")" + env->sig + R"("})");
  EXPECT_EQ(strictjson::Base64(env->epk)->size(), 32u);
  EXPECT_EQ(strictjson::Base64(env->nonce)->size(), 24u);
  EXPECT_EQ(strictjson::Base64(env->sig)->size(), 64u);
  // The signed text is spelled out instead of calling Signed(), so a change in that method fails
  // here.
  EXPECT_TRUE(crypto::Ed25519Verify(p.alice.EdPub(),
                                    AsBytes("elvarin-sync-envelope-v1\n" + env->from + "\n" + env->to + "\n" +
                                            env->epk + "\n" + env->nonce + "\n" + env->ct),
                                    *strictjson::Base64(env->sig)));
  auto opened = Open(p.bob, *json, p.lookup());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->from, p.alice.ID);
  EXPECT_EQ(opened->plaintext.view(), "{\"hello\":1}");

  // v is not signed: 0 still opens.
  Envelope zero = *env;
  zero.v = 0;
  EXPECT_TRUE(Open(p.bob, *zero.JSON(), p.lookup()).has_value());
}

TEST(SyncEnvelope, Failures) {
  Pair p;
  std::string json = *Seal(p.alice, p.bob.ID, p.bob.XPub(), ToBytes("secret"));
  Envelope env = *ParseEnvelope(json);
  Envelope v2 = env;
  v2.v = 2;
  // The recipient is wrong as well, which shows that the version is judged first.
  v2.to = "someone else";
  Bytes nonce23 = *strictjson::Base64(env.nonce);
  nonce23.pop_back();
  Identity carol = *NewIdentity("Carol");
  struct Case {
    std::string name;
    const Identity* self;
    std::string json;
    KeyLookup lookup;
    const ErrorKind* want;
  } cases[] = {
      {"other recipient", &carol, json, p.lookup(), &ErrUnopenable},
      {"unknown sender", &p.bob, json, [](std::string_view) { return Bytes{}; }, &ErrUnopenable},
      {"short key", &p.bob, json, [](std::string_view) { return Bytes(31, 1); }, &ErrUnopenable},
      {"ct", &p.bob, replaceMember(json, "ct", flipChar(env.ct)), p.lookup(), &ErrUnopenable},
      {"epk", &p.bob, replaceMember(json, "epk", flipChar(env.epk)), p.lookup(), &ErrUnopenable},
      {"nonce", &p.bob, replaceMember(json, "nonce", flipChar(env.nonce)), p.lookup(), &ErrUnopenable},
      {"nonce 23", &p.bob, replaceMember(json, "nonce", Base64Encode(nonce23)), p.lookup(), &ErrUnopenable},
      {"newer first", &p.bob, *v2.JSON(), p.lookup(), &ErrNewerVersion},
      {"not json", &p.bob, "{\"v\":1", p.lookup(), &ErrUnopenable},
      {"twice", &p.bob, R"({"v":1,"v":1})", p.lookup(), &ErrUnopenable},
      {"empty", &p.bob, "", p.lookup(), &ErrUnopenable},
  };
  for (const auto& c : cases) {
    auto r = Open(*c.self, c.json, c.lookup);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name;
  }
  // A re-signed envelope whose nonce is 23 bytes is refused too (signature checks out).
  Envelope bad = env;
  bad.nonce = Base64Encode(nonce23);
  // Signed again after the nonce changed, so Open gets past the signature and must stop at the
  // nonce length.
  bad.sig = Base64Encode(*p.alice.Sign(AsBytes(bad.Signed())));
  EXPECT_TRUE(Is(Open(p.bob, *bad.JSON(), p.lookup()).error(), ErrUnopenable));
  // Sealing to a key that is not 32 bytes fails.
  EXPECT_FALSE(Seal(p.alice, p.bob.ID, Bytes(31, 9), {}).has_value());
  EXPECT_FALSE(Seal(p.alice, p.bob.ID, Bytes(32, 0), {}).has_value());
}

TEST(RequestMessage, Form) {
  Bytes body = ToBytes("{}");
  Bytes a = RequestMessage("POST", "/api/v1/sync/presence", "dev", "1700000000", "n1", body);
  // The last line is the SHA-256 of the two body bytes, in lower-case hex.
  EXPECT_EQ(AsText(a),
            "elvarin-sync-request-v1\nPOST\n/api/v1/sync/presence\ndev\n1700000000\nn1\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // An empty body still adds its line, the SHA-256 of no bytes.
  Bytes e = RequestMessage("POST", "/p", "dev", "1", "n", {});
  EXPECT_TRUE(AsText(e).ends_with("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace
}  // namespace elvarin::syncwire
