// The rules for the master password: a verdict for a candidate (common, too short, too weak, or
// acceptable), the sentences that explain a refusal, the rating shown under the password field
// and a suggested passphrase. The guess estimate comes from the zxcvbn-kind estimator, with the
// program's own year matches, repeat matches over code points for text beyond ASCII, a fixed
// order of matches and the score thresholds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/internal/zxcvbn/zxcvbn.h"

namespace elvarin::masterpw {

inline constexpr std::size_t kMinLength = 12;  // code points after NFC
inline constexpr int kMinScore = 4;

// The refusal of Require; its message is the verdict's.
inline constexpr ErrorKind ErrRefused{"master password refused"};

struct Verdict {
  bool OK = false;         // acceptable as a master password
  bool Suggested = false;  // the exact shape of a suggested passphrase
  int Score = 0;           // 0 to 4
  std::string Reason;      // "empty", "common", "short", "weak", or empty when acceptable
  std::string Message;     // the sentence that explains a refusal
};

// The rating for the page; JSON keys in this order: score (number or null), label, hint, ok.
struct Strength {
  std::optional<int> score;
  std::string label;
  std::string hint;
  bool ok = false;
};

Verdict Check(std::string_view password);
Status Require(std::string_view password);
// A generated passphrase that Check accepts. Fails only when the secure random source fails.
Result<std::string> Suggest();

bool IsCommon(std::string_view password);
bool IsSuggested(std::string_view text);
// Words that count as easy to connect with the user or the program.
const std::vector<std::string>& UserInputs();

struct Estimate {
  std::vector<zxcvbn::Match> sequence;
  int score = 0;
  double guesses = 1;
};
Estimate Zxcvbn(std::string_view password, const std::vector<std::string>& inputs);

// Builds the common-password set, the passphrase words and the estimator's data now, so that the
// first rating while the user types does not wait for them (the program calls it at start, on a
// task of its own). Safe to call from any thread.
void Prepare();

Strength MasterStrength(std::string_view password);
Strength EstimateGeneratedStrength(std::string_view password);

// {"score":..,"label":..,"hint":..,"ok":..}
Result<std::string> MarshalStrength(const Strength& s);

// "Very weak", "Weak", "Fair", "Good", "Strong" for 0 to 4.
std::string_view Label(int score);

namespace internal {
std::string WeakReason(const std::vector<zxcvbn::Match>& sequence);
// The published repeat matcher over code points (positions in bytes), in the spans of the
// estimator's plan of the text (the whole text up to 256 bytes).
std::vector<zxcvbn::Match> RepeatMatches(std::string_view password);
bool IsASCII(std::string_view text);
// NFC form of UTF-8 text (invalid bytes become U+FFFD), and its length in code points.
std::string NFC(std::string_view text);
std::size_t CodePoints(std::string_view text);
}  // namespace internal

}  // namespace elvarin::masterpw
