// Merging a batch of 10,000 records into a state that holds 10,000: half of the batch edits
// logins the receiver also changed (concurrent versions, some of which leave conflict copies),
// half brings new logins. Also the cost of detecting edits and of computing a full batch.
#include <benchmark/benchmark.h>

#include "core/replica/state.h"

namespace {

using namespace elvarin::replica;

// Times Merge, Detect and Delta on replica states prepared once by a shared Fixture. It lets a
// sender and a receiver start from the same 10,000 logins, changes each on its own, and keeps the
// receiver's state, its snapshot and the sender's batch. The benchmarks see the fixture as const
// and copy what they modify.
constexpr int kCount = 10000;

Time at(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

Value login(int i, const std::string& tag) {
  Value v;
  // Equal i and tag give equal values, times included, so a changed tag, which enters only the
  // title, is the only edit Detect can find.
  v.entry = EntryValue{"default",
                       Entry{std::to_string(i), "Login " + std::to_string(i) + tag, {"https://site" + std::to_string(i) + ".example"},
                             "user" + std::to_string(i), "password-" + std::to_string(i * 7919), "", "2024-01-01T00:00:00Z",
                             "2024-01-01T00:00:00Z"},
                       std::nullopt};
  return v;
}

struct Fixture {
  State receiver;
  Snapshot receiver_snap;
  Batch batch;
  Fixture() {
    State sender;
    sender.device = "sender";
    Snapshot shared;
    for (int i = 0; i < kCount; ++i) shared["e/" + std::to_string(i)] = login(i, "");
    sender.Detect(shared, at(1000));
    // The fork comes after the first Detect, so both sides share that history, and before the
    // edits that make them differ.
    receiver = sender.Fork("receiver");
    receiver_snap = shared;
    Snapshot s = shared;
    for (int i = 0; i < kCount / 2; ++i) s["e/" + std::to_string(i)] = login(i, " from sender");
    for (int i = kCount; i < kCount + kCount / 2; ++i) s["e/" + std::to_string(i)] = login(i, "");
    sender.Detect(s, at(2000));
    // Even numbers below 5,000 are changed on both sides, 2,500 logins in all; the odd ones there
    // change only at the sender.
    for (int i = 0; i < kCount / 2; i += 2) receiver_snap["e/" + std::to_string(i)] = login(i, " from receiver");
    receiver.Detect(receiver_snap, at(1500));
    batch = sender.Delta(receiver.peers.at("sender"), s);
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Merge10kInto10k(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    // Merge works on fresh copies, made while the clock is stopped; otherwise later passes would
    // merge a batch already applied.
    State s = f.receiver;
    Snapshot snap = f.receiver_snap;
    st.ResumeTiming();
    MergeResult r = s.Merge(f.batch, snap, at(3000));
    benchmark::DoNotOptimize(r);
  }
  st.counters["records"] = static_cast<double>(f.batch.records.size());
}
BENCHMARK(BM_Merge10kInto10k)->Unit(benchmark::kMillisecond);

void BM_DetectUnchanged10k(benchmark::State& st) {
  const Fixture& f = fixture();
  State s = f.receiver;
  for (auto _ : st) benchmark::DoNotOptimize(s.Detect(f.receiver_snap, at(4000)));
}
BENCHMARK(BM_DetectUnchanged10k)->Unit(benchmark::kMillisecond);

void BM_FullDelta10k(benchmark::State& st) {
  const Fixture& f = fixture();
  for (auto _ : st) benchmark::DoNotOptimize(f.receiver.Delta({}, f.receiver_snap));
}
BENCHMARK(BM_FullDelta10k)->Unit(benchmark::kMillisecond);

}  // namespace
