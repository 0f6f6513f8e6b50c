// The sync web service client reading whatever a service answers: the first byte picks the
// call and the status, the rest is the answer's body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/syncnet/server.h"
#include "core/syncwire/identity.h"

using namespace elvarin;

namespace {

// Answers any request with the preset status and body, so no network is involved. The body is cut
// to max_body, which keeps the answer within the limit the caller asked for.
struct Canned final : syncnet::HTTPClient {
  int status = 200;
  std::string body;
  Result<syncnet::HTTPResponse> Send(const syncnet::HTTPRequest&, std::size_t max_body) override {
    syncnet::HTTPResponse r;
    r.status = status;
    r.body = body.substr(0, max_body);
    return r;
  }
};

// Sixteen entries, so a four-bit index is always in range.
constexpr int kStatuses[] = {200, 204, 299, 302, 400, 401, 403, 404, 409, 410, 413, 429, 500, 503, 418, 100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static syncwire::Identity id = *syncwire::NewIdentity("Fuzz");
  static auto canned = std::make_shared<Canned>();
  // The client is built once and shares canned, so changing its fields sets what the next call
  // receives.
  static auto server = syncnet::NewHTTPServer("https://sync.example.com", id.Copy(), canned);
  if (size == 0) return 0;
  // The low four bits pick the status and the high four the call: 0x13 gives 302 to Claim.
  canned->status = kStatuses[data[0] & 15];
  canned->body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  bool ok = canned->status >= 200 && canned->status <= 299;

  Status s = Ok();
  // Values 6 to 15 all reach Knock. The other calls may fail even on a 2xx status, because the
  // body may not decode, so only Knock is required to succeed there.
  switch (data[0] >> 4) {
    case 0: {
      auto r = server->Presence({});
      s = r ? Ok() : Fail(r.error());
      if (r) {
        for (const auto& d : r->devices) (void)d.addrs.size();
      }
      break;
    }
    case 1: {
      syncwire::Claim c;
      auto r = server->Claim(std::string(64, 'a'), c);
      s = r ? Ok() : Fail(r.error());
      break;
    }
    case 2: {
      auto r = server->List();
      s = r ? Ok() : Fail(r.error());
      break;
    }
    case 3: {
      auto r = server->Get("x");
      s = r ? Ok() : Fail(r.error());
      break;
    }
    case 4: {
      auto r = server->ClaimInvite("x");
      s = r ? Ok() : Fail(r.error());
      break;
    }
    case 5: {
      auto r = server->Put("x", AsBytes("y"));
      s = r ? Ok() : Fail(r.error());
      break;
    }
    default:
      s = server->Knock("x");
      if (ok && !s) std::abort();  // calls without an answer record take any 2xx
      break;
  }
  if (!ok && s) std::abort();  // every other status is an error
  // A failure must carry a text.
  if (!s && s.error().message().empty()) std::abort();
  return 0;
}
