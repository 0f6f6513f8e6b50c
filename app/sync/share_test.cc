/*
 * Exercises the stored files of a vault share and the pure rules that read its replicated records.
 * The storage tests write through ShareFiles into a temporary folder, plant damaged or odd files
 * beside the good ones, and read back. The rule tests build a ShareSummary by hand or from a
 * replica::State, change it step by step, and compare names, status lines and claim checks.
 * ClaimFixture holds an invite and a claim that fits it, and the claim tests spoil one part of
 * that pair at a time. Admission and withdrawal write into a fresh State, so what it holds
 * afterwards shows which records they wrote.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "app/helpers.h"
#include "app/sync/share_files.h"
#include "app/sync/share_rules.h"
#include "core/base/bytes.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/invite.h"
#include "tests/support/planted.h"

namespace elvarin::app::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh folder under /tmp and deletes it with its content when the test ends. Declare it
// before the ShareFiles that uses its path, so that it is destroyed after it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/elvarin-share-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

// A share id is 32 lower-case hex digits, so c must be one of 0-9 or a-f for the id to be valid.
// Different characters give different ids that sort in the order of the characters.
std::string hexID(char c) { return std::string(32, c); }

// The permission bits without the file type. A path that cannot be read with stat gives -1, which
// equals no expected mode, so a missing file fails the comparison.
int mode(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Writes past ShareFiles, so a test can plant content that Save would not produce. The temporary
// stream closes at the end of its statement, so the text is written out before a reader opens the
// file.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A member's share that still waits to be admitted: the invite, its proof and its expiry are set,
// and ended is empty. Tests copy it and change single fields, so a new default here reaches the
// storage and status tests alike.
ShareConfig memberConfig() {
  ShareConfig c;
  c.id = hexID('a');
  c.vault = "vault-1";
  c.role = "member";
  c.me = "acct-b";
  c.boot = {{"dev", "Laptop", "ZWQ=", "eA=="}};
  c.invite = "inv";
  c.proof = "cHJvb2Y=";
  c.expires = "2026-12-20T10:00:00Z";
  return c;
}

// ---- share.json -----------------------------------------------------------------------------------

TEST(ShareRecord, JSONForm) {
  // The text is compared exactly, which fixes the order of the fields and shows that the ones left
  // empty here, such as boot, invite and ended, are not written at all.
  ShareConfig owner;
  owner.id = hexID('1');
  owner.vault = "v";
  owner.role = "owner";
  owner.me = "acct";
  owner.synced = true;
  EXPECT_EQ(EncodeShareConfig(owner),
            R"({"version":1,"id":"11111111111111111111111111111111","vault":"v","role":"owner","me":"acct","synced":true})");

  // The round trip fills the optional fields and both lists, so a field that is encoded but not
  // decoded, or the reverse, shows up as an unequal config.
  ShareConfig m = memberConfig();
  m.ended = "closing";
  m.remove = {"d1", "d2"};
  auto back = DecodeShareConfig(EncodeShareConfig(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  // A missing or non-positive version reads as 1; a newer one is kept as it is.
  EXPECT_EQ(DecodeShareConfig(R"({"id":"x","version":0})")->version, 1);
  EXPECT_EQ(DecodeShareConfig(R"({"id":"x"})")->version, 1);
  auto newer = DecodeShareConfig(R"({"version":2,"id":"x"})");
  EXPECT_EQ(newer->version, 2);
  // A record with a newer version still decodes, so the share is known, but it must not be run by
  // code that does not understand it.
  EXPECT_FALSE(newer->Runnable());
  // Unknown members are ignored; a member named twice is refused.
  EXPECT_TRUE(DecodeShareConfig(R"({"id":"x","later":{"a":1}})").has_value());
  EXPECT_FALSE(DecodeShareConfig(R"({"id":"x","id":"y"})").has_value());
}

// End reports whether it set the reason. Once one is set, a later call answers false and leaves
// it, so the removal noted first is not overwritten by the share being gone.
TEST(ShareRecord, FirstEndedReasonWins) {
  ShareConfig c = memberConfig();
  EXPECT_TRUE(c.End(kEndedRemoved));
  EXPECT_FALSE(c.End(kEndedGone));
  EXPECT_EQ(c.ended, "removed");
}

// Eight folders are put on disk and only two are shares: the ids made of a and b. The others fail
// on the folder's name, on a record that does not match it, on an empty vault or on unreadable
// JSON.
TEST(ShareFolder, ScanSkipsWhatIsNotAShare) {
  TempDir t;
  ShareFiles f(t.path());
  ShareConfig good = memberConfig();
  ASSERT_TRUE(f.Save(good).has_value());
  // An ended share is still found by Scan; having a reason in ended does not make the folder
  // invalid.
  ShareConfig closing = good;
  closing.id = hexID('b');
  closing.ended = "closing";
  ASSERT_TRUE(f.Save(closing).has_value());

  fs::path shares = f.Dir();
  writeFile(shares / std::string(32, 'C') / "share.json", EncodeShareConfig(good));  // upper case
  writeFile(shares / std::string(31, 'c') / "share.json", EncodeShareConfig(good));
  writeFile(shares / std::string(33, 'c') / "share.json", EncodeShareConfig(good));
  // The record is valid by itself, but its id is made of e while the folder is named with d. The
  // two must agree, or one share could be loaded under another's folder.
  ShareConfig other = good;
  other.id = hexID('e');
  writeFile(shares / hexID('d') / "share.json", EncodeShareConfig(other));  // names another id
  ShareConfig novault = good;
  novault.id = hexID('f');
  novault.vault.clear();
  writeFile(shares / hexID('f') / "share.json", EncodeShareConfig(novault));
  writeFile(shares / hexID('0') / "share.json", "{not json");

  auto found = f.Scan();
  ASSERT_EQ(found.size(), 2u);
  // The result's order is checked as well: the id made of a comes before the one made of b.
  EXPECT_EQ(found[0], good);
  EXPECT_EQ(found[1].ended, "closing");
  // Skipped folders stay on disk.
  EXPECT_TRUE(fs::exists(shares / hexID('d')));
  EXPECT_TRUE(fs::exists(shares / hexID('0')));

  // Owner-only files in owner-only folders.
  EXPECT_EQ(mode(f.RecordPath(good.id)), 0600);
  EXPECT_EQ(mode(f.ShareDir(good.id)), 0700);
  EXPECT_EQ(mode(f.Dir()), 0700);

  f.RemoveShare(good.id);
  EXPECT_FALSE(fs::exists(f.ShareDir(good.id)));
  // An id becomes part of a path, and this one would lead out of the shares folder, so Save must
  // fail instead of writing there.
  other.id = "../x";
  EXPECT_FALSE(f.Save(other).has_value());
}

TEST(ShareFolder, GoneList) {
  TempDir t;
  ShareFiles f(t.path());
  EXPECT_TRUE(f.LoadGone().empty());
  // The ids are given as b, a and expected in the file as a, b: they are held in a sorted set, so
  // the same list gives the same text whatever order it was built in.
  ASSERT_TRUE(f.SaveGone({hexID('b'), hexID('a')}).has_value());
  std::string text = *ReadWhole(f.Dir() + "/gone.json");
  EXPECT_EQ(text, R"({"version":1,"shares":[")" + hexID('a') + R"(",")" + hexID('b') + R"("]})");
  EXPECT_EQ(f.LoadGone(), (std::set<std::string>{hexID('a'), hexID('b')}));
  // A damaged list reads as an empty one and not as an error.
  writeFile(f.Dir() + "/gone.json", "[1,2");
  EXPECT_TRUE(f.LoadGone().empty());
}

TEST(ShareFolder, MyName) {
  TempDir t;
  ShareFiles f(t.path());
  EXPECT_EQ(f.LoadMyName(), "");
  // The curly quotes are several bytes each in UTF-8 and must come back unchanged.
  ASSERT_TRUE(f.SaveMyName("Ann “A” Smith").has_value());
  EXPECT_EQ(f.LoadMyName(), "Ann “A” Smith");
  // A file of a newer version gives no name even though its name field is readable, the same
  // answer as for a missing or damaged file.
  writeFile(f.Dir() + "/me.json", R"({"version":2,"name":"Ann"})");
  EXPECT_EQ(f.LoadMyName(), "");
  writeFile(f.Dir() + "/me.json", "{");
  EXPECT_EQ(f.LoadMyName(), "");
}

TEST(ShareFolder, PendingIdentitiesGoWhenTheirInviteExpired) {
  TempDir t;
  ShareFiles f(t.path());
  auto id = syncwire::NewIdentity("Laptop");
  ASSERT_TRUE(id.has_value());
  std::string fresh = f.PendingPath(hexID('1')), stale = f.PendingPath(hexID('2'));
  ASSERT_TRUE(id->Save(fresh).has_value());
  ASSERT_TRUE(id->Save(stale).has_value());
  EXPECT_EQ(mode(fresh), 0600);
  auto now = std::chrono::system_clock::now();
  // The age of a pending identity is taken from the file's modification time. This one is a minute
  // past seven days and must go, while the fresh one stays. The stamp is built from the file
  // clock's own now because that clock may count from another epoch than system_clock.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - 7 * 24h - 1min);
  writeFile(f.ShareDir(hexID('3')) + "/share.json", "{}");  // a share folder is not a pending file
  // The answer is the number of files removed: one, the stale identity.
  EXPECT_EQ(f.SweepPending(now), 1);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(f.ShareDir(hexID('3'))));
}

TEST(ShareFolder, Claims) {
  TempDir t;
  ShareFiles f(t.path());
  std::string id = hexID('a');
  Bytes one = ToBytes("sealed one"), two = ToBytes("sealed two");
  ASSERT_TRUE(f.AddClaim(id, "dev1", one, 100).has_value());
  ASSERT_TRUE(f.AddClaim(id, "dev1", one, 200).has_value());  // the same claim again: one file
  ASSERT_TRUE(f.AddClaim(id, "dev2", two, 300).has_value());
  // The inner value is not base64, so this file can never become a claim. Claims leaves it out of
  // the result and also deletes it, as the last check of this test shows.
  writeFile(f.ShareDir(id) + "/claims/zzzz.json", "{\"inner\":\"!!\"}");
  auto got = f.Claims(id);
  ASSERT_EQ(got.size(), 2u);
  // Compared as a set, so the test does not depend on the order in which the claims are returned.
  std::set<std::string> froms{got[0].from, got[1].from};
  EXPECT_EQ(froms, (std::set<std::string>{"dev1", "dev2"}));
  for (const auto& c : got) {
    if (c.from == "dev1") {
      EXPECT_EQ(c.inner, one);
      // Storing the same claim again keeps one file but renews its time: 100 was replaced by 200.
      EXPECT_EQ(c.received, 200);
    }
    // A stored claim's file name is 24 characters followed by the five of ".json".
    EXPECT_EQ(fs::path(c.path).filename().string().size(), 24u + 5);
    EXPECT_EQ(mode(c.path), 0600);
  }
  EXPECT_FALSE(fs::exists(f.ShareDir(id) + "/claims/zzzz.json"));
}

// Each share file planted as something that is not a small regular file: every reader answers at
// once as for a missing or unreadable file (no blocking open of a pipe, no reading of a device or
// a huge file), and the good share beside it is still found.
TEST(ShareFolder, FilesThatAreNotSmallRegularFiles) {
  const std::string bad = hexID('b');
  // The claim's file name has the length that stored claims have, 24 characters and ".json", so
  // the reader is not spared it for an odd name.
  const std::string files[] = {"gone.json", "me.json", bad + "/share.json", bad + "/claims/000000000000000000000000.json"};
  for (const auto& file : files) {
    for (const auto& shape : elvarin::testing::NotSmallRegularFiles()) {
      SCOPED_TRACE(file + ": " + shape.name);
      // A new folder for every pair of file and shape, so just one planted file is present at a
      // time. The other three are missing, which is why the same expectations hold in all rounds.
      TempDir t;
      ShareFiles f(t.path());
      ShareConfig good = memberConfig();
      ASSERT_TRUE(f.Save(good).has_value());
      const fs::path at = fs::path(f.Dir()) / file;
      fs::create_directories(at.parent_path());
      shape.plant(at);
      // The readers run on another thread so that one stuck on opening a pipe shows as a timeout.
      // An ASSERT inside the lambda leaves only the lambda, which must therefore return nothing.
      auto read = std::async(std::launch::async, [&] {
        auto gone = f.LoadGone();
        auto name = f.LoadMyName();
        auto loaded = f.Load(bad);
        auto found = f.Scan();
        auto claims = f.Claims(bad);
        EXPECT_TRUE(gone.empty());
        EXPECT_EQ(name, "");
        EXPECT_FALSE(loaded.has_value());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], good);
        EXPECT_TRUE(claims.empty());
      });
      ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "a reader blocked";
      // Passes on an exception thrown by a reader, which would otherwise go unnoticed.
      read.get();
    }
  }
}

// ---- Names, summary, status -----------------------------------------------------------------------

TEST(PersonNames, Cleaned) {
  // Two cases fix the limit of 40. With 39 letters, a space and more text, the cut leaves 39
  // letters and the space, and trimming after the cut gives 39. "Zoë " counts as 4 characters
  // although it is 5 bytes, so 36 more letters fit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ann", "Ann"},
      {"  Ann \t  Lee  ", "Ann Lee"},
      {"\t\n  \r ", ""},
      {"Ann\x01Lee", "Ann Lee"},
      {"Ann\xC2\x85Lee", "Ann Lee"},         // U+0085
      {"Ann\xE2\x80\xA8Lee", "Ann Lee"},     // U+2028 line separator
      {"Ann\xC2\xA0\xC2\xA0Lee", "Ann Lee"}, // no-break spaces
      {std::string(39, 'a') + " bcdefghij", std::string(39, 'a')},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"Zoë " + std::string(45, 'e'), "Zoë " + std::string(36, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPersonName(c.in), c.out) << c.in;
  EXPECT_EQ(ShownPersonName(" \n "), "Someone");
}

// The two flags are easy to swap: the third argument is removed, the fourth is left. The added
// time stays empty.
replica::MemberValue member(std::string name, std::string role, bool removed = false, bool left = false) {
  replica::MemberValue m;
  m.name = std::move(name);
  m.role = std::move(role);
  m.removed = removed;
  m.left = left;
  return m;
}

// The first owner in the map's order decides, even when the name is blank after cleaning: with
// owners a and z, the blank name of a gives "Someone" and the search does not go on to Zed.
TEST(ShareSummaries, OwnerName) {
  ShareSummary s;
  EXPECT_EQ(s.OwnerName(), "Someone");
  s.members["b"] = member("Bob", "member");
  EXPECT_EQ(s.OwnerName(), "Someone");
  s.members["z"] = member("  Zed ", "owner");
  EXPECT_EQ(s.OwnerName(), "Zed");
  s.members["a"] = member("\t", "owner");  // first owner by account id, empty name
  EXPECT_EQ(s.OwnerName(), "Someone");
}

TEST(ShareSummaries, FromReplica) {
  replica::State st;
  st.device = "dev";
  auto now = std::chrono::system_clock::now();
  st.SetMember("acct", member("Ann", "owner"), now);
  replica::InviteValue inv;
  inv.to = "Bob";
  st.SetInvite("i1", inv, now);
  replica::Value vault;
  vault.vault = replica::VaultValue{};
  vault.vault->name = "Family";
  // The vault's record is kept under "v/" and the vault's id, so a summary asked for another id
  // finds no record and leaves the name empty.
  st.Edit("v/vault-1", now, vault);
  auto s = Summarize(st, "vault-1");
  EXPECT_EQ(s.vault, "Family");
  EXPECT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.invites.at("i1").to, "Bob");
  EXPECT_EQ(Summarize(st, "other").vault, "");
}

// The steps also show which message wins: a newer version hides a problem, a problem hides the
// wait for admission, and the peers count only once the invite is cleared.
TEST(ShareStatuses, Rules) {
  auto now = *ParseRFC3339("2026-12-22T10:00:00Z");
  ShareSummary sum;
  sum.members["owner"] = member("Ann", "owner");
  sum.devices["d-owner"] = replica::DeviceValue{"Ann’s laptop", "", "", "", false, "owner"};
  std::map<std::string, Peer> peers;
  replica::VV vv{{"me", 5}};
  ShareConfig cfg = memberConfig();
  // The input points at the local config, summary, peers and version vector, so later changes to
  // them take effect in the next call without building it again.
  ShareStatusInput in{&cfg, &sum, false, "", &peers, &vv, "acct-b", now};

  // An invite gets one day of grace after its expiry. At 24 hours and one second the share counts
  // as not let in; at exactly 24 hours, the next value, it is still waiting.
  cfg.expires = "2026-12-21T09:59:59Z";  // a day and a second ago
  auto s = ShareStatusOf(in);
  EXPECT_EQ(s.status, "Ann’s devices didn’t let this computer in. Ask Ann for a new invite.");
  EXPECT_EQ(s.tone, "problem");
  cfg.expires = "2026-12-21T10:00:00Z";
  EXPECT_EQ(ShareStatusOf(in).status, "Waiting for Ann to open Elvarin…");
  in.problem = "The server is down.";
  EXPECT_EQ(ShareStatusOf(in).status, "The server is down.");
  in.newer = true;
  EXPECT_EQ(ShareStatusOf(in).status, "This vault was saved by a newer version of Elvarin. Please update.");
  in.newer = false;
  in.problem.clear();

  // A cleared invite means the share was admitted. With no peers there is nothing to wait for and
  // nothing to confirm, so the line is empty and not "Up to date".
  cfg.invite.clear();
  EXPECT_EQ(ShareStatusOf(in).status, "");
  Peer p;
  p.name = "Ann’s laptop";
  // The peer has acknowledged this device's changes up to 4 while the vector stands at 5, so it is
  // behind by one.
  p.acked = {{"me", 4}};
  peers["d-owner"] = p;
  Peer q;
  q.name = "Desktop";  // no device record yet: a member's share names the owner
  peers["d-new"] = q;
  s = ShareStatusOf(in);
  // Names come in the order of the peer map, d-new before d-owner. "Ann’s laptop" already holds
  // the person's name and gets no second one.
  EXPECT_EQ(s.status, "Waiting for Ann’s Desktop and Ann’s laptop…");
  EXPECT_EQ(s.tone, "waiting");
  peers.erase("d-new");
  peers["d-owner"].acked["me"] = 5;
  s = ShareStatusOf(in);
  EXPECT_EQ(s.status, "Up to date");
  EXPECT_EQ(s.tone, "ok");
  // Not heard from since this start, the owner's device holds a change this one lacks (its data
  // folder was put back from an older copy): behind until the change came back.
  const std::set<std::string> unconfirmed = {"d-owner"};
  in.unconfirmed = &unconfirmed;
  EXPECT_EQ(ShareStatusOf(in).status, "Up to date");
  // The peer holds its own change 3 and the local vector has no entry for it, so something is
  // missing here. Being unconfirmed was not enough by itself, as the check before shows.
  peers["d-owner"].acked["d-owner"] = 3;
  EXPECT_EQ(ShareStatusOf(in).status, "Waiting for Ann’s laptop…");
  vv["d-owner"] = 3;
  EXPECT_EQ(ShareStatusOf(in).status, "Up to date");
  in.unconfirmed = nullptr;
  // A removed peer is not waited for and does not count as up to date either, so the status is
  // that of a share without peers.
  peers["d-owner"].removed = true;
  EXPECT_EQ(ShareStatusOf(in).status, "");
}

// A name in front is left out in three ways: the device's name holds it already, with case ignored
// (ANN and Ann), the device belongs to one's own account, or the owner's share has no record of
// the device. An empty device name is shown as "This computer".
TEST(ShareStatuses, PeerLabels) {
  ShareSummary sum;
  sum.members["ann"] = member("Ann", "member");
  sum.members["me"] = member("Me", "owner");
  sum.devices["d1"] = replica::DeviceValue{"Laptop", "", "", "", false, "ann"};
  sum.devices["d2"] = replica::DeviceValue{"ANN's PC", "", "", "", false, "ann"};
  sum.devices["d3"] = replica::DeviceValue{"Desk", "", "", "", false, "me"};
  ShareConfig cfg;
  cfg.role = "owner";
  cfg.me = "me";
  Peer p;
  p.name = "Laptop";
  EXPECT_EQ(PeerLabel(sum, cfg, "d1", p), "Ann’s Laptop");
  p.name = "ANN's PC";
  EXPECT_EQ(PeerLabel(sum, cfg, "d2", p), "ANN's PC");
  p.name = "Desk";
  EXPECT_EQ(PeerLabel(sum, cfg, "d3", p), "Desk");
  p.name = "";
  EXPECT_EQ(PeerLabel(sum, cfg, "unknown", p), "This computer");
}

// ---- Claims ---------------------------------------------------------------------------------------

struct ClaimFixture {
  // Members are initialised in the order they are declared, and the invite's id is computed from
  // the secret, so the secret must stay in front of it.
  Bytes secret = Bytes(16, 7);
  std::string inviteID = syncwire::InviteID(secret);
  syncwire::Identity device = *syncwire::NewIdentity("Phone");
  ShareSummary sum;
  ShareClaimMsg msg;
  std::int64_t received = 0;

  ClaimFixture() {
    replica::InviteValue inv;
    inv.to = "Bob";
    inv.created = "2026-12-01T10:00:00Z";
    inv.expires = "2026-12-08T10:00:00Z";
    // The record holds the proof key derived from the secret, not the secret itself, and that is
    // enough to check a claim's proof.
    inv.verifier = Base64Encode(syncwire::InviteProofKey(secret).span());
    sum.invites[inviteID] = inv;
    sum.members["owner"] = member("Ann", "owner");
    msg.invite = inviteID;
    msg.account = "bob";
    msg.account_ed25519 = "YWNjdA==";
    msg.account_x25519 = "eA==";
    msg.device = device.ID;
    // The line break is there for the admission test, where the device record must show "Bob's
    // Phone".
    msg.name = "Bob's\nPhone";
    msg.ed25519 = Base64Encode(device.EdPub());
    msg.x25519 = Base64Encode(device.XPub());
    // Must come after the invite, account and device are set, because the proof is computed over
    // these three.
    reproof();
    // One day after the invite was created and six before it expires, so the time does not stand
    // in the way of the unchanged claim.
    received = std::chrono::system_clock::to_time_t(*ParseRFC3339("2026-12-02T10:00:00Z"));
  }
  // Makes the proof fit the message again. A test that changes the account calls this when the
  // proof should still hold, and leaves it out when a bad proof is what it wants.
  void reproof() {
    msg.proof = Base64Encode(
        syncwire::InviteProof(syncwire::InviteProofKey(secret).span(), msg.invite, msg.account, msg.device));
  }
  ClaimCheck check() const { return CheckClaim(sum, "owner", msg, device.ID, received); }
};

TEST(ShareClaims, Checks) {
  {
    ClaimFixture f;
    EXPECT_EQ(f.check(), ClaimCheck::kAdmit);
    EXPECT_EQ(EncodeClaim(*DecodeClaim(EncodeClaim(f.msg))), EncodeClaim(f.msg));
  }
  const std::int64_t expiry = std::chrono::system_clock::to_time_t(*ParseRFC3339("2026-12-08T10:00:00Z"));
  // Each case departs from a claim that is admitted. Changing the device also spoils the proof,
  // yet kNotSender is expected, so the sender is checked before the proof. The late cases lie on
  // both sides of one day of grace: 23 hours past the expiry is admitted, 25 is not.
  struct Case {
    const char* what;
    std::function<void(ClaimFixture&)> change;
    ClaimCheck want;
  } cases[] = {
      {"unknown invite", [](ClaimFixture& f) { f.sum.invites.clear(); }, ClaimCheck::kUnknownInvite},
      {"bad verifier", [](ClaimFixture& f) { f.sum.invites.begin()->second.verifier = "!"; }, ClaimCheck::kUndecodable},
      {"bad expiry", [](ClaimFixture& f) { f.sum.invites.begin()->second.expires = "soon"; }, ClaimCheck::kUndecodable},
      {"revoked", [](ClaimFixture& f) { f.sum.invites.begin()->second.revoked = true; }, ClaimCheck::kRevoked},
      {"used by another", [](ClaimFixture& f) { f.sum.invites.begin()->second.member = "carol"; },
       ClaimCheck::kUsedByOther},
      {"23 hours late", [&](ClaimFixture& f) { f.received = expiry + 23 * 3600; }, ClaimCheck::kAdmit},
      {"25 hours late", [&](ClaimFixture& f) { f.received = expiry + 25 * 3600; }, ClaimCheck::kLate},
      {"not the sender", [](ClaimFixture& f) { f.msg.device = "aaaaaaaaaaaaaaaaaaaaaaaa"; }, ClaimCheck::kNotSender},
      {"key of another device",
       [](ClaimFixture& f) { f.msg.ed25519 = Base64Encode(syncwire::NewIdentity("x")->EdPub()); },
       ClaimCheck::kWrongKey},
      {"owner's own account",
       [](ClaimFixture& f) {
         f.msg.account = "owner";
         // With a fresh proof, the account itself is the only thing left to refuse.
         f.reproof();
       },
       ClaimCheck::kOwnAccount},
      {"proof for another account", [](ClaimFixture& f) { f.msg.account = "mallory"; }, ClaimCheck::kBadProof},
      {"removed before", [](ClaimFixture& f) { f.sum.members["bob"] = member("Bob", "member", true); },
       ClaimCheck::kWasMember},
      {"someone else is a member", [](ClaimFixture& f) { f.sum.members["carol"] = member("Carol", "member"); },
       ClaimCheck::kOtherMember},
      {"a member who left is no obstacle",
       [](ClaimFixture& f) { f.sum.members["carol"] = member("Carol", "member", false, true); }, ClaimCheck::kAdmit},
      {"used by the same account", [](ClaimFixture& f) { f.sum.invites.begin()->second.member = "bob"; },
       ClaimCheck::kAdmit},
  };
  for (auto& c : cases) {
    // A new fixture for every case, so changes do not add up.
    ClaimFixture f;
    c.change(f);
    EXPECT_EQ(f.check(), c.want) << c.what;
  }
}

// A claim that its invite can never admit is answered with the reason, but only to the device
// that proves it holds the invite; other refused claims get no answer.
TEST(ShareClaims, WhichRefusalsAreAnswered) {
  const std::int64_t expiry = std::chrono::system_clock::to_time_t(*ParseRFC3339("2026-12-08T10:00:00Z"));
  auto revoked = [](ClaimFixture& f) { f.sum.invites.begin()->second.revoked = true; };
  struct Case {
    const char* what;
    std::function<void(ClaimFixture&)> change;
    std::string_view reason;  // empty: no answer
  } cases[] = {
      {"admitted", [](ClaimFixture&) {}, ""},
      {"revoked", revoked, kEndedCancelled},
      {"used by another", [](ClaimFixture& f) { f.sum.invites.begin()->second.member = "carol"; }, kEndedUsed},
      {"25 hours late", [&](ClaimFixture& f) { f.received = expiry + 25 * 3600; }, kEndedExpired},
      {"someone else is a member", [](ClaimFixture& f) { f.sum.members["carol"] = member("Carol", "member"); }, ""},
      {"removed before", [](ClaimFixture& f) { f.sum.members["bob"] = member("Bob", "member", true); }, ""},
      {"revoked, from another device",
       [&](ClaimFixture& f) {
         revoked(f);
         f.msg.device = "aaaaaaaaaaaaaaaaaaaaaaaa";
       },
       ""},
      {"revoked, with a key of another device",
       [&](ClaimFixture& f) {
         revoked(f);
         f.msg.ed25519 = Base64Encode(syncwire::NewIdentity("x")->EdPub());
       },
       ""},
      {"revoked, without the invite's proof",
       [&](ClaimFixture& f) {
         revoked(f);
         // The proof was made for bob and is not renewed, so it does not fit the new account.
         f.msg.account = "mallory";
       },
       ""},
  };
  for (auto& c : cases) {
    ClaimFixture f;
    c.change(f);
    std::string_view reason = RefusalReason(f.check());
    // The reason follows from the invite's state and says nothing about who sent the claim. So the
    // sender, key, account and proof are checked separately, and without them the reason is
    // dropped.
    if (!reason.empty() && CheckClaimant(f.sum, "owner", f.msg.invite, f.msg, f.device.ID) != ClaimCheck::kAdmit)
      reason = {};
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  ShareRefusalMsg r{"i-1", std::string(kEndedCancelled)};
  EXPECT_EQ(*DecodeRefusal(EncodeRefusal(r)), r);
  EXPECT_FALSE(DecodeRefusal("{\"invite\":\"i-1\",\"reason\":").has_value());
}

TEST(ShareClaims, AdmissionRecords) {
  ClaimFixture f;
  replica::InviteValue other;
  other.to = "Carol";
  other.expires = "2026-12-08T10:00:00Z";
  // This invite is still open at the time of admission. A share takes one active member besides
  // the owner, so admitting Bob must revoke it.
  f.sum.invites["i-other"] = other;
  replica::InviteValue gone = other;
  gone.revoked = true;
  f.sum.invites["i-revoked"] = gone;
  // Starts empty, while the invites are passed in through the summary. That is why the invite
  // revoked earlier is not found in it afterwards: Admit had nothing to change there.
  replica::State st;
  st.device = "owner-dev";
  auto now = *ParseRFC3339("2026-12-02T11:00:00Z");
  auto revoke = Admit(st, f.sum, f.msg, now);
  EXPECT_EQ(revoke, (std::vector<std::string>{f.inviteID, "i-other"}));
  auto members = st.Members();
  ASSERT_TRUE(members.contains("bob"));
  // The person's name comes from the invite's to field, as the owner entered it; the name in the
  // claim goes to the device record.
  EXPECT_EQ(members["bob"].name, "Bob");
  EXPECT_EQ(members["bob"].role, "member");
  EXPECT_EQ(members["bob"].added, "2026-12-02T11:00:00Z");
  auto devices = st.Devices();
  ASSERT_TRUE(devices.contains(f.device.ID));
  EXPECT_EQ(devices[f.device.ID].name, "Bob's Phone");
  EXPECT_EQ(devices[f.device.ID].member, "bob");
  auto invites = st.Invites();
  EXPECT_EQ(invites[f.inviteID].member, "bob");
  EXPECT_TRUE(invites["i-other"].revoked);
  EXPECT_FALSE(invites.contains("i-revoked"));

  // A further device of an admitted person: only its device record is written.
  ClaimFixture g;
  // The invite already names bob and bob is a member, so admitting the claim again must not
  // rewrite the member or revoke anything.
  g.sum.invites.begin()->second.member = "bob";
  g.sum.members["bob"] = member("Bob", "member");
  replica::State st2;
  st2.device = "owner-dev";
  EXPECT_TRUE(Admit(st2, g.sum, g.msg, now).empty());
  EXPECT_TRUE(st2.Members().empty());
  EXPECT_TRUE(st2.Invites().empty());
  EXPECT_EQ(st2.Devices().size(), 1u);
}

// A claim given up before admission: the same checks of sender, key, account and proof, for
// the withdrawn invite; carried out, it revokes the open invite, or marks the person left when the
// invite had already admitted them. An owner's device of an earlier version finds no invite in
// it and admits nobody.
TEST(ShareClaims, Withdrawals) {
  // Moves the invite's id from one field to the other. The proof stays valid because it was made
  // over the same id; calling reproof afterwards would compute it over an empty one.
  auto withdrawal = [](ClaimFixture& f) {
    f.msg.withdraw = f.msg.invite;
    f.msg.invite.clear();
  };
  {
    ClaimFixture f;
    withdrawal(f);
    const std::string json = EncodeClaim(f.msg);
    // An empty invite is still written, whereas an empty withdraw is left out, so an ordinary
    // claim looks the same as one without that field.
    EXPECT_NE(json.find("\"invite\":\"\""), std::string::npos) << json;
    EXPECT_EQ(*DecodeClaim(json), f.msg);
    EXPECT_EQ(EncodeClaim(*DecodeClaim(EncodeClaim(ClaimFixture().msg))).find("withdraw"), std::string::npos);
    EXPECT_EQ(f.check(), ClaimCheck::kUnknownInvite) << "read as a claim it admits nobody";
  }
  // Unlike a claim, a withdrawal is accepted for an invite that is already revoked, so repeating
  // one does no harm. An invite used by someone else is still refused.
  struct Case {
    const char* what;
    std::function<void(ClaimFixture&)> change;
    ClaimCheck want;
  } cases[] = {
      {"open invite", [](ClaimFixture&) {}, ClaimCheck::kAdmit},
      {"revoked invite", [](ClaimFixture& f) { f.sum.invites.begin()->second.revoked = true; }, ClaimCheck::kAdmit},
      {"admitted by it", [](ClaimFixture& f) { f.sum.invites.begin()->second.member = "bob"; }, ClaimCheck::kAdmit},
      {"unknown invite", [](ClaimFixture& f) { f.sum.invites.clear(); }, ClaimCheck::kUnknownInvite},
      {"used by another", [](ClaimFixture& f) { f.sum.invites.begin()->second.member = "carol"; },
       ClaimCheck::kUsedByOther},
      {"not the sender", [](ClaimFixture& f) { f.msg.device = "aaaaaaaaaaaaaaaaaaaaaaaa"; }, ClaimCheck::kNotSender},
      {"key of another device",
       [](ClaimFixture& f) { f.msg.ed25519 = Base64Encode(syncwire::NewIdentity("x")->EdPub()); },
       ClaimCheck::kWrongKey},
      {"proof for another account", [](ClaimFixture& f) { f.msg.account = "mallory"; }, ClaimCheck::kBadProof},
  };
  for (auto& c : cases) {
    ClaimFixture f;
    c.change(f);
    withdrawal(f);
    EXPECT_EQ(CheckWithdrawal(f.sum, "owner", f.msg, f.device.ID), c.want) << c.what;
  }

  auto now = *ParseRFC3339("2026-12-02T11:00:00Z");
  {
    ClaimFixture f;
    withdrawal(f);
    replica::State st;
    st.device = "owner-dev";
    EXPECT_EQ(Withdraw(st, f.sum, f.msg, now), std::vector<std::string>{f.inviteID});
    EXPECT_TRUE(st.Invites()[f.inviteID].revoked);
    EXPECT_TRUE(st.Members().empty());
    // The claim that comes after it admits nobody.
    f.sum = Summarize(st, "vault-1");
    // The state holds only what Withdraw wrote, so the owner's member record is put back by hand
    // before the claim is checked.
    f.sum.members["owner"] = member("Ann", "owner");
    f.msg.invite = f.msg.withdraw;
    f.msg.withdraw.clear();
    EXPECT_EQ(f.check(), ClaimCheck::kRevoked);
  }
  {
    ClaimFixture f;
    replica::State st;
    st.device = "owner-dev";
    ASSERT_EQ(f.check(), ClaimCheck::kAdmit);
    (void)Admit(st, f.sum, f.msg, now);
    // The summary must be taken again after Admit. Withdraw decides by whether the invite in it
    // names the member; the older summary still shows an open invite, which would be revoked
    // instead of marking bob as left.
    auto sum = Summarize(st, "vault-1");
    withdrawal(f);
    EXPECT_TRUE(Withdraw(st, sum, f.msg, now).empty());
    EXPECT_TRUE(st.Members()["bob"].left);
    // Leaving sets the flag and keeps the rest of the member's record, and the invite goes on
    // naming bob.
    EXPECT_EQ(st.Members()["bob"].role, "member");
    EXPECT_EQ(st.Invites()[f.inviteID].member, "bob");
  }
}

// ---- Invite content -------------------------------------------------------------------------------

InvitePayload payload() {
  // A payload that passes all checks of DecodeInvitePayload. The refusal cases below change a
  // single field of it, so the error they get comes from that field.
  InvitePayload p;
  p.share = hexID('a');
  p.vault = "vault-1";
  p.name = "Family";
  p.key = SecretString(Base64Encode(Bytes(32, 9)));
  p.owner = "acct-a";
  p.owner_member = member("Ann", "owner");
  p.to = "Bob";
  p.devices = {{"dev", "Laptop", "ZWQ=", "eA=="}};
  p.expires = "2026-12-08T10:00:00Z";
  return p;
}

TEST(InviteContent, RoundTripAndRefusals) {
  auto json = EncodeInvitePayload(payload());
  ASSERT_TRUE(json.has_value());
  auto back = DecodeInvitePayload(json->span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Bytes(back->key.begin(), back->key.end()), Bytes(32, 9));
  EXPECT_EQ(back->p.owner_member, member("Ann", "owner"));
  EXPECT_EQ(back->p.devices, payload().devices);
  // The expiry is returned as a parsed time; formatting it gives the original text back.
  EXPECT_EQ(FormatRFC3339(back->expires), "2026-12-08T10:00:00Z");

  struct Case {
    const char* what;
    std::function<void(InvitePayload&)> change;
    const ErrorKind& want;
  } cases[] = {
      {"newer", [](InvitePayload& p) { p.v = 2; }, syncwire::ErrInviteNewer},
      {"short key", [](InvitePayload& p) { p.key = SecretString(Base64Encode(Bytes(31, 1))); },
       syncwire::ErrInviteUnopenable},
      {"bad expiry", [](InvitePayload& p) { p.expires = "next week"; }, syncwire::ErrInviteUnopenable},
      {"bad share id", [](InvitePayload& p) { p.share = std::string(32, 'A'); }, syncwire::ErrInviteUnopenable},
      {"main vault", [](InvitePayload& p) { p.vault = "default"; }, syncwire::ErrInviteUnopenable},
      {"no owner", [](InvitePayload& p) { p.owner.clear(); }, syncwire::ErrInviteUnopenable},
      {"no devices", [](InvitePayload& p) { p.devices.clear(); }, syncwire::ErrInviteUnopenable},
  };
  for (auto& c : cases) {
    InvitePayload p = payload();
    c.change(p);
    // Encoding does not refuse these payloads; the checks are made on decoding. The encoded bytes
    // are a temporary that lives until the end of this statement, long enough for the span into
    // them.
    auto got = DecodeInvitePayload(EncodeInvitePayload(p)->span());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.what;
  }
  // Valid JSON that is not an object gives the same unopenable error as a bad field.
  auto junk = DecodeInvitePayload(ToBytes("[1]"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(Is(junk.error(), syncwire::ErrInviteUnopenable));
}

}  // namespace
}  // namespace elvarin::app::sync
