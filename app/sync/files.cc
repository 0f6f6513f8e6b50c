/*
 * Turns the sync configuration, peers, items and replica state into JSON, and keeps them as
 * documents in one folder, the state sealed under a key. Most saves go through put, which holds
 * the bytes in a list shared through staged_, and Flush then writes that list to disk with the
 * state first. While a Deferred lives on the calling thread, saves are only held and reads see the
 * held version; otherwise a save or read flushes first. The exceptions are inbox items and the
 * next state, which are written at once. Where both locks are needed, the write lock is taken
 * before the items lock.
 */
#include "app/sync/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "core/base/crypto.h"
#include "core/fsutil/fsutil.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/replica/codec.h"
#include "core/syncwire/identity.h"
#include "core/syncwire/seal.h"

namespace elvarin::app::sync {

namespace fs = std::filesystem;

Error SyncNewerError() {
  return Error(ErrSyncNewer, "This vault was saved by a newer version of Elvarin. Please update.");
}

// The alphabet has 32 symbols, so 24 characters carry 120 bits. It has no dot or slash, which lets
// outboxPath put an accepted id into a file name as it stands.
bool ValidDeviceID(std::string_view id) {
  if (id.size() != 24) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

// Recomputes the id from the decoded key instead of comparing stored text. A malformed id, bad
// Base64 or a key that is not 32 bytes gives false before anything is derived.
bool IDOfKey(std::string_view id, std::string_view ed25519_base64) {
  if (!ValidDeviceID(id)) return false;
  auto key = strictjson::Base64(ed25519_base64);
  if (!key || key->size() != 32) return false;
  return syncwire::DeviceID(*key) == id;
}

namespace {

// Text that does not decode gives empty bytes rather than an error, and the length is not checked
// here, so callers of Ed and X have to treat an empty or odd-sized result as no key.
Bytes decodeKey(const std::string& text) {
  auto b = strictjson::Base64(text);
  return b ? *b : Bytes{};
}

void writeStrings(strictjson::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  // An empty list is left out of the object altogether, so a reader sees the name only when there
  // is at least one entry.
  if (list.empty()) return;
  w.Name(name).BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

Bytes Peer::Ed() const { return decodeKey(ed25519); }
Bytes Peer::X() const { return decodeKey(x25519); }

// The name is the first 12 bytes of the SHA-256 of inner, as 24 hex digits. Nothing else in the
// item counts, so two items with equal inner but different blobs or unlock share a name, and
// AddInbox merges them into one file.
std::string Item::Name() const {
  Bytes h = crypto::Sha256(inner);
  h.resize(12);
  return HexEncode(h);
}

// ---- JSON -------------------------------------------------------------------------------------

Status ReadStringList(strictjson::Decoder& d, std::vector<std::string>& out) {
  if (d.NextIsNull()) return d.StringList(out);
  // The elements are gathered in a local list and moved over at the end, so an array that fails
  // halfway leaves out as it was.
  std::vector<std::string> list;
  ELV_TRY(d.Array([&]() -> Status {
    std::string s;
    ELV_TRY(d.String(s));
    list.push_back(std::move(s));
    return Ok();
  }));
  out = std::move(list);
  return Ok();
}

strictjson::DecodeOptions SyncJSONOptions() { return replica::codec::Options(); }

void WriteConfig(strictjson::Writer& w, const Config& c) {
  w.BeginObject();
  // A version of zero or below is written as 1, so a default Config still produces a usable
  // number.
  w.Name("version").Int(c.version <= 0 ? 1 : c.version);
  w.Name("enabled").Bool(c.enabled);
  if (!c.group.empty()) w.Name("group").String(c.group);
  w.Name("joined").Bool(c.joined);
  w.Name("mailbox").Bool(c.mailbox);
  w.Name("no_servers").Bool(c.no_servers);
  w.Name("forget_pending").Bool(c.forget_pending);
  if (!c.vv.empty()) {
    w.Name("vv");
    replica::codec::WriteVV(w, c.vv);
  }
  w.Name("removed").Bool(c.removed);
  if (!c.join_ack.empty()) w.Name("join_ack").String(c.join_ack);
  w.EndObject();
}

// A name that is absent leaves its field at the value the caller gave it, so the caller should
// pass a fresh Config. That matters for group, vv and join_ack, which WriteConfig omits when they
// are empty.
Status ReadConfig(strictjson::Decoder& d, Config& c) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "version") return d.Int(c.version);
    if (n == "enabled") return d.Bool(c.enabled);
    if (n == "group") return d.String(c.group);
    if (n == "joined") return d.Bool(c.joined);
    if (n == "mailbox") return d.Bool(c.mailbox);
    if (n == "no_servers") return d.Bool(c.no_servers);
    if (n == "forget_pending") return d.Bool(c.forget_pending);
    if (n == "vv") return replica::codec::ReadVV(d, c.vv);
    if (n == "removed") return d.Bool(c.removed);
    if (n == "join_ack") return d.String(c.join_ack);
    return d.Unknown(n);
  });
}

void WritePeer(strictjson::Writer& w, const Peer& p) {
  w.BeginObject();
  w.Name("name").String(p.name);
  w.Name("ed25519").String(p.ed25519);
  w.Name("x25519").String(p.x25519);
  // acked is written even when empty, unlike addrs, which writeStrings then leaves out.
  w.Name("acked");
  replica::codec::WriteVV(w, p.acked);
  w.Name("last_seen").Int(p.last_seen);
  writeStrings(w, "addrs", p.addrs);
  w.Name("removed").Bool(p.removed);
  w.EndObject();
}

Status ReadPeer(strictjson::Decoder& d, Peer& p) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "name") return d.String(p.name);
    if (n == "ed25519") return d.String(p.ed25519);
    if (n == "x25519") return d.String(p.x25519);
    if (n == "acked") return replica::codec::ReadVV(d, p.acked);
    if (n == "last_seen") return d.Int(p.last_seen);
    if (n == "addrs") return ReadStringList(d, p.addrs);
    if (n == "removed") return d.Bool(p.removed);
    return d.Unknown(n);
  });
}

void WriteItem(strictjson::Writer& w, const Item& item, bool withLists) {
  w.BeginObject();
  w.Name("from").String(item.from);
  w.Name("to").String(item.to);
  w.Name("base");
  replica::codec::WriteVV(w, item.base);
  w.Name("sender");
  replica::codec::WriteVV(w, item.sender);
  w.Name("inner").Base64String(item.inner);
  w.Name("unlock").Bool(item.unlock);
  // Without the lists, uploaded and blobs are left out even when they are filled, and reading the
  // text back gives an item with both empty.
  if (withLists) {
    writeStrings(w, "uploaded", item.uploaded);
    writeStrings(w, "blobs", item.blobs);
  }
  w.EndObject();
}

Status ReadItem(strictjson::Decoder& d, Item& item) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "from") return d.String(item.from);
    if (n == "to") return d.String(item.to);
    if (n == "base") return replica::codec::ReadVV(d, item.base);
    if (n == "sender") return replica::codec::ReadVV(d, item.sender);
    if (n == "inner") {
      // A null is consumed into a throwaway string, which moves the decoder past it and leaves
      // item.inner unchanged.
      if (d.NextIsNull()) {
        std::string ignore;
        return d.String(ignore);
      }
      // The Base64 is decoded straight from the view of the string, so a large inner needs no
      // separate copy of its encoded text here.
      strictjson::InPlaceString s;
      ELV_TRY(d.StringInPlace(s));
      ELV_ASSIGN(item.inner, strictjson::Base64(s.View()));
      return Ok();
    }
    if (n == "unlock") return d.Bool(item.unlock);
    if (n == "uploaded") return ReadStringList(d, item.uploaded);
    if (n == "blobs") return ReadStringList(d, item.blobs);
    return d.Unknown(n);
  });
}

Result<Item> DecodeItem(std::string_view json) {
  Item item;
  ELV_TRY(DecodeWhole(json, [&](strictjson::Decoder& d) { return ReadItem(d, item); }));
  return item;
}

Result<std::string> EncodeItem(const Item& item) {
  strictjson::Writer w;
  // Base64 takes 4 characters for 3 bytes, and 512 more are set aside for the other fields. An
  // inner of 3000 bytes reserves 4000 + 512 = 4512. This is only a starting size.
  w.Reserve(item.inner.size() * 4 / 3 + 512);
  WriteItem(w, item);
  return w.Finish();
}

// ---- Files ------------------------------------------------------------------------------------

Result<std::string> ReadWhole(const std::string& path, std::size_t limit) {
  return fsutil::ReadRegularFile(path, limit);
}

Status WriteDocument(const std::string& path, std::string_view json) {
  return fsutil::AtomicWrite(path, json, fsutil::kPrivateFile);
}

namespace {

// Counts the Deferred objects alive on this thread, so they may nest. It belongs to the thread and
// not to a Files object: it defers the saves of every Files used here, while a save on another
// thread still flushes the shared list, including what this thread has held.
thread_local int deferDepth = 0;

// The kind of a document of the folder, as the write point names it.
std::string_view kindOf(const std::string& path) {
  // The parent folder is tested before the file name, so a config.json inside outbox counts as
  // "outbox".
  const fs::path p(path);
  const std::string folder = p.parent_path().filename().string();
  if (folder == "outbox") return "outbox";
  if (folder == "inbox") return "inbox";
  const std::string name = p.filename().string();
  if (name == "state.sealed") return "state";
  if (name == "state.next") return "next";
  if (name == "config.json") return "config";
  if (name == "peers.json") return "peers";
  return "other";
}

// The largest document of each kind that is read: the configuration and the peer list are small;
// the state, an outbox or an inbox item may carry a whole vault.
std::size_t limitOf(const std::string& path) {
  const std::string_view kind = kindOf(path);
  return kind == "config" || kind == "peers" ? kMaxSmallDocument : kMaxSyncDocument;
}

}  // namespace

Files::Deferred::Deferred() { ++deferDepth; }
// Ending the scope writes nothing. What was held stays in the list until an explicit Flush, or the
// next put or read made outside a Deferred.
Files::Deferred::~Deferred() { --deferDepth; }

Status Files::Flush() const {
  // Held for the whole flush so that writers to disk go one at a time. The items lock is held just
  // for the swap, so other threads can go on saving into the emptied list while the disk is busy.
  std::lock_guard w(staged_->write);
  std::vector<std::pair<std::string, std::optional<std::string>>> list;
  {
    std::lock_guard l(staged_->items);
    list.swap(staged_->list);
  }
  // The state first: every other document held was made from it or from an earlier state (an
  // outbox carries changes numbered in it, the config its vector, a merged inbox file may go
  // only once its changes are in it), so none of them may be on disk while the state there is
  // older. A later save of the state takes the place of the earlier one at the end of the list,
  // behind documents that it must come before.
  const std::string statePath = Path("state.sealed");
  if (auto st = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == statePath; });
      st != list.end()) {
    // Moves the state to the front and keeps the order of the rest: config, outbox, state becomes
    // state, config, outbox.
    std::rotate(list.begin(), st, st + 1);
  }
  Status result;
  std::size_t done = 0;
  for (; done < list.size(); ++done) {
    const auto& [path, bytes] = list[done];
    const std::string_view kind = kindOf(path);
    // The hook is asked before the disk is touched. An error from it stops the flush just as a
    // failed write does, and this document and those after it are held again.
    if (staged_->point) result = staged_->point(kind, false);
    if (!result) break;
    if (bytes) {
      result = WriteDocument(path, *bytes);
    } else {
      std::error_code ec;
      // Removing a file that is already gone sets no error, so a removal can be repeated after a
      // failed flush.
      fs::remove(path, ec);
      if (ec) result = Fail(Error(fsutil::ErrFileSystem, "remove " + path + ": " + ec.message()));
    }
    if (!result) break;
    // The document is already on disk here, so the answer of the hook can no longer change the
    // outcome and is dropped.
    if (staged_->point) (void)staged_->point(kind, true);
  }
  if (!result) {
    // Held again, in front of anything saved meanwhile (which is newer and replaces it).
    std::lock_guard l(staged_->items);
    // Walks from the back and stops before the entries already written, inserting each at the
    // front so that their order is kept. With three entries and done = 1 it visits index 2, then
    // 1, and the list starts with 1, 2. The entry that failed is among them and is tried again by
    // the next flush.
    for (auto it = list.rbegin(); it != list.rend() - static_cast<std::ptrdiff_t>(done); ++it) {
      bool newer = std::any_of(staged_->list.begin(), staged_->list.end(), [&](const auto& e) { return e.first == it->first; });
      if (!newer) staged_->list.insert(staged_->list.begin(), std::move(*it));
    }
  }
  return result;
}

// An empty optional means the document does not exist, or that its removal is held; an error means
// it is there but could not be read. Callers that must tell these apart need to check both levels.
Result<std::optional<std::string>> Files::read(const std::string& path) const {
  // Outside the local step, what is read may leave this computer, and only what is on disk may
  // (a kill must not leave the state there behind it): what is held is written first, and what
  // could not be written, or was saved since, is not seen.
  const bool outside = deferDepth == 0;
  // Runs before the lock below because Flush takes the write lock itself. Its error is dropped:
  // the read goes on with whatever is on disk.
  if (outside) (void)Flush();
  // Waits for a write in progress, so that what it takes out of the held list is on disk.
  std::lock_guard w(staged_->write);
  if (!outside) {
    std::lock_guard l(staged_->items);
    for (const auto& [p, bytes] : staged_->list) {
      // A held removal has no bytes, so it is returned as a missing document even though the file
      // may still be on disk.
      if (p == path) return bytes;
    }
  }
  auto text = ReadWhole(path, limitOf(path));
  if (!text) {
    if (fsutil::IsMissing(text.error())) return std::optional<std::string>();
    return Fail(std::move(text).error());
  }
  return std::optional<std::string>(std::move(*text));
}

Status Files::put(const std::string& path, std::optional<std::string> bytes) const {
  {
    std::lock_guard l(staged_->items);
    // Keeps at most one entry for a path, the latest. Flush relies on this when it puts entries
    // back, and so does read, which returns the first match.
    std::erase_if(staged_->list, [&](const auto& e) { return e.first == path; });
    staged_->list.emplace_back(path, std::move(bytes));
  }
  // In a deferred step, Ok means only that the bytes are held; a disk error shows up at a later
  // Flush. Outside one, Flush writes everything in the list, so the error returned may belong to
  // another document.
  if (deferDepth > 0) return Ok();
  return Flush();
}

std::string Files::Path(std::string_view name) const { return (fs::path(dir_) / std::string(name)).string(); }

std::string Files::outboxPath(std::string_view peer) const {
  return (fs::path(dir_) / "outbox" / (std::string(peer) + ".json")).string();
}

// A missing, unreadable or undecodable file gives the defaults. Decoding goes into a second Config
// so that fields read before an error never mix with them.
Config Files::LoadConfig() const {
  Config c;
  auto text = read(Path("config.json"));
  if (!text || !*text) return c;
  Config got;
  if (!DecodeWhole(**text, [&](strictjson::Decoder& d) { return ReadConfig(d, got); })) return c;
  return got;
}

Status Files::writeIfChanged(const std::string& path, std::string json, std::string* last) const {
  // The caller's last text spares a write when nothing changed; a null pointer means write every
  // time. It is updated only after put succeeds, so a failed save is tried again with the same
  // content.
  if (last && *last == json) return Ok();
  ELV_TRY(put(path, json));
  if (last) *last = std::move(json);
  return Ok();
}

Status Files::SaveConfig(Config c, std::string* last) const {
  if (c.version <= 0) c.version = 1;
  strictjson::Writer w;
  WriteConfig(w, c);
  ELV_ASSIGN(std::string json, w.Finish());
  return writeIfChanged(Path("config.json"), std::move(json), last);
}

// Any failure gives an empty map, which the caller cannot tell from a vault without peers. The ids
// are taken as they are written, without checking them against the keys.
std::map<std::string, Peer> Files::LoadPeers() const {
  auto text = read(Path("peers.json"));
  if (!text || !*text) return {};
  std::map<std::string, Peer> peers;
  auto st = DecodeWhole(**text, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "peers") {
        std::map<std::string, Peer> read;
        ELV_TRY(d.Object([&](std::string_view id) -> Status {
          Peer p;
          ELV_TRY(ReadPeer(d, p));
          read[std::string(id)] = std::move(p);
          return Ok();
        }));
        peers = std::move(read);
        return Ok();
      }
      return d.Unknown(n);
    });
  });
  if (!st) return {};
  return peers;
}

Status Files::SavePeers(const std::map<std::string, Peer>& peers, std::string* last) const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("version").Int(1);
  w.Name("peers").BeginObject();
  // The map runs in key order, so equal peers always give equal text, which the comparison with
  // last depends on.
  for (const auto& [id, p] : peers) {
    w.Name(id);
    WritePeer(w, p);
  }
  w.EndObject();
  w.EndObject();
  ELV_ASSIGN(std::string json, w.Finish());
  return writeIfChanged(Path("peers.json"), std::move(json), last);
}

Result<std::optional<replica::State>> Files::loadSealedState(const std::string& path, ByteView key,
                                                             std::string_view me) const {
  // A missing file ends as an empty optional, while a failure to read, open or decode is an error,
  // so a damaged state is not mistaken for a first start.
  ELV_ASSIGN(std::optional<std::string> sealed, read(path));
  if (!sealed) return std::optional<replica::State>();
  ELV_ASSIGN(SecretBytes json, syncwire::OpenInner(key, "state", me, AsBytes(*sealed)));
  auto state = replica::DecodeState(json.view());
  // The plain text is cleared before the result is looked at, so it is gone on the error paths
  // too.
  json.Clear();
  if (!state) return Fail(std::move(state).error());
  // A format of 2 or more is refused here even though it decoded, so a state this code may only
  // partly understand is never used and saved back.
  if (state->format > 1) return Fail(SyncNewerError());
  return std::optional<replica::State>(std::move(*state));
}

Result<std::optional<replica::State>> Files::LoadState(ByteView key, std::string_view me) const {
  return loadSealedState(Path("state.sealed"), key, me);
}

// Gives the full state text while encoding anew only the records that changed since the last call.
// The texts of the others are kept in parts_, so one encoder should be reused from save to save
// for this to help.
Result<SecretBytes> StateEncoder::Encode(const replica::State& state) {
  // The state without its records, then the records' texts in their place.
  replica::State head;
  // Every field except records is copied by hand. A field added to the state has to be added here
  // as well, or states saved through an encoder would lack it.
  head.format = state.format;
  head.device = state.device;
  head.seq = state.seq;
  head.clock = state.clock;
  head.vv = state.vv;
  head.firm = state.firm;
  head.peers = state.peers;
  ELV_ASSIGN(SecretBytes outer, replica::EncodeState(head));
  constexpr std::string_view kRecords = "\"records\":{}";
  const std::size_t at = outer.view().find(kRecords);
  if (at == std::string_view::npos) return Fail(Error(std::string("state text without records")));
  // For {"records":{}} the match is at 1 and 12 long, so split is 12: the text before it is
  // {"records":{ and the text from it on is }}. The records go in between.
  const std::size_t split = at + kRecords.size() - 1;  // before the closing brace

  std::map<std::string, Part> next;
  auto old = parts_.begin();
  std::size_t total = outer.size();
  for (const auto& [key, meta] : state.records) {
    while (old != parts_.end() && old->first < key) ++old;
    Part part;
    // The kept text is valid only if t, dot, vv and h all match. Anything else that WriteMeta came
    // to write would have to be compared here too, or old text would be saved.
    if (old != parts_.end() && old->first == key && old->second.t == meta.t && old->second.dot == meta.dot &&
        old->second.vv == meta.vv && old->second.h == meta.h) {
      part = std::move(old->second);
    } else {
      strictjson::Writer w;
      w.BeginObject();
      w.Name(key);
      replica::codec::WriteMeta(w, meta);
      w.EndObject();
      ELV_ASSIGN(SecretBytes text, w.FinishSecret());
      // {"key":{...}} without its outer braces
      part.json = SecretString(text.view().substr(1, text.size() - 2));
      part.t = meta.t;
      part.dot = meta.dot;
      part.vv = meta.vv;
      part.h = meta.h;
    }
    // One byte more for each record covers the commas, which is one too many as the first record
    // has none before it. The reserve below then holds the whole text.
    total += part.json.size() + 1;
    next.emplace_hint(next.end(), key, std::move(part));
  }
  // Records no longer in the state have no entry in next, so their kept texts go away here.
  parts_ = std::move(next);

  SecretBytes out;
  out.Reserve(total);
  out.Append(outer.view().substr(0, split));
  bool first = true;
  for (const auto& [key, part] : parts_) {
    if (!first) out.PushBack(',');
    first = false;
    out.Append(part.json.view());
  }
  out.Append(outer.view().substr(split));
  return out;
}

// With a null encoder the whole state is encoded at once. The device of the state is passed to the
// seal where the loaders pass me, so the two are meant to be the same id.
Status Files::SaveState(ByteView key, const replica::State& state, StateEncoder* encoder) const {
  ELV_ASSIGN(SecretBytes json, encoder ? encoder->Encode(state) : replica::EncodeState(state));
  auto sealed = syncwire::SealInner(key, "state", state.device, json.span());
  json.Clear();
  if (!sealed) return Fail(std::move(sealed).error());
  return put(Path("state.sealed"), std::string(AsText(*sealed)));
}

// Goes to disk even inside a Deferred, unlike SaveState, so when this returns Ok the file has been
// written.
Status Files::SaveNextState(ByteView key, const replica::State& state) const {
  ELV_ASSIGN(SecretBytes json, replica::EncodeState(state));
  auto sealed = syncwire::SealInner(key, "state", state.device, json.span());
  json.Clear();
  if (!sealed) return Fail(std::move(sealed).error());
  const std::string path = Path("state.next");
  // Covers both the dropping of the held removal and the write, so no flush can run between them
  // and delete the new file.
  std::lock_guard w(staged_->write);
  {
    // A removal held from an earlier step would take this one away before its vault is saved.
    std::lock_guard l(staged_->items);
    std::erase_if(staged_->list, [&](const auto& e) { return e.first == path; });
  }
  if (staged_->point) ELV_TRY(staged_->point("next", false));
  ELV_TRY(WriteDocument(path, AsText(*sealed)));
  if (staged_->point) (void)staged_->point("next", true);
  return Ok();
}

Result<std::optional<replica::State>> Files::LoadNextState(ByteView key, std::string_view me) const {
  return loadSealedState(Path("state.next"), key, me);
}

// The removal is held like any other save. In the same deferred step LoadNextState already finds
// nothing, though the file stays until the flush.
Status Files::DropNextState() const { return put(Path("state.next"), std::nullopt); }

// An invalid id, a missing file and one that does not decode all give no item, where SetOutbox
// reports an invalid id as an error.
std::optional<Item> Files::Outbox(std::string_view peer) const {
  if (!ValidDeviceID(peer)) return std::nullopt;
  auto text = read(outboxPath(peer));
  if (!text || !*text) return std::nullopt;
  auto item = DecodeItem(**text);
  if (!item) return std::nullopt;
  return std::move(*item);
}

Status Files::SetOutbox(std::string_view peer, const std::optional<Item>& item) const {
  if (!ValidDeviceID(peer)) return Fail(Error("not a device id: " + std::string(peer)));
  const std::string path = outboxPath(peer);
  if (!item) return put(path, std::nullopt);
  ELV_ASSIGN(std::string json, EncodeItem(*item));
  return put(path, std::move(json));
}

Status Files::AddInbox(const Item& item) const {
  const std::string path = (fs::path(dir_) / "inbox" / (item.Name() + ".json")).string();
  // An item that comes again after it was merged stays to be merged again (which changes
  // nothing) so that the blobs it now names are deleted too; its held removal is dropped, and a
  // write in progress finishes first.
  std::lock_guard w(staged_->write);
  {
    std::lock_guard l(staged_->items);
    std::erase_if(staged_->list, [&](const auto& e) { return e.first == path && !e.second; });
  }
  // Reads the disk directly, since read would take the write lock already held here. The item is
  // also written directly and never held, so Ok means that it is on disk.
  auto text = ReadWhole(path);
  std::optional<Item> stored;
  if (text) {
    if (auto read = DecodeItem(*text)) stored = std::move(*read);
  }
  // Also taken when a file is there but does not decode, in which case the new item replaces it.
  if (!stored) {
    ELV_ASSIGN(std::string json, EncodeItem(item));
    return WriteDocument(path, json);
  }
  // Adds just the names not yet there: stored a, b with a new b, c gives a, b, c. Besides blobs,
  // only unlock is merged, and once set it stays set; the other fields remain as first stored.
  for (const auto& b : item.blobs) {
    if (std::find(stored->blobs.begin(), stored->blobs.end(), b) == stored->blobs.end()) stored->blobs.push_back(b);
  }
  stored->unlock = stored->unlock || item.unlock;
  ELV_ASSIGN(std::string json, EncodeItem(*stored));
  return WriteDocument(path, json);
}

// The path should be the one Inbox returned, because inboxFiles hides held removals by comparing
// the path strings exactly.
Status Files::RemoveInbox(const std::string& path) const { return put(path, std::nullopt); }

// Files whose removal is held are left out, so an item merged in this step is not handed out again
// before the flush. A missing inbox folder gives an empty list.
std::vector<fs::path> Files::inboxFiles() const {
  std::set<std::string> removed;
  {
    std::lock_guard l(staged_->items);
    for (const auto& [p, bytes] : staged_->list) {
      if (!bytes) removed.insert(p);
    }
  }
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir_) / "inbox", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json" && !removed.contains(p.string())) out.push_back(p);
  }
  // Directory order is unspecified, so sorting makes it repeatable. AddInbox names files by hash,
  // so this is not the order of arrival.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// Returns each item with its path for RemoveInbox. A file that gives no item is deleted at once
// instead of through the held list, while InboxHasUnlock skips such a file and InboxEmpty still
// counts it.
std::vector<std::pair<std::string, Item>> Files::Inbox() const {
  std::vector<std::pair<std::string, Item>> out;
  for (const auto& p : inboxFiles()) {
    auto text = ReadWhole(p.string());
    std::optional<Item> item;
    if (text) {
      if (auto read = DecodeItem(*text)) item = std::move(*read);
    }
    if (!item) {
      std::error_code ec;
      fs::remove(p, ec);
      continue;
    }
    out.emplace_back(p.string(), std::move(*item));
  }
  return out;
}

bool Files::InboxHasUnlock() const {
  for (const auto& p : inboxFiles()) {
    auto text = ReadWhole(p.string());
    if (!text) continue;
    if (auto item = DecodeItem(*text); item && item->unlock) return true;
  }
  return false;
}

bool Files::InboxEmpty() const { return inboxFiles().empty(); }

void Files::Reset() const {
  // Waits for a flush in progress, which could otherwise write documents back after they are
  // deleted. The held list is cleared for the same reason.
  std::lock_guard w(staged_->write);
  {
    std::lock_guard l(staged_->items);
    staged_->list.clear();
  }
  // Removal errors are ignored and a missing file is fine. Texts that callers keep as last are not
  // touched: one from before the reset would make SaveConfig or SavePeers skip writing equal
  // content.
  std::error_code ec;
  for (const char* name : {"config.json", "peers.json", "state.sealed", "state.next"})
    fs::remove(fs::path(dir_) / name, ec);
  fs::remove_all(fs::path(dir_) / "outbox", ec);
  fs::remove_all(fs::path(dir_) / "inbox", ec);
}

}  // namespace elvarin::app::sync
