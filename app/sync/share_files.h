// The files of vault sharing below the device sync folder: the share record share.json of each
// shared vault, the list of ended shares shares/gone.json, the pending share-device identities
// of invites being accepted, and the claims an owner's device received. Every document is
// compact JSON without a final line break, written atomically as a 0600 file in 0700 folders.
// Nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::app::sync {

// An owner's device named in an invite, so that a new member can make the first contact.
struct ShareBoot {
  std::string device;
  std::string name;
  std::string ed25519;  // standard base64 of the 32-byte public key
  std::string x25519;
  bool operator==(const ShareBoot&) const = default;
};

// The ended reasons of a share.
inline constexpr std::string_view kEndedGone = "gone";
inline constexpr std::string_view kEndedStopped = "stopped";
inline constexpr std::string_view kEndedRemoved = "removed";
inline constexpr std::string_view kEndedLeft = "left";
inline constexpr std::string_view kEndedClosing = "closing";
// A member's share whose claim an owner's device refused because of the invite itself: it was
// cancelled, used by someone else, or claimed too late.
inline constexpr std::string_view kEndedCancelled = "cancelled";
inline constexpr std::string_view kEndedUsed = "used";
inline constexpr std::string_view kEndedExpired = "expired";

// share.json: one shared vault on this device.
struct ShareConfig {
  std::int64_t version = 1;  // above 1: written by a newer program; loaded, never run
  std::string id;            // 32 lower-case hexadecimal characters
  std::string vault;         // the shared vault's id here (never "default")
  std::string role;          // "owner" or "member"
  std::string me;            // this person's account id
  bool synced = false;       // content from the share was written into the vault here
  std::string ended;
  std::vector<std::string> remove;  // share devices still to be removed on the service
  std::vector<ShareBoot> boot;
  std::string invite;   // member side until admitted
  std::string proof;
  std::string expires;

  // Records an ended reason unless one is recorded already (the first wins); true when it
  // changed the record.
  bool End(std::string_view reason);
  bool Runnable() const { return version <= 1 && ended.empty(); }
  bool operator==(const ShareConfig&) const = default;
};

// Whether a text is a share id: exactly 32 characters of "0123456789abcdef".
bool ValidShareID(std::string_view id);

void WriteShareBoot(strictjson::Writer& w, const ShareBoot& b);
Status ReadShareBoot(strictjson::Decoder& d, ShareBoot& b);
Status ReadShareBoots(strictjson::Decoder& d, std::vector<ShareBoot>& out);
std::string EncodeShareConfig(const ShareConfig& c);
Result<ShareConfig> DecodeShareConfig(std::string_view json);

// The claim a new member's device sends to the owner's devices (sealed under the share's key).
struct ShareClaimMsg {
  std::string invite;
  std::string account;
  std::string account_ed25519;
  std::string account_x25519;
  std::string device;
  std::string name;
  std::string ed25519;
  std::string x25519;
  std::string proof;
  // Set when the sender leaves before it was admitted: the id of the invite it claimed, which
  // it gives up. invite is then empty, so that a program that knows no withdrawals admits
  // nobody with it. Written only when set.
  std::string withdraw;
  bool operator==(const ShareClaimMsg&) const = default;
};
std::string EncodeClaim(const ShareClaimMsg& m);
Result<ShareClaimMsg> DecodeClaim(std::string_view json);

// An owner's device's answer to a claim that its invite can never admit (sealed under the share's
// key, from that device to the claiming one): reason is the ended reason the claiming share
// takes (kEndedCancelled, kEndedUsed or kEndedExpired).
struct ShareRefusalMsg {
  std::string invite;
  std::string reason;
  bool operator==(const ShareRefusalMsg&) const = default;
};
std::string EncodeRefusal(const ShareRefusalMsg& m);
Result<ShareRefusalMsg> DecodeRefusal(std::string_view json);

// A claim as an owner's device stored it.
struct StoredClaim {
  std::string path;  // where it lies; not part of the file
  std::string from;
  Bytes inner;
  std::int64_t received = 0;  // unix seconds
};

// The shares folder of a device sync folder.
class ShareFiles {
 public:
  explicit ShareFiles(std::string syncDir);
  const std::string& Dir() const { return dir_; }  // the "shares" folder
  std::string ShareDir(std::string_view id) const;
  std::string RecordPath(std::string_view id) const;  // share.json of a share
  std::string PendingPath(std::string_view inviteID) const;

  // shares/gone.json; a missing or unreadable file gives an empty set.
  std::set<std::string> LoadGone() const;
  Status SaveGone(const std::set<std::string>& ids) const;

  // shares/me.json: the name last given for oneself in an invite; empty when missing or unreadable.
  std::string LoadMyName() const;
  Status SaveMyName(const std::string& name) const;

  Result<ShareConfig> Load(std::string_view id) const;
  // Writes share.json, the version raised to 1 when below.
  Status Save(const ShareConfig& c) const;

  // The shares found on disk: every folder named by a share id whose share.json reads, names
  // that id and a vault. Unreadable and inconsistent folders are skipped and left alone.
  std::vector<ShareConfig> Scan() const;
  // Removes a share's folder with everything in it.
  void RemoveShare(std::string_view id) const;

  // Removes pending identities older than an invite can live: their invite has expired, so
  // nothing will use their keys again. Answers how many were removed.
  int SweepPending(std::chrono::system_clock::time_point now,
                   std::chrono::seconds life = std::chrono::hours(24 * 7)) const;

  // An owner's received claims, in the share's folder "claims".
  Status AddClaim(std::string_view id, std::string_view from, ByteView inner, std::int64_t now) const;
  // The readable claims in file-name order; unreadable ".json" files are removed.
  std::vector<StoredClaim> Claims(std::string_view id) const;

 private:
  std::string dir_;
};

}  // namespace elvarin::app::sync
