// Replicated records: the values one key can hold, the version bookkeeping that decides which
// value wins, and the one JSON form that batches, the saved state and value hashes share.
#pragma once

#include <chrono>
#include <iosfwd>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::replica {

using Time = std::chrono::system_clock::time_point;

// A login as it travels between devices.
struct Entry {
  std::string id;
  std::string title;
  std::vector<std::string> websites;
  std::string username;
  std::string password;
  std::string notes;
  std::string created;
  std::string modified;
  bool operator==(const Entry&) const = default;
};

// Where a trashed login or a passkey came from.
struct VaultRef {
  std::string id;
  std::string name;
  bool in_trash = false;
  bool operator==(const VaultRef&) const = default;
};

struct Trashed {
  std::string deleted;
  std::optional<VaultRef> from;
  bool operator==(const Trashed&) const = default;
};

struct EntryValue {
  std::string vault;
  Entry entry;
  std::optional<Trashed> trashed;
  bool operator==(const EntryValue&) const = default;
};

struct Passkey {
  std::string id;
  std::string rp_id;
  std::string rp_name;
  std::string user_id;
  std::string user_name;
  std::string user_display_name;
  std::string credential_id;
  std::string public_key;
  std::string private_key;
  std::int64_t alg = 0;
  std::uint32_t sign_count = 0;
  std::string created;
  std::string modified;
  std::optional<VaultRef> from;
  bool operator==(const Passkey&) const = default;
};

struct PasskeyValue {
  std::string vault;
  Passkey passkey;
  bool operator==(const PasskeyValue&) const = default;
};

// A vault's link to a share.
struct ShareRef {
  std::string id;
  std::string role;  // "owner" or "member"
  bool operator==(const ShareRef&) const = default;
};

struct VaultValue {
  std::string name;
  std::string key;  // standard base64 of the 32-byte key; empty for the main vault
  std::uint64_t order = 0;
  std::string deleted;
  std::uint64_t key_gen = 0;
  std::optional<ShareRef> share;
  bool operator==(const VaultValue&) const = default;
};

struct DeviceValue {
  std::string name;
  std::string ed25519;
  std::string x25519;
  std::string added;
  bool removed = false;
  std::string member;
  // When a backup was last restored on the device (time text; omitted when empty), so that the
  // others can say where what came back came from.
  std::string restored{};
  bool operator==(const DeviceValue&) const = default;
};

struct UnlockValue {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;
  std::string secret_key_id;
  std::string unlock_key;
  std::string secret_key;
  bool operator==(const UnlockValue&) const = default;
};

struct MemberValue {
  std::string name;
  std::string role;
  std::string ed25519;
  std::string x25519;
  std::string added;
  bool removed = false;
  bool left = false;
  bool operator==(const MemberValue&) const = default;
};

struct InviteValue {
  std::string to;
  std::string created;
  std::string expires;
  std::string verifier;
  bool revoked = false;
  std::string member;
  bool operator==(const InviteValue&) const = default;
};

struct ShareDeviceValue {
  std::string device;
  std::string name;
  std::string ed25519;
  std::string x25519;
  bool removed = false;
  bool operator==(const ShareDeviceValue&) const = default;
};

// The value of one record; a valid value has exactly one member set (gone counts when true).
struct Value {
  bool gone = false;
  std::optional<EntryValue> entry;
  std::optional<PasskeyValue> passkey;
  std::optional<VaultValue> vault;
  std::optional<std::string> setting;
  std::optional<DeviceValue> device;
  std::optional<UnlockValue> unlock;
  std::optional<MemberValue> member;
  std::optional<InviteValue> invite;
  std::optional<ShareDeviceValue> share_device;

  static Value Tombstone() {
    Value v;
    v.gone = true;
    return v;
  }
  bool IsTombstone() const;
  // How many of the ten members are set.
  int SetCount() const;
  bool operator==(const Value&) const = default;
};

// Device id -> highest sequence number of that device that is included.
using VV = std::map<std::string, std::uint64_t>;

struct Dot {
  std::string d;
  std::uint64_t n = 0;
  bool operator==(const Dot&) const = default;
};

// One key as a batch carries it.
struct Record {
  std::string k;
  std::uint64_t t = 0;
  Dot dot;
  VV vv;
  Value v;

  // "Record{key, {device n}}": never shows the value.
  std::string String() const;
};

// The bookkeeping of one key in a state.
struct Meta {
  std::uint64_t t = 0;
  Dot dot;
  VV vv;
  std::string h;
  std::optional<DeviceValue> device;
  std::optional<VaultValue> vault;
  std::optional<MemberValue> member;
  std::optional<InviteValue> invite;
  std::optional<ShareDeviceValue> share_device;
};

// ---- Version vectors -----------------------------------------------------------------------
// The highest sequence number a received vector, dot or acknowledgement may hold. No device
// comes near it (2^53, the largest whole number every JSON reader keeps exactly); a number
// above it comes from a broken or hostile peer, and taking it would bring a device's own
// counter to the point where it wraps.
inline constexpr std::uint64_t kMaxCounter = std::uint64_t{1} << 53;
// Whether every number of the vector is at most kMaxCounter.
bool SaneVV(const VV& vv);
// The vector without its numbers above kMaxCounter.
VV SaneCopy(const VV& vv);
// Each device's number of a capped at what held has of that device (devices held lacks are
// left out), for the devices that limited accepts.
template <class Pred>
VV Cap(const VV& a, const VV& held, const Pred& limited) {
  VV out;
  for (const auto& [d, n] : a) {
    if (!limited(d)) {
      out.emplace(d, n);
      continue;
    }
    auto h = held.find(d);
    if (h == held.end() || h->second == 0) continue;
    out.emplace(d, n < h->second ? n : h->second);
  }
  return out;
}
bool Has(const VV& vv, const Dot& dot);
bool Covers(const VV& vv, const VV& other);
VV Join(const VV& a, const VV& b);

// ---- Keys, clocks, values ------------------------------------------------------------------
// The text before the first "/" (the whole key when it has none).
std::string_view Kind(std::string_view key);
// Milliseconds since 1970 of a time, 0 for times before it.
std::uint64_t UnixMillis(Time t);
// The UTC time of a hybrid clock value's millisecond part.
Time ClockTime(std::uint64_t clock);
// YYYY-MM-DDTHH:MM:SSZ of a time, whole seconds.
std::string RFC3339(Time t);
// 64 lower-case hexadecimal digits of SHA-256 of the value's JSON; empty when the value holds
// a text that is not UTF-8.
std::string Hash(const Value& v);
const std::string& TombstoneHash();
bool StateOnly(const Value& v);
bool ValidRecord(const Record& r);

// ---- JSON (the texts hold secrets: passwords, keys) --------------------------------------
Result<SecretBytes> EncodeValue(const Value& v);
// Test output (defined only in the test programs).
void PrintTo(const Value& v, std::ostream* os);
Result<Value> DecodeValue(std::string_view json);
Result<SecretBytes> EncodeRecord(const Record& r);
Result<Record> DecodeRecord(std::string_view json);

}  // namespace elvarin::replica
