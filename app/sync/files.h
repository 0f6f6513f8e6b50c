// The sync folder of one sync engine: its configuration, the paired devices, the sealed
// replication state, one change package waiting for each peer (the outbox) and the received
// packages waiting to be merged (the inbox). Every document is compact JSON without a final line
// break, written atomically (0600 files in 0700 folders). Readers fall back to defaults where a
// default exists; writers return their errors. Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/writer.h"
#include "core/replica/state.h"

namespace elvarin::app::sync {

// config.json
struct Config {
  std::int64_t version = 1;
  bool enabled = false;
  std::string group;
  bool joined = false;
  bool mailbox = true;
  bool no_servers = false;
  bool forget_pending = false;
  replica::VV vv;
  bool removed = false;
  // The inviter of a join whose Welcome came by mail, until the acknowledgement of the join has
  // been mailed to it (kept here so that a stop before it goes does not lose it).
  std::string join_ack;
};

// One paired device in peers.json.
struct Peer {
  std::string name;
  std::string ed25519;  // standard base64 of the 32-byte key
  std::string x25519;
  replica::VV acked;
  std::int64_t last_seen = 0;
  std::vector<std::string> addrs;
  bool removed = false;

  // The keys as bytes; a text that does not decode gives an empty key, which every user of a
  // key refuses.
  Bytes Ed() const;
  Bytes X() const;
};

// One change package: an outbox file, an inbox file, or the item of a stream frame or a mail.
struct Item {
  std::string from;
  std::string to;
  replica::VV base;
  replica::VV sender;
  Bytes inner;
  bool unlock = false;
  std::vector<std::string> uploaded;  // outbox only
  std::vector<std::string> blobs;     // inbox only

  // The first 12 bytes of SHA-256 of inner, in lower-case hexadecimal.
  std::string Name() const;
};

// The newer-version error of the sync folder: "This vault was saved by a newer version of
// Elvarin. Please update." (recognised by identity).
inline constexpr ErrorKind ErrSyncNewer{"sync state newer version"};
Error SyncNewerError();

// Whether a text has the form of a device id (24 characters of a-z and 2-7): the only names that
// become file names in the outbox.
bool ValidDeviceID(std::string_view id);
// Whether a device id belongs to the standard base64 Ed25519 key given with it.
bool IDOfKey(std::string_view id, std::string_view ed25519_base64);

// ---- JSON forms (shared with the stream and mail messages) ------------------------------------
strictjson::DecodeOptions SyncJSONOptions();

// A list of strings, where null stands for none.
Status ReadStringList(strictjson::Decoder& d, std::vector<std::string>& out);

// One whole JSON text of the sync files, read by read and checked to end there.
template <class Read>
Status DecodeWhole(std::string_view json, Read read) {
  strictjson::Decoder d(json, SyncJSONOptions());
  ELV_TRY(read(d));
  return d.End();
}
void WriteConfig(strictjson::Writer& w, const Config& c);
void WritePeer(strictjson::Writer& w, const Peer& p);
void WriteItem(strictjson::Writer& w, const Item& item, bool withLists = true);
Status ReadConfig(strictjson::Decoder& d, Config& c);
Status ReadPeer(strictjson::Decoder& d, Peer& p);
Status ReadItem(strictjson::Decoder& d, Item& item);
Result<Item> DecodeItem(std::string_view json);
Result<std::string> EncodeItem(const Item& item);

// The largest sync document read (a state, a change package: a whole vault and more), and the
// largest of the small ones (configuration, peer list, markers, a share's records).
inline constexpr std::size_t kMaxSyncDocument = 512u * 1024 * 1024;
inline constexpr std::size_t kMaxSmallDocument = 16u * 1024 * 1024;

// Reads a whole file of the sync folder as every reader of the data folder does (no link
// followed, never blocking on a pipe, a regular file of at most limit bytes; fsutil's
// ReadRegularFile). Missing: the file-system error (fsutil::IsMissing).
Result<std::string> ReadWhole(const std::string& path, std::size_t limit = kMaxSyncDocument);
// Writes a document atomically, owner-only, making missing folders 0700.
Status WriteDocument(const std::string& path, std::string_view json);

// Writes the replication state's JSON exactly as replica::EncodeState does, keeping the text of
// each record from one call to the next so that only changed records are written again (a
// state of 10,000 records changes in a few of them per step). Holds vault keys (the records of
// vaults carry them): its texts are wiped when they go.
class StateEncoder {
 public:
  Result<SecretBytes> Encode(const replica::State& state);
  void Clear() { parts_.clear(); }

 private:
  struct Part {
    std::uint64_t t = 0;
    replica::Dot dot;
    replica::VV vv;
    std::string h;
    SecretString json;  // "key":{...}
  };
  std::map<std::string, Part> parts_;
};

// A test's fault point at the writes of a sync folder: called with the kind of the document
// ("state", "outbox", "inbox", "config", "peers", "next" for the state a write-back leads to;
// "vault" for the vault file that the local step writes back) before it is written, where an error fails that write, and again once it is
// written. None is set outside tests.
using WritePoint = std::function<Status(std::string_view kind, bool written)>;

class Files {
 public:
  explicit Files(std::string dir) : dir_(std::move(dir)), staged_(std::make_shared<Staged>()) {}
  // Before any step runs.
  void SetWritePoint(WritePoint point) { staged_->point = std::move(point); }

  // While a Deferred lives on a thread, the configuration, peer, state and outbox documents
  // (and the removals of merged inbox files) that thread saves are kept in memory in the order
  // saved, and written by the next Flush (the local step saves them under the core's lock and
  // writes them once it is released). A read inside a Deferred sees what was saved last, held
  // or written; a read outside one, whose result may leave this computer, writes what is held
  // first and sees only what is on disk. Every save outside a Deferred writes what is held
  // before it, so that a later save is never overwritten by an earlier one.
  class Deferred {
   public:
    Deferred();
    ~Deferred();
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
  };
  // Writes what is held: the state first, then the rest oldest first; after a write that fails
  // nothing more is written, and what was not written stays held for the next Flush.
  Status Flush() const;
  const std::string& Dir() const { return dir_; }
  std::string Path(std::string_view name) const;

  Config LoadConfig() const;
  // With last, the document is written only when it differs from *last (what the last
  // successful write through this call wrote), which it then becomes.
  Status SaveConfig(Config c, std::string* last = nullptr) const;
  std::map<std::string, Peer> LoadPeers() const;
  Status SavePeers(const std::map<std::string, Peer>& peers, std::string* last = nullptr) const;
  // Nothing and no error when there is no state file; the newer-version error of this folder
  // or of the seal for a newer state; any other failure as it came.
  Result<std::optional<replica::State>> LoadState(ByteView key, std::string_view me) const;
  Status SaveState(ByteView key, const replica::State& state, StateEncoder* encoder = nullptr) const;
  // The state a write-back of the vault file leads to, written (state.next, sealed as the state
  // is) at once, never held, before that vault file is saved: until the state that follows the
  // write-back is written, what the vault file holds may be either state's, and the next start
  // tells which (a missing file: nothing and no error). Dropped, held like the documents above,
  // once the state after it is saved.
  Status SaveNextState(ByteView key, const replica::State& state) const;
  Result<std::optional<replica::State>> LoadNextState(ByteView key, std::string_view me) const;
  Status DropNextState() const;

  std::optional<Item> Outbox(std::string_view peer) const;
  // With nothing, removes the peer's file (a missing file is no error).
  Status SetOutbox(std::string_view peer, const std::optional<Item>& item) const;
  Status AddInbox(const Item& item) const;
  // Removes an inbox file whose changes were merged, held like the documents above: it goes
  // once the state that holds its changes is written. Listings leave it out from now on.
  Status RemoveInbox(const std::string& path) const;
  // The readable inbox items in file-name order; unreadable ".json" files are removed.
  std::vector<std::pair<std::string, Item>> Inbox() const;
  // Whether any inbox item carries unlock material (read without changing anything).
  bool InboxHasUnlock() const;
  bool InboxEmpty() const;
  // Removes config, peers, state, outbox and inbox (and what is held for them); everything else
  // stays.
  void Reset() const;

 private:
  struct Staged {
    std::mutex write;  // held while writing; taken before items
    std::mutex items;
    // path, and the document (nothing: remove the file)
    std::vector<std::pair<std::string, std::optional<std::string>>> list;
    WritePoint point;
  };
  std::string outboxPath(std::string_view peer) const;
  // The ".json" files of the inbox in name order, without those whose removal is held.
  std::vector<std::filesystem::path> inboxFiles() const;
  // The document as last saved (held or on disk); nothing when there is none.
  Result<std::optional<std::string>> read(const std::string& path) const;
  // A replication state sealed for this device, from the file at path (none when it is missing).
  Result<std::optional<replica::State>> loadSealedState(const std::string& path, ByteView key,
                                                        std::string_view me) const;
  // Saves a document (nothing: removes it), held while deferred.
  Status put(const std::string& path, std::optional<std::string> bytes) const;
  Status writeIfChanged(const std::string& path, std::string json, std::string* last) const;
  std::string dir_;
  std::shared_ptr<Staged> staged_;
};

}  // namespace elvarin::app::sync
