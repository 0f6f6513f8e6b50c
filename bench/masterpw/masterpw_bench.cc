// The rating under the master-password field runs on every keystroke: MasterStrength for texts
// up to 64 characters (target: under 1 ms) and for any longer text the page can send (under 10 ms),
// worst cases included: 256 bytes is where the full matchers stop, past it only long runs are
// looked for, and a pasted text can be very long.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/internal/zxcvbn/crowding_text.h"
#include "core/masterpw/masterpw.h"

namespace {

std::string cycle(std::string_view unit, std::size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Random characters of printable ASCII, or of the given alphabet (few letters: squares everywhere).
std::string randomText(std::size_t n, std::string_view alphabet = "") {
  std::string s;
  unsigned v = 12345;
  while (s.size() < n) {
    v = v * 1103515245u + 12345u;
    s += alphabet.empty() ? static_cast<char>(33 + (v >> 16) % 94) : alphabet[(v >> 16) % alphabet.size()];
  }
  return s;
}

// Consecutive CJK ideographs from U+4E00 to U+9FFF, again and again: long sequences of code points.
std::string cjkSequence(std::size_t n) {
  std::string s;
  for (char32_t c = 0x4e00; s.size() + 3 <= n; c = c == 0x9fff ? 0x4e00 : c + 1) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  return s;
}

// Runs of one digit, each a little over the sampling distance, with a different letter between
// them: many runs and many small gaps.
std::string shortRuns(std::size_t n) {
  std::string s;
  for (std::size_t k = 0; s.size() < n; ++k) {
    s += std::string(40, static_cast<char>('0' + k % 10));
    s += static_cast<char>('a' + k % 26);
  }
  s.resize(n);
  return s;
}

// Copies of a random unit, each with one byte changed at another place: blocks met again a unit
// later everywhere, but no run.
std::string nearRepeats(std::size_t n, std::size_t unit) {
  const std::string u = randomText(unit);
  std::string s;
  for (std::size_t k = 0; s.size() < n; ++k) {
    std::string copy = u;
    copy[(k * 37) % unit] = '~';
    s += copy;
  }
  s.resize(n);
  return s;
}

// Random text of a and b (not of randomText, whose choice between two letters repeats every
// 131,072 bytes) with its first 32 bytes written again every `every` bytes: a block met far apart
// all over the text, never a unit apart.
std::string randomAbWithBlock(std::size_t n, std::size_t every) {
  std::string s;
  std::uint64_t x = 1;
  while (s.size() < n) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    for (int b = 0; b < 64 && s.size() < n; ++b) s += (z >> b & 1) ? 'b' : 'a';
  }
  const std::string block = s.substr(0, 32);
  for (std::size_t at = every; at + 32 <= n; at += every) s.replace(at, 32, block);
  return s;
}

// Random a/b text, as randomAbWithBlock, cut into `count` words of `length` bytes strung together in
// random order: blocks met again far off at every word that a remembered one begins, and no run.
std::string randomAbWords(std::size_t n, std::size_t count, std::size_t length) {
  const std::string letters = randomAbWithBlock(count * length, count * length);
  std::string s;
  std::uint64_t x = 7;
  while (s.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += letters.substr((x >> 33) % count * length, length);
  }
  s.resize(n);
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
      {"cyrillic_words", cycle("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c ", n)},
      {"cjk_sequence", cjkSequence(n)},
      {"short_runs", shortRuns(n)},
      {"random_ab", randomText(n, "ab")},
      // Units longer than the short-unit scan's: a word and a run of digits; random text.
      {"long_unit", cycle("password" + std::string(121, '1'), n)},
      {"random_unit", cycle(randomText(1000), n)},
      {"near_repeats", nearRepeats(n, 200)},
      // A block met again far off all over the text: on the long-unit scan's grid and off it.
      {"random_ab_block64", randomAbWithBlock(n, 64)},
      {"random_ab_block100", randomAbWithBlock(n, 100)},
  };
}

void BM_MasterStrength(benchmark::State& state, std::string text) {
  elvarin::masterpw::MasterStrength("warm up");
  for (auto _ : state) benchmark::DoNotOptimize(elvarin::masterpw::MasterStrength(text));
}

const bool registered = [] {
  for (std::size_t n : {16, 64, 256, 263, 1000, 10000, 100000, 1000000}) {
    for (auto& in : inputs(n)) {
      benchmark::RegisterBenchmark(("MasterStrength/" + std::string(in.name) + "/" + std::to_string(n)).c_str(),
                                   BM_MasterStrength, in.text)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // The block at other spacings, at 1 MiB: each spacing meets the remembered blocks in its own way;
  // and words of a/b text in random order, which meet them at every few bytes.
  const std::size_t mib = std::size_t{1} << 20;
  for (std::size_t every : {40, 72, 90, 100, 110, 127, 130, 200}) {
    benchmark::RegisterBenchmark(("MasterStrength/random_ab_block_every/" + std::to_string(every) + "/1048576").c_str(),
                                 BM_MasterStrength, randomAbWithBlock(mib, every))
        ->Unit(benchmark::kMicrosecond);
  }
  // Random printable text, and the same text with the last four bytes of each block on the
  // long-unit scan's grid chosen so that the blocks all ask for one slot of a table whose slot is
  // a fixed function of the hash; at 1 MiB and four times that.
  for (unsigned seed : {1u, 7u}) {
    for (std::size_t n : {mib, 4 * mib}) {
      const std::string tail = "/seed" + std::to_string(seed) + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(("MasterStrength/printable" + tail).c_str(), BM_MasterStrength,
                                   elvarin::zxcvbn::testkit::PrintableText(n, seed))
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("MasterStrength/crowding_one_slot" + tail).c_str(), BM_MasterStrength,
                                   elvarin::zxcvbn::testkit::CrowdingText(n, seed))
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (auto [count, length] : {std::pair{64, 31}, {256, 33}, {1024, 32}}) {
    benchmark::RegisterBenchmark(("MasterStrength/random_ab_words/" + std::to_string(count) + "x" + std::to_string(length) +
                                  "/1048576").c_str(),
                                 BM_MasterStrength, randomAbWords(mib, count, length))
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
