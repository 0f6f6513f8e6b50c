/*
 * Checks the vault file format and the behaviour of an open vault by saving vaults, editing the
 * saved text and then inspecting or opening the result. Small helpers build vaults and edited
 * texts, and a lazily built set of sample files in versions 1, 2 and 3 feeds the reader tests,
 * which compare reported reasons with tables. Layout tests pin the JSON text and the bytes
 * authenticated beside the ciphertexts. A fixture seals handwritten payload JSON under a vault's
 * own key, so the payload decoder is reached through an ordinary open. Tests that install a
 * derivation probe or random source reset it before asserting on results.
 */
#include "core/vault/unlocked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <regex>
#include <string>

#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/vault/unlocked_internal.h"
#include "core/vault/test_helpers.h"

namespace elvarin::vault {
namespace {

// A plain copy of the characters. Text with an embedded zero byte must arrive as a view or string
// of explicit length, since a bare literal would end at the first zero.
elvarin::Bytes bytesOf(std::string_view s) { return elvarin::Bytes(s.begin(), s.end()); }

// The timestamps are fixed, so two entries made from the same id and title compare equal, and a
// decoded entry can be compared with the one that was encoded.
Entry entry(std::string id, std::string title) {
  Entry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.websites = {"https://example.com"};
  e.username = "user";
  e.password = "pw";
  e.notes = "n";
  e.created = e.modified = "2026-01-02T03:04:05Z";
  return e;
}

// The vault starts with no other vaults and no name, so it saves as version 1. Tests raise it to
// version 2 by adding to it.
Unlocked unprotected() {
  auto u = testing::NewUnprotected(kPassword, kKdf);
  EXPECT_TRUE(u);
  return std::move(*u);
}

// Supplies a password but no Secret Key, which suits versions 1 and 2; version 3 texts go through
// openProtected.
Result<Unlocked> open(std::string_view text, std::string_view password = kPassword) {
  Credentials c{password};
  return Unlocked::OpenWith(AsBytes(text), c);
}

// The key is cloned because the credentials take ownership of theirs, while callers pass the
// shared sample key, which later tests still need.
Result<Unlocked> openProtected(std::string_view text, const SecretKey& sk, std::string_view password = kPassword) {
  Credentials c{password};
  c.secret_key = sk.Clone();
  return Unlocked::OpenWith(AsBytes(text), c);
}

// Changes the first occurrence alone, which the callers rely on: in a version 1 text the first
// cipher name belongs to the key wrap, not the payload. A missing pattern fails the test, because
// otherwise an unedited text would be judged in its place.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Folds the outcome of Inspect into one string for the tables: "(ok)" for an accepted text,
// "newer" for a version above the supported ones, otherwise the reason carried by the malformed
// error. An error of another kind fails the test.
std::string reasonOf(std::string_view text) {
  auto info = Inspect(AsBytes(text));
  if (info) return "(ok)";
  if (Is(info.error(), ErrNewerVersion)) return "newer";
  EXPECT_TRUE(Is(info.error(), ErrMalformed)) << info.error().message();
  return MalformedReason(info.error());
}

// The text with each ciphertext's base64 replaced by its length, once its characters are
// checked: the standard library's regex matcher recurses once per character of a repeat, which
// a ciphertext of several kilobytes takes past the stack in an unoptimised build.
std::string ciphertextsAsLengths(const std::string& t) {
  // The key includes the opening quote of the value, so adding its length to a match gives the
  // first base64 character. For example, a value of AAAA comes out as <4>, with the quotes around
  // it kept.
  constexpr std::string_view kKey = "\"ciphertext\": \"";
  std::string out;
  std::size_t at = 0;
  for (std::size_t k; (k = t.find(kKey, at)) != std::string::npos;) {
    k += kKey.size();
    // Base64 has no quote or backslash, so the next quote closes the value. If there is none, the
    // loop stops and the rest of the text is copied as it stands.
    const std::size_t end = t.find('"', k);
    if (end == std::string::npos) break;
    const std::string_view value(t.data() + k, end - k);
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string_view::npos)
        << value;
    // Copies everything since the last stop up to and including the opening quote, then the
    // length. The next stop is the closing quote itself, so that quote is copied by the following
    // round or by the final append.
    out.append(t, at, k - at).append("<" + std::to_string(value.size()) + ">");
    at = end;
  }
  return out.append(t, at);
}

// Key derivations run one at a time: each holds its memory while it runs (three unlocks at once
// with the real settings took 798 MB, one 285 MB), so calls at once wait their turn. Each
// derivation here waits a while for another to join it, as the three did before.
TEST(KeyDerivation, DerivationsAtOnceRunOneAfterAnother) {
  // These locals are captured by reference in the probe, so the probe has to be removed, and the
  // threads joined, before they go out of scope.
  std::mutex m;
  std::condition_variable changed;
  int running = 0, most = 0;
  prim::internal::SetDerivationProbe([&] {
    std::unique_lock lock(m);
    // The count is raised before the wait and lowered after it, so a second derivation inside the
    // probe during the wait would see 2 and record it in most.
    most = std::max(most, ++running);
    changed.notify_all();
    // An overlap wakes the waiter early; without one the wait runs its full 300 ms. With three
    // derivations in turn the test therefore takes about 0.9 seconds when it passes, and it is the
    // pause that gives an overlap time to show.
    changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return running > 1; });
    --running;
  });
  const std::string password = "correct horse", salt = "sixteen byte salt";
  std::array<std::array<std::uint8_t, 32>, 3> keys{};
  std::vector<std::thread> unlocks;
  // Each thread writes to its own array and shares just the read-only password and salt. The
  // assertion inside the lambda ends that lambda on failure, not the whole test.
  for (auto& key : keys) {
    unlocks.emplace_back([&] { ASSERT_TRUE(prim::Argon2id(AsBytes(password), AsBytes(salt), 1, 64, 1, key)); });
  }
  for (auto& t : unlocks) t.join();
  prim::internal::SetDerivationProbe(nullptr);
  // Equal inputs must give equal keys as well, which shows that waiting for a turn does not
  // disturb a derivation's result.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0], keys[2]);
}

// The lengths follow from base64, which turns 3 bytes into 4 characters. A 16-byte salt gives 22
// characters and two padding signs, and a 24-byte nonce gives 32. A wrapped key is 32 bytes plus a
// 16-byte tag, 48 in all, so 64 characters. The filled payload with its tag is 4112 bytes, which
// takes 1371 groups or 5484 characters.
TEST(VaultFile, VersionOneLayoutByteForByte) {
  Unlocked u = unprotected();
  std::string t = ciphertextsAsLengths(save(u));
  std::regex layout(
      "\\{\n"
      "  \"format\": \"elvarin-vault\",\n"
      "  \"version\": 1,\n"
      "  \"kdf\": \\{\n"
      "    \"alg\": \"argon2id\",\n"
      "    \"version\": 19,\n"
      "    \"memory_kib\": 19456,\n"
      "    \"iterations\": 2,\n"
      "    \"parallelism\": 1,\n"
      "    \"salt\": \"[A-Za-z0-9+/]{22}==\"\n"
      "  \\},\n"
      "  \"key_wrap\": \\{\n"
      "    \"alg\": \"xchacha20poly1305\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "    \"ciphertext\": \"<64>\"\n"
      "  \\},\n"
      "  \"payload\": \\{\n"
      "    \"alg\": \"xchacha20poly1305\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "    \"ciphertext\": \"<5484>\"\n"  // 4096 + 16 bytes
      "  \\}\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(t, layout)) << t.substr(0, 600);
  EXPECT_EQ(u.FileVersion(), 1);
}

// A second vault is enough to move the file to version 2. Its id, key wrap and payload stand in a
// list after the main payload, so the main members keep the places they have in version 1.
TEST(VaultFile, VersionTwoAndThreeLayout) {
  Unlocked u = unprotected();
  u.others().push_back(other("work", "Work"));
  std::string t = ciphertextsAsLengths(save(u));
  std::regex v2(
      "  \"payload\": \\{\n"
      "    \"alg\": \"xchacha20poly1305\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "    \"ciphertext\": \"<[0-9]+>\"\n"
      "  \\},\n"
      "  \"vaults\": \\[\n"
      "    \\{\n"
      "      \"id\": \"work\",\n"
      "      \"key_wrap\": \\{\n"
      "        \"alg\": \"xchacha20poly1305\",\n"
      "        \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "        \"ciphertext\": \"<64>\"\n"
      "      \\},\n"
      "      \"payload\": \\{\n"
      "        \"alg\": \"xchacha20poly1305\",\n"
      "        \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "        \"ciphertext\": \"<[0-9]+>\"\n"
      "      \\}\n"
      "    \\}\n"
      "  \\]\n"
      "\\}\n");
  ASSERT_NE(t.find("  \"payload\""), std::string::npos);
  // The match begins at the first payload, which is the main one because the vault list follows
  // it. The part before it differs from version 1 in the version number, which is looked for
  // separately.
  EXPECT_TRUE(std::regex_match(t.substr(t.find("  \"payload\"")), v2)) << t;
  EXPECT_NE(t.find("\"version\": 2,"), std::string::npos);

  auto created = Unlocked::CreateProtected(kPassword, kKdf);
  ASSERT_TRUE(created);
  std::string t3 = ciphertextsAsLengths(save(created->first));
  // In this grammar a dot does not match a line break, so a repeat of 6 stands for exactly six
  // lines in the kdf object and a repeat of 3 for three lines in the payload. The keyring stands
  // where versions 1 and 2 have the key wrap. A 32-byte public key takes 43 characters and one
  // padding sign, a 64-byte signature 86 and two.
  std::regex v3(
      "\\{\n"
      "  \"format\": \"elvarin-vault\",\n"
      "  \"version\": 3,\n"
      "  \"kdf\": \\{\n(    .*\n){6}  \\},\n"
      "  \"account\": \\{\n"
      "    \"id\": \"[0-9a-f-]{36}\",\n"
      "    \"secret_key_id\": \"[A-Za-z0-9+/]{22}==\",\n"
      "    \"x25519_public\": \"[A-Za-z0-9+/]{43}=\",\n"
      "    \"ed25519_public\": \"[A-Za-z0-9+/]{43}=\",\n"
      "    \"signature\": \"[A-Za-z0-9+/]{86}==\"\n"
      "  \\},\n"
      "  \"keyring\": \\{\n"
      "    \"alg\": \"xchacha20poly1305\",\n"
      "    \"nonce\": \"[A-Za-z0-9+/]{32}\",\n"
      "    \"ciphertext\": \"<172>\"\n"  // 111 + 16 bytes
      "  \\},\n"
      "  \"payload\": \\{\n(    .*\n){3}  \\}\n"
      "\\}\n");
  EXPECT_TRUE(std::regex_match(t3, v3)) << t3;
}

// The prefix is authenticated with the ciphertexts, so changing a byte of it makes existing files
// impossible to open. It is a 14-byte label, a 2-byte version, the algorithm name with a zero
// byte, four 4-byte numbers and the salt behind a length byte: 14 + 2 + 9 + 16 + 1 + 16 = 58.
// Numbers are big-endian, as 0x01020304 becoming 1, 2, 3, 4 shows.
TEST(VaultFile, HeaderPrefixBytes) {
  Header h;
  h.version = 2;
  h.kdf = {0x01020304, 5, 6};
  h.salt = elvarin::Bytes(16, 0xAB);
  // The length of 14 is given explicitly because the label ends with a zero byte that belongs to
  // the prefix.
  elvarin::Bytes want = bytesOf(std::string("ELVARIN-VAULT\0", 14));
  elvarin::Bytes rest = {0, 2, 'a', 'r', 'g', 'o', 'n', '2', 'i', 'd', 0, 0, 0, 0, 0x13, 1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 6, 16};
  want.insert(want.end(), rest.begin(), rest.end());
  want.insert(want.end(), 16, 0xAB);
  EXPECT_EQ(internal::AadPrefix(h), want);
  EXPECT_EQ(want.size(), 58u);

  // Each field gets its own fill value, so a swapped or misplaced field shows up in the bytes.
  AccountHeader a;
  a.id = "acct";
  a.secret_key_id.fill(1);
  a.x25519_public.fill(2);
  a.ed25519_public.fill(3);
  a.signature.fill(4);
  h.version = 3;
  h.account = a;
  elvarin::Bytes p3 = internal::AadPrefix(h);
  // Version 3 appends to the same 58 bytes: the 8-byte label "account" with its zero byte, the id
  // behind a length byte, then the key id, the two public keys and the signature at their fixed
  // sizes.
  ASSERT_EQ(p3.size(), 58u + 8 + 1 + 4 + 16 + 32 + 32 + 64);
  EXPECT_EQ(p3[14], 0);
  EXPECT_EQ(p3[15], 3);
  EXPECT_EQ(std::string(p3.begin() + 58, p3.begin() + 66), std::string("account\0", 8));
  // Byte 66 is the length of the id "acct", while the last byte, also 4, comes from the fill of
  // the signature.
  EXPECT_EQ(p3[66], 4);
  EXPECT_EQ(p3.back(), 4);

  std::vector<std::string> ids = {"a", "bc"};
  h.nonce = elvarin::Bytes(24, 9);
  // The payload's associated data ends with a label, the header's nonce and the ids of the other
  // vaults in order, each behind its length. The length bytes keep lists apart: "a", "bc" gives 1
  // a 2 b c, while "ab", "c" would give 2 a b 1 c.
  elvarin::Bytes pay = internal::PayloadAAD(h, ids);
  elvarin::Bytes tail = bytesOf("payload");
  tail.insert(tail.end(), 24, 9);
  for (int b : {1, int('a'), 2, int('b'), int('c')}) tail.push_back(static_cast<std::uint8_t>(b));
  // The end of the data is compared here, since the front part has been checked through AadPrefix.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), pay.end() - static_cast<long>(tail.size())));
  // A vault's key wrap names its own id, so a wrap moved under another id no longer authenticates.
  elvarin::Bytes wrap = internal::VaultWrapAAD(h, "bc");
  elvarin::Bytes wtail = bytesOf("vault-key-wrap");
  for (int b : {2, int('b'), int('c')}) wtail.push_back(static_cast<std::uint8_t>(b));
  EXPECT_TRUE(std::equal(wtail.begin(), wtail.end(), wrap.end() - static_cast<long>(wtail.size())));
}

// The filled plaintext: 4096 bytes for a small vault, no fill for exactly 4096, 8192 for 4097.
TEST(VaultFile, PayloadFill) {
  Data d;
  d.saved = "2026-01-01T00:00:00Z";
  auto base = internal::EncodeData(d);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->view(), "{\"entries\":[],\"saved\":\"2026-01-01T00:00:00Z\"}");
  // An entry whose notes make the JSON exactly n bytes.
  auto withLength = [&](std::size_t n) {
    Data x = d;
    x.entries.push_back(entry("e", "t"));
    x.entries[0].notes.clear();
    auto j = internal::EncodeData(x);
    // The JSON is measured with empty notes, and the missing bytes are made up with letters that
    // need no escaping, so one letter adds one byte. The target must not be smaller than the
    // measured size, or the unsigned difference would wrap round to a huge count.
    x.entries[0].notes.assign(n - j->size(), 'x');
    return x;
  };
  SecretBytes key(32);
  ASSERT_TRUE(RandomBytes(key.span()));
  elvarin::Bytes aad = bytesOf("aad");
  // The four sizes lie on both sides of the block boundary. A full block gets no fill, so 4096
  // stays 4096 and 8192 stays 8192, while 4097 grows by 4095 bytes to the next multiple.
  for (auto [n, filled] : {std::pair<std::size_t, std::size_t>{4095, 4096}, {4096, 4096}, {4097, 8192}, {8192, 8192}}) {
    Data x = withLength(n);
    ASSERT_EQ(internal::EncodeData(x)->size(), n);
    auto sealed = internal::EncryptData(x, key.span(), aad);
    ASSERT_TRUE(sealed);
    // Unsealing directly, not through the vault, exposes the plaintext with its fill still in
    // place.
    auto plain = prim::Unseal(key.span(), sealed->nonce, sealed->ciphertext, aad);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), filled) << n;
    // The fill is spaces because JSON allows whitespace after a value; the decoder below gets the
    // filled text uncut and must give back the same data.
    for (std::size_t i = n; i < filled; ++i) ASSERT_EQ((*plain)[i], ' ');
    auto back = internal::DecodeData(plain->span());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, x);
  }
  // An empty vault takes a whole block too, so its ciphertext is as long as that of a vault
  // holding a few entries.
  auto sealed = internal::EncryptData(d, key.span(), aad);
  auto plain = prim::Unseal(key.span(), sealed->nonce, sealed->ciphertext, aad);
  EXPECT_EQ(plain->size(), 4096u);
}

// Fixes which members are written when empty and which are left out. The strings and the website
// list of an entry appear even when empty, whereas an absent origin vault, a false in_trash and an
// empty vault name are omitted.
TEST(VaultFile, PayloadMembersAndOmissions) {
  Data d;
  d.saved = "S";
  Entry e = entry("1", "");
  e.websites.clear();
  e.username = e.password = e.notes = "";
  d.entries.push_back(e);
  d.trash.push_back({entry("2", "T"), "D", std::nullopt});
  d.trash.push_back({entry("3", "T"), "D", VaultRef{"v", "V", false}});
  d.trash.push_back({entry("4", "T"), "D", VaultRef{"v", "V", true}});
  Passkey p;
  p.id = "p";
  p.alg = -7;
  // This is the largest value of an unsigned 32-bit number, written in full as a JSON number and
  // not as a negative one.
  p.sign_count = 4294967295u;
  d.passkeys.push_back(p);
  auto j = internal::EncodeData(d);
  ASSERT_TRUE(j);
  std::string s(j->view());
  // A reverse search limited to position 0 is a test for a prefix: it gives 0 if the JSON starts
  // with this text and no position otherwise.
  EXPECT_EQ(s.rfind(
                "{\"entries\":[{\"id\":\"1\",\"title\":\"\",\"websites\":[],\"username\":\"\",\"password\":\"\",\"notes\":\"\","
            "\"created\":\"2026-01-02T03:04:05Z\",\"modified\":",
                0),
            0u)
      << s;
  // The object closes right after the deletion time, which shows that the first trash item has no
  // from_vault member at all, not one that is null.
  EXPECT_NE(s.find("\"deleted\":\"D\"},{\"entry\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"from_vault\":{\"id\":\"v\",\"name\":\"V\"}}"), std::string::npos) << s;
  EXPECT_NE(s.find("\"from_vault\":{\"id\":\"v\",\"name\":\"V\",\"in_trash\":true}}"), std::string::npos) << s;
  EXPECT_NE(s.find("\"alg\":-7,\"sign_count\":4294967295,\"created\":\"\",\"modified\":\"\"}],\"saved\":\"S\"}"),
            std::string::npos)
      << s;
  // The quote at the start of the pattern matters, because passkey members such as rp_name and
  // user_name also end in name and must not count as matches.
  EXPECT_EQ(s.find("\"name\":\"\""), std::string::npos);
  auto back = internal::DecodeData(j->span());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  // With a name set, it comes first in the object and its quotes are escaped. The empty trash and
  // passkey lists are left out, but the entry list stays because the decoder requires it.
  Data named;
  named.name = "Home \"x\"";
  named.saved = "S";
  EXPECT_EQ(internal::EncodeData(named)->view(), "{\"name\":\"Home \\\"x\\\"\",\"entries\":[],\"saved\":\"S\"}");
  Data bad;
  bad.saved = "S";
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  // Encoding replaces the invalid byte with the three bytes of U+FFFD, so the payload stays valid
  // UTF-8; the decoder, in contrast, refuses invalid bytes.
  bad.name = "a\xff" "b";
  EXPECT_EQ(internal::EncodeData(bad)->view(), "{\"name\":\"a\xEF\xBF\xBD" "b\",\"entries\":[],\"saved\":\"S\"}");
}

TEST(VaultFile, RoundTripAllVersions) {
  Unlocked u = unprotected();
  u.data().entries.push_back(entry("e1", "Mail"));
  std::string t1 = save(u);
  auto o1 = open(t1);
  ASSERT_TRUE(o1) << o1.error().message();
  EXPECT_EQ(o1->data().entries, u.data().entries);
  // The time stamped into the file matches the one in memory after the save, so the open vault and
  // its file agree.
  EXPECT_EQ(o1->data().saved, u.data().saved);
  EXPECT_EQ(o1->FileVersion(), 1);
  EXPECT_FALSE(o1->Protected());
  EXPECT_EQ(o1->AccountID(), "");
  // The account accessors report nothing for an unprotected vault, so callers can use them without
  // looking at the version first.
  EXPECT_FALSE(o1->SecretKey());
  EXPECT_FALSE(o1->UnlockKey());
  EXPECT_FALSE(o1->PublicKeys());
  EXPECT_EQ(o1->KdfParams(), kKdf);

  auto wrong = open(t1, "wrong password!");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));
  EXPECT_EQ(wrong.error().message(), "That master password is not correct.");

  u.others().push_back(other("work", "Work"));
  u.others()[0].data.entries.push_back(entry("e2", "Bank"));
  std::string t2 = save(u);
  auto o2 = open(t2);
  ASSERT_TRUE(o2) << o2.error().message();
  ASSERT_EQ(o2->others().size(), 1u);
  EXPECT_EQ(o2->others()[0].id, "work");
  EXPECT_EQ(o2->others()[0].data.name, "Work");
  EXPECT_EQ(o2->others()[0].data.entries, u.others()[0].data.entries);
  // The other vaults carry the same saved time as the main one, as they are written in the same
  // pass.
  EXPECT_EQ(o2->others()[0].data.saved, u.data().saved);
  EXPECT_EQ(o2->KeyFingerprint(), u.KeyFingerprint());
}

// Returns the text from the first match to the end of its line, without the line break, or an
// empty string if there is no match. A comma at the end of the line is included, so a replacement
// for a nonce line brings its own comma, while the last member of an object has none.
std::string memberLine(const std::string& text, const std::string& indent_key) {
  auto pos = text.find(indent_key);
  if (pos == std::string::npos) return {};
  return text.substr(pos, text.find('\n', pos) - pos);
}

// The version is worked out from what the vault holds and can go down again as well as up. In a
// version 1 or 2 text the first nonce line belongs to the main key wrap, which makes it a sign of
// whether the key was wrapped anew.
TEST(VaultFile, VersionFollowsContent) {
  Unlocked u = unprotected();
  std::string t1 = save(u);
  std::string wrap1 = memberLine(t1, "  \"key_wrap\": {\n    \"alg\": \"xchacha20poly1305\",\n    \"nonce\"");
  std::string t1b = save(u);
  // Unchanged saves keep the main key wrap.
  EXPECT_EQ(memberLine(t1b, "    \"nonce\""), memberLine(t1, "    \"nonce\""));

  u.others().push_back(other("x", "X"));
  std::string t2 = save(u);
  EXPECT_NE(t2.find("\"version\": 2,"), std::string::npos);
  // The version is part of the authenticated prefix, so a wrap made for version 1 would not open
  // in a version 2 file. A change of version therefore forces a new wrap even though the password
  // and the key stay the same.
  EXPECT_NE(memberLine(t2, "    \"nonce\""), memberLine(t1, "    \"nonce\""));  // wrapped again
  ASSERT_TRUE(open(t2));

  u.others().clear();
  // A name for the main vault is enough for version 2 without a second vault, and so is a trash
  // item that remembers the vault it came from. FileVersion answers from the current data, before
  // anything is saved.
  u.data().name = "Mine";
  EXPECT_EQ(u.FileVersion(), 2);
  u.data().name.clear();
  u.data().trash.push_back({entry("t", "T"), "D", VaultRef{"x", "X", false}});
  EXPECT_EQ(u.FileVersion(), 2);
  u.data().trash.clear();
  EXPECT_EQ(u.FileVersion(), 1);
  // Going back to version 1 needs another new wrap, and opening the result proves that this wrap
  // matches the lower version.
  std::string back = save(u);
  EXPECT_NE(back.find("\"version\": 1,"), std::string::npos);
  EXPECT_EQ(back.find("\"vaults\""), std::string::npos);
  auto reopened = open(back);
  ASSERT_TRUE(reopened) << reopened.error().message();
}

// One saved text per file version, with the Secret Key that opens the version 3 text. Versions 1
// and 2 open with the password alone.
struct Files {
  std::string v1, v2, v3;
  SecretKey sk;
};

// Built at the first call and shared by the tests after it, which saves repeated key derivations.
// Callers edit copies and leave the contents alone. The object is not freed, so no destructor runs
// for it at exit.
Files& files() {
  static Files* f = [] {
    auto* out = new Files;
    Unlocked u = unprotected();
    out->v1 = save(u);
    // The order work, then home is relied upon by tests that cut the list apart or rename the
    // second id. The version 3 text holds work alone.
    u.others().push_back(other("work", "Work"));
    u.others().push_back(other("home", "Home"));
    out->v2 = save(u);
    auto c = Unlocked::CreateProtected(kPassword, kKdf);
    c->first.others().push_back(other("work", "Work"));
    out->v3 = save(c->first);
    out->sk = std::move(c->second);
    return out;
  }();
  return *f;
}

// A text can have several faults, and the reason reported is that of the earliest check: size,
// syntax, format, version, structure, algorithms, settings and then the decoded fields. Thus
// version 4 with an unknown member holding null is newer, not badly structured.
TEST(VaultReader, ReasonsInOrder) {
  const Files& f = files();
  const std::string& v1 = f.v1;
  const std::string& v2 = f.v2;
  const std::string& v3 = f.v3;
  std::string salt = memberLine(v1, "    \"salt\"");
  // One byte over the limit, and blank, so the size check has to answer before parsing finds no
  // value.
  std::string big(internal::kMaxFileSize + 1, ' ');
  // Several rows sit on a boundary. A version of 2^64 does not fit 64 bits and is bad, while
  // 2^64-1 fits and is newer. Memory of 19455 is one below the accepted 19456. Salts of 15 and 65
  // bytes fail where 64 passes, and a key wrap of 47 bytes is one short of key plus tag.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"too large", big, "file is too large"},
      {"empty", "", "not readable"},
      {"not json", "vault", "not readable"},
      {"array", "[]", "not readable"},
      {"two values", v1 + "{}", "not readable"},
      {"bad utf-8", replaced(v1, "\"elvarin-vault\"", "\"elvarin-vault\xff\""), "not readable"},
      {"no format", replaced(v1, "  \"format\": \"elvarin-vault\",\n", ""), "not an Elvarin vault"},
      {"format other", replaced(v1, "\"elvarin-vault\"", "\"elvarin-vaulT\""), "not an Elvarin vault"},
      {"format number", replaced(v1, "\"elvarin-vault\"", "1"), "not an Elvarin vault"},
      {"format null", replaced(v1, "\"elvarin-vault\"", "null"), "not an Elvarin vault"},
      {"no version", replaced(v1, "  \"version\": 1,\n", ""), "bad version"},
      {"version 0", replaced(v1, "\"version\": 1,", "\"version\": 0,"), "bad version"},
      {"version string", replaced(v1, "\"version\": 1,", "\"version\": \"1\","), "bad version"},
      {"version 1.0", replaced(v1, "\"version\": 1,", "\"version\": 1.0,"), "bad version"},
      {"version -1", replaced(v1, "\"version\": 1,", "\"version\": -1,"), "bad version"},
      {"version 2^64", replaced(v1, "\"version\": 1,", "\"version\": 18446744073709551616,"), "bad version"},
      {"version 4", replaced(v1, "\"version\": 1,", "\"version\": 4, \"future\": {\"x\": null},"), "newer"},
      {"version 2^64-1", replaced(v1, "\"version\": 1,", "\"version\": 18446744073709551615,"), "newer"},
      {"null", replaced(v1, "\"parallelism\": 1,", "\"parallelism\": 1, \"x\": null,"), "unexpected structure"},
      {"unknown member", replaced(v1, "\"parallelism\": 1,", "\"parallelism\": 1, \"x\": 1,"), "unexpected structure"},
      {"case", replaced(v1, "\"parallelism\"", "\"Parallelism\""), "unexpected structure"},
      {"kdf number type", replaced(v1, "\"iterations\": 2", "\"iterations\": \"2\""), "unexpected structure"},
      {"kdf fraction", replaced(v1, "\"iterations\": 2", "\"iterations\": 2.0"), "unexpected structure"},
      {"kdf 2^32", replaced(v1, "\"iterations\": 2", "\"iterations\": 4294967296"), "unexpected structure"},
      {"missing kdf member", replaced(v1, "    \"iterations\": 2,\n", ""), "unexpected structure"},
      {"missing payload member", replaced(v1, "\"alg\": \"xchacha20poly1305\",\n    \"nonce\"",
                                          "\"nonce\""), "unexpected structure"},
      {"v1 with vaults", replaced(v1, "\n}\n", ",\n  \"vaults\": []\n}\n"), "unexpected structure"},
      {"v1 with account", replaced(v1, "  \"key_wrap\"", "  \"account\": {},\n  \"key_wrap\""), "unexpected structure"},
      {"v3 with key_wrap", replaced(v3, "  \"keyring\"", "  \"key_wrap\": {},\n  \"keyring\""), "unexpected structure"},
      {"v2 vault without wrap", replaced(v2, "\"id\": \"work\",\n      \"key_wrap\"", "\"id\": \"work\",\n      \"x_wrap\""),
       "unexpected structure"},
      {"kdf alg", replaced(v1, "\"argon2id\"", "\"argon2i\""), "unsupported key derivation"},
      {"kdf version", replaced(v1, "\"version\": 19,", "\"version\": 16,"), "unsupported key derivation"},
      {"wrap cipher", replaced(v1, "\"alg\": \"xchacha20poly1305\"", "\"alg\": \"aes\""), "unsupported cipher"},
      {"memory", replaced(v1, "\"memory_kib\": 19456", "\"memory_kib\": 19455"),
       "key-derivation settings are outside the allowed range"},
      {"salt base64", replaced(v1, salt, "    \"salt\": \"AAAA\\nAAAAAAAAAAAAAAAAAAA==\""), "bad salt"},
      {"salt 15", replaced(v1, salt, "    \"salt\": \"" + Base64Encode(elvarin::Bytes(15)) + "\""), "bad salt length"},
      {"salt 65", replaced(v1, salt, "    \"salt\": \"" + Base64Encode(elvarin::Bytes(65)) + "\""), "bad salt length"},
      {"salt 64", replaced(v1, salt, "    \"salt\": \"" + Base64Encode(elvarin::Bytes(64)) + "\""), "(ok)"},
      {"nonce", replaced(v1, memberLine(v1, "    \"nonce\""), "    \"nonce\": \"AAA\","), "bad nonce"},
      {"nonce length", replaced(v1, memberLine(v1, "    \"nonce\""), "    \"nonce\": \"" + Base64Encode(elvarin::Bytes(23)) + "\","),
       "bad nonce length"},
      {"key wrap", replaced(v1, memberLine(v1, "    \"ciphertext\""), "    \"ciphertext\": \"A===\""), "bad key wrap"},
      {"key wrap 47", replaced(v1, memberLine(v1, "    \"ciphertext\""),
                               "    \"ciphertext\": \"" + Base64Encode(elvarin::Bytes(47)) + "\""),
       "bad key wrap length"},
      {"keyring short", replaced(v3, memberLine(v3.substr(v3.find("\"keyring\"")), "    \"ciphertext\""),
                                 "    \"ciphertext\": \"" + Base64Encode(elvarin::Bytes(15)) + "\""),
       "payload too short"},
      {"account id", replaced(v3, memberLine(v3, "    \"id\""), "    \"id\": \"default\","), "bad account id"},
      {"account key", replaced(v3, memberLine(v3, "    \"x25519_public\""), "    \"x25519_public\": \"AAAA\","),
       "bad account"},
      {"payload", replaced(v1, memberLine(v1.substr(v1.find("\"payload\"")), "    \"ciphertext\""),
                           "    \"ciphertext\": \"!\""),
       "bad payload"},
      {"payload short", replaced(v1, memberLine(v1.substr(v1.find("\"payload\"")), "    \"ciphertext\""),
                                 "    \"ciphertext\": \"" + Base64Encode(elvarin::Bytes(15)) + "\""),
       "payload too short"},
      {"vault id default", replaced(v2, "\"id\": \"work\"", "\"id\": \"default\""), "bad vault id"},
      {"vault id space", replaced(v2, "\"id\": \"work\"", "\"id\": \"wo rk\""), "bad vault id"},
      {"vault id 65", replaced(v2, "\"id\": \"work\"", "\"id\": \"" + std::string(65, 'w') + "\""), "bad vault id"},
      {"vault id repeated", replaced(v2, "\"id\": \"home\"", "\"id\": \"work\""), "bad vault id"},
      {"vault cipher", replaced(v2, "      \"payload\": {\n        \"alg\": \"xchacha20poly1305\"",
                                "      \"payload\": {\n        \"alg\": \"chacha\""),
       "unsupported cipher"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(c.text), c.want) << c.name;
  // The text of a malformed error names the reason.
  auto err = Inspect(AsBytes("[]"));
  EXPECT_EQ(err.error().message(), "The vault file is not a valid Elvarin vault (not readable).");
  // The newer version is a kind of error of its own, so a caller can tell a file from a later
  // program from a broken one.
  EXPECT_TRUE(Is(Inspect(AsBytes(replaced(v1, "\"version\": 1,", "\"version\": 4,"))).error(), ErrNewerVersion));
}

// A sound file is read in one pass; any other text gets the reason of the checks in their
// order, also when the fault the one pass meets first is not the one reported.
TEST(VaultReader, OnePassReadGivesTheOrderedReasons) {
  const Files& f = files();
  const std::string& v1 = f.v1;
  // An unknown member alone is a structure fault. The rows below combine it with faults of higher
  // and lower rank, to show that the first one met while reading does not decide the reason.
  const std::string unknown = replaced(v1, "\"parallelism\": 1,", "\"parallelism\": 1, \"x\": 1,");
  // The ranking also holds when the later fault comes further on in the text: an unknown member
  // followed by a stray character is not readable, because syntax is judged over the whole text
  // first. Nesting 10001 levels deep counts as syntax too. A version of 70000 exceeds 16 bits and
  // must be seen as newer, not cut down to 4464.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"escaped format", replaced(v1, "\"elvarin-vault\"", "\"elvarin\\u002dvault\""), "(ok)"},
      {"format number, then right", replaced(v1, "  \"format\": \"elvarin-vault\",",
                                             "  \"format\": 1,\n  \"format\": \"elvarin-vault\","),
       "unexpected structure"},
      {"format null last", replaced(v1, "\n}\n", ",\n  \"format\": null\n}\n"), "not an Elvarin vault"},
      {"version beyond 16 bits", replaced(v1, "\"version\": 1,", "\"version\": 70000,"), "newer"},
      {"version 3 on a version 1 layout", replaced(v1, "\"version\": 1,", "\"version\": 3,"), "unexpected structure"},
      {"unknown member, then bad syntax", unknown + "x", "not readable"},
      {"unknown member, then too deep",
       replaced(v1, "\"parallelism\": 1,",
                "\"parallelism\": 1, \"x\": " + std::string(10001, '[') + std::string(10001, ']') + ","),
       "not readable"},
      {"wrong format, then bad syntax", replaced(v1, "\"elvarin-vault\"", "\"other\"") + "]", "not readable"},
      {"wrong format, unknown member", replaced(unknown, "\"elvarin-vault\"", "\"other\""), "not an Elvarin vault"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(c.text), c.want) << c.name;
}

// Payloads that are only checked (Inspect) are judged exactly as decoded ones (open): the
// same reason, or both accepted with the same header.
TEST(VaultReader, CheckedPayloadsAreJudgedAsDecodedOnes) {
  const Files& f = files();
  // The text with the ciphertext of the first payload after the marker changed by edit.
  auto payloadEdited = [](const std::string& text, const std::string& marker, const std::string& indent,
                          const std::function<std::string(std::string)>& edit) {
    // The search starts at the marker, so a marker inside the vault list skips the main payload.
    // If the marker is missing, the outer search starts past the end and fails as well, which the
    // expectation reports.
    std::size_t from = text.find("\"payload\": {", text.find(marker));
    EXPECT_NE(from, std::string::npos) << marker;
    std::size_t key = text.find(indent + "\"ciphertext\": \"", from);
    EXPECT_NE(key, std::string::npos) << marker;
    // The 15 is the length of the quoted member name, the colon, the space and the opening quote,
    // so start is the first base64 character after the indent.
    std::size_t start = key + indent.size() + 15;
    std::size_t end = text.find('"', start);
    std::string out = text;
    out.replace(start, end - start, edit(text.substr(start, end - start)));
    return out;
  };
  // JSON escapes are resolved before base64 is judged, so an escaped symbol passes while an
  // escaped line break turns into a real one and fails. The group Zh== has bits set that one byte
  // does not use, where Zg== would be the proper form. Sixteen bytes, the size of a tag, is the
  // shortest length the parser accepts, whatever decryption would say later.
  struct Edit {
    std::string name;
    std::function<std::string(std::string)> edit;
    std::string want;
  } edits[] = {
      {"as written", [](std::string ct) { return ct; }, "(ok)"},
      {"escaped solidus", [](std::string ct) { return ct.substr(0, 21) + "\\/" + ct.substr(22); }, "(ok)"},
      {"escaped first symbol",
       [](std::string ct) {
         char hex[8];
         std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(ct[0]));
         return hex + ct.substr(1);
       },
       "(ok)"},
      {"escaped line break", [](std::string ct) { return ct.substr(0, 8) + "\\n" + ct.substr(8); }, "bad payload"},
      {"bad symbol", [](std::string ct) { return ct.substr(0, 17) + "!" + ct.substr(18); }, "bad payload"},
      {"non-ASCII", [](std::string ct) { return ct.substr(0, 32) + "\xC3\xA9" + ct.substr(34); }, "bad payload"},
      {"one symbol short", [](std::string ct) { return ct.substr(0, ct.size() - 1); }, "bad payload"},
      {"unused bits", [](std::string ct) { return ct.substr(0, ct.size() - 4) + "Zh=="; }, "bad payload"},
      {"empty", [](std::string) { return std::string(); }, "payload too short"},
      {"15 bytes", [](std::string) { return Base64Encode(elvarin::Bytes(15)); }, "payload too short"},
      {"16 bytes", [](std::string) { return Base64Encode(elvarin::Bytes(16)); }, "(ok)"},
  };
  // The text is held by reference, which is sound because the sample files live until the program
  // ends. The indent differs since members of a vault's payload lie four spaces deeper than those
  // of the main one.
  struct Payload {
    std::string name;
    const std::string& text;
    std::string marker, indent;
  } payloads[] = {
      {"v1 main", f.v1, "  \"kdf\"", "    "},
      {"v2 vault", f.v2, "\"id\": \"work\"", "        "},
      {"v3 main", f.v3, "  \"kdf\"", "    "},
  };
  auto reason = [](const Result<internal::ParsedFile>& r) { return r ? std::string("(ok)") : MalformedReason(r.error()); };
  for (const auto& p : payloads) {
    for (const auto& e : edits) {
      std::string text = payloadEdited(p.text, p.marker, p.indent, e.edit);
      // The same text is parsed in both modes, and the reasons must agree with each other, with
      // Inspect and with the table.
      auto decoded = internal::ParseFile(AsBytes(text), internal::Payloads::kDecode);
      auto checked = internal::ParseFile(AsBytes(text), internal::Payloads::kCheck);
      EXPECT_EQ(reason(checked), reason(decoded)) << p.name << ", " << e.name;
      EXPECT_EQ(reasonOf(text), reason(decoded)) << p.name << ", " << e.name;
      EXPECT_EQ(reason(decoded), e.want) << p.name << ", " << e.name;
      // A refused text has no parsed file to compare.
      if (!decoded || !checked) continue;
      EXPECT_EQ(checked->header.salt, decoded->header.salt);
      EXPECT_EQ(checked->header.nonce, decoded->header.nonce);
      EXPECT_EQ(checked->header.sealed, decoded->header.sealed);
      EXPECT_EQ(checked->payload_nonce, decoded->payload_nonce);
      // Checking leaves the payload bytes out, while decoding keeps at least the tag. This is the
      // one difference allowed between the two results, here and in the vault list below.
      EXPECT_TRUE(checked->payload.empty());
      EXPECT_GE(decoded->payload.size(), prim::kTagSize);
      ASSERT_EQ(checked->vaults.size(), decoded->vaults.size());
      for (std::size_t i = 0; i < checked->vaults.size(); ++i) {
        EXPECT_EQ(checked->vaults[i].id, decoded->vaults[i].id);
        EXPECT_EQ(checked->vaults[i].wrapped, decoded->vaults[i].wrapped);
        EXPECT_TRUE(checked->vaults[i].payload.empty());
      }
    }
  }
}

TEST(VaultReader, SizeLimitAndDuplicates) {
  const std::string& v1 = files().v1;
  // Exactly 64 MiB passes the size check and is judged on its content.
  std::string exact(internal::kMaxFileSize, 'x');
  EXPECT_EQ(reasonOf(exact), "not readable");
  // Whitespace after the closing brace is allowed, unlike a second value, which the reader
  // refuses.
  std::string padded = v1 + std::string(1024 * 1024, ' ');
  EXPECT_EQ(reasonOf(padded), "(ok)");
  // The container tolerates repeated members: the last decides, a repeated object updates only
  // the members it repeats.
  std::string dup = replaced(v1, "  \"format\": \"elvarin-vault\",", "  \"format\": \"other\",\n  \"format\": \"elvarin-vault\",");
  EXPECT_EQ(reasonOf(dup), "(ok)");
  // The second kdf object carries just the iterations. Memory, parallelism, salt and the rest
  // remain from the first, so the structure is still complete.
  std::string kdfAgain = replaced(v1, "\n}\n", ",\n  \"kdf\": {\"iterations\": 2}\n}\n");
  EXPECT_EQ(reasonOf(kdfAgain), "(ok)");
  // The version is judged after the last one is known: 7 then 1 reads as version 1, while 1 then 5
  // is newer.
  std::string versionAgain = replaced(v1, "\"version\": 1,", "\"version\": 7, \"version\": 1,");
  EXPECT_EQ(reasonOf(versionAgain), "(ok)");
  std::string lastNewer = replaced(v1, "\"version\": 1,", "\"version\": 1, \"version\": 5,");
  EXPECT_EQ(reasonOf(lastNewer), "newer");
}

TEST(VaultReader, InspectTellsWithoutKeys) {
  const Files& f = files();
  auto i1 = Inspect(AsBytes(f.v1));
  ASSERT_TRUE(i1);
  EXPECT_EQ(i1->version, 1);
  EXPECT_EQ(i1->account_id, "");
  EXPECT_FALSE(i1->Protected());
  EXPECT_EQ(i1->kdf, kKdf);
  EXPECT_EQ(i1->salt.size(), 16u);
  // An unprotected file reports a key id of zeros, and SecretKeyMatches answers false for it
  // whichever key is offered here.
  EXPECT_EQ(i1->secret_key_id, (std::array<std::uint8_t, 16>{}));
  EXPECT_FALSE(i1->SecretKeyMatches(f.sk));
  auto i3 = Inspect(AsBytes(f.v3));
  ASSERT_TRUE(i3);
  EXPECT_EQ(i3->version, 3);
  EXPECT_TRUE(i3->Protected());
  EXPECT_TRUE(i3->SecretKeyMatches(f.sk));
  auto otherKey = SecretKey::Generate();
  EXPECT_FALSE(i3->SecretKeyMatches(*otherKey));
  // A null key counts as no match, so a caller without a stored key can ask directly.
  EXPECT_FALSE(i3->SecretKeyMatches(nullptr));
}

TEST(VaultReader, TamperingIsDetected) {
  const Files& f = files();
  // Vaults reordered or one removed: the main payload's associated data no longer fits.
  std::string v2 = f.v2;
  auto work = v2.find("    {\n      \"id\": \"work\"");
  auto home = v2.find("    {\n      \"id\": \"home\"");
  auto end = v2.find("    }\n  ]");
  // The vault list is cut into two blocks that each run from an opening brace to the line break
  // after the closing one. The 6 added to end covers the four spaces, the brace and the line break
  // of the last vault.
  std::string workPart = v2.substr(work, home - work);   // ends with "},\n"
  std::string homePart = v2.substr(home, end + 6 - home);  // ends with "}\n"
  // The blocks change places and so do their endings: home loses its line break and gains a comma
  // with one, while work, now last, loses the comma and keeps a line break.
  std::string reordered = v2.substr(0, work) + homePart.substr(0, homePart.size() - 1) + ",\n" +
                          workPart.substr(0, workPart.size() - 2) + "\n" + v2.substr(end + 6);
  // The edited text must still parse, so that the failure below comes from authentication and not
  // from broken JSON.
  ASSERT_EQ(reasonOf(reordered), "(ok)");
  auto r = open(reordered);
  ASSERT_FALSE(r);
  // The error is damage and not a wrong password, because the main key wrap does not depend on the
  // vault list and still opens. The payload's associated data names work before home and so no
  // longer fits.
  EXPECT_TRUE(Is(r.error(), ErrDamaged)) << r.error().message();
  // Stepping back 2 from home drops the comma and line break after work, which leaves a
  // well-formed list of one vault.
  std::string removed = v2.substr(0, home - 2) + "\n" + v2.substr(end + 6);
  ASSERT_EQ(reasonOf(removed), "(ok)") << removed;
  r = open(removed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDamaged));

  // Salt or a setting changed: the main key wrap fails as for a wrong password.
  std::string salt = memberLine(f.v1, "    \"salt\"");
  // The salt feeds both the key derivation and the authenticated prefix. From a failed unwrap
  // alone the reader cannot tell an altered header from a mistyped password, so it reports the
  // password.
  r = open(replaced(f.v1, salt, "    \"salt\": \"" + Base64Encode(elvarin::Bytes(16, 7)) + "\""));
  EXPECT_TRUE(!r && Is(r.error(), ErrWrongPassword));
  r = open(replaced(f.v1, "\"version\": 1,", "\"version\": 2,"));
  EXPECT_TRUE(!r && Is(r.error(), ErrWrongPassword));

  // A payload moved into another file.
  Unlocked other = unprotected();
  std::string foreign = save(other);
  std::string payloadOf1 = f.v1.substr(f.v1.find("  \"payload\""));
  // The two vaults have the same password but different keys. The key wrap of the receiving file
  // opens normally, and the payload sealed under the other file's key then fails, which is
  // reported as damage.
  std::string swapped = foreign.substr(0, foreign.find("  \"payload\"")) + payloadOf1;
  Credentials c{kPassword};
  r = Unlocked::OpenWith(AsBytes(swapped), c);
  EXPECT_TRUE(!r && Is(r.error(), ErrDamaged));

  // Version 3: the keyring is bound to the vault ids as well.
  std::string v3 = f.v3;
  std::string renamed = replaced(v3, "\"id\": \"work\"", "\"id\": \"wark\"");
  r = openProtected(renamed, f.sk);
  EXPECT_TRUE(!r && Is(r.error(), ErrDamaged)) << (r ? "" : r.error().message());
}

// Seals hand-made payload plaintexts into a copy of an open vault's file.
class PayloadFixture : public ::testing::Test {
 protected:
  // The save comes first so that the header holds the version, nonce and wrapped key of a written
  // file, which fileWith reuses.
  void SetUp() override {
    vault_ = unprotected();
    save(vault_);
  }
  std::string fileWith(std::string_view json) {
    const Header& h = vault_.header();
    // Rounds the size up to a multiple of 4096. For 10 bytes the fill is 4086; for 4096 the inner
    // difference is 4096, which the outer remainder turns into 0. Empty JSON stays empty, so the
    // decoder gets no text at all.
    SecretBytes plain(json.size() + (4096 - json.size() % 4096) % 4096);
    std::fill(plain.data(), plain.data() + plain.size(), ' ');
    std::copy(json.begin(), json.end(), plain.data());
    internal::OutSealed payload;
    payload.nonce = elvarin::Bytes(24, 5);
    // The payload is sealed for this header and an empty list of other vaults, and the same header
    // and wrap are written below. Both sides have to agree, or the open would fail on
    // authentication before the JSON was looked at.
    payload.ciphertext = *prim::Seal(testing::MainKey(vault_).span(), payload.nonce, plain.span(),
                                     internal::PayloadAAD(h, {}));
    return textOf(*internal::WriteContainer(h, {h.nonce, h.sealed}, payload, {}));
  }
  Unlocked vault_;
};

// The payload is held to stricter rules than the file around it: a repeated member is refused
// here, even with an equal value, though the container accepts it. Member names are
// case-sensitive, unknown ones are refused, and nothing but whitespace may follow the object.
TEST_F(PayloadFixture, DecodingIsStrict) {
  const std::string e = R"({"id":"1","title":"t","created":"c","modified":"m"})";
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"entries":[]})", true},
      {R"({"entries":[],"saved":"s","name":"","trash":[],"passkeys":[]})", true},
      {"{\"entries\":[" + e + "]}", true},
      {"{\"entries\":[]}\t\r\n", true},
      {R"({"saved":"s"})", false},
      {R"({"entries":[],"trash":null})", false},
      {R"({"entries":[],"entries":[]})", false},
      {R"({"entries":[],"extra":1})", false},
      {R"({"Entries":[]})", false},
      {R"({"entries":{}})", false},
      {R"({"entries":[{"id":"1","title":"t","created":"c"}]})", false},
      {"{\"entries\":[" + e.substr(0, e.size() - 1) + ",\"websites\":[1]}]}", false},
      {"{\"entries\":[" + e.substr(0, e.size() - 1) + ",\"websites\":[\"a\"]}]}", true},
      {"{\"entries\":[" + e.substr(0, e.size() - 1) + ",\"id\":\"2\"}]}", false},
      {"{\"entries\":[],\"trash\":[{\"entry\":" + e + "}]}", false},
      {"{\"entries\":[],\"trash\":[{\"entry\":" + e + ",\"deleted\":\"d\",\"from_vault\":{\"id\":\"v\"}}]}", false},
      {"{\"entries\":[],\"trash\":[{\"entry\":" + e + ",\"deleted\":\"d\",\"from_vault\":{\"id\":\"v\",\"name\":\"n\",\"in_trash\":1}}]}", false},
      {"{\"entries\":[],\"trash\":[{\"entry\":" + e + ",\"deleted\":\"d\",\"from_vault\":{\"id\":\"v\",\"name\":\"n\",\"in_trash\":true}}]}", true},
      {R"({"entries":[]} {})", false},
      {R"({"entries":[]}x)", false},
      {"{\"entries\":[],\"name\":\"\xff\"}", false},
      {"[]", false},
      {"", false},
  };
  // The string ends with a comma so that each tail can complete the object with its numbers and
  // times.
  const std::string pk =
      R"("id":"p","rp_id":"r","rp_name":"n","user_id":"u","user_name":"un","user_display_name":"d","credential_id":"c","public_key":"pk","private_key":"sk",)";
  // The tails probe the number ranges. The lowest signed 64-bit value passes for alg and 2^63 does
  // not; sign_count stops at 4294967295. Fractions and exponents are refused even for whole
  // values, so 1e2 is not taken as 100.
  struct PkCase {
    std::string tail;
    bool ok;
  } pkCases[] = {
      {R"("alg":-7,"sign_count":0,"created":"c","modified":"m")", true},
      {R"("alg":-9223372036854775808,"sign_count":4294967295,"created":"c","modified":"m")", true},
      {R"("alg":9223372036854775808,"sign_count":0,"created":"c","modified":"m")", false},
      {R"("alg":-7,"sign_count":4294967296,"created":"c","modified":"m")", false},
      {R"("alg":-7,"sign_count":-1,"created":"c","modified":"m")", false},
      {R"("alg":1.5,"sign_count":0,"created":"c","modified":"m")", false},
      {R"("alg":1e2,"sign_count":0,"created":"c","modified":"m")", false},
      {R"("alg":-7,"created":"c","modified":"m")", false},
  };
  for (const auto& c : cases) {
    auto r = open(fileWith(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (!r) {
      // These payloads decrypt correctly, so a refusal comes from the decoder, and it is reported
      // as damage just like a failed decryption.
      EXPECT_TRUE(Is(r.error(), ErrDamaged)) << c.json << ": " << r.error().message();
    }
  }
  for (const auto& c : pkCases) {
    std::string json = "{\"entries\":[],\"passkeys\":[{" + pk + c.tail + "}]}";
    auto r = open(fileWith(json));
    EXPECT_EQ(r.has_value(), c.ok) << json;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrDamaged));
    }
  }
  auto r = open(fileWith("{\"entries\":[{\"id\":\"1\",\"title\":\"t\",\"created\":\"c\",\"modified\":\"m\"}]}"));
  ASSERT_TRUE(r);
  // Members that may be missing from an entry decode to empty values.
  EXPECT_TRUE(r->data().entries[0].websites.empty());
  EXPECT_EQ(r->data().entries[0].password, "");
}

TEST(VaultFile, ChangePassword) {
  Unlocked u = unprotected();
  u.others().push_back(other("work", "Work"));
  std::string before = save(u);
  auto st = u.ChangePassword("123456789", kKdf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPasswordTooShort));
  EXPECT_EQ(st.error().message(), "The master password must be at least 10 characters long.");
  // Nine characters after NFC: "e" + combining acute becomes one character.
  st = u.ChangePassword("abcdefghe\u0301", kKdf);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrPasswordTooShort));
  // The old salt is still in the file, so the refused changes left the header untouched.
  EXPECT_EQ(save(u).find(memberLine(before, "    \"salt\"")) != std::string::npos, true);

  ASSERT_TRUE(u.ChangePassword("a new password", kKdf));
  std::string after = save(u);
  // A successful change draws a new salt and with it a new main key wrap. In both texts the first
  // nonce line is the one of that wrap.
  EXPECT_EQ(after.find(memberLine(before, "    \"salt\"")), std::string::npos);
  EXPECT_EQ(after.find(memberLine(before, "    \"nonce\"")), std::string::npos);
  // Starting at the vault list, the first ciphertext at this depth is the key wrap of the work
  // vault, ahead of its payload. It must change too, not just the main wrap.
  std::string wrapBefore = memberLine(before.substr(before.find("\"vaults\"")), "        \"ciphertext\"");
  EXPECT_EQ(after.find(wrapBefore), std::string::npos);
  EXPECT_TRUE(Is(open(after).error(), ErrWrongPassword));
  auto o = open(after, "a new password");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->others().size(), 1u);
  ASSERT_TRUE(u.VerifyPassword("a new password"));
  EXPECT_TRUE(Is(u.VerifyPassword(kPassword).error(), ErrWrongPassword));
  // The password is long enough, but memory of 1 lies below the accepted minimum, so the change is
  // refused with the error the reader gives for such settings.
  auto bad = u.ChangePassword("a new password", KdfParams{1, 1, 1});
  EXPECT_TRUE(!bad && Is(bad.error(), ErrMalformed));
}

TEST(VaultFile, FailedBytesLeavesVaultUsable) {
  Unlocked u = unprotected();
  u.others().push_back(other("work", "Work"));
  SetRandomSourceForTesting([](std::span<std::uint8_t>) { return false; });
  auto b = u.Bytes();
  // The random source is restored before the first assertion, since a failed one leaves the test
  // at once and later tests would then run without random bytes.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrRandom));
  // Saving again with working random bytes and opening the result shows that the failed attempt
  // left no half-updated header or wrap behind.
  std::string t = save(u);
  ASSERT_TRUE(open(t));
}

// Bytes refuses to write what the reader would refuse, and the vault stays as it was.
TEST(VaultFile, BytesRefusesUnreadableVaults) {
  // Each change puts the vault into a state whose file could not be opened again: ids with a
  // space, over 64 characters long, reserved or repeated, and another vault without a name.
  struct Case {
    std::string name;
    std::function<void(Unlocked&)> change;
  } cases[] = {
      {"bad id", [](Unlocked& u) { u.others().push_back(other("has space", "X")); }},
      {"long id", [](Unlocked& u) { u.others().push_back(other(std::string(300, 'a'), "X")); }},
      {"default id", [](Unlocked& u) { u.others().push_back(other("default", "X")); }},
      {"repeated id", [](Unlocked& u) {
         u.others().push_back(other("a", "X"));
         u.others().push_back(other("a", "Y"));
       }},
      {"no name", [](Unlocked& u) { u.others().push_back(other("a", "")); }},
  };
  for (const auto& c : cases) {
    Unlocked u = unprotected();
    c.change(u);
    auto b = u.Bytes();
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(MalformedReason(b.error()), "could not serialize") << c.name;
    // Removing the offending vaults is the whole repair. The next save and open succeed, so the
    // refusal changed nothing that matters to the file.
    u.others().clear();
    EXPECT_TRUE(open(save(u))) << c.name;
  }
}

TEST(VaultFile, WipeZeroesKeys) {
  Unlocked u = unprotected();
  u.Wipe();
  // After a wipe the key is empty, not merely filled with zeros, so code can tell a wiped vault by
  // the key's length.
  EXPECT_TRUE(testing::MainKey(u).empty());
  // The description gives counts and no titles or other contents, and it still works on a wiped
  // vault.
  EXPECT_EQ(u.String(), "Unlocked{Data{0 entries, 0 in trash, 0 passkeys}, 0 other vaults}");
}

}  // namespace
}  // namespace elvarin::vault
