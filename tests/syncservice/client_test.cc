// The sync web service client with the program's libcurl transport, against the test service
// over real HTTP on 127.0.0.1: every call, the answer statuses in their order, the size limits,
// the answer cut, redirects, time limits, broken answers and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/internal/strictjson/strictjson.h"
#include "core/syncnet/server.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/pairing.h"
#include "platform/httpclient/curl_client.h"
#include "tests/support/temp_dir.h"
#include "tests/syncservice/sync_service.h"

namespace elvarin::syncnet {
namespace {

using testing::Fault;
using testing::TestSyncService;

// A claim is made with this key and checked with it again, so both sides of a pairing in these
// tests must use the same one.
constexpr std::string_view kSecretKey = "EV1-A2345B-C6789D-EFGHJ-KMNPQ-RSTVW-XYZ012";

syncwire::Identity newIdentity(std::string_view name) {
  auto id = syncwire::NewIdentity(name);
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

// Makes a client without joining it, for devices the service does not know yet, for other base
// addresses and for other transport options. The identity is copied, so the test keeps its own for
// comparing and for making claims.
std::unique_ptr<HTTPServer> client(const std::string& base, const syncwire::Identity& id,
                                   httpclient::CurlOptions options = {}) {
  return NewHTTPServer(base, id.Copy(), std::make_shared<httpclient::CurlClient>(options));
}

// The members are initialised in the order they are declared, and both id and key are derived from
// sync_key, so sync_key must stay first.
struct Group {
  Bytes sync_key = Bytes(32, 0x5a);
  std::string id = syncwire::GroupID(sync_key);
  SecretBytes key = syncwire::GroupKey(sync_key);
};

// GoogleTest builds a new fixture for each test, so each starts with its own service, no members
// and no logged requests. The clients are locals of the test body and are gone before svc is
// destroyed.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { base = svc.Listen(); }

  // A device of the group, joined on the service.
  std::unique_ptr<HTTPServer> joined(const syncwire::Identity& id) {
    // The join is checked with EXPECT because an ASSERT cannot be used in a function that returns
    // a value.
    auto c = httpclient::NewSyncServer(base, id.Copy());
    auto ok = c->Join(group.id, group.key.span());
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return c;
  }

  TestSyncService svc;
  std::string base;
  Group group;
  syncwire::Identity a = newIdentity("Laptop");
  syncwire::Identity b = newIdentity("Desk");
};

// Text for failure messages. A result that succeeded has no error to ask, and many checks here
// fail exactly because a call succeeded, so that case gets a text of its own.
template <class R>
std::string errorText(const R& r) {
  return r.has_value() ? std::string("(success)") : r.error().message();
}

TEST_F(ClientTest, PresenceShowsTheGroupKnocksAndMail) {
  auto ca = joined(a);
  auto cb = joined(b);
  // The members are expected in ascending order of ID. The IDs are new in each run, so min and max
  // work out which of the two comes first.
  EXPECT_EQ(svc.Members(group.id), (std::vector<std::string>{std::min(a.ID, b.ID), std::max(a.ID, b.ID)}));

  auto first = ca->Presence({"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.7/udp/4001/quic-v1"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The caller is not in its own list: with two members joined, a sees one device, b.
  ASSERT_EQ(first->devices.size(), 1u);
  EXPECT_EQ(first->devices[0].device, b.ID);
  EXPECT_EQ(first->devices[0].ed25519, Base64Encode(b.EdPub()));
  EXPECT_EQ(first->devices[0].x25519, Base64Encode(b.XPub()));
  // b has joined but not yet called Presence, so the service has no addresses for it.
  EXPECT_TRUE(first->devices[0].addrs.empty());
  EXPECT_EQ(first->observed_ip, "127.0.0.1");

  ASSERT_TRUE(cb->Knock(a.ID).has_value());
  ASSERT_TRUE(cb->Put(a.ID, ToBytes("sealed envelope")).has_value());
  // The addresses a gave in its first Presence must now come back to b, in the same order.
  auto seen = cb->Presence({});
  ASSERT_TRUE(seen.has_value()) << seen.error().message();
  ASSERT_EQ(seen->devices.size(), 1u);
  const PeerInfo& pa = seen->devices[0];
  EXPECT_EQ(pa.device, a.ID);
  EXPECT_EQ(pa.addrs, (std::vector<std::string>{"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.7/udp/4001/quic-v1"}));
  EXPECT_EQ(pa.observed_ip, "127.0.0.1");
  // Compared with the service's own clock and with some room, since time passes between a's call
  // and this check.
  EXPECT_NEAR(static_cast<double>(pa.last_seen), static_cast<double>(svc.Now()), 5.0);

  auto knocked = ca->Presence({});
  ASSERT_TRUE(knocked.has_value());
  EXPECT_EQ(knocked->knocks, std::vector<std::string>{b.ID});
  // The knock and the envelope were both left for a since its last Presence, and this one answer
  // reports the two together.
  EXPECT_EQ(knocked->mail, 1);
  EXPECT_TRUE(ca->Presence({})->knocks.empty());  // a knock is reported once

  // The join sends exactly its members; the group key is the public half.
  auto log = svc.Requests();
  ASSERT_FALSE(log.empty());
  // The first request in the log is a's join, since ca was joined before cb.
  const auto& join = log.front();
  EXPECT_EQ(join.path, kPathJoin);
  EXPECT_EQ(join.Header("Content-Type"), "application/json");
  EXPECT_EQ(join.Header("User-Agent"), "Elvarin");
  auto body = strictjson::ParseValue(join.body);
  ASSERT_TRUE(body.has_value());
  // subspan(32) leaves out the first 32 bytes of the key, so a client that sent the whole key
  // would fail here.
  EXPECT_EQ(body->Find("group_key")->Text(), Base64Encode(group.key.span().subspan(32)));
  EXPECT_EQ(body->Find("device")->Text(), a.ID);
  // Entries 0 and 1 are the two joins, so entry 2 is a's first Presence. Comparing the raw text
  // also fixes the form: no spaces, and slashes not escaped.
  EXPECT_EQ(log[2].body, R"({"addrs":["/ip4/192.0.2.7/tcp/4001","/ip4/192.0.2.7/udp/4001/quic-v1"]})");
}

TEST_F(ClientTest, PairingThroughTheService) {
  auto ca = joined(a);
  // Gives the service an address for a, which the claim's result must later show as the inviter's.
  ASSERT_TRUE(ca->Presence({"/ip4/192.0.2.7/tcp/4001"}).has_value());
  auto code = syncwire::NewPairingCode();
  ASSERT_TRUE(code.has_value());
  // The pairing is created, claimed and cancelled under this hash, so both devices must hash the
  // same code.
  std::string hash = syncwire::CodeHash(*code);
  ASSERT_TRUE(ca->CreatePairing(hash).has_value());

  // The new device is not in the group yet: it signs with the key its claim carries.
  syncwire::Identity n = newIdentity("New phone");
  auto cn = client(base, n);
  auto claim = syncwire::NewClaim(n, kSecretKey, *code);
  ASSERT_TRUE(claim.has_value());
  auto result = cn->Claim(hash, *claim);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->group, group.id);
  EXPECT_EQ(result->inviter.device, a.ID);
  EXPECT_EQ(result->inviter.ed25519, Base64Encode(a.EdPub()));
  EXPECT_EQ(result->inviter.addrs, std::vector<std::string>{"/ip4/192.0.2.7/tcp/4001"});

  // The claim reaches the inviter whole, and still checks out there.
  auto pres = ca->Presence({});
  ASSERT_TRUE(pres.has_value());
  ASSERT_EQ(pres->claims.size(), 1u);
  EXPECT_EQ(pres->claims[0].code_hash, hash);
  const syncwire::Claim& got = pres->claims[0].claim;
  EXPECT_EQ(got.device, n.ID);
  EXPECT_EQ(got.name, claim->name);
  EXPECT_EQ(got.proof, claim->proof);
  // Check gets the same key and code that NewClaim was given, so it shows that the claim's fields
  // still fit its proof after the way through the service.
  EXPECT_TRUE(got.Check(kSecretKey, *code));

  // The admitted device can be sent the Welcome and fetch it.
  auto id = ca->Put(n.ID, ToBytes("welcome envelope"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // cn has never called Join: its accepted claim is what makes it a valid recipient and lets it
  // fetch.
  auto item = cn->Get(*id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(AsText(*item), "welcome envelope");

  // A code works once; an unknown or cancelled one is gone too.
  syncwire::Identity late = newIdentity("Late");
  // The claim itself is well made and comes from another new device, so the refusal is due to the
  // used code.
  auto again = client(base, late)->Claim(hash, *syncwire::NewClaim(late, kSecretKey, *code));
  EXPECT_TRUE(!again && Is(again.error(), ErrPairingCodeGone)) << errorText(again);
  std::string other = syncwire::CodeHash("ABCD-EF12");
  // A second pairing that nobody has claimed, so that cancelling is the one thing that ends it.
  ASSERT_TRUE(ca->CreatePairing(other).has_value());
  ASSERT_TRUE(ca->CancelPairing(other).has_value());
  auto cancelled = client(base, late)->Claim(other, *syncwire::NewClaim(late, kSecretKey, "ABCD-EF12"));
  EXPECT_TRUE(!cancelled && Is(cancelled.error(), ErrPairingCodeGone)) << errorText(cancelled);
  // A cancelled code gives the same text as a used one; the claiming device is not told which of
  // them happened.
  EXPECT_EQ(cancelled.error().message(),
            "That pairing code has expired or was already used. Make a new one on your other device.");
}

TEST_F(ClientTest, MailboxAndItsSizeLimit) {
  auto ca = joined(a);
  auto cb = joined(b);
  Bytes big(kMaxMailItem);
  // Since 7 is odd, the bytes run through all 256 values before they repeat (index 37 gives 259,
  // stored as 3). Content that was shifted or had a piece missing would therefore not compare
  // equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Exactly the limit must still be accepted; the refusal of one byte more comes further down.
  auto id = ca->Put(b.ID, big);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_TRUE(ca->Put(b.ID, ToBytes("second")).has_value());

  auto list = cb->List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The list is in the order of the Puts: the big item first, then "second".
  EXPECT_EQ((*list)[0].id, *id);
  EXPECT_EQ((*list)[0].from, a.ID);
  EXPECT_EQ((*list)[0].size, static_cast<std::int64_t>(kMaxMailItem));
  auto got = cb->Get(*id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, big);

  // An ID the service does not have is no error and does not stop the other from being deleted: of
  // two items, one is left.
  ASSERT_TRUE(cb->Delete({*id, "no-such-item"}).has_value());
  EXPECT_EQ(cb->List()->size(), 1u);
  // An empty list still makes a request, and its body carries an empty array, not a missing
  // member.
  ASSERT_TRUE(cb->Delete({}).has_value());
  EXPECT_EQ(svc.Requests().back().body, R"({"ids":[]})");

  // One byte over the limit is refused before any request is made.
  std::size_t before = svc.RequestCount();
  big.push_back(0);
  auto over = ca->Put(b.ID, big);
  EXPECT_TRUE(!over && Is(over.error(), ErrServiceTooLarge)) << errorText(over);
  // The unchanged count proves that the client itself refused, since the service logs what reaches
  // it.
  EXPECT_EQ(svc.RequestCount(), before);

  // A recipient outside the group: the service's own words come through.
  auto stranger = ca->Put("aaaaaaaaaaaaaaaaaaaaaaaa", ToBytes("x"));
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().message(), "no such device in this group");
}

TEST_F(ClientTest, InvitesWorkOnceAndExpire) {
  auto ca = joined(a);
  Bytes sealed(kMaxInvite, 0x42);
  // An invite of exactly kMaxInvite bytes is accepted; the next one is a single byte longer.
  ASSERT_TRUE(ca->CreateInvite("inv-1", sealed).has_value());

  std::size_t before = svc.RequestCount();
  sealed.push_back(0x42);
  auto over = ca->CreateInvite("inv-2", sealed);
  EXPECT_TRUE(!over && Is(over.error(), ErrServiceTooLarge)) << errorText(over);
  EXPECT_EQ(svc.RequestCount(), before);

  // Claimed by a share identity the service has never seen.
  syncwire::Identity m = newIdentity("Friend");
  auto got = client(base, m)->ClaimInvite("inv-1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), kMaxInvite);
  syncwire::Identity other = newIdentity("Someone else");
  auto used = client(base, other)->ClaimInvite("inv-1");
  EXPECT_TRUE(!used && Is(used.error(), ErrInviteUsed)) << errorText(used);
  // The owner's device revokes the invite once it admitted the person who used it: a later
  // claim still hears that it was used, not that it was cancelled, and its content is gone.
  ASSERT_TRUE(ca->RevokeInvite("inv-1").has_value());
  // m used the invite and other came too late. After the revoke both must get the same answer.
  for (auto* who : {&other, &m}) {
    auto after = client(base, *who)->ClaimInvite("inv-1");
    EXPECT_TRUE(!after && Is(after.error(), ErrInviteUsed)) << who->Name << ": " << errorText(after);
  }

  ASSERT_TRUE(ca->CreateInvite("inv-3", ToBytes("sealed")).has_value());
  ASSERT_TRUE(ca->RevokeInvite("inv-3").has_value());
  auto revoked = client(base, other)->ClaimInvite("inv-3");
  // This invite was revoked before anyone claimed it, so here the answer is that it was cancelled,
  // unlike inv-1, which had been used.
  EXPECT_TRUE(!revoked && Is(revoked.error(), ErrInviteCancelled)) << errorText(revoked);
  // An ID that was never created gives ErrInviteGone, the same as an expired invite below.
  auto unknown = client(base, other)->ClaimInvite("inv-9");
  EXPECT_TRUE(!unknown && Is(unknown.error(), ErrInviteGone)) << errorText(unknown);

  // Eight days on, on both clocks: the invite is gone.
  ASSERT_TRUE(ca->CreateInvite("inv-4", ToBytes("sealed")).has_value());
  svc.SetClockOffset(std::chrono::hours(24 * 8));
  auto late = client(base, other);
  // Moving the service's clock alone would put the time in the client's request far outside the
  // service's window, and the answer would be ErrUnknownDevice, not the expiry meant here.
  late->Now = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 8); };
  auto expired = late->ClaimInvite("inv-4");
  EXPECT_TRUE(!expired && Is(expired.error(), ErrInviteGone)) << errorText(expired);
}

TEST_F(ClientTest, RemovedAndForgottenDevices) {
  auto ca = joined(a);
  auto cb = joined(b);
  ASSERT_TRUE(ca->RemoveDevice(b.ID).has_value());
  ASSERT_TRUE(ca->RemoveDevice(b.ID).has_value());  // removing twice is no error
  // Both calls are made while the list is built, before the first check. The Join shows that a
  // removed device cannot come back by itself, even with the right group key.
  for (auto r : {cb->Presence({}).error(), cb->Join(group.id, group.key.span()).error()}) {
    EXPECT_TRUE(Is(r, ErrRemoved)) << r.message();
    EXPECT_EQ(r.message(), "This device was removed from sync on another device.");
  }

  ASSERT_TRUE(ca->Forget().has_value());
  // Forgetting differs from removing: the service drops the device's record, so the answer is
  // ErrUnknownDevice and not ErrRemoved, and a later Join is allowed.
  auto gone = ca->Presence({});
  EXPECT_TRUE(!gone && Is(gone.error(), ErrUnknownDevice)) << errorText(gone);
  EXPECT_EQ(gone.error().message(), "The Elvarin server doesn’t know this device.");
  EXPECT_FALSE(svc.Device(a.ID).has_value());
  // A forgotten device may join again.
  EXPECT_TRUE(ca->Join(group.id, group.key.span()).has_value());
}

TEST_F(ClientTest, EveryRequestHasItsOwnNonceAndAFreshTime) {
  auto ca = joined(a);
  // Join, Forget and Join again give three log entries, where the first and the last are the same
  // call with the same body.
  ASSERT_TRUE(ca->Forget().has_value());
  ASSERT_TRUE(ca->Join(group.id, group.key.span()).has_value());
  auto log = svc.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, log[2].body);
  EXPECT_NE(log[0].Header("Elvarin-Nonce"), log[2].Header("Elvarin-Nonce"));
  // The bodies are equal, so the signatures can differ only if more than the body is signed.
  EXPECT_NE(log[0].Header("Elvarin-Signature"), log[2].Header("Elvarin-Signature"));
  EXPECT_EQ(log[0].Header("Elvarin-Device"), a.ID);
  EXPECT_EQ(log[0].Header("Elvarin-Nonce").size(), 32u);

  // A clock ten minutes behind falls outside the service's window.
  auto behind = [] { return std::chrono::system_clock::now() - std::chrono::minutes(10); };
  // The client takes its time from Now, so replacing it makes the request carry the old time.
  ca->Now = behind;
  auto stale = ca->Presence({});
  // A stale time is answered like an unknown device, although a is a member at this point.
  EXPECT_TRUE(!stale && Is(stale.error(), ErrUnknownDevice)) << errorText(stale);
  auto sent = std::stoll(svc.Requests().back().Header("Elvarin-Time"));
  // behind() is asked a second time here, a little after the request was made, hence the two
  // seconds of room.
  auto want = std::chrono::duration_cast<std::chrono::seconds>(behind().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(want), 2.0);
}

// Each status, on the path where it matters, as the first fitting rule maps it.
TEST_F(ClientTest, AnswerStatusesInTheirOrder) {
  auto ca = joined(a);
  // What a 404 on a path without a meaning of its own gives when the body has no usable message:
  // an empty body, an empty text, a wrong type, a doubled member or cut JSON.
  const std::string numbered404 = "The Elvarin server answered with an error (404).";
  // The path is part of each case because a status can mean different things: 409 is ErrInviteUsed
  // for an invite but ErrServersOff for a pairing claim or a Presence, and 410 has a meaning of
  // its own for an invite but gives the plain numbered text for a pairing claim. For 401 and 500
  // the service's own message is passed over, while 404, 418 and the like show it.
  struct Case {
    std::string path;
    int status;
    std::string body;
    const ErrorKind* kind;  // nullptr: a new error
    std::string text;       // the error's text, when given
  } cases[] = {
      {std::string(kPathClaimInvite), 404, "", &ErrInviteGone,
       "That invite has expired or doesn’t exist. Ask for a new one."},
      {std::string(kPathClaimInvite), 409, "", &ErrInviteUsed,
       "That invite was already used. Each invite works once. Ask for a new one."},
      {std::string(kPathClaimInvite), 410, "", &ErrInviteCancelled, "That invite was cancelled. Ask for a new one."},
      {std::string(kPathClaimInvite), 401, "", &ErrUnknownDevice, ""},
      {std::string(kPathClaimInvite), 403, "", &ErrRemoved, ""},
      {std::string(kPathClaim), 404, "", &ErrPairingCodeGone, ""},
      {std::string(kPathClaim), 409, "", &ErrServersOff, ""},
      {std::string(kPathClaim), 410, "", nullptr, "The Elvarin server answered with an error (410)."},
      {std::string(kPathPresence), 404, "", nullptr, numbered404},
      {std::string(kPathPresence), 404, R"({"error":{"message":"No such group."}})", nullptr, "No such group."},
      {std::string(kPathPresence), 404, R"({"error":{"message":""}})", nullptr, numbered404},
      {std::string(kPathPresence), 404, R"({"error":"No such group."})", nullptr, numbered404},
      {std::string(kPathPresence), 404, R"({"error":{"message":7}})", nullptr, numbered404},
      {std::string(kPathPresence), 404, R"({"error":{"message":"a"},"error":{"message":"b"}})", nullptr, numbered404},
      {std::string(kPathPresence), 404, R"({"error":{"message":"cut)", nullptr, numbered404},
      {std::string(kPathPresence), 409, "", &ErrServersOff,
       "Your devices are set to never hold changes on the Elvarin server."},
      {std::string(kPathPresence), 401, R"({"error":{"message":"ignored"}})", &ErrUnknownDevice, ""},
      {std::string(kPathPresence), 403, "", &ErrRemoved, ""},
      {std::string(kPathPut), 413, "", &ErrServiceTooLarge, "That change is too large for the Elvarin server."},
      {std::string(kPathPresence), 429, "", &ErrBusy, "The Elvarin server is busy. Elvarin will try again later."},
      {std::string(kPathPresence), 503, "", &ErrBusy, ""},
      {std::string(kPathPresence), 500, R"({"error":{"message":"ignored"}})", &ErrUnreachable,
       "Can’t reach the Elvarin server."},
      {std::string(kPathPresence), 502, "", &ErrUnreachable, ""},
      {std::string(kPathPresence), 418, R"({"error":{"message":"I’m a teapot."}})", nullptr, "I’m a teapot."},
      {std::string(kPathPresence), 400, "", nullptr, "The Elvarin server answered with an error (400)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status) + " " + c.body);
    // The answer is set up for the case's path, so the call chosen below must be the one that uses
    // that path; a new path in the table needs a branch here.
    svc.Inject({.path = c.path, .status = c.status, .body = c.body});
    Error err;
    if (c.path == kPathClaimInvite) {
      err = ca->ClaimInvite("inv").error();
    } else if (c.path == kPathClaim) {
      // No pairing was created under this hash: the injected status is what is being tested.
      err = ca->Claim(std::string(64, 'a'), *syncwire::NewClaim(a, kSecretKey, "ABCD-EF12")).error();
    } else if (c.path == kPathPut) {
      err = ca->Put(a.ID, ToBytes("x")).error();
    } else {
      err = ca->Presence({}).error();
    }
    // A case without a kind must give ErrPlain, which also catches a status that is wrongly mapped
    // to one of the named errors.
    EXPECT_TRUE(Is(err, c.kind ? *c.kind : ErrPlain)) << err.message();
    if (!c.text.empty()) {
      EXPECT_EQ(err.message(), c.text);
    }
  }
}

TEST_F(ClientTest, RedirectsAreAnswersNotFollowed) {
  auto ca = joined(a);
  // The target is a real path of the same service, so a client that followed the redirect would
  // show up in the request count for kPathList.
  svc.Inject({.path = std::string(kPathPresence),
              .status = 302,
              .headers = {{"Location", base + std::string(kPathList)}}});
  auto r = ca->Presence({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "The Elvarin server answered with an error (302).");
  EXPECT_EQ(svc.RequestCount(kPathList), 0u);
  // One request also means that the client did not try again after the 302.
  EXPECT_EQ(svc.RequestCount(kPathPresence), 1u);
}

TEST_F(ClientTest, SuccessfulAnswersThatCantBeRead) {
  auto ca = joined(a);
  std::string unreadable(kUnreadableAnswer);
  // Reading is strict about what it knows: doubled members (nested ones too), wrong types, a
  // fraction for mail, an array as the whole answer and text after the record all fail. Unknown
  // members, null for a known member and an empty object are accepted, so a service that adds
  // members does not break older clients.
  struct Case {
    std::string body;
    bool readable;
  } cases[] = {
      {"", false},
      {"not json", false},
      {R"({"mail":1,"mail":2})", false},
      {R"({"mail":"1"})", false},
      {R"({"mail":1.5})", false},
      {R"({"devices":[{"addrs":[1]}]})", false},
      {R"({"claims":[{"claim":{"device":"x","device":"y"}}]})", false},
      {R"([])", false},
      {R"({"mail":1} {})", false},
      {R"({"mail":1,"later":{"anything":[null,true]}})", true},
      {R"({"observed_ip":null,"devices":null,"mail":2})", true},
      {"{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.Inject({.path = std::string(kPathPresence), .body = c.body});
    auto r = ca->Presence({});
    EXPECT_EQ(r.has_value(), c.readable) << errorText(r);
    if (!r) {
      // The reason is not passed on: each broken body gives the same text.
      EXPECT_EQ(r.error().message(), unreadable);
    }
  }

  // Calls without an answer record take any 2xx, empty or not.
  for (int status : {200, 201, 204, 299}) {
    // A 204 answer has no body in HTTP, so that case gets none; the others carry text that would
    // fail if it were parsed.
    svc.Inject({.path = std::string(kPathKnock), .status = status, .body = status == 204 ? "" : "not json"});
    EXPECT_TRUE(ca->Knock(b.ID).has_value()) << status;
  }
  // A record call with an empty 2xx answer fails; a Put without an id gives an empty id.
  svc.Inject({.path = std::string(kPathPut), .status = 204});
  auto put = ca->Put(a.ID, ToBytes("x"));
  EXPECT_TRUE(!put && put.error().message() == unreadable) << errorText(put);
  svc.Inject({.path = std::string(kPathPut), .body = "{}"});
  put = ca->Put(a.ID, ToBytes("x"));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(*put, "");

  // Data that is not standard base64 gives the decoder's error as it stands.
  for (auto path : {kPathGet, kPathClaimInvite}) {
    // The JSON itself is fine, but padded base64 comes in groups of four characters and "AAA" has
    // three, so the failure comes from the decoder and not from reading the record.
    svc.Inject({.path = std::string(path), .body = R"({"data":"AAA"})"});
    auto r = path == kPathGet ? ca->Get("x") : ca->ClaimInvite("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), strictjson::ErrBase64)) << r.error().message();
    // The expected text is taken from the decoder itself, so a new wording there does not break
    // this test.
    EXPECT_EQ(r.error().message(), strictjson::Base64("AAA").error().message());
  }
  svc.Inject({.path = std::string(kPathGet), .body = R"({"data":""})"});
  EXPECT_TRUE(ca->Get("x")->empty());
}

TEST_F(ClientTest, AnswersAreCutAtTwoMebibytes) {
  auto ca = joined(a);
  // Only the first 2 MiB are read: what follows them is never seen.
  svc.Inject({.path = std::string(kPathPresence), .body = R"({"mail":3})", .pad_to = 3 * 1024 * 1024});
  // The record is 10 characters at the start of a 3 MiB answer, so it lies well inside the part
  // that is read.
  auto padded = ca->Presence({});
  ASSERT_TRUE(padded.has_value()) << padded.error().message();
  EXPECT_EQ(padded->mail, 3);

  // A record longer than that is cut and can't be read.
  std::string huge = R"({"observed_ip":")" + std::string(kMaxAnswer, 'x') + R"("})";
  svc.Inject({.path = std::string(kPathPresence), .body = huge});
  // The record is kMaxAnswer + 18 characters long, so the cut takes the closing quote and brace
  // and leaves unfinished JSON.
  auto cut = ca->Presence({});
  EXPECT_TRUE(!cut && cut.error().message() == kUnreadableAnswer) << errorText(cut);
  // Just under the cut, it reads.
  std::string fits = R"({"observed_ip":")" + std::string(kMaxAnswer - 18, 'x') + R"("})";
  // The text around the x's is 18 characters, 16 before and 2 after, which makes the record
  // exactly kMaxAnswer long: the longest that is read whole.
  ASSERT_EQ(fits.size(), kMaxAnswer);
  svc.Inject({.path = std::string(kPathPresence), .body = fits});
  auto whole = ca->Presence({});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->observed_ip.size(), kMaxAnswer - 18);
}

TEST_F(ClientTest, TransportFailuresAreUnreachable) {
  auto ca = joined(a);
  // The connection drops in the middle of the answer.
  svc.Inject({.path = std::string(kPathPresence), .body = R"({"mail":1,"devices":[]})", .drop_after = 5});
  auto dropped = ca->Presence({});
  // A lost connection counts as not reaching the service; it must not be taken for an answer that
  // arrived and could not be read.
  EXPECT_TRUE(!dropped && Is(dropped.error(), ErrUnreachable)) << errorText(dropped);

  // The whole request is bounded in time (the program's limit is 60 seconds).
  auto quick = client(base, a, {.timeout = std::chrono::milliseconds(300)});
  // The answer is held back for 3000 ms, ten times the client's limit of 300 ms, so a busy machine
  // does not change the outcome.
  svc.Inject({.path = std::string(kPathKnock), .delay = std::chrono::milliseconds(3000)});
  auto slow = quick->Knock(b.ID);
  EXPECT_TRUE(!slow && Is(slow.error(), ErrUnreachable)) << errorText(slow);

  // Nothing listens.
  std::string closed;
  {
    // Destroyed at the end of the block, which leaves an address that was in use a moment ago and
    // where nothing answers now.
    TestSyncService gone;
    closed = gone.Listen();
  }
  auto nobody = client(closed, a)->Presence({});
  EXPECT_TRUE(!nobody && Is(nobody.error(), ErrUnreachable)) << errorText(nobody);

  // Plain HTTP to a host other than this computer is never sent.
  auto remote = client("http://192.0.2.1", a)->Presence({});
  EXPECT_TRUE(!remote && Is(remote.error(), ErrUnreachable)) << errorText(remote);
}

TEST_F(ClientTest, ALostAnswerStillChangedTheService) {
  auto ca = joined(a);
  auto cb = joined(b);
  // With after set, the service carries out the Put and then answers 502. To the client this looks
  // like any other failure, so ErrUnreachable does not prove that nothing was stored, and a caller
  // that repeats the Put may store the item twice.
  svc.Inject({.path = std::string(kPathPut), .after = true, .status = 502});
  auto put = ca->Put(b.ID, ToBytes("x"));
  EXPECT_TRUE(!put && Is(put.error(), ErrUnreachable)) << errorText(put);
  // One item, not two: the client did not quietly send the Put again.
  EXPECT_EQ(svc.MailCount(b.ID), 1u);
}

TEST_F(ClientTest, HTTPSWithTheServiceCertificate) {
  testing::TempDir dir;
  testing::TestCert cert = testing::MakeTestCert(dir.path());
  // The same service now listens on a second address, so the members and the log are shared with
  // the plain one from SetUp.
  std::string tls = svc.ListenTLS(cert);
  // The host has to be one of the names in the test certificate, or checking it would fail even
  // for a client that trusts it.
  ASSERT_TRUE(tls.starts_with("https://127.0.0.1:"));

  auto trusted = client(tls, a, {.ca_file = cert.cert.string()});
  // Joined by hand, since joined() would go to the plain address in base.
  EXPECT_TRUE(trusted->Join(group.id, group.key.span()).has_value());
  auto pres = trusted->Presence({});
  ASSERT_TRUE(pres.has_value()) << pres.error().message();

  // A certificate that nobody vouches for is a TLS failure.
  auto untrusted = client(tls, a)->Presence({});
  // The device is a member by now and the address is the same; what differs from the call that
  // worked is the missing ca_file.
  EXPECT_TRUE(!untrusted && Is(untrusted.error(), ErrUnreachable)) << errorText(untrusted);
}

TEST_F(ClientTest, CallsRunAtOnce) {
  auto ca = joined(a);
  // b makes no further calls, but it must be a member before anything can be put in its mailbox.
  auto cb = joined(b);
  // Counted in an atomic because all six threads add to it; it is read after they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even threads call Presence and odd ones Put, all through the one client ca, so calls of
        // both kinds overlap on the same object.
        bool ok = (t % 2 == 0) ? ca->Presence({"/ip4/192.0.2.7/tcp/" + std::to_string(i)}).has_value()
                               : ca->Put(b.ID, ToBytes("m" + std::to_string(i))).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Threads 1, 3 and 5 put ten items each, which makes 30; a lost or doubled Put would change the
  // number.
  EXPECT_EQ(svc.MailCount(b.ID), 30u);
}

}  // namespace
}  // namespace elvarin::syncnet
