// A strict JSON tokenizer: hands out one token at a time with its exact bytes in the input.
// It checks the full JSON grammar (RFC 8259), optionally refuses repeated member names,
// bounds the nesting depth and validates UTF-8 inside strings. Several top-level values may
// follow each other; callers that want exactly one value check for the end themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "core/base/error.h"

namespace elvarin::strictjson {

// Malformed JSON text (grammar, truncation, bad escapes). code() is the byte offset.
inline constexpr ErrorKind ErrSyntax{"json syntax"};
// A string holds bytes that are not UTF-8 (or an escaped lone surrogate). code() is the offset.
inline constexpr ErrorKind ErrInvalidUTF8{"json invalid utf-8"};
// An object repeats a member name while repeats are refused. detail() is the name.
inline constexpr ErrorKind ErrDuplicateName{"json duplicate name"};
// Objects and arrays nest deeper than the configured limit.
inline constexpr ErrorKind ErrDepth{"json depth"};

struct TokenizerOptions {
  // Accept an object that names a member twice (both occurrences are handed out).
  bool allow_duplicate_names = false;
  // Largest number of nested objects and arrays; deeper input is an error.
  std::size_t max_depth = 10000;
  // Refuse strings whose bytes are not UTF-8. When off, such bytes pass through unchanged and
  // an escaped lone surrogate becomes U+FFFD.
  bool validate_utf8 = true;
};

enum class TokenKind : std::uint8_t {
  kEnd,          // no further token: the input holds only whitespace from here on
  kBeginObject,  // {
  kEndObject,    // }
  kBeginArray,   // [
  kEndArray,     // ]
  kName,         // a member name (text holds it unescaped)
  kString,       // a string value (text holds it unescaped)
  kNumber,       // raw is the number exactly as written
  kTrue,
  kFalse,
  kNull,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // The token's own bytes in the input: the quotes of a string included, the single bracket
  // of a begin or end token.
  std::string_view raw;
  std::size_t offset = 0;
  // For kEndObject and kEndArray: the offset of the matching opening bracket, so that
  // input.substr(begin, offset + 1 - begin) is the whole object or array.
  std::size_t begin = 0;
  // Names and strings, escapes resolved (empty for a string handed out in place).
  std::string text;
  // A string value from NextInPlace() that holds no escape: its text is the raw bytes between
  // the quotes, and text is left empty.
  bool in_place = false;

  // The unescaped text of a name or string, wherever it is held.
  std::string_view Text() const {
    return in_place ? raw.substr(1, raw.size() - 2) : std::string_view(text);
  }
};

// A short readable name of a token kind ("string", "object", ...), for error details.
std::string_view KindName(TokenKind kind);

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, TokenizerOptions options = {});

  // The next token, or the first error; after an error every call returns an error again.
  Result<Token> Next();
  // As Next(), with the same checks and errors, but a string value that holds no escape is not
  // copied: it is handed out in place (Token::in_place, Token::Text()), a view into the input.
  Result<Token> NextInPlace();
  // The kind of the next token without consuming it (kEnd at the end of the input). A token
  // that would be an error reports the kind its first byte suggests; Next() gives the error.
  TokenKind Peek();
  // Consumes one complete value (the next token must start a value) and returns its exact
  // bytes; every check of Next() applies inside it.
  Result<std::string_view> SkipValue();

  // Nesting depth after the last token (0 at the top level).
  std::size_t Depth() const { return stack_.size(); }
  // Offset just after the last token.
  std::size_t Offset() const { return pos_; }
  std::string_view Input() const { return input_; }
  const TokenizerOptions& Options() const { return options_; }

 private:
  enum class Expect : std::uint8_t {
    kValue,          // a value (top level, after ':' or after ',' in an array)
    kValueOrEnd,     // right after '['
    kCommaOrEnd,     // after a value inside an array or object
    kName,           // after ',' inside an object
    kNameOrEnd,      // right after '{'
    kColon,          // after a member name
  };
  struct Frame {
    bool object;
    std::size_t begin;
    std::set<std::string, std::less<>> names;  // ordered: a hash set could be flooded
  };

  Result<Token> next();
  Result<Token> value(Token& tok);
  // keep: collect the unescaped text in tok.text (off for values being skipped or checked in
  // place). escaped, when given, is set when the string holds a backslash escape.
  Status scanString(Token& tok, bool keep = true, bool* escaped = nullptr);
  Status scanNumber(Token& tok);
  Status scanLiteral(Token& tok, std::string_view word, TokenKind kind);
  void afterValue();
  std::unexpected<Error> fail(const ErrorKind& kind, std::string message, std::size_t at);
  std::unexpected<Error> unexpected(std::string_view looking_for);
  void skipWhitespace();

  std::string_view input_;
  TokenizerOptions options_;
  std::size_t pos_ = 0;
  Expect expect_ = Expect::kValue;
  std::vector<Frame> stack_;
  bool failed_ = false;
  bool skipping_ = false;
  bool in_place_ = false;
  Error error_;
};

}  // namespace elvarin::strictjson
