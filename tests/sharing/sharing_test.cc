// Sharing a vault between two people with real parts: real cores with their own data folders,
// the real sync engines and sharing service, the test sync web service on 127.0.0.1 and the
// real peer-to-peer node. The vault contents are checked on every device after each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "app/sync/share_child.h"
#include "core/replica/codec.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/seal.h"
#include "tests/devsync/device.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ELVARIN_TEST_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace elvarin::devsync {
namespace {

namespace fs = std::filesystem;

// The logins of one vault on a device (by id: title and password).
std::map<std::string, std::pair<std::string, std::string>> VaultLogins(Device& d, const std::string& vaultID) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& [id, l] : d.Snapshot()) {
    if (l.vault == vaultID && !l.trashed) out[id] = {l.title, l.password};
  }
  return out;
}

bool HasVault(Device& d, const std::string& vaultID) {
  std::lock_guard lock(d.core().mu());
  auto* v = d.core().vaultLocked();
  return v && vault::Vault(*v, vaultID).has_value();
}

std::vector<std::string> VaultNames(Device& d) {
  std::vector<std::string> out;
  std::lock_guard lock(d.core().mu());
  auto* v = d.core().vaultLocked();
  if (!v) return out;
  for (const auto& info : vault::Vaults(*v)) out.push_back(info.name);
  return out;
}

// A secret as the memory scan below takes it: each byte masked (XOR 0x5a), so that the test's
// own copy of it is not one of the copies it finds.
std::string Masked(std::string_view plain) {
  std::string m(plain);
  for (char& c : m) c = static_cast<char>(c ^ 0x5a);
  return m;
}

// Copies of a secret in blocks of this process's memory that are in use: every readable and
// writable mapping that no file backs (heaps, thread stacks), read through /proc/self/mem. With
// AddressSanitizer a copy in freed memory (poisoned) is not counted: only what something still
// holds. masked is the secret as Masked gives it.
std::size_t CopiesInMemory(const std::string& masked) {
  const std::size_t n = masked.size();
  constexpr std::size_t kChunk = 1 << 20;
  void* buf = mmap(nullptr, kChunk + n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buf == MAP_FAILED || n == 0) return 0;
  auto* bytes = static_cast<unsigned char*>(buf);
  const auto own = reinterpret_cast<std::uintptr_t>(buf);
  const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::size_t found = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto first = static_cast<unsigned char>(masked[0] ^ 0x5a);
  while (fd >= 0 && std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev;
    unsigned long inode = 0;
    in >> range >> perms >> offset >> dev >> inode;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || inode != 0) continue;
    const auto dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > (std::uintptr_t{16} << 30) || (own >= start && own < end)) continue;  // shadow; the scan's buffer
    for (std::uintptr_t at = start; at < end; at += kChunk) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk + n - 1, end - at);
      const ssize_t got = pread(fd, bytes, want, static_cast<off_t>(at));
      if (got <= 0 || static_cast<std::size_t>(got) < n) continue;
      const std::size_t last = std::min<std::size_t>(static_cast<std::size_t>(got) - n, kChunk - 1);
      for (std::size_t i = 0; i <= last; ++i) {
        const void* hit = std::memchr(bytes + i, first, last + 1 - i);
        if (!hit) break;
        i = static_cast<const unsigned char*>(hit) - bytes;
        std::size_t k = 1;
        while (k < n && bytes[i + k] == static_cast<unsigned char>(masked[k] ^ 0x5a)) ++k;
        if (k < n) continue;
#ifdef ELVARIN_TEST_ASAN
        if (__asan_address_is_poisoned(reinterpret_cast<void*>(at + i))) continue;
#endif
        ++found;
      }
    }
  }
  if (fd >= 0) close(fd);
  std::memset(buf, 0, kChunk + n);
  munmap(buf, kChunk + n);
  return found;
}

// A password of its own for a test (longer than a short string's inline buffer, so that every
// copy of it lives in a block of its own), masked as the scan takes it.
std::string NewMaskedPassword() {
  static std::mt19937_64 rng{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, "pw-%016llx-%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  std::string m = Masked(text);
  std::memset(text, 0, sizeof text);
  return m;
}

// A share's engine on a device.
app::sync::Sync& ShareEngine(Device& d, const std::string& shareID) {
  auto c = app::sync::Shares::Of(d.core())->shareFor(shareID);
  EXPECT_NE(c, nullptr);
  return c->engine();
}

// The share's replica on a device as its next local step finds it; with reserve, that many
// sequence numbers of the device are set aside (for a batch the test makes in its name).
replica::State ShareState(Device& d, const std::string& shareID, std::uint64_t reserve = 0) {
  replica::State copy;
  app::sync::StateCallback take = [&](replica::State& st, replica::Time) -> Status {
    st.seq += reserve;
    st.vv[st.device] = st.seq;
    copy = st;
    return Ok();
  };
  EXPECT_TRUE(ShareEngine(d, shareID).localStep(&take).has_value());
  return copy;
}

// Leaves a batch in a share device's inbox as the direct path and the mailbox leave what came
// from the device from (which both have authenticated): what a modified client of the other
// person can send.
void Deliver(Device& to, const std::string& shareID, const std::string& vaultID, const std::string& from,
             const replica::Batch& b) {
  app::sync::Sync& engine = ShareEngine(to, shareID);
  SecretBytes key;
  {
    std::lock_guard lock(to.core().mu());
    auto vk = to.core().vaultLocked()->VaultKey(vaultID);
    ASSERT_TRUE(vk.has_value());
    key = syncwire::ShareKey(vk->span(), shareID);
    vk->Clear();
  }
  auto json = replica::EncodeBatch(b);
  ASSERT_TRUE(json.has_value());
  auto sealed = syncwire::SealInner(key.span(), from, engine.DeviceID(), json->span());
  ASSERT_TRUE(sealed.has_value());
  app::sync::Item item;
  item.from = from;
  item.to = engine.DeviceID();
  item.base = b.base;
  item.sender = b.sender;
  item.inner = std::move(*sealed);
  ASSERT_TRUE(engine.files().AddInbox(item).has_value());
  engine.Kick();
}

// A record of key with value, stamped with the dot (device, n) and a vector over everything the
// state holds, so that it replaces what the receiver has of the key.
replica::Record Stamped(const replica::State& st, const std::string& key, replica::Value v, const std::string& device,
                        std::uint64_t n, std::uint64_t t = 0) {
  replica::VV vv = st.vv;
  vv[device] = std::max(vv[device], n);
  vv[st.device] = std::max(vv[st.device], st.seq);
  if (t == 0) t = replica::UnixMillis(std::chrono::system_clock::now()) * 65536;
  return replica::Record{key, t, replica::Dot{device, n}, vv, std::move(v)};
}

// The vault file's revision: it grows with every save of the vault.
std::uint64_t Saves(Device& d) {
  std::lock_guard lock(d.core().mu());
  return d.core().vaultEpochLocked();
}

std::string KeyOf(Device& d, const std::string& vaultID) {
  std::lock_guard lock(d.core().mu());
  auto* v = d.core().vaultLocked();
  if (!v) return {};
  auto k = v->VaultKey(vaultID);
  if (!k) return {};
  std::string out = Base64Encode(k->span());
  k->Clear();
  return out;
}

class SharingTest : public DevicesTest {
 protected:
  std::unique_ptr<Device> Person(const std::string& name) {
    auto d = MakeDevice(name);
    d->Open();
    d->CreateVault();
    return d;
  }
  // The owner shares the vault with "Bob"; the member accepts. Answers the member's share view.
  app::ShareView ShareAndAccept(Device& owner, Device& member, const std::string& vaultID) {
    app::ShareInput in;
    in.vault_id = vaultID;
    in.to = " Bob ";
    in.from = "Ann\t";
    auto invite = owner.core().ShareVault(in);
    EXPECT_TRUE(invite.has_value()) << (invite ? "" : invite.error().message());
    if (!invite) return {};
    EXPECT_EQ(invite->to, "Bob");
    EXPECT_EQ(invite->code.size(), 39u);
    EXPECT_NE(invite->message.find("Ann shared the vault “Family” with you in Elvarin."), std::string::npos);
    EXPECT_NE(invite->message.find("It works for 7 days.\n\n" + invite->code), std::string::npos);
    app::AcceptInput a;
    a.code = "Here you go: " + invite->message + " Thanks!";
    a.password = kPassword;
    auto view = member.core().AcceptShareInvite(a);
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message());
    return view ? *view : app::ShareView{};
  }
  // The owner's invite of a vault to one person, from "Ann", as the Share dialog makes it.
  Result<app::InviteView> Invite(Device& owner, const std::string& vaultID, const std::string& to) {
    app::ShareInput in;
    in.vault_id = vaultID;
    in.to = to;
    in.from = "Ann";
    return owner.core().ShareVault(in);
  }
  // The member accepts an invite's code with the master password.
  Result<app::ShareView> Accept(Device& member, const std::string& code) {
    app::AcceptInput a;
    a.code = code;
    a.password = kPassword;
    return member.core().AcceptShareInvite(a);
  }
  // Ann's vault "Family" with the login "Netflix", shared with Bob and arrived on his device.
  struct Family {
    std::unique_ptr<Device> ann, bob;
    std::string id, netflix;
    app::ShareView view;  // Bob's
  };
  void ShareFamily(Family& f, const std::string& annName = "ann", const std::string& bobName = "bob") {
    f.ann = Person(annName);
    f.bob = Person(bobName);
    auto fam = f.ann->core().CreateVault("Family");
    ASSERT_TRUE(fam.has_value());
    f.id = *fam;
    f.netflix = f.ann->Add("Netflix", "pw-netflix", f.id);
    f.view = ShareAndAccept(*f.ann, *f.bob, f.id);
    ASSERT_FALSE(f.view.id.empty());
    ASSERT_TRUE(Eventually([&] { return VaultLogins(*f.bob, f.id).size() == 1; }, 60s));
  }
  // The family share of Ann's laptop and Bob's, and Ann's desktop paired with her laptop, holding
  // the shared vault as its owner too.
  void ShareFamilyWithTwoOwnerComputers(Family& f, std::unique_ptr<Device>& ann2) {
    ASSERT_NO_FATAL_FAILURE(ShareFamily(f, "ann-laptop", "bob-laptop"));
    ann2 = MakeDevice("ann-desktop");
    ann2->Open();
    ASSERT_TRUE(PairByCode(*f.ann, *ann2));
    ASSERT_TRUE(Eventually([&] {
      auto owned = ann2->core().SharingView().owned;
      return VaultLogins(*ann2, f.id).size() == 1 && owned.size() == 1 && owned[0].people.size() == 1;
    }, 120s));
  }
};

TEST_F(SharingTest, ShareAcceptAdmitEditRemove) {
  auto ann = Person("ann-laptop");
  auto bob = Person("bob-laptop");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  const std::string family = *fam;
  std::string netflix = ann->Add("Netflix", "pw-netflix", family);
  ann->Add("Private", "pw-private");  // in My Vault: never shared

  auto view = ShareAndAccept(*ann, *bob, family);
  EXPECT_EQ(view.vault, "Family");
  EXPECT_EQ(view.label, "Shared by Ann");
  EXPECT_TRUE(HasVault(*bob, family));

  // Admission, then the shared logins arrive; the owner's own vault stays private.
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, family).size() == 1; }, 60s))
      << bob->core().SharingView().with_me.size();
  EXPECT_EQ(VaultLogins(*bob, family)[netflix].second, "pw-netflix");
  for (const auto& [id, l] : bob->Snapshot()) EXPECT_NE(l.password, "pw-private");

  auto annView = ann->core().SharingView();
  ASSERT_EQ(annView.owned.size(), 1u);
  EXPECT_EQ(annView.my_name, "Ann");
  ASSERT_EQ(annView.owned[0].people.size(), 1u);
  EXPECT_EQ(annView.owned[0].people[0].name, "Bob");
  EXPECT_EQ(annView.owned[0].label, "Shared with Bob");
  EXPECT_TRUE(annView.owned[0].invites.empty());  // used by the admission

  // Edits both ways.
  std::string disney = bob->Add("Disney", "pw-disney", family);
  bob->Edit(netflix, "Netflix", "pw-netflix-2");
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, family) == VaultLogins(*bob, family); }, 60s));
  EXPECT_EQ(VaultLogins(*ann, family)[disney].second, "pw-disney");
  EXPECT_EQ(VaultLogins(*ann, family)[netflix].second, "pw-netflix-2");

  // Each person's second device joins the share through device sync.
  auto ann2 = MakeDevice("ann-desktop");
  ann2->Open();
  auto bob2 = MakeDevice("bob-desktop");
  bob2->Open();
  ASSERT_TRUE(PairByCode(*ann, *ann2));
  ASSERT_TRUE(PairByCode(*bob, *bob2));
  std::vector<Device*> all{ann.get(), ann2.get(), bob.get(), bob2.get()};
  std::string a2 = ann2->Add("Hulu", "pw-hulu", family);
  std::string b2 = bob2->Add("Prime", "pw-prime", family);
  ASSERT_TRUE(Eventually([&] {
    auto first = VaultLogins(*ann, family);
    if (first.size() != 4) return false;
    for (auto* d : all)
      if (VaultLogins(*d, family) != first) return false;
    return true;
  }, 120s)) << VaultLogins(*ann, family).size() << " " << VaultLogins(*ann2, family).size() << " "
            << VaultLogins(*bob, family).size() << " " << VaultLogins(*bob2, family).size();

  // The owner removes Bob: Bob's devices lose the vault and read no further changes.
  const std::string shareID = annView.owned[0].id;
  std::string bobAccount = annView.owned[0].people[0].account;
  ASSERT_TRUE(ann->core().RemoveShareAccess(shareID, bobAccount).has_value());
  ASSERT_TRUE(Eventually([&] { return !HasVault(*bob, family) && !HasVault(*bob2, family); }, 120s));
  ann->Add("After", "pw-after", family);
  std::this_thread::sleep_for(2s);
  for (auto* d : {bob.get(), bob2.get()}) {
    for (const auto& [id, l] : d->Snapshot()) EXPECT_NE(l.password, "pw-after");
  }
  EXPECT_TRUE(HasVault(*ann, family));
  EXPECT_TRUE(Eventually([&] { return VaultLogins(*ann2, family).size() == 5; }, 60s));
}

TEST_F(SharingTest, LeavingKeepsACopy) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string& fam = f.id;
  const std::string& netflix = f.netflix;
  const app::ShareView& view = f.view;

  ASSERT_TRUE(bob->core().LeaveShare(view.id).has_value());
  EXPECT_FALSE(HasVault(*bob, fam));
  // A private copy under new ids, with the shared vault's name.
  auto names = VaultNames(*bob);
  EXPECT_NE(std::find(names.begin(), names.end(), "Family"), names.end());
  bool copied = false;
  for (const auto& [id, l] : bob->Snapshot()) {
    if (l.password == "pw-netflix") {
      copied = true;
      EXPECT_NE(id, netflix);
    }
  }
  EXPECT_TRUE(copied);
  EXPECT_TRUE(bob->core().SharingView().with_me.empty());
  // The owner learns of it: the share ends there and the vault stays with its logins.
  ASSERT_TRUE(Eventually([&] { return ann->core().SharingView().owned.empty(); }, 60s));
  EXPECT_EQ(VaultLogins(*ann, fam).size(), 1u);
  EXPECT_EQ(bob->core().LeaveShare(view.id).error().message(), "That vault isn’t shared any more.");
}

TEST_F(SharingTest, Refusals) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  app::ShareInput in;
  in.vault_id = "default";
  in.to = "Bob";
  in.from = "Ann";
  EXPECT_EQ(ann->core().ShareVault(in).error().message(),
            "My Vault can’t be shared. Make a new vault for the logins you want to share, and share that one.");
  in.vault_id = *fam;
  in.to = " \t ";
  EXPECT_EQ(ann->core().ShareVault(in).error().message(), "Type the name of the person you’re sharing with.");
  in.to = "Bob";
  in.from = "";
  EXPECT_EQ(ann->core().ShareVault(in).error().message(), "Type your name, as they’ll see it.");
  in.from = "Ann";
  auto invite = ann->core().ShareVault(in);
  ASSERT_TRUE(invite.has_value()) << invite.error().message();

  // The owner pasting their own invite does not use it up.
  app::AcceptInput own;
  own.code = invite->code;
  own.password = kPassword;
  EXPECT_EQ(ann->core().AcceptShareInvite(own).error().message(),
            "This is an invite to your own vault. Send it to the person you want to share it with.");
  app::AcceptInput bad;
  bad.code = "EVS1-nothing";
  bad.password = kPassword;
  EXPECT_TRUE(Is(bob->core().AcceptShareInvite(bad).error(), syncwire::ErrNotInviteCode));
  app::AcceptInput wrong;
  wrong.code = invite->code;
  wrong.password = "not it";
  EXPECT_EQ(bob->core().AcceptShareInvite(wrong).error().message(), "That master password is not correct.");
  // Bob still can accept: the invite was not used.
  app::AcceptInput ok;
  ok.code = invite->code;
  ok.password = kPassword;
  auto accepted = bob->core().AcceptShareInvite(ok);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // A second acceptance of the same invite, and the vault already here.
  // (Used, whether or not the owner's device has admitted Bob and dropped it on the service.)
  EXPECT_EQ(bob->core().AcceptShareInvite(ok).error().message(),
            "That invite was already used. Each invite works once. Ask for a new one.");
  // No pending identity is left behind once the invite is over.
  for (const auto& e : fs::directory_iterator(bob->dir() / "sync" / "shares"))
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-")) << e.path();
}

// A member writing records that only the owner may write, and a vault name that clashes on the
// owner's side: the owner's devices take none of it.
TEST_F(SharingTest, HostileMember) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  ASSERT_TRUE(ann->core().CreateVault("Work").has_value());
  ann->Add("Netflix", "pw-netflix", *fam);
  auto view = ShareAndAccept(*ann, *bob, *fam);
  ASSERT_FALSE(view.id.empty());
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).size() == 1; }, 60s));
  auto bobView = bob->core().SharingView();
  ASSERT_EQ(bobView.with_me.size(), 1u);
  ASSERT_EQ(bobView.with_me[0].people.size(), 1u);
  const std::string annAccount = bobView.with_me[0].people[0].account;

  auto* shares = app::sync::Shares::Of(bob->core());
  ASSERT_NE(shares, nullptr);
  auto child = shares->shareFor(view.id);
  ASSERT_NE(child, nullptr);
  app::sync::StateCallback forge = [&](replica::State& st, replica::Time now) -> Status {
    replica::InviteValue inv;
    inv.to = "Mallory";
    inv.created = "2026-01-01T00:00:00Z";
    inv.expires = "2099-01-01T00:00:00Z";
    inv.verifier = Base64Encode(Bytes(32, 1));
    st.SetInvite(std::string(32, 'f'), inv, now);
    auto members = st.Members();
    replica::MemberValue owner = members[annAccount];
    owner.name = "Eve";  // the owner renamed by the member
    st.SetMember(annAccount, owner, now);
    replica::MemberValue mallory;
    mallory.name = "Mallory";
    mallory.role = "member";
    st.SetMember("mallory-account", mallory, now);
    // A device made to look like one of the owner's.
    auto fake = syncwire::NewIdentity("Fake").value();
    replica::DeviceValue d;
    d.name = "Ann's other laptop";
    d.ed25519 = Base64Encode(fake.EdPub());
    d.x25519 = Base64Encode(fake.XPub());
    d.member = annAccount;
    st.SetDevice(fake.ID, d, now);
    return Ok();
  };
  ASSERT_TRUE(child->engine().localStep(&forge).has_value());
  ASSERT_TRUE(bob->core().RenameVault(*fam, "Work").has_value());
  std::string later = bob->Add("Later", "pw-later", *fam);

  ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, *fam).contains(later); }, 60s));
  auto annView = ann->core().SharingView();
  ASSERT_EQ(annView.owned.size(), 1u) << "the owner's share must stay";
  ASSERT_EQ(annView.owned[0].people.size(), 1u);
  EXPECT_EQ(annView.owned[0].people[0].name, "Bob");
  EXPECT_TRUE(annView.owned[0].invites.empty());
  EXPECT_EQ(annView.my_name, "Ann");
  // The clashing name becomes a free one on the owner's side.
  auto names = VaultNames(*ann);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Work"), 1) << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "Work (copy)"), names.end()) << ::testing::PrintToString(names);
  // Bob still reads Ann's changes: his forged records did not end the share on her side.
  std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", *fam);
  EXPECT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).contains(fromAnn); }, 60s));
}

// A member whose client changes the shared vault's own record in the share and sends only that
// change: marked deleted, the owner's devices keep the vault, take in the rest of the change and
// go on writing the share back both ways; renamed to a name the vault file refuses, the owner's
// side takes a cleaned form of it. A rename made in the program comes through as it is.
TEST_F(SharingTest, MemberChangesTheSharedVaultRecord) {
  auto ann = Person("ann");
  auto bob = MakeDevice("bob");
  bob->Open(false);  // Bob's rounds run only when the test runs them
  bob->CreateVault();
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  ann->Add("Netflix", "pw-netflix", *fam);
  auto view = ShareAndAccept(*ann, *bob, *fam);
  ASSERT_FALSE(view.id.empty());
  auto bobRounds = [&](const std::function<bool()>& until) {
    return Eventually([&] {
      bob->core().SyncRound();
      return until();
    }, 60s);
  };
  ASSERT_TRUE(bobRounds([&] { return VaultLogins(*bob, *fam).size() == 1; }));

  auto* shares = app::sync::Shares::Of(bob->core());
  ASSERT_NE(shares, nullptr);
  auto child = shares->shareFor(view.id);
  ASSERT_NE(child, nullptr);
  app::sync::Sync& bobShare = child->engine();
  auto annChild = app::sync::Shares::Of(ann->core())->shareFor(view.id);
  ASSERT_NE(annChild, nullptr);
  // Nothing is on its way to Bob's device, so that the forged steps below merge nothing.
  ASSERT_TRUE(bobRounds([&] {
    return bobShare.files().InboxEmpty() && !annChild->engine().files().Outbox(bobShare.DeviceID());
  }));
  // Bob's client writes the vault's record anew, changed, and only that change goes out: no
  // further local step on his device records the vault as it is. Ann's share device has taken
  // it in once it acknowledges everything Bob's device sent.
  auto forge = [&](const std::function<void(replica::VaultValue&)>& change) {
    const std::string key = "v/" + *fam;
    app::sync::StateCallback write = [&](replica::State& st, replica::Time now) -> Status {
      auto it = st.records.find(key);
      if (it == st.records.end() || !it->second.vault) return Fail(Error(std::string("no vault record")));
      replica::Value v;
      v.vault = *it->second.vault;
      change(*v.vault);
      st.Edit(key, now, v);
      return Ok();
    };
    if (!bobShare.localStep(&write)) return false;
    return Eventually([&] {
      bobShare.directStep();
      const replica::VV sent = bobShare.files().LoadConfig().vv;
      auto peers = bobShare.files().LoadPeers();
      if (peers.empty()) return false;
      for (const auto& [id, p] : peers)
        if (!p.removed && !replica::Covers(p.acked, sent)) return false;
      return true;
    }, 60s);
  };
  auto annShareTone = [&] {
    auto owned = ann->core().SharingView().owned;
    return owned.size() == 1 ? owned[0].tone + ": " + owned[0].status : std::string("no share");
  };

  EXPECT_TRUE(forge([](replica::VaultValue& v) { v.deleted = "2026-01-01T00:00:00Z"; }))
      << "the owner's side must take in the member's change";
  EXPECT_TRUE(HasVault(*ann, *fam));
  EXPECT_EQ(VaultLogins(*ann, *fam).size(), 1u);
  EXPECT_FALSE(annShareTone().starts_with("problem")) << annShareTone();
  EXPECT_TRUE(forge([](replica::VaultValue& v) {
    v.deleted.clear();
    v.name = "Family\nfriends";
  }));
  ASSERT_TRUE(Eventually([&] {
    auto names = VaultNames(*ann);
    return std::find(names.begin(), names.end(), "Family friends") != names.end();
  }, 30s)) << ::testing::PrintToString(VaultNames(*ann));
  EXPECT_FALSE(annShareTone().starts_with("problem")) << annShareTone();

  // Ann's next change reaches Bob's device (her device delivers it to his node).
  const std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", *fam);
  EXPECT_TRUE(Eventually([&] { return !bobShare.files().InboxEmpty(); }, 60s))
      << "the owner's write-back must go on";

  ASSERT_TRUE(bobRounds([&] { return VaultLogins(*bob, *fam).contains(fromAnn); }));
  ASSERT_TRUE(bob->core().RenameVault(*fam, "Family and friends").has_value());
  const std::string fromBob = bob->Add("FromBob", "pw-from-bob", *fam);
  ASSERT_TRUE(bobRounds([&] { return VaultLogins(*ann, *fam).contains(fromBob); }));
  auto names = VaultNames(*ann);
  EXPECT_NE(std::find(names.begin(), names.end(), "Family and friends"), names.end())
      << ::testing::PrintToString(names);
  EXPECT_EQ(VaultLogins(*ann, *fam), VaultLogins(*bob, *fam));
  EXPECT_TRUE(HasVault(*bob, *fam));
}

// A member leaving while the owner is away: the share stays closing on the member's device,
// across a restart, until the owner's devices have the left flag; the owner then ends it.
TEST_F(SharingTest, LeavingWhileTheOwnerIsAway) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string& fam = f.id;
  const app::ShareView& view = f.view;
  ASSERT_TRUE(Eventually([&] { return ann->core().SharingView().owned.size() == 1 &&
                                      ann->core().SharingView().owned[0].people.size() == 1; }, 60s));

  ann->Close();
  ASSERT_TRUE(bob->core().LeaveShare(view.id).has_value());
  EXPECT_FALSE(HasVault(*bob, fam));
  const fs::path folder = bob->dir() / "sync" / "shares" / view.id;
  EXPECT_TRUE(fs::exists(folder / "share.json"));
  EXPECT_NE(elvarin::testing::ReadFile(folder / "share.json").find("\"ended\":\"closing\""), std::string::npos);
  bob->Restart();
  EXPECT_TRUE(fs::exists(folder / "share.json")) << "the share must wait for the owner";
  EXPECT_TRUE(bob->core().SharingView().with_me.empty());

  ann->Open();
  ASSERT_TRUE(ann->core().VaultUnlock(kPassword).has_value());
  ASSERT_TRUE(Eventually([&] { return ann->core().SharingView().owned.empty(); }, 60s));
  EXPECT_EQ(VaultLogins(*ann, fam).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder); }, 60s));
  // Bob's private copy stays.
  bool copied = false;
  for (const auto& [id, l] : bob->Snapshot()) copied = copied || l.password == "pw-netflix";
  EXPECT_TRUE(copied);
}

// Cancelling the only invite of a share nobody joined ends the share: the vault keeps its logins
// under a new key, the share's files go, and the invite no longer opens.
TEST_F(SharingTest, CancellingTheOnlyInviteEndsTheShare) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  ann->Add("Netflix", "pw-netflix", *fam);
  std::string keyBefore;
  {
    std::lock_guard l(ann->core().mu());
    keyBefore = ann->core().vaultLocked()->KeyFingerprint();
  }
  auto invite = Invite(*ann, *fam, "Bob");
  ASSERT_TRUE(invite.has_value()) << invite.error().message();
  auto view = ann->core().SharingView();
  ASSERT_EQ(view.owned.size(), 1u);
  EXPECT_EQ(view.owned[0].label, "Invite sent to Bob");
  EXPECT_EQ(view.owned[0].status, "Waiting for Bob to accept the invite…");
  ASSERT_EQ(view.owned[0].invites.size(), 1u);
  ASSERT_TRUE(ann->core().RevokeShareInvite(view.owned[0].id, view.owned[0].invites[0].id).has_value());
  EXPECT_TRUE(ann->core().SharingView().owned.empty());
  EXPECT_EQ(VaultLogins(*ann, *fam).size(), 1u);
  {
    std::lock_guard l(ann->core().mu());
    EXPECT_NE(ann->core().vaultLocked()->KeyFingerprint(), keyBefore);
  }
  EXPECT_TRUE(Eventually([&] { return !fs::exists(ann->dir() / "sync" / "shares" / view.owned[0].id); }, 30s));
  EXPECT_EQ(Accept(*bob, invite->code).error().message(), "That invite was cancelled. Ask for a new one.");
  EXPECT_FALSE(HasVault(*bob, *fam));
}

// The owner stops sharing on one device while their other device is off. That device then
// learns of the vault's new key and of the logins added since in one go: it takes those logins
// and does not count them as deleted on its side.
TEST_F(SharingTest, StoppedWhileTheOwnersOtherDeviceIsOff) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f, "ann-laptop", "bob-laptop"));
  auto& ann = f.ann;
  const std::string& fam = f.id;
  auto ann2 = MakeDevice("ann-desktop");
  ann2->Open();
  ASSERT_TRUE(PairByCode(*ann, *ann2));
  ASSERT_TRUE(Eventually([&] {
    return VaultLogins(*ann2, fam).size() == 1 && ann2->core().SharingView().owned.size() == 1;
  }, 60s));

  ann2->Close();
  auto owned = ann->core().SharingView().owned;
  ASSERT_EQ(owned.size(), 1u);
  ASSERT_EQ(owned[0].people.size(), 1u);
  ASSERT_TRUE(ann->core().RemoveShareAccess(owned[0].id, owned[0].people[0].account).has_value());
  std::string after = ann->Add("After", "pw-after", fam);
  std::this_thread::sleep_for(3s);  // handed to the mailbox for the device that is off

  ann2->Open();
  ASSERT_TRUE(ann2->core().VaultUnlock(kPassword).has_value());
  ASSERT_TRUE(Eventually([&] {
    return VaultLogins(*ann2, fam).contains(after) && ann2->core().SharingView().owned.empty();
  }, 60s)) << VaultLogins(*ann2, fam).size() << " here, " << VaultLogins(*ann, fam).size() << " on the first, "
            << ann2->core().SharingView().owned.size() << " shared";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(VaultLogins(*ann, fam).size(), 2u);
  EXPECT_EQ(VaultLogins(*ann2, fam), VaultLogins(*ann, fam));
}

// Bob already has a vault "family" of his own when he accepts Ann's "Family": his copy is named
// "Family (copy)" on his computer only. Ann's vault keeps its name, however long the share runs
// and whatever Bob's device writes into it. Once Ann's device has admitted Bob, the invite is used:
// a third person who tries the same code hears that, not that it was cancelled.
TEST_F(SharingTest, AcceptingBesideAVaultOfTheSameName) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  ann->Add("Netflix", "pw-netflix", *fam);
  auto own = bob->core().CreateVault("family");
  ASSERT_TRUE(own.has_value());
  auto invite = Invite(*ann, *fam, "Bob");
  ASSERT_TRUE(invite.has_value()) << invite.error().message();
  auto view = Accept(*bob, invite->code);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->vault, "Family (copy)");
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).size() == 1; }, 60s));
  // Bob's later change reaches Ann after anything his device recorded before it.
  const std::string fromBob = bob->Add("FromBob", "pw-from-bob", *fam);
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, *fam).contains(fromBob); }, 60s));
  const std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", *fam);
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).contains(fromAnn); }, 60s));

  EXPECT_EQ(VaultNames(*ann), (std::vector<std::string>{"My Vault", "Family"}));
  EXPECT_EQ(VaultNames(*bob), (std::vector<std::string>{"My Vault", "family", "Family (copy)"}));
  auto annView = ann->core().SharingView();
  ASSERT_EQ(annView.owned.size(), 1u);
  EXPECT_EQ(annView.owned[0].vault, "Family");
  auto bobView = bob->core().SharingView();
  ASSERT_EQ(bobView.with_me.size(), 1u);
  EXPECT_EQ(bobView.with_me[0].vault, "Family (copy)");

  // Ann renames her vault: the new name is free on Bob's side too and comes through as it is.
  ASSERT_TRUE(ann->core().RenameVault(*fam, "Our family").has_value());
  ASSERT_TRUE(Eventually([&] {
    auto names = VaultNames(*bob);
    return std::find(names.begin(), names.end(), "Our family") != names.end();
  }, 60s)) << ::testing::PrintToString(VaultNames(*bob));

  // The admission revoked the used invite on the service.
  ASSERT_TRUE(Eventually([&] { return svc_.RequestCount("/api/v1/sync/invites/revoke") >= 1; }, 60s));
  auto carol = Person("carol");
  EXPECT_EQ(Accept(*carol, invite->code).error().message(),
            "That invite was already used. Each invite works once. Ask for a new one.");
  EXPECT_TRUE(carol->core().SharingView().with_me.empty());
}

// With device sync off on Bob's computer (he has no other device) and rounds ten minutes apart
// on both computers, an edit in the shared vault wakes the share's round at once: it reaches Ann
// long before either next round could have come.
TEST_F(SharingTest, SharedEditGoesOutAtOnceWithDeviceSyncOff) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  EXPECT_FALSE(bob->sync().files().LoadConfig().enabled) << "Bob's device sync must be off";
  app::sync::Timing slow = FastTiming();
  slow.interval = 10min;
  slow.fast = 10min;
  slow.knock_window = 0s;
  // Ann first, so that Bob's first round finds her new address. The round each restart starts
  // with has run; the next is ten minutes away.
  for (Device* d : {ann.get(), bob.get()}) {
    d->SetTiming(slow);
    const int before = d->Notified();
    ASSERT_NO_FATAL_FAILURE(d->Restart());
    ASSERT_TRUE(Eventually([&] { return d->Notified() > before; }, 60s));
  }
  // Each side has everything the other sent, and nothing waits in an inbox.
  auto settled = [&](Device& d) {
    auto c = app::sync::Shares::Of(d.core())->shareFor(f.view.id);
    if (!c || !c->engine().files().InboxEmpty()) return false;
    const replica::VV vv = c->engine().files().LoadConfig().vv;
    for (const auto& [id, p] : c->engine().files().LoadPeers())
      if (!p.removed && !replica::Covers(p.acked, vv)) return false;
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return settled(*ann) && settled(*bob); }, 60s));

  const auto edited = std::chrono::steady_clock::now();
  bob->Edit(f.netflix, "Netflix", "pw-netflix-2");
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, f.id)[f.netflix].second == "pw-netflix-2"; }, 120s))
      << "the edit waits for Bob's next round";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - edited);
  std::cout << "edit reached the owner after " << ms.count() << " ms\n";
  RecordProperty("edit_ms", static_cast<int>(ms.count()));
}

// A person who leaves right after accepting, before the owner's device admitted them, leaves no
// member behind on the owner's side: whether the owner's device took the claim in first or
// hears of the leaving first, the share ends up with nobody in it and the owner can invite
// someone else.
TEST_F(SharingTest, LeavingBeforeAdmission) {
  struct Case {
    const char* name;
    bool ownerAway;  // the owner's computer is off while Dee accepts and leaves
  };
  for (const Case& c : {Case{"owner away", true}, Case{"owner admits first", false}}) {
    SCOPED_TRACE(c.name);
    auto ann = Person(std::string("ann-") + (c.ownerAway ? "away" : "here"));
    auto dee = MakeDevice(std::string("dee-") + (c.ownerAway ? "away" : "here"));
    dee->Open(false);  // Dee's rounds run only when her operations run them
    dee->CreateVault();
    auto fam = ann->core().CreateVault("Family");
    ASSERT_TRUE(fam.has_value());
    ann->Add("Netflix", "pw-netflix", *fam);
    auto invite = Invite(*ann, *fam, "Dee");
    ASSERT_TRUE(invite.has_value()) << invite.error().message();
    if (c.ownerAway) ann->Close();
    auto view = Accept(*dee, invite->code);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    if (!c.ownerAway) {
      // Ann's device admits Dee; Dee's device has not heard of it.
      ASSERT_TRUE(Eventually([&] {
        auto owned = ann->core().SharingView().owned;
        return owned.size() == 1 && owned[0].people.size() == 1;
      }, 60s));
    }
    ASSERT_TRUE(dee->core().LeaveShare(view->id).has_value());
    EXPECT_TRUE(dee->core().SharingView().with_me.empty());
    // The withdrawal is in the owner's mailbox: Dee's share is over here, nothing is retried.
    EXPECT_FALSE(fs::exists(dee->dir() / "sync" / "shares" / view->id));
    if (c.ownerAway) {
      ann->Open();
      ASSERT_TRUE(ann->core().VaultUnlock(kPassword).has_value());
    }
    auto nobody = [&] {
      auto owned = ann->core().SharingView().owned;
      return owned.empty() || (owned[0].people.empty() && owned[0].invites.empty());
    };
    ASSERT_TRUE(Eventually(nobody, 60s)) << [&] {
      auto o = ann->core().SharingView().owned;
      return o.empty() ? std::string("no share") : o[0].label + " · " + o[0].status;
    }();
    EXPECT_EQ(VaultLogins(*ann, *fam).size(), 1u);
    // A share that ended is finished at the end of the owner's round ("still finishing" until then).
    auto again = Invite(*ann, *fam, "Carol");
    ASSERT_TRUE(Eventually([&] {
      if (!again && again.error().message().find("still finishing") != std::string::npos) again = Invite(*ann, *fam, "Carol");
      return again.has_value() || again.error().message().find("still finishing") == std::string::npos;
    }, 30s));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto owned = ann->core().SharingView().owned;
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].label, "Invite sent to Carol");
    EXPECT_TRUE(owned[0].people.empty());
    // Nothing brings Dee back: the share stays without her while rounds go on.
    const int rounds = ann->Notified();
    ASSERT_TRUE(Eventually([&] { return ann->Notified() >= rounds + 3; }, 60s));
    EXPECT_TRUE(ann->core().SharingView().owned[0].people.empty());
  }
}

// The owner removes Bob while his computer is off. When it comes back, the sync web service
// alone says so, and his logins stay as a vault of his own: the notice says that they stay, not
// that they were removed. (When the share's own records reach him, the vault goes and the
// notice says so.)
TEST_F(SharingTest, RemovalNoticeSaysWhatStays) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  auto owned = ann->core().SharingView().owned;
  ASSERT_TRUE(Eventually([&] {
    owned = ann->core().SharingView().owned;
    return owned.size() == 1 && owned[0].people.size() == 1;
  }, 60s));
  bob->Close();
  ASSERT_TRUE(ann->core().RemoveShareAccess(owned[0].id, owned[0].people[0].account).has_value());
  ASSERT_NO_FATAL_FAILURE(bob->Restart());
  ASSERT_TRUE(Eventually([&] { return bob->core().Notice().has_value(); }, 60s));
  const std::string notice = *bob->core().Notice();
  bool kept = false;
  for (const auto& [id, l] : bob->Snapshot()) kept = kept || l.password == "pw-netflix";
  EXPECT_FALSE(HasVault(*bob, f.id));
  EXPECT_TRUE(kept) << "the service alone said so: the logins stay";
  EXPECT_EQ(notice, kept ? "Ann removed access to “Family”. Its logins stay on this computer, in a vault of your own "
                           "that no longer updates."
                         : "Ann removed access to “Family”, so it was removed from this computer.");
  auto names = VaultNames(*bob);
  EXPECT_EQ(names, (std::vector<std::string>{"My Vault", "Family"}));
}

// The service refusing every device (403) ends no share: neither the owner's nor the member's
// side takes it for a removal, nobody gets a notice, and edits cross again once it answers.
TEST_F(SharingTest, ARefusalOfTheServiceEndsNoShare) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  ASSERT_TRUE(Eventually([&] {
    auto owned = ann->core().SharingView().owned;
    return owned.size() == 1 && owned[0].people.size() == 1;
  }, 60s));
  std::set<std::string> refusedDevices;
  auto refused = [&] {
    refusedDevices.clear();
    for (const auto& r : svc_.Requests())
      if (r.path == "/api/v1/sync/presence" && r.status == 403) refusedDevices.insert(r.Header("Elvarin-Device"));
    return refusedDevices.size();
  };
  svc_.Inject({.path = "/api/v1/sync/presence", .times = 0, .status = 403});
  // Both share devices (the people's own devices do not sync).
  ASSERT_TRUE(Eventually([&] { return refused() >= 2; }, 60s)) << [&] {
    std::map<std::string, std::map<int, int>> seen;
    for (const auto& r : svc_.Requests()) ++seen[r.path + " " + r.Header("Elvarin-Device")][r.status];
    std::string out;
    for (const auto& [k, m] : seen) {
      out += k;
      for (auto [st, n] : m) out += " " + std::to_string(st) + "x" + std::to_string(n);
      out += "\n";
    }
    return out;
  }();
  ASSERT_NO_FATAL_FAILURE(bob->Restart());
  const auto more = svc_.RequestCount("/api/v1/sync/presence");
  ASSERT_TRUE(Eventually([&] { return svc_.RequestCount("/api/v1/sync/presence") >= more + 8; }, 60s));
  auto owned = ann->core().SharingView().owned;
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].people.size(), 1u);
  EXPECT_EQ(bob->core().SharingView().with_me.size(), 1u);
  EXPECT_FALSE(ann->core().Notice().has_value()) << *ann->core().Notice();
  EXPECT_FALSE(bob->core().Notice().has_value()) << *bob->core().Notice();
  EXPECT_TRUE(HasVault(*ann, f.id));
  EXPECT_TRUE(HasVault(*bob, f.id));
  svc_.ClearFaults();
  std::string hulu = ann->Add("Hulu", "pw-hulu", f.id);
  EXPECT_TRUE(Eventually([&] { return VaultLogins(*bob, f.id).contains(hulu); }, 60s));
}

// Both computers online with rounds at their normal pace (30 seconds, the service called once a
// minute): the shared logins reach the member a few seconds after the accept, not at the owner's
// next call to the service. The owner's device has just called the service when Bob accepts, so
// waiting for that next call would take most of a minute.
TEST_F(SharingTest, FirstContentArrivesSoonAfterTheAccept) {
  app::sync::Timing t = FastTiming();
  t.interval = 30s;
  t.fast = 2s;
  t.presence_every = 60s;
  t.knock_window = 120s;
  t.redial = 60s;
  auto ann = MakeDevice("ann");
  auto bob = MakeDevice("bob");
  for (Device* d : {ann.get(), bob.get()}) {
    d->SetTiming(t);
    d->Open();
    d->CreateVault();
  }
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  const std::string netflix = ann->Add("Netflix", "pw-netflix", *fam);
  auto invite = Invite(*ann, *fam, "Bob");
  ASSERT_TRUE(invite.has_value()) << invite.error().message();
  // The invite woke Ann's round: her share's device has told the service it is there.
  auto annShare = app::sync::Shares::Of(ann->core())->shareFor(invite->share_id);
  ASSERT_NE(annShare, nullptr);
  const std::string annDevice = annShare->engine().DeviceID();
  auto presenceCalls = [&] {
    std::size_t n = 0;
    for (const auto& r : svc_.Requests())
      if (r.path == "/api/v1/sync/presence" && r.Header("Elvarin-Device") == annDevice) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return presenceCalls() >= 1; }, 30s));

  app::AcceptInput a;
  a.code = invite->code;
  a.password = kPassword;
  const auto accepted = std::chrono::steady_clock::now();
  auto view = bob->core().AcceptShareInvite(a);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  // Well under the owner's minute between calls to the service, and far over the few seconds
  // the content takes.
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).size() == 1; }, 25s))
      << "the shared logins wait for the owner's next call to the service; Bob's share says: "
      << [&] {
           auto w = bob->core().SharingView().with_me;
           return w.empty() ? std::string("nothing") : w[0].status;
         }();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
  std::cout << "first shared content after " << ms.count() << " ms\n";
  RecordProperty("first_content_ms", static_cast<int>(ms.count()));
  EXPECT_EQ(VaultLogins(*bob, *fam)[netflix].second, "pw-netflix");
}

// Bob accepts while Ann's computer is off: his share says what it waits for, and the logins come
// once Ann opens and unlocks Elvarin.
TEST_F(SharingTest, AcceptWhileTheOwnerIsAway) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  const std::string netflix = ann->Add("Netflix", "pw-netflix", *fam);
  auto invite = Invite(*ann, *fam, "Bob");
  ASSERT_TRUE(invite.has_value()) << invite.error().message();
  ann->Close();
  auto view = Accept(*bob, invite->code);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->status, "Waiting for Ann to open Elvarin…");
  EXPECT_EQ(view->tone, "waiting");
  const int rounds = bob->Notified();
  ASSERT_TRUE(Eventually([&] { return bob->Notified() >= rounds + 3; }, 60s));
  auto withMe = bob->core().SharingView().with_me;
  ASSERT_EQ(withMe.size(), 1u);
  EXPECT_EQ(withMe[0].status, "Waiting for Ann to open Elvarin…");
  EXPECT_TRUE(VaultLogins(*bob, *fam).empty());

  ann->Open();
  ASSERT_TRUE(ann->core().VaultUnlock(kPassword).has_value());
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).size() == 1; }, 60s));
  EXPECT_EQ(VaultLogins(*bob, *fam)[netflix].second, "pw-netflix");
  EXPECT_TRUE(Eventually([&] {
    auto w = bob->core().SharingView().with_me;
    return w.size() == 1 && w[0].tone != "waiting";
  }, 60s)) << bob->core().SharingView().with_me[0].status;
}

// After Lock, nothing of a shared vault's passwords is left in the memory that the program still
// uses, on the member's computer and on the owner's: right after an accept, and after a restart,
// an unlock and a round. The other person's core is closed first, so what is found is the
// locking computer's.
TEST_F(SharingTest, LockLeavesNoSharedPasswordInMemory) {
#ifndef ELVARIN_TEST_ASAN
  GTEST_SKIP() << "the memory scan tells freed blocks from blocks in use only with AddressSanitizer";
#endif
  struct Case {
    const char* name;
    bool owner;    // the owner locks (else the member)
    bool restart;  // after a restart, an unlock and a round
  };
  const Case cases[] = {
      {"member", false, false},
      {"owner", true, false},
      {"member-restarted", false, true},
      {"owner-restarted", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Family f;
    ASSERT_NO_FATAL_FAILURE(ShareFamily(f, std::string("ann-") + c.name, std::string("bob-") + c.name));
    // A login from each side, in the shared vault on both.
    std::vector<std::string> masked;
    std::vector<std::string> ids;
    for (Device* d : {f.ann.get(), f.bob.get()}) {
      masked.push_back(NewMaskedPassword());
      std::string plain = Masked(masked.back());
      ids.push_back(d->Add("Shared " + d->name(), plain, f.id));
      std::fill(plain.begin(), plain.end(), '\0');
    }
    ASSERT_TRUE(Eventually([&] {
      return VaultLogins(*f.ann, f.id).size() == 3 && VaultLogins(*f.bob, f.id).size() == 3;
    }, 60s));
    Device& me = c.owner ? *f.ann : *f.bob;
    Device& other = c.owner ? *f.bob : *f.ann;
    other.Close();
    if (c.restart) {
      ASSERT_NO_FATAL_FAILURE(me.Restart());
      ASSERT_EQ(VaultLogins(me, f.id).size(), 3u);
      const int before = me.Notified();
      ASSERT_TRUE(Eventually([&] { return me.Notified() > before + 1; }, 60s));
    }
    me.core().Lock();
    for (std::size_t i = 0; i < masked.size(); ++i) {
      EXPECT_EQ(CopiesInMemory(masked[i]), 0u) << "copies of the password of the login from "
                                               << (i == 0 ? "the owner" : "the member") << " after Lock";
    }
    f.ann.reset();
    f.bob.reset();
  }
}

// A member's modified client sends records that only the owner may write, stamped with the dot
// of one of the owner's share devices: the shared vault's own record marked deleted, the
// owner's member record marked removed, the owner's other share device marked removed. The
// owner's devices take the author from the device that sent the batch, and take none of it:
// the share goes on, both ways, on both of the owner's computers.
TEST_F(SharingTest, ForgedDotsOfTheOwnersDevices) {
  Family f;
  std::unique_ptr<Device> ann2;
  ASSERT_NO_FATAL_FAILURE(ShareFamilyWithTwoOwnerComputers(f, ann2));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string& fam = f.id;
  const std::string shareID = f.view.id;
  const std::string a1 = ShareEngine(*ann, shareID).DeviceID(), a2 = ShareEngine(*ann2, shareID).DeviceID();
  const std::string bobDev = ShareEngine(*bob, shareID).DeviceID();
  // Bob's device has heard of both of Ann's share devices.
  ASSERT_TRUE(Eventually([&] {
    auto st = ShareState(*bob, shareID);
    return st.Devices().contains(a1) && st.Devices().contains(a2) && st.vv.contains(a2);
  }, 60s));

  replica::State st = ShareState(*bob, shareID, 10);
  std::string annAccount;
  for (const auto& [acct, m] : st.Members())
    if (m.role == "owner") annAccount = acct;
  ASSERT_FALSE(annAccount.empty());
  replica::Batch b;
  b.from = bobDev;
  b.sender = st.vv;
  {
    replica::Value v;
    v.vault = *st.records.at("v/" + fam).vault;
    v.vault->deleted = "2026-01-01T00:00:00Z";
    b.records.push_back(Stamped(st, "v/" + fam, v, a1, st.vv[a1]));
  }
  {
    replica::Value v;
    v.member = st.Members().at(annAccount);
    v.member->removed = true;
    b.records.push_back(Stamped(st, "m/" + annAccount, v, a1, st.vv[a1]));
  }
  {
    replica::Value v;
    v.device = st.Devices().at(a2);
    v.device->removed = true;
    b.records.push_back(Stamped(st, "d/" + a2, v, a1, st.vv[a1]));
  }
  const std::uint64_t before1 = Saves(*ann), before2 = Saves(*ann2);
  ASSERT_NO_FATAL_FAILURE(Deliver(*ann, shareID, fam, bobDev, b));
  ASSERT_NO_FATAL_FAILURE(Deliver(*ann2, shareID, fam, bobDev, b));
  ASSERT_TRUE(Eventually([&] {
    return ShareEngine(*ann, shareID).files().InboxEmpty() && ShareEngine(*ann2, shareID).files().InboxEmpty();
  }, 60s)) << "the owner's devices must take the batch in";

  // Edits cross in every direction.
  const std::string later = bob->Add("Later", "pw-later", fam);
  const std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", fam);
  const std::string fromAnn2 = ann2->Add("FromAnn2", "pw-from-ann2", fam);
  std::vector<Device*> all{ann.get(), ann2.get(), bob.get()};
  ASSERT_TRUE(Eventually([&] {
    for (auto* d : all) {
      auto l = VaultLogins(*d, fam);
      if (!l.contains(later) || !l.contains(fromAnn) || !l.contains(fromAnn2)) return false;
    }
    return true;
  }, 120s)) << VaultLogins(*ann, fam).size() << " " << VaultLogins(*ann2, fam).size() << " "
            << VaultLogins(*bob, fam).size();
  for (auto* d : {ann.get(), ann2.get()}) {
    auto owned = d->core().SharingView().owned;
    ASSERT_EQ(owned.size(), 1u) << "the owner's share must stay";
    ASSERT_EQ(owned[0].people.size(), 1u);
    EXPECT_FALSE(owned[0].tone == "problem") << owned[0].status;
    EXPECT_FALSE(d->core().Notice().has_value()) << *d->core().Notice();
  }
  EXPECT_EQ(KeyOf(*ann, fam), KeyOf(*ann2, fam));
  EXPECT_LT(Saves(*ann) - before1, 40u);
  EXPECT_LT(Saves(*ann2) - before2, 40u);
}

// One of the owner's computers is taken out of the share while the vault keeps its key (its
// share device marked removed): it tells the owner and gives the vault a new key, and the
// owner's other computer, which takes the new key through device sync, ends its share too;
// neither saves the vault again and again afterwards.
TEST_F(SharingTest, OwnerComputerTakenOutOfTheShare) {
  Family f;
  std::unique_ptr<Device> ann2;
  ASSERT_NO_FATAL_FAILURE(ShareFamilyWithTwoOwnerComputers(f, ann2));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string& fam = f.id;
  const std::string shareID = f.view.id;
  const std::string a1 = ShareEngine(*ann, shareID).DeviceID(), a2 = ShareEngine(*ann2, shareID).DeviceID();
  const std::string oldKey = KeyOf(*ann, fam);
  // What the first computer sends when it takes the other out: its share device marked removed.
  replica::State st = ShareState(*ann, shareID, 10);
  replica::Batch b;
  b.from = a1;
  b.sender = st.vv;
  replica::Value v;
  v.device = st.Devices().at(a2);
  v.device->removed = true;
  b.records.push_back(Stamped(st, "d/" + a2, v, a1, st.seq));
  ASSERT_NO_FATAL_FAILURE(Deliver(*ann2, shareID, fam, a1, b));
  ASSERT_TRUE(Eventually([&] { return ann2->core().Notice().has_value(); }, 60s));
  EXPECT_EQ(*ann2->core().Notice(),
            "“Family” is no longer shared: this computer was taken out of the share. The vault got a new key, so "
            "its changes from now on stay with you.");
  ASSERT_TRUE(Eventually([&] {
    return ann->core().SharingView().owned.empty() && ann2->core().SharingView().owned.empty() &&
           KeyOf(*ann, fam) == KeyOf(*ann2, fam);
  }, 60s)) << ann->core().SharingView().owned.size() << " " << ann2->core().SharingView().owned.size();
  EXPECT_NE(KeyOf(*ann, fam), oldKey);
  EXPECT_EQ(VaultLogins(*ann, fam), VaultLogins(*ann2, fam));
  // Settled: some rounds go by on both computers and the vault is not saved again and again.
  const std::uint64_t s1 = Saves(*ann), s2 = Saves(*ann2);
  const int r1 = ann->Notified(), r2 = ann2->Notified();
  ASSERT_TRUE(Eventually([&] { return ann->Notified() >= r1 + 5 && ann2->Notified() >= r2 + 5; }, 60s));
  EXPECT_LE(Saves(*ann) - s1, 2u);
  EXPECT_LE(Saves(*ann2) - s2, 2u);
  // Ann's new edits stay hers.
  const std::string after = ann->Add("After", "pw-after", fam);
  std::this_thread::sleep_for(2s);
  for (const auto& [id, l] : bob->Snapshot()) EXPECT_NE(l.password, "pw-after");
}

// The service hands out again an invite that the owner cancelled (Carol's, cancelled while Bob's
// was open; Bob has accepted his since). Carol's acceptance goes through, but the owner's device
// answers her claim with a refusal sealed under the share's key: her computer tells her that the
// invite was cancelled and keeps no empty vault, and the owner's share with Bob goes on. The
// owner's computer is off when Carol accepts, and its first mailing of the refusal fails: the
// refusal is mailed again.
TEST_F(SharingTest, ACancelledInviteOpenedAgainIsRefused) {
  auto ann = Person("ann");
  auto bob = Person("bob");
  auto carol = Person("carol");
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  const std::string netflix = ann->Add("Netflix", "pw-netflix", *fam);
  auto forCarol = Invite(*ann, *fam, "Carol");
  ASSERT_TRUE(forCarol.has_value()) << forCarol.error().message();
  auto forBob = Invite(*ann, *fam, "Bob");
  ASSERT_TRUE(forBob.has_value()) << forBob.error().message();
  const std::string shareID = forCarol->share_id;
  ASSERT_TRUE(ann->core().RevokeShareInvite(shareID, forCarol->id).has_value());
  ASSERT_TRUE(Accept(*bob, forBob->code).has_value());
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).size() == 1; }, 60s));

  ASSERT_TRUE(svc_.ReopenInvite(forCarol->id));
  const std::string annDevice = ShareEngine(*ann, shareID).DeviceID();
  ann->Close();
  auto view = Accept(*carol, forCarol->code);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  EXPECT_EQ(view->status, "Waiting for Ann to open Elvarin…");
  const std::string carolDevice = ShareEngine(*carol, shareID).DeviceID();
  const std::string put = "/api/v1/sync/mailbox/put";
  svc_.Inject({.path = put, .device = annDevice, .body_has = carolDevice, .times = 1, .status = 503});
  ann->Open();
  ASSERT_TRUE(ann->core().VaultUnlock(kPassword).has_value());

  ASSERT_TRUE(Eventually([&] { return carol->core().Notice().has_value(); }, 60s)) << [&] {
    auto w = carol->core().SharingView().with_me;
    return w.empty() ? std::string("no share") : w[0].status;
  }();
  EXPECT_EQ(*carol->core().Notice(), "“Family” was removed from this computer. That invite was cancelled. Ask for a new one.");
  EXPECT_FALSE(HasVault(*carol, *fam));
  EXPECT_EQ(VaultNames(*carol), (std::vector<std::string>{"My Vault"}));
  EXPECT_TRUE(carol->core().SharingView().with_me.empty());
  EXPECT_TRUE(Eventually([&] { return !fs::exists(carol->dir() / "sync" / "shares" / shareID); }, 30s));
  std::vector<int> refusals;  // the statuses of the owner's mail to Carol's device
  for (const auto& r : svc_.Requests())
    if (r.path == put && r.Header("Elvarin-Device") == annDevice && r.body.find(carolDevice) != std::string::npos)
      refusals.push_back(r.status);
  ASSERT_GE(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], 503);
  EXPECT_EQ(refusals.back(), 200);

  // The owner's share is as it was: Bob alone in it, edits crossing both ways, no notice.
  auto owned = ann->core().SharingView().owned;
  ASSERT_EQ(owned.size(), 1u);
  ASSERT_EQ(owned[0].people.size(), 1u);
  EXPECT_EQ(owned[0].people[0].name, "Bob");
  EXPECT_TRUE(owned[0].invites.empty());
  EXPECT_FALSE(ann->core().Notice().has_value()) << *ann->core().Notice();
  const std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", *fam);
  EXPECT_TRUE(Eventually([&] { return VaultLogins(*bob, *fam).contains(fromAnn); }, 60s));
  const std::string fromBob = bob->Add("FromBob", "pw-from-bob", *fam);
  EXPECT_TRUE(Eventually([&] { return VaultLogins(*ann, *fam).contains(fromBob); }, 60s));
  EXPECT_EQ(VaultLogins(*ann, *fam), VaultLogins(*bob, *fam));
}

// A member's modified client sends an ordinary edit whose version vector names the owner's
// share device at a number far ahead, or at the top of the range, and then one whose clock is
// at the top of the range. The owner's later edits still reach the member, and a concurrent
// edit afterwards keeps the losing version as an older copy, dated now, that stays in the trash.
TEST_F(SharingTest, CountersAndClocksFromTheMemberAreBounded) {
  auto ann = Person("ann");
  auto bob = MakeDevice("bob");
  bob->Open(false);  // Bob's rounds run only when the test runs them
  bob->CreateVault();
  auto fam = ann->core().CreateVault("Family");
  ASSERT_TRUE(fam.has_value());
  const std::string netflix = ann->Add("Netflix", "pw-netflix", *fam);
  auto view = ShareAndAccept(*ann, *bob, *fam);
  ASSERT_FALSE(view.id.empty());
  const std::string shareID = view.id;
  auto bobRounds = [&](const std::function<bool()>& until) {
    return Eventually([&] {
      bob->core().SyncRound();
      return until();
    }, 60s);
  };
  ASSERT_TRUE(bobRounds([&] { return VaultLogins(*bob, *fam).size() == 1; }));
  const std::string a1 = ShareEngine(*ann, shareID).DeviceID();
  const std::string bobDev = ShareEngine(*bob, shareID).DeviceID();
  auto settled = [&] {
    return ShareEngine(*ann, shareID).files().InboxEmpty() && ShareEngine(*bob, shareID).files().InboxEmpty() &&
           !ShareEngine(*ann, shareID).files().Outbox(bobDev);
  };

  int round = 0;
  for (std::uint64_t n : {std::uint64_t{1000000000000}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(n);
    ++round;
    ASSERT_TRUE(bobRounds(settled));
    replica::State st = ShareState(*bob, shareID, 10);
    replica::Batch b;
    b.from = bobDev;
    replica::Value v;
    v.entry = replica::EntryValue{*fam, {}, std::nullopt};
    auto logins = bob->Snapshot();
    v.entry->entry.id = netflix;
    v.entry->entry.title = "Netflix " + std::to_string(round);
    v.entry->entry.password = logins.at(netflix).password;
    v.entry->entry.websites = {"netflix.com"};
    v.entry->entry.created = "2026-01-01T00:00:00Z";
    v.entry->entry.modified = "2026-01-01T00:00:00Z";
    replica::Record r = Stamped(st, "e/" + netflix, v, bobDev, st.seq);
    r.vv[a1] = n;
    b.records.push_back(r);
    b.sender = r.vv;
    ASSERT_NO_FATAL_FAILURE(Deliver(*ann, shareID, *fam, bobDev, b));
    ASSERT_TRUE(Eventually([&] { return ShareEngine(*ann, shareID).files().InboxEmpty(); }, 60s));
    // Ann's next edits reach Bob.
    const std::string added = ann->Add("After " + std::to_string(round), "pw-after", *fam);
    ann->Edit(netflix, "Netflix", "pw-netflix-" + std::to_string(round));
    ASSERT_TRUE(bobRounds([&] {
      auto l = VaultLogins(*bob, *fam);
      return l.contains(added) && l[netflix].second == "pw-netflix-" + std::to_string(round);
    })) << "the owner's later edits must reach the member";
  }

  // An edit whose clock is at the top of the range.
  ASSERT_TRUE(bobRounds(settled));
  {
    replica::State st = ShareState(*bob, shareID, 10);
    replica::Batch b;
    b.from = bobDev;
    replica::Value v;
    v.entry = replica::EntryValue{*fam, {}, std::nullopt};
    v.entry->entry.id = "decoy";
    v.entry->entry.title = "Decoy";
    v.entry->entry.password = "pw-decoy";
    v.entry->entry.created = "2026-01-01T00:00:00Z";
    v.entry->entry.modified = "2026-01-01T00:00:00Z";
    replica::Record r = Stamped(st, "e/decoy", v, bobDev, st.seq, ~std::uint64_t{0});
    b.records.push_back(r);
    b.sender = r.vv;
    ASSERT_NO_FATAL_FAILURE(Deliver(*ann, shareID, *fam, bobDev, b));
    ASSERT_TRUE(Eventually([&] { return ShareEngine(*ann, shareID).files().InboxEmpty(); }, 60s));
  }
  ASSERT_TRUE(bobRounds(settled));
  // Concurrent edits of one login: Bob's first (his rounds wait), then Ann's, which reaches his
  // device before his round merges it.
  bob->Edit(netflix, "Netflix", "pw-bob-edit");
  ann->Edit(netflix, "Netflix", "pw-ann-edit");
  ASSERT_TRUE(Eventually([&] { return !ShareEngine(*bob, shareID).files().InboxEmpty(); }, 60s));
  auto kept = [&](Device& d) {
    bool annKept = false, copy = false;
    for (const auto& [id, l] : d.Snapshot()) {
      if (l.vault != *fam) continue;
      annKept = annKept || l.password == "pw-ann-edit";
      copy = copy || (l.trashed && l.title == "Netflix (older copy)");
    }
    return annKept && copy;
  };
  ASSERT_TRUE(bobRounds([&] { return kept(*bob) && kept(*ann); }))
      << "the owner's version and an older copy must be kept on both sides";
  // Later edits on both sides (each save purges expired trash items): the copy stays.
  const std::string last = ann->Add("Last", "pw-last", *fam);
  bob->Add("Bob last", "pw-bob-last", *fam);
  ASSERT_TRUE(bobRounds([&] { return VaultLogins(*bob, *fam).contains(last) && settled(); }));
  EXPECT_TRUE(kept(*ann));
  EXPECT_TRUE(kept(*bob));
}

// The member's modified client sends logins the owner's computer cannot keep: one with a note
// beyond what the editor lets anyone save, and then, within those limits, more than a share may
// hold. The first is not taken; the second item is set aside with a status that says so, and the
// rest of the share goes on: Bob's later edits and Ann's reach the other side, and Ann can
// remove Bob.
TEST_F(SharingTest, ItemsTheOwnerCannotKeepAreSetAside) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string& fam = f.id;
  const std::string shareID = f.view.id;
  const std::string bobDev = ShareEngine(*bob, shareID).DeviceID();
  auto login = [&](const std::string& id, std::size_t notes) {
    replica::Value v;
    v.entry = replica::EntryValue{fam, {}, std::nullopt};
    v.entry->entry.id = id;
    v.entry->entry.title = "Big " + id;
    v.entry->entry.password = "pw-" + id;
    v.entry->entry.notes = std::string(notes, 'n');
    v.entry->entry.created = "2026-01-01T00:00:00Z";
    v.entry->entry.modified = "2026-01-01T00:00:00Z";
    return v;
  };
  auto annHas = [&](const std::string& password) {
    for (const auto& [id, l] : ann->Snapshot())
      if (l.password == password) return true;
    return false;
  };
  auto annStatus = [&] {
    auto owned = ann->core().SharingView().owned;
    return owned.size() == 1 ? owned[0].tone + ": " + owned[0].status : std::string("no share");
  };

  // A note beyond the editor's limit.
  {
    replica::State st = ShareState(*bob, shareID, 10);
    replica::Batch b;
    b.from = bobDev;
    b.records.push_back(Stamped(st, "e/long-note", login("long-note", 50001), bobDev, st.seq));
    b.sender = b.records.back().vv;
    ASSERT_NO_FATAL_FAILURE(Deliver(*ann, shareID, fam, bobDev, b));
    ASSERT_TRUE(Eventually([&] { return ShareEngine(*ann, shareID).files().InboxEmpty(); }, 60s));
    const std::string later = bob->Add("Later", "pw-later", fam);
    ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, fam).contains(later); }, 60s));
    EXPECT_FALSE(annHas("pw-long-note"));
  }

  // Logins within the editor's limits that together take more than a share may hold.
  {
    replica::State st = ShareState(*bob, shareID, 400);
    replica::Batch b;
    b.from = bobDev;
    const std::uint64_t first = st.seq - 399;
    for (std::uint64_t i = 0; i < 360; ++i) {
      const std::string id = "big-" + std::to_string(i);
      replica::Record r = Stamped(st, "e/" + id, login(id, 49000), bobDev, first + i);
      r.vv[bobDev] = first + i;
      b.records.push_back(std::move(r));
    }
    b.sender = st.vv;
    ASSERT_NO_FATAL_FAILURE(Deliver(*ann, shareID, fam, bobDev, b));
    ASSERT_TRUE(Eventually([&] { return annStatus().starts_with("problem"); }, 60s)) << annStatus();
    EXPECT_EQ(annStatus(),
              "problem: Changes from Bob couldn’t be saved on this computer (the shared logins would take more than "
              "16 MB), so Elvarin set them aside; the rest of the share goes on. If this keeps happening, remove "
              "Bob from the vault.");
    ASSERT_TRUE(Eventually([&] { return ShareEngine(*ann, shareID).files().InboxEmpty(); }, 60s))
        << "the item must not stay in the inbox";
    EXPECT_FALSE(annHas("pw-big-0"));
  }
  // The rest goes on, and the vault is not saved again and again.
  const std::uint64_t saves = Saves(*ann);
  const std::string fromBob = bob->Add("FromBob", "pw-from-bob", fam);
  const std::string fromAnn = ann->Add("FromAnn", "pw-from-ann", fam);
  ASSERT_TRUE(Eventually([&] {
    return VaultLogins(*ann, fam).contains(fromBob) && VaultLogins(*bob, fam).contains(fromAnn);
  }, 60s));
  const int rounds = ann->Notified();
  ASSERT_TRUE(Eventually([&] { return ann->Notified() >= rounds + 5; }, 60s));
  EXPECT_LT(Saves(*ann) - saves, 10u);
  EXPECT_FALSE(annHas("pw-big-0"));
  auto owned = ann->core().SharingView().owned;
  ASSERT_EQ(owned.size(), 1u);
  ASSERT_EQ(owned[0].people.size(), 1u);
  auto removed = ann->core().RemoveShareAccess(owned[0].id, owned[0].people[0].account);
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
}

// The member restores a backup of his vault made before both sides added a login to the shared
// vault: the owner keeps hers, he gets it back and keeps his own; what the backup holds that was
// deleted since comes back, and the owner is told that a backup was restored on his computer.
TEST_F(SharingTest, AMembersRestoreTakesNothingFromTheOwner) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  auto& ann = f.ann;
  auto& bob = f.bob;
  const std::string gone = ann->Add("Gone", "pw-gone", f.id);
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*bob, f.id).size() == 2; }, 60s));
  const std::string backup = (tmp_.path() / "bob backup.elvarin").string();
  ASSERT_TRUE(bob->core().Backup(backup).has_value());

  const std::string annNew = ann->Add("Ann's new", "pw-ann-new", f.id);
  const std::string bobNew = bob->Add("Bob's new", "pw-bob-new", f.id);
  ann->Edit(f.netflix, "Netflix", "pw-netflix-2");
  ASSERT_TRUE(ann->core().TrashEntry(gone).has_value());
  ASSERT_TRUE(ann->core().EmptyTrash().status.has_value());
  using Want = std::map<std::string, std::pair<std::string, std::string>>;
  const Want before = {{f.netflix, {"Netflix", "pw-netflix-2"}},
                       {annNew, {"Ann's new", "pw-ann-new"}},
                       {bobNew, {"Bob's new", "pw-bob-new"}}};
  ASSERT_TRUE(Eventually([&] { return VaultLogins(*ann, f.id) == before && VaultLogins(*bob, f.id) == before; }, 60s));

  const auto restored = std::chrono::steady_clock::now();
  app::UnlockInput in;
  in.password = kPassword;
  auto r = bob->core().RestoreWith(backup, in);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  Want after = before;
  after[gone] = {"Gone", "pw-gone"};
  // The backup's Netflix is older than Ann's edit: it lies in the shared vault's Trash.
  auto olderCopy = [&](Device& d) {
    for (const auto& [id, l] : d.Snapshot())
      if (l.vault == f.id && l.trashed && l.title == "Netflix (older copy)" && l.password == "pw-netflix") return true;
    return false;
  };
  const bool converged = Eventually([&] {
    return VaultLogins(*ann, f.id) == after && VaultLogins(*bob, f.id) == after && olderCopy(*ann) && olderCopy(*bob);
  }, 60s);
  std::cout << "member's restore: converged " << (converged ? "yes" : "no") << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count() << " s; Ann has "
            << VaultLogins(*ann, f.id).size() << " live logins in Family\n";
  EXPECT_TRUE(converged) << VaultLogins(*ann, f.id).size() << " " << VaultLogins(*bob, f.id).size();
  EXPECT_TRUE(VaultLogins(*ann, f.id).contains(annNew)) << "the owner's login is gone";
  EXPECT_TRUE(Eventually([&] { return ann->core().Notice().has_value(); }, 30s));
  EXPECT_EQ(ann->core().Notice().value_or(""), app::sync::RestoredElsewhereNotice("bob"));
}

// The member's whole data folder put back from a copy taken earlier, while the owner went on: what
// either person made in the shared vault since the copy reaches the other (the member's own
// changes that the owner already had come back to the member), and the member's changes after
// the put back are not taken for ones the owner holds already.
TEST_F(SharingTest, AMembersFolderPutBackFromACopyCatchesUp) {
  Family f;
  ASSERT_NO_FATAL_FAILURE(ShareFamily(f));
  Device& ann = *f.ann;
  Device& bob = *f.bob;
  auto open = [](Device& d) {
    d.Open();
    ASSERT_TRUE(d.core().VaultUnlock(kPassword).has_value());
  };
  std::map<std::string, std::string> expected = {{f.netflix, "pw-netflix"}};
  auto inStep = [&] {
    auto a = VaultLogins(ann, f.id);
    if (a != VaultLogins(bob, f.id)) return false;
    for (const auto& [id, pw] : expected) {
      auto it = a.find(id);
      if (it == a.end() || it->second.second != pw) return false;
    }
    return true;
  };
  auto missing = [&] {
    std::string out;
    for (Device* d : {&ann, &bob}) {
      auto got = VaultLogins(*d, f.id);
      for (const auto& [id, pw] : expected) {
        auto it = got.find(id);
        if (it == got.end())
          out += d->name() + " lacks " + pw + "\n";
        else if (it->second.second != pw)
          out += d->name() + " has " + it->second.second + " for " + pw + "\n";
      }
    }
    return out;
  };
  const std::filesystem::path copy = tmp_.path() / "bob copy";
  bob.Close();
  CopyFolder(bob.dir(), copy);
  open(bob);
  expected[ann.Add("Ann after the copy", "pw-ann-after", f.id)] = "pw-ann-after";
  expected[bob.Add("Bob after the copy", "pw-bob-after", f.id)] = "pw-bob-after";
  bob.Edit(f.netflix, "Netflix", "pw-netflix-bob");
  expected[f.netflix] = "pw-netflix-bob";
  ASSERT_TRUE(Eventually(inStep, 60s)) << "before the folder is put back\n" << missing();

  bob.Close();
  CopyFolder(copy, bob.dir());
  const auto start = std::chrono::steady_clock::now();
  open(bob);
  expected[bob.Add("Bob after the put back", "pw-bob-back", f.id)] = "pw-bob-back";
  expected[ann.Add("Ann after the put back", "pw-ann-back", f.id)] = "pw-ann-back";
  const bool converged = Eventually(inStep, 60s);
  std::cout << "member's folder put back: converged " << (converged ? "yes" : "no") << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n"
            << missing();
  EXPECT_TRUE(converged) << missing();
  ExpectIdle({&ann, &bob});
}

}  // namespace
}  // namespace elvarin::devsync
