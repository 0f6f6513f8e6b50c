/*
 * Judges whether a master password may be used, words the reason when it may not, and draws new
 * passphrases that pass the same test. Check is the centre: it takes the strength estimate, then
 * applies the common list, the length and the score in that order. Require turns its verdict into
 * a status, MasterStrength into what is displayed, and Suggest uses it to accept or reject a draw.
 * The estimate combines the estimator's matches with repeats and years found here. Word sets and
 * expressions are built on first use and then shared; Prepare does most of that work ahead of
 * time.
 */
#include "core/masterpw/masterpw.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "core/base/secret.h"
#include "core/generator/generator.h"
#include "core/internal/strictjson/writer.h"
#include "core/internal/zxcvbn/regex.h"

namespace elvarin::masterpw {

std::string_view CommonPasswordsText();  // embedded at build time

namespace {

// The %d is filled in by formatD with the minimum length.
constexpr std::string_view kSuggestHint = "Use at least %d characters, or press “Suggest a strong passphrase for me.”";
constexpr std::string_view kEmptyMessage = "Type a master password, or press “Suggest a strong passphrase for me.”";
constexpr std::string_view kCommonMessage =
    "This password is on a list of common passwords. Try four random words, or press “Suggest a strong passphrase "
    "for me.”";
// Begins with a space because it is appended to the sentence from WeakReason.
constexpr std::string_view kWeakTail =
    " Add another word or two that don’t go together, or press “Suggest a strong passphrase for me.”";
constexpr std::string_view kStrongHint = "Write it down and keep it somewhere safe at home.";

// Puts the arguments, already turned to text, in place of %d and %s from left to right: "%d %s"
// with "5" and "characters" gives "5 characters". The two letters mean the same here, inserted
// text is not searched again, and a placeholder without an argument left is copied as it stands.
std::string formatD(std::string_view format, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if ((format[i] == '%') && i + 1 < format.size() && (format[i + 1] == 'd' || format[i + 1] == 's') &&
        it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Built by the first caller and shared from then on; C++ makes the setup of a local static wait
// for one thread. Entries are kept in the case they are listed in, while IsCommon looks up
// lower-cased text, so the list needs lower-case entries.
const std::unordered_set<std::string>& commonPasswords() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    std::string_view text = CommonPasswordsText();
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      // An empty entry would make a password of nothing but white space count as common, since it
      // trims to the empty string.
      if (!line.empty()) s.emplace(line);
      // The last line may lack a line break. Without this exit, npos + 1 would wrap to 0, nothing
      // would be removed and the loop would not end.
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return s;
  }();
  return set;
}

const std::unordered_set<std::string>& passphraseWords() {
  static const std::unordered_set<std::string> set(generator::WordList().begin(), generator::WordList().end());
  return set;
}

// The longest entry of a set, in bytes.
std::size_t longest(const std::unordered_set<std::string>& set) {
  std::size_t n = 0;
  for (const auto& s : set) n = std::max(n, s.size());
  return n;
}

// Normalising to NFC turns at most four code points into one (a letter and its marks: no canonical
// decomposition is longer), and never drops one; so a text with more than this many code points
// per character of a limit has more than the limit after normalising too.
constexpr std::size_t kNFCShrink = 4;

// Overwrites the whole capacity and not just the current length, then leaves the string empty, so
// a caller must be done with the text. The capacity counts 16-bit units, hence the multiplication
// for the size in bytes.
void wipe(icu::UnicodeString& s) {
  int32_t cap = s.getCapacity();
  char16_t* buf = s.getBuffer(cap);
  if (buf) {
    SecureZero(buf, static_cast<std::size_t>(s.getCapacity()) * sizeof(char16_t));
    s.releaseBuffer(0);
  }
}

// Converts the text to UTF-16 and normalises it. If the normaliser is not available or fails, the
// result is the text as converted, without normalising. The caller has to wipe what it gets.
icu::UnicodeString nfcUnicode(std::string_view text) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return in;
  icu::UnicodeString out = nfc->normalize(in, status);
  // The unnormalised copy holds the password too. It is empty after this, which is why a failure
  // below converts the text once more.
  wipe(in);
  if (U_FAILURE(status)) return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return out;
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The password in NFC, lower-cased code point by code point.
std::string lowerNFC(std::string_view password) {
  icu::UnicodeString u = nfcUnicode(password);
  std::string out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Steps by the length of the original code point, before c is replaced, because the lower-case
    // form may take a different number of units.
    i += U16_LENGTH(c);
    c = u_tolower(c);
    // Four bytes is the longest UTF-8 form of a code point; the append macro does no bounds check
    // of its own.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<std::size_t>(n));
  }
  wipe(u);
  return out;
}

// Uses the Unicode White_Space property, so the no-break space counts as well.
bool isWhite(UChar32 c) { return u_isUWhiteSpace(c); }

// Whether the text has more than limit code points that are not white space (counting stops there,
// so a long text costs no more than a short one).
bool moreNonWhiteThan(std::string_view s, std::size_t limit) {
  std::size_t count = 0;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes; they count as characters that are not
    // white space.
    if (c < 0 || !isWhite(c)) {
      if (++count > limit) return true;
    }
  }
  return false;
}

// Trims or removes Unicode white space in valid UTF-8 text.
std::string trimmed(std::string_view s) {
  // Moves both ends inwards by whole code points and stops at ill-formed bytes, which are kept.
  // For text of white space alone the first loop reaches the end, the second does not run and the
  // result is empty.
  std::size_t start = 0, end = s.size();
  while (start < end) {
    int32_t i = static_cast<int32_t>(start);
    UChar32 c;
    U8_NEXT(s.data(), i, static_cast<int32_t>(end), c);
    if (c < 0 || !isWhite(c)) break;
    start = static_cast<std::size_t>(i);
  }
  while (end > start) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(s.data(), static_cast<int32_t>(start), i, c);
    if (c < 0 || !isWhite(c)) break;
    end = static_cast<std::size_t>(i);
  }
  return std::string(s.substr(start, end - start));
}

// Copies the original bytes of what is kept instead of encoding it again, so ill-formed bytes come
// through unchanged.
std::string withoutWhite(std::string_view s) {
  std::string out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t from = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && isWhite(c)) continue;
    out.append(s.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(i - from)));
  }
  return out;
}

// The position in the list is the rank; a name that is not listed gets 7, after the listed ones,
// which have 0 to 6.
int dictionaryOrder(std::string_view name) {
  static constexpr std::string_view kOrder[] = {"passwords", "english_wikipedia", "female_names", "surnames",
                                                "us_tv_and_film", "male_names", "user_inputs"};
  for (std::size_t k = 0; k < std::size(kOrder); ++k)
    if (kOrder[k] == name) return static_cast<int>(k);
  return 7;
}

// Sorts matches on the same span into bands: plain dictionary words 0 to 7, reversed ones 8 to 15,
// l33t ones 16 to 23, then the other patterns at 28. A reversed surname has 3 + 8 = 11. A match
// that is both l33t and reversed falls into the l33t band.
int matchRank(const zxcvbn::Match& m) {
  if (m.pattern != zxcvbn::Pattern::Dictionary) return 28;
  int rank = dictionaryOrder(m.dictionary_name);
  if (m.l33t) return rank + 16;
  if (m.reversed) return rank + 8;
  return rank;
}

// The published repeat matcher over code points, on one span of the text.
std::vector<zxcvbn::Match> repeatMatchesIn(std::string_view password) {
  // Greedy and lazy search find different repeats. In "aabaab" greedy takes the whole text and
  // lazy just "aa"; in "aaaaa" greedy takes four letters, as "aa" twice, and lazy all five. The
  // longer match is used, and the anchored form then finds the shortest unit that fills a greedy
  // match, "aab" in the first example.
  static const zxcvbn::Regex greedy("(.+)\\1+", true);
  static const zxcvbn::Regex lazy("(.+?)\\1+", true);
  static const zxcvbn::Regex lazyAnchored("^(.+?)\\1+\\z", true);
  std::vector<zxcvbn::Match> out;
  std::size_t p = 0;
  while (p < password.size()) {
    auto g = greedy.Find(password, p);
    auto l = lazy.Find(password, p);
    if (!g || !l) break;
    const std::size_t gLen = zxcvbn::Characters(password.substr(g->start, g->end - g->start));
    const std::size_t lLen = zxcvbn::Characters(password.substr(l->start, l->end - l->start));
    const zxcvbn::Regex::Found* match;
    std::string base;
    // Lengths are compared in characters, not bytes. On a tie the lazy match is taken, whose group
    // is the shorter unit already.
    if (gLen > lLen) {
      match = &*g;
      std::string_view whole = password.substr(g->start, g->end - g->start);
      auto a = lazyAnchored.Find(whole, 0);
      if (a) {
        base = std::string(whole.substr(a->groups[0].first, a->groups[0].second - a->groups[0].first));
      } else {
        base = std::string(password.substr(g->groups[0].first, g->groups[0].second - g->groups[0].first));
      }
    } else {
      match = &*l;
      base = std::string(password.substr(l->groups[0].first, l->groups[0].second - l->groups[0].first));
    }
    zxcvbn::Match m;
    m.pattern = zxcvbn::Pattern::Repeat;
    m.i = match->start;
    // The end of a match is the index of its last byte, while the expression gives the position
    // after it.
    m.j = match->end - 1;
    m.token = std::string(password.substr(match->start, match->end - match->start));
    // The repeated unit is scored as a text of its own, without the user words, and its guesses go
    // into the match.
    auto analysis = zxcvbn::MostGuessableMatchSequence(base, zxcvbn::Omnimatch(base, {}));
    m.base_guesses = analysis.guesses;
    m.base_matches = std::move(analysis.sequence);
    // Counts by characters: "abcabcabc" has 9 and its unit 3, so the count is 3. This has to come
    // before base is moved away.
    m.repeat_count = zxcvbn::Characters(m.token) / zxcvbn::Characters(base);
    m.base_token = std::move(base);
    // Goes on behind the match, so the repeats found do not overlap.
    p = match->end;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

namespace internal {

// A byte outside ASCII has its top bit set, so one mask over the combined words tests 32 bytes
// together. Of 70 bytes, two blocks cover 64 and the last 6 are checked one by one. The copy into
// w avoids reading words at unaligned addresses.
bool IsASCII(std::string_view text) {
  std::size_t p = 0;
  for (std::uint64_t w[4]; p + 32 <= text.size(); p += 32) {  // a long text: 32 bytes at a time
    std::memcpy(w, text.data() + p, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(p), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The intermediate form is wiped here; the returned string is for the caller to wipe, as Check
// does.
std::string NFC(std::string_view text) {
  icu::UnicodeString u = nfcUnicode(text);
  std::string out = toUTF8(u);
  wipe(u);
  return out;
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9 and counts once, because A9
// has the form 10xxxxxx.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// Searches the planned spans one by one. A match is found relative to its span, so the start of
// the span is added to place it in the whole text.
std::vector<zxcvbn::Match> RepeatMatches(std::string_view password) {
  std::vector<zxcvbn::Match> out;
  for (const auto& span : zxcvbn::PlanText(password).spans) {
    auto found = repeatMatchesIn(password.substr(span.begin, span.end - span.begin));
    for (auto& m : found) {
      m.i += span.begin;
      m.j += span.begin;
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Explains the weakness by the match that covers the most characters, since that part is what the
// user can best change. An empty sequence, or a longest part that fits no pattern, gets the
// general sentence.
std::string WeakReason(const std::vector<zxcvbn::Match>& sequence) {
  const zxcvbn::Match* longest = nullptr;
  std::size_t longestLen = 0;
  for (const auto& m : sequence) {
    std::size_t len = CodePoints(m.token);
    // With ">=" the later of two equally long matches is the one explained.
    if (!longest || len >= longestLen) {
      longest = &m;
      longestLen = len;
    }
  }
  if (!longest) return "A computer could guess this password too quickly.";
  using zxcvbn::Pattern;
  switch (longest->pattern) {
    case Pattern::Date:
    case Pattern::Regex: return "Dates and years are easy to guess.";
    case Pattern::Repeat: return "Repeated letters or words, like “aaa” or “abcabc,” are easy to guess.";
    case Pattern::Spatial: return "Rows of keys on the keyboard, like “qwerty,” are easy to guess.";
    case Pattern::Sequence: return "Sequences like “abc” or “1234” are easy to guess.";
    case Pattern::Dictionary: {
      const auto name = longest->dictionary_name;
      if (name == "surnames" || name == "male_names" || name == "female_names") return "Names are easy to guess.";
      if (name == "passwords") return "This is too close to a common password.";
      if (name == "user_inputs") return "This uses words that are easy to connect with you or with Elvarin.";
      // A sequence of one match means that a single word makes up the whole password.
      if (sequence.size() == 1) return "A single word is easy to guess.";
      return "Common words and phrases are easy to guess.";
    }
    case Pattern::Bruteforce: break;
  }
  return "A computer could guess this password too quickly.";
}

}  // namespace internal

// Words the estimator treats as known about the user. Check passes them; EstimateGeneratedStrength
// does not.
const std::vector<std::string>& UserInputs() {
  static const std::vector<std::string> inputs = {"elvarin", "el varin", "password", "master"};
  return inputs;
}

// The clamp keeps the index inside the five labels whatever score comes in.
std::string_view Label(int score) {
  static constexpr std::string_view kLabels[] = {"Very weak", "Weak", "Fair", "Good", "Strong"};
  return kLabels[std::clamp(score, 0, 4)];
}

Estimate Zxcvbn(std::string_view password, const std::vector<std::string>& inputs) {
  Estimate e;
  // The estimator's plan bounds the work on a long text: the matchers, the program's own repeats
  // and years look at its spans; its long runs come as whole matches.
  const zxcvbn::Plan plan = zxcvbn::PlanText(password);
  // The work below steps through characters, so text that is not valid UTF-8 goes to the estimator
  // whole, and its result is taken over unchanged.
  if (!plan.utf8) {
    auto whole = zxcvbn::EstimateStrength(password, inputs);
    e.sequence = std::move(whole.sequence);
    e.score = whole.score;
    e.guesses = whole.guesses;
    return e;
  }
  const bool ascii = internal::IsASCII(password);
  std::vector<zxcvbn::Match> matches = zxcvbn::MatchSpans(password, inputs, plan);
  // Removes the matches that are produced anew below, or they would be there twice: years in every
  // case, repeats only when the text is not ASCII. For ASCII text the estimator's own repeats
  // stay.
  std::erase_if(matches, [&](const zxcvbn::Match& m) {
    return (m.pattern == zxcvbn::Pattern::Regex && m.regex_name == "recent_year") ||
           (m.pattern == zxcvbn::Pattern::Repeat && !ascii);
  });
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const auto& span : plan.spans) {
    const std::string_view text = password.substr(span.begin, span.end - span.begin);
    if (!ascii) {
      for (auto& m : repeatMatchesIn(text)) {
        m.i += span.begin;
        m.j += span.begin;
        matches.push_back(std::move(m));
      }
    }
    // Years 1900 to 2099: 19\d\d|20\d\d, left to right without overlaps.
    for (std::size_t p = 0; p + 4 <= text.size();) {
      std::string_view t = text.substr(p, 4);
      if (((t[0] == '1' && t[1] == '9') || (t[0] == '2' && t[1] == '0')) && digit(t[2]) && digit(t[3])) {
        zxcvbn::Match m;
        m.pattern = zxcvbn::Pattern::Regex;
        m.regex_name = "recent_year";
        m.token = std::string(t);
        m.i = span.begin + p;
        m.j = span.begin + p + 3;
        matches.push_back(std::move(m));
        // Skips the whole year: in "192019" the match is 1920, and the overlapping 2019 is not
        // reported.
        p += 4;
      } else {
        ++p;
      }
    }
  }
  // The runs are over whole characters already, repeats included.
  for (auto& m : zxcvbn::MatchRuns(password, inputs, plan)) matches.push_back(std::move(m));
  // Stable order: start, end, then rank.
  std::vector<std::size_t> order(matches.size());
  // Indexes are sorted rather than the matches, which are large to move, and the ranks are worked
  // out once instead of by comparing names during the sort.
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::vector<int> ranks(matches.size());
  for (std::size_t k = 0; k < matches.size(); ++k) ranks[k] = matchRank(matches[k]);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = matches[a];
    const auto& y = matches[b];
    if (x.i != y.i) return x.i < y.i;
    if (x.j != y.j) return x.j < y.j;
    // Matches that tie here as well keep the order they were found in, because the sort is stable,
    // so the same password gives the same sequence.
    return ranks[a] < ranks[b];
  });
  std::vector<zxcvbn::Match> sorted;
  sorted.reserve(matches.size());
  // Empties the entries of matches, which the comparison above reads, so it has to follow the
  // sort.
  for (std::size_t k : order) sorted.push_back(std::move(matches[k]));

  auto result = zxcvbn::MostGuessableMatchSequence(password, std::move(sorted));
  e.sequence = std::move(result.sequence);
  e.guesses = result.guesses;
  e.score = zxcvbn::GuessesToScore(result.guesses);
  return e;
}

// Tests two forms after normalising and lower-casing: with the ends trimmed, and with white space
// removed throughout, so that "pass word" is looked up as "password" too.
bool IsCommon(std::string_view password) {
  const auto& set = commonPasswords();
  // Neither form below can be an entry when the text has more characters besides white space than
  // the longest entry has after normalising; long texts are not normalised for nothing.
  static const std::size_t kLongest = longest(set);
  // The longest entry is measured in bytes, which is at least its number of characters, so the
  // shortcut cannot skip a text that might match. With a longest entry of 10 bytes it would take
  // effect above 40 characters.
  if (moreNonWhiteThan(password, kNFCShrink * kLongest)) return false;
  std::string t = lowerNFC(password);
  std::string a = trimmed(t);
  bool common = set.count(a) > 0;
  if (!common) {
    std::string b = withoutWhite(t);
    common = set.count(b) > 0;
    // These copies hold the password in readable form, so they are wiped on both paths before
    // returning.
    WipeString(b);
  }
  WipeString(a);
  WipeString(t);
  return common;
}

// Recognises the form Suggest hands out: at least four different words from the list and exactly
// one number, parted by single spaces, with a symbol directly after the last part. The number may
// stand at any place. Case counts, since the parts are looked up as typed.
bool IsSuggested(std::string_view text) {
  // The test for empty text has to come first, because back() needs a character.
  if (text.empty() || generator::kPassphraseSymbols.find(text.back()) == std::string_view::npos) return false;
  std::string_view body = text.substr(0, text.size() - 1);
  const auto& words = passphraseWords();
  static const std::size_t kLongestWord = longest(words);
  std::vector<std::string_view> seen;
  int numbers = 0;
  while (true) {
    std::size_t sp = body.find(' ');
    std::string_view part = body.substr(0, sp);
    // Accepts 10 to 99; a first digit of 0 is no number here.
    if (part.size() == 2 && part[0] >= '1' && part[0] <= '9' && part[1] >= '0' && part[1] <= '9') {
      ++numbers;
    } else if (!part.empty() && part.size() <= kLongestWord && words.count(std::string(part))) {
      // A repeated word would count towards the four without making the passphrase harder to
      // guess.
      if (std::find(seen.begin(), seen.end(), part) != seen.end()) return false;
      seen.push_back(part);
    } else {
      return false;
    }
    if (sp == std::string_view::npos) break;
    body.remove_prefix(sp + 1);
  }
  return numbers == 1 && seen.size() >= 4;
}

Verdict Check(std::string_view password) {
  Verdict v;
  if (password.empty()) {
    // No message is set here; Require and MasterStrength each bring their own words for the empty
    // case.
    v.Reason = "empty";
    return v;
  }
  Estimate est = Zxcvbn(password, UserInputs());
  v.Score = std::min(est.score, 4);
  v.Suggested = IsSuggested(password);
  // Comes before the exemption for suggested passphrases and before the length, so a short common
  // password is reported as common and not as short.
  if (IsCommon(password)) {
    v.Reason = "common";
    v.Message = std::string(kCommonMessage);
    return v;
  }
  // A text in the suggested form is exempt from the length and the score, but not from the common
  // list.
  if (!v.Suggested) {
    // Only a short text needs normalising to be counted.
    std::size_t n = internal::CodePoints(password);
    // Normalising shrinks a text to a quarter at most. With four times the minimum or more the
    // length is enough in either form, so a normalised copy is not needed.
    if (n < kNFCShrink * kMinLength) {
      std::string nfc = internal::NFC(password);
      // Typed as "e" plus a combining accent, a letter counts as two before normalising and as one
      // after, so both ways of typing it give the same length.
      n = internal::CodePoints(nfc);
      WipeString(nfc);
    }
    if (n < kMinLength) {
      v.Reason = "short";
      v.Message = formatD(
          "This password is too short. It has %d %s, and at least %d are needed. Add another word, or press “Suggest a "
          "strong passphrase for me.”",
          {std::to_string(n), n == 1 ? "character" : "characters", std::to_string(kMinLength)});
      return v;
    }
    if (v.Score < kMinScore) {
      v.Reason = "weak";
      v.Message = internal::WeakReason(est.sequence) + std::string(kWeakTail);
      return v;
    }
  }
  v.OK = true;
  return v;
}

Status Require(std::string_view password) {
  // Handled before Check, whose verdict for an empty password carries no message to show.
  if (password.empty()) return Fail(ErrRefused, std::string(kEmptyMessage));
  Verdict v = Check(password);
  if (v.OK) return Ok();
  return Fail(ErrRefused, v.Message);
}

Result<std::string> Suggest() {
  while (true) {
    ELV_ASSIGN(std::string p, generator::Passcode(4, true, true));
    // Draws again until the result passes the same checks as a typed password, so what is
    // suggested is not refused later by Require.
    if (IsSuggested(p) && Check(p).OK) return p;
    // A rejected draw is wiped before the next one.
    WipeString(p);
  }
}

// Does the one-time work before the first check, which would otherwise pay for it. The results are
// thrown away here, as the calls matter for the statics they fill.
void Prepare() {
  commonPasswords();
  passphraseWords();
  zxcvbn::Prepare();
  internal::RepeatMatches("aa\xc3\xa9\xc3\xa9");  // compiles the expressions
}

// The display follows the verdict and not the bare score: an accepted password shows 4 and
// "Strong" whatever the estimate says, and a refused one shows at most 3.
Strength MasterStrength(std::string_view password) {
  Verdict v = Check(password);
  Strength s;
  if (v.Reason == "empty") {
    // The score stays unset here, and MarshalStrength writes it as null.
    s.hint = formatD(kSuggestHint, {std::to_string(kMinLength)});
    return s;
  }
  if (v.OK) {
    s.score = 4;
    s.label = "Strong";
    s.hint = std::string(kStrongHint);
    s.ok = true;
    return s;
  }
  // A common password estimated at 4 is shown as 3, "Good", so a refused one does not look as
  // strong as an accepted one.
  s.score = std::min(v.Score, 3);
  s.label = v.Reason == "short" ? "Too short" : std::string(Label(*s.score));
  s.hint = v.Message;
  return s;
}

// Rates a generated password by the estimate alone: no common list, no length rule and no user
// words. The hint and ok keep their defaults, and empty text has no score.
Strength EstimateGeneratedStrength(std::string_view password) {
  Strength s;
  if (password.empty()) return s;
  s.score = std::min(Zxcvbn(password, {}).score, 4);
  s.label = std::string(Label(*s.score));
  return s;
}

// The score is written as null when there is none, so the four members are present in either case.
Result<std::string> MarshalStrength(const Strength& s) {
  strictjson::Writer w;
  w.BeginObject().Name("score");
  if (s.score) {
    w.Int(*s.score);
  } else {
    w.Null();
  }
  w.Name("label").String(s.label).Name("hint").String(s.hint).Name("ok").Bool(s.ok).EndObject();
  return w.Finish();
}

}  // namespace elvarin::masterpw
