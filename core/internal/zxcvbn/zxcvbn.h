// Password-strength estimation after the published zxcvbn algorithm (4.4.2): dictionary matches
// with reversed and l33t variants, keyboard patterns, repeats, sequences, years and dates, and the
// search for the most guessable sequence of matches. Positions are byte offsets, a match's end
// included. Where guesses grow with the length of a text (brute force, sequences, the smallest
// guesses of a short match) UTF-8 text counts its characters (code points), as the published
// algorithm counts the characters of a JavaScript string; text that is not valid UTF-8 counts bytes.
// Sequences of valid UTF-8 text are found over code points, and a match that would begin or end
// inside a character is never chosen.
//
// The work is bounded whatever the length of the text. A text of up to kMaxAnalysedBytes bytes
// gets all matchers. In a longer one, only long runs are looked for everywhere: stretches that
// repeat one unit, and sequences (see PlanText); the matchers get the rest, near the runs, up to
// kMaxAnalysedBytes bytes in all, and what lies past that counts as brute force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin::zxcvbn {

// Dates and years are scored by their distance from this year; fixed, so that the same text
// always gets the same estimate.
inline constexpr int kReferenceYear = 2026;
inline constexpr std::size_t kMaxAnalysedBytes = 256;
// The longest repeating unit that the short-unit run scan of a long text finds; longer units are
// found by a scan of their own. The matchers look at the bases of the runs too, at most this many
// bytes in all (a longer base is planned as a text of its own within what is left).
inline constexpr std::size_t kMaxRunUnit = 128;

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

// How a text is examined: the spans that the matchers look at ([begin, end), whole characters)
// and the long runs. A text of up to kMaxAnalysedBytes bytes is one span and has no runs. In a
// longer one, a run is a stretch of at least 32 bytes that repeats a unit at least twice (unit > 0,
// the shortest unit that fills it; the stretch holds whole units), or a sequence (unit 0) of at
// least 32 bytes; the first 16 count, as far as their distinct units of up to kMaxRunUnit bytes fit
// kMaxRunUnit bytes and their longer ones half of the text. The spans are what the runs leave, with
// 16 bytes of each neighbouring run, in text order up to kMaxAnalysedBytes bytes in all.
struct Plan {
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  struct Run {
    std::size_t i = 0, j = 0;  // byte positions, j included
    std::size_t unit = 0;      // bytes of the repeating unit; 0 for a sequence
  };
  std::vector<Span> spans;
  std::vector<Run> runs;  // by start
  bool utf8 = true;       // the text is valid UTF-8
  // The slots that the long-unit scan's table of remembered blocks went past, in all, to reach
  // the one of a hash (a measure of its work; it does not change the plan).
  std::size_t probe_steps = 0;
};
Plan PlanText(std::string_view password);
// The hash by which the long-unit scan remembers a block of 32 bytes: a rolling hash, a fixed
// function of the block's bytes (the first 32 bytes of the text given).
std::uint32_t LongBlockHash(std::string_view block);

// The matchers' matches in the plan's spans (positions in the whole text), the user inputs forming
// the "user_inputs" dictionary (lower-cased, ranked in the given order). Sorted by start, then end;
// matches of the same span in the matchers' fixed order.
std::vector<Match> MatchSpans(std::string_view password, const std::vector<std::string>& user_inputs,
                              const Plan& plan);
// The plan's runs as "repeat" matches (base analysed as the repeat matcher does, with the user
// inputs) and "sequence" matches, by start.
std::vector<Match> MatchRuns(std::string_view password, const std::vector<std::string>& user_inputs,
                             const Plan& plan);

// Every match of the text: MatchSpans and MatchRuns of its plan, sorted by start, then end.
std::vector<Match> Omnimatch(std::string_view password, const std::vector<std::string>& user_inputs);

struct SequenceResult {
  double guesses = 1;
  std::vector<Match> sequence;  // covers the whole text; gaps are "bruteforce" matches
};
// The sequence of non-overlapping matches that minimises l! * product(guesses) + 10000^(l-1)
// (without the additive term when exclude_additive), covering the whole text, brute force in the
// gaps. Matches of the same end are considered in order of start, and in the given order among
// equal starts; in valid UTF-8 text, matches that begin or end inside a character are left out.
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

// The whole text up to kMaxAnalysedBytes, cut back so that no UTF-8 sequence is split.
std::size_t AnalysedLength(std::string_view password);

// Whether the text is valid UTF-8, and its number of characters: code points when it is, else bytes.
bool IsUTF8(std::string_view text);
std::size_t Characters(std::string_view text);

// Builds the dictionaries and keyboard graphs now rather than at the first estimate (which
// otherwise pays for them); safe to call from any thread, any number of times.
void Prepare();

// The names of the ranked dictionaries, in the estimator's order.
std::vector<std::string_view> DictionaryNames();

}  // namespace elvarin::zxcvbn
