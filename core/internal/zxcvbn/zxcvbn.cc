#include "core/internal/zxcvbn/zxcvbn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>

#include "core/base/secret.h"
#include "core/internal/zxcvbn/data.h"
#include "core/internal/zxcvbn/regex.h"

namespace elvarin::zxcvbn {

Match::~Match() {
  WipeString(token);
  WipeString(matched_word);
  WipeString(base_token);
}

std::string_view PatternName(Pattern pattern) {
  switch (pattern) {
    case Pattern::Dictionary: return "dictionary";
    case Pattern::Spatial: return "spatial";
    case Pattern::Repeat: return "repeat";
    case Pattern::Sequence: return "sequence";
    case Pattern::Regex: return "regex";
    case Pattern::Date: return "date";
    case Pattern::Bruteforce: return "bruteforce";
  }
  return "bruteforce";
}

namespace {

constexpr double kBruteforceCardinality = 10;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;
constexpr double kMinYearSpace = 20;
constexpr int kDateMinYear = 1000;
constexpr int kDateMaxYear = 2050;
constexpr int kSequenceMaxDelta = 5;
constexpr std::string_view kUserInputs = "user_inputs";

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerByte(c);
  return out;
}

// --- ranked dictionaries, as one trie over all lists ----------------------------------------------

constexpr std::size_t kMaxLists = 8;

class Dictionaries {
 public:
  static const Dictionaries& Get() {
    static const Dictionaries d;
    return d;
  }
  std::size_t count() const { return names_.size(); }
  // The length of the longest word of any list.
  std::size_t maxLength() const { return maxLength_; }
  std::string_view name(std::size_t d) const { return names_[d]; }

  // Walks from a node by one byte; -1 when no word continues that way.
  std::int32_t step(std::int32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    for (std::int32_t k = nodes_[node].firstChild; k > 0; k = nodes_[k].nextSibling)
      if (nodes_[k].ch == c) return k;
    return -1;
  }
  // Ranks of the word ending at node (0 where a list lacks it), or nullptr.
  const std::array<std::uint32_t, kMaxLists>* ranks(std::int32_t node) const {
    std::int32_t t = nodes_[node].term;
    return t < 0 ? nullptr : &ranks_[t];
  }

 private:
  // Children as a list: first child, then each next sibling (0 ends the list).
  struct Node {
    std::int32_t firstChild = 0;
    std::int32_t nextSibling = 0;
    std::int32_t term = -1;
    unsigned char ch = 0;
  };

  // Built from the words in sorted order: each word shares a path with the one before it up to
  // their common prefix, so no node's children have to be searched while building.
  Dictionaries() {
    struct Word {
      std::string_view text;
      std::uint32_t list, rank;
    };
    std::vector<Word> all;
    for (std::size_t d = 0; d < data::kRankedListCount && d < kMaxLists; ++d) {
      const auto& list = data::kRankedLists[d];
      names_.push_back(list.name);
      std::string_view words = list.words;
      std::uint32_t rank = 1;
      while (!words.empty()) {
        std::size_t nl = words.find('\n');
        all.push_back({words.substr(0, nl), static_cast<std::uint32_t>(d), rank++});
        if (nl == std::string_view::npos) break;
        words.remove_prefix(nl + 1);
      }
    }
    // Stable, so that of two equal entries of one list the later rank is set last and counts.
    std::stable_sort(all.begin(), all.end(), [](const Word& x, const Word& y) { return x.text < y.text; });
    nodes_.reserve(all.size() * 4);
    nodes_.emplace_back();
    root_.fill(-1);
    std::vector<std::int32_t> path;  // path[k]: the node of the previous word's first k + 1 bytes
    std::string_view previous;
    for (const auto& w : all) {
      if (w.text.empty()) continue;
      maxLength_ = std::max(maxLength_, w.text.size());
      std::size_t common = 0;
      while (common < w.text.size() && common < previous.size() && w.text[common] == previous[common]) ++common;
      path.resize(common);
      std::int32_t node = common ? path.back() : 0;
      for (std::size_t k = common; k < w.text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(w.text[k]);
        const auto next = static_cast<std::int32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_.back().ch = c;
        if (node == 0) {
          root_[c] = next;
        } else {
          nodes_.back().nextSibling = nodes_[node].firstChild;
          nodes_[node].firstChild = next;
        }
        node = next;
        path.push_back(node);
      }
      if (nodes_[node].term < 0) {
        nodes_[node].term = static_cast<std::int32_t>(ranks_.size());
        ranks_.emplace_back();
        ranks_.back().fill(0);
      }
      ranks_[nodes_[node].term][w.list] = w.rank;
      previous = w.text;
    }
  }

  std::vector<std::string_view> names_;
  std::size_t maxLength_ = 0;
  std::vector<Node> nodes_;
  std::array<std::int32_t, 256> root_;
  std::vector<std::array<std::uint32_t, kMaxLists>> ranks_;
};

struct UserDictionary {
  std::unordered_map<std::string, std::uint32_t> ranks;
  std::size_t maxLength = 0;
  explicit UserDictionary(const std::vector<std::string>& inputs) {
    std::uint32_t rank = 1;
    for (const auto& in : inputs) {
      std::string w = lowered(in);
      maxLength = std::max(maxLength, w.size());
      ranks.insert_or_assign(std::move(w), rank++);
    }
  }
};

struct Context {
  const UserDictionary& user;
};

// Stable sort by start, then end (through a permutation: matches are large to move).
void sortMatches(std::vector<Match>& matches) {
  auto before = [&](std::size_t a, std::size_t b) {
    return matches[a].i != matches[b].i ? matches[a].i < matches[b].i : matches[a].j < matches[b].j;
  };
  bool sorted = true;
  for (std::size_t k = 1; k < matches.size() && sorted; ++k) sorted = !before(k, k - 1);
  if (sorted) return;
  std::vector<std::size_t> order(matches.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), before);
  std::vector<Match> out;
  out.reserve(matches.size());
  for (std::size_t k : order) out.push_back(std::move(matches[k]));
  matches = std::move(out);
}

void append(std::vector<Match>& to, std::vector<Match>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

Match dictionaryMatchAt(std::string_view password, const std::string& lower, std::size_t i, std::size_t j,
                        double rank, std::string_view name) {
  Match m;
  m.pattern = Pattern::Dictionary;
  m.i = i;
  m.j = j;
  m.token = std::string(password.substr(i, j - i + 1));
  m.matched_word = lower.substr(i, j - i + 1);
  m.rank = rank;
  m.dictionary_name = name;
  return m;
}

// Every substring that is a word of a ranked dictionary, ordered by start, end, dictionary.
std::vector<Match> dictionaryMatch(const Context& ctx, std::string_view password) {
  const auto& dicts = Dictionaries::Get();
  std::string lower = lowered(password);
  std::vector<Match> out;
  const std::size_t n = password.size();
  std::string key;
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t node = 0;
    for (std::size_t j = i; j < n; ++j) {
      if (node >= 0) {
        node = dicts.step(node, static_cast<unsigned char>(lower[j]));
        if (node >= 0) {
          if (const auto* r = dicts.ranks(node)) {
            for (std::size_t d = 0; d < dicts.count(); ++d)
              if ((*r)[d]) out.push_back(dictionaryMatchAt(password, lower, i, j, (*r)[d], dicts.name(d)));
          }
        }
      }
      const std::size_t len = j - i + 1;
      if (len <= ctx.user.maxLength) {
        key.assign(lower, i, len);
        auto it = ctx.user.ranks.find(key);
        if (it != ctx.user.ranks.end()) out.push_back(dictionaryMatchAt(password, lower, i, j, it->second, kUserInputs));
      }
      if (node < 0 && len >= ctx.user.maxLength) break;
    }
  }
  WipeString(key);
  WipeString(lower);
  return out;
}

std::vector<Match> reverseDictionaryMatch(const Context& ctx, std::string_view password) {
  std::string reversed(password.rbegin(), password.rend());
  auto matches = dictionaryMatch(ctx, reversed);
  WipeString(reversed);
  const std::size_t n = password.size();
  for (auto& m : matches) {
    std::reverse(m.token.begin(), m.token.end());
    m.reversed = true;
    std::size_t i = n - 1 - m.j, j = n - 1 - m.i;
    m.i = i;
    m.j = j;
  }
  sortMatches(matches);
  return matches;
}

// --- l33t ------------------------------------------------------------------------------------------

struct L33tRow {
  char letter;
  std::string_view subs;
};
constexpr L33tRow kL33tTable[] = {{'a', "4@"},  {'b', "8"},   {'c', "({[<"}, {'e', "3"},  {'g', "69"}, {'i', "1!|"},
                                  {'l', "1|7"}, {'o', "0"},   {'s', "$5"},   {'t', "+7"}, {'x', "%"},  {'z', "2"}};

// A substitution table: pairs of a l33t character and the letter it stands for, packed two bytes
// a pair, in the order the enumeration added them.
using Sub = std::string;

struct RelevantRow {
  char letter;
  std::string subs;  // those of the letter's substitutes that the password holds
};

std::vector<RelevantRow> relevantSubtable(std::string_view password) {
  std::array<bool, 256> present{};
  for (char c : password) present[static_cast<unsigned char>(c)] = true;
  std::vector<RelevantRow> out;
  for (const auto& row : kL33tTable) {
    std::string relevant;
    for (char c : row.subs)
      if (present[static_cast<unsigned char>(c)]) relevant += c;
    if (!relevant.empty()) out.push_back({row.letter, std::move(relevant)});
  }
  return out;
}

// The published enumeration tells tables apart by a label made of each pair and its position,
// sorted as text. A table never holds a character twice, so the sort goes by that character and
// two labels are equal exactly when the two tables hold the same pairs in the same order, which
// is what comparing the packed tables tells.
std::vector<Sub> enumerateL33tSubs(const std::vector<RelevantRow>& table) {
  std::vector<Sub> subs(1);
  for (const auto& row : table) {
    std::vector<Sub> next;
    for (char l33t : row.subs) {
      for (const auto& sub : subs) {
        std::size_t dup = sub.size();
        for (std::size_t k = 0; k < sub.size(); k += 2) {
          if (sub[k] == l33t) {
            dup = k;
            break;
          }
        }
        if (dup == sub.size()) {
          Sub ext = sub;
          ext += l33t;
          ext += row.letter;
          next.push_back(std::move(ext));
        } else {
          Sub alt = sub;
          alt.erase(dup, 2);
          alt += l33t;
          alt += row.letter;
          next.push_back(sub);
          next.push_back(std::move(alt));
        }
      }
    }
    std::vector<Sub> deduped;
    std::unordered_set<std::string_view> seen;
    for (const auto& sub : next)
      if (seen.insert(sub).second) deduped.push_back(sub);
    subs = std::move(deduped);
  }
  return subs;
}

// The published matcher runs the dictionary matcher once over the password translated by each
// substitution table and keeps the matches that hold a substitution. The same matches are found
// here in one walk of the dictionary trie that tries, at each substitutable character, the
// character itself and each letter it may stand for; a word found that way counts when some
// table makes exactly those substitutions, and is ordered by the first such table. Only the
// duplicates that the published matcher reports once per table are left out.
using Bits = std::vector<std::uint64_t>;

// The substitution tables of one relevant subtable, with what the walk below needs of them.
struct L33tTables {
  std::vector<Sub> subs;
  // The substitutable characters, numbered, with the letters each may stand for.
  std::array<int, 256> slot;
  std::vector<std::string> letters;
  // For each character and each way of reading it (as itself, '\0', or as one of its letters),
  // the set of tables that read it so, as a bit set over the tables.
  std::vector<std::vector<std::pair<char, Bits>>> readings;
  std::size_t words = 0;
};

std::shared_ptr<const L33tTables> makeL33tTables(const std::vector<RelevantRow>& table) {
  auto t = std::make_shared<L33tTables>();
  t->subs = enumerateL33tSubs(table);
  t->slot.fill(-1);
  for (const auto& row : table) {
    for (char c : row.subs) {
      int& sl = t->slot[static_cast<unsigned char>(c)];
      if (sl < 0) {
        sl = static_cast<int>(t->letters.size());
        t->letters.emplace_back();
      }
      t->letters[static_cast<std::size_t>(sl)] += row.letter;
    }
  }
  t->words = (t->subs.size() + 63) / 64;
  t->readings.resize(t->letters.size());
  for (std::size_t sl = 0; sl < t->letters.size(); ++sl) {
    t->readings[sl].emplace_back('\0', Bits(t->words, 0));
    for (char letter : t->letters[sl]) t->readings[sl].emplace_back(letter, Bits(t->words, 0));
  }
  std::vector<char> read(t->letters.size());
  for (std::size_t k = 0; k < t->subs.size(); ++k) {
    std::fill(read.begin(), read.end(), '\0');
    const Sub& sub = t->subs[k];
    for (std::size_t q = 0; q < sub.size(); q += 2)
      read[static_cast<std::size_t>(t->slot[static_cast<unsigned char>(sub[q])])] = sub[q + 1];
    for (std::size_t sl = 0; sl < t->letters.size(); ++sl)
      for (auto& [letter, bits] : t->readings[sl])
        if (letter == read[sl]) bits[k / 64] |= std::uint64_t{1} << (k % 64);
  }
  return t;
}

// The tables depend only on which substitutable characters a text holds, which changes seldom
// while a password is typed: they are kept for reuse (a bounded number of them).
std::shared_ptr<const L33tTables> l33tTables(const std::vector<RelevantRow>& table) {
  std::string key;
  for (const auto& row : table) {
    key += row.letter;
    key += row.subs;
    key += '\0';
  }
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const L33tTables>> cache;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  auto made = makeL33tTables(table);
  std::lock_guard lock(mu);
  if (cache.size() >= 64) cache.clear();
  cache.emplace(std::move(key), made);
  return made;
}

// The published matcher runs the dictionary matcher once over the password translated by each
// substitution table and keeps the matches that hold a substitution. The same matches are found
// here in one walk of the dictionary trie that tries, at each substitutable character, the
// character itself and each letter it may stand for; a word found that way counts when some
// table makes exactly those substitutions, and is ordered by the first such table. Only the
// duplicates that the published matcher reports once per table are left out.
std::vector<Match> l33tMatch(const Context& ctx, std::string_view password) {
  std::vector<Match> out;
  const auto relevant = relevantSubtable(password);
  if (relevant.empty()) return out;
  const auto tables = l33tTables(relevant);
  const auto& subs = tables->subs;
  if (subs.empty() || subs[0].empty()) return out;
  const auto& slot = tables->slot;
  const auto& letters = tables->letters;
  const auto& readings = tables->readings;
  const std::size_t words = tables->words;
  auto firstBit = [&](const std::uint64_t* b) -> std::size_t {
    for (std::size_t w = 0; w < words; ++w)
      if (b[w]) return w * 64 + static_cast<std::size_t>(std::countr_zero(b[w]));
    return subs.size();
  };
  // One bit set per depth of the walk; no walk goes deeper than the longest word.
  const std::size_t maxDepth = std::max(Dictionaries::Get().maxLength(), ctx.user.maxLength) + 2;
  std::vector<std::uint64_t> stack((maxDepth + 1) * words, 0);

  const auto& dicts = Dictionaries::Get();
  const std::size_t n = password.size();
  constexpr char kUnset = 1, kAsIs = 2;
  std::string assign(letters.size(), kUnset);
  std::string word;

  struct Found {
    std::size_t i, j, sub;
    std::int32_t node;  // trie node, or -1 for a user input
    std::uint32_t userRank;
    std::string word;
  };
  std::vector<Found> found;

  // Walks on from position p; node is the trie node of word (or -1 once no list word continues);
  // stack[depth] holds the tables that read the characters so far as the walk did.
  auto walk = [&](auto&& self, std::size_t i, std::size_t p, std::int32_t node, int substituted) -> void {
    if (p >= n) return;
    if (node < 0 && word.size() >= ctx.user.maxLength) return;
    const std::size_t depth = p - i;
    const char c = password[p];
    const int sl = slot[static_cast<unsigned char>(c)];
    auto go = [&](char ch, int added, const std::uint64_t* tables) {
      std::int32_t next = node >= 0 ? dicts.step(node, static_cast<unsigned char>(ch)) : -1;
      if (next < 0 && word.size() + 1 > ctx.user.maxLength) return;
      word.push_back(ch);
      const int total = substituted + added;
      if (total > 0 && word.size() > 1) {
        const bool inLists = next >= 0 && dicts.ranks(next);
        auto user = word.size() <= ctx.user.maxLength ? ctx.user.ranks.find(word) : ctx.user.ranks.end();
        const bool inUser = user != ctx.user.ranks.end();
        if (inLists || inUser) {
          const std::size_t t = firstBit(tables);
          if (inLists) found.push_back({i, p, t, next, 0, word});
          if (inUser) found.push_back({i, p, t, -1, user->second, word});
        }
      }
      self(self, i, p + 1, next, total);
      word.pop_back();
    };
    if (depth + 1 > maxDepth) return;
    const std::uint64_t* have = &stack[depth * words];
    std::uint64_t* mine = &stack[(depth + 1) * words];
    if (sl < 0) {
      std::copy(have, have + words, mine);
      go(lowerByte(c), 0, mine);
      return;
    }
    char& a = assign[static_cast<std::size_t>(sl)];
    if (a != kUnset) {
      std::copy(have, have + words, mine);
      go(a == kAsIs ? c : a, a == kAsIs ? 0 : 1, mine);
      return;
    }
    for (const auto& [letter, bits] : readings[static_cast<std::size_t>(sl)]) {
      bool any = false;
      for (std::size_t w = 0; w < words; ++w) any |= (mine[w] = have[w] & bits[w]) != 0;
      if (!any) continue;  // no table reads the text this way
      a = letter ? letter : kAsIs;
      go(letter ? letter : c, letter ? 1 : 0, mine);
    }
    a = kUnset;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::fill(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(words), ~std::uint64_t{0});
    walk(walk, i, i, 0, 0);
  }

  // The published order: start, end, first table, then dictionary.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.i != b.i) return a.i < b.i;
    if (a.j != b.j) return a.j < b.j;
    return a.sub < b.sub;
  });
  for (auto& f : found) {
    auto emit = [&](double rank, std::string_view name) {
      Match m;
      m.pattern = Pattern::Dictionary;
      m.i = f.i;
      m.j = f.j;
      m.token = std::string(password.substr(f.i, f.j - f.i + 1));
      m.matched_word = f.word;
      m.rank = rank;
      m.dictionary_name = name;
      m.l33t = true;
      const Sub& sub = subs[f.sub];
      for (std::size_t k = 0; k < sub.size(); k += 2)
        if (m.token.find(sub[k]) != std::string::npos) m.sub.emplace_back(sub[k], sub[k + 1]);
      out.push_back(std::move(m));
    };
    if (f.node >= 0) {
      const auto* r = dicts.ranks(f.node);
      for (std::size_t d = 0; d < dicts.count(); ++d)
        if ((*r)[d]) emit((*r)[d], dicts.name(d));
    } else {
      emit(f.userRank, kUserInputs);
    }
    WipeString(f.word);
  }
  WipeString(word);
  return out;
}

// --- keyboard patterns -----------------------------------------------------------------------------

struct GraphIndex {
  const data::Graph* graph;
  std::array<std::int16_t, 256> at;  // index of a key, or -1
};

const std::vector<GraphIndex>& graphs() {
  static const std::vector<GraphIndex> g = [] {
    std::vector<GraphIndex> out;
    for (std::size_t k = 0; k < data::kGraphCount; ++k) {
      GraphIndex gi{&data::kGraphs[k], {}};
      gi.at.fill(-1);
      for (std::size_t i = 0; i < gi.graph->count; ++i)
        gi.at[static_cast<unsigned char>(gi.graph->keys[i].key)] = static_cast<std::int16_t>(i);
      out.push_back(gi);
    }
    return out;
  }();
  return g;
}

bool isShifted(char c) {
  static constexpr std::string_view kShifted = "~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
  return kShifted.find(c) != std::string_view::npos;
}

void spatialMatchHelper(std::string_view password, const GraphIndex& gi, std::vector<Match>& out) {
  const std::string_view name = gi.graph->name;
  const bool keyboard = name == "qwerty" || name == "dvorak";
  const std::size_t n = password.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    std::size_t j = i + 1;
    int lastDirection = -2;  // none yet
    int turns = 0;
    int shiftedCount = keyboard && isShifted(password[i]) ? 1 : 0;
    while (true) {
      const char prev = password[j - 1];
      bool found = false;
      int foundDirection = -1;
      const std::int16_t at = gi.at[static_cast<unsigned char>(prev)];
      if (j < n && at >= 0) {
        const char cur = password[j];
        const auto& key = gi.graph->keys[at];
        for (int d = 0; d < key.degree; ++d) {
          const char* adj = key.adjacent[d];
          if (!adj) continue;
          const char* hit = std::char_traits<char>::find(adj, std::char_traits<char>::length(adj), cur);
          if (!hit) continue;
          found = true;
          foundDirection = d;
          if (hit - adj == 1) ++shiftedCount;
          if (lastDirection != foundDirection) {
            ++turns;
            lastDirection = foundDirection;
          }
          break;
        }
      }
      if (found) {
        ++j;
      } else {
        if (j - i > 2) {
          Match m;
          m.pattern = Pattern::Spatial;
          m.i = i;
          m.j = j - 1;
          m.token = std::string(password.substr(i, j - i));
          m.graph = name;
          m.turns = turns;
          m.shifted_count = shiftedCount;
          out.push_back(std::move(m));
        }
        i = j;
        break;
      }
    }
  }
}

std::vector<Match> spatialMatch(std::string_view password) {
  std::vector<Match> out;
  for (const auto& g : graphs()) spatialMatchHelper(password, g, out);
  sortMatches(out);
  return out;
}

// --- repeats, sequences, years, dates --------------------------------------------------------------

std::vector<Match> omnimatch(const Context& ctx, std::string_view password);

std::vector<Match> repeatMatch(const Context& ctx, std::string_view password) {
  // "." of the published patterns: anything but a line break.
  static const Regex greedy("([^\\n\\r]+)\\1+", false);
  static const Regex lazy("([^\\n\\r]+?)\\1+", false);
  static const Regex lazyAnchored("^([^\\n\\r]+?)\\1+\\z", false);
  std::vector<Match> out;
  std::size_t last = 0;
  while (last < password.size()) {
    auto g = greedy.Find(password, last);
    if (!g) break;
    auto l = lazy.Find(password, last);
    if (!l) break;
    const Regex::Found* match;
    std::string base;
    if (g->end - g->start > l->end - l->start) {
      match = &*g;
      std::string_view whole = password.substr(g->start, g->end - g->start);
      auto a = lazyAnchored.Find(whole, 0);
      auto [bs, be] = a ? a->groups[0] : g->groups[0];
      base = std::string(whole.substr(bs, be - bs));
    } else {
      match = &*l;
      auto [bs, be] = l->groups[0];
      base = std::string(password.substr(bs, be - bs));
    }
    Match m;
    m.pattern = Pattern::Repeat;
    m.i = match->start;
    m.j = match->end - 1;
    m.token = std::string(password.substr(match->start, match->end - match->start));
    auto analysis = MostGuessableMatchSequence(base, omnimatch(ctx, base));
    m.base_guesses = analysis.guesses;
    m.base_matches = std::move(analysis.sequence);
    m.repeat_count = m.token.size() / base.size();
    m.base_token = std::move(base);
    last = m.j + 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Match> sequenceMatch(std::string_view password) {
  std::vector<Match> out;
  const std::size_t n = password.size();
  if (n <= 1) return out;
  auto update = [&](std::size_t i, std::size_t j, int delta) {
    const int ad = std::abs(delta);
    if ((j - i > 1 || ad == 1) && ad > 0 && ad <= kSequenceMaxDelta) {
      std::string_view token = password.substr(i, j - i + 1);
      Match m;
      m.pattern = Pattern::Sequence;
      m.i = i;
      m.j = j;
      m.token = std::string(token);
      if (std::all_of(token.begin(), token.end(), isLower)) {
        m.sequence_name = "lower";
        m.sequence_space = 26;
      } else if (std::all_of(token.begin(), token.end(), isUpper)) {
        m.sequence_name = "upper";
        m.sequence_space = 26;
      } else if (std::all_of(token.begin(), token.end(), isDigit)) {
        m.sequence_name = "digits";
        m.sequence_space = 10;
      } else {
        m.sequence_name = "unicode";
        m.sequence_space = 26;
      }
      m.ascending = delta > 0;
      out.push_back(std::move(m));
    }
  };
  auto code = [&](std::size_t k) { return static_cast<int>(static_cast<unsigned char>(password[k])); };
  std::size_t i = 0;
  std::optional<int> lastDelta;
  for (std::size_t k = 1; k < n; ++k) {
    int delta = code(k) - code(k - 1);
    if (!lastDelta) lastDelta = delta;
    if (delta == *lastDelta) continue;
    std::size_t j = k - 1;
    update(i, j, *lastDelta);
    i = j;
    lastDelta = delta;
  }
  update(i, n - 1, *lastDelta);
  return out;
}

std::vector<Match> regexMatch(std::string_view password) {
  // recent_year: 19\d\d|200\d|201\d, left to right without overlaps.
  std::vector<Match> out;
  std::size_t p = 0;
  while (p + 4 <= password.size()) {
    std::string_view t = password.substr(p, 4);
    bool year = isDigit(t[2]) && isDigit(t[3]) &&
                ((t[0] == '1' && t[1] == '9') || (t[0] == '2' && t[1] == '0' && (t[2] == '0' || t[2] == '1')));
    if (!year) {
      ++p;
      continue;
    }
    Match m;
    m.pattern = Pattern::Regex;
    m.i = p;
    m.j = p + 3;
    m.token = std::string(t);
    m.regex_name = "recent_year";
    out.push_back(std::move(m));
    p += 4;
  }
  return out;
}

struct Dmy {
  int year, month, day;
};

std::optional<std::pair<int, int>> mapIntsToDm(int a, int b) {
  if (1 <= a && a <= 31 && 1 <= b && b <= 12) return std::pair{a, b};
  if (1 <= b && b <= 31 && 1 <= a && a <= 12) return std::pair{b, a};
  return std::nullopt;
}

int twoToFourDigitYear(int year) {
  if (year > 99) return year;
  if (year > 50) return year + 1900;
  return year + 2000;
}

std::optional<Dmy> mapIntsToDmy(const std::array<int, 3>& ints) {
  if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
  int over12 = 0, over31 = 0, under1 = 0;
  for (int v : ints) {
    if ((99 < v && v < kDateMinYear) || v > kDateMaxYear) return std::nullopt;
    if (v > 31) ++over31;
    if (v > 12) ++over12;
    if (v <= 0) ++under1;
  }
  if (over31 >= 2 || over12 == 3 || under1 >= 2) return std::nullopt;
  const std::array<std::array<int, 3>, 2> splits = {{{ints[2], ints[0], ints[1]}, {ints[0], ints[1], ints[2]}}};
  for (const auto& s : splits) {
    if (kDateMinYear <= s[0] && s[0] <= kDateMaxYear) {
      auto dm = mapIntsToDm(s[1], s[2]);
      if (dm) return Dmy{s[0], dm->second, dm->first};
      return std::nullopt;
    }
  }
  for (const auto& s : splits) {
    auto dm = mapIntsToDm(s[1], s[2]);
    if (dm) return Dmy{twoToFourDigitYear(s[0]), dm->second, dm->first};
  }
  return std::nullopt;
}

int parseDigits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool isDateSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '/' || c == '\\' ||
         c == '_' || c == '.' || c == '-';
}

std::vector<Match> dateMatch(std::string_view password) {
  static const std::vector<std::pair<int, int>> kSplits[9] = {
      {}, {}, {}, {}, {{1, 2}, {2, 3}}, {{1, 3}, {2, 3}}, {{1, 2}, {2, 4}, {4, 5}}, {{1, 3}, {2, 3}, {4, 5}, {4, 6}},
      {{2, 4}, {4, 6}}};
  std::vector<Match> matches;
  const std::size_t n = password.size();
  auto add = [&](std::size_t i, std::size_t j, std::string separator, const Dmy& d) {
    Match m;
    m.pattern = Pattern::Date;
    m.i = i;
    m.j = j;
    m.token = std::string(password.substr(i, j - i + 1));
    m.separator = std::move(separator);
    m.year = d.year;
    m.month = d.month;
    m.day = d.day;
    matches.push_back(std::move(m));
  };
  // Without separators: 4 to 8 digits.
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    for (std::size_t j = i + 3; j <= i + 7 && j < n; ++j) {
      std::string_view token = password.substr(i, j - i + 1);
      if (!std::all_of(token.begin(), token.end(), isDigit)) continue;
      std::vector<Dmy> candidates;
      for (auto [k, l] : kSplits[token.size()]) {
        auto dmy = mapIntsToDmy({parseDigits(token.substr(0, k)), parseDigits(token.substr(k, l - k)),
                                 parseDigits(token.substr(l))});
        if (dmy) candidates.push_back(*dmy);
      }
      if (candidates.empty()) continue;
      Dmy best = candidates[0];
      int minDistance = std::abs(candidates[0].year - kReferenceYear);
      for (std::size_t c = 1; c < candidates.size(); ++c) {
        int distance = std::abs(candidates[c].year - kReferenceYear);
        if (distance < minDistance) {
          best = candidates[c];
          minDistance = distance;
        }
      }
      add(i, j, "", best);
    }
  }
  // With separators: 6 to 10 characters, d{1,4} s d{1,2} s d{1,4}, the same separator twice.
  for (std::size_t i = 0; i + 6 <= n; ++i) {
    for (std::size_t j = i + 5; j <= i + 9 && j < n; ++j) {
      std::string_view token = password.substr(i, j - i + 1);
      std::size_t a = 0;
      while (a < token.size() && isDigit(token[a])) ++a;
      if (a < 1 || a > 4 || a >= token.size() || !isDateSeparator(token[a])) continue;
      const char sep = token[a];
      std::size_t b = a + 1;
      while (b < token.size() && isDigit(token[b])) ++b;
      if (b - a - 1 < 1 || b - a - 1 > 2 || b >= token.size() || token[b] != sep) continue;
      std::string_view last = token.substr(b + 1);
      if (last.empty() || last.size() > 4 || !std::all_of(last.begin(), last.end(), isDigit)) continue;
      auto dmy = mapIntsToDmy(
          {parseDigits(token.substr(0, a)), parseDigits(token.substr(a + 1, b - a - 1)), parseDigits(last)});
      if (!dmy) continue;
      add(i, j, std::string(1, sep), *dmy);
    }
  }
  // Drop dates inside other dates.
  std::vector<Match> out;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    bool inside = false;
    for (std::size_t o = 0; o < matches.size() && !inside; ++o)
      inside = o != k && matches[o].i <= matches[k].i && matches[o].j >= matches[k].j;
    if (!inside) out.push_back(std::move(matches[k]));
  }
  sortMatches(out);
  return out;
}

std::vector<Match> omnimatch(const Context& ctx, std::string_view password) {
  std::vector<Match> matches = dictionaryMatch(ctx, password);
  append(matches, reverseDictionaryMatch(ctx, password));
  append(matches, l33tMatch(ctx, password));
  append(matches, spatialMatch(password));
  append(matches, repeatMatch(ctx, password));
  append(matches, sequenceMatch(password));
  append(matches, regexMatch(password));
  append(matches, dateMatch(password));
  sortMatches(matches);
  return matches;
}

// --- guess estimates -------------------------------------------------------------------------------

double nCk(double n, double k) {
  if (k > n) return 0;
  if (k == 0) return 1;
  double r = 1;
  for (double d = 1; d <= k; ++d) {
    r *= n;
    r /= d;
    n -= 1;
  }
  return r;
}

double factorial(std::size_t n) {
  static const std::array<double, 200> table = [] {
    std::array<double, 200> t{};
    double f = 1;
    t[0] = t[1] = 1;
    for (std::size_t i = 2; i < t.size(); ++i) t[i] = f *= static_cast<double>(i);
    return t;
  }();
  return n < table.size() ? table[n] : std::numeric_limits<double>::infinity();
}

double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// base^e from the reference's table, or the C library's pow past its end.
double tablePow(const std::uint64_t* table, double base, double e) {
  if (e >= 0 && e < static_cast<double>(data::kPowCount)) return fromBits(table[static_cast<std::size_t>(e)]);
  return std::pow(base, e);
}

double bruteforceGuesses(std::size_t length) {
  double guesses = tablePow(data::kPow10, kBruteforceCardinality, static_cast<double>(length));
  if (std::isinf(guesses)) guesses = std::numeric_limits<double>::max();
  double minGuesses = length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
  return std::max(guesses, minGuesses);
}

double uppercaseVariations(const std::string& word) {
  const bool anyUpper = std::any_of(word.begin(), word.end(), isUpper);
  if (!anyUpper) return 1;
  const std::size_t n = word.size();
  auto upperAt = [&](std::size_t k) { return isUpper(word[k]); };
  bool startUpper = n >= 2 && upperAt(0);
  for (std::size_t k = 1; k < n && startUpper; ++k) startUpper = !upperAt(k);
  bool endUpper = n >= 2 && upperAt(n - 1);
  for (std::size_t k = 0; k + 1 < n && endUpper; ++k) endUpper = !upperAt(k);
  const bool allUpper = !std::any_of(word.begin(), word.end(), isLower);
  if (startUpper || endUpper || allUpper) return 2;
  double U = static_cast<double>(std::count_if(word.begin(), word.end(), isUpper));
  double L = static_cast<double>(std::count_if(word.begin(), word.end(), isLower));
  double variations = 0;
  for (double i = 1; i <= std::min(U, L); ++i) variations += nCk(U + L, i);
  return variations;
}

double l33tVariations(const Match& m) {
  if (!m.l33t) return 1;
  double variations = 1;
  std::string chrs = lowered(m.token);
  for (const auto& [subbed, unsubbed] : m.sub) {
    double S = static_cast<double>(std::count(chrs.begin(), chrs.end(), subbed));
    double U = static_cast<double>(std::count(chrs.begin(), chrs.end(), unsubbed));
    if (S == 0 || U == 0) {
      variations *= 2;
    } else {
      double p = std::min(U, S);
      double possibilities = 0;
      for (double i = 1; i <= p; ++i) possibilities += nCk(U + S, i);
      variations *= possibilities;
    }
  }
  WipeString(chrs);
  return variations;
}

double spatialGuesses(const Match& m) {
  const bool keyboard = m.graph == "qwerty" || m.graph == "dvorak";
  const double s = static_cast<double>(keyboard ? data::kKeyboardStartingPositions : data::kKeypadStartingPositions);
  const double d = fromBits(keyboard ? data::kKeyboardAverageDegree : data::kKeypadAverageDegree);
  const std::uint64_t* powers = keyboard ? data::kKeyboardDegreePow : data::kKeypadDegreePow;
  double guesses = 0;
  const double L = static_cast<double>(m.token.size());
  const double t = m.turns;
  for (double i = 2; i <= L; ++i) {
    double possibleTurns = std::min(t, i - 1);
    for (double j = 1; j <= possibleTurns; ++j) guesses += nCk(i - 1, j - 1) * s * tablePow(powers, d, j);
  }
  if (m.shifted_count) {
    const double S = m.shifted_count;
    const double U = L - S;
    if (S == 0 || U == 0) {
      guesses *= 2;
    } else {
      double variations = 0;
      for (double i = 1; i <= std::min(S, U); ++i) variations += nCk(S + U, i);
      guesses *= variations;
    }
  }
  return guesses;
}

double sequenceGuesses(const Match& m) {
  const char first = m.token.empty() ? 0 : m.token[0];
  double base;
  if (first == 'a' || first == 'A' || first == 'z' || first == 'Z' || first == '0' || first == '1' || first == '9') {
    base = 4;
  } else if (isDigit(first)) {
    base = 10;
  } else {
    base = 26;
  }
  if (!m.ascending) base *= 2;
  return base * static_cast<double>(m.token.size());
}

double regexGuesses(const Match& m) {
  if (m.regex_name == "recent_year") {
    double space = std::abs(parseDigits(m.token) - kReferenceYear);
    return std::max(space, kMinYearSpace);
  }
  return 0;
}

double dateGuesses(const Match& m) {
  double space = std::max<double>(std::abs(m.year - kReferenceYear), kMinYearSpace);
  double guesses = space * 365;
  if (!m.separator.empty()) guesses *= 4;
  return guesses;
}

double estimateGuesses(Match& m, std::size_t passwordLength) {
  if (m.guesses >= 0) return m.guesses;
  double minGuesses = 1;
  if (m.token.size() < passwordLength)
    minGuesses = m.token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  double guesses = 0;
  switch (m.pattern) {
    case Pattern::Bruteforce: guesses = bruteforceGuesses(m.token.size()); break;
    case Pattern::Dictionary:
      guesses = m.rank * uppercaseVariations(m.token) * l33tVariations(m) * (m.reversed ? 2 : 1);
      break;
    case Pattern::Spatial: guesses = spatialGuesses(m); break;
    case Pattern::Repeat: guesses = m.base_guesses * static_cast<double>(m.repeat_count); break;
    case Pattern::Sequence: guesses = sequenceGuesses(m); break;
    case Pattern::Regex: guesses = regexGuesses(m); break;
    case Pattern::Date: guesses = dateGuesses(m); break;
  }
  m.guesses = std::max(guesses, minGuesses);
  return m.guesses;
}

}  // namespace

std::size_t AnalysedLength(std::string_view password) {
  if (password.size() <= kMaxAnalysedBytes) return password.size();
  std::size_t cut = kMaxAnalysedBytes;
  while (cut > 0 && (static_cast<unsigned char>(password[cut]) & 0xc0) == 0x80) --cut;
  return cut > 0 ? cut : kMaxAnalysedBytes;  // not UTF-8 at all: cut anywhere
}

void Prepare() {
  Dictionaries::Get();
  graphs();
}

std::vector<std::string_view> DictionaryNames() {
  const auto& d = Dictionaries::Get();
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < d.count(); ++k) out.push_back(d.name(k));
  return out;
}

std::vector<Match> Omnimatch(std::string_view password, const std::vector<std::string>& user_inputs) {
  UserDictionary user(user_inputs);
  Context ctx{user};
  return omnimatch(ctx, password.substr(0, AnalysedLength(password)));
}

SequenceResult MostGuessableMatchSequence(std::string_view password, std::vector<Match> matches,
                                          bool exclude_additive) {
  const std::size_t n = password.size();
  SequenceResult result;
  if (n == 0) return result;
  // The search covers the analysed prefix; a longer text's tail is one brute-force match.
  const std::size_t span = AnalysedLength(password);

  // A candidate for the last match of a sequence: one of the given matches, or brute force over
  // [i, j] (made only when it is chosen).
  struct Candidate {
    std::int64_t index;  // into matches, or -1 for brute force
    std::size_t i, j;
    double guesses;
    bool brute() const { return index < 0; }
  };
  struct Slot {
    bool present = false;
    Candidate m{};
    double pi = 0, g = 0;
  };
  std::vector<std::vector<std::size_t>> byJ(span);
  for (std::size_t k = 0; k < matches.size(); ++k) {
    Match& m = matches[k];
    if (m.j >= span || m.i > m.j) continue;
    estimateGuesses(m, n);
    byJ[m.j].push_back(k);
  }
  for (auto& list : byJ)
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return matches[a].i < matches[b].i; });

  std::vector<std::vector<Slot>> optimal(span);
  // lengths[k]: the lengths l with a sequence at k, ascending.
  std::vector<std::vector<std::size_t>> lengths(span);
  // least[k][l]: the fewest guesses among the sequences of length l or less at k.
  std::vector<std::vector<double>> least(span);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  auto update = [&](const Candidate& m, std::size_t l) {
    const std::size_t k = m.j;
    double pi = m.guesses;
    if (l > 1) pi *= optimal[m.i - 1][l - 1].pi;
    double g = factorial(l) * pi;
    if (!exclude_additive) g += tablePow(data::kPow10000, kMinGuessesBeforeGrowingSequence, static_cast<double>(l - 1));
    auto& row = optimal[k];
    auto& low = least[k];
    // A sequence as short or shorter that needs no more guesses wins.
    if (!low.empty() && low[std::min(l, low.size() - 1)] <= g) return;
    if (row.size() <= l) {
      row.resize(l + 1);
      low.resize(l + 1, low.empty() ? kNone : low.back());
    }
    if (!row[l].present) lengths[k].insert(std::upper_bound(lengths[k].begin(), lengths[k].end(), l), l);
    row[l] = Slot{true, m, pi, g};
    for (std::size_t x = l; x < low.size(); ++x)
      low[x] = std::min(x > 0 ? low[x - 1] : kNone, row[x].present ? row[x].g : kNone);
  };
  auto brute = [&](std::size_t i, std::size_t j) {
    const std::size_t len = j - i + 1;
    double guesses = bruteforceGuesses(len);
    if (len < n) guesses = std::max(guesses, len == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar);
    return Candidate{-1, i, j, guesses};
  };

  for (std::size_t k = 0; k < span; ++k) {
    for (std::size_t idx : byJ[k]) {
      const Match& mm = matches[idx];
      Candidate c{static_cast<std::int64_t>(idx), mm.i, mm.j, mm.guesses};
      if (mm.i > 0) {
        for (std::size_t l : lengths[mm.i - 1]) update(c, l + 1);
      } else {
        update(c, 1);
      }
    }
    update(brute(0, k), 1);
    for (std::size_t i = 1; i <= k; ++i) {
      const Candidate c = brute(i, k);
      const auto& prev = optimal[i - 1];
      for (std::size_t l : lengths[i - 1]) {
        if (prev[l].m.brute()) continue;
        update(c, l + 1);
      }
    }
  }

  // Unwind from the end.
  std::size_t k = span - 1;
  std::size_t best = 0;
  double g = std::numeric_limits<double>::infinity();
  for (std::size_t l = 1; l < optimal[k].size(); ++l) {
    if (optimal[k][l].present && optimal[k][l].g < g) {
      best = l;
      g = optimal[k][l].g;
    }
  }
  std::vector<Candidate> chosen;
  std::size_t l = best;
  while (l > 0 && l < optimal[k].size() && optimal[k][l].present) {
    const Candidate& c = optimal[k][l].m;
    chosen.push_back(c);
    if (c.i == 0) break;
    k = c.i - 1;
    --l;
  }
  std::reverse(chosen.begin(), chosen.end());
  result.guesses = best ? optimal[span - 1][best].g : 1;
  if (span < n) {
    if (!chosen.empty() && chosen.back().brute()) chosen.pop_back();
    const std::size_t from = chosen.empty() ? 0 : chosen.back().j + 1;
    chosen.push_back(brute(from, n - 1));
    double pi = 1;
    for (const auto& c : chosen) pi *= c.guesses;
    const std::size_t l = chosen.size();
    result.guesses = factorial(l) * pi;
    if (!exclude_additive)
      result.guesses += tablePow(data::kPow10000, kMinGuessesBeforeGrowingSequence, static_cast<double>(l - 1));
  }
  for (const auto& c : chosen) {
    if (c.brute()) {
      Match m;
      m.pattern = Pattern::Bruteforce;
      m.i = c.i;
      m.j = c.j;
      m.token = std::string(password.substr(c.i, c.j - c.i + 1));
      m.guesses = c.guesses;
      result.sequence.push_back(std::move(m));
    } else {
      result.sequence.push_back(std::move(matches[static_cast<std::size_t>(c.index)]));
    }
  }
  return result;
}

int GuessesToScore(double guesses) {
  constexpr double kDelta = 5;
  if (guesses < 1e3 + kDelta) return 0;
  if (guesses < 1e6 + kDelta) return 1;
  if (guesses < 1e8 + kDelta) return 2;
  if (guesses < 1e10 + kDelta) return 3;
  return 4;
}

Estimate EstimateStrength(std::string_view password, const std::vector<std::string>& user_inputs) {
  auto seq = MostGuessableMatchSequence(password, Omnimatch(password, user_inputs));
  Estimate e;
  e.guesses = seq.guesses;
  e.score = GuessesToScore(seq.guesses);
  e.sequence = std::move(seq.sequence);
  return e;
}

}  // namespace elvarin::zxcvbn
