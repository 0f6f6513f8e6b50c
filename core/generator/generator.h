// Random passwords and passphrases ("passcodes"). Every character and word is drawn without
// bias from the system's secure random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace elvarin::generator {

// What the page asks for: "password" or "passcode" (letter case counts).
enum class Kind { Password, Passcode };

inline constexpr ErrorKind ErrUnknownKind{"unknown kind"};
// Reads a kind from its text; anything else fails with "unknown kind %q".
Result<Kind> ParseKind(std::string_view text);

struct PasswordOptions {
  std::uint32_t length = 20;
  bool uppercase = true;
  bool lowercase = true;
  bool numbers = true;
  bool symbols = true;
  std::uint32_t minNumbers = 1;  // 0 to 9 used
  std::uint32_t minSymbols = 1;  // 0 to 9 used
  bool avoidAmbiguous = true;
};

struct PasscodeOptions {
  std::uint32_t words = 3;  // 3 to 8 used
  bool number = true;
  bool symbol = true;
};

// The symbols a passphrase may end with; the master-password rules test for the same set.
inline constexpr std::string_view kPassphraseSymbols = "~!@#$%^&*?";

// The length Password produces for these options: at least the characters the classes
// require (and at least 5), at most 128.
std::uint32_t EffectiveLength(const PasswordOptions& options);

// A random password. Fails only when the secure random source fails; no text is returned then.
Result<std::string> Password(const PasswordOptions& options);

// A random passphrase of words (3 to 8 used) separated by single spaces, optionally with one
// two-digit number among them and one symbol at the end.
Result<std::string> Passcode(std::uint32_t words, bool number, bool symbol);

// The generator's word list: the EFF short list without its one hyphenated word (1,295 words,
// in list order). Built once, at first use.
const std::vector<std::string>& WordList();

// Reading options from the page's JSON: any null anywhere is refused first ("null value"); then
// every member is optional (an absent one keeps its default), members of other names are
// ignored, a negative, fractional or non-numeric count or a non-boolean flag is an error, and a
// count above 2,147,483,647 is taken as 2,147,483,647.
inline constexpr ErrorKind ErrBadOptions{"bad generator options"};
inline constexpr std::uint32_t kMaxCount = 2'147'483'647;
Result<PasswordOptions> DecodePasswordOptions(std::string_view json);
Result<PasscodeOptions> DecodePasscodeOptions(std::string_view json);

namespace internal {

struct CharClass {
  std::string set;  // its characters, in order
  std::uint32_t required;
};
// The enabled classes in their fixed order (upper, lower, numbers, symbols); lower case alone
// when none is enabled.
std::vector<CharClass> Classes(const PasswordOptions& options);

// Go-style double-quoted form of a text, for error messages.
std::string Quote(std::string_view text);

// Splits the word list's text into its words (see WordList).
std::vector<std::string> ParseWordList(std::string_view text);

}  // namespace internal

}  // namespace elvarin::generator
