/*
 * Checks the identity code against fixed vectors, exact texts and real files in temporary folders.
 * The known() helper builds one identity from published RFC keys, which gives the derivation tests
 * and the file failure tests stable expected values, while the save test uses a freshly made
 * identity. The derivation tests compare with literal results, so a changed label or alphabet
 * shows up as a failure. One test replaces the random source and has to put it back before it
 * ends.
 */
#include "core/syncwire/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/crypto.h"
#include "tests/support/temp_dir.h"

namespace elvarin::syncwire {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Dereferences the result unchecked, so it is meant for well-formed literals such as those below.
Bytes hex(std::string_view h) { return *HexDecode(h); }

// RFC 8032, test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// RFC 7748, Alice.
constexpr std::string_view kXPriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kXPub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// The ID is derived and not typed in, so a file built from this identity passes the ID check in
// LoadIdentity.
Identity known() {
  Identity id;
  id.EdSeed = SecretBytes{ByteView(hex(kSeed))};
  id.XPriv = SecretBytes{ByteView(hex(kXPriv))};
  id.ID = DeviceID(id.EdPub());
  id.Name = "Laptop";
  return id;
}

TEST(DeviceID, FromThePublicKey) {
  // The literal fixes the label, the zero byte, the 15-byte cut and the alphabet all at once.
  EXPECT_EQ(DeviceID(hex(kPub)), "xus66rzm2kyjfmbzaa4e5m4j");
  Identity id = known();
  EXPECT_EQ(HexEncode(id.EdPub()), kPub);
  EXPECT_EQ(HexEncode(id.XPub()), kXPub);
  EXPECT_EQ(id.Ed().size(), 64u);
  EXPECT_EQ(id.ID, "xus66rzm2kyjfmbzaa4e5m4j");
  // One byte short, to reach the length check in XPub.
  id.XPriv = SecretBytes(31);
  EXPECT_TRUE(id.XPub().empty());
}

TEST(CleanName, Table) {
  std::string fifty(50, 'a');
  // 39 letters, a space and "c" are 41 code points; the cut at 40 leaves the space last, and the
  // second trim brings it to 39.
  std::string fortyone = std::string(39, 'b') + " c";
  // The case with an embedded zero byte passes its length of 7, since a plain literal would end at
  // that byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {fifty, std::string(40, 'a')},
      {fortyone, std::string(39, 'b')},
      {" \t \x01 ", "This computer"},
      {"", "This computer"},
      {"Work\tLaptop", "Work Laptop"},
      {std::string("Lap\0top", 7), "Lap top"},
      {"  My    PC  ", "My PC"},
      {"A\u00a0B\u0085C\u3000D", "A B C D"},
      {"caf\u00e9 \u00e9t\u00e9", "caf\u00e9 \u00e9t\u00e9"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
  // 40 characters are counted as code points, not bytes.
  std::string accents;
  // Each accented letter takes two bytes, so the 40 kept code points measure 80 bytes.
  for (int i = 0; i < 45; ++i) accents += "\u00e9";
  EXPECT_EQ(CleanName(accents).size(), 80u);
}

TEST(SyncDerive, HkdfWithoutSalt) {
  // RFC 5869, test case 3 (no salt, no info).
  Bytes ikm(22, 0x0b);
  // 42 bytes is more than one 32-byte SHA-256 block, so this also covers the second round of HKDF
  // expansion.
  EXPECT_EQ(HexEncode(Derive(ikm, "", 42).span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  // Fixes the group id label by its result for the key bytes 0 to 31.
  EXPECT_EQ(GroupID(key), "05ac4560528b9315c182f4aae73f56e8");
}

TEST(GroupKey, SignsTheJoinText) {
  Bytes key(32, 7);
  SecretBytes gk = GroupKey(key);
  ASSERT_EQ(gk.size(), 64u);
  Identity id = known();
  Bytes msg = JoinMessage(GroupID(key), id.ID, id.EdPub(), id.XPub());
  // The expected text is spelled out by hand, so a change in part order or separators fails here
  // even though signing and verifying would still agree with each other.
  EXPECT_EQ(AsText(msg), "elvarin-sync-join-v1\n" + GroupID(key) + "\nxus66rzm2kyjfmbzaa4e5m4j\n" +
                             Base64Encode(id.EdPub()) + "\n" + Base64Encode(id.XPub()));
  auto sig = crypto::Ed25519Sign(gk.span(), msg);
  ASSERT_TRUE(sig.has_value());
  // An Ed25519 private key in the 64-byte form carries its public key in the second half.
  Bytes pub(gk.begin() + 32, gk.end());
  EXPECT_TRUE(crypto::Ed25519Verify(pub, msg, *sig));
  // A second derivation must give the same key, since members compute it independently from the
  // sync key.
  EXPECT_EQ(GroupKey(key).view(), gk.view());
}

TEST(SyncNonce, HexOfSixteenRandomBytes) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 16-byte random values are equal with a chance of 1 in 2^128, so a match means the source
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A source that reports failure must surface as an error from both functions. The checks under
  // it are EXPECT and not ASSERT, so the test goes on to the reset below and later tests do not
  // inherit the failing source.
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(NewNonce().has_value());
  EXPECT_FALSE(NewIdentity("x").has_value());
  SetRandomSourceForTesting(nullptr);
}

TEST(IdentityFile, SaveAndLoad) {
  TempDir dir;
  // Neither "sync" nor "deep" exists yet, so Save has to create both.
  std::string path = dir.path().string() + "/sync/deep/device.json";
  auto made = NewIdentity("My\tLaptop");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Name, "My Laptop");
  ASSERT_TRUE(made->Save(path).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path().string() + "/sync/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = ReadFile(path);
  // Compares the whole text, so member order and the absence of white space are part of the check.
  EXPECT_EQ(text, R"({"version":1,"id":")" + made->ID + R"(","name":"My Laptop","ed25519_seed":")" +
                      Base64Encode(made->EdSeed.span()) + R"(","x25519_private":")" +
                      Base64Encode(made->XPriv.span()) + R"("})");
  auto loaded = LoadIdentity(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->ID, made->ID);
  EXPECT_EQ(loaded->Name, made->Name);
  EXPECT_EQ(loaded->EdSeed.view(), made->EdSeed.view());
  EXPECT_EQ(loaded->XPriv.view(), made->XPriv.view());
  loaded->Wipe();
  EXPECT_TRUE(loaded->EdSeed.empty());
}

TEST(IdentityFile, LoadFailures) {
  TempDir dir;
  std::string path = dir.path().string() + "/device.json";
  Identity id = known();
  std::string seed = Base64Encode(id.EdSeed.span());
  std::string x = Base64Encode(id.XPriv.span());
  // The version argument brings its own trailing comma, so "" leaves the member out. Each file
  // also ends with an unknown "later" member, so the cases that load show that it is ignored.
  auto file = [&](std::string version, std::string devid, std::string name, std::string s) {
    return "{" + version + R"("id":")" + devid + R"(","name":")" + name + R"(","ed25519_seed":")" + s +
           R"(","x25519_private":")" + x + R"(","later":[1]})";
  };
  // Same ID in other letter case, to show that the comparison is exact.
  std::string upper = id.ID;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    // Selects the branch below: "newer" and "unreadable" demand that exact error, while "json"
    // only demands some error other than the unreadable-keys one.
    const char* want;  // empty: loads
  } cases[] = {
      {file(R"("version":1,)", id.ID, "PC", seed), ""},
      {file(R"("version":0,)", id.ID, "PC", seed), ""},
      {file("", id.ID, "PC", seed), ""},
      {file(R"("version":2,)", id.ID, "PC", seed), "newer"},
      {file("", upper, "PC", seed), "unreadable"},
      {file("", id.ID, "PC", Base64Encode(Bytes(31, 1))), "unreadable"},
      {file("", id.ID, "PC", Base64Encode(Bytes(33, 1))), "unreadable"},
      {file("", id.ID, "PC", "not base64"), "unreadable"},
      {R"({"id":"a","id":"b"})", "json"},
      {"{", "json"},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto r = LoadIdentity(path);
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else if (want == "newer") {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrNewerVersion));
      EXPECT_EQ(r.error().message(), "This vault was saved by a newer version of Elvarin. Please update.");
    } else if (want == "unreadable") {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), "this device’s sync keys are unreadable");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message(), "this device’s sync keys are unreadable");
    }
  }
  // Names are cleaned on load; an empty one reads as "This computer".
  WriteFile(path, file("", id.ID, "A\\u0001\\u0001B", seed));
  // The doubled backslash puts a JSON escape in the file; the decoder makes two control characters
  // of it, and cleaning turns them into one space.
  EXPECT_EQ(LoadIdentity(path)->Name, "A B");
  WriteFile(path, file("", id.ID, "", seed));
  EXPECT_EQ(LoadIdentity(path)->Name, "This computer");
  // A missing file is an error; loading does not create an identity in its place.
  EXPECT_FALSE(LoadIdentity(dir.path().string() + "/missing.json").has_value());
}

}  // namespace
}  // namespace elvarin::syncwire
