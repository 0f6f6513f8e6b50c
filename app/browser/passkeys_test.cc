/*
 * Exercises listing, creating, signing with and deleting passkeys through the Core of the shared
 * fixture. Browser requests are built as JSON values, parsed by the protocol code and handed to
 * HandleBrowser; the tests then look at the reply and, under the core's lock, at the passkeys in
 * the vault. Signatures are checked with OpenSSL directly. Saves can be broken, clocks moved and
 * stored passkeys altered in place, which reaches states that a page's request cannot bring about.
 * SetUp makes the vault before each test, and tests that need the file's contents lock and unlock
 * it.
 */
#include "app/browser/passkeys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>

#include "app/browser/dispatcher.h"
#include "app/testing/core_fixture.h"
#include "core/base/crypto.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/passkey/passkey.h"
#include "core/protocol/protocol.h"
#include "core/vault/vaults.h"
#include "platform/clipboard/fake_clipboard.h"

namespace elvarin::app {
namespace {

using strictjson::Value;
using testing::msg;

// The page sits on a subdomain, so it may claim both example.com and login.example.com as its
// relying party. Several tests use the two to keep passkeys apart.
constexpr char kPage[] = "https://login.example.com";
const std::string kChallenge = passkey::b64enc(ToBytes("a sign-in challenge of 32 bytes!"));

// Text comes back bare and anything else as its JSON, so numbers are compared as strings: "-7" for
// alg, "0" for sign_count. A missing member gives "<absent>", which keeps it apart from an empty
// string.
std::string member(const Value& v, std::string_view name) {
  const Value* m = v.Find(name);
  return m == nullptr ? "<absent>" : m->IsString() ? m->Text() : *protocol::Marshal(*m);
}

// A member that does not decode fails the test but yields empty bytes, so the caller goes on and
// can report further failures.
Bytes unb64(const Value& v, std::string_view name) {
  auto b = passkey::b64dec(member(v, name));
  EXPECT_TRUE(b.has_value()) << name;
  return b ? *b : Bytes();
}

// WebAuthn signs the authenticator data followed by the SHA-256 of the client data, and this
// rebuilds that message. The key is the one from the registration reply, so success also ties a
// later sign-in to the key the site was given. A key that does not parse counts as not verified.
bool verifies(ByteView spki, ByteView authData, ByteView clientData, ByteView der) {
  Bytes message(authData.begin(), authData.end());
  const Bytes hash = crypto::Sha256(clientData);
  message.insert(message.end(), hash.begin(), hash.end());
  // d2i_PUBKEY moves the pointer it is given, hence this separate one.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Holds an open vault, a caller with an allowed Chrome origin and a fake clipboard. The static
// helpers build requests, send and the helpers based on it run them, and stored and changeStored
// go past the protocol to the vault itself.
class Passkeys : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    createVault();
  }

  // A request as the extension sends it, with the given members added.
  static Value request(std::string_view type, std::initializer_list<std::pair<std::string_view, Value>> members) {
    Value req = Value::Object();
    req.Set("v", Value::Uint(1));
    req.Set("id", Value::String("p"));
    req.Set("type", Value::String(std::string(type)));
    req.Set("origin", Value::String(kPage));
    for (const auto& [name, value] : members) req.Set(std::string(name), value);
    return req;
  }
  // The extras are set last, so one with the name of a default replaces it: an rp_id of other.com
  // turns this good request into a refused one.
  static Value create(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    Value req = request("create_passkey", {{"rp_id", Value::String("example.com")},
                                           {"rp_name", Value::String("Example")},
                                           {"user_id", Value::String(passkey::b64enc(ToBytes("user-1")))},
                                           {"user_name", Value::String("ann@example.com")},
                                           {"user_display_name", Value::String("Ann")},
                                           {"challenge", Value::String(kChallenge)}});
    for (const auto& [name, value] : extra) req.Set(std::string(name), value);
    return req;
  }
  // Names no passkey and gives no allow list, so it signs only while the relying party has a
  // single passkey; with several, an extra has to pick one.
  static Value assertion(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    Value req = request("assert_passkey", {{"rp_id", Value::String("example.com")}, {"challenge", Value::String(kChallenge)}});
    for (const auto& [name, value] : extra) req.Set(std::string(name), value);
    return req;
  }
  static Value list(std::string_view rpID = "example.com") {
    return request("list_passkeys", {{"rp_id", Value::String(std::string(rpID))}});
  }
  static Value strings(std::initializer_list<std::string> items) {
    Value out = Value::Array();
    for (const auto& s : items) out.Append(Value::String(s));
    return out;
  }

  // The request passes through the protocol's own parser. One that the parser refuses fails the
  // test and gives back an empty value instead of reaching the core.
  Value send(const Value& req) {
    auto m = protocol::ParseRequestValue(req);
    EXPECT_TRUE(m) << *protocol::Marshal(req);
    if (!m) return Value();
    return core_->HandleBrowser(chrome_, *m, clip_);
  }
  // The result, or {"code": ...} for an error reply.
  Value result(const Value& req) {
    Value reply = send(req);
    if (const Value* r = reply.Find("result")) return *r;
    Value out = Value::Object();
    out.Set("code", *reply.Find("error")->Find("code"));
    return out;
  }
  // This works because no successful passkey result has a member called "code".
  std::string code(const Value& req) {
    Value r = result(req);
    return r.Find("code") ? r.Find("code")->Text() : "ok";
  }

  // Every stored passkey with its vault's id, in vault order.
  std::vector<std::pair<std::string, vault::Passkey>> stored() {
    // The lock is held just for the copying. The callers get copies, which they can compare after
    // later requests have changed the vault.
    std::lock_guard lock(core_->mu());
    std::vector<std::pair<std::string, vault::Passkey>> out;
    for (auto& info : vault::Vaults(*core_->vaultLocked())) {
      for (const auto& p : info.data->passkeys) out.emplace_back(info.id, p);
    }
    return out;
  }
  template <class F>
  void changeStored(const std::string& passkeyID, F&& change) {
    // The change is made in memory and not saved here. A missing passkey fails the test, but the
    // assertion returns from this helper alone and the test goes on.
    std::lock_guard lock(core_->mu());
    auto at = vault::FindPasskey(*core_->vaultLocked(), passkeyID);
    ASSERT_TRUE(at.found());
    change(at.vault.data->passkeys[static_cast<std::size_t>(at.index)]);
  }
  std::string created(std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    Value r = result(create(extra));
    EXPECT_EQ(r.Find("code"), nullptr) << *protocol::Marshal(r);
    return member(r, "credential_id");
  }
  // Sites know a passkey by its credential id, while passkey_id and DeletePasskey take the vault's
  // own id. This leads from the first to the second, or to an empty string when nothing matches.
  std::string passkeyIDOf(const std::string& credentialID) {
    for (const auto& [vaultID, p] : stored()) {
      if (p.credential_id == credentialID) return p.id;
    }
    return "";
  }

  protocol::Caller chrome_{"chrome", protocol::ChromeAllowedOrigins()[0]};
  clipboard::FakeClipboard clip_;
};

// Follows one passkey from the reply to the site through the stored fields, the file and the list
// to two sign-ins.
TEST_F(Passkeys, CreatedListedAndSignedWith) {
  const int notes = sync_->notes;
  Value made = result(create());
  ASSERT_EQ(made.Find("code"), nullptr) << *protocol::Marshal(made);
  EXPECT_EQ(member(made, "alg"), "-7");
  const Bytes spki = unb64(made, "public_key");
  const Bytes authData = unb64(made, "authenticator_data");
  // In WebAuthn's layout 32 bytes of relying party hash, 1 of flags, 4 of counter, 16 of AAGUID
  // and 2 of length make 55. A credential id of 32 bytes brings that to 87, and the public key
  // fills the other 77.
  ASSERT_EQ(authData.size(), 164u);
  // The 164 bytes above plus 30 bytes of wrapping.
  EXPECT_EQ(unb64(made, "attestation_object").size(), 194u);
  EXPECT_NE(std::string(AsText(unb64(made, "client_data_json"))).find("\"webauthn.create\""), std::string::npos);

  auto keys = stored();
  ASSERT_EQ(keys.size(), 1u);
  const auto& [vaultID, p] = keys[0];
  EXPECT_EQ(vaultID, "default");
  EXPECT_EQ(p.credential_id, member(made, "credential_id"));
  EXPECT_EQ(p.rp_id, "example.com");
  EXPECT_EQ(p.rp_name, "Example");
  EXPECT_EQ(p.user_id, passkey::b64enc(ToBytes("user-1")));
  EXPECT_EQ(p.user_name, "ann@example.com");
  EXPECT_EQ(p.user_display_name, "Ann");
  // The vault keeps the key as it stands in the authenticator data, from byte 87 to the end, and
  // not in the SPKI form that the reply's public_key has.
  EXPECT_EQ(p.public_key, passkey::b64enc(ByteView(authData).subspan(87)));
  EXPECT_EQ(p.alg, -7);
  EXPECT_EQ(p.sign_count, 0u);
  EXPECT_EQ(p.created, "2026-03-01T09:05:07Z");
  EXPECT_EQ(p.modified, "2026-03-01T09:05:07Z");
  EXPECT_FALSE(p.from.has_value());
  EXPECT_EQ(sync_->notes, notes + 1);
  EXPECT_EQ(core_->LastBrowser(), (BrowserActivity{"passkey", "Ann", "example.com", "chrome", "2026-03-01T09:05:07Z"}));

  // The passkey is in the file: it is there after locking and unlocking.
  core_->Lock();
  ASSERT_TRUE(core_->VaultUnlock(testing::kPassword)) << "unlock";
  ASSERT_EQ(stored().size(), 1u);
  // p was copied before the lock, so this compares the passkey read back with the one first
  // stored.
  EXPECT_EQ(stored()[0].second, p);

  // Marshal writes members in the order of their names and not as they were set, which is why
  // credential_id stands before passkey_id. A passkey of the main vault has no "vault" member.
  EXPECT_EQ(*protocol::Marshal(result(list())),
            R"({"origin":"https://login.example.com","passkeys":[{"credential_id":")" + p.credential_id +
                R"(","passkey_id":")" + p.id +
                R"(","rp_id":"example.com","user_display_name":"Ann","user_name":"ann@example.com"}],"rp_id":"example.com"})");

  // 90 seconds take 09:05:07 to 09:06:37, the time expected below for the passkey and for the last
  // activity.
  clock_.Advance(90);
  for (int use = 1; use <= 2; ++use) {
    Value a = result(assertion());
    ASSERT_EQ(a.Find("code"), nullptr) << *protocol::Marshal(a);
    EXPECT_EQ(member(a, "credential_id"), p.credential_id);
    EXPECT_EQ(member(a, "user_handle"), passkey::b64enc(ToBytes("user-1")));
    // A passkey made here never counts: copies of it on other devices cannot agree on a count.
    EXPECT_EQ(member(a, "sign_count"), "0");
    EXPECT_TRUE(verifies(spki, unb64(a, "authenticator_data"), unb64(a, "client_data_json"), unb64(a, "signature")));
  }
  EXPECT_EQ(stored()[0].second.modified, "2026-03-01T09:06:37Z");
  EXPECT_EQ(core_->LastBrowser(), (BrowserActivity{"passkey", "Ann", "example.com", "chrome", "2026-03-01T09:06:37Z"}));
}

// A passkey that already counts (an older vault, another device) keeps counting up.
TEST_F(Passkeys, CountingPasskeyCountsOn) {
  const std::string id = passkeyIDOf(created());
  changeStored(id, [](vault::Passkey& p) { p.sign_count = 41; });
  // The handler writes the raised counter back to the vault, so the second sign-in starts from 42,
  // and 43 is what the vault must hold afterwards.
  EXPECT_EQ(member(result(assertion()), "sign_count"), "42");
  EXPECT_EQ(member(result(assertion()), "sign_count"), "43");
  EXPECT_EQ(stored()[0].second.sign_count, 43u);
}

TEST_F(Passkeys, ListSpansVaultsOnlyWhenNamesDiffer) {
  auto work = core_->CreateVault("Work");
  auto home = core_->CreateVault("Home");
  ASSERT_TRUE(work && home);
  auto vaultsOf = [&](const Value& r) {
    std::vector<std::string> out;
    for (const auto& p : r.Find("passkeys")->Items()) out.push_back(member(p, "vault"));
    return out;
  };
  // A relying party without passkeys gets an empty list and not an error.
  EXPECT_EQ(*protocol::Marshal(result(list())),
            R"({"origin":"https://login.example.com","passkeys":[],"rp_id":"example.com"})");
  created();
  created();
  EXPECT_EQ(vaultsOf(result(list())), (std::vector<std::string>{"<absent>", "<absent>"}));
  created({{"vault_id", Value::String(*work)}});
  // The third passkey brings in a second vault name, yet it alone carries one: passkeys of the
  // main vault stay unnamed even in a mixed list.
  EXPECT_EQ(vaultsOf(result(list())), (std::vector<std::string>{"<absent>", "<absent>", "Work"}));
  // Only passkeys of one further vault: no names at all.
  created({{"vault_id", Value::String(*home)}, {"rp_id", Value::String("login.example.com")}});
  created({{"vault_id", Value::String(*home)}, {"rp_id", Value::String("login.example.com")}});
  // Letter case does not matter for the relying party, and the three passkeys of example.com stay
  // out of this list.
  EXPECT_EQ(vaultsOf(result(list("LOGIN.example.com"))), (std::vector<std::string>{"<absent>", "<absent>"}));
  // Without an id the page's host is the relying party.
  Value own = result(request("list_passkeys", {}));
  EXPECT_EQ(member(own, "rp_id"), "login.example.com");
  EXPECT_EQ(own.Find("passkeys")->Items().size(), 2u);
  // A page on login.example.com may not use other.com. Listing reports that as bad_request, where
  // creating and signing say no_match.
  EXPECT_EQ(code(list("other.com")), "bad_request");
  EXPECT_EQ(code(list(" example.com ")), "ok");
  // Spaces around the id are dropped before matching, and the reply carries the trimmed form.
  EXPECT_EQ(member(result(list(" example.com ")), "rp_id"), "example.com");
}

// Passkeys whose names are as long as a site may make them: the list keeps to what the native
// host passes on (a longer reply would reach the browser as "app_not_running"), from the front.
TEST_F(Passkeys, LongListsStayWithinTheHostsLimit) {
  // The first passkey serves as the template: the other 95 are copies of it with long names and a
  // credential id of their own.
  const std::string first = passkeyIDOf(created());
  vault::Passkey p;
  for (const auto& [vaultID, stored] : stored()) p = stored;
  for (int i = 1; i < 96; ++i) {
    p.credential_id = passkey::b64enc(crypto::Sha256(ToBytes(std::to_string(i))));
    // The index in front marks the passkey's place in the list. It has at most 2 digits, so with 3
    // bytes taken off the filling the name stays within the maximum.
    p.user_name = std::to_string(i) + std::string(passkey::kMaxDisplayBytes - 3, 'n');
    p.user_display_name = std::string(passkey::kMaxDisplayBytes, 'd');
    // Locked for one round of the loop, so the lock is free again when send runs.
    std::lock_guard lock(core_->mu());
    ASSERT_TRUE(vault::AddPasskey(*core_->vaultLocked(), "default", p));
  }
  const std::string reply = *protocol::Marshal(send(list()));
  EXPECT_LE(reply.size(), protocol::kMaxFromApp);
  // A list cut far too short would also pass the check above; this one demands that fewer than
  // 1000 bytes are left unused.
  EXPECT_GT(reply.size(), protocol::kMaxFromApp - 1000) << "no more cut off than needed";
  auto listed = result(list()).Find("passkeys")->Items();
  ASSERT_GT(listed.size(), 50u);
  EXPECT_LT(listed.size(), 96u);
  EXPECT_EQ(member(listed[0], "passkey_id"), first);
  // The first passkey has index 0, so with 60 listed the last name would start with 59. That shows
  // the cut falls at the end of the list and leaves no gaps.
  EXPECT_TRUE(member(listed.back(), "user_name").starts_with(std::to_string(listed.size() - 1) + "n"));
}

TEST_F(Passkeys, CreateRefusals) {
  const std::string existing = created();
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  // With a passkey in each of two vaults, excluded ids can be tried against both.
  const std::string inWork = created({{"vault_id", Value::String(*work)}});
  // An empty algorithm list is accepted, while a list with -257 alone is refused. The user id of
  // 65 bytes is one over the 64 that WebAuthn allows. The exclude list with "other" in front shows
  // that an unknown id does not end the search.
  struct Case {
    const char* what;
    Value req;
    const char* want;
  } cases[] = {
      {"RSA only", create({{"pub_key_algs", Value::Array()}}), "ok"},
      {"RSA only", [] {
         Value algs = Value::Array();
         algs.Append(Value::Int(-257));
         return create({{"pub_key_algs", algs}});
       }(), "bad_request"},
      {"plain http page", create({{"origin", Value::String("http://login.example.com")}}), "bad_request"},
      {"id of another site", create({{"rp_id", Value::String("other.com")}}), "no_match"},
      {"id of a public suffix", create({{"rp_id", Value::String("com")}}), "no_match"},
      {"short challenge", create({{"challenge", Value::String("c2hvcnQ")}}), "bad_request"},
      {"user id too long", create({{"user_id", Value::String(passkey::b64enc(Bytes(65, 1)))}}), "bad_request"},
      {"no such vault", create({{"vault_id", Value::String("a/b")}}), "bad_request"},
      {"excluded credential of the main vault", create({{"exclude_ids", strings({"other", existing})}}),
       "already_registered"},
      {"excluded credential of another vault", create({{"exclude_ids", strings({inWork})}}), "already_registered"},
  };
  for (auto& c : cases) {
    // Counting before and after shows that a refusal leaves no passkey in any vault, even for the
    // unknown vault, which is noticed after the key has been made.
    const auto before = stored().size();
    EXPECT_EQ(code(c.req), c.want) << c.what;
    EXPECT_EQ(stored().size(), before + (std::string(c.want) == "ok" ? 1 : 0)) << c.what;
  }
}

TEST_F(Passkeys, NewPasskeyJoinsTheVaultOfTheSitesLogin) {
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  addLogin("Other", {"other.org"}, "x");
  addLogin("Example shop", {"shop.example.com"}, "ann");  // only related to login.example.com
  // A login for example.com counts as an exact match for the page on login.example.com, so this
  // one decides and the two above do not.
  addLogin("Example", {"example.com"}, "ann", "", "", *work);
  auto vaultOf = [&](const std::string& credentialID) {
    for (const auto& [vaultID, p] : stored()) {
      if (p.credential_id == credentialID) return vaultID;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(vaultOf(created()), *work);
  // A vault named in the request wins.
  EXPECT_EQ(vaultOf(created({{"vault_id", Value::String("default")}})), "default");
  // An origin that cannot be parsed leads to the main vault, whose id is "default".
  EXPECT_EQ(core_->passkeyVaultForLocked("not an origin"), "default");
}

// A new passkey that could not be saved is not kept: the site never learns of it, and a retry
// must not leave two behind.
TEST_F(Passkeys, FailedSaveLeavesNoPasskeyBehind) {
  breakSaves();
  EXPECT_EQ(code(create()), "internal");
  // The passkey is added in memory before the save is tried, so an empty vault means that it was
  // taken out again.
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(core_->LastBrowser().has_value());
  mendSaves();
  const std::string cred = created();
  ASSERT_EQ(stored().size(), 1u);
  // After unlocking, the count comes from the file: one passkey, the retry's, with no trace of the
  // failed attempt.
  core_->Lock();
  ASSERT_TRUE(core_->VaultUnlock(testing::kPassword));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].second.credential_id, cred);

  // A sign-in whose save fails is refused; a counter that went up stays in memory.
  changeStored(stored()[0].second.id, [](vault::Passkey& p) { p.sign_count = 7; });
  breakSaves();
  EXPECT_EQ(code(assertion()), "internal");
  EXPECT_EQ(stored()[0].second.sign_count, 8u);
  mendSaves();
  // The 8 from the failed attempt was kept, so this sign-in carries 9 and no count is given out
  // for two signatures.
  EXPECT_EQ(member(result(assertion()), "sign_count"), "9");
}

TEST_F(Passkeys, WhichPasskeySigns) {
  // Two passkeys for example.com make a sign-in that names none ambiguous, while the third is
  // alone for login.example.com.
  const std::string first = created();
  const std::string second = created();
  const std::string elsewhere = created({{"rp_id", Value::String("login.example.com")}});
  const std::string firstID = passkeyIDOf(first), elsewhereID = passkeyIDOf(elsewhere);
  // The row with the short challenge names a passkey, because two candidates would otherwise give
  // no_match before the challenge is looked at. The plain http row needs no name, as the address
  // is checked before the search.
  struct Case {
    const char* what;
    Value req;
    const char* want;  // the credential that signed, or an error code
  } cases[] = {
      {"two for the site, none named", assertion(), "no_match"},
      {"allow list names one", assertion({{"allow_ids", strings({"unknown", second})}}), "second"},
      {"passkey named", assertion({{"passkey_id", Value::String(firstID)}}), "first"},
      {"named and allowed", assertion({{"passkey_id", Value::String(firstID)}, {"allow_ids", strings({first})}}),
       "first"},
      {"named but not allowed", assertion({{"passkey_id", Value::String(firstID)}, {"allow_ids", strings({second})}}),
       "no_match"},
      {"passkey of another relying party", assertion({{"passkey_id", Value::String(elsewhereID)}}), "no_match"},
      {"unknown passkey", assertion({{"passkey_id", Value::String("nope")}}), "no_match"},
      {"the only one of its relying party", assertion({{"rp_id", Value::String("login.example.com")}}), "elsewhere"},
      {"same id in other letter case", assertion({{"rp_id", Value::String("Login.Example.COM")}}), "elsewhere"},
      {"id the page may not use", assertion({{"rp_id", Value::String("other.com")}}), "no_match"},
      {"plain http page", assertion({{"origin", Value::String("http://login.example.com")}}), "bad_request"},
      {"short challenge", assertion({{"passkey_id", Value::String(firstID)}, {"challenge", Value::String("YQ")}}),
       "bad_request"},
  };
  const std::map<std::string, std::string> names = {{first, "first"}, {second, "second"}, {elsewhere, "elsewhere"}};
  for (auto& c : cases) {
    Value r = result(c.req);
    // at() throws for a credential that is none of the three, so an unexpected signer cannot pass
    // unnoticed.
    const std::string got = r.Find("code") ? r.Find("code")->Text() : names.at(member(r, "credential_id"));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(Passkeys, DamagedKeysAndHandles) {
  const std::string id = passkeyIDOf(created());
  const auto before = stored()[0].second;
  // Without this step a changed modified time would look the same as an unchanged one.
  clock_.Advance(5);
  changeStored(id, [](vault::Passkey& p) { p.private_key = "AAAA"; });
  EXPECT_EQ(code(assertion()), "internal");
  EXPECT_EQ(stored()[0].second.modified, before.modified);  // nothing stored after a failure
  // The good key is put back first, so that the empty user id is the sole cause of the next
  // refusal.
  changeStored(id, [&](vault::Passkey& p) {
    p.private_key = before.private_key;
    p.user_id = "";
  });
  EXPECT_EQ(code(assertion()), "bad_request");
  // A stored user id written with fill comes back without it.
  changeStored(id, [](vault::Passkey& p) { p.user_id = "dXNlcg=="; });
  EXPECT_EQ(member(result(assertion()), "user_handle"), "dXNlcg");
}

// The page's requests are short, but a passkey that came with a restored or synced vault may
// carry a user handle of any length: a sign-in reply too long for the host says so instead of
// leaving the host to report the program as not running.
TEST_F(Passkeys, SignInReplyTooLongForTheHostSaysSo) {
  const std::string id = passkeyIDOf(created());
  struct Case {
    const char* what;
    std::size_t handleBytes;
    bool signs;
  };
  // Base64 turns 3 bytes into 4 characters: 30000 become 40000, which still fits, and 60000 become
  // 80000, which is over the host's limit.
  const Case cases[] = {{"a long handle that fits", 30000, true}, {"a handle too long to send", 60000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string handle = passkey::b64enc(Bytes(c.handleBytes, 0x5a));
    changeStored(id, [&](vault::Passkey& p) { p.user_id = handle; });
    Value reply = send(assertion());
    auto text = protocol::Marshal(reply);
    ASSERT_TRUE(text);
    // Checked for both rows, since the error sent in place of a long reply has to fit as well.
    EXPECT_LE(text->size(), protocol::kMaxFromApp);
    if (c.signs) {
      EXPECT_EQ(member(*reply.Find("result"), "user_handle"), handle);
    } else {
      // Comparing the whole text shows that the replacement keeps the id "p" and so still answers
      // the request it belongs to.
      EXPECT_EQ(*text, R"({"error":{"code":"internal","message":")" + std::string(protocol::kReplyTooLong) +
                           R"("},"id":"p","ok":false,"v":1})");
    }
  }
}

TEST_F(Passkeys, CreateAndAssertAreRateLimitedListIsNot) {
  const std::string cred = created();  // 1 counted
  // The creation and these 29 sign-ins make 30, and the next request of either kind is refused.
  // Both draw on one shared limit.
  for (int i = 0; i < 29; ++i) ASSERT_EQ(code(assertion()), "ok") << i;
  EXPECT_EQ(code(assertion()), "rate_limited");
  EXPECT_EQ(code(create()), "rate_limited");
  EXPECT_EQ(code(list()), "ok");
  // The limit follows the steady clock and not clock_, which gives the stored times; 61 seconds
  // later signing works again.
  steady_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(code(assertion()), "ok");
  core_->Lock();
  // Listing is free of the rate limit but not of the lock.
  EXPECT_EQ(code(list()), "locked");
  EXPECT_EQ(code(create()), "locked");
}

TEST_F(Passkeys, DeleteThroughTheEditPath) {
  // The middle one of three is deleted first, so the check also shows that its neighbours keep
  // their order.
  const std::string a = passkeyIDOf(created()), b = passkeyIDOf(created()), c = passkeyIDOf(created());
  ASSERT_TRUE(core_->DeletePasskey(b)) << "delete";
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& [v, p] : stored()) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{a, c}));
  // Deleting the same id again is an error and not a silent success.
  auto gone = core_->DeletePasskey(b);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "That login no longer exists.");
  // A delete that cannot be saved is put back where it was.
  breakSaves();
  EXPECT_FALSE(core_->DeletePasskey(a));
  // The first passkey must be back at the front; one put back at the end would give the other
  // order.
  EXPECT_EQ(ids(), (std::vector<std::string>{a, c}));
  mendSaves();
  ASSERT_TRUE(core_->DeletePasskey(a));
  core_->Lock();
  ASSERT_TRUE(core_->VaultUnlock(testing::kPassword));
  // Read after unlocking, so both deletions have reached the file.
  EXPECT_EQ(ids(), (std::vector<std::string>{c}));
}

}  // namespace
}  // namespace elvarin::app
