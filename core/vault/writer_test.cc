// The vault writer seals each payload in the buffer its JSON was written into and writes the
// base64 texts straight into the file text. Here it is held to the plain form on a table of
// contents and headers: the JSON, a filled copy, a seal into new bytes, and base64 texts that
// the JSON writer writes as ordinary strings. Both must give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/internal/strictjson/writer.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/vault/unlocked_internal.h"

namespace elvarin::vault {
namespace {

namespace sj = strictjson;

// Random bytes from a counter, so that both forms draw the same nonces.
class CountingRandom {
 public:
  // The installed source keeps a pointer to this object, so the object must stay where it is for
  // as long as the source is in use.
  CountingRandom() {
    SetRandomSourceForTesting([this](std::span<std::uint8_t> out) {
      // The sequence starts 7, 36, 65 and wraps at 256. As 29 is odd, 256 bytes pass before it
      // repeats.
      for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 29 + 7);
      return true;
    });
  }
  // Takes the source out again before next_ goes away; otherwise a later draw would write through
  // a dangling pointer.
  ~CountingRandom() { SetRandomSourceForTesting(nullptr); }

 private:
  unsigned next_ = 0;
};

// The plain counterpart of SealPayload. It takes the nonce as an argument instead of drawing one,
// because the same key, nonce, text and associated data are needed for the ciphertexts to be
// comparable.
elvarin::Bytes plainSeal(const Data& data, ByteView key, ByteView nonce, const elvarin::Bytes& aad) {
  auto json = internal::EncodeData(data);
  EXPECT_TRUE(json);
  const std::size_t n = json->size();
  // Rounds up to whole blocks of 4096 bytes, with at least one: 4096 bytes of JSON stay at 4096,
  // while 4097 take 8192.
  SecretBytes filled(4096 * std::max<std::size_t>(1, (n + 4095) / 4096));
  // Spaces go in first and the JSON over them, so the rest of the last block is white space, which
  // JSON permits after the value.
  std::fill(filled.data(), filled.data() + filled.size(), static_cast<std::uint8_t>(' '));
  std::copy(json->begin(), json->end(), filled.data());
  return *prim::Seal(key, nonce, filled.span(), aad);
}

// Spells out the expected file member by member. The comparison is byte for byte, so the order of
// the calls, the indentation and the final newline all count; a change to the file layout has to
// be made here as well.
std::string plainContainer(const Header& h, const internal::OutSealed& main, const internal::OutSealed& payload,
                           const std::vector<internal::OutVault>& vaults) {
  sj::WriteOptions o;
  o.indent = true;
  o.final_newline = true;
  sj::Writer w(o);
  auto sealed = [&](std::string_view name, const internal::OutSealed& s) {
    w.Name(name).BeginObject();
    w.Name("alg").String("xchacha20poly1305");
    w.Name("nonce").String(Base64Encode(s.nonce));
    w.Name("ciphertext").String(Base64Encode(s.ciphertext));
    w.EndObject();
  };
  w.BeginObject();
  w.Name("format").String("elvarin-vault");
  w.Name("version").Uint(h.version);
  w.Name("kdf").BeginObject();
  w.Name("alg").String("argon2id");
  w.Name("version").Uint(19);
  w.Name("memory_kib").Uint(h.kdf.memory_kib);
  w.Name("iterations").Uint(h.kdf.iterations);
  w.Name("parallelism").Uint(h.kdf.parallelism);
  w.Name("salt").String(Base64Encode(h.salt));
  w.EndObject();
  // With an account, a version 3 file holds the main sealed part under "keyring", after the
  // account block; otherwise the same part is named "key_wrap".
  if (h.version == 3 && h.account) {
    const AccountHeader& a = *h.account;
    w.Name("account").BeginObject();
    w.Name("id").String(a.id);
    w.Name("secret_key_id").String(Base64Encode(a.secret_key_id));
    w.Name("x25519_public").String(Base64Encode(a.x25519_public));
    w.Name("ed25519_public").String(Base64Encode(a.ed25519_public));
    w.Name("signature").String(Base64Encode(a.signature));
    w.EndObject();
    sealed("keyring", main);
  } else {
    sealed("key_wrap", main);
  }
  sealed("payload", payload);
  // Without further vaults the member is left out altogether, not written as an empty array.
  if (!vaults.empty()) {
    w.Name("vaults").BeginArray();
    for (const auto& v : vaults) {
      w.BeginObject();
      w.Name("id").String(v.id);
      // Optional for each vault: the version 3 case below has a vault without a wrap, and nothing
      // may appear in its place.
      if (v.key_wrap) sealed("key_wrap", *v.key_wrap);
      sealed("payload", v.payload);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return *w.Finish();
}

// Filled by position, so a change to the order of Entry's fields changes what lands where.
Entry notedEntry(std::string id, std::string notes = "") {
  return Entry{id, "Title " + id, {"https://" + id + ".example", "b.example"}, "user", "pw", notes, "c", "m"};
}

// The JSON size of a data without notes in its one entry, to aim at exact fill boundaries.
std::size_t jsonSize(const Data& d) { return internal::EncodeData(d)->size(); }

Data withNotesFor(std::size_t json) {
  Data d;
  d.saved = "2026-01-01T00:00:00Z";
  d.entries.push_back(notedEntry("one"));
  // The size is measured while the notes are still empty, and each 'n' then adds one byte, since
  // it needs no escape. The wanted size must be at least that of the JSON without notes: the
  // subtraction is unsigned and would wrap to a huge length.
  d.entries[0].notes = std::string(json - jsonSize(d), 'n');
  return d;
}

TEST(VaultWriter, PayloadsAreSealedAsThePlainFormSealsThem) {
  Data full;
  // The quotes have to be escaped, as do the line break and tab in the notes below.
  full.name = "Work \"team\"";
  full.saved = "2026-01-01T00:00:00Z";
  full.entries = {notedEntry("a", "line\nbreak\ttab"), notedEntry("\xC3\xA9t\xC3\xA9")};
  TrashedEntry t{notedEntry("t"), "2026-01-02T00:00:00Z", VaultRef{"v1", "Old", true}};
  full.trash = {t, TrashedEntry{notedEntry("u"), "d", std::nullopt}};
  Passkey p{"pk", "rp.example", "RP", "uid", "name", "Display", "cred", "pub", "priv", -7, 42, "c", "m",
            VaultRef{"v2", "Other", false}};
  // The second passkey has nothing but default values, next to one with every field given.
  full.passkeys = {p, Passkey{}};

  Data big;
  for (int i = 0; i < 2000; ++i) big.entries.push_back(notedEntry(std::to_string(i), i % 3 ? "" : "some notes"));

  // Far more escapes than the size estimate foresees: the buffer must grow on the way.
  Data escapes;
  // JSON has no short escape for this character, so each one becomes six bytes and the notes alone
  // take 120000 bytes instead of 20000.
  escapes.entries.push_back(notedEntry("e", std::string(20000, '\x01')));
  Data invalid;
  // The text ends in the first two bytes of a three-byte character, so a sequence cut off by the
  // end of the string is covered along with bytes that are wrong anywhere.
  invalid.entries.push_back(notedEntry("i", std::string(9000, '\xFF') + "\xE2\x82"));

  // The sizes sit around the block boundary: 4096 needs no fill, 4097 spills into a second block
  // with 4095 spaces, and 8191 leaves room for a single one.
  const struct {
    const char* name;
    Data data;
  } cases[] = {
      {"empty", Data{}},
      {"full", full},
      {"JSON of exactly 4096 bytes", withNotesFor(4096)},
      {"JSON of 4097 bytes", withNotesFor(4097)},
      {"JSON of 8191 bytes", withNotesFor(8191)},
      {"2000 logins", big},
      {"control characters", escapes},
      {"invalid UTF-8", invalid},
  };
  const elvarin::Bytes key(32, 9);
  const elvarin::Bytes aad = ToBytes("associated data");
  for (const auto& c : cases) {
    // Made anew for each case, so the counter starts at 0 and a case's nonce doesn't depend on the
    // cases before it.
    CountingRandom random;
    auto sealed = internal::SealPayload(c.data, key, aad);
    ASSERT_TRUE(sealed) << c.name;
    const elvarin::Bytes want = plainSeal(c.data, key, sealed->nonce, aad);
    // The sizes are compared first because std::equal gets no end for its second range and would
    // read past a shorter result.
    EXPECT_TRUE(AsBytes(sealed->sealed).size() == want.size() &&
                std::equal(want.begin(), want.end(), AsBytes(sealed->sealed).begin()))
        << c.name << ": " << sealed->sealed.size() << " bytes against " << want.size();
    // Equal bytes alone would not show that the result is readable, so it is also opened and
    // decoded, fill included. Only the success of decoding is checked here, not the contents.
    auto opened = prim::Unseal(key, sealed->nonce, AsBytes(sealed->sealed), aad);
    ASSERT_TRUE(opened) << c.name;
    auto decoded = internal::DecodeData(opened->span());
    ASSERT_TRUE(decoded) << c.name;
  }
  // A key of the wrong size fails as it always did.
  auto bad = internal::SealPayload(full, elvarin::Bytes(31, 1), aad);
  ASSERT_FALSE(bad);
  EXPECT_EQ(MalformedReason(bad.error()), "encryption failed");
}

TEST(VaultWriter, FileTextIsThePlainContainer) {
  // Nothing here is opened or verified, as the writer only encodes what it is given. The bytes are
  // mere filler, with a different value in each field so that two swapped fields would show in the
  // text.
  Header v1;
  v1.version = 1;
  v1.kdf = MinimumKdf;
  v1.salt = elvarin::Bytes(16, 1);
  v1.nonce = elvarin::Bytes(24, 2);
  v1.sealed = elvarin::Bytes(48, 3);
  Header v2 = v1;
  v2.version = 2;
  v2.salt = elvarin::Bytes(64, 4);
  Header v3 = v1;
  v3.version = 3;
  v3.sealed = elvarin::Bytes(200, 5);
  AccountHeader account;
  account.id = "0d3c6a1e-8f7b-4c1a-9e2d-5b6f7a8c9d0e";
  account.secret_key_id.fill(6);
  account.x25519_public.fill(7);
  account.ed25519_public.fill(8);
  account.signature.fill(9);
  v3.account = account;

  // Ciphertexts of real payload sizes, one for each remainder of the base64 groups.
  auto sealed = [](std::size_t n, std::uint8_t seed) {
    internal::OutSealed s{elvarin::Bytes(24, seed), elvarin::Bytes(n)};
    // Varying bytes make a dropped or shifted group visible, which a constant fill would hide.
    for (std::size_t i = 0; i < n; ++i) s.ciphertext[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return s;
  };
  auto vault = [&](std::string id, bool wrap, std::size_t n) {
    internal::OutVault v{id, std::nullopt, sealed(n, 20)};
    if (wrap) v.key_wrap = sealed(48, 21);
    return v;
  };
  // Divided by three, 4112 leaves 2, 8208 leaves 0 and 12304 leaves 1, so the base64 texts end
  // with one, no and two padding signs.
  const struct {
    const char* name;
    Header header;
    std::size_t payload;
    std::vector<internal::OutVault> vaults;
  } cases[] = {
      {"version 1", v1, 4112, {}},
      {"version 2 with vaults", v2, 8208, {vault("work", true, 12304), vault("home-2_x", true, 4112)}},
      {"version 3 with vaults", v3, 12304, {vault("work", false, 8208)}},
      {"version 3 alone", v3, 16, {}},
  };
  for (const auto& c : cases) {
    // The expected text and the writer get the main part from the same header fields, so a
    // difference can only come from how it is written.
    const internal::OutSealed main{c.header.nonce, c.header.sealed};
    const internal::OutSealed payload = sealed(c.payload, 10);
    std::vector<internal::VaultView> views;
    for (const auto& v : c.vaults) {
      internal::VaultView view{v.id, std::nullopt, {v.payload.nonce, v.payload.ciphertext}};
      // Carried over only when the vault has one, so that the view and the expected text agree on
      // whether the member exists.
      if (v.key_wrap) view.key_wrap = internal::SealedView{v.key_wrap->nonce, v.key_wrap->ciphertext};
      views.push_back(view);
    }
    auto text = internal::WriteFileText(c.header, {main.nonce, main.ciphertext},
                                        {payload.nonce, payload.ciphertext}, views);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, plainContainer(c.header, main, payload, c.vaults)) << c.name;
  }
}

}  // namespace
}  // namespace elvarin::vault
