// Reading and writing a vault-sized JSON document, and decoding legacy text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/internal/textenc/textenc.h"

namespace {

using namespace elvarin::strictjson;

// A payload of n logins shaped like the vault's.
std::string payload(int n) {
  Writer w;
  w.BeginObject().Name("name").String("My Vault").Name("entries").BeginArray();
  for (int i = 0; i < n; ++i) {
    // Adding i to 100000000000 keeps the last group of the id at twelve digits, so i = 7 ends in
    // 100000000007. The quotes and backslash in the password and the line break in the notes need
    // escaping, and the notes also hold a two-byte and a three-byte UTF-8 character.
    w.BeginObject()
        .Name("id").String("0f8e2c1a-7d3b-4c55-9a0e-" + std::to_string(100000000000 + i))
        .Name("title").String("Example site number " + std::to_string(i))
        .Name("websites").BeginArray().String("https://login.example.com/path?q=" + std::to_string(i)).EndArray()
        .Name("username").String("someone@example.com")
        .Name("password").String("correct horse battery staple \"quoted\" \\ " + std::to_string(i))
        .Name("notes").String("Line one\nLine two \xC3\xA9\xE2\x82\xAC")
        .Name("created").String("2026-01-02T03:04:05Z")
        .Name("modified").String("2026-01-02T03:04:05Z")
        .EndObject();
  }
  w.EndArray().EndObject();
  return *w.Finish();
}

void BM_ParseValue(benchmark::State& state) {
  // Built before the loop, so only the parse is timed; the argument is the number of logins.
  std::string text = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseValue(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->Arg(100)->Arg(5000);

void BM_RejectNull(benchmark::State& state) {
  std::string text = payload(static_cast<int>(state.range(0)));
  // The payload holds only objects, arrays and strings, so there is no null to find.
  for (auto _ : state) benchmark::DoNotOptimize(RejectNull(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RejectNull)->Arg(5000);

void BM_MarshalCanonical(benchmark::State& state) {
  Value v = *ParseValue(payload(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = Marshal(v);
    // Throughput counts the bytes Marshal puts out, summed per iteration, not the length of the
    // text parsed above.
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalCanonical)->Arg(5000);

void BM_WritePayload(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Built inside the loop, so the time includes joining the field strings as well as the
    // writer's own work.
    std::string out = payload(static_cast<int>(state.range(0)));
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WritePayload)->Arg(5000);

void BM_UTF8Lossy(benchmark::State& state) {
  std::string text = payload(1000);
  // 0xFF occurs nowhere in valid UTF-8, so the text has one invalid byte near its start.
  text[100] = '\xFF';
  for (auto _ : state) benchmark::DoNotOptimize(elvarin::textenc::UTF8Lossy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UTF8Lossy);

void BM_DecodeShiftJIS(benchmark::State& state) {
  std::string text;
  // Two double-byte characters, then "A" and a comma: 6 bytes a round, 120,000 in all. The "A" is
  // spelled \x41 because a plain A after \xa0 would be read as another hex digit of that escape.
  for (int i = 0; i < 20000; ++i) text += "\x88\x9f\x82\xa0\x41,";
  auto enc = elvarin::textenc::ForCodePage(932);
  for (auto _ : state) benchmark::DoNotOptimize(enc->Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeShiftJIS);

}  // namespace
