/*
 * Tracks, for each key, which version a device holds, and exchanges versions with peers until the
 * copies agree. Local changes pass through Edit, which takes the next own number, stamps a clock
 * and extends the key's vector; Delta then picks the records a peer's vector does not cover, and
 * Merge applies such a batch on the other side. Records keep hashes and a few whole values, while
 * other contents stay in the caller's snapshot, so the two must belong together. Run Detect before
 * Delta, or direct snapshot changes travel under their old version data.
 */
#include "core/replica/state.h"

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/replica/codec.h"

namespace elvarin::replica {

namespace {

// substr stops at the end of s, so an s shorter than p simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kOlderCopy = " (older copy)";

}  // namespace

Meta MakeMeta(std::uint64_t t, const Dot& dot, const VV& vv, const Value& value) {
  Meta m;
  m.t = t;
  m.dot = dot;
  m.vv = vv;
  // Detect compares this hash with the snapshot to find changes, so a stale one would hide an edit
  // or invent one.
  m.h = Hash(value);
  // These five kinds are kept whole, so CurrentValue can return them without a snapshot. For other
  // kinds only the hash stays here.
  m.device = value.device;
  m.member = value.member;
  m.invite = value.invite;
  m.share_device = value.share_device;
  m.vault = value.vault;
  return m;
}

// ---- Local operations ---------------------------------------------------------------------

const Meta& State::Edit(const std::string& key, Time now, const Value& value) {
  // Raised before use, so a fresh device's first change is number 1, and 0 can mean that nothing
  // is held.
  ++seq;
  VV kv;
  // Starting from the key's old vector makes the new version cover the one it replaces; without
  // it, peers would see two concurrent versions and a conflict.
  if (auto it = records.find(key); it != records.end()) kv = it->second.vv;
  kv[device] = seq;
  vv[device] = seq;
  // Milliseconds sit above 16 low bits that count edits within one millisecond. At 1000 ms the
  // first edit gets 65536000 and the next 65536001.
  std::uint64_t c = UnixMillis(now) * 65536;
  // A clock that ran more than the lead ahead of the wall clock was taken from a peer before
  // received clocks were bounded: it starts again from the wall clock rather than wrap.
  const std::uint64_t lead = static_cast<std::uint64_t>(std::chrono::milliseconds(kClockLead).count()) * 65536;
  // The first test also guards the unsigned subtraction, which would wrap if clock were below c.
  if (clock >= c && clock - c <= lead) c = clock + 1;
  clock = c;
  Meta& m = records[key];
  m = MakeMeta(c, Dot{device, seq}, kv, value);
  return m;
}

void State::Observe(std::uint64_t c) {
  if (c > clock) clock = c;
}

void State::Observe(std::uint64_t c, Time now) {
  const std::uint64_t limit =
      (UnixMillis(now) + static_cast<std::uint64_t>(std::chrono::milliseconds(kClockLead).count())) * 65536;
  Observe(c < limit ? c : limit);
}

// Looks in the record first, then in the snapshot. A recorded key found in neither yields a
// tombstone if its hash says so, otherwise nothing, and Delta then leaves the key out.
std::optional<Value> State::CurrentValue(const std::string& key, const Snapshot& snapshot) const {
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  const Meta& m = it->second;
  Value v;
  if (m.device) {
    v.device = m.device;
    return v;
  }
  if (m.member) {
    v.member = m.member;
    return v;
  }
  if (m.invite) {
    v.invite = m.invite;
    return v;
  }
  if (m.share_device) {
    v.share_device = m.share_device;
    return v;
  }
  if (m.vault) {
    v.vault = m.vault;
    return v;
  }
  if (auto s = snapshot.find(key); s != snapshot.end()) return s->second;
  std::string_view kind = Kind(key);
  if ((kind == "e" || kind == "k") && m.h == TombstoneHash()) return Value::Tombstone();
  return std::nullopt;
}

std::vector<std::string> State::Detect(const Snapshot& snapshot, Time now) {
  return DetectExcept(snapshot, now, nullptr);
}

// Works in two passes: new or changed snapshot keys first, then recorded keys that have vanished.
// The result lists each group in key order. Unchanged values use up no number, so repeated calls
// leave the state as it was.
std::vector<std::string> State::DetectExcept(const Snapshot& snapshot, Time now, const SkipFunc& skip) {
  std::vector<std::string> changed;
  for (const auto& [key, value] : snapshot) {
    if (skip && skip(key, value)) continue;
    auto it = records.find(key);
    if (it == records.end() || Hash(value) != it->second.h) {
      Edit(key, now, value);
      changed.push_back(key);
    }
  }
  std::vector<std::string> gone;
  for (const auto& [key, meta] : records) {
    std::string_view kind = Kind(key);
    // Only kinds e and k are deleted by absence. The hash test stops an existing tombstone from
    // being written again on each call.
    if ((kind == "e" || kind == "k") && !snapshot.contains(key) && meta.h != TombstoneHash())
      gone.push_back(key);
  }
  for (const auto& key : gone) {
    Edit(key, now, Value::Tombstone());
    changed.push_back(key);
  }
  return changed;
}

void State::SetDevice(const std::string& id, const DeviceValue& v, Time now) {
  std::string key = "d/" + id;
  // Setting an equal value must not take a new number, or every repeated call would become a
  // change to send to all peers. The other setters do the same.
  if (auto it = records.find(key); it != records.end() && it->second.device && *it->second.device == v) return;
  Value value;
  value.device = v;
  Edit(key, now, value);
}

void State::SetMember(const std::string& account, const MemberValue& v, Time now) {
  std::string key = "m/" + account;
  if (auto it = records.find(key); it != records.end() && it->second.member && *it->second.member == v) return;
  Value value;
  value.member = v;
  Edit(key, now, value);
}

void State::SetInvite(const std::string& invite, const InviteValue& v, Time now) {
  std::string key = "i/" + invite;
  if (auto it = records.find(key); it != records.end() && it->second.invite && *it->second.invite == v) return;
  Value value;
  value.invite = v;
  Edit(key, now, value);
}

void State::SetShareDevice(const std::string& share, const std::string& device_id, const ShareDeviceValue& v,
                           Time now) {
  std::string key = "p/" + share + "/" + device_id;
  if (auto it = records.find(key);
      it != records.end() && it->second.share_device && *it->second.share_device == v)
    return;
  Value value;
  value.share_device = v;
  Edit(key, now, value);
}

namespace {
// The map is sorted, so keys sharing a prefix are adjacent: start at the first one and stop at the
// first key without it. Returned keys have the prefix cut off, "d/b" becoming "b".
template <class T>
std::map<std::string, T> collect(const std::map<std::string, Meta>& records, std::string_view prefix,
                                 std::optional<T> Meta::*member) {
  std::map<std::string, T> out;
  for (auto it = records.lower_bound(std::string(prefix)); it != records.end() && hasPrefix(it->first, prefix);
       ++it) {
    if (const auto& v = it->second.*member) out.emplace(it->first.substr(prefix.size()), *v);
  }
  return out;
}
}  // namespace

std::map<std::string, DeviceValue> State::Devices() const { return collect(records, "d/", &Meta::device); }
std::map<std::string, MemberValue> State::Members() const { return collect(records, "m/", &Meta::member); }
std::map<std::string, InviteValue> State::Invites() const { return collect(records, "i/", &Meta::invite); }
std::map<std::string, ShareDeviceValue> State::ShareDevices(const std::string& share) const {
  // The closing slash keeps shares apart: "p/sh/" does not match "p/sh2/dev2".
  return collect(records, "p/" + share + "/", &Meta::share_device);
}

// Carries both base and the full own vector: the receiver checks base to decide whether it may
// adopt the sender's vector.
Batch State::Delta(const VV& base, const Snapshot& snapshot) const {
  Batch b;
  b.format = 1;
  b.from = device;
  b.base = base;
  b.sender = vv;
  for (const auto& [key, meta] : records) {
    if (Covers(base, meta.vv)) continue;
    auto value = CurrentValue(key, snapshot);
    if (!value) continue;
    b.records.push_back(Record{key, meta.t, meta.dot, meta.vv, std::move(*value)});
  }
  return b;
}

bool State::Pending(const std::string& device_id) const {
  auto it = peers.find(device_id);
  // A peer not heard from counts as holding nothing, so it is pending as soon as this device has
  // any number.
  if (it == peers.end()) return !Covers(VV{}, vv);
  return !Covers(it->second, vv);
}

void State::Acked(const std::string& device_id, const VV& v) {
  if (device_id == device) return;
  VV& p = peers[device_id];
  // Joining means that an acknowledgement arriving late, with lower numbers, cannot take back what
  // a newer one confirmed.
  p = Join(p, v);
}

void State::Resume(std::uint64_t floor) {
  // Firm returns the lower of the earlier mark and vv's own number, so a further start never
  // raises the mark. With own number 2 and floor 1000, firm is 2 and the next edit is 1001.
  firm = Firm();
  if (floor > seq) seq = floor;
}

std::uint64_t State::Firm() const {
  auto it = vv.find(device);
  const std::uint64_t own = it != vv.end() ? it->second : 0;
  return firm && *firm < own ? *firm : own;
}

VV State::Held() const {
  VV out = vv;
  if (auto it = out.find(device); it != out.end()) it->second = Firm();
  // An own number lowered to 0 is removed, since a missing device already means that nothing of it
  // is held.
  std::erase_if(out, [](const auto& kv) { return kv.second == 0; });
  return out;
}

// The new device numbers its changes from 1 under its own id but inherits records, vector and
// clock. Its only known peer is the origin, which has everything copied here, so nothing is
// pending for it yet.
State State::Fork(const std::string& new_device) const {
  State s;
  s.format = 1;
  s.device = new_device;
  s.seq = 0;
  s.clock = clock;
  s.vv = vv;
  s.records = records;
  s.peers[device] = vv;
  return s;
}

// ---- Merging --------------------------------------------------------------------------------

Value Sticky(const Value& w, const Value& l) {
  // Each branch needs both sides to hold the same kind. Removal is one-way: a newer version
  // written without knowing of it must not bring the device back.
  if (w.device && l.device && l.device->removed) {
    Value r = w;
    r.device->removed = true;
    return r;
  }
  if (w.member && l.member && (l.member->removed || l.member->left)) {
    Value r = w;
    // The two flags are joined separately, so a winner with left set and a loser with removed set
    // give a member with both.
    r.member->removed = w.member->removed || l.member->removed;
    r.member->left = w.member->left || l.member->left;
    return r;
  }
  if (w.invite && l.invite) {
    Value r = w;
    r.invite->revoked = w.invite->revoked || l.invite->revoked;
    // Two different users of one invite: the smaller id stands on every device, whatever the
    // order in which the versions meet.
    if (r.invite->member.empty() || (!l.invite->member.empty() && l.invite->member < r.invite->member))
      r.invite->member = l.invite->member;
    return r;
  }
  if (w.share_device && l.share_device && l.share_device->removed) {
    Value r = w;
    r.share_device->removed = true;
    return r;
  }
  // The newer key generation survives; two different keys of one generation (changed on two
  // devices at once) are settled by their bytes so that every order of merging agrees.
  if (w.vault && l.vault && w.vault->deleted.empty() && l.vault->deleted.empty() &&
      (w.vault->key_gen < l.vault->key_gen ||
       (w.vault->key_gen == l.vault->key_gen && w.vault->key < l.vault->key))) {
    // Key and generation move together, and the rest stays the winner's. A winner at generation 2
    // against a loser at 3 takes the loser's key and 3. If either side is deleted, this branch is
    // not taken.
    Value r = w;
    r.vault->key = l.vault->key;
    r.vault->key_gen = l.vault->key_gen;
    return r;
  }
  // The higher counter is kept, because a WebAuthn site may refuse a sign-in whose counter went
  // backwards.
  if (w.passkey && l.passkey && w.passkey->passkey.sign_count < l.passkey->passkey.sign_count) {
    Value r = w;
    r.passkey->passkey.sign_count = l.passkey->passkey.sign_count;
    return r;
  }
  return w;
}

// Two absent entries are equal, and one absent entry differs from any present one. Differences in
// other fields, such as the id, make no conflict copy.
bool SameLogin(const Entry* a, const Entry* b) {
  if (!a || !b) return !a && !b;
  return a->title == b->title && a->username == b->username && a->password == b->password &&
         a->notes == b->notes && a->websites == b->websites;
}

// Derived from the losing version alone, so devices settling the same conflict arrive at the same
// id and not at several copies. Changing the text or its order breaks that agreement with peers.
// The zero bytes keep "ab","c" distinct from "a","bc".
std::string CopyID(std::string_view key, std::string_view device_id, std::uint64_t n) {
  std::string text = "elvarin conflict copy";
  text.push_back('\0');
  text.append(key);
  text.push_back('\0');
  text.append(device_id);
  text.push_back('\0');
  text.append(std::to_string(n));
  Bytes h = crypto::Sha256(AsBytes(text));
  h.resize(16);
  // Sets the version and variant bits of a version 4 UUID: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF below.
  h[6] = static_cast<std::uint8_t>((h[6] & 0x0F) | 0x40);
  h[8] = static_cast<std::uint8_t>((h[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(h);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Replaces record and snapshot value in one step. Tombstones and state-only values are erased from
// the snapshot, because their whole content is in the record.
void State::put(const Record& r, Snapshot& snapshot, Time now) {
  records[r.k] = MakeMeta(r.t, r.dot, r.vv, r.v);
  if (r.v.IsTombstone() || StateOnly(r.v))
    snapshot.erase(r.k);
  else
    snapshot[r.k] = r.v;
  vv = Join(vv, r.vv);
  Observe(r.t, now);
}

// Saves a losing entry as a new one in the trash. The losing record must hold an entry, which
// mergeRecord checks first. Returns false if the copy is already recorded, so it is neither
// rewritten nor counted again.
bool State::keepCopy(const std::string& key, Snapshot& snapshot, Time now, const Record& losing) {
  std::string id = CopyID(key, losing.dot.d, losing.dot.n);
  std::string copy_key = "e/" + id;
  if (records.contains(copy_key)) return false;
  const EntryValue& lost = *losing.v.entry;
  Value copy;
  copy.entry = EntryValue{};
  EntryValue& ev = *copy.entry;
  ev.vault = lost.vault;
  ev.entry = lost.entry;
  ev.entry.id = id;
  std::string_view title = ev.entry.title;
  // The length test comes first because the subtraction would wrap on a shorter title. A copy of a
  // copy keeps a single suffix.
  if (title.size() < kOlderCopy.size() || title.substr(title.size() - kOlderCopy.size()) != kOlderCopy)
    ev.entry.title += kOlderCopy;
  Trashed t;
  // Dated by this device's own clock: the losing version's clock came from another device and
  // may be far off (a copy dated in 1970 would be purged from the trash at once).
  t.deleted = RFC3339(now);
  if (lost.trashed && lost.trashed->from) t.from = lost.trashed->from;
  ev.trashed = std::move(t);
  snapshot[copy_key] = copy;
  // Recorded as this device's own change, so the copy gets its own number and reaches peers
  // through Delta.
  Edit(copy_key, now, copy);
  return true;
}

// An unknown key is taken, a version already covered only advances vector and clock, and a
// covering version replaces the local one. What remains is concurrent and is settled below.
void State::mergeRecord(const Record& r, Snapshot& snapshot, Time now, MergeResult& res) {
  auto mark = [&] {
    res.changed = true;
    if (Kind(r.k) == "a") res.unlock = true;
  };
  // Comes before any write, so a rejected record leaves no trace in records, snapshot, vector or
  // clock.
  if (!ValidRecord(r)) return;
  auto it = records.find(r.k);
  if (it == records.end()) {
    put(r, snapshot, now);
    mark();
    return;
  }
  if (Covers(it->second.vv, r.vv)) {
    vv = Join(vv, r.vv);
    Observe(r.t, now);
    return;
  }
  if (Covers(r.vv, it->second.vv)) {
    put(r, snapshot, now);
    mark();
    return;
  }
  const Meta& lm = it->second;
  // Copied by value, since put overwrites the record that lm refers to and the loser is needed
  // afterwards.
  Record local{r.k, lm.t, lm.dot, lm.vv, CurrentValue(r.k, snapshot).value_or(Value{})};
  // Clock decides, then device id, then number, so both sides choose alike. At equal clocks
  // {"b",1} beats {"a",5}.
  bool local_wins = local.t > r.t || (local.t == r.t && local.dot.d > r.dot.d) ||
                    (local.t == r.t && local.dot.d == r.dot.d && local.dot.n > r.dot.n);
  const Record& winner = local_wins ? local : r;
  const Record& loser = local_wins ? r : local;
  // The joined vector covers both versions, so either one arriving again changes nothing:
  // {a:2,b:1} and {a:1,b:3} give {a:2,b:3}.
  Record merged{r.k, winner.t, winner.dot, Join(local.vv, r.vv), Sticky(winner.v, loser.v)};
  std::string local_hash = Hash(local.v);
  put(merged, snapshot, now);
  // When the local value stands unchanged only the bookkeeping moved, so no change is reported.
  if (Hash(merged.v) != local_hash) mark();
  // A losing tombstone has no content to save. A losing entry beaten by a tombstone does get a
  // copy, because w is then null.
  if (Kind(r.k) == "e" && loser.v.entry) {
    const Entry* w = winner.v.entry ? &winner.v.entry->entry : nullptr;
    if (!SameLogin(&loser.v.entry->entry, w) && keepCopy(r.k, snapshot, now, loser)) {
      res.changed = true;
      ++res.copies;
    }
  }
}

MergeResult State::Merge(const Batch& batch, Snapshot& snapshot, Time now) {
  MergeResult res;
  // Must be judged before the records are merged, as each one taken raises vv and could make an
  // incomplete batch look complete.
  const bool complete = Covers(vv, batch.base);
  const VV before = vv;
  const std::uint64_t seqBefore = seq;
  for (const Record& r : batch.records) mergeRecord(r, snapshot, now, res);
  // A number no device reaches is not taken from the sender's vector (see kMaxCounter).
  const VV sender = SaneCopy(batch.sender);
  if (complete) {
    vv = Join(vv, sender);
    res.complete = true;
  } else {
    // Computed against more than this device holds: the batch leaves out changes that the
    // sender took this device to have, so its records' vectors say nothing of what this device
    // holds (a record of a device's tenth change does not bring its first nine). The vector
    // stays as it was, but for this device's own changes made by the merge (conflict copies).
    vv = before;
    if (seq != seqBefore) vv[device] = seq;
  }
  if (batch.from != device) {
    VV& p = peers[batch.from];
    // Holds for incomplete batches too: the sender has what it reports, whatever this device
    // lacks.
    p = Join(p, sender);
  }
  return res;
}

// Must run before Merge, which joins these vectors into the state. With held at {x:4}, a claim of
// x:9 for a foreign x comes down to 4.
void BoundBatch(Batch& batch, const VV& held, const std::function<bool(const std::string&)>& foreign) {
  std::erase_if(batch.records, [&](const Record& r) { return r.dot.d != batch.from && foreign(r.dot.d); });
  auto limited = [&](const std::string& d) { return d != batch.from && foreign(d); };
  for (Record& r : batch.records) r.vv = Cap(r.vv, held, limited);
  batch.sender = Cap(batch.sender, held, limited);
}

// ---- JSON -----------------------------------------------------------------------------------

Result<SecretBytes> EncodeState(const State& s) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("format").Int(s.format);
  w.Name("device").String(s.device);
  w.Name("seq").Uint(s.seq);
  w.Name("clock").Uint(s.clock);
  w.Name("vv");
  codec::WriteVV(w, s.vv);
  // A firm of 0 is written as well: it says that no own change is surely held, while an absent one
  // means vv's number counts.
  if (s.firm) w.Name("firm").Uint(*s.firm);
  w.Name("records").BeginObject();
  for (const auto& [key, meta] : s.records) {
    w.Name(key);
    codec::WriteMeta(w, meta);
  }
  w.EndObject();
  w.Name("peers").BeginObject();
  for (const auto& [dev, vv] : s.peers) {
    w.Name(dev);
    codec::WriteVV(w, vv);
  }
  w.EndObject();
  w.EndObject();
  // The output includes vault keys, hence the secret buffer.
  return w.FinishSecret();
}

// Members missing from the JSON keep their defaults. Records and peers are read into local maps
// and moved in only once they are read completely.
Result<State> DecodeState(std::string_view json) {
  strictjson::Decoder d(json, codec::Options());
  State s;
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "format") return d.Int(s.format);
    if (n == "device") return d.String(s.device);
    if (n == "seq") return d.Uint(s.seq);
    if (n == "clock") return d.Uint(s.clock);
    if (n == "vv") return codec::ReadVV(d, s.vv);
    if (n == "firm") {
      std::uint64_t f = 0;
      ELV_TRY(d.Uint(f));
      s.firm = f;
      return Ok();
    }
    if (n == "records") {
      std::map<std::string, Meta> recs;
      ELV_TRY(d.Object([&](std::string_view key) -> Status {
        Meta m;
        ELV_TRY(codec::ReadMeta(d, m));
        recs[std::string(key)] = std::move(m);
        return Ok();
      }));
      s.records = std::move(recs);
      return Ok();
    }
    if (n == "peers") {
      std::map<std::string, VV> peers;
      ELV_TRY(d.Object([&](std::string_view dev) -> Status {
        VV v;
        ELV_TRY(codec::ReadVV(d, v));
        peers[std::string(dev)] = std::move(v);
        return Ok();
      }));
      s.peers = std::move(peers);
      return Ok();
    }
    return d.Unknown(n);
  }));
  ELV_TRY(d.End());
  return s;
}

Result<SecretBytes> EncodeBatch(const Batch& b) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("format").Int(b.format);
  w.Name("from").String(b.from);
  w.Name("base");
  codec::WriteVV(w, b.base);
  w.Name("sender");
  codec::WriteVV(w, b.sender);
  // An array keeps the order in which Delta listed the records.
  w.Name("records").BeginArray();
  for (const Record& r : b.records) codec::WriteRecord(w, r);
  w.EndArray();
  w.EndObject();
  return w.FinishSecret();
}

// Only reads the form. Records are checked one by one in mergeRecord, and the format by Merge's
// caller.
Result<Batch> DecodeBatch(std::string_view json) {
  strictjson::Decoder d(json, codec::Options());
  Batch b;
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "format") return d.Int(b.format);
    if (n == "from") return d.String(b.from);
    if (n == "base") return codec::ReadVV(d, b.base);
    if (n == "sender") return codec::ReadVV(d, b.sender);
    if (n == "records") {
      std::vector<Record> recs;
      ELV_TRY(d.Array([&]() -> Status {
        Record r;
        ELV_TRY(codec::ReadRecord(d, r));
        recs.push_back(std::move(r));
        return Ok();
      }));
      b.records = std::move(recs);
      return Ok();
    }
    return d.Unknown(n);
  }));
  ELV_TRY(d.End());
  return b;
}

}  // namespace elvarin::replica
