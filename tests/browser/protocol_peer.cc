// A stand-in for either end of the browser protocol, for the wire test: reads frames on standard
// input and answers each on standard output with the protocol's reply. A valid request is
// answered with its parsed fields as the result, so the test can see what was read.
//   protocol_peer            frames as the browser sends them to the host (at most 8192 bytes)
//   protocol_peer envelope   envelopes as the host sends them to the program (at most 9216 bytes)
#include <iostream>
#include <string>

#include "core/internal/strictjson/strictjson.h"
#include "core/protocol/protocol.h"

using namespace elvarin;
using namespace elvarin::protocol;

namespace {

Value texts(const std::vector<std::string>& items) {
  Value out = Value::Array();
  for (const auto& s : items) out.Append(Value::String(s));
  return out;
}

Value echo(const RequestMsg& msg) {
  const Request& r = msg.Request;
  const PasskeyReq& pk = r.Passkey;
  Value out = Value::Object();
  out.Set("type", Value::String(std::string(TypeName(r.Type))));
  out.Set("entry_id", Value::String(r.EntryID));
  out.Set("field", Value::String(r.Field));
  out.Set("origin", Value::String(r.Origin));
  out.Set("allow_related", Value::Bool(r.AllowRelated));
  out.Set("username", Value::String(r.Username));
  out.Set("password", Value::String(std::string(r.Password.view())));
  out.Set("update", Value::Bool(r.Update));
  out.Set("rp_id", Value::String(pk.RPID));
  out.Set("rp_name", Value::String(pk.RPName));
  out.Set("user_id", Value::String(pk.UserID));
  out.Set("user_name", Value::String(pk.UserName));
  out.Set("user_display_name", Value::String(pk.UserDisplay));
  out.Set("challenge", Value::String(pk.Challenge));
  out.Set("passkey_id", Value::String(pk.PasskeyID));
  out.Set("vault_id", Value::String(pk.VaultID));
  Value algs = Value::Array();
  for (auto a : pk.PubKeyAlgs) algs.Append(Value::Int(a));
  out.Set("pub_key_algs", std::move(algs));
  out.Set("allow_ids", texts(pk.AllowIDs));
  out.Set("exclude_ids", texts(pk.ExcludeIDs));
  return out;
}

Value answer(const Bytes& frame, bool envelope) {
  if (envelope) {
    auto env = ParseEnvelope(frame);
    if (!env) return ErrorResponse(env.error());
    Value result = echo(env->Msg);
    result.Set("caller", env->Caller.JSON());
    return OKResponse(env->Msg.ID, std::move(result));
  }
  auto v = strictjson::ParseValue(AsText(frame));
  if (!v) return ErrorResponse(std::nullopt, kBadRequest);
  auto msg = ParseRequestValue(*v);
  if (!msg) return ErrorResponse(msg.error());
  return OKResponse(msg->ID, echo(*msg));
}

bool send(Writer& out, const Value& reply) {
  auto json = Marshal(reply);
  if (!json || json->size() > kMaxToBrowser) json = Marshal(ErrorResponse(std::nullopt, kInternal));
  return json && WriteFrame(out, AsBytes(*json)).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  bool envelope = argc > 1 && std::string(argv[1]) == "envelope";
  std::ios::sync_with_stdio(false);
  StreamReader in(std::cin);
  StreamWriter out(std::cout);
  while (true) {
    auto frame = ReadFrame(in, envelope ? kMaxToApp : kMaxFromBrowser);
    if (!frame) {
      send(out, ErrorResponse(std::nullopt, kBadRequest));
      return 0;
    }
    if (!frame->has_value()) return 0;
    if (!send(out, answer(**frame, envelope))) return 0;
  }
}
