/*
 * Drives the stores through an in-memory keyring and a fake biometric facility whose public fields
 * inject failures, then runs the platform's own store with and without a session keyring. Most
 * tests build a fresh Stores, perform a successful write, switch on one fault and check both the
 * error kind and the exact text. The readiness tests need a fixture because that cache is
 * process-wide and would otherwise carry over from one test to the next.
 */
#include "app/secrets/keyring_store.h"
#include "app/secrets/hello_seal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/biometric/fake_hello.h"
#include "platform/secretstore/fake_keyring.h"
#include "platform/secretstore/keyring_session.h"

namespace elvarin::app {
namespace {

namespace ks = platform::secretstore;
namespace bio = platform::biometric;

constexpr std::string_view kKeyringAccount = "6f1c2a9e-0b7d-4e55-9a61-3c1f0e8d2b47";
constexpr std::string_view kKeyText = "EV-ABCDE-FGHJK-LMNPQ-RSTVW-XYZ23-4567";
const std::string kHelloKey = "Elvarin unlock key " + std::string(kKeyringAccount);

// Members are initialised in declaration order, so keyring and hello must stay above store, which
// takes both. The test keeps its own pointers to the fakes and can change their state after the
// store is built.
struct Stores {
  std::shared_ptr<ks::FakeKeyring> keyring = std::make_shared<ks::FakeKeyring>();
  std::shared_ptr<bio::FakeHello> hello = std::make_shared<bio::FakeHello>();
  KeyringBiometricStore store{keyring, hello};
  Bytes unlockKey = Bytes(32, 0x5a);

  // Looks past the store straight into the fake, so tests see what was really written. nullptr
  // when the account has no item of that kind.
  const ks::FakeKeyring::Item* item(const char* kind) {
    auto it = keyring->items.find({kind, std::string(kKeyringAccount)});
    return it == keyring->items.end() ? nullptr : &it->second;
  }
};

TEST(KeyringSecretStore, SecretKeyIsKeptUnderTheAccount) {
  Stores s;
  ASSERT_TRUE(s.store.Put(kKeyringAccount, kKeyText));
  auto* item = s.item("secret-key");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->label, "Elvarin Secret Key/" + std::string(kKeyringAccount));
  auto got = s.store.Get(kKeyringAccount, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), kKeyText);
  ASSERT_TRUE(s.store.Delete(kKeyringAccount));
  auto gone = s.store.Get(kKeyringAccount, false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrSecretKeyNotFound));
  EXPECT_EQ(gone.error().message(), "this computer doesn’t have the Secret Key");
  EXPECT_TRUE(s.store.Delete(kKeyringAccount));  // nothing there: still fine
  EXPECT_EQ(s.store.Name(), "keyring");
}

TEST(KeyringSecretStore, LengthAndAccountLimits) {
  Stores s;
  // 0 and 2561 lie just outside the accepted range; the line after the loop stores exactly 2560.
  for (std::size_t n : {std::size_t{0}, kMaxStoredSecret + 1}) {
    auto r = s.store.Put(kKeyringAccount, std::string(n, 'k'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadSecretLength));
    EXPECT_EQ(r.error().message(), "bad secret length");
  }
  EXPECT_TRUE(s.keyring->items.empty());
  EXPECT_TRUE(s.store.Put(kKeyringAccount, std::string(kMaxStoredSecret, 'k')));

  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; a plain literal would be cut to "acc". The second string
  // breaks UTF-8, as 0xff can never start a sequence.
  for (std::string bad : {"acc\0ount"s, "acc\xffount"s}) {
    EXPECT_EQ(s.store.Put(bad, kKeyText).error().message(), "invalid argument");
    EXPECT_EQ(s.store.Get(bad, true).error().message(), "invalid argument");
    EXPECT_FALSE(s.store.BiometricPut(bad, s.unlockKey));
  }
  // The one item is the 2560-byte text stored above, so none of the rejected calls wrote anything.
  EXPECT_EQ(s.keyring->items.size(), 1u);
}

TEST(KeyringSecretStore, KeyringStatesBecomeTheContractsAnswers) {
  // The flags and failWith are copied into the fake keyring, and kind and text are what Get must
  // then answer. kind is a pointer because error kinds are compared by identity.
  struct Case {
    const char* what;
    bool unavailable, locked, refuse, allowPrompt;
    std::string failWith;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"no service", true, false, false, true, "", &ErrNoSecureStore, kNoSecureStoreText},
      {"locked, no prompt", false, true, false, false, "", &ErrPermissionNeeded, kPermissionNeededText},
      {"locked, refused", false, true, true, true, "", &ErrPermissionRefused, kPermissionRefusedText},
      {"service failure", false, false, false, true, "boom", &ErrKeyringFailure, "Keyring error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stores s;
    // Stored while the keyring still works, so the failure below comes from the injected state and
    // not from a missing item.
    ASSERT_TRUE(s.store.Put(kKeyringAccount, kKeyText));
    s.keyring->unavailable = c.unavailable;
    s.keyring->locked = c.locked;
    s.keyring->refuseUnlock = c.refuse;
    s.keyring->failWith = c.failWith;
    auto r = s.store.Get(kKeyringAccount, c.allowPrompt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind));
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Allowed to prompt and the user agrees: the key comes back.
  Stores s;
  ASSERT_TRUE(s.store.Put(kKeyringAccount, kKeyText));
  s.keyring->locked = true;
  auto r = s.store.Get(kKeyringAccount, true);
  ASSERT_TRUE(r);
  // The write happened before locking, so this one prompt belongs to the Get.
  EXPECT_EQ(s.keyring->prompts, 1);
  // Writing with no keyring at all is the no-secure-store answer the core stays quiet about.
  s.keyring->unavailable = true;
  EXPECT_TRUE(Is(s.store.Put(kKeyringAccount, kKeyText).error(), ErrNoSecureStore));
}

TEST(KeyringBiometricStore, SealsAndOpensTheUnlockKey) {
  Stores s;
  ASSERT_TRUE(s.store.BiometricPut(kKeyringAccount, s.unlockKey));
  auto* item = s.item("biometric-unlock");
  ASSERT_NE(item, nullptr);
  // 61 bytes of overhead plus the 32-byte unlock key.
  EXPECT_EQ(item->secret.size(), 93u);
  EXPECT_EQ(item->secret[0], 1);
  EXPECT_EQ(item->label, "Elvarin Biometric Unlock/" + std::string(kKeyringAccount));
  EXPECT_TRUE(s.hello->HasKey(kHelloKey));
  auto got = s.store.BiometricGet(kKeyringAccount);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Bytes(got->begin(), got->end()), s.unlockKey);
  EXPECT_EQ(s.store.BiometricName(), "Windows Hello");

  // Turning it on again makes a fresh challenge over the same system key.
  Bytes first = item->secret;
  ASSERT_TRUE(s.store.BiometricPut(kKeyringAccount, s.unlockKey));
  // first has to be a copy, as item points into the keyring that the second write changes. The
  // same unlock key gives a different blob because the challenge is drawn anew.
  EXPECT_NE(s.item("biometric-unlock")->secret, first);
  EXPECT_TRUE(s.store.BiometricGet(kKeyringAccount));
}

TEST(KeyringBiometricStore, WhatCountsAsAMissingBlob) {
  // The first three spoilers are caught before signing: no item, or a blob HelloChallenge rejects.
  // A removed system key fails in Credential, while a replaced key and altered ciphertext get as
  // far as HelloOpen and fail the tag. All six must end as ErrMissingBlob, the answer that makes
  // the core turn the feature off.
  struct Case {
    const char* what;
    std::function<void(Stores&)> spoil;
  } cases[] = {
      {"no blob", [](Stores& s) { s.keyring->items.clear(); }},
      {"cut to 60 bytes", [](Stores& s) { s.keyring->items.begin()->second.secret.resize(60); }},
      {"version 2", [](Stores& s) { s.keyring->items.begin()->second.secret[0] = 2; }},
      {"system key gone", [](Stores& s) { (void)s.hello->Remove(kHelloKey); }},
      {"system key replaced", [](Stores& s) { s.hello->ReplaceKey(kHelloKey); }},
      {"ciphertext altered", [](Stores& s) { s.keyring->items.begin()->second.secret.back() ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stores s;
    ASSERT_TRUE(s.store.BiometricPut(kKeyringAccount, s.unlockKey));
    // With a single item stored, items.begin() in the spoilers is sure to be the blob.
    ASSERT_EQ(s.keyring->items.size(), 1u);
    c.spoil(s);
    auto r = s.store.BiometricGet(kKeyringAccount);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrMissingBlob)) << r.error().message();
    EXPECT_EQ(r.error().message(), "this computer doesn’t have the unlock key for biometric unlock");
  }
}

TEST(KeyringBiometricStore, CancelAndOtherFailuresPassThrough) {
  Stores s;
  // Fails at key creation, before anything is sealed or stored, which is why the keyring is still
  // empty afterwards.
  s.hello->createStatus = bio::kUserCanceled;
  auto put = s.store.BiometricPut(kKeyringAccount, s.unlockKey);
  ASSERT_FALSE(put);
  EXPECT_TRUE(Is(put.error(), ErrCanceled));
  EXPECT_EQ(put.error().message(), "biometric unlock was canceled");
  EXPECT_TRUE(s.keyring->items.empty());

  s.hello->createStatus = bio::kSuccess;
  ASSERT_TRUE(s.store.BiometricPut(kKeyringAccount, s.unlockKey));
  // These failures come from signing and say nothing about the blob, so BiometricGet must hand
  // them on instead of reporting a missing blob.
  struct Case {
    int status;
    const ErrorKind* kind;
    const char* text;
  } cases[] = {{bio::kUserPrefersPassword, &ErrCanceled, "biometric unlock was canceled"},
               {bio::kSecurityDeviceLocked, &bio::ErrDeviceLocked, "the security device is locked after too many tries"},
               {bio::kUnknownError, &bio::ErrStatus, "Windows Hello error 1"}};
  for (const auto& c : cases) {
    s.hello->signStatus = c.status;
    auto r = s.store.BiometricGet(kKeyringAccount);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), *c.kind));
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Nothing was turned off by those: the blob still opens.
  s.hello->signStatus = bio::kSuccess;
  EXPECT_TRUE(s.store.BiometricGet(kKeyringAccount));

  // 100 bytes is below the 128-byte minimum, so HelloSeal refuses and the blob stored earlier is
  // not overwritten.
  s.hello->truncateSignature = 100;
  auto shortSig = s.store.BiometricPut(kKeyringAccount, s.unlockKey);
  ASSERT_FALSE(shortSig);
  EXPECT_EQ(shortSig.error().message(), "Windows Hello’s signature is too short");

  s.keyring->failWith = "bus gone";
  s.hello->truncateSignature = 0;
  // The blob is read before any signing, so the keyring's error surfaces first.
  EXPECT_EQ(s.store.BiometricGet(kKeyringAccount).error().message(), "Keyring error: bus gone");
}

TEST(KeyringBiometricStore, UnlockKeyLimits) {
  Stores s;
  EXPECT_EQ(s.store.BiometricPut(kKeyringAccount, {}).error().message(), "no unlock key");
  // 2560 - 61 + 1 = 2500 bytes, which seals to 2561, one over the limit. The last line uses 2499,
  // which seals to exactly 2560.
  Bytes tooLong(kMaxStoredSecret - kHelloBlobOverhead + 1, 1);
  EXPECT_EQ(s.store.BiometricPut(kKeyringAccount, tooLong).error().message(), "bad unlock key length");
  EXPECT_TRUE(s.keyring->items.empty());
  EXPECT_TRUE(s.store.BiometricPut(kKeyringAccount, Bytes(kMaxStoredSecret - kHelloBlobOverhead, 1)));
}

TEST(KeyringBiometricStore, DeleteRemovesBlobAndKeyAndSucceedsWhenNeitherExists) {
  Stores s;
  // Nothing has been stored or created yet, so this covers deleting what does not exist.
  EXPECT_TRUE(s.store.BiometricDelete(kKeyringAccount));
  ASSERT_TRUE(s.store.BiometricPut(kKeyringAccount, s.unlockKey));
  ASSERT_TRUE(s.store.Put(kKeyringAccount, kKeyText));
  EXPECT_TRUE(s.store.BiometricDelete(kKeyringAccount));
  EXPECT_EQ(s.item("biometric-unlock"), nullptr);
  // The Secret Key shares the account but has its own kind, so turning biometrics off must leave
  // it alone.
  EXPECT_NE(s.item("secret-key"), nullptr);
  EXPECT_FALSE(s.hello->HasKey(kHelloKey));
}

// Gives each test an empty cache and a clock that moves only when the test changes now_.
class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetReadinessCacheForTesting();
    SetReadinessClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // The installed clock captures this, so it must be gone before the fixture is destroyed.
    SetReadinessClockForTesting(nullptr);
    ResetReadinessCacheForTesting();
  }
  std::chrono::steady_clock::time_point now_{};
};

// Time runs 0, 29, 30, 60: a failure is cached at 0, reused at 29, replaced by a success at 30,
// and checked again at 60.
TEST_F(Readiness, AnswerIsKeptForThirtySecondsAcrossStores) {
  // Each Stores has its own fake, and b's reports no error. The failure b returns below can
  // therefore only come from the cache that a filled.
  Stores a, b;
  a.hello->supportError = "Windows error 0x80070005";
  auto first = a.store.BiometricReady();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Windows Hello isn’t available right now (Windows error 0x80070005).");
  a.hello->supportError.clear();
  now_ += std::chrono::seconds(29);
  // Another store object shares the cache: same answer, no second check.
  auto second = b.store.BiometricReady();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  // Summed over both fakes, to show that b's facility was not asked either.
  EXPECT_EQ(a.hello->supportChecks + b.hello->supportChecks, 1);

  // Now exactly 30 seconds old, which no longer counts as fresh; the new answer restarts the
  // period from here.
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(a.store.BiometricReady());
  EXPECT_EQ(a.hello->supportChecks, 2);

  // Another full period has to pass before the fake's changed setting can show.
  now_ += std::chrono::seconds(30);
  a.hello->supported = false;
  EXPECT_EQ(a.store.BiometricReady().error().message(),
            "Windows Hello isn’t set up on this computer. Set it up in Windows Settings, under Accounts, then "
            "Sign-in options.");
}

TEST(PlatformSecretStore, OffersNoBiometricOperationsOnLinux) {
  auto store = PlatformSecretStore();
  ASSERT_NE(store, nullptr);
  // The object is a plain KeyringSecretStore here, so the cast finds no BiometricStore.
  EXPECT_EQ(AsBiometric(store.get()), nullptr);
  EXPECT_EQ(store->Name(), "keyring");
  // The tests have no session bus: there is no secure store.
  auto got = store->Get(kKeyringAccount, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoSecureStore));
  auto hello = bio::NewPlatformHello();
  EXPECT_FALSE(hello->Present());
  EXPECT_EQ(hello->Credential(kHelloKey, true).error().message(),
            "This computer can’t unlock Elvarin with Touch ID or Windows Hello.");
}

TEST(PlatformSecretStore, RemembersTheSecretKeyInARealKeyring) {
  ks::KeyringSession session;
  // GTEST_SKIP returns from the test, so a machine where the session cannot start reports a skip,
  // not a failure.
  if (!session.failure().empty()) GTEST_SKIP() << session.failure();
  auto store = PlatformSecretStore();
  // A working but empty keyring answers "not found", unlike the "no secure store" of the test
  // above.
  EXPECT_TRUE(Is(store->Get(kKeyringAccount, false).error(), ErrSecretKeyNotFound));
  ASSERT_TRUE(store->Put(kKeyringAccount, kKeyText));
  auto got = store->Get(kKeyringAccount, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), kKeyText);
  ASSERT_TRUE(session.LockDefaultCollection());
  // The same locked keyring gives two answers, depending only on whether a prompt is allowed.
  EXPECT_TRUE(Is(store->Get(kKeyringAccount, false).error(), ErrPermissionNeeded));
  EXPECT_TRUE(Is(store->Get(kKeyringAccount, true).error(), ErrPermissionRefused));
}

}  // namespace
}  // namespace elvarin::app
