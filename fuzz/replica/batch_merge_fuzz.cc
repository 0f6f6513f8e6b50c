// A received batch, read and merged into a small state: never a crash, and merging the same
// batch again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/replica/state.h"

using namespace elvarin::replica;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto batch = DecodeBatch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!batch) return 0;
  State s;
  s.device = "self";
  Snapshot snap;
  Value v;
  v.setting = "x";
  snap["s/a"] = v;
  Value e;
  e.entry = EntryValue{"default", Entry{"1", "t", {}, "", "", "", "", ""}, std::nullopt};
  snap["e/1"] = e;
  auto now = Time(std::chrono::milliseconds(1700000000000));
  s.Detect(snap, now);
  s.Merge(*batch, snap, now);
  auto once = EncodeState(s);
  Snapshot after = snap;
  MergeResult again = s.Merge(*batch, snap, now);
  auto twice = EncodeState(s);
  if (again.changed || again.copies != 0 || !once || !twice || once->view() != twice->view()) std::abort();
  (void)s.Delta({}, snap);
  return 0;
}
