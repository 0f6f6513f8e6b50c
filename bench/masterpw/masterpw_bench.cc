// The rating under the master-password field runs on every keystroke: MasterStrength for texts
// up to 64 characters (target: under 1 ms) and up to 1,000 characters (under 20 ms), worst cases
// included.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/masterpw/masterpw.h"

namespace {

std::string cycle(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

std::string randomText(std::size_t n) {
  std::string s;
  unsigned v = 12345;
  while (s.size() < n) {
    v = v * 1103515245u + 12345u;
    s += static_cast<char>(33 + (v >> 16) % 94);
  }
  return s;
}

struct Input {
  const char* name;
  std::string text;
};

std::vector<Input> inputs(std::size_t n) {
  return {
      {"repeat_a", std::string(n, 'a')},
      {"repeat_unit", cycle("abcabd", n)},
      {"keyboard_walk", cycle("qwertyuiopasdfghjkl;zxcvbnm,./", n)},
      {"digits", std::string(n, '1')},
      {"l33t_every_sub", cycle("4@8({[<3691!|1|70$5+7%2", n)},
      {"l33t_words", cycle("p4$$w0rd!1|7", n)},
      {"dates", cycle("1.1.1991", n)},
      {"random", randomText(n)},
      {"accented_repeat", cycle("\xc3\xa9", n)},
      {"words", cycle("correct horse battery staple ", n)},
  };
}

void BM_MasterStrength(benchmark::State& state, std::string text) {
  elvarin::masterpw::MasterStrength("warm up");
  for (auto _ : state) benchmark::DoNotOptimize(elvarin::masterpw::MasterStrength(text));
}

const bool registered = [] {
  for (std::size_t n : {16, 64, 1000}) {
    for (auto& in : inputs(n)) {
      benchmark::RegisterBenchmark(("MasterStrength/" + std::string(in.name) + "/" + std::to_string(n)).c_str(),
                                   BM_MasterStrength, in.text)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
