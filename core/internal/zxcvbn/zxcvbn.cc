#include "core/internal/zxcvbn/zxcvbn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Past kMaxAnalysedBytes: the shortest run the run scan reports, how far apart its samples are, how
// many runs count, and how far the spans reach into the runs beside them. A sequence of l matches
// needs more than 10000^(l-1) guesses, so a text below the top score is covered by at most three
// matches, brute force included; a long one, then, by a run or two and little else. Whatever is
// left out past these bounds (more runs, more text for the matchers) only concerns texts that are
// far past the top score's threshold anyway.
constexpr std::size_t kMinRunBytes = 32;
constexpr std::size_t kRunSampleStep = 64;
constexpr std::size_t kSequenceSampleStep = 16;
constexpr std::size_t kMaxRuns = 16;
constexpr std::size_t kSpanMargin = 16;

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !isContinuation(c);
  return n;
}

// UTF-8 checked by a machine whose states are multiples of six: the row of a byte holds, six bits
// per state, the state that the byte leads to from each, so a step is one shift (the state is the
// low six bits of the last shifted row, which is all that a shift by it takes). The error state is
// 0 and keeps itself.
namespace utf8dfa {
enum : unsigned { kError, kAccept, kOneMore, kTwoMore, kThreeMore, kAfterE0, kAfterED, kAfterF0, kAfterF4 };
constexpr unsigned next(unsigned state, unsigned b) {
  const bool cont = b >= 0x80 && b <= 0xbf;
  switch (state) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (b >= 0xc2 && b <= 0xdf) return kOneMore;
      if (b == 0xe0) return kAfterE0;
      if (b == 0xed) return kAfterED;  // no surrogates
      if (b >= 0xe1 && b <= 0xef) return kTwoMore;
      if (b == 0xf0) return kAfterF0;
      if (b == 0xf4) return kAfterF4;  // nothing past U+10FFFF
      if (b >= 0xf1 && b <= 0xf3) return kThreeMore;
      return kError;
    case kOneMore: return cont ? kAccept : kError;
    case kTwoMore: return cont ? kOneMore : kError;
    case kThreeMore: return cont ? kTwoMore : kError;
    case kAfterE0: return b >= 0xa0 && b <= 0xbf ? kOneMore : kError;
    case kAfterED: return b >= 0x80 && b <= 0x9f ? kOneMore : kError;
    case kAfterF0: return b >= 0x90 && b <= 0xbf ? kTwoMore : kError;
    case kAfterF4: return b >= 0x80 && b <= 0x8f ? kTwoMore : kError;
    default: return kError;
  }
}
constexpr std::array<std::uint64_t, 256> rows = [] {
  std::array<std::uint64_t, 256> r{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned state = 0; state <= kAfterF4; ++state)
      r[b] |= static_cast<std::uint64_t>(next(state, b) * 6) << (state * 6);
  return r;
}();
constexpr std::uint64_t kAcceptShift = kAccept * 6;
inline std::uint64_t step(std::uint64_t state, unsigned char b) { return rows[b] >> (state & 63); }
}  // namespace utf8dfa

// Walks UTF-8 text from p to end, counting its characters: false when the text is not valid UTF-8
// there (or end falls inside a character), else p is end.
bool countCharacters(std::string_view text, std::size_t& p, std::size_t end, std::size_t& count) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t state = utf8dfa::kAcceptShift;
  std::size_t q = p, n = count;
  while (q + 8 <= end) {
    if (state == utf8dfa::kAcceptShift) {
      // Thirty-two, else eight bytes of ASCII at a time.
      if (q + 32 <= end) {
        std::uint64_t w[4];
        std::memcpy(w, s + q, 32);
        if (((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0) {
          q += 32;
          n += 32;
          continue;
        }
      }
    }
    std::uint64_t word;
    std::memcpy(&word, s + q, 8);
    if (state == utf8dfa::kAcceptShift && (word & kHigh) == 0) {
      q += 8;
      n += 8;
      continue;
    }
    // Every byte but a continuation byte (10xxxxxx) starts a character; the product sums the
    // continuation bytes' marks into the top byte.
    n += 8 - static_cast<std::size_t>((((word & ~(word << 1) & kHigh) >> 7) * 0x0101010101010101ull) >> 56);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) state = utf8dfa::step(state, s[q + k]);
    state &= 63;
    if (state == utf8dfa::kError) return false;
    q += 8;
  }
  for (; q < end; ++q) {
    state = utf8dfa::step(state, s[q]);
    n += !isContinuation(static_cast<char>(s[q]));
  }
  if ((state & 63) != utf8dfa::kAcceptShift) return false;
  p = q;
  count = n;
  return true;
}

// The code point at p of valid UTF-8 text; p moves past it.
char32_t decodeAt(std::string_view t, std::size_t& p) {
  const auto b = static_cast<unsigned char>(t[p]);
  if (b < 0x80) {
    ++p;
    return b;
  }
  const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  char32_t c = b & (0x3f >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(t[p + k]) & 0x3f);
  p += len;
  return c;
}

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
  // their common prefix, so no node's children have to be searched while building. Of two equal
  // entries of one list the later rank comes last and counts.
  Dictionaries() {
    for (std::size_t d = 0; d < data::kRankedListCount && d < kMaxLists; ++d) {
      names_.push_back(data::kRankedLists[d].name);
    }
    std::string_view words = data::kSortedWords;
    nodes_.reserve(data::kSortedWordCount * 4);
    nodes_.emplace_back();
    root_.fill(-1);
    std::vector<std::int32_t> path;  // path[k]: the node of the previous word's first k + 1 bytes
    std::string_view previous;
    for (std::size_t i = 0; i < data::kSortedWordCount && !words.empty(); ++i) {
      const std::size_t nl = words.find('\n');
      const std::string_view text = words.substr(0, nl);
      words.remove_prefix(nl == std::string_view::npos ? words.size() : nl + 1);
      const std::uint32_t list = data::kSortedWordEntries[i] >> 24;
      const std::uint32_t rank = data::kSortedWordEntries[i] & 0xffffff;
      if (text.empty() || list >= names_.size()) continue;
      maxLength_ = std::max(maxLength_, text.size());
      std::size_t common = 0;
      while (common < text.size() && common < previous.size() && text[common] == previous[common]) ++common;
      path.resize(common);
      std::int32_t node = common ? path.back() : 0;
      for (std::size_t k = common; k < text.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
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
      ranks_[nodes_[node].term][list] = rank;
      previous = text;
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
  if (to.empty()) {
    to.swap(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Adds the match of the word at [i, j] to out (made in place: matches are large to move).
void dictionaryMatchAt(std::vector<Match>& out, std::string_view password, const std::string& lower, std::size_t i,
                       std::size_t j, double rank, std::string_view name) {
  Match& m = out.emplace_back();
  m.pattern = Pattern::Dictionary;
  m.i = i;
  m.j = j;
  m.token = std::string(password.substr(i, j - i + 1));
  m.matched_word = lower.substr(i, j - i + 1);
  m.rank = rank;
  m.dictionary_name = name;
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
              if ((*r)[d]) dictionaryMatchAt(out, password, lower, i, j, (*r)[d], dicts.name(d));
          }
        }
      }
      const std::size_t len = j - i + 1;
      if (len <= ctx.user.maxLength) {
        key.assign(lower, i, len);
        auto it = ctx.user.ranks.find(key);
        if (it != ctx.user.ranks.end()) dictionaryMatchAt(out, password, lower, i, j, it->second, kUserInputs);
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

// The published sequence matcher's walk over the characters of a text (code points of valid UTF-8,
// else bytes): each stretch of equal steps between neighbours, the step not 0 and at most 5 either
// way, of at least 3 characters (2 when the step is 1), neighbouring stretches sharing their end
// character. emit gets its first and last byte and the step.
template <class Emit>
void walkSequences(std::string_view t, bool utf8, Emit&& emit) {
  const std::size_t n = t.size();
  if (n == 0) return;
  auto next = [&](std::size_t& p) -> std::int32_t {
    if (!utf8) return static_cast<unsigned char>(t[p++]);
    return static_cast<std::int32_t>(decodeAt(t, p));
  };
  auto update = [&](std::size_t iByte, std::size_t jByte, std::size_t iIndex, std::size_t jIndex, int delta) {
    const int ad = std::abs(delta);
    if ((jIndex - iIndex > 1 || ad == 1) && ad > 0 && ad <= kSequenceMaxDelta) emit(iByte, jByte, delta);
  };
  std::size_t pos = 0;
  std::size_t prevStart = 0;
  std::int32_t prev = next(pos);
  if (pos >= n) return;
  std::size_t iByte = 0, iIndex = 0, k = 0;
  std::optional<int> lastDelta;
  while (pos < n) {
    const std::size_t curStart = pos;
    const std::int32_t cur = next(pos);
    ++k;
    const int delta = cur - prev;
    if (!lastDelta) lastDelta = delta;
    if (delta != *lastDelta) {
      update(iByte, curStart - 1, iIndex, k - 1, *lastDelta);
      iByte = prevStart;
      iIndex = k - 1;
      lastDelta = delta;
    }
    prevStart = curStart;
    prev = cur;
  }
  update(iByte, n - 1, iIndex, k, *lastDelta);
}

Match sequenceAt(std::string_view password, std::size_t i, std::size_t j, int delta) {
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
  return m;
}

std::vector<Match> sequenceMatch(std::string_view password) {
  std::vector<Match> out;
  walkSequences(password, IsUTF8(password),
                [&](std::size_t i, std::size_t j, int delta) { out.push_back(sequenceAt(password, i, j, delta)); });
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

// n! up to 199 (past 170! a double overflows).
constexpr std::array<double, 200> kFactorials = [] {
  std::array<double, 200> t{};
  double f = 1;
  t[0] = t[1] = 1;
  for (std::size_t i = 2; i < t.size(); ++i)
    t[i] = i <= 170 ? f *= static_cast<double>(i) : std::numeric_limits<double>::infinity();
  return t;
}();

double factorial(std::size_t n) {
  return n < kFactorials.size() ? kFactorials[n] : std::numeric_limits<double>::infinity();
}

double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// base^e from the reference's table, or the C library's pow past its end.
double tablePow(const std::uint64_t* table, double base, double e) {
  if (e >= 0 && e < static_cast<double>(data::kPowCount)) return fromBits(table[static_cast<std::size_t>(e)]);
  return std::pow(base, e);
}
// The same for a whole exponent (the search asks for many).
double tablePow(const std::uint64_t* table, double base, std::size_t e) {
  if (e < data::kPowCount) return fromBits(table[e]);
  return std::pow(base, static_cast<double>(e));
}

double bruteforceGuesses(std::size_t length) {
  double guesses = tablePow(data::kPow10, kBruteforceCardinality, length);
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

double sequenceGuesses(const Match& m, std::size_t chars) {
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
  return base * static_cast<double>(chars);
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

// passwordChars: the characters of the whole text; utf8: whether it is valid UTF-8 (so that its
// tokens count code points).
double estimateGuesses(Match& m, std::size_t passwordChars, bool utf8) {
  if (m.guesses >= 0) return m.guesses;
  const std::size_t chars = utf8 ? codePoints(m.token) : m.token.size();
  double minGuesses = 1;
  if (chars < passwordChars) minGuesses = chars == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  double guesses = 0;
  switch (m.pattern) {
    case Pattern::Bruteforce: guesses = bruteforceGuesses(chars); break;
    case Pattern::Dictionary:
      guesses = m.rank * uppercaseVariations(m.token) * l33tVariations(m) * (m.reversed ? 2 : 1);
      break;
    case Pattern::Spatial: guesses = spatialGuesses(m); break;
    case Pattern::Repeat: guesses = m.base_guesses * static_cast<double>(m.repeat_count); break;
    case Pattern::Sequence: guesses = sequenceGuesses(m, chars); break;
    case Pattern::Regex: guesses = regexGuesses(m); break;
    case Pattern::Date: guesses = dateGuesses(m); break;
  }
  m.guesses = std::max(guesses, minGuesses);
  return m.guesses;
}

// --- long texts -----------------------------------------------------------------------------------

// Bytes from a and b on (a < b) that agree (before n), and bytes before them that agree.
std::size_t agreeForward(std::string_view t, std::size_t a, std::size_t b, std::size_t n) {
  const char* s = t.data();
  std::size_t k = 0;
  // A word at a time; in the first that differs, its lowest differing byte is the first.
  for (std::uint64_t x, y; b + k + 8 <= n; k += 8) {
    std::memcpy(&x, s + a + k, 8);
    std::memcpy(&y, s + b + k, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return k + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      break;
    }
  }
  while (b + k < n && s[a + k] == s[b + k]) ++k;
  return k;
}
// Up to the end of the text.
std::size_t agreeForward(std::string_view t, std::size_t a, std::size_t b) { return agreeForward(t, a, b, t.size()); }

std::size_t agreeBackward(std::string_view t, std::size_t a, std::size_t b) {
  const char* s = t.data();
  std::size_t k = 0;
  // Going back a word at a time; in the first that differs, its highest differing byte is the
  // first met.
  for (std::uint64_t x, y; k + 8 <= a; k += 8) {
    std::memcpy(&x, s + a - k - 8, 8);
    std::memcpy(&y, s + b - k - 8, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return k + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
      break;
    }
  }
  while (k < a && s[a - k - 1] == s[b - k - 1]) ++k;
  return k;
}

// Stretches that repeat a unit of up to kMaxRunUnit bytes at least twice, found from samples: at
// each sample position, of the prefixes of the next 2 * kMaxRunUnit bytes whose shortest period is
// at most kMaxRunUnit, the longest that is at least two periods long gives the period, and the
// stretch is followed both ways. The next sample
// is at the end of a run reported, else kRunSampleStep bytes on (or past the short stretch), so a
// text that repeats throughout is found from its first byte and a run elsewhere when at least
// kRunSampleStep bytes longer than two units. In valid UTF-8 a run starts on a character; it
// holds whole units.
void periodicRuns(std::string_view t, bool utf8, std::vector<Plan::Run>& out) {
  const std::size_t n = t.size();
  // A run long enough to report (kMinRunBytes, and two units) that a sample finds repeats the
  // sample's first 16 bytes one unit later; most samples of a text without runs end with this test.
  constexpr std::size_t kHead = 16;
  static_assert(2 * kHead <= kMinRunBytes);
  auto headRecurs = [&](std::size_t x) {
    const std::size_t avail = n - x;
    if (avail < 2 * kHead) return true;
    const char* s = t.data() + x;
    const char* p = s + 1;
    const char* end = s + std::min(kMaxRunUnit, avail - kHead) + 1;
    // Looking for the first byte is quickest where it is rare; where it is not (as the lead
    // bytes of a script, or a text of few letters: met again within a word), comparing at every
    // position is.
    for (int tries = 0; tries < 4 && p < end; ++tries, ++p) {
      p = static_cast<const char*>(std::memchr(p, s[0], static_cast<std::size_t>(end - p)));
      if (!p) return false;
      if (std::memcmp(p, s, kHead) == 0) return true;
      if (p - s <= 8) {
        ++p;
        break;
      }
    }
    std::uint64_t h0, h1;
    std::memcpy(&h0, s, 8);
    std::memcpy(&h1, s + 8, 8);
#if defined(__SSE2__)
    // Sixteen positions at a time: those that begin with the first eight bytes, then the next
    // eight (the loads reach 23 bytes past a group's first position, within the 16 bytes checked
    // from its last).
    for (; p + 16 <= end; p += 16) {
      __m128i eq = _mm_set1_epi8(-1);
      for (int k = 0; k < 8; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        eq = _mm_and_si128(eq, _mm_cmpeq_epi8(v, _mm_set1_epi8(s[k])));
      }
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask != 0; mask &= mask - 1) {
        std::uint64_t w1;
        std::memcpy(&w1, p + std::countr_zero(mask) + 8, 8);
        if (w1 == h1) return true;
      }
    }
#endif
    for (; p < end; ++p) {
      std::uint64_t w0, w1;
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + 8, 8);
      if (((w0 ^ h0) | (w1 ^ h1)) == 0) return true;
    }
    return false;
  };
  // The sample's period comes from the squares that the w bytes from x begin with: the units of
  // up to kMaxRunUnit bytes written twice there (found a word at a time, as most positions have
  // none, or only short ones, in a text that repeats one block every so often). Their units,
  // ascending, go to units; the count is returned.
  std::array<std::uint8_t, kMaxRunUnit> units;
  static_assert(kMaxRunUnit <= 255);
  auto squaresAt = [&](std::size_t x, std::size_t w) {
    const char* s = t.data() + x;
    const std::size_t top = std::min(kMaxRunUnit, w / 2);
    std::size_t count = 0;
    // Byte by byte: most fail at the first, and a call to compare so few costs more.
    for (std::size_t q = 1; q < 8 && q <= top; ++q) {
      std::size_t k = 0;
      while (k < q && s[k] == s[q + k]) ++k;
      if (k == q) units[count++] = static_cast<std::uint8_t>(q);
    }
    if (top < 8) return count;
    std::size_t q = 8;
#if defined(__SSE2__)
    // Sixteen units at a time: those whose second copy begins with the first eight bytes.
    for (; q + 15 <= top; q += 16) {
      __m128i eq = _mm_set1_epi8(-1);
      for (int k = 0; k < 8; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + q + k));
        eq = _mm_and_si128(eq, _mm_cmpeq_epi8(v, _mm_set1_epi8(s[k])));
      }
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask != 0; mask &= mask - 1) {
        const std::size_t unit = q + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(s + 8, s + unit + 8, unit - 8) == 0) units[count++] = static_cast<std::uint8_t>(unit);
      }
    }
#endif
    std::uint64_t head, other;
    std::memcpy(&head, s, 8);
    for (; q <= top; ++q) {
      std::memcpy(&other, s + q, 8);
      if (other == head && std::memcmp(s + 8, s + q + 8, q - 8) == 0) units[count++] = static_cast<std::uint8_t>(q);
    }
    return count;
  };
  std::size_t x = 0;
  while (x + 2 <= n && out.size() < kMaxRuns) {
    const std::size_t w = std::min(n - x, 2 * kMaxRunUnit);
    const std::size_t squares = headRecurs(x) ? squaresAt(x, w) : 0;
    if (squares == 0) {
      x += kRunSampleStep;
      continue;
    }
    // The longest prefix of the w bytes that is at least two periods long, and its shortest
    // period q (a square's unit). A prefix of len bytes has period p when the bytes from x and
    // from x + p agree for len - p bytes; so its shortest period is the least p whose reach, p
    // plus that agreement (within the w bytes), is at least len. Going through p in order, each
    // p that reaches further than those before it is the shortest period of the prefixes it adds,
    // and the longest of them is two periods long when p is a square's unit; past the last
    // square's unit, or once a prefix reaches the end of the w bytes, no p gives one.
    std::size_t bestLen = 0, q = 0;
    std::size_t reach = 1;  // the longest prefix with a period up to the last p
    for (std::size_t p = 1, next = 0; next < squares && reach < w; ++p) {
      const bool square = units[next] == p;
      next += square;
      const std::size_t agree = agreeForward(t, x, x + p, x + w);
      if (p + agree <= reach) continue;
      reach = p + agree;
      if (square) {
        bestLen = reach;
        q = p;
      }
    }
    if (q == 0) {
      x += kRunSampleStep;
      continue;
    }
    const std::size_t b0 = x, e0 = x + bestLen;
    std::size_t b = b0 - agreeBackward(t, b0, b0 + q), e = e0 + agreeForward(t, e0 - q, e0);
    if (utf8)
      while (b < e && isContinuation(t[b])) ++b;
    const std::size_t count = (e - b) / q;
    if (count >= 2 && count * q >= kMinRunBytes) {
      out.push_back({b, b + count * q - 1, q});
      x = b + count * q;
    } else {
      x = std::max(e, x + kRunSampleStep);  // too short to report: on as from a sample without one
    }
  }
}

// Sequences (as walkSequences finds them) of at least kMinRunBytes bytes. Such a stretch holds a
// sample (one every kSequenceSampleStep bytes, moved onto a character) with two more characters
// after it inside the stretch; from there the stretch is followed both ways. No sample is taken
// inside the repeating runs given (by start): a sequence never repeats a character.
void sequenceRuns(std::string_view t, bool utf8, const std::vector<Plan::Run>& repeats, std::vector<Plan::Run>& out) {
  const std::size_t n = t.size();
  auto repeat = repeats.begin();
  // A byte of ASCII is its own character in UTF-8 too.
  auto value = [&](std::size_t p) -> std::int32_t {
    const auto b = static_cast<unsigned char>(t[p]);
    if (!utf8 || b < 0x80) return b;
    return static_cast<std::int32_t>(decodeAt(t, p));
  };
  auto after = [&](std::size_t p) {
    if (!utf8 || static_cast<unsigned char>(t[p]) < 0x80) return p + 1;
    decodeAt(t, p);
    return p;
  };
  auto before = [&](std::size_t p) {
    --p;
    if (utf8)
      while (p > 0 && isContinuation(t[p])) --p;
    return p;
  };
  std::size_t found = 0;
  std::size_t x = 0;
  while (x < n && found < kMaxRuns) {
    while (repeat != repeats.end() && repeat->j < x) ++repeat;
    if (repeat != repeats.end() && repeat->i <= x) {
      x = repeat->j + 1;
      continue;
    }
    // Most samples are three characters of ASCII that begin no sequence, told apart without a
    // branch for each test (in a text of few letters each would go either way).
    if (x + 2 < n) {
      const auto* u = reinterpret_cast<const unsigned char*>(t.data()) + x;
      if ((u[0] | u[1] | u[2]) < 0x80) {
        const int d = u[1] - u[0];
        const bool step = (d == u[2] - u[1]) & (d != 0) & (static_cast<unsigned>(d + kSequenceMaxDelta) <= 2 * kSequenceMaxDelta);
        if (!step) {
          x += kSequenceSampleStep;
          continue;
        }
      }
    }
    std::size_t p = x;
    if (utf8)
      while (p < n && isContinuation(t[p])) ++p;
    const std::size_t p1 = p < n ? after(p) : n;
    const std::size_t p2 = p1 < n ? after(p1) : n;
    if (p2 >= n) break;
    const std::int32_t v0 = value(p), v1 = value(p1), v2 = value(p2);
    const int d = v1 - v0;
    if (d != v2 - v1 || d == 0 || std::abs(d) > kSequenceMaxDelta) {
      x += kSequenceSampleStep;
      continue;
    }
    std::size_t last = p2;
    std::int32_t lastValue = v2;
    for (std::size_t next = after(last); next < n; next = after(last)) {
      const std::int32_t v = value(next);
      if (v - lastValue != d) break;
      last = next;
      lastValue = v;
    }
    std::size_t first = p;
    std::int32_t firstValue = v0;
    while (first > 0) {
      const std::size_t prev = before(first);
      const std::int32_t v = value(prev);
      if (firstValue - v != d) break;
      first = prev;
      firstValue = v;
    }
    const std::size_t end = after(last);
    if (end - first >= kMinRunBytes) {
      out.push_back({first, end - 1, 0});
      ++found;
    }
    x = end;
  }
}

// The shortest unit that repeats to fill the q bytes from b (a divisor of q).
std::size_t shortestUnit(std::string_view t, std::size_t b, std::size_t q) {
  const char* s = t.data() + b;
  std::vector<std::size_t> large;
  auto fills = [&](std::size_t d) {
    const std::size_t head = std::min<std::size_t>(q - d, 64);
    return std::memcmp(s, s + d, head) == 0 && std::memcmp(s + head, s + d + head, q - d - head) == 0;
  };
  for (std::size_t d = 1; d * d <= q; ++d) {
    if (q % d) continue;
    if (fills(d)) return d;
    if (d * d != q) large.push_back(q / d);
  }
  for (auto it = large.rbegin(); it != large.rend(); ++it)
    if (*it < q && fills(*it)) return *it;
  return q;
}

// One gear value for each byte: a hash that shifts one bit on with every byte holds the last 32.
constexpr std::array<std::uint32_t, 256> kGear = [] {
  std::array<std::uint32_t, 256> gear{};
  std::uint64_t x = 0;
  for (auto& v : gear) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    v = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  return gear;
}();

// Stretches that repeat a unit longer than kMaxRunUnit bytes at least twice. The first copy of such
// a stretch holds a whole block of kLongBlock bytes at a multiple of kLongGridStep, and the second
// copy repeats it a unit later. So each of those blocks is remembered by its hash, and the block at
// every position is looked up among the remembered ones before it (the most recent first): an equal
// one at distance q is taken when the bytes q apart agree for at least q bytes around it. A unit
// that is mostly a run of a short unit has few blocks of its own; the starts and ends of the short
// runs are paired too (the given runs and the periodic stretches met on the way), those of two runs
// of the same unit q apart giving q to try. Blocks inside the given runs are skipped, and so is a
// periodic stretch once a block in it is met. In valid UTF-8 a run starts on a character.
//
// The work is bounded by the text's length: the bytes compared for candidates and the slots the
// table's walks go past by a few times it,
// and the lookups that find remembered blocks with the block's hash by one for every
// kLongGridStep bytes (and kMinLongLookups more); the scan ends when either is spent. Only a text
// full of blocks met again far off that are no run spends them, and such a text is far past the
// top score's threshold whatever the scan finds in it: a text below it is covered by a few runs,
// whose second copies are found from the first blocks looked up in them.
constexpr std::size_t kLongBlock = 32;
constexpr std::size_t kLongGridStep = 64;
static_assert(kLongGridStep + kLongBlock <= kMaxRunUnit + 1, "a first copy holds a whole remembered block");
// Lookups that any text may make, however short.
constexpr std::size_t kMinLongLookups = 1024;
// A run of a unit longer than kMaxRunUnit through two equal blocks agrees for more than kMaxRunUnit
// bytes around them, so for at least kLongReach bytes on one side of the blocks.
constexpr std::size_t kLongReach = (kMaxRunUnit - kLongBlock) / 2 + 1;
static_assert(2 * (kLongReach - 1) + kLongBlock >= kMaxRunUnit);

// The multiplier whose product with a block's hash picks the block's slot in the long-unit scan's
// table: odd, drawn once a process. The hash is a fixed function of the text, so with a fixed
// multiplier anyone could compute a text whose blocks all ask for one slot, and the table's walks
// would grow with the square of the text's length; a multiplier no text knows spreads the blocks
// of any text as it spreads random ones. Where a block lands changes only how long its walk is.
std::uint32_t slotMultiplier() {
  static const std::uint32_t multiplier = [] {
    std::random_device random;
    return static_cast<std::uint32_t>(random()) | 1u;
  }();
  return multiplier;
}

void longRuns(std::string_view t, bool utf8, const std::vector<Plan::Run>& shortRuns, std::vector<Plan::Run>& out,
              std::size_t& probeSteps) {
  const std::size_t n = t.size();
  if (n < 2 * (kMaxRunUnit + 1) || n > std::numeric_limits<std::uint32_t>::max()) return;
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  std::size_t work = 4 * n;
  std::size_t lookups = n / kLongGridStep + kMinLongLookups;
  constexpr std::size_t kMaxPeriodic = 64;
  std::vector<Plan::Run> periodic;
  for (const auto& r : shortRuns)
    if (r.unit) periodic.push_back(r);
  const std::size_t given = periodic.size();

  // The run of period q through a and a + q, reported when it holds two units: its end, else 0.
  auto tryUnit = [&](std::size_t a, std::size_t q) -> std::size_t {
    const std::size_t f = agreeForward(t, a, a + q), back = agreeBackward(t, a, a + q);
    work -= std::min(work, f + back);
    if (f + back < q) return 0;
    std::size_t b = a - back;
    const std::size_t end = a + q + f;
    if (utf8)
      while (b < end && isContinuation(t[b])) ++b;
    const std::size_t count = (end - b) / q;
    if (count < 2) return 0;
    out.push_back({b, b + count * q - 1, shortestUnit(t, b, q)});
    return b + count * q;
  };

  // The remembered blocks: for each hash, the last four positions where a block with it was
  // remembered (the most recent first), each with a fingerprint of the bytes on either side of it
  // (kLongReach bytes before, and after): a run through two equal blocks agrees on one of them.
  struct alignas(64) Bucket {
    std::uint32_t pos[4];
    std::uint32_t before[4], after[4];
    std::uint32_t count;
  };
  struct Slot {
    std::uint32_t hash;
    std::int32_t bucket;  // -1: empty
  };
  std::vector<Bucket> buckets;
  std::size_t slotCount = 64;
  while (slotCount < 2 * (n / kLongGridStep + 1)) slotCount *= 2;
  const int slotBits = std::countr_zero(slotCount);
  std::vector<Slot> slots;
  // In front of the slots, a filter of one bit for each block, chosen by the hash's top bits (64
  // bits a slot, at least 128 for each block): one test a byte, which the scan below does at
  // every position.
  const int filterBits = std::min(slotBits + 6, 32);
  std::vector<std::uint64_t> filterWords;
  std::uint64_t* filter = nullptr;
  // Made when the first block outside the given runs is met (a text of runs needs none).
  auto makeTables = [&] {
    if (filter) return;
    buckets.reserve(n / kLongGridStep + 1);
    slots.assign(slotCount, Slot{0, -1});
    filterWords.assign(std::size_t{1} << (filterBits - 6), 0);
    filter = filterWords.data();
  };
  // The hash's low bits hold only its last bytes; its top bit holds all of them.
  const int filterShift = 32 - filterBits;
  auto passes = [&](std::uint32_t h) {
    const std::uint32_t bit = h >> filterShift;
    return (filter[bit >> 6] >> (bit & 63) & 1) != 0;
  };
  // A walk past other hashes' slots is charged to the scan's work, so that even a crowded table
  // cannot make it cost more than the text's length.
  const std::uint32_t multiplier = slotMultiplier();
  auto slotOf = [&](std::uint32_t h) {
    std::size_t k = (h * multiplier) >> (32 - slotBits);
    while (slots[k].bucket >= 0 && slots[k].hash != h) {
      k = (k + 1) & (slotCount - 1);
      ++probeSteps;
      work -= work > 0;
    }
    return k;
  };
  // The kLongReach bytes that end at p and those that begin at p + kLongBlock, each side told by
  // its first and last eight bytes folded into 32 bits (0 where the side leaves the text).
  auto fold = [&](std::size_t a, std::size_t b) {
    std::uint64_t x, z;
    std::memcpy(&x, s + a, 8);
    std::memcpy(&z, s + b, 8);
    return static_cast<std::uint32_t>(((x * 0x9e3779b97f4a7c15ull) ^ (z * 0xc2b2ae3d27d4eb4full)) >> 32);
  };
  auto beforeAt = [&](std::size_t p) { return p >= kLongReach ? fold(p - kLongReach, p - 8) : 0u; };
  auto afterAt = [&](std::size_t p) {
    const std::size_t from = p + kLongBlock, to = from + kLongReach;
    return to <= n ? fold(from, to - 8) : 0u;
  };

  // The hashes of the blocks at the last positions the scan went through one by one (at p, in
  // recent[p % 256]), from hashedFrom on: an equal block has an equal hash.
  std::array<std::uint32_t, 256 + 4> recent;
  static_assert(2 * kMaxRunUnit <= 256);
  std::size_t hashedFrom = 0;
  auto remember = [&](std::size_t p, std::uint32_t hash) {
    recent[p & 255] = hash;
    if ((p & 255) < 4) recent[256 + (p & 255)] = hash;
  };
  // The smallest distance of up to kMaxRunUnit bytes back at which the block at y is met, or 0
  // (h: the hash of the block at y).
  auto localPeriod = [&](std::size_t at, std::uint32_t h) -> std::size_t {
    const std::size_t top = std::min(kMaxRunUnit, at);
    std::size_t d = 1;
#if defined(__SSE2__)
    if (at - top >= hashedFrom) {
      // Every block back to at - top was hashed: only those with its hash can be the one.
      // Sixteen distances at a time, from the nearest on; recent[p % 256] to recent[p % 256 + 3]
      // hold positions p to p + 3 (four more slots past the end repeat the first four).
      const __m128i want = _mm_set1_epi32(static_cast<int>(h));
      for (; d + 15 <= top; d += 16) {
        const std::size_t from = at - d - 15;  // the positions at distances d + 15 down to d
        __m128i any = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
          const auto* p = reinterpret_cast<const __m128i*>(recent.data() + ((from + 4 * k) & 255));
          any = _mm_or_si128(any, _mm_cmpeq_epi32(_mm_loadu_si128(p), want));
        }
        if (_mm_movemask_epi8(any) == 0) continue;
        for (std::size_t dist = d; dist <= d + 15; ++dist)
          if (recent[(at - dist) & 255] == h && std::memcmp(s + at - dist, s + at, kLongBlock) == 0) return dist;
      }
      for (; d <= top; ++d)
        if (recent[(at - d) & 255] == h && std::memcmp(s + at - d, s + at, kLongBlock) == 0) return d;
      return 0;
    }
#endif
#if defined(__SSE2__)
    // Sixteen distances at a time: the positions whose first eight bytes are the block's, from
    // the nearest on (in a text of few letters a byte at a time lets many through).
    for (; d + 15 <= top; d += 16) {
      const unsigned char* base = s + at - d - 15;  // the positions at distances d + 15 down to d
      __m128i eq = _mm_set1_epi8(-1);
      for (int k = 0; k < 8; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k));
        eq = _mm_and_si128(eq, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s[at + k]))));
      }
      for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask != 0;) {
        const int i = 31 - std::countl_zero(mask);  // the highest position: the smallest distance
        mask &= ~(1u << i);
        const std::size_t dist = d + 15 - static_cast<std::size_t>(i);
        if (std::memcmp(s + at - dist + 8, s + at + 8, kLongBlock - 8) == 0) return dist;
      }
    }
#endif
    std::uint64_t head, other;
    std::memcpy(&head, s + at, 8);
    for (; d <= top; ++d) {
      std::memcpy(&other, s + at - d, 8);
      if (other == head && std::memcmp(s + at - d + 8, s + at + 8, kLongBlock - 8) == 0) return d;
    }
    return 0;
  };
  const std::size_t last = n - kLongBlock;  // the start of the last block
  std::size_t run = 0;  // the next given run that a block may lie in
  std::uint32_t h = 0;  // the hash of the block at y, when warm
  bool warm = false;
  std::size_t y = 0;
  while (y <= last && work > 0 && out.size() < kMaxRuns) {
    while (run < given && periodic[run].j + 1 < y + kLongBlock) ++run;
    if (run < given && periodic[run].i <= y) {
      y = periodic[run].j + 2 - kLongBlock;
      warm = false;
      continue;
    }
    if (!warm) {
      makeTables();
      h = 0;
      for (std::size_t k = 0; k < kLongBlock; ++k) h = (h << 1) + kGear[s[y + k]];
      warm = true;
      remember(y, h);
      hashedFrom = y;
    }
    const std::int32_t found = passes(h) ? slots[slotOf(h)].bucket : -1;
    if (found >= 0) {
      if (lookups == 0) break;
      --lookups;
      std::size_t period = 0;  // a short period of the bytes here, when found
      bool tried = false;
      std::size_t reported = 0;
      const Bucket& bucket = buckets[static_cast<std::size_t>(found)];
      // A run needs the bytes on one side of the two blocks to agree: where neither side's
      // fingerprint is the same, the blocks are not compared.
      const std::uint32_t before = beforeAt(y), after = afterAt(y);
      const bool afterFits = y + kLongBlock + kLongReach <= n;
      for (std::uint32_t k = 0; k < bucket.count && !reported; ++k) {
        const std::size_t g = bucket.pos[k], q = y - g;
        if (q <= kMaxRunUnit) {
          if (std::memcmp(s + g, s + y, kLongBlock) != 0) continue;
          period = q;
          break;
        }
        tried = true;
        const bool beforeMay = g >= kLongReach && bucket.before[k] == before;
        const bool afterMay = afterFits && bucket.after[k] == after;
        if ((beforeMay || afterMay) && std::memcmp(s + g, s + y, kLongBlock) == 0) reported = tryUnit(g, q);
      }
      if (reported) {
        y = std::max(reported, y + 1);
        warm = false;
        continue;
      }
      // A block met again far off but not a unit apart may lie in a periodic stretch.
      if (tried && !period) period = localPeriod(y, h);
      if (period) {
        const std::size_t f = agreeForward(t, y - period, y), back = agreeBackward(t, y - period, y);
        work -= std::min(work, f + back);
        const std::size_t b = y - period - back, end = y + f;
        if (periodic.size() < kMaxPeriodic && end - b >= kMinRunBytes)
          periodic.push_back({b, end - 1, shortestUnit(t, b, period)});
        // On past the stretch (at least a byte, as the blocks there agree), rolling the hash on
        // when that is shorter than hashing the block there afresh; a stretch that reaches the
        // end of the text leaves no block to hash.
        const std::size_t next = end - kLongBlock + 1;
        if (next > last) {
          y = next;
        } else if (next - y < kLongBlock) {
          while (y < next) {
            h = (h << 1) + kGear[s[++y + kLongBlock - 1]];
            remember(y, h);
          }
        } else {
          y = next;
          warm = false;
        }
        continue;
      }
    }
    if (y % kLongGridStep == 0) {
      const std::size_t slot = slotOf(h);
      if (slots[slot].bucket < 0) {
        slots[slot] = {h, static_cast<std::int32_t>(buckets.size())};
        buckets.emplace_back();
      }
      Bucket& bucket = buckets[static_cast<std::size_t>(slots[slot].bucket)];
      for (std::uint32_t k = std::min<std::uint32_t>(bucket.count, 3); k > 0; --k) {
        bucket.pos[k] = bucket.pos[k - 1];
        bucket.before[k] = bucket.before[k - 1];
        bucket.after[k] = bucket.after[k - 1];
      }
      bucket.pos[0] = static_cast<std::uint32_t>(y);
      bucket.before[0] = beforeAt(y);
      bucket.after[0] = afterAt(y);
      bucket.count = std::min<std::uint32_t>(bucket.count + 1, 4);
      const std::uint32_t bit = h >> filterShift;
      filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    // On to the next block that the filter lets through, the next remembered one, or the next run.
    const std::size_t stop = std::min({last + 1, (y / kLongGridStep + 1) * kLongGridStep,
                                       run < given ? std::max(periodic[run].i, y + 1) : last + 1});
    for (++y; y < stop; ++y) {
      h = (h << 1) + kGear[s[y + kLongBlock - 1]];
      remember(y, h);
      if (passes(h)) break;
    }
    if (y == stop && y <= last) {
      h = (h << 1) + kGear[s[y + kLongBlock - 1]];
      remember(y, h);
    }
  }

  // Runs of one unit apart by more than kMaxRunUnit bytes, start to start and end to end.
  auto covered = [&](std::size_t p) {
    return std::any_of(out.begin(), out.end(), [&](const Plan::Run& r) { return r.i <= p && p <= r.j; });
  };
  std::sort(periodic.begin(), periodic.end(), [](const Plan::Run& a, const Plan::Run& b) { return a.i < b.i; });
  for (std::size_t x = 0; x < periodic.size(); ++x) {
    for (std::size_t z = x + 1; z < periodic.size() && work > 0 && out.size() < kMaxRuns; ++z) {
      const Plan::Run &a = periodic[x], &b = periodic[z];
      if (a.unit != b.unit) continue;
      if (b.j <= a.j) continue;
      for (auto [p, q] : {std::pair{a.i, b.i - a.i}, std::pair{a.j, b.j - a.j}}) {
        if (q > kMaxRunUnit && p + q < n && !covered(p)) tryUnit(p, q);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Plan::Run& a, const Plan::Run& b) {
    return a.i != b.i ? a.i < b.i : a.j > b.j;
  });
  // A run inside another one found before it adds nothing.
  std::vector<Plan::Run> kept;
  for (const auto& r : out)
    if (kept.empty() || r.j > kept.back().j) kept.push_back(r);
  out = std::move(kept);
}

std::vector<Match> spanMatches(const Context& ctx, std::string_view password, const Plan& plan) {
  std::vector<Match> out;
  for (const auto& span : plan.spans) {
    if (span.end <= span.begin) continue;
    auto matches = omnimatch(ctx, password.substr(span.begin, span.end - span.begin));
    for (auto& m : matches) {
      m.i += span.begin;
      m.j += span.begin;
    }
    append(out, std::move(matches));
  }
  return out;
}

SequenceResult analyseLongBase(const Context& ctx, std::string_view base, std::size_t& budget);

// The plan's runs as matches; budget: the bytes that the matchers may still look at in the bases
// of units longer than kMaxRunUnit bytes (shorter ones were counted when the plan was made).
std::vector<Match> runMatches(const Context& ctx, std::string_view password, const Plan& plan, std::size_t& budget) {
  struct Base {
    std::string_view text;
    SequenceResult analysis;
  };
  std::vector<Base> bases;
  std::vector<Match> out;
  const bool utf8 = plan.utf8;
  for (const auto& run : plan.runs) {
    if (run.unit == 0) {
      std::size_t p = run.i;
      std::int32_t first, second;
      if (utf8) {
        first = static_cast<std::int32_t>(decodeAt(password, p));
        second = static_cast<std::int32_t>(decodeAt(password, p));
      } else {
        first = static_cast<unsigned char>(password[p]);
        second = static_cast<unsigned char>(password[p + 1]);
      }
      out.push_back(sequenceAt(password, run.i, run.j, second - first));
      continue;
    }
    const std::string_view base = password.substr(run.i, run.unit);
    auto known = std::find_if(bases.begin(), bases.end(), [&](const Base& b) { return b.text == base; });
    if (known == bases.end()) {
      bases.push_back({base, run.unit <= kMaxRunUnit ? MostGuessableMatchSequence(base, omnimatch(ctx, base))
                                                     : analyseLongBase(ctx, base, budget)});
      known = bases.end() - 1;
    }
    Match m;
    m.pattern = Pattern::Repeat;
    m.i = run.i;
    m.j = run.j;
    m.token = std::string(password.substr(run.i, run.j - run.i + 1));
    m.base_token = std::string(base);
    m.base_guesses = known->analysis.guesses;
    m.base_matches = known->analysis.sequence;
    m.repeat_count = m.token.size() / run.unit;
    out.push_back(std::move(m));
  }
  return out;
}

struct Planned {
  Plan plan;
  std::size_t unitBytes = 0;  // of the distinct units of up to kMaxRunUnit bytes among the runs
  std::size_t spanBytes = 0;
};

// The plan of a text with spans of up to spanBudget bytes in all and distinct units of up to
// kMaxRunUnit bytes of up to unitBudget bytes in all; shared: the spans get only what the units
// leave of unitBudget. The distinct longer units take up to half of the text (their bases are
// planned in turn).
Planned planText(std::string_view password, std::size_t spanBudget, std::size_t unitBudget, bool shared) {
  Planned planned;
  Plan& plan = planned.plan;
  const std::size_t n = password.size();
  const bool utf8 = plan.utf8 = IsUTF8(password);
  if (n <= spanBudget) {
    plan.spans.push_back({0, n});
    planned.spanBytes = n;
    return planned;
  }
  std::vector<Plan::Run> candidates;
  periodicRuns(password, utf8, candidates);
  std::sort(candidates.begin(), candidates.end(), [](const Plan::Run& a, const Plan::Run& b) { return a.i < b.i; });
  std::vector<Plan::Run> sequences;
  sequenceRuns(password, utf8, candidates, sequences);
  std::vector<Plan::Run> longer;
  longRuns(password, utf8, candidates, longer, plan.probe_steps);
  candidates.insert(candidates.end(), sequences.begin(), sequences.end());
  candidates.insert(candidates.end(), longer.begin(), longer.end());
  std::stable_sort(candidates.begin(), candidates.end(), [](const Plan::Run& a, const Plan::Run& b) {
    return a.i != b.i ? a.i < b.i : a.j < b.j;
  });
  // The runs in text order, as long as their distinct units fit.
  std::vector<std::string_view> units;
  std::size_t unitBytes = 0, longBytes = 0;
  for (const auto& run : candidates) {
    if (plan.runs.size() == kMaxRuns) break;
    if (run.unit) {
      const std::string_view unit = password.substr(run.i, run.unit);
      if (std::find(units.begin(), units.end(), unit) == units.end()) {
        std::size_t& bytes = run.unit <= kMaxRunUnit ? unitBytes : longBytes;
        if (bytes + run.unit > (run.unit <= kMaxRunUnit ? unitBudget : n / 2)) continue;
        units.push_back(unit);
        bytes += run.unit;
      }
    }
    plan.runs.push_back(run);
  }
  planned.unitBytes = unitBytes;
  // What the runs leave, reaching kSpanMargin bytes into each run beside it, on whole characters.
  std::vector<Plan::Span> pieces;
  auto gap = [&](std::size_t a, std::size_t b) {
    if (a >= b) return;
    a = a > kSpanMargin ? a - kSpanMargin : 0;
    b = std::min(n, b + kSpanMargin);
    while (a > 0 && isContinuation(password[a])) --a;
    while (b < n && isContinuation(password[b])) ++b;
    if (!pieces.empty() && a <= pieces.back().end) {
      pieces.back().end = std::max(pieces.back().end, b);
    } else {
      pieces.push_back({a, b});
    }
  };
  std::size_t covered = 0;
  for (const auto& run : plan.runs) {
    gap(covered, run.i);
    covered = std::max(covered, run.j + 1);
  }
  gap(covered, n);
  std::size_t budget = shared ? std::min(spanBudget, unitBudget - unitBytes) : spanBudget;
  for (const auto& piece : pieces) {
    if (budget == 0) break;
    std::size_t end = piece.begin + std::min(piece.end - piece.begin, budget);
    if (end < piece.end) {
      const std::size_t cut = end;
      while (end > piece.begin && isContinuation(password[end])) --end;
      if (end == piece.begin) end = cut;  // not UTF-8 at all: cut anywhere
    }
    plan.spans.push_back({piece.begin, end});
    budget -= end - piece.begin;
    planned.spanBytes += end - piece.begin;
  }
  return planned;
}

// A base longer than kMaxRunUnit bytes, planned as a text of its own within the budget.
SequenceResult analyseLongBase(const Context& ctx, std::string_view base, std::size_t& budget) {
  const Planned planned = planText(base, budget, budget, true);
  budget -= planned.unitBytes + planned.spanBytes;
  auto matches = spanMatches(ctx, base, planned.plan);
  append(matches, runMatches(ctx, base, planned.plan, budget));
  sortMatches(matches);
  return MostGuessableMatchSequence(base, std::move(matches));
}

// What the bases of the longer units of a plan made by PlanText may look at: what the shorter
// ones leave of kMaxRunUnit bytes.
std::size_t longBaseBudget(std::string_view password, const Plan& plan) {
  std::vector<std::string_view> units;
  std::size_t bytes = 0;
  for (const auto& run : plan.runs) {
    if (run.unit == 0 || run.unit > kMaxRunUnit) continue;
    const std::string_view unit = password.substr(run.i, run.unit);
    if (std::find(units.begin(), units.end(), unit) != units.end()) continue;
    units.push_back(unit);
    bytes += run.unit;
  }
  return kMaxRunUnit - std::min(bytes, kMaxRunUnit);
}

}  // namespace

std::size_t AnalysedLength(std::string_view password) {
  if (password.size() <= kMaxAnalysedBytes) return password.size();
  std::size_t cut = kMaxAnalysedBytes;
  while (cut > 0 && isContinuation(password[cut])) --cut;
  return cut > 0 ? cut : kMaxAnalysedBytes;  // not UTF-8 at all: cut anywhere
}

bool IsUTF8(std::string_view text) {
  std::size_t p = 0, count = 0;
  return countCharacters(text, p, text.size(), count);
}

std::size_t Characters(std::string_view text) {
  std::size_t p = 0, count = 0;
  return countCharacters(text, p, text.size(), count) ? count : text.size();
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

std::uint32_t LongBlockHash(std::string_view block) {
  std::uint32_t h = 0;
  for (std::size_t k = 0; k < kLongBlock && k < block.size(); ++k) h = (h << 1) + kGear[static_cast<unsigned char>(block[k])];
  return h;
}

Plan PlanText(std::string_view password) { return planText(password, kMaxAnalysedBytes, kMaxRunUnit, false).plan; }

std::vector<Match> MatchSpans(std::string_view password, const std::vector<std::string>& user_inputs,
                              const Plan& plan) {
  UserDictionary user(user_inputs);
  Context ctx{user};
  return spanMatches(ctx, password, plan);
}

std::vector<Match> MatchRuns(std::string_view password, const std::vector<std::string>& user_inputs,
                             const Plan& plan) {
  UserDictionary user(user_inputs);
  Context ctx{user};
  std::size_t budget = longBaseBudget(password, plan);
  return runMatches(ctx, password, plan, budget);
}

std::vector<Match> Omnimatch(std::string_view password, const std::vector<std::string>& user_inputs) {
  UserDictionary user(user_inputs);
  Context ctx{user};
  const Plan plan = PlanText(password);
  auto matches = spanMatches(ctx, password, plan);
  std::size_t budget = longBaseBudget(password, plan);
  append(matches, runMatches(ctx, password, plan, budget));
  sortMatches(matches);
  return matches;
}

SequenceResult MostGuessableMatchSequence(std::string_view password, std::vector<Match> matches,
                                          bool exclude_additive) {
  const std::size_t n = password.size();
  SequenceResult result;
  if (n == 0) return result;
  // Taken to be UTF-8 until the walk below finds otherwise.
  bool utf8 = true;
  auto boundary = [&](std::size_t p) { return p >= n || !utf8 || !isContinuation(password[p]); };

  // The search keeps its table only where a sequence can end and be continued: at the end of a
  // match, just before the start of one, and at the end of the text. Between them lies brute
  // force, which can only follow a match or start the text; so the result is the one of a table
  // over every position, and a long text with few matches costs little.
  std::vector<std::size_t> usable;
  std::vector<std::size_t> keys;
  auto collect = [&] {
    usable.clear();
    keys.clear();
    for (std::size_t k = 0; k < matches.size(); ++k) {
      const Match& m = matches[k];
      if (m.i > m.j || m.j >= n || !boundary(m.i) || !boundary(m.j + 1)) continue;
      usable.push_back(k);
      keys.push_back(m.j);
      if (m.i > 0) keys.push_back(m.i - 1);
    }
    keys.push_back(n - 1);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  };
  collect();
  // chars[x]: the characters of the text up to keys[x], included (one walk, which also checks that
  // the text is UTF-8; if it is not, bytes count).
  std::vector<std::size_t> chars(keys.size());
  {
    std::size_t count = 0, p = 0;
    for (std::size_t x = 0; x < keys.size() && utf8; ++x) {
      utf8 = countCharacters(password, p, keys[x] + 1, count);
      chars[x] = count;
    }
    if (!utf8) {
      collect();
      chars.resize(keys.size());
      for (std::size_t x = 0; x < keys.size(); ++x) chars[x] = keys[x] + 1;
    }
  }
  const std::size_t K = keys.size();
  auto at = [&](std::size_t pos) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), pos) - keys.begin());
  };
  const std::size_t total = chars[K - 1];

  // A candidate for the last match of a sequence: one of the given matches, or brute force over
  // [i, j] (made only when it is chosen). prev: the key of position i - 1 (when i > 0).
  struct Candidate {
    std::int64_t index;  // into matches, or -1 for brute force
    std::size_t i, j;
    std::size_t prev;
    double guesses;
    bool brute() const { return index < 0; }
  };
  struct Slot {
    bool present = false;
    Candidate m{};
    double pi = 0, g = 0;
  };
  std::vector<std::vector<std::size_t>> byEnd(K);
  std::vector<std::size_t> before(matches.size(), 0);
  std::vector<char> endsMatch(K, 0);
  for (std::size_t k : usable) {
    Match& m = matches[k];
    estimateGuesses(m, total, utf8);
    const std::size_t x = at(m.j);
    byEnd[x].push_back(k);
    endsMatch[x] = 1;
    if (m.i > 0) before[k] = at(m.i - 1);
  }
  for (auto& list : byEnd)
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return matches[a].i < matches[b].i; });

  std::vector<std::vector<Slot>> optimal(K);
  // lengths[x]: the lengths l with a sequence at x, ascending.
  std::vector<std::vector<std::size_t>> lengths(K);
  // least[x][l]: the fewest guesses among the sequences of length l or less at x.
  std::vector<std::vector<double>> least(K);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // Keeps m as the last match of the best sequence of length l at x so far.
  auto store = [&](const Candidate& m, std::size_t l, std::size_t x, double pi, double g) {
    auto& row = optimal[x];
    auto& low = least[x];
    if (row.size() <= l) {
      row.resize(l + 1);
      low.resize(l + 1, low.empty() ? kNone : low.back());
    }
    if (!row[l].present) lengths[x].insert(std::upper_bound(lengths[x].begin(), lengths[x].end(), l), l);
    row[l] = Slot{true, m, pi, g};
    // Only row[l] changed: past l, once a value comes out as it was, so do all after it.
    for (std::size_t y = l; y < low.size(); ++y) {
      const double v = std::min(y > 0 ? low[y - 1] : kNone, row[y].present ? row[y].g : kNone);
      if (y > l && v == low[y]) break;
      low[y] = v;
    }
  };
  // Offers m as the last match of a sequence of length l at x; prevPi: the product of the guesses
  // of the sequence of length l - 1 that it follows (when l > 1). Most offers lose at once, so
  // this test is kept apart from the storing.
  auto update = [&](const Candidate& m, std::size_t l, std::size_t x, double prevPi = 1) {
    double pi = m.guesses;
    if (l > 1) pi *= prevPi;
    double g = factorial(l) * pi;
    if (!exclude_additive) g += tablePow(data::kPow10000, kMinGuessesBeforeGrowingSequence, l - 1);
    // A sequence as short or shorter that needs no more guesses wins.
    const auto& low = least[x];
    if (!low.empty() && low[std::min(l, low.size() - 1)] <= g) return;
    store(m, l, x, pi, g);
  };
  // Whether a sequence of length l at x is sure to lose, whatever its guesses: the additive term
  // alone is no fewer than those of one as short or shorter. As l grows the term grows and those
  // guesses shrink, and they only shrink as sequences are added: so are all longer ones.
  auto hopeless = [&](std::size_t l, std::size_t x) {
    const auto& low = least[x];
    return !exclude_additive && !low.empty() &&
           low[std::min(l, low.size() - 1)] <=
               tablePow(data::kPow10000, kMinGuessesBeforeGrowingSequence, l - 1);
  };
  // Brute force from just after key `from` (or from the start) to key x.
  constexpr std::size_t kStart = std::numeric_limits<std::size_t>::max();
  auto brute = [&](std::size_t from, std::size_t x) {
    const std::size_t i = from == kStart ? 0 : keys[from] + 1;
    const std::size_t len = chars[x] - (from == kStart ? 0 : chars[from]);
    double guesses = bruteforceGuesses(len);
    if (len < total) guesses = std::max(guesses, len == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar);
    return Candidate{-1, i, keys[x], from, guesses};
  };

  // The keys before x where a sequence ends in a match (which brute force can follow), ascending,
  // and for each key those sequences' lengths, ascending (a key's table is complete once the loop
  // is past it).
  std::vector<std::size_t> ends;
  struct Ended {
    std::size_t l;
    double pi;  // of the sequence
  };
  std::vector<std::vector<Ended>> matchEnded(K);
  for (std::size_t x = 0; x < K; ++x) {
    for (std::size_t idx : byEnd[x]) {
      const Match& mm = matches[idx];
      Candidate c{static_cast<std::int64_t>(idx), mm.i, mm.j, before[idx], mm.guesses};
      if (mm.i > 0) {
        for (std::size_t l : lengths[c.prev]) {
          if (hopeless(l + 1, x)) break;
          update(c, l + 1, x, optimal[c.prev][l].pi);
        }
      } else {
        update(c, 1, x);
      }
    }
    update(brute(kStart, x), 1, x);
    for (std::size_t e : ends) {
      const Candidate c = brute(e, x);
      for (const auto [l, pi] : matchEnded[e]) {
        if (hopeless(l + 1, x)) break;
        update(c, l + 1, x, pi);
      }
    }
    if (endsMatch[x]) {
      for (std::size_t l : lengths[x])
        if (!optimal[x][l].m.brute()) matchEnded[x].push_back({l, optimal[x][l].pi});
      if (!matchEnded[x].empty()) ends.push_back(x);
    }
  }

  // Unwind from the end.
  std::size_t x = K - 1;
  std::size_t best = 0;
  double g = std::numeric_limits<double>::infinity();
  for (std::size_t l = 1; l < optimal[x].size(); ++l) {
    if (optimal[x][l].present && optimal[x][l].g < g) {
      best = l;
      g = optimal[x][l].g;
    }
  }
  std::vector<Candidate> chosen;
  std::size_t l = best;
  while (l > 0 && l < optimal[x].size() && optimal[x][l].present) {
    const Candidate& c = optimal[x][l].m;
    chosen.push_back(c);
    if (c.i == 0) break;
    x = c.prev;
    --l;
  }
  std::reverse(chosen.begin(), chosen.end());
  result.guesses = best ? optimal[K - 1][best].g : 1;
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
