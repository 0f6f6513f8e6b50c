// Values the replication tests build their states from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/replica/state.h"

namespace elvarin::replica::testing {

// Counts from the epoch, so an Edit at(1) on a fresh state stamps 65536.
inline Time at(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

inline Value setting(std::string s) {
  Value v;
  v.setting = std::move(s);
  return v;
}

// Only id, title and vault vary, so SameLogin tells two of these apart by title alone.
inline Value login(std::string id, std::string title, std::string vault = "default") {
  Value v;
  v.entry = EntryValue{std::move(vault), Entry{id, std::move(title), {"a.example"}, "u", "p", "", "c", "m"},
                       std::nullopt};
  return v;
}

}  // namespace elvarin::replica::testing
