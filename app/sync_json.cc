/*
 * Turns view records into JSON text and argument text from the page into option and input records.
 * Each function that returns text makes its own writer, has the matching Write function add one
 * complete object, then finishes it; a caller holding a writer can add the same object to a larger
 * answer. The parsers return a default record for blank input, and otherwise a callback routes
 * each member to its field.
 */
#include "app/sync_json.h"

#include "core/internal/strictjson/decoder.h"

namespace elvarin::app {
namespace {

strictjson::DecodeOptions pageOptions() {
  strictjson::DecodeOptions o;
  o.reject_unknown = false;
  o.null_as_absent = true;
  return o;
}

// Empty arguments and "null" give every member its zero value.
bool noArguments(std::string_view json) {
  // " null\n" gives a = 1 and b = 4, so the four characters "null" are compared; "{}" is not
  // matched and goes to the decoder.
  std::size_t a = json.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return true;
  std::size_t b = json.find_last_not_of(" \t\r\n");
  return json.substr(a, b - a + 1) == "null";
}

Status optionalBool(strictjson::Decoder& d, std::optional<bool>& out) {
  // Asked before Bool consumes the value, since b is false for a null as well as for a real false.
  // {"enabled":null} leaves out empty and the switch alone, while {"enabled":false} turns it off.
  const bool null = d.NextIsNull();
  bool b = false;
  ELV_TRY(d.Bool(b));
  if (!null) out = b;
  return Ok();
}

}  // namespace

void WriteSyncView(strictjson::Writer& w, const SyncView& v) {
  w.BeginObject();
  w.Name("available").Bool(v.available);
  w.Name("enabled").Bool(v.enabled);
  w.Name("paired").Bool(v.paired);
  w.Name("mailbox").Bool(v.mailbox);
  w.Name("no_servers").Bool(v.no_servers);
  w.Name("status").String(v.status);
  w.Name("tone").String(v.tone);
  w.Name("devices").BeginArray();
  for (const auto& d : v.devices) {
    w.BeginObject();
    w.Name("id").String(d.id);
    w.Name("name").String(d.name);
    w.Name("last_seen").Int(d.last_seen);
    w.Name("this").Bool(d.this_device);
    w.EndObject();
  }
  w.EndArray();
  w.Name("removed").Bool(v.removed);
  w.EndObject();
}

// The writer holds the pairing code and Secret Key afterwards, so PairViewJSON ends it with
// FinishSecret and not Finish.
void WritePairView(strictjson::Writer& w, const PairView& v) {
  w.BeginObject();
  w.Name("state").String(v.state);
  w.Name("qr").BeginObject();
  w.Name("size").Int(v.qr.size);
  w.Name("path").String(v.qr.path);
  w.EndObject();
  w.Name("code").String(v.code.view());
  w.Name("secret_key").String(v.secret_key.view());
  w.Name("seconds").Int(v.seconds);
  w.Name("server").Bool(v.server);
  if (!v.device.empty()) w.Name("device").String(v.device);
  if (!v.message.empty()) w.Name("message").String(v.message);
  w.EndObject();
}

void WriteJoinView(strictjson::Writer& w, const JoinView& v) {
  w.BeginObject();
  w.Name("state").String(v.state);
  if (!v.message.empty()) w.Name("message").String(v.message);
  if (!v.device.empty()) w.Name("device").String(v.device);
  w.EndObject();
}

Result<std::string> SyncViewJSON(const SyncView& v) {
  strictjson::Writer w;
  WriteSyncView(w, v);
  return w.Finish();
}

Result<SecretString> PairViewJSON(const PairView& v) {
  strictjson::Writer w;
  WritePairView(w, v);
  ELV_ASSIGN(SecretBytes out, w.FinishSecret());
  return SecretString(std::move(out));
}

Result<std::string> JoinViewJSON(const JoinView& v) {
  strictjson::Writer w;
  WriteJoinView(w, v);
  return w.Finish();
}

Result<SyncOptions> ParseSyncOptions(std::string_view json) {
  SyncOptions o;
  // With all three members empty, Sync::SetOptions changes no switch, though it still saves the
  // configuration and calls Kick.
  if (noArguments(json)) return o;
  strictjson::Decoder d(json, pageOptions());
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "enabled") return optionalBool(d, o.enabled);
    if (name == "mailbox") return optionalBool(d, o.mailbox);
    if (name == "no_servers") return optionalBool(d, o.no_servers);
    return d.Unknown(name);
  }));
  // A failure here or in Object returns the error, so half-filled options never reach the caller.
  ELV_TRY(d.End());
  return o;
}

Result<JoinInput> ParseJoinInput(std::string_view json) {
  JoinInput in;
  if (noArguments(json)) return in;
  strictjson::Decoder d(json, pageOptions());
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "qr") return d.String(in.qr);
    if (name == "code") return d.String(in.code);
    if (name == "secret_key") return d.String(in.secret_key);
    if (name == "password") return d.String(in.password);
    return d.Unknown(name);
  }));
  ELV_TRY(d.End());
  return in;
}

}  // namespace elvarin::app
