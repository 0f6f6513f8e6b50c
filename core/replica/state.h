// One device's replication state: the bookkeeping of every key, the local operations that
// record edits, the change package computed for a peer, and the merge of a received package.
// Plain data with pure operations; its owner serialises all use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/replica/record.h"

namespace elvarin::replica {

// Key -> value of the content kinds (e, k, v, s, a) as they stand on this device now.
using Snapshot = std::map<std::string, Value>;

struct Batch {
  int format = 1;
  std::string from;
  VV base;
  VV sender;
  std::vector<Record> records;
};

struct MergeResult {
  bool changed = false;
  int copies = 0;
  bool unlock = false;
  bool complete = false;
};

class State {
 public:
  int format = 1;
  std::string device;
  std::uint64_t seq = 0;
  std::uint64_t clock = 0;
  VV vv;
  // The own number up to which this device surely holds all of its own changes, when that is
  // less than vv says: numbers were skipped at a start (Resume), and changes that this device
  // made under them before its data was put back from an older copy may be held by peers only.
  // Absent: vv's own number.
  std::optional<std::uint64_t> firm;
  std::map<std::string, Meta> records;
  std::map<std::string, VV> peers;

  // Records a new local version of one key and returns its bookkeeping.
  const Meta& Edit(const std::string& key, Time now, const Value& value);
  // Raises the clock to c when c is higher.
  void Observe(std::uint64_t c);
  // The same, but never past kClockLead ahead of now: a peer's clock far in the future (or a
  // forged one) does not drag this device's clock along to the point where it wraps.
  void Observe(std::uint64_t c, Time now);
  // The current value of a recorded key.
  std::optional<Value> CurrentValue(const std::string& key, const Snapshot& snapshot) const;

  std::vector<std::string> Detect(const Snapshot& snapshot, Time now);
  using SkipFunc = std::function<bool(const std::string& key, const Value& value)>;
  std::vector<std::string> DetectExcept(const Snapshot& snapshot, Time now, const SkipFunc& skip);

  void SetDevice(const std::string& id, const DeviceValue& v, Time now);
  void SetMember(const std::string& account, const MemberValue& v, Time now);
  void SetInvite(const std::string& invite, const InviteValue& v, Time now);
  void SetShareDevice(const std::string& share, const std::string& device_id, const ShareDeviceValue& v,
                      Time now);
  std::map<std::string, DeviceValue> Devices() const;
  std::map<std::string, MemberValue> Members() const;
  std::map<std::string, InviteValue> Invites() const;
  std::map<std::string, ShareDeviceValue> ShareDevices(const std::string& share) const;

  Batch Delta(const VV& base, const Snapshot& snapshot) const;
  bool Pending(const std::string& device_id) const;
  void Acked(const std::string& device_id, const VV& v);
  // A start of the program on this state: the numbers of new changes go on from above floor
  // (and above seq), never from where this state left off, because a state put back from an
  // older copy of the data folder left off below numbers it had already used. firm keeps the
  // own number held before the skip.
  void Resume(std::uint64_t floor);
  // The own number up to which this device surely holds all of its own changes.
  std::uint64_t Firm() const;
  // vv as far as this device surely holds it: its own number no higher than Firm.
  VV Held() const;
  State Fork(const std::string& new_device) const;

  // Merges a received batch into this state and the snapshot. The caller has checked the
  // batch's format and that it came from its from device.
  MergeResult Merge(const Batch& batch, Snapshot& snapshot, Time now);

 private:
  void mergeRecord(const Record& r, Snapshot& snapshot, Time now, MergeResult& res);
  void put(const Record& r, Snapshot& snapshot, Time now);
  bool keepCopy(const std::string& key, Snapshot& snapshot, Time now, const Record& losing);
};

// How far ahead of the wall clock a received clock value may move this device's clock.
inline constexpr std::chrono::hours kClockLead{24};

// Bounds what one sender's batch may say about devices it does not speak for (foreign: another
// person's devices, in a share): a record whose dot names such a device is dropped (it is that
// device's to send), and every vector's number for such a device is capped at what held (this
// device's vector) has of it, so that no record, and no sender vector, makes this device believe
// it holds changes of another person that it never got. The batch's base is left as it is.
void BoundBatch(Batch& batch, const VV& held, const std::function<bool(const std::string&)>& foreign);

// The bookkeeping of a value: version, hash, and a copy of state-only and vault values.
Meta MakeMeta(std::uint64_t t, const Dot& dot, const VV& vv, const Value& value);

// Winner's value with the one-way facts of the loser's value that must survive.
Value Sticky(const Value& w, const Value& l);
// Whether two entries are the same login for conflict purposes (absent entries are nullptr).
bool SameLogin(const Entry* a, const Entry* b);
// The identifier of the conflict copy of one losing version.
std::string CopyID(std::string_view key, std::string_view device_id, std::uint64_t n);

// The JSON forms of a state and a batch.
Result<SecretBytes> EncodeState(const State& s);
Result<State> DecodeState(std::string_view json);
Result<SecretBytes> EncodeBatch(const Batch& b);
Result<Batch> DecodeBatch(std::string_view json);

}  // namespace elvarin::replica
