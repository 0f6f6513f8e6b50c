// One browser request through the protocol: read the frame, parse and check it, and encode the
// reply frame. The target is well under 20 microseconds per request.
#include <benchmark/benchmark.h>

#include "core/internal/strictjson/strictjson.h"
#include "core/protocol/protocol.h"

namespace {

using namespace elvarin;
using namespace elvarin::protocol;

// Times the protocol layer alone, with no core behind it: the replies are fixed values, not the
// outcome of a lookup. The fill benchmark goes the whole way, from a frame built once by this
// function through ReadFrame, ParseValue and ParseRequestValue to a marshalled reply written as a
// new frame. The other two start further in, from an envelope or a bare request without a frame,
// and stop at the reply's JSON.
Bytes framed(std::string_view json) {
  BytesWriter w;
  (void)WriteFrame(w, AsBytes(json));
  return w.bytes();
}

// Called inside the timed loop, so building these five fields is part of the measured cost of a
// reply.
Value fillResult() {
  Value r = Value::Object();
  r.Set("entry_id", Value::String("5f0c7a9e-2b1d-4c8e-9a3f-6d2e1b0c9a8f"));
  r.Set("username", Value::String("ann@example.com"));
  r.Set("password", Value::String("correct horse battery staple"));
  r.Set("title", Value::String("Example"));
  r.Set("match", Value::String("exact"));
  return r;
}

void BM_GetFillRequestAndReply(benchmark::State& state) {
  Bytes in = framed(R"({"v":1,"id":"req-42","type":"get_fill","entry_id":"5f0c7a9e-2b1d-4c8e-9a3f-6d2e1b0c9a8f","origin":"https://login.example.com","allow_related":false})");
  for (auto _ : state) {
    // Reading moves the reader forward, so each pass needs a new one at the start of the same
    // bytes.
    BytesReader r(in);
    auto frame = ReadFrame(r, kMaxFromBrowser);
    auto v = strictjson::ParseValue(AsText(**frame));
    auto msg = ParseRequestValue(*v);
    if (!msg) state.SkipWithError("refused");
    auto json = Marshal(OKResponse(msg->ID, fillResult()));
    BytesWriter w;
    (void)WriteFrame(w, AsBytes(*json));
    benchmark::DoNotOptimize(w.bytes().data());
  }
}
BENCHMARK(BM_GetFillRequestAndReply)->Unit(benchmark::kMicrosecond);

void BM_CreatePasskeyEnvelope(benchmark::State& state) {
  std::string env = R"({"caller":{"browser":"chrome","extension":"chrome-extension://)" +
                    std::string(ChromeExtensionIDs()[0]) +
                    R"(/"},"request":{"v":1,"id":"req-7","type":"create_passkey","origin":"https://shop.example.co.uk","rp_id":"example.co.uk","rp_name":"Example Shop","user_id":"dXNlci0xMjM0NTY3ODkw","user_name":"ann","user_display_name":"Ann Example","challenge":"Y2hhbGxlbmdlLWJ5dGVzLWZvci10aGUtdGVzdA","pub_key_algs":[-7,-257],"exclude_ids":["Zm9vYmFy","YmF6cXV4"]},"v":1})";
  for (auto _ : state) {
    auto e = ParseEnvelope(AsBytes(env));
    if (!e) state.SkipWithError("refused");
    // The error is chosen here, not found by a check; the reply carries the id from the parsed
    // request, "req-7".
    auto json = Marshal(ErrorResponse(e->Msg.ID, kAlreadyRegistered));
    benchmark::DoNotOptimize(json->data());
  }
}
BENCHMARK(BM_CreatePasskeyEnvelope)->Unit(benchmark::kMicrosecond);

// The request has no "id". The loop reads msg.error() directly, so it relies on the parser
// refusing this text.
void BM_RefusedRequest(benchmark::State& state) {
  std::string req = R"({"v":1,"type":"status"})";
  for (auto _ : state) {
    auto v = strictjson::ParseValue(req);
    auto msg = ParseRequestValue(*v);
    auto json = Marshal(ErrorResponse(msg.error()));
    benchmark::DoNotOptimize(json->data());
  }
}
BENCHMARK(BM_RefusedRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
