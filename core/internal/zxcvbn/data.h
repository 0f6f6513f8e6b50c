// The estimator's data: ranked word lists and keyboard adjacency graphs, generated at build time
// from the zxcvbn npm package (see gen_data.js).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace elvarin::zxcvbn::data {

// One ranked list: its name and how many words it has.
struct RankedList {
  std::string_view name;
  std::size_t count;
};

// One key of a keyboard graph and its neighbours in the graph's fixed directions; each neighbour
// is the key's unshifted and shifted characters (one character on a keypad), or null at an edge.
struct GraphKey {
  char key;
  int degree;
  const char* adjacent[8];
};

struct Graph {
  std::string_view name;
  const GraphKey* keys;
  std::size_t count;
};

extern const RankedList kRankedLists[];
extern const std::size_t kRankedListCount;
// The words of every ranked list in one sequence sorted by their bytes, separated by line feeds:
// a word in several lists, or twice in one, is there once for each. kSortedWordEntries[i] is the
// i-th word's list (the high 8 bits) and its rank in that list, from 1 (the low 24 bits). Equal
// words keep the order of the lists and, within one list, of their ranks.
extern const std::string_view kSortedWords;
extern const std::uint32_t kSortedWordEntries[];
extern const std::size_t kSortedWordCount;
extern const Graph kGraphs[];
extern const std::size_t kGraphCount;

// Scoring constants and powers as the reference computes them, as IEEE double bit patterns:
// kPow10[e] = 10^e, kPow10000[e] = 10000^e, k...DegreePow[e] = average degree^e.
inline constexpr std::size_t kPowCount = 320;
extern const std::uint64_t kKeyboardAverageDegree;
extern const std::uint64_t kKeypadAverageDegree;
extern const std::size_t kKeyboardStartingPositions;
extern const std::size_t kKeypadStartingPositions;
extern const std::uint64_t kPow10[kPowCount];
extern const std::uint64_t kPow10000[kPowCount];
extern const std::uint64_t kKeyboardDegreePow[kPowCount];
extern const std::uint64_t kKeypadDegreePow[kPowCount];

}  // namespace elvarin::zxcvbn::data
