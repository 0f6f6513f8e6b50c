// A request frame from a browser: read as JSON and checked, it ends in a request or a refusal
// with one of the two codes, and every reply can be written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/internal/strictjson/strictjson.h"
#include "core/protocol/protocol.h"

using namespace elvarin;
using namespace elvarin::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = strictjson::ParseValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto msg = ParseRequestValue(*v);
  Value reply;
  if (!msg) {
    const ProtoError& e = msg.error();
    if (e.Code != kBadRequest && e.Code != kUnsupportedVersion) __builtin_trap();
    if (e.ID && !validToken(*e.ID, 64, "")) __builtin_trap();
    reply = ErrorResponse(e);
  } else {
    if (!validToken(msg->ID, 64, "")) __builtin_trap();
    Value result = Value::Object();
    result.Set("origin", Value::String(msg->Request.Origin));
    result.Set("username", Value::String(msg->Request.Username));
    result.Set("rp_name", Value::String(msg->Request.Passkey.RPName));
    reply = OKResponse(msg->ID, std::move(result));
  }
  auto json = Marshal(reply);
  if (!json) __builtin_trap();  // everything the reader accepted is UTF-8
  auto back = strictjson::ParseValue(*json);
  if (!back || !IsVersion(*back->Find("v"))) __builtin_trap();
  return 0;
}
