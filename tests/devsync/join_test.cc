// Joining from another device when it goes wrong: a Welcome that is not from the device the code
// belongs to, a master password that does not open the vault it brings, and an other device that
// never answers. Real cores with the test sync service; a bare node plays an untrustworthy
// inviter.
#include <gtest/gtest.h>

#include "app/sync/messages.h"
#include "app/sync/net.h"
#include "core/base/crypto.h"
#include "core/syncwire/pairing.h"
#include "core/syncwire/seal.h"
#include "tests/devsync/device.h"

namespace elvarin::devsync {
namespace {

const std::string kNotFromInviter =
    "What arrived didn’t come from your other device, so Elvarin didn’t use it. Make a new code and try again.";

// "state: message" once the join is done or failed (read once: the join is then dropped).
std::string JoinOutcome(Device& d) {
  std::string last;
  Eventually([&] {
    auto s = d.core().SyncJoinStatus();
    last = s.state + ": " + s.message;
    return s.state == "done" || s.state == "failed" || s.state == "none";
  }, 60s);
  return last;
}

// A device that answers every pair claim with the Welcome the test makes for the claimant.
class FakeInviter {
 public:
  using MakeWelcome = std::function<syncwire::Welcome(const syncwire::Identity& self, const syncwire::Claim&)>;

  explicit FakeInviter(MakeWelcome make) : id_(syncwire::NewIdentity("forger").value()), make_(std::move(make)) {
    app::sync::NetHooks hooks;
    hooks.allowed = [](const std::string&) { return true; };
    hooks.handle_pair = [this](const std::string&, app::sync::Channel& ch) {
      auto raw = ch.Recv(1 << 20);
      app::sync::PairRequest req;
      if (!raw || !app::sync::DecodePairRequest(*raw, req) || !req.claim) return;
      syncwire::Welcome w = make_(id_, *req.claim);
      if (auto reply = app::sync::EncodePairReply(&w, "", true)) (void)ch.Send(*reply);
    };
    net_ = app::sync::Net::Start(id_, {"/ip4/127.0.0.1/tcp/0"}, false, std::move(hooks), FastTiming().net).value();
  }
  ~FakeInviter() { net_->Close(); }

  const syncwire::Identity& id() const { return id_; }
  // The pairing QR of this device for the code and the Secret Key, without the service.
  std::string QR(const std::string& code, const std::string& secretKey) const {
    syncwire::PairingQR q;
    q.sk = secretKey;
    q.code = code;
    q.dev = id_.ID;
    q.ed = Base64Encode(id_.EdPub());
    q.addrs = net_->Addrs();
    q.srv = false;
    return std::string(q.Encode().value().view());
  }

 private:
  syncwire::Identity id_;
  MakeWelcome make_;
  std::unique_ptr<app::sync::Net> net_;
};

TEST_F(DevicesTest, JoiningRefusesForeignWelcomesWaitsForThePasswordAndGivesUpInTime) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  const std::string first = a->Add("first", "pw-first");
  const std::string secretKey(a->core().EmergencyKit(kPassword).value().secret_key.view());
  const std::string vaultFile = elvarin::testing::ReadFile(a->dir() / "vault.elvarin");
  auto b = MakeDevice("beta");
  b->Open();

  // Welcomes from a device that plays the inviter: one that names another device as its sender
  // (its proof is good), one whose proof is for another code, and one that passes both checks (it
  // carries alpha's real vault but no readable replication state) to show where the checks stand.
  const std::string code = syncwire::NewPairingCode().value();
  const std::string otherDevice = syncwire::NewIdentity("other").value().ID;
  struct Case {
    std::string from, signedCode, outcome;
  };
  std::vector<Case> cases = {
      {otherDevice, code, "failed: " + kNotFromInviter},
      {"", "ZZZZ-ZZZZ", "failed: " + kNotFromInviter},
      {"", code, "failed: What arrived from your other device couldn’t be read. Make a new code and try again."},
  };
  for (const auto& c : cases) {
    FakeInviter forger([&](const syncwire::Identity& self, const syncwire::Claim& claim) {
      syncwire::Welcome w;
      w.from = c.from.empty() ? self.ID : c.from;
      w.name = "forger";
      w.vault = ToBytes(vaultFile);
      w.state = Bytes(64, 1);  // the seal format of this version, then nothing that opens
      EXPECT_TRUE(w.Sign(secretKey, c.signedCode, claim.device).has_value());
      return w;
    });
    app::JoinInput in;
    in.qr = forger.QR(code, secretKey);
    in.password = kPassword;
    ASSERT_TRUE(b->core().SyncJoinStart(in).has_value());
    EXPECT_EQ(JoinOutcome(*b), c.outcome) << "from " << (c.from.empty() ? "the inviter" : c.from);
    EXPECT_FALSE(b->core().Store().Exists());
  }

  // A wrong master password: the join keeps the Welcome and asks again; with the right one it
  // finishes from that Welcome, even after the 12 minutes (the other device's code is used up).
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  app::JoinInput typed;
  typed.code = view->code;
  typed.secret_key = view->secret_key;
  typed.password = "not the master password";
  ASSERT_TRUE(b->core().SyncJoinStart(typed).has_value());
  ASSERT_TRUE(Eventually([&] { return b->core().SyncJoinStatus().state == "password"; }, 60s));
  EXPECT_EQ(b->core().SyncJoinStatus().message,
            "That master password doesn’t open the vault from your other device. Type it again.");
  EXPECT_FALSE(b->core().Store().Exists());
  // The other device has sent its Welcome; whether it already counts the pairing as made depends
  // on the way the Welcome went (over a direct connection it does, by mail only once this device
  // is heard from), so it says "paired" or "waiting", never that the pairing failed.
  const std::string inviting = a->core().SyncPairStatus().value().state;
  EXPECT_TRUE(inviting == "paired" || inviting == "waiting") << inviting;
  b->ShiftClock(13 * 60);
  EXPECT_EQ(b->core().SyncJoinPassword(kPassword).state, "waiting");
  EXPECT_EQ(JoinOutcome(*b), "done: ");
  EXPECT_TRUE(b->Snapshot().contains(first));
  EXPECT_TRUE(Eventually([&] { return a->core().SyncPairStatus().value().state == "paired"; }));
  b->ShiftClock(0);

  // Nobody answers a claim (the other device closed after making its code): after 12 minutes by
  // the joining device's clock the join gives up.
  auto c = MakeDevice("gamma");
  c->Open();
  view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_TRUE(view->server);
  a->Close();
  typed.code = view->code;
  typed.secret_key = view->secret_key;
  typed.password = kPassword;
  ASSERT_TRUE(c->core().SyncJoinStart(typed).has_value());
  ASSERT_TRUE(Eventually([&] { return c->core().SyncJoinStatus().state == "waiting"; }, 60s));
  c->ShiftClock(11 * 60);
  c->core().SyncRound();  // a round of its own: still within the limit
  EXPECT_EQ(c->core().SyncJoinStatus().state, "waiting");
  c->ShiftClock(12 * 60 + 1);
  c->core().SyncRound();
  EXPECT_EQ(JoinOutcome(*c), "failed: Your other device didn’t answer in time. Make a new code on it and try again.");
  EXPECT_FALSE(c->core().Store().Exists());
}

// What ends a pairing is made with its code, which both sides know and the service does not: a
// claim the service makes up (whatever it says) and a refusal it mails in the inviter's name are
// ignored; a claim made with the code but another Secret Key still ends the pairing on both
// sides with the texts that say so.
TEST_F(DevicesTest, OnlyWordsMadeWithTheCodeEndAPairing) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  auto b = MakeDevice("beta");
  b->Open();
  ASSERT_TRUE(b->sync().ensureIdentity().has_value());
  const std::string presence = "/api/v1/sync/presence";
  auto faultedFrom = [&](const std::string& path, const std::string& device) {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == path && r.faulted && r.Header("Elvarin-Device") == device) ++n;
    return n;
  };
  auto answeredAfter = [&](const std::string& path, const std::string& device, std::size_t from) {
    std::size_t seen = 0, after = 0;
    for (const auto& r : svc_.Requests()) {
      if (r.path != path || r.Header("Elvarin-Device") != device) continue;
      if (++seen > from) ++after;
    }
    return after;
  };
  auto requestsFrom = [&](const std::string& path, const std::string& device) {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == path && r.Header("Elvarin-Device") == device) ++n;
    return n;
  };

  // 1. A claim for alpha's code that the service made up: alpha goes on waiting.
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  auto forger = syncwire::NewIdentity("forger").value();
  auto forged = syncwire::NewClaim(forger, "not the secret key", "ZZZZ-ZZZZ").value();
  const std::string presenceWithClaim = "{\"observed_ip\":\"127.0.0.1\",\"devices\":[],\"knocks\":[],\"claims\":[{"
                                        "\"code_hash\":\"" + syncwire::CodeHash(view->code) + "\",\"claim\":" +
                                        forged.JSON().value() + "}],\"mail\":0}";
  svc_.Inject({.path = presence, .device = a->id(), .after = true, .body = presenceWithClaim});
  ASSERT_TRUE(Eventually([&] { return faultedFrom(presence, a->id()) == 1; }, 60s));
  const std::size_t upTo = requestsFrom(presence, a->id());
  ASSERT_TRUE(Eventually([&] { return answeredAfter(presence, a->id(), upTo) >= 2; }, 60s));
  auto status = a->core().SyncPairStatus();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "waiting") << status->message;

  // 2. beta types the code with another Secret Key: both sides say so.
  app::JoinInput wrong;
  wrong.code = view->code;
  auto c = MakeDevice("gamma");
  c->Open();
  c->CreateVault();
  wrong.secret_key = std::string(c->core().EmergencyKit(kPassword).value().secret_key.view());
  wrong.password = kPassword;
  ASSERT_TRUE(b->core().SyncJoinStart(wrong).has_value());
  EXPECT_EQ(JoinOutcome(*b), "failed: " + std::string(app::sync::kWrongKeyJoinText));
  ASSERT_TRUE(Eventually([&] {
    auto s = a->core().SyncPairStatus();
    return s && s->state == "failed";
  }, 60s));
  EXPECT_EQ(a->core().SyncPairStatus()->message, std::string(app::sync::kWrongKeyPairText));

  // 3. beta types a new code right; the service names itself the inviter and mails a refusal
  // in that name: beta goes on waiting.
  view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  auto peer = [](const syncwire::Identity& id) {
    return "{\"device\":\"" + id.ID + "\",\"ed25519\":\"" + Base64Encode(id.EdPub()) + "\",\"x25519\":\"" +
           Base64Encode(id.XPub()) + "\",\"addrs\":[],\"observed_ip\":\"\",\"last_seen\":0}";
  };
  svc_.Inject({.path = "/api/v1/sync/pairings/claim", .device = b->id(), .status = 200,
               .body = "{\"group\":\"g\",\"inviter\":" + peer(forger) + "}"});
  app::JoinInput right;
  right.code = view->code;
  right.secret_key = view->secret_key;
  right.password = kPassword;
  ASSERT_TRUE(b->core().SyncJoinStart(right).has_value());
  ASSERT_TRUE(Eventually([&] { return b->core().SyncJoinStatus().state == "waiting"; }, 60s));
  const std::string msg = "{\"kind\":\"refused\",\"code_hash\":\"" + syncwire::CodeHash(view->code) + "\"}";
  const std::string part = "{\"msg\":\"" + std::string(32, 'a') + "\",\"i\":0,\"n\":1,\"data\":\"" +
                           Base64Encode(ToBytes(msg)) + "\"}";
  auto bx = svc_.Device(b->id());
  std::string bX;
  if (bx) bX = bx->x25519;
  if (bX.empty()) {
    for (const auto& r : svc_.Requests()) {
      if (r.path != "/api/v1/sync/pairings/claim") continue;
      auto at = r.body.find("\"x25519\":\"");
      if (at != std::string::npos) bX = r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10);
    }
  }
  auto bXKey = strictjson::Base64(bX);
  ASSERT_TRUE(bXKey.has_value() && bXKey->size() == 32);
  auto sealed = syncwire::Seal(forger, b->id(), *bXKey, ToBytes(part)).value();
  svc_.Inject({.path = presence, .device = b->id(), .times = 3, .status = 200,
               .body = "{\"observed_ip\":\"127.0.0.1\",\"devices\":[],\"knocks\":[],\"claims\":[],\"mail\":1}"});
  svc_.Inject({.path = "/api/v1/sync/mailbox/list", .device = b->id(), .times = 3, .status = 200,
               .body = "{\"blobs\":[{\"id\":\"forged\",\"from\":\"" + forger.ID + "\",\"size\":1,\"created\":0}]}"});
  svc_.Inject({.path = "/api/v1/sync/mailbox/get", .device = b->id(), .times = 3, .status = 200,
               .body = "{\"data\":\"" + Base64Encode(ToBytes(sealed)) + "\"}"});
  ASSERT_TRUE(Eventually([&] { return faultedFrom("/api/v1/sync/mailbox/get", b->id()) >= 1; }, 60s));
  const std::size_t lists = requestsFrom(presence, b->id());
  ASSERT_TRUE(Eventually([&] { return answeredAfter(presence, b->id(), lists) >= 2; }, 60s));
  auto joining = b->core().SyncJoinStatus();
  EXPECT_EQ(joining.state, "waiting") << joining.message;
  b->core().SyncJoinCancel();
  a->core().SyncPairCancel();
}

}  // namespace
}  // namespace elvarin::devsync
