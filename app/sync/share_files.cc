/*
 * Turns share records, claims and refusals into JSON text and back, and keeps share state under
 * the "shares" folder of the sync directory. The encoders and decoders work on text alone;
 * ShareFiles builds the paths and passes the text to ReadWhole and WriteDocument. Each share has a
 * folder named by its id, holding share.json and a claims folder, while gone.json, me.json and the
 * pending invite files lie beside those folders. Nothing is cached and no lock is taken here, so
 * every load reads the disk again.
 */
#include "app/sync/share_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/sync/files.h"
#include "core/base/crypto.h"
#include "core/internal/strictjson/strictjson.h"

namespace elvarin::app::sync {

namespace fs = std::filesystem;

// The first reason wins: after End("left"), a call of End("removed") returns false and leaves
// "left" in place. An empty reason is refused because an empty ended field means the share is
// still running. True tells the caller that the config changed.
bool ShareConfig::End(std::string_view reason) {
  if (!ended.empty() || reason.empty()) return false;
  ended = std::string(reason);
  return true;
}

// The test an id must pass before it becomes a folder name to write to or delete. Such an id holds
// no separator or dot, so joined to dir_ it names a direct child. Upper-case digits are refused,
// so one id has one spelling.
bool ValidShareID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// A writer failure comes out as an empty string, which no encoder here returns otherwise, since
// even an object without members has its braces.
std::string finish(strictjson::Writer& w) {
  auto s = w.Finish();
  return s ? std::move(*s) : std::string();
}

}  // namespace

void WriteShareBoot(strictjson::Writer& w, const ShareBoot& b) {
  w.BeginObject();
  w.Name("device").String(b.device);
  w.Name("name").String(b.name);
  w.Name("ed25519").String(b.ed25519);
  w.Name("x25519").String(b.x25519);
  w.EndObject();
}

// Members may come in any order, and one that is absent leaves its field in b as it was, so
// callers pass a fresh ShareBoot.
Status ReadShareBoot(strictjson::Decoder& d, ShareBoot& b) {
  return d.Object([&](std::string_view n) -> Status {
    if (n == "device") return d.String(b.device);
    if (n == "name") return d.String(b.name);
    if (n == "ed25519") return d.String(b.ed25519);
    if (n == "x25519") return d.String(b.x25519);
    return d.Unknown(n);
  });
}

Status ReadShareBoots(strictjson::Decoder& d, std::vector<ShareBoot>& out) {
  if (d.NextIsNull()) {
    // A null list counts as an empty one. StringList is called just to take the null from the
    // input; its result is thrown away.
    std::vector<std::string> none;
    ELV_TRY(d.StringList(none));
    out.clear();
    return Ok();
  }
  // Filled apart from out, so that a bad element halfway through leaves the caller's list
  // unchanged.
  std::vector<ShareBoot> list;
  ELV_TRY(d.Array([&]() -> Status {
    ShareBoot b;
    ELV_TRY(ReadShareBoot(d, b));
    list.push_back(std::move(b));
    return Ok();
  }));
  out = std::move(list);
  return Ok();
}

// Optional members are left out when empty, and the decoder leaves an absent member at its
// default, so empty fields survive a round trip. A new field needs a line here and one in
// DecodeShareConfig.
std::string EncodeShareConfig(const ShareConfig& c) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("version").Int(c.version <= 0 ? 1 : c.version);
  w.Name("id").String(c.id);
  w.Name("vault").String(c.vault);
  w.Name("role").String(c.role);
  w.Name("me").String(c.me);
  w.Name("synced").Bool(c.synced);
  if (!c.ended.empty()) w.Name("ended").String(c.ended);
  if (!c.remove.empty()) {
    w.Name("remove").BeginArray();
    for (const auto& r : c.remove) w.String(r);
    w.EndArray();
  }
  if (!c.boot.empty()) {
    w.Name("boot").BeginArray();
    for (const auto& b : c.boot) WriteShareBoot(w, b);
    w.EndArray();
  }
  if (!c.invite.empty()) w.Name("invite").String(c.invite);
  if (!c.proof.empty()) w.Name("proof").String(c.proof);
  if (!c.expires.empty()) w.Name("expires").String(c.expires);
  w.EndObject();
  return finish(w);
}

Result<ShareConfig> DecodeShareConfig(std::string_view json) {
  ShareConfig c;
  // Cleared first, so that a document without a version reaches the check below as 0, whatever
  // default the type has. A higher version, such as 3, is kept and not refused.
  c.version = 0;
  ELV_TRY(DecodeWhole(json, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "version") return d.Int(c.version);
      if (n == "id") return d.String(c.id);
      if (n == "vault") return d.String(c.vault);
      if (n == "role") return d.String(c.role);
      if (n == "me") return d.String(c.me);
      if (n == "synced") return d.Bool(c.synced);
      if (n == "ended") return d.String(c.ended);
      if (n == "remove") return ReadStringList(d, c.remove);
      if (n == "boot") return ReadShareBoots(d, c.boot);
      if (n == "invite") return d.String(c.invite);
      if (n == "proof") return d.String(c.proof);
      if (n == "expires") return d.String(c.expires);
      return d.Unknown(n);
    });
  }));
  // A missing or non-positive version is the first one (and is written back as 1).
  if (c.version <= 0) c.version = 1;
  return c;
}

// The withdraw member is written just for a withdrawal, so a plain claim decodes with that field
// empty.
std::string EncodeClaim(const ShareClaimMsg& m) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("invite").String(m.invite);
  w.Name("account").String(m.account);
  w.Name("account_ed25519").String(m.account_ed25519);
  w.Name("account_x25519").String(m.account_x25519);
  w.Name("device").String(m.device);
  w.Name("name").String(m.name);
  w.Name("ed25519").String(m.ed25519);
  w.Name("x25519").String(m.x25519);
  w.Name("proof").String(m.proof);
  if (!m.withdraw.empty()) w.Name("withdraw").String(m.withdraw);
  w.EndObject();
  return finish(w);
}

// Checks the form of the message and nothing more: absent members stay empty, and matching the
// invite and the proof is left to the caller.
Result<ShareClaimMsg> DecodeClaim(std::string_view json) {
  ShareClaimMsg m;
  ELV_TRY(DecodeWhole(json, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "invite") return d.String(m.invite);
      if (n == "account") return d.String(m.account);
      if (n == "account_ed25519") return d.String(m.account_ed25519);
      if (n == "account_x25519") return d.String(m.account_x25519);
      if (n == "device") return d.String(m.device);
      if (n == "name") return d.String(m.name);
      if (n == "ed25519") return d.String(m.ed25519);
      if (n == "x25519") return d.String(m.x25519);
      if (n == "proof") return d.String(m.proof);
      if (n == "withdraw") return d.String(m.withdraw);
      return d.Unknown(n);
    });
  }));
  return m;
}

std::string EncodeRefusal(const ShareRefusalMsg& m) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("invite").String(m.invite);
  w.Name("reason").String(m.reason);
  w.EndObject();
  return finish(w);
}

Result<ShareRefusalMsg> DecodeRefusal(std::string_view json) {
  ShareRefusalMsg m;
  ELV_TRY(DecodeWhole(json, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "invite") return d.String(m.invite);
      if (n == "reason") return d.String(m.reason);
      return d.Unknown(n);
    });
  }));
  return m;
}

// ---- Files ------------------------------------------------------------------------------------

ShareFiles::ShareFiles(std::string syncDir) : dir_((fs::path(std::move(syncDir)) / "shares").string()) {}

// Joins without checking the id. The methods that write or delete by share id call ValidShareID
// first; with an empty id this path would be the folder of all shares.
std::string ShareFiles::ShareDir(std::string_view id) const { return (fs::path(dir_) / std::string(id)).string(); }

std::string ShareFiles::RecordPath(std::string_view id) const {
  return (fs::path(ShareDir(id)) / "share.json").string();
}

// SweepPending finds these files by the same prefix and suffix, so the two must change together.
// Scan passes over them, as such a name is no valid share id.
std::string ShareFiles::PendingPath(std::string_view inviteID) const {
  return (fs::path(dir_) / ("pending-" + std::string(inviteID) + ".json")).string();
}

// A missing, unreadable or malformed file gives the empty set, so the caller can't tell these from
// a list with no ids.
std::set<std::string> ShareFiles::LoadGone() const {
  std::set<std::string> out;
  auto text = ReadWhole((fs::path(dir_) / "gone.json").string());
  if (!text) return out;
  std::int64_t version = 0;
  std::vector<std::string> ids;
  auto st = DecodeWhole(*text, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "version") return d.Int(version);
      if (n == "shares") return ReadStringList(d, ids);
      return d.Unknown(n);
    });
  });
  if (!st) return out;
  out.insert(ids.begin(), ids.end());
  return out;
}

// The document holds exactly the ids given, so the caller passes the whole set and not just the
// newly added ones.
Status ShareFiles::SaveGone(const std::set<std::string>& ids) const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("version").Int(1);
  w.Name("shares").BeginArray();
  for (const auto& id : ids) w.String(id);  // a std::set of texts is in ascending byte order
  w.EndArray();
  w.EndObject();
  return WriteDocument((fs::path(dir_) / "gone.json").string(), finish(w));
}

std::string ShareFiles::LoadMyName() const {
  auto text = ReadWhole((fs::path(dir_) / "me.json").string());
  if (!text) return {};
  std::int64_t version = 0;
  std::string name;
  auto st = DecodeWhole(*text, [&](strictjson::Decoder& d) {
    return d.Object([&](std::string_view n) -> Status {
      if (n == "version") return d.Int(version);
      if (n == "name") return d.String(name);
      return d.Unknown(n);
    });
  });
  // A file without a version leaves 0 here and is treated like an unreadable one: no name is
  // known.
  if (!st || version != 1) return {};
  return name;
}

Status ShareFiles::SaveMyName(const std::string& name) const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("version").Int(1);
  w.Name("name").String(name);
  w.EndObject();
  return WriteDocument((fs::path(dir_) / "me.json").string(), finish(w));
}

// The id inside the record is not compared with the one asked for; Scan makes that comparison
// itself.
Result<ShareConfig> ShareFiles::Load(std::string_view id) const {
  ELV_ASSIGN(std::string text, ReadWhole(RecordPath(id)));
  return DecodeShareConfig(text);
}

Status ShareFiles::Save(const ShareConfig& c) const {
  if (!ValidShareID(c.id)) return Fail(Error("a share id is 32 lower-case hexadecimal characters"));
  return WriteDocument(RecordPath(c.id), EncodeShareConfig(c));
}

std::vector<ShareConfig> ShareFiles::Scan() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code form, a folder that doesn't exist yet ends the loop at once and gives an
  // empty list instead of an exception.
  fs::directory_iterator it(dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // is_directory follows links, so a link to a folder would pass without the second test.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    std::string name = it->path().filename().string();
    if (ValidShareID(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the shares load in the same order on every run.
  std::sort(names.begin(), names.end());
  std::vector<ShareConfig> out;
  for (const auto& name : names) {
    auto c = Load(name);
    // A record that can't be decoded, names another id than its folder (as in a copied folder) or
    // has no vault is passed over. Its folder stays on disk, and the other shares still load.
    if (!c || c->id != name || c->vault.empty()) continue;
    out.push_back(std::move(*c));
  }
  return out;
}

// Takes the share's stored claims along, as they lie inside its folder. Errors are dropped, and a
// folder already gone is not an error.
void ShareFiles::RemoveShare(std::string_view id) const {
  if (!ValidShareID(id)) return;
  std::error_code ec;
  fs::remove_all(ShareDir(id), ec);
}

int ShareFiles::SweepPending(std::chrono::system_clock::time_point now, std::chrono::seconds life) const {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  // Paths are gathered first and deleted after the walk, because whether an iterator notices
  // entries removed under it is unspecified.
  std::vector<fs::path> stale;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("pending-") || !name.ends_with(".json")) continue;
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    auto mtime = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    // The file's age by the file clock, shifted by how far the given time is from the system's.
    auto age = (fs::file_time_type::clock::now() - mtime) + (now - std::chrono::system_clock::now());
    // A file written 10 minutes ago, with now set one hour ahead of the system clock, has an age
    // of 70 minutes and goes if life is 3600 seconds. An age equal to life is enough.
    if (age >= life) stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    std::error_code rec;
    // remove returns false for a file that has already vanished, so the count covers just what
    // this call deleted.
    if (fs::remove(p, rec)) ++removed;
  }
  return removed;
}

Status ShareFiles::AddClaim(std::string_view id, std::string_view from, ByteView inner, std::int64_t now) const {
  if (!ValidShareID(id)) return Fail(Error("a share id is 32 lower-case hexadecimal characters"));
  Bytes h = crypto::Sha256(inner);
  // Twelve bytes of the hash give a file name of 24 hexadecimal digits. The name depends on the
  // content alone, so the same claim arriving twice goes to one file and doesn't pile up.
  h.resize(12);
  strictjson::Writer w;
  w.BeginObject();
  w.Name("from").String(from);
  w.Name("inner").Base64String(inner);
  w.Name("received").Int(now);
  w.EndObject();
  auto path = fs::path(ShareDir(id)) / "claims" / (HexEncode(h) + ".json");
  return WriteDocument(path.string(), finish(w));
}

std::vector<StoredClaim> ShareFiles::Claims(std::string_view id) const {
  std::vector<StoredClaim> out;
  if (!ValidShareID(id)) return out;
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(fs::path(ShareDir(id)) / "claims", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // This is the order of the hashed names, not of arrival; a caller that needs the latter has the
  // received field.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    StoredClaim c;
    c.path = p.string();
    std::string inner;
    auto text = ReadWhole(c.path);
    Status st = text ? DecodeWhole(*text, [&](strictjson::Decoder& d) {
      return d.Object([&](std::string_view n) -> Status {
        if (n == "from") return d.String(c.from);
        if (n == "inner") return d.String(inner);
        if (n == "received") return d.Int(c.received);
        return d.Unknown(n);
      });
    })
                     : Status(Fail(text.error()));
    // Carries the first failure of reading, decoding or Base64 along, so one test below covers all
    // three.
    auto raw = st ? strictjson::Base64(inner) : Result<Bytes>(Fail(st.error()));
    if (!raw) {
      std::error_code rec;
      // Reading has a side effect here: a claim that failed is deleted, so it doesn't come up
      // again on the next call.
      fs::remove(p, rec);
      continue;
    }
    c.inner = std::move(*raw);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace elvarin::app::sync
