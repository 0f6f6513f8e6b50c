/*
 * Runs the sync folder's readers and writers against real files in a temporary directory and
 * compares what they return with what is on disk. The simpler tests save or plant a document, load
 * it again and check defaults, exact text, permissions and refusals. The last two work with held
 * saves: a Deferred block collects them, and Flush, a later save or Reset decides what becomes of
 * them. There the disk is looked at directly, with fs::exists or ReadFile, because a read through
 * the same Files object may be answered from what is held.
 */
#include "app/sync/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/syncwire/identity.h"
#include "core/syncwire/seal.h"
#include "tests/support/temp_dir.h"

namespace elvarin::app::sync {
namespace {

namespace fs = std::filesystem;
using elvarin::testing::ReadFile;
using elvarin::testing::WriteFile;

// The sync folder itself is not made here. Tests that plant a file before the first save create
// the folder themselves; in the others the writer has to make it, which is also how its
// permissions get tested.
class FilesTest : public ::testing::Test {
 protected:
  elvarin::testing::TempDir tmp_;
  // Its initialiser uses tmp_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  Files files_{(tmp_.path() / "sync").string()};
  fs::path at(const std::string& name) const { return tmp_.path() / "sync" / name; }
};

TEST_F(FilesTest, ConfigDefaultsAndReading) {
  struct Case {
    const char* text;  // nullptr: no file
    bool enabled, mailbox;
  };
  // A document is taken whole or not at all: with enabled given twice the result is false, not the
  // true that was read first. An unknown name is skipped whatever its value, here an array holding
  // an object, and the names around it still count.
  const Case cases[] = {
      {nullptr, false, true},
      {R"({"enabled":true})", true, true},
      {R"({"enabled":true,"mailbox":false,"x":[1,{}]})", true, false},
      {R"({"enabled":true,"enabled":true})", false, true},  // a name twice: the defaults
      {R"({"enabled":null})", false, true},
      {"{not json", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    // The folder is made anew for each case, so that no config.json of an earlier case can answer
    // for a later one.
    fs::remove_all(tmp_.path() / "sync");
    fs::create_directories(tmp_.path() / "sync");
    if (c.text) WriteFile(at("config.json"), c.text);
    Config cfg = files_.LoadConfig();
    // None of the texts gives a version, so the 1 expected here is the default in every case.
    EXPECT_EQ(cfg.version, 1);
    EXPECT_EQ(cfg.enabled, c.enabled);
    EXPECT_EQ(cfg.mailbox, c.mailbox);
  }
}

TEST_F(FilesTest, ConfigWrittenCompactWithOmissions) {
  Config c;
  // A version of 0 is written as 1. The expected text also shows what is left out when empty
  // (group, vv, join_ack), while a false flag is still written.
  c.version = 0;
  ASSERT_TRUE(files_.SaveConfig(c).has_value());
  EXPECT_EQ(ReadFile(at("config.json")),
            R"({"version":1,"enabled":false,"joined":false,"mailbox":true,"no_servers":false,"forget_pending":false,"removed":false})");
  // Optional names have fixed places: group comes after enabled, vv before removed, and join_ack
  // last. The comparison is by text, so a change of order in the writer fails here.
  c.group = "g1";
  c.vv = {{"dev", 3}};
  ASSERT_TRUE(files_.SaveConfig(c).has_value());
  EXPECT_EQ(ReadFile(at("config.json")),
            R"({"version":1,"enabled":false,"group":"g1","joined":false,"mailbox":true,"no_servers":false,"forget_pending":false,"vv":{"dev":3},"removed":false})");
  EXPECT_EQ(files_.LoadConfig().vv, c.vv);
  c.join_ack = "inviter";
  ASSERT_TRUE(files_.SaveConfig(c).has_value());
  EXPECT_TRUE(ReadFile(at("config.json")).ends_with(R"("removed":false,"join_ack":"inviter"})"));
  EXPECT_EQ(files_.LoadConfig().join_ack, "inviter");
  // The mask with perms::all leaves only the nine permission bits and the special bits to compare.
  // The folder was made by the first SaveConfig above, so 0700 is the writer's doing.
  EXPECT_EQ(fs::status(at("config.json")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(tmp_.path() / "sync").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FilesTest, PeersRoundTripAndNull) {
  fs::create_directories(tmp_.path() / "sync");
  // A null list of peers reads as no peers.
  WriteFile(at("peers.json"), R"({"version":1,"peers":null})");
  EXPECT_TRUE(files_.LoadPeers().empty());
  std::map<std::string, Peer> peers;
  // The values follow the declaration order of Peer: name, ed25519, x25519, acked, last_seen,
  // addrs, removed. The two keys are far shorter than 32 bytes, so saving and loading must not
  // depend on the key length.
  peers["abc"] = Peer{"Laptop", "ZWQ=", "eA==", {{"abc", 2}}, 17, {"/ip4/1.2.3.4/tcp/5"}, true};
  ASSERT_TRUE(files_.SavePeers(peers).has_value());
  auto back = files_.LoadPeers();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["abc"].name, "Laptop");
  EXPECT_EQ(back["abc"].acked, (replica::VV{{"abc", 2}}));
  EXPECT_EQ(back["abc"].addrs.size(), 1u);
  EXPECT_TRUE(back["abc"].removed);
  EXPECT_EQ(back["abc"].Ed(), Bytes({'e', 'd'}));
  // Writing the same document again through the last-written text leaves the file alone.
  std::string last;
  // last starts empty, so this call writes and fills it. The file is then deleted to make a second
  // write visible: had the next call written, peers.json would be back.
  ASSERT_TRUE(files_.SavePeers(peers, &last).has_value());
  fs::remove(at("peers.json"));
  ASSERT_TRUE(files_.SavePeers(peers, &last).has_value());
  EXPECT_FALSE(fs::exists(at("peers.json")));
}

TEST_F(FilesTest, StateFileCases) {
  SecretBytes key(32), other(32);
  // The two keys differ in every byte: byte i is i in one and i + 1 in the other.
  for (std::size_t i = 0; i < 32; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    other[i] = static_cast<std::uint8_t>(i + 1);
  }
  // A missing state file is a success that holds nothing, which callers must tell apart from the
  // errors below.
  auto none = files_.LoadState(key.span(), "me");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  replica::State s;
  s.device = "me";
  s.Edit("s/x", std::chrono::system_clock::now(), replica::Value{.setting = std::string("1")});
  ASSERT_TRUE(files_.SaveState(key.span(), s).has_value());
  auto back = files_.LoadState(key.span(), "me");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->records.size(), 1u);
  // Both the key and the device must match: the wrong key fails, and so does the right key with a
  // device other than the one the state belongs to.
  EXPECT_FALSE(files_.LoadState(other.span(), "me").has_value());
  EXPECT_FALSE(files_.LoadState(key.span(), "someone").has_value());

  // The first of two ways to be newer: the seal opens as usual, but the state inside has format 2,
  // which gives the folder's own error. SaveState does not refuse it; only loading does.
  s.format = 2;
  ASSERT_TRUE(files_.SaveState(key.span(), s).has_value());
  auto newer = files_.LoadState(key.span(), "me");
  ASSERT_FALSE(newer.has_value());
  EXPECT_TRUE(Is(newer.error(), ErrSyncNewer));
  EXPECT_EQ(newer.error().message(), "This vault was saved by a newer version of Elvarin. Please update.");

  std::string sealed = ReadFile(at("state.sealed"));
  // The second way: the first byte of the sealed file is changed, and the seal's own newer-version
  // error comes through as it is, not turned into ErrSyncNewer.
  sealed[0] = 0x02;
  WriteFile(at("state.sealed"), sealed);
  auto seal = files_.LoadState(key.span(), "me");
  ASSERT_FALSE(seal.has_value());
  EXPECT_TRUE(Is(seal.error(), syncwire::ErrNewerVersion));
}

TEST_F(FilesTest, StateEncoderWritesWhatTheStateCodecWrites) {
  replica::State s;
  s.device = "me";
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 50; ++i) {
    replica::Value v;
    v.setting = std::to_string(i);
    s.Edit("s/" + std::to_string(i), now, v);
  }
  replica::Value vault;
  // A vault record next to the settings records, so that both forms of value are compared.
  vault.vault = replica::VaultValue{"Work", "a2V5", 7, "", 1, std::nullopt};
  s.Edit("v/work", now, vault);
  // One encoder serves every round. Round 0 starts with nothing kept; the later rounds mix kept
  // texts with new ones, and there a record wrongly taken as unchanged would show.
  StateEncoder enc;
  for (int round = 0; round < 4; ++round) {
    auto fast = enc.Encode(s);
    auto plain = replica::EncodeState(s);
    ASSERT_TRUE(fast.has_value() && plain.has_value());
    EXPECT_EQ(fast->view(), plain->view()) << "round " << round;
    // Changes of every kind between rounds: a new record, a changed one, a record whose
    // version vector alone grows, one that goes, and the peers.
    replica::Value v;
    v.setting = "changed " + std::to_string(round);
    // Rounds 0, 1 and 2 change s/0, s/3 and s/6, each of which was already encoded with its old
    // value.
    s.Edit("s/" + std::to_string(round * 3), now, v);
    s.Edit("s/new" + std::to_string(round), now, v);
    // Only the version vector grows here, by the entry for "other", while the value stays. An
    // encoder that compared values alone would write the old text again.
    s.records["s/40"].vv["other"] = static_cast<std::uint64_t>(round + 1);
    // Takes out s/45, then s/46 and so on. The text kept for a record that is gone must not be
    // written.
    s.records.erase("s/" + std::to_string(45 + round));
    s.peers["other"]["me"] = static_cast<std::uint64_t>(round);
  }
}

TEST_F(FilesTest, InboxMergesOneBatchAndDropsDamagedFiles) {
  Item item;
  item.from = "aaa";
  item.to = "bbb";
  item.inner = Bytes{1, 2, 3};
  item.blobs = {"b1", "b2"};
  ASSERT_TRUE(files_.AddInbox(item).has_value());
  // An item's name comes from inner alone, so item, again and plain share one file. The blobs are
  // joined without duplicates ({b1, b2} and {b2, b3} give b1, b2, b3), and unlock stays set once
  // an arrival had it, even though plain comes last with neither.
  Item again = item;
  again.blobs = {"b2", "b3"};
  again.unlock = true;
  ASSERT_TRUE(files_.AddInbox(again).has_value());
  Item plain = item;
  plain.blobs.clear();
  ASSERT_TRUE(files_.AddInbox(plain).has_value());
  fs::create_directories(at("inbox"));
  WriteFile(at("inbox/damaged.json"), "{");
  WriteFile(at("inbox/notes.txt"), "keep me");
  auto in = files_.Inbox();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(fs::path(in[0].first).filename().string(), item.Name() + ".json");
  // 12 bytes of hash in hexadecimal are 24 characters.
  EXPECT_EQ(item.Name().size(), 24u);
  EXPECT_EQ(in[0].second.blobs, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_TRUE(in[0].second.unlock);
  EXPECT_FALSE(fs::exists(at("inbox/damaged.json")));
  EXPECT_TRUE(fs::exists(at("inbox/notes.txt")));
  EXPECT_TRUE(files_.InboxHasUnlock());
}

TEST_F(FilesTest, OutboxNamesOnlyDeviceIDs) {
  const std::string peer = "abcdefghijklmnopqrstuvwx";
  // Removing a package that was never there succeeds, even before the outbox folder exists.
  EXPECT_TRUE(files_.SetOutbox(peer, std::nullopt).has_value());
  Item item;
  item.from = "me";
  item.to = peer;
  item.uploaded = {"u1"};
  ASSERT_TRUE(files_.SetOutbox(peer, item).has_value());
  ASSERT_TRUE(files_.Outbox(peer).has_value());
  EXPECT_EQ(files_.Outbox(peer)->uploaded, item.uploaded);
  // In turn: a path that leaves the folder, upper case, too short, 24 characters but with a 1
  // (only 2-7 are allowed), and empty. The first would resolve from sync/outbox to escape.json
  // beside the sync folder, which is looked for below.
  for (const char* bad : {"../../escape", "ABCDEFGHIJKLMNOPQRSTUVWX", "abc", "abcdefghijklmnopqrstuvw1", ""}) {
    EXPECT_FALSE(files_.SetOutbox(bad, item).has_value()) << bad;
    EXPECT_FALSE(files_.Outbox(bad).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape.json"));
}

TEST_F(FilesTest, IDsBelongToTheirKeys) {
  auto id = syncwire::NewIdentity("x").value();
  auto other = syncwire::NewIdentity("y").value();
  EXPECT_TRUE(IDOfKey(id.ID, Base64Encode(id.EdPub())));
  EXPECT_FALSE(IDOfKey(id.ID, Base64Encode(other.EdPub())));
  EXPECT_FALSE(IDOfKey(id.ID, "not base64"));
  // The length stays that of a real id, so it is not the length that gives this one away.
  EXPECT_FALSE(IDOfKey("../" + id.ID.substr(3), Base64Encode(id.EdPub())));
}

TEST_F(FilesTest, ResetKeepsTheIdentityAndOtherFiles) {
  fs::create_directories(at("shares/s1"));
  WriteFile(at("device.json"), "{}");
  // Reset must also manage a folder that holds none of the documents it removes.
  EXPECT_NO_FATAL_FAILURE(files_.Reset());
  ASSERT_TRUE(files_.SaveConfig(Config{}).has_value());
  ASSERT_TRUE(files_.SavePeers({}).has_value());
  Item item;
  item.inner = {9};
  ASSERT_TRUE(files_.AddInbox(item).has_value());
  ASSERT_TRUE(files_.SetOutbox("abcdefghijklmnopqrstuvwx", item).has_value());
  WriteFile(at("shares/s1/share.json"), "{}");
  files_.Reset();
  EXPECT_TRUE(fs::exists(at("device.json")));
  EXPECT_TRUE(fs::exists(at("shares/s1/share.json")));
  for (const char* gone : {"config.json", "peers.json", "inbox", "outbox"}) EXPECT_FALSE(fs::exists(at(gone))) << gone;
}

TEST_F(FilesTest, DeferredSavesAreHeldUntilFlushed) {
  const std::string peer = "abcdefghijklmnopqrstuvwx";
  Config on;
  on.enabled = true;
  on.group = "g1";
  Item item;
  item.from = "me";
  item.to = peer;
  item.uploaded = {"u1"};
  ASSERT_TRUE(files_.SetOutbox(peer, item).has_value());
  {
    // The end of this block only stops the holding; it does not write. What was saved inside stays
    // held until something flushes it.
    Files::Deferred deferred;
    ASSERT_TRUE(files_.SaveConfig(on).has_value());
    ASSERT_TRUE(files_.SetOutbox(peer, std::nullopt).has_value());
    // Read back as saved, nothing written yet.
    EXPECT_EQ(files_.LoadConfig().group, "g1");
    EXPECT_FALSE(files_.Outbox(peer).has_value());
    EXPECT_FALSE(fs::exists(at("config.json")));
    // A removal is held just like a write: the package reads as gone while its file is still
    // there.
    EXPECT_TRUE(fs::exists(at("outbox/" + peer + ".json")));
  }
  // A save outside the step writes what was held before it: the earlier config never
  // replaces the later one.
  Config later = on;
  later.group = "g2";
  ASSERT_TRUE(files_.SaveConfig(later).has_value());
  // A second Files object holds nothing of the first one's saves, so it shows what is really on
  // disk.
  EXPECT_EQ(Files(files_.Dir()).LoadConfig().group, "g2");
  EXPECT_FALSE(fs::exists(at("outbox/" + peer + ".json")));

  // Held saves are written by Flush, or dropped by Reset.
  {
    Files::Deferred deferred;
    ASSERT_TRUE(files_.SetOutbox(peer, item).has_value());
  }
  EXPECT_FALSE(fs::exists(at("outbox/" + peer + ".json")));
  ASSERT_TRUE(files_.Flush().has_value());
  EXPECT_TRUE(fs::exists(at("outbox/" + peer + ".json")));
  {
    Files::Deferred deferred;
    ASSERT_TRUE(files_.SaveConfig(on).has_value());
  }
  // Reset drops held saves too. Otherwise the Flush after it would bring config.json back.
  files_.Reset();
  ASSERT_TRUE(files_.Flush().has_value());
  EXPECT_FALSE(fs::exists(at("config.json")));
  EXPECT_EQ(files_.LoadConfig().group, "");
}

// What a step saves and what a later step saves again reach the disk with the state first: the
// outbox, config and merged inbox files that were made from it are never on disk ahead of it.
// When the state cannot be written, nothing else is, and nothing held leaves: a read outside the
// step sees only what is on disk.
TEST_F(FilesTest, HeldSavesAreWrittenWithTheStateFirst) {
  const std::string peer = "abcdefghijklmnopqrstuvwx";
  SecretBytes key(32);
  replica::State state;
  state.device = "me";
  Item in;
  in.from = peer;
  in.inner = Bytes{7};
  ASSERT_TRUE(files_.AddInbox(in).has_value());
  const std::string inboxFile = files_.Inbox().at(0).first;
  Item out;
  out.from = "me";
  out.to = peer;
  out.inner = Bytes{1};

  std::vector<std::string> written;
  bool failState = false;
  // The point is called before and after a write. An error on the first call stands for a full
  // disk; only completed writes go into the list, so the list is the order in which documents
  // reached the disk.
  files_.SetWritePoint([&](std::string_view kind, bool done) -> Status {
    if (!done && kind == "state" && failState) return Fail(Error(std::string("disk full")));
    if (done) written.emplace_back(kind);
    return Ok();
  });
  // One step of the engine: the state first, then what was made from it. The number n makes a new
  // edit, so state.vv moves on and the sender of the package tells which step wrote it. An ASSERT
  // in here leaves only the lambda.
  auto step = [&](int n, bool merge) {
    Files::Deferred deferred;
    state.Edit("s/x", std::chrono::system_clock::now(), replica::Value{.setting = std::to_string(n)});
    ASSERT_TRUE(files_.SaveState(key.span(), state).has_value());
    out.sender = state.vv;
    ASSERT_TRUE(files_.SetOutbox(peer, out).has_value());
    if (merge) ASSERT_TRUE(files_.RemoveInbox(inboxFile).has_value());
    Config c;
    c.vv = state.vv;
    ASSERT_TRUE(files_.SaveConfig(c).has_value());
  };
  // A step, then one that saves the state again but leaves the outbox as it was.
  step(1, true);
  EXPECT_TRUE(files_.Inbox().empty());  // merged: no longer offered
  EXPECT_TRUE(fs::exists(inboxFile));
  {
    Files::Deferred deferred;
    ASSERT_TRUE(files_.SaveState(key.span(), state).has_value());
  }
  ASSERT_TRUE(files_.Flush().has_value());
  // The state was saved twice but is written once, and first; the rest follow in the order of
  // their saving.
  EXPECT_EQ(written, (std::vector<std::string>{"state", "outbox", "inbox", "config"}));
  EXPECT_FALSE(fs::exists(inboxFile));

  // The state cannot be written.
  ASSERT_TRUE(files_.AddInbox(in).has_value());
  const std::string onDisk = ReadFile(at("outbox/" + peer + ".json"));
  written.clear();
  failState = true;
  step(2, true);
  EXPECT_FALSE(files_.Flush().has_value());
  EXPECT_TRUE(written.empty());
  // The state still cannot be written, so this read gets the package of step 1, although that of
  // step 2 is held.
  EXPECT_EQ(files_.Outbox(peer)->sender, DecodeItem(onDisk)->sender);  // outside the step: the disk
  {
    Files::Deferred deferred;
    EXPECT_EQ(files_.Outbox(peer)->sender, state.vv);  // inside: what was saved last
  }
  EXPECT_TRUE(fs::exists(inboxFile));
  // An item that comes again meanwhile is offered again, with the blobs it now names.
  in.blobs = {"b1"};
  ASSERT_TRUE(files_.AddInbox(in).has_value());
  ASSERT_EQ(files_.Inbox().size(), 1u);
  EXPECT_EQ(files_.Inbox()[0].second.blobs, in.blobs);
  // Written once it can be.
  failState = false;
  ASSERT_TRUE(files_.Flush().has_value());
  // No "inbox" here: the item came again after its removal was held, which cancelled the removal,
  // so the file is still there below.
  EXPECT_EQ(written, (std::vector<std::string>{"state", "outbox", "config"}));
  EXPECT_EQ(files_.Outbox(peer)->sender, state.vv);
  EXPECT_TRUE(fs::exists(inboxFile));
}

}  // namespace
}  // namespace elvarin::app::sync
