// The sync engine's answers to the page and to other devices, one case at a time: the status
// line, the switches, removing a device, the checks of joining, scanning, the pairing stream's
// refusals, the identity file, and mail that does not add up.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "app/sync/messages.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/seal.h"
#include "tests/devsync/device.h"
#include "tests/devsync/raw_peer.h"

namespace elvarin::devsync {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::WriteFile;

class EngineTest : public DevicesTest {
 protected:
  std::unique_ptr<Device> Prepared(const std::string& name) {
    auto d = MakeDevice(name);
    fs::create_directories(d->dir() / "sync");
    return d;
  }
  static std::string PeersJSON(const std::vector<std::tuple<std::string, std::string, bool, std::string>>& peers) {
    // (name, acked json, removed, id) with generated keys.
    std::string out = R"({"version":1,"peers":{)";
    bool first = true;
    for (const auto& [name, acked, removed, id] : peers) {
      (void)id;
      auto ident = syncwire::NewIdentity(name).value();
      if (!first) out += ",";
      first = false;
      out += "\"" + ident.ID + "\":{\"name\":\"" + name + "\",\"ed25519\":\"" + Base64Encode(ident.EdPub()) +
             "\",\"x25519\":\"" + Base64Encode(ident.XPub()) + "\",\"acked\":" + acked +
             ",\"last_seen\":0,\"removed\":" + (removed ? "true" : "false") + "}";
    }
    return out + "}}";
  }
};

TEST_F(EngineTest, StatusLines) {
  struct Case {
    const char* name;
    std::string config;
    std::string peers;
    bool unlocked;
    bool inboxItem;
    std::string status, tone;
  };
  const std::string vv = R"("vv":{"me":3})";
  const Case cases[] = {
      {"removed", R"({"enabled":false,"removed":true})", "", true, false,
       "This computer was removed from sync on another of your devices. Its logins stay here, but they no longer "
       "sync.",
       "problem"},
      {"off", R"({"enabled":false})", "", true, false, "", ""},
      {"alone", R"({"enabled":true})", PeersJSON({{"old", "{}", true, ""}}), true, false,
       "Set up another computer or phone to start syncing.", "waiting"},
      {"locked with an item", R"({"enabled":true,)" + vv + "}", PeersJSON({{"b", "{}", false, ""}}), false, true,
       "Unlock Elvarin to finish syncing.", "waiting"},
      {"up to date", R"({"enabled":true,)" + vv + "}", PeersJSON({{"b", R"({"me":3})", false, ""}}), true, false,
       "Up to date", "ok"},
      {"unreachable", R"({"enabled":true,"no_servers":true,)" + vv + "}", PeersJSON({{"b", "{}", false, ""}}), true,
       false, "Can’t reach your other devices. Changes will sync when they can.", "problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Prepared(std::string("status-") + std::to_string(&c - cases));
    d->Open(false);
    if (c.unlocked) d->CreateVault();
    d->Close();
    WriteFile(d->dir() / "sync/config.json", c.config);
    // Sync keys of its own (a paired computer without any says so instead).
    ASSERT_TRUE(syncwire::NewIdentity("me").value().Save((d->dir() / "sync/device.json").string()).has_value());
    if (!c.peers.empty()) WriteFile(d->dir() / "sync/peers.json", c.peers);
    if (c.inboxItem) {
      fs::create_directories(d->dir() / "sync/inbox");
      WriteFile(d->dir() / "sync/inbox/0123456789abcdef01234567.json",
                R"({"from":"x","to":"y","base":{},"sender":{},"inner":"AQ==","unlock":true})");
    }
    d->Open(false);
    if (c.unlocked) ASSERT_TRUE(d->core().VaultUnlock(kPassword).has_value());
    auto v = d->core().SyncView();
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.tone, c.tone);
    if (c.inboxItem) {
      EXPECT_EQ(d->core().GetLockInfo().sync_hint,
                "Your master password or Secret Key was changed on another of your devices. Until this computer "
                "catches up, unlock it with the master password you used here before. Elvarin will then switch to "
                "the new one.");
    }
  }
}

TEST_F(EngineTest, WaitingForNamedDevicesOnceTheServiceAnswers) {
  auto d = Prepared("waiting");
  d->Open(false);
  d->CreateVault();
  d->Close();
  WriteFile(d->dir() / "sync/peers.json", PeersJSON({{"b", "{}", false, ""}, {"a", "{}", false, ""}}));
  d->Open(false);
  ASSERT_TRUE(d->core().VaultUnlock(kPassword).has_value());
  ASSERT_TRUE(d->sync().ensureIdentity().has_value());
  ASSERT_TRUE(d->core().SetSyncOptions({.enabled = true}).has_value());
  d->core().SyncRound();  // joins the group and reports presence
  auto v = d->core().SyncView();
  EXPECT_EQ(v.status, "Waiting for a and b to come online");
  EXPECT_EQ(v.tone, "waiting");
  ASSERT_EQ(v.devices.size(), 3u);
  EXPECT_TRUE(v.devices[0].this_device);
  EXPECT_EQ(v.devices[1].name, "a");
  EXPECT_EQ(v.devices[2].name, "b");
}

TEST_F(EngineTest, NamesAndAddresses) {
  using S = app::sync::Sync;
  EXPECT_EQ(S::JoinNames({}), "");
  EXPECT_EQ(S::JoinNames({"a"}), "a");
  EXPECT_EQ(S::JoinNames({"b", "a"}), "a and b");
  EXPECT_EQ(S::JoinNames({"c", "a", "b"}), "a, b and c");
  EXPECT_EQ(S::PickAddrs({"/ip6/fe80::1/tcp/1", "/ip4/8.8.8.8/tcp/2", "/ip4/10.0.0.2/tcp/3"}),
            (std::vector<std::string>{"/ip4/10.0.0.2/tcp/3", "/ip4/8.8.8.8/tcp/2"}));
  EXPECT_EQ(S::DeviceNameFor("anna-laptop.local"), "anna laptop");
  EXPECT_EQ(S::DeviceNameFor("desk-1.lan"), "desk 1");
  EXPECT_EQ(S::DeviceNameFor("box.LOCAL"), "box.LOCAL");
  EXPECT_EQ(S::DeviceNameFor(std::nullopt), "This computer");
  EXPECT_EQ(S::DeviceNameFor("---"), "This computer");
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("/ip4/192.168.1." + std::to_string(i) + "/tcp/1");
  EXPECT_EQ(S::PickAddrs(eight), std::vector<std::string>(eight.begin(), eight.begin() + 6));
}

TEST_F(EngineTest, SwitchesAndRemoval) {
  auto d = Prepared("switches");
  d->Open(false);
  d->CreateVault();
  ASSERT_TRUE(d->sync().ensureIdentity().has_value());
  // Both in one call: never use the service wins over the mailbox.
  auto v1 = d->core().SetSyncOptions({.enabled = true, .mailbox = true, .no_servers = true});
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(v1->no_servers);
  EXPECT_FALSE(v1->mailbox);
  auto cfg = d->sync().files().LoadConfig();
  EXPECT_TRUE(cfg.forget_pending);
  ASSERT_TRUE(d->core().SetSyncOptions({.no_servers = false}).has_value());
  EXPECT_FALSE(d->sync().files().LoadConfig().forget_pending);
  EXPECT_FALSE(d->core().SyncView().mailbox);  // turning it back on is the user's choice

  // A removed computer stays off.
  d->Close();
  WriteFile(d->dir() / "sync/config.json", R"({"enabled":false,"removed":true})");
  d->Open(false);
  auto v2 = d->core().SetSyncOptions({.enabled = true});
  ASSERT_TRUE(v2.has_value());
  EXPECT_FALSE(v2->enabled);
  EXPECT_TRUE(v2->removed);

  struct Bad {
    std::string id;
  };
  for (const auto& b : {Bad{"nobody"}, Bad{d->id()}}) {
    auto st = d->core().RemoveSyncDevice(b.id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "That device isn’t syncing with this computer.");
  }
}

TEST_F(EngineTest, RemovingWhileLockedIsRefused) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  const std::string bID = b->id();
  a->core().Lock();
  auto st = a->core().RemoveSyncDevice(bID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Unlock Elvarin first, so that your other devices also learn that this device was removed.");
  EXPECT_FALSE(a->sync().files().LoadPeers().at(bID).removed);
  ASSERT_TRUE(a->core().VaultUnlock(kPassword).has_value());
  EXPECT_TRUE(a->core().RemoveSyncDevice(bID).has_value());
  EXPECT_TRUE(a->core().RemoveSyncDevice(bID).has_value());  // again: fine
  EXPECT_TRUE(Eventually([&] { return b->core().SyncView().removed; }));
  auto pair = b->core().SyncPairStart(kPassword);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(),
            "This computer was removed from sync, so it can’t set up other devices. Set them up from one of your "
            "other devices.");
}

TEST_F(EngineTest, MailboxOffForgetsUploads) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  a->Open();
  a->CreateVault();
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  const std::string bID = b->id();
  b->Close();
  a->Add("more", "pw-more");
  std::vector<std::string> uploaded;
  ASSERT_TRUE(Eventually([&] {
    auto item = a->sync().files().Outbox(bID);
    if (item) uploaded = item->uploaded;
    return !uploaded.empty();
  }));
  auto v = a->core().SetSyncOptions({.mailbox = false});
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->mailbox);
  auto item = a->sync().files().Outbox(bID);
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->uploaded.empty());
  EXPECT_TRUE(Eventually([&] {
    std::string state = svc_.StateJSON();
    for (const auto& id : uploaded) {
      if (state.find(id) != std::string::npos) return false;
    }
    return true;
  }));
  // Nothing more is mailed.
  a->Add("after", "pw-after");
  std::this_thread::sleep_for(1s);
  auto later = a->sync().files().Outbox(bID);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->uploaded.empty());
}

TEST_F(EngineTest, JoinChecks) {
  auto d = MakeDevice("joining");
  d->Open(false);
  struct Case {
    std::string code, key, password, text;
  };
  const std::string sk = "EV1-ABCDEF-GHJKMN-PQRST-VWXYZ-01234-567890";
  const Case cases[] = {
      {"ABCD-1234", sk, "", "Type your master password."},
      {sk, "ABCD-1234", kPassword,
       "That’s the Secret Key. The pairing code is the short one, with 8 letters and numbers, like ABCD-1234."},
      {"hello", sk, kPassword, "That doesn’t look like a pairing code. It has 8 letters and numbers, like ABCD-1234."},
      {"ABCD-1234", "abcd 1234", kPassword, "That’s the pairing code. The Secret Key is the long one that starts with “EV1”."},
  };
  for (const auto& c : cases) {
    app::JoinInput in;
    in.code = c.code;
    in.secret_key = c.key;
    in.password = c.password;
    auto r = d->core().SyncJoinStart(in);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  app::JoinInput qr;
  qr.qr = "EVPAIR1:not-a-qr";
  qr.password = kPassword;
  EXPECT_FALSE(d->core().SyncJoinStart(qr).has_value());
  // Never using the service: a typed code cannot work.
  ASSERT_TRUE(d->core().SetSyncOptions({.no_servers = true}).has_value());
  auto source = MakeDevice("source");
  source->Open(false);
  source->CreateVault();
  auto view = source->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value());
  app::JoinInput typed;
  typed.code = view->code;
  typed.secret_key = view->secret_key;
  typed.password = kPassword;
  auto r = d->core().SyncJoinStart(typed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "This computer is set to never use Elvarin servers, so it can’t use a typed code. Scan the QR code "
            "instead, with both devices on the same network.");
  // A computer with a vault is never set up from another device.
  auto r2 = source->core().SyncJoinStart(typed);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().message().starts_with("This computer already has a vault."));
}

// The QR scanner tells the user which QR code they showed it.
TEST_F(EngineTest, ScanningQRCodes) {
  auto d = MakeDevice("scanner");
  d->Open(false);
  auto scan = [&](const std::string& text) {
    auto m = qr::internal::EncodeMatrix(text).value();
    const int scale = 3, quiet = 4, side = (m.width + 2 * quiet) * scale;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < m.width; ++y)
      for (int x = 0; x < m.width; ++x)
        if (m.dark[static_cast<std::size_t>(y) * m.width + x])
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
              grey[static_cast<std::size_t>((y + quiet) * scale + dy) * side + (x + quiet) * scale + dx] = 0;
    return d->core().ScanPairingQR(grey, side, side);
  };
  std::vector<std::uint8_t> blank(100 * 100, 255);
  auto none = d->core().ScanPairingQR(blank, 100, 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  auto kit = scan("EV1-ABCDEF-GHJKMN-PQRST-VWXYZ-01234-567890");
  ASSERT_FALSE(kit.has_value());
  EXPECT_EQ(kit.error().message(),
            "That’s the QR code from an Emergency Kit. On your other device, open Settings › Sync › “Set up "
            "another computer or phone” and scan the code it shows.");
  Bytes secret(syncwire::kInviteSecretSize, 7);
  auto inviteText = syncwire::InviteText(secret);
  ASSERT_TRUE(inviteText.has_value());
  auto invite = scan(std::string(inviteText->view()));
  ASSERT_FALSE(invite.has_value());
  EXPECT_EQ(invite.error().message(),
            "That’s an invite to a shared vault. To accept it, open Settings › Sharing and choose “Accept an "
            "invite”.");
  EXPECT_FALSE(scan("hello").has_value());

  auto source = MakeDevice("source");
  source->Open(false);
  source->CreateVault();
  ASSERT_TRUE(source->core().SyncPairStart(kPassword).has_value());
  std::string text(source->core().PairingQRText().view());
  auto pairing = scan(text);
  ASSERT_TRUE(pairing.has_value());
  EXPECT_EQ(*pairing, text);
}

// A device.json that cannot be read is moved aside under a name of its own and new keys are made
// when they are needed; the status says that this computer must be set up again, also after a
// restart, for as long as a paired device knows only the old keys.
TEST_F(EngineTest, UnreadableIdentityFileIsSetAside) {
  const std::string setUpAgain =
      "This computer’s sync keys couldn’t be read, so it no longer syncs with your other devices. Set it up again "
      "from Settings › Sync.";
  auto other = syncwire::NewIdentity("other").value();
  auto keys = [&](const std::string& id) {
    return R"({"version":1,"id":")" + id + R"(","name":"n","ed25519_seed":")" + Base64Encode(other.EdSeed.span()) +
           R"(","x25519_private":")" + Base64Encode(other.XPriv.span()) + R"("})";
  };
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"cut short", "{\"version\":1,\"id\":\"x\""},
      {"empty", ""},
      {"keys of another device", keys(std::string(24, 'a'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Prepared(std::string("unreadable-") + std::to_string(&c - cases));
    const fs::path sync = d->dir() / "sync";
    WriteFile(sync / "device.json", c.content);
    WriteFile(sync / "device.json.unreadable", "set aside before");
    WriteFile(sync / "config.json", R"({"enabled":true})");
    WriteFile(sync / "peers.json", PeersJSON({{"b", "{}", false, ""}}));
    d->Open(false);
    d->CreateVault();
    EXPECT_FALSE(fs::exists(sync / "device.json"));
    EXPECT_EQ(ReadFile(sync / "device.json.unreadable"), "set aside before");
    EXPECT_EQ(ReadFile(sync / "device.json.unreadable-2"), c.content);
    auto v = d->core().SyncView();
    EXPECT_EQ(v.status, setUpAgain);
    EXPECT_EQ(v.tone, "problem");

    auto pair = d->core().SyncPairStart(kPassword);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    auto made = syncwire::LoadIdentity((sync / "device.json").string());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->ID, d->id());
    EXPECT_NE(made->ID, other.ID);
    d->core().SyncRound();
    EXPECT_EQ(d->core().SyncView().status, setUpAgain) << "the peer still knows only the old keys";
    EXPECT_TRUE(d->core().SyncView().set_up_again);
    d->core().SyncPairCancel();

    d->Restart();
    EXPECT_EQ(d->id(), made->ID);
    EXPECT_EQ(d->core().SyncView().status, setUpAgain);
    EXPECT_EQ(ReadFile(sync / "device.json.unreadable-2"), c.content);
  }
}

// The way out with real devices: a paired computer whose keys were damaged sets up another
// device with its new keys.
TEST_F(EngineTest, SetUpAgainAfterTheKeysWereLost) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  auto b = MakeDevice("beta");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  const std::string before = a->id();
  std::string login = a->Add("Netflix", "pw-netflix");
  a->Close();
  WriteFile(a->dir() / "sync/device.json", "{\"version\":1,");
  a->Open();
  ASSERT_TRUE(a->core().VaultUnlock(kPassword).has_value());
  EXPECT_TRUE(a->core().SyncView().status.starts_with("This computer’s sync keys couldn’t be read"));
  auto c = MakeDevice("gamma");
  c->Open();
  ASSERT_TRUE(PairByCode(*a, *c));
  EXPECT_NE(a->id(), before);
  EXPECT_EQ(c->Snapshot().at(login).password, "pw-netflix");
  // beta still knows only the old keys.
  EXPECT_TRUE(a->core().SyncView().status.starts_with("This computer’s sync keys")) << a->core().SyncView().status;
}

// Setting up again as the status asks: the other device makes a code and the computer with the
// new keys, which keeps its vault, is set up from it. What both made meanwhile ends up on both
// (an edit made on both sides keeps an older copy), the old keys' device goes from the other
// device's list, and both are up to date again.
TEST_F(EngineTest, SetUpAgainFromAnotherDevice) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  auto b = MakeDevice("beta");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  const std::string shared = a->Add("Shared", "pw-shared");
  ASSERT_TRUE(Eventually([&] { return SameEverywhere({a.get(), b.get()}); }));
  const std::string oldID = a->id();
  a->Close();
  WriteFile(a->dir() / "sync/device.json", "{\"version\":1,");
  a->Open();
  ASSERT_TRUE(a->core().VaultUnlock(kPassword).has_value());
  const std::string onA = a->Add("Made on alpha", "pw-alpha");
  const std::string onB = b->Add("Made on beta", "pw-beta");
  a->Edit(shared, "Shared", "pw-shared-alpha");
  b->Edit(shared, "Shared", "pw-shared-beta");
  a->core().SyncRound();
  EXPECT_TRUE(a->core().SyncView().set_up_again);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(PairByCode(*b, *a));
  const std::string newID = a->id();
  EXPECT_NE(newID, oldID);
  // The flag goes with the local step that merges what the Welcome brought (kicked as the join
  // ends).
  EXPECT_TRUE(Eventually([&] { return !a->core().SyncView().set_up_again; }));
  auto passwords = [](const Logins& l) {
    std::multiset<std::string> out;
    for (const auto& [id, login] : l) out.insert(login.password);
    return out;
  };
  const std::multiset<std::string> want{"pw-alpha", "pw-beta", "pw-shared-alpha", "pw-shared-beta"};
  EXPECT_TRUE(Eventually([&] {
    return SameEverywhere({a.get(), b.get()}) && passwords(a->Snapshot()) == want;
  }, 60s)) << "alpha " << a->Snapshot().size() << " logins, beta " << b->Snapshot().size();
  const auto synced = std::chrono::steady_clock::now();
  EXPECT_EQ(ConflictCopies(a->Snapshot()), 1);
  EXPECT_TRUE(a->Snapshot().contains(onB));
  EXPECT_TRUE(b->Snapshot().contains(onA));
  auto ids = [](app::SyncView v) {
    std::set<std::string> out;
    for (const auto& d : v.devices) out.insert(d.id);
    return out;
  };
  EXPECT_TRUE(Eventually([&] {
    return ids(b->core().SyncView()) == std::set<std::string>{b->id(), newID} &&
           b->core().SyncView().status == "Up to date" && a->core().SyncView().status == "Up to date";
  }, 60s)) << "beta: " << b->core().SyncView().status << "; alpha: " << a->core().SyncView().status;
  std::printf("set up again: in step %lld ms after the code was typed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(synced - started).count()));

  // Both go on syncing, and the status stays right after a restart.
  a->Restart();
  EXPECT_FALSE(a->core().SyncView().set_up_again);
  const std::string later = b->Add("Later", "pw-later");
  EXPECT_TRUE(Eventually([&] { return a->Snapshot().contains(later); }, 60s));
}

// A data folder copied to another place (another computer, or another folder on this one) brings
// the sync keys with it. The copy gets keys of its own, says that it must be set up again, and is
// set up again from another device; the computer the keys belong to goes on with them, and the
// three end up as three devices that agree. The keys set aside on the copy go once it is set up.
TEST_F(EngineTest, CopiedDataFolderGetsKeysOfItsOwn) {
  const std::string copiedText =
      "This data folder’s sync keys were copied from another Elvarin data folder on this computer, so Elvarin made "
      "new ones for it. Until it’s set up again from Settings › Sync, it doesn’t sync with your other devices.";
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  auto b = MakeDevice("beta");
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  a->Add("Before the copy", "pw-before");
  ASSERT_TRUE(Eventually([&] { return SameEverywhere({a.get(), b.get()}); }));
  const std::string aID = a->id();
  auto pairing = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(pairing.has_value());
  const std::string secretKey = pairing->secret_key;
  a->core().SyncPairCancel();
  a->Close();
  fs::copy(a->dir(), tmp_.path() / "copy", fs::copy_options::recursive);
  a->Open();
  ASSERT_TRUE(a->core().VaultUnlock(kPassword).has_value());
  auto c = MakeDevice("copy");
  c->Open();
  app::UnlockInput in;
  in.password = kPassword;
  in.secret_key = secretKey;
  in.remember = true;
  ASSERT_TRUE(c->core().VaultUnlockWith(std::move(in)).second.has_value());

  EXPECT_EQ(a->id(), aID);
  EXPECT_FALSE(a->core().SyncView().set_up_again);
  EXPECT_NE(c->id(), aID);
  EXPECT_TRUE(fs::exists(c->dir() / "sync/device.json.copied"));
  auto v = c->core().SyncView();
  EXPECT_TRUE(v.set_up_again);
  EXPECT_EQ(v.status, copiedText);
  EXPECT_EQ(v.tone, "problem");
  c->Add("Made on the copy", "pw-copy");
  c->core().SyncRound();
  const std::string later = a->Add("Made on alpha", "pw-alpha");
  EXPECT_TRUE(Eventually([&] { return b->Snapshot().contains(later); }, 60s)) << "alpha no longer syncs with beta";
  EXPECT_EQ(c->core().SyncView().status, copiedText);
  c->Restart();
  EXPECT_EQ(c->core().SyncView().status, copiedText);

  ASSERT_TRUE(PairByCode(*b, *c));
  EXPECT_NE(c->id(), aID);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(c->dir() / "sync/device.json.copied"); }))
      << "alpha's private keys stay on the copy";
  EXPECT_TRUE(fs::exists(a->dir() / "sync/device.json"));
  auto passwords = [](const Logins& l) {
    std::multiset<std::string> out;
    for (const auto& [id, login] : l) out.insert(login.password);
    return out;
  };
  const std::multiset<std::string> want{"pw-before", "pw-copy", "pw-alpha"};
  EXPECT_TRUE(Eventually([&] {
    return SameEverywhere({a.get(), b.get(), c.get()}) && passwords(a->Snapshot()) == want;
  }, 60s)) << "alpha " << a->Snapshot().size() << ", beta " << b->Snapshot().size() << ", copy " << c->Snapshot().size();
  auto ids = [](app::SyncView view) {
    std::set<std::string> out;
    for (const auto& d : view.devices) out.insert(d.id);
    return out;
  };
  const std::set<std::string> three{a->id(), b->id(), c->id()};
  EXPECT_EQ(three.size(), 3u);
  EXPECT_TRUE(Eventually([&] {
    return ids(a->core().SyncView()) == three && ids(b->core().SyncView()) == three &&
           ids(c->core().SyncView()) == three && a->core().SyncView().status == "Up to date" &&
           b->core().SyncView().status == "Up to date" && c->core().SyncView().status == "Up to date";
  }, 60s)) << "alpha: " << a->core().SyncView().status << "; beta: " << b->core().SyncView().status
           << "; copy: " << c->core().SyncView().status;
}

// A device.json that a newer version wrote is kept and sync waits for an update: no new keys
// are made over it.
TEST_F(EngineTest, NewerIdentityFileIsKept) {
  const std::string content = R"({"version":2,"id":"x","name":"n","ed25519_seed":"","x25519_private":""})";
  const std::string newer = "This vault was saved by a newer version of Elvarin. Please update.";
  auto d = Prepared("identity-newer");
  WriteFile(d->dir() / "sync/device.json", content);
  WriteFile(d->dir() / "sync/config.json", R"({"enabled":true})");
  d->Open(false);
  d->CreateVault();
  auto pair = d->core().SyncPairStart(kPassword);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), newer);
  EXPECT_EQ(ReadFile(d->dir() / "sync/device.json"), content);
  auto v = d->core().SyncView();
  EXPECT_EQ(v.status, newer);
  EXPECT_EQ(v.tone, "problem");
  d->core().SyncRound();
  EXPECT_EQ(ReadFile(d->dir() / "sync/device.json"), content);
  EXPECT_FALSE(fs::exists(d->dir() / "sync/device.json.unreadable"));
}

// What reaches a device with an open pairing over the pair stream from devices it does not know.
TEST_F(EngineTest, PairStreamRefusals) {
  auto a = MakeDevice("alpha");
  a->Open();
  a->CreateVault();
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value());
  auto q = syncwire::DecodePairingQR(a->core().PairingQRText().view()).value();
  Bytes ed = strictjson::Base64(q.ed).value();
  auto stranger = syncwire::NewIdentity("stranger").value();
  const std::string code = view->code;
  const std::string sk = view->secret_key;
  auto state = [&] { return a->core().SyncPairStatus().value().state; };

  // Far more than a claim, before anything is known of the sender: refused unread.
  auto big = RawPair(stranger, ed, q.addrs, Announce(8 * 1024 * 1024));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_FALSE(big->replied);
  EXPECT_EQ(state(), "waiting");

  auto ask = [&](const syncwire::Identity& as, const syncwire::Claim& claim, const std::string& typed) {
    auto req = app::sync::EncodePairRequest(claim, typed).value();
    auto r = RawPair(as, ed, q.addrs, Frame(req));
    EXPECT_TRUE(r.has_value());
    app::sync::PairReply reply;
    EXPECT_TRUE(r->replied) << r->error;
    EXPECT_TRUE(app::sync::DecodePairReply(r->reply, reply).has_value());
    return reply;
  };
  const std::string wrong =
      "That pairing code is wrong or has expired. Make a new one on your other device and try again.";
  auto claim = syncwire::NewClaim(stranger, sk, code).value();
  EXPECT_EQ(ask(stranger, claim, "ZZZZ-ZZZZ").error, wrong);
  auto other = syncwire::NewIdentity("other").value();
  EXPECT_EQ(ask(other, claim, code).error, wrong);  // someone else's claim
  EXPECT_EQ(state(), "waiting");
  EXPECT_FALSE(a->core().SyncView().paired);

  // A good claim while the vault is locked: the pairing fails with the reason, and so does the
  // answer.
  a->core().Lock();
  const std::string unlock = "Unlock Elvarin on this computer to finish setting up the other one.";
  std::string lower = code;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ask(stranger, claim, " " + lower + " ").error, unlock);
  auto after = a->core().SyncPairStatus().value();
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.message, unlock);
  EXPECT_TRUE(after.code.empty());
  EXPECT_TRUE(after.secret_key.empty());
}

TEST_F(EngineTest, PairingExpires) {
  auto a = MakeDevice("alpha");
  a->Open(false);
  a->CreateVault();
  auto view = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->state, "waiting");
  ASSERT_TRUE(view->qr.has_value());
  EXPECT_GT(view->qr->size, 0);
  EXPECT_LE(view->seconds, 600);
  EXPECT_GE(view->seconds, 599);
  auto second = a->core().SyncPairStart(kPassword);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->code, view->code);
  a->ShiftClock(601);
  auto expired = a->core().SyncPairStatus().value();
  EXPECT_EQ(expired.state, "expired");
  EXPECT_EQ(expired.seconds, 0);
  ASSERT_TRUE(expired.qr.has_value());
  EXPECT_EQ(expired.qr->size, 0);
  EXPECT_TRUE(expired.code.empty());
  EXPECT_EQ(std::string(a->core().PairingQRText().view()), "");
  auto wrong = a->core().SyncPairStart("not the password");
  ASSERT_FALSE(wrong.has_value());
  a->core().Lock();
  auto locked = a->core().SyncPairStart(kPassword);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), "Elvarin is locked.");
  a->core().SyncPairCancel();
  EXPECT_EQ(a->core().SyncPairStatus().value().state, "none");
}

// Mail parts that do not add up are deleted, and what one sender may have waiting is bounded.
TEST_F(EngineTest, MailReassemblyIsBounded) {
  auto a = MakeDevice("alpha");
  auto b = MakeDevice("beta");
  b->SetTweak([](app::sync::Sync& s) {
    s.Times.mail_partials = 2;
    s.Times.mail_bytes = 64 * 1024;
  });
  a->Open();
  a->CreateVault();
  b->Open();
  ASSERT_TRUE(PairByCode(*a, *b));
  // alpha stops; its identity sends what the test makes.
  const std::string aPath = (a->dir() / "sync/device.json").string();
  a->Close();
  auto alpha = syncwire::LoadIdentity(aPath).value();
  auto peersOfA = app::sync::Files((a->dir() / "sync").string()).LoadPeers();
  ASSERT_EQ(peersOfA.size(), 1u);
  const std::string bID = peersOfA.begin()->first;
  Bytes bX = peersOfA.begin()->second.X();
  auto client = httpclient::NewSyncServer(base_, alpha.Copy());
  auto put = [&](const std::string& msg, int i, int n, std::size_t size) {
    strictjson::Writer w;
    w.BeginObject();
    w.Name("msg").String(msg);
    w.Name("i").Int(i);
    w.Name("n").Int(n);
    w.Name("data").Base64String(Bytes(size, 'x'));
    w.EndObject();
    auto json = w.Finish().value();
    auto sealed = syncwire::Seal(alpha, bID, bX, AsBytes(json)).value();
    auto id = client->Put(bID, AsBytes(sealed));
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  };
  // What alpha mailed before it stopped is taken in first.
  ASSERT_TRUE(Eventually([&] { return svc_.MailCount(bID) == 0; }));
  b->Close();
  // Parts out of range: deleted unread.
  put("m0", 0, 0, 10);
  put("m1", 0, 4097, 10);
  put("m2", 2, 2, 10);
  // Three unfinished messages: the oldest gives way.
  put("m3", 0, 2, 10);
  put("m4", 0, 2, 10);
  put("m5", 0, 2, 10);
  // A message that would hold more than the sender may have waiting goes whole (and m4, the
  // oldest then, gives way to it first).
  put("m6", 0, 3, 40 * 1024);
  put("m6", 1, 3, 40 * 1024);
  b->Restart();
  ASSERT_TRUE(Eventually([&] { return svc_.MailCount(bID) <= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc_.MailCount(bID), 1u);  // m5 waits for its second part
}

// The operations for a front end that embeds the core.
TEST_F(EngineTest, EmbeddingOperations) {
  auto a = MakeDevice("alpha");
  a->Open(false);
  EXPECT_EQ(a->core().AccountID(), "");
  a->CreateVault();
  EXPECT_FALSE(a->core().AccountID().empty());
  auto key = a->core().UnlockKeyFor(kPassword);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(a->core().UnlockKeyFor("wrong password").has_value());
  a->core().Lock();
  app::UnlockInput in;
  in.unlock_key = std::move(*key);
  auto [result, st] = a->core().VaultUnlockWith(std::move(in));
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(a->core().LockState(), "unlocked");

  // Leaving while sync is off: complete, and nothing is sent.
  const auto before = svc_.RequestCount();
  auto left = a->core().LeaveSync();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(*left);
  EXPECT_EQ(svc_.RequestCount(), before);

  // Rounds on demand, a restart of networking, and the end.
  auto b = MakeDevice("beta");
  b->Open(false);
  ASSERT_TRUE(a->core().SyncPairStart(kPassword).has_value());
  app::JoinInput join;
  auto view = a->core().SyncPairStatus().value();
  join.code = view.code;
  join.secret_key = view.secret_key;
  join.password = kPassword;
  ASSERT_TRUE(b->core().SyncJoinStart(join).has_value());
  ASSERT_TRUE(Eventually([&] {
    a->core().SyncRound();
    b->core().SyncRound();
    return b->core().LockState() == "unlocked";
  }));
  a->core().ResumeNetwork();
  a->core().SyncRound();
  EXPECT_TRUE(a->core().SyncView().paired);

  // beta leaves while alpha is away: not complete, and beta stays on the service's list.
  a->Close();
  auto gone = b->core().LeaveSync();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(*gone);
  auto seen = svc_.Device(b->id());
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->removed);
  EXPECT_TRUE(b->core().SyncView().removed);

  b->core().Shutdown();
  EXPECT_EQ(b->core().LockState(), "locked");
  const auto after = svc_.RequestCount();
  b->core().syncKick();
  b->core().SyncRound();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(svc_.RequestCount(), after);
}

}  // namespace
}  // namespace elvarin::devsync
