// Password-strength estimation after the published zxcvbn algorithm (4.4.2): dictionary matches
// with reversed and l33t variants, keyboard patterns, repeats, sequences, years and dates, and the
// search for the most guessable sequence of matches. The text is treated as bytes; positions are
// byte offsets, a match's end included.
//
// The matchers look at the first kMaxAnalysedBytes bytes of a text only (the repeat matcher's
// backtracking grows with the cube of the length and the rating runs on every keystroke); the
// rest of a longer text is counted as brute force by the search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin::zxcvbn {

// Dates and years are scored by their distance from this year; fixed, so that the same text
// always gets the same estimate.
inline constexpr int kReferenceYear = 2026;
inline constexpr std::size_t kMaxAnalysedBytes = 256;

enum class Pattern { Dictionary, Spatial, Repeat, Sequence, Regex, Date, Bruteforce };
// "dictionary", "spatial", "repeat", "sequence", "regex", "date", "bruteforce".
std::string_view PatternName(Pattern pattern);

struct Match {
  Pattern pattern = Pattern::Bruteforce;
  std::size_t i = 0, j = 0;  // byte positions, j included
  std::string token;

  // dictionary
  std::string matched_word;
  double rank = 0;
  std::string_view dictionary_name;  // "passwords", "english_wikipedia", ..., "user_inputs"
  bool reversed = false;
  bool l33t = false;
  std::vector<std::pair<char, char>> sub;  // l33t character -> letter, those the token uses

  // spatial
  std::string_view graph;  // "qwerty", "dvorak", "keypad", "mac_keypad"
  int turns = 0;
  int shifted_count = 0;

  // repeat
  std::string base_token;
  double base_guesses = 0;
  std::vector<Match> base_matches;
  std::size_t repeat_count = 0;

  // sequence
  std::string_view sequence_name;  // "lower", "upper", "digits", "unicode"
  int sequence_space = 0;
  bool ascending = false;

  // regex
  std::string_view regex_name;  // "recent_year"

  // date
  std::string separator;
  int year = 0, month = 0, day = 0;

  // The match's guess estimate, set by the search (negative until then).
  double guesses = -1;

  Match() = default;
  Match(const Match&) = default;
  Match(Match&&) noexcept = default;
  Match& operator=(const Match&) = default;
  Match& operator=(Match&&) noexcept = default;
  ~Match();  // wipes the texts taken from the password
};

// Every match of the estimator's matchers in the text (its first kMaxAnalysedBytes bytes), the
// user inputs forming the "user_inputs" dictionary (lower-cased, ranked in the given order).
// Sorted by start, then end; matches of the same span in the matchers' fixed order.
std::vector<Match> Omnimatch(std::string_view password, const std::vector<std::string>& user_inputs);

struct SequenceResult {
  double guesses = 1;
  std::vector<Match> sequence;  // covers the whole text; gaps are "bruteforce" matches
};
// The sequence of non-overlapping matches that minimises l! * product(guesses) + 10000^(l-1)
// (without the additive term when exclude_additive). Matches of the same end are considered in
// order of start, and in the given order among equal starts.
SequenceResult MostGuessableMatchSequence(std::string_view password, std::vector<Match> matches,
                                          bool exclude_additive = false);

// 0 below 1,005 guesses, 1 below 1,000,005, 2 below 100,000,005, 3 below 10,000,000,005, else 4.
int GuessesToScore(double guesses);

struct Estimate {
  double guesses = 1;
  int score = 0;
  std::vector<Match> sequence;
};
// The whole estimate: Omnimatch, then the most guessable sequence.
Estimate EstimateStrength(std::string_view password, const std::vector<std::string>& user_inputs);

// How many leading bytes the matchers look at: the whole text up to kMaxAnalysedBytes, cut back
// so that no UTF-8 sequence is split.
std::size_t AnalysedLength(std::string_view password);

// Builds the dictionaries and keyboard graphs now rather than at the first estimate (which
// otherwise pays for them); safe to call from any thread, any number of times.
void Prepare();

// The names of the ranked dictionaries, in the estimator's order.
std::vector<std::string_view> DictionaryNames();

}  // namespace elvarin::zxcvbn
