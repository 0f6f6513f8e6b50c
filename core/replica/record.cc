/*
 * Merges, checks and encodes the records that devices exchange. Values and hashes go through the
 * same JSON writer, so a hash covers exactly the bytes that EncodeValue returns. A dot names one
 * write of one device, and a version vector sums up the writes already included; ValidRecord ties
 * both to the key and the value. The decode functions here do not call ValidRecord, so that check
 * is a separate step.
 */
#include "core/replica/record.h"

#include <algorithm>
#include <ctime>

#include "core/base/bytes.h"
#include "core/base/crypto.h"
#include "core/replica/codec.h"

namespace elvarin::replica {

// A value with gone and an entry both set counts two members and is no tombstone.
bool Value::IsTombstone() const { return gone && SetCount() == 1; }

int Value::SetCount() const {
  return int(gone) + int(entry.has_value()) + int(passkey.has_value()) + int(vault.has_value()) +
         int(setting.has_value()) + int(device.has_value()) + int(unlock.has_value()) +
         int(member.has_value()) + int(invite.has_value()) + int(share_device.has_value());
}

std::string Record::String() const {
  return "Record{" + k + ", {" + dot.d + " " + std::to_string(dot.n) + "}}";
}

// A vector number stands for that write and all earlier ones: {x: 2} includes x 1 and x 2.
// Numbering starts at 1, so a dot with 0 is never included.
bool Has(const VV& vv, const Dot& dot) {
  if (dot.n == 0) return false;
  auto it = vv.find(dot.d);
  return it != vv.end() && it->second >= dot.n;
}

bool Covers(const VV& vv, const VV& other) {
  for (const auto& [dev, n] : other) {
    // A zero says nothing was seen from the device, the same as leaving it out.
    if (n == 0) continue;
    auto it = vv.find(dev);
    if (it == vv.end() || it->second < n) return false;
  }
  return true;
}

VV Join(const VV& a, const VV& b) {
  VV out = a;
  for (const auto& [dev, n] : b) {
    // The emplace leaves a number that is already there alone, so the larger one has to be stored
    // by hand.
    auto [it, added] = out.emplace(dev, n);
    if (!added && it->second < n) it->second = n;
  }
  return out;
}

std::string_view Kind(std::string_view key) {
  auto slash = key.find('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

std::uint64_t UnixMillis(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Time ClockTime(std::uint64_t clock) {
  // The low 16 bits are not part of the time and are shifted out.
  return Time(std::chrono::milliseconds(static_cast<std::int64_t>(clock >> 16)));
}

std::string RFC3339(Time t) {
  // Rounds down also before 1970: half a second before the epoch gives 23:59:59, not 00:00:00.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<SecretBytes> EncodeValue(const Value& v) {
  strictjson::Writer w;
  codec::WriteValue(w, v);
  return w.FinishSecret();
}

std::string Hash(const Value& v) {
  strictjson::Writer w;
  codec::WriteValue(w, v);
  auto json = w.FinishSecret();
  if (!json) return {};
  return HexEncode(crypto::Sha256(json->span()));
}

const std::string& TombstoneHash() {
  static const std::string h = Hash(Value::Tombstone());
  return h;
}

bool StateOnly(const Value& v) {
  return v.device.has_value() || v.member.has_value() || v.invite.has_value() ||
         v.share_device.has_value();
}

bool SaneVV(const VV& vv) {
  for (const auto& [d, n] : vv)
    if (n > kMaxCounter) return false;
  return true;
}

VV SaneCopy(const VV& vv) {
  VV out;
  // Numbers that are too large are dropped, not lowered to the limit, so the device then counts as
  // unseen.
  for (const auto& [d, n] : vv)
    if (n <= kMaxCounter) out.emplace(d, n);
  return out;
}

bool ValidRecord(const Record& r) {
  const Value& v = r.v;
  if (v.SetCount() != 1) return false;
  if (r.dot.n == 0 || !SaneVV(r.vv)) return false;
  auto own = r.vv.find(r.dot.d);
  // The record's own vector must include its dot.
  if (own == r.vv.end() || own->second < r.dot.n) return false;
  std::string_view kind = Kind(r.k);
  // This also turns away an empty key, so kind[0] below is always there.
  if (kind.size() != 1) return false;
  // The key with its leading kind and "/" taken off (the whole key when it has no such prefix).
  std::string_view id = r.k;
  if (id.size() >= 2 && id[1] == '/') id.remove_prefix(2);
  switch (kind[0]) {
    case 'e':
      return v.gone || (v.entry && v.entry->entry.id == id);
    case 'k':
      return v.gone || (v.passkey && v.passkey->passkey.id == id);
    case 'v':
      return v.vault.has_value();
    case 's':
      return v.setting.has_value();
    case 'd':
      return v.device.has_value();
    case 'm':
      return v.member.has_value();
    case 'i':
      return v.invite.has_value();
    case 'a':
      return r.k == "a/unlock" && v.unlock.has_value();
    case 'p':
      return v.share_device.has_value() && std::count(r.k.begin(), r.k.end(), '/') == 2;
    default:
      return false;
  }
}

Result<Value> DecodeValue(std::string_view json) {
  strictjson::Decoder d(json, codec::Options());
  Value v;
  ELV_TRY(codec::ReadValue(d, v));
  // Fails when text follows the JSON value.
  ELV_TRY(d.End());
  return v;
}

Result<SecretBytes> EncodeRecord(const Record& r) {
  strictjson::Writer w;
  codec::WriteRecord(w, r);
  return w.FinishSecret();
}

Result<Record> DecodeRecord(std::string_view json) {
  strictjson::Decoder d(json, codec::Options());
  Record r;
  ELV_TRY(codec::ReadRecord(d, r));
  ELV_TRY(d.End());
  return r;
}

}  // namespace elvarin::replica
