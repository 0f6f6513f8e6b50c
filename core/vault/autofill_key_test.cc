/*
 * Checks the autofill key file from both sides: that it opens to the vault's own unlock key, and
 * that each kind of unsuitable file gives its own error. Real files come from AutoFillKey with the
 * minimum derivation settings, and withMember then edits one member to make a faulty variant.
 * Several cases depend on the order of checks in OpenAutoFillKey: form and version first, then
 * account and salt, then derivation and unsealing.
 */
#include "core/vault/autofill_key.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/vault/errors.h"

namespace elvarin::vault {
namespace {

constexpr char kAutofillPassword[] = "correct horse battery staple";

Unlocked protectedVault() {
  auto made = Unlocked::CreateProtected(kAutofillPassword, MinimumKdf);
  EXPECT_TRUE(made);
  // The separate Secret Key is not needed, because the vault holds its own and the tests ask it
  // for that one.
  made->second.Wipe();
  return std::move(made->first);
}

// The key file with one member's JSON text replaced.
std::string withMember(const std::string& file, const std::string& name, const std::string& json) {
  // Rebuilds the object member by member in the original order. The replacement goes in as raw
  // JSON, so a caller can change the type as well, for example to null or to a quoted number.
  // Other strings are put back without escaping, which suits the plain text and base64 in these
  // files.
  auto v = strictjson::ParseValue(file);
  EXPECT_TRUE(v);
  std::string out = "{";
  for (const auto& m : v->Members()) {
    if (out.size() > 1) out += ",";
    std::string value;
    if (m.name == name) {
      value = json;
    } else if (m.value.IsString()) {
      value = "\"" + m.value.Text() + "\"";
    } else {
      value = m.value.Text();
    }
    out += "\"" + m.name + "\":" + value;
  }
  return out + "}";
}

TEST(AutoFillKey, OpensToTheUnlockKey) {
  Unlocked v = protectedVault();
  auto file = AutoFillKey(v, kAutofillPassword, MinimumKdf);
  ASSERT_TRUE(file) << file.error().message();
  // Compact, members in their order.
  EXPECT_TRUE(file->starts_with(R"({"format":"elvarin-autofill-key","version":1,"account":")" + v.AccountID() +
                                R"(","vault_salt":")" + Base64Encode(v.header().salt) +
                                R"(","memory_kib":19456,"iterations":2,"parallelism":1,"salt":")"))
      << *file;
  EXPECT_EQ(file->find('\n'), std::string::npos);
  auto kdf = AutoFillKeyKdf(AsBytes(*file));
  ASSERT_TRUE(kdf);
  EXPECT_EQ(*kdf, MinimumKdf);

  auto key = OpenAutoFillKey(AsBytes(*file), kAutofillPassword, v.AccountID(), v.header().salt);
  ASSERT_TRUE(key) << key.error().message();
  auto unlock = v.UnlockKey();
  ASSERT_TRUE(unlock);
  EXPECT_EQ(AsText(key->span()), AsText(unlock->span()));
  // The key opens the vault file on its own, as Credentials with an unlock key.
  auto bytes = v.Bytes();
  ASSERT_TRUE(bytes);
  // No password is set: the unlock key and the Secret Key are enough to open the vault.
  Credentials creds;
  auto again = OpenAutoFillKey(AsBytes(*file), kAutofillPassword, v.AccountID(), v.header().salt);
  ASSERT_TRUE(again);
  creds.unlock_key = std::move(*again);
  auto sk = v.SecretKey();
  creds.secret_key = std::move(sk);
  EXPECT_TRUE(Unlocked::OpenWith(*bytes, creds));

  auto wrong = OpenAutoFillKey(AsBytes(*file), "not the password!", v.AccountID(), v.header().salt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));
}

TEST(AutoFillKey, WritingNeedsASecretKeyAndThePassword) {
  Unlocked v = protectedVault();
  auto wrong = AutoFillKey(v, "not the password!", MinimumKdf);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));
  // A default-constructed vault has no Secret Key, and that is reported before the password is
  // looked at.
  Unlocked unprotected;
  auto none = AutoFillKey(unprotected, kAutofillPassword, MinimumKdf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotProtected));
  EXPECT_EQ(none.error().message(), "This vault doesn’t have a Secret Key.");
}

TEST(AutoFillKey, RefusedFiles) {
  Unlocked v = protectedVault();
  auto made = AutoFillKey(v, kAutofillPassword, MinimumKdf);
  ASSERT_TRUE(made);
  const std::string file = *made;
  const std::string account = v.AccountID();
  const Bytes salt = v.header().salt;
  Bytes otherSalt = salt;
  otherSalt[0] ^= 1;

  struct Case {
    std::string what, file, account;
    Bytes salt;
    const ErrorKind* kind;
  } cases[] = {
      // A master-password change gives a new salt; another account another id. Both are told
      // before any key derivation, even with settings that could not be derived.
      {"changed salt", file, account, otherSalt, &ErrAutoFillKeyStale},
      {"other account", file, "another-account", salt, &ErrAutoFillKeyStale},
      {"no account", file, "", salt, &ErrAutoFillKeyStale},
      {"underivable", withMember(file, "memory_kib", "1"), account, otherSalt, &ErrAutoFillKeyStale},
      {"empty", "", account, salt, &ErrAutoFillKeyUnusable},
      {"too long", file + std::string(4097 - file.size(), ' '), account, salt, &ErrAutoFillKeyUnusable},
      {"not JSON", "elvarin", account, salt, &ErrAutoFillKeyUnusable},
      {"other format", withMember(file, "format", "\"elvarin-key\""), account, salt, &ErrAutoFillKeyUnusable},
      {"newer", withMember(file, "version", "2"), account, salt, &ErrNewerVersion},
      {"short salt", withMember(file, "salt", "\"AAAA\""), account, salt, &ErrAutoFillKeyUnusable},
      {"bad base64", withMember(file, "nonce", "\"%%%%\""), account, salt, &ErrAutoFillKeyUnusable},
      {"underivable", withMember(file, "memory_kib", "1"), account, salt, &ErrAutoFillKeyUnusable},
      {"text number", withMember(file, "iterations", "\"2\""), account, salt, &ErrAutoFillKeyUnusable},
      {"null", withMember(file, "ciphertext", "null"), account, salt, &ErrAutoFillKeyUnusable},
      {"other settings", withMember(file, "iterations", "3"), account, salt, &ErrWrongPassword},
  };
  for (const auto& c : cases) {
    auto got = OpenAutoFillKey(AsBytes(c.file), kAutofillPassword, c.account, c.salt);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.what << ": " << got.error().message();
    // The message has to be the kind's own text with nothing added, since it is worded for the
    // user.
    EXPECT_EQ(got.error().message(), c.kind->name) << c.what;
  }
  // A file of exactly 4096 bytes is read.
  std::string padded = file + std::string(4096 - file.size(), ' ');
  EXPECT_TRUE(OpenAutoFillKey(AsBytes(padded), kAutofillPassword, account, salt));
  auto kdf = AutoFillKeyKdf(AsBytes(withMember(file, "version", "2")));
  ASSERT_FALSE(kdf);
  EXPECT_TRUE(Is(kdf.error(), ErrNewerVersion));
}

TEST(AutoFillKey, UnusableAfterAPasswordChange) {
  Unlocked v = protectedVault();
  auto file = AutoFillKey(v, kAutofillPassword, MinimumKdf);
  ASSERT_TRUE(file);
  ASSERT_TRUE(v.ChangePassword("a brand new master password", MinimumKdf));
  // The old password is passed with the new salt, and the account id is unchanged. The salt alone
  // makes the file stale, before the password is tried.
  auto got = OpenAutoFillKey(AsBytes(*file), kAutofillPassword, v.AccountID(), v.header().salt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrAutoFillKeyStale));
}

}  // namespace
}  // namespace elvarin::vault
