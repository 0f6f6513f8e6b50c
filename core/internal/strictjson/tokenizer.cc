/*
 * Turns JSON text into tokens one at a time, checking the grammar on the way and building no tree.
 * Next and NextInPlace enter next, which uses expect_ to decide what may stand at pos_ and passes
 * values to value; that calls the scan functions, and afterValue then sets the next expectation.
 * stack_ holds a frame for each open object or array, with an object's names for the repeat check.
 * The first failure is kept in error_, and later reads return it again. SkipValue drives the same
 * path and returns a whole value's raw text.
 */
#include "core/internal/strictjson/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "core/internal/strictjson/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace elvarin::strictjson {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII goes in quotes, with the quote itself escaped; other bytes become hex, so a
// newline reads "byte 0x0a" and cannot break up the message.
std::string describe(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  char buf[16];
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
  }
  return buf;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view KindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::kEnd: return "end of input";
    case TokenKind::kBeginObject: return "object";
    case TokenKind::kEndObject: return "end of object";
    case TokenKind::kBeginArray: return "array";
    case TokenKind::kEndArray: return "end of array";
    case TokenKind::kName: return "member name";
    case TokenKind::kString: return "string";
    case TokenKind::kNumber: return "number";
    case TokenKind::kTrue:
    case TokenKind::kFalse: return "boolean";
    case TokenKind::kNull: return "null";
  }
  return "token";
}

Tokenizer::Tokenizer(std::string_view input, TokenizerOptions options)
    : input_(input), options_(options) {}

// Stores the failure before returning it, so that Next and NextInPlace can repeat it. The byte
// offset travels as the error's code, which gives callers the place without reading the message.
std::unexpected<Error> Tokenizer::fail(const ErrorKind& kind, std::string message, std::size_t at) {
  failed_ = true;
  error_ = Error(kind, std::move(message)).WithCode(static_cast<std::int64_t>(at));
  return std::unexpected<Error>(error_);
}

// Blames the byte at pos_, so callers must put pos_ on the offending byte first. At the end of the
// input looking_for is dropped, which is why checks made there pass an empty string.
std::unexpected<Error> Tokenizer::unexpected(std::string_view looking_for) {
  if (pos_ >= input_.size()) return fail(ErrSyntax, "unexpected end of JSON input", pos_);
  return fail(ErrSyntax,
              "invalid character " + describe(input_[pos_]) + " " + std::string(looking_for) +
                  " at offset " + std::to_string(pos_),
              pos_);
}

void Tokenizer::skipWhitespace() {
  while (pos_ < input_.size() && isSpace(input_[pos_])) ++pos_;
}

Result<Token> Tokenizer::Next() {
  // A failure can leave pos_ and expect_ in the middle of a token, so reading on would give
  // nonsense.
  if (failed_) return std::unexpected<Error>(error_);
  return next();
}

// Like Next, but a string value without escapes is not copied: its token has in_place set and
// empty text, and its characters stand in raw between the quotes. Names and strings with escapes
// still arrive in text.
Result<Token> Tokenizer::NextInPlace() {
  if (failed_) return std::unexpected<Error>(error_);
  // The destructor restores the flag on error returns too, so an in-place read does not change how
  // a later Next behaves.
  struct InPlace {
    bool& flag;
    bool old;
    explicit InPlace(bool& f) : flag(f), old(f) { flag = true; }
    ~InPlace() { flag = old; }
  } in_place(in_place_);
  return next();
}

// Judges by the first byte alone, without moving pos_ or checking the grammar: txyz peeks as kTrue
// and the next read reports the error. kEnd also stands for a byte that starts no token, so it
// does not prove that the text is finished.
TokenKind Tokenizer::Peek() {
  std::size_t p = pos_;
  while (p < input_.size() && isSpace(input_[p])) ++p;
  if (p >= input_.size()) return TokenKind::kEnd;
  char c = input_[p];
  switch (c) {
    case '{': return TokenKind::kBeginObject;
    case '}': return TokenKind::kEndObject;
    case '[': return TokenKind::kBeginArray;
    case ']': return TokenKind::kEndArray;
    case 't': return TokenKind::kTrue;
    case 'f': return TokenKind::kFalse;
    case 'n': return TokenKind::kNull;
    case '"':
      return (expect_ == Expect::kName || expect_ == Expect::kNameOrEnd) ? TokenKind::kName
                                                                         : TokenKind::kString;
    default:
      if (c == '-' || isDigit(c)) return TokenKind::kNumber;
      // A separator: look past it.
      if ((c == ',' || c == ':')) {
        // Next consumes a comma or colon together with the token behind it, so the kind wanted is
        // that of the token behind. In {"a":1,"b":2}, with pos_ after the 1, the comma leads to a
        // name; a quote after a colon, or after a comma in an array, starts a string.
        std::size_t q = p + 1;
        while (q < input_.size() && isSpace(input_[q])) ++q;
        if (q < input_.size()) {
          char d = input_[q];
          if (d == '"') return c == ',' && !stack_.empty() && stack_.back().object ? TokenKind::kName
                                                                                    : TokenKind::kString;
          if (d == '{') return TokenKind::kBeginObject;
          if (d == '[') return TokenKind::kBeginArray;
          if (d == 't') return TokenKind::kTrue;
          if (d == 'f') return TokenKind::kFalse;
          if (d == 'n') return TokenKind::kNull;
          if (d == '-' || isDigit(d)) return TokenKind::kNumber;
        }
      }
      return TokenKind::kEnd;
  }
}

// A closed container's frame must be popped before this call. With no frame left the state goes
// back to kValue, which is how 1 2 [3] reads as three top-level values.
void Tokenizer::afterValue() {
  expect_ = stack_.empty() ? Expect::kValue : Expect::kCommaOrEnd;
}

// A break out of the switch means that a closing bracket stands at pos_; the code below the switch
// handles it. A comma in an object goes round the loop again to read the name.
Result<Token> Tokenizer::next() {
  Token tok;
  for (;;) {
    skipWhitespace();
    switch (expect_) {
      case Expect::kValue:
        if (pos_ >= input_.size()) {
          // The end of the input is a token only outside all brackets. expect_ stays as it is, so
          // further calls give kEnd again.
          if (!stack_.empty()) return unexpected("");
          tok.kind = TokenKind::kEnd;
          tok.offset = pos_;
          return tok;
        }
        return value(tok);
      case Expect::kValueOrEnd:
        if (pos_ < input_.size() && input_[pos_] == ']') break;
        return value(tok);
      case Expect::kNameOrEnd:
      case Expect::kName: {
        if (expect_ == Expect::kNameOrEnd && pos_ < input_.size() && input_[pos_] == '}') break;
        if (pos_ >= input_.size() || input_[pos_] != '"')
          return unexpected("looking for beginning of object member name");
        tok.kind = TokenKind::kName;
        ELV_TRY(scanString(tok));
        Frame& f = stack_.back();
        if (!options_.allow_duplicate_names) {
          if (!f.names.insert(tok.text).second) {
            fail(ErrDuplicateName, "duplicate object member name \"" + tok.text + "\"", tok.offset);
            // The detail is added to the stored error, and that one is returned, because the
            // result of fail was copied before the detail was there.
            error_.WithDetail(tok.text);
            return std::unexpected<Error>(error_);
          }
        }
        expect_ = Expect::kColon;
        return tok;
      }
      case Expect::kColon:
        if (pos_ >= input_.size() || input_[pos_] != ':')
          return unexpected("after object member name");
        ++pos_;
        expect_ = Expect::kValue;
        // The value itself follows; read it now so that a name is always followed by a value.
        skipWhitespace();
        if (pos_ >= input_.size()) return unexpected("");
        return value(tok);
      case Expect::kCommaOrEnd: {
        if (pos_ >= input_.size()) return unexpected("");
        char c = input_[pos_];
        bool object = stack_.back().object;
        if (c == ',') {
          ++pos_;
          // kName, unlike kNameOrEnd, does not accept a closing brace, so {"a":1,} fails. In an
          // array value is called directly and refuses the bracket of [1,] in the same way.
          expect_ = object ? Expect::kName : Expect::kValue;
          if (!object) {
            skipWhitespace();
            if (pos_ >= input_.size()) return unexpected("");
            return value(tok);
          }
          continue;
        }
        if ((object && c == '}') || (!object && c == ']')) break;
        return unexpected(object ? "after object member value" : "after array element");
      }
    }
    // A closing bracket.
    Frame& f = stack_.back();
    tok.kind = f.object ? TokenKind::kEndObject : TokenKind::kEndArray;
    tok.offset = pos_;
    tok.begin = f.begin;
    tok.raw = input_.substr(pos_, 1);
    ++pos_;
    // f refers into stack_, so its fields are read before the pop. afterValue comes last because
    // the closed container is a value of its parent: after the inner ] of [[1],2] one frame is
    // left, and a comma or an end is expected.
    stack_.pop_back();
    afterValue();
    return tok;
  }
}

// Expects pos_ on the value's first byte, whitespace already skipped. Scalars finish through
// afterValue; an opening bracket returns early with an expectation of its own.
Result<Token> Tokenizer::value(Token& tok) {
  if (pos_ >= input_.size()) return unexpected("");
  char c = input_[pos_];
  tok.offset = pos_;
  switch (c) {
    case '{':
    case '[': {
      // Tested before the push, so at most max_depth containers are open at once: with a limit of
      // 2, [[ is read and a third [ fails.
      if (stack_.size() >= options_.max_depth)
        return fail(ErrDepth, "exceeded max depth", pos_);
      stack_.push_back(Frame{c == '{', pos_, {}});
      tok.kind = c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray;
      tok.raw = input_.substr(pos_, 1);
      ++pos_;
      expect_ = c == '{' ? Expect::kNameOrEnd : Expect::kValueOrEnd;
      return tok;
    }
    case '"':
      tok.kind = TokenKind::kString;
      if (in_place_ && !skipping_) {
        // Checked without copying first; only a string with escapes is read again to resolve
        // them (the first pass has already found it well-formed).
        bool escaped = false;
        ELV_TRY(scanString(tok, false, &escaped));
        if (escaped) {
          // scanString starts at an opening quote, so pos_ goes back there for the second pass,
          // which fills text.
          pos_ = tok.offset;
          ELV_TRY(scanString(tok, true));
        } else {
          tok.in_place = true;
        }
      } else {
        ELV_TRY(scanString(tok, !skipping_));
      }
      break;
    case 't':
      ELV_TRY(scanLiteral(tok, "true", TokenKind::kTrue));
      break;
    case 'f':
      ELV_TRY(scanLiteral(tok, "false", TokenKind::kFalse));
      break;
    case 'n':
      ELV_TRY(scanLiteral(tok, "null", TokenKind::kNull));
      break;
    default:
      if (c == '-' || isDigit(c)) {
        ELV_TRY(scanNumber(tok));
        break;
      }
      return unexpected("looking for beginning of value");
  }
  afterValue();
  // tok is a reference parameter, so a plain return would copy its text.
  return std::move(tok);
}

// Stops at the first byte that differs, so trux is reported at the x and not at the start of the
// word.
Status Tokenizer::scanLiteral(Token& tok, std::string_view word, TokenKind kind) {
  std::size_t start = pos_;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (pos_ >= input_.size()) return unexpected("");
    if (input_[pos_] != word[k]) return unexpected("in literal");
    ++pos_;
  }
  tok.kind = kind;
  tok.raw = input_.substr(start, word.size());
  // A literal must not run on into letters or digits ("truex", "null1").
  if (pos_ < input_.size()) {
    char c = input_[pos_];
    if (!isSpace(c) && c != ',' && c != ']' && c != '}')
      return unexpected("after literal");
  }
  return Ok();
}

// Checks the shape alone and keeps the number as raw text. No value is computed, so 1e999 passes
// here.
Status Tokenizer::scanNumber(Token& tok) {
  std::size_t start = pos_;
  auto n = input_.size();
  if (input_[pos_] == '-') ++pos_;
  if (pos_ >= n) return unexpected("");
  // A leading zero ends the integer part, so in 01 the 1 is left over and refused below as a byte
  // after the literal.
  if (input_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(input_[pos_])) {
    while (pos_ < n && isDigit(input_[pos_])) ++pos_;
  } else {
    return unexpected("in numeric literal");
  }
  if (pos_ < n && input_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return unexpected("");
    if (!isDigit(input_[pos_])) return unexpected("after decimal point in numeric literal");
    while (pos_ < n && isDigit(input_[pos_])) ++pos_;
  }
  if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return unexpected("");
    if (!isDigit(input_[pos_])) return unexpected("in exponent of numeric literal");
    while (pos_ < n && isDigit(input_[pos_])) ++pos_;
  }
  if (pos_ < n) {
    char c = input_[pos_];
    if (!isSpace(c) && c != ',' && c != ']' && c != '}')
      return unexpected("after numeric literal");
  }
  tok.kind = TokenKind::kNumber;
  tok.raw = input_.substr(start, pos_ - start);
  return Ok();
}

// Reads from the opening quote at pos_ through the closing one; raw includes both. Without keep
// the same checks run but text stays empty. escaped is never set to false here, so the caller must
// start it that way.
Status Tokenizer::scanString(Token& tok, bool keep, bool* escaped) {
  std::size_t start = pos_;
  tok.offset = start;
  ++pos_;  // opening quote
  std::string& out = tok.text;
  out.clear();
  const auto n = input_.size();
  // Reserve the whole string at once: the text never outgrows its raw form, so the buffer is
  // never moved and no stray copy of a secret is left behind in freed memory.
  if (keep) {
    // The closing quote is the first one not preceded by an odd number of backslashes.
    std::size_t end = pos_;
    for (;;) {
      const void* q = end < n ? std::memchr(input_.data() + end, '"', n - end) : nullptr;
      if (q == nullptr) {
        end = n;
        break;
      }
      end = static_cast<std::size_t>(static_cast<const char*>(q) - input_.data());
      // In a\"b" the first quote has one backslash before it and is passed over; in a\\" the two
      // form an escaped backslash, so the quote closes. The count stops at pos_ and cannot run
      // back over the opening quote.
      std::size_t slashes = 0;
      while (end - slashes > pos_ && input_[end - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++end;
    }
    out.reserve(end - pos_);
  }
  for (;;) {
    // Copy a run of plain bytes at once.
    std::size_t run = pos_;
#if defined(__SSE2__)
    // Sixteen bytes at a time: as signed bytes, control characters and non-ASCII bytes are
    // both below 0x20.
    {
      const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
      while (n - pos_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input_.data() + pos_));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                       _mm_cmplt_epi8(v, space));
        // Bit k of the mask stands for byte k, so the lowest set bit marks the first special byte:
        // for abc" the mask ends in 1000 and pos_ moves on by 3.
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
          pos_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        pos_ += 16;
      }
    }
#endif
    // Then the rest of the plain run, eight bytes at a time.
    pos_ += PlainRun(input_, pos_);
    if (keep) out.append(input_.substr(run, pos_ - run));
    if (pos_ >= n) return fail(ErrSyntax, "unexpected end of JSON input", pos_);
    unsigned char u = static_cast<unsigned char>(input_[pos_]);
    if (u == '"') {
      ++pos_;
      break;
    }
    if (u < 0x20) return unexpected("in string literal");
    if (u >= 0x80) {
      std::size_t len = UTF8SequenceLength(input_, pos_);
      if (len == 0) {
        if (options_.validate_utf8)
          return fail(ErrInvalidUTF8,
                      "invalid UTF-8 within string at offset " + std::to_string(pos_), pos_);
        // With validation off a malformed byte is taken over as it is and scanning resumes at the
        // next one, so text may then hold invalid UTF-8.
        len = 1;
      }
      if (keep) out.append(input_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // A backslash escape.
    if (escaped != nullptr) *escaped = true;
    std::size_t esc = pos_;
    ++pos_;
    if (pos_ >= n) return fail(ErrSyntax, "unexpected end of JSON input", pos_);
    char e = input_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        // Leaves pos_ alone on success, so the caller advances it. On failure pos_ moves to the
        // blamed byte, because unexpected reports from there.
        auto hex4 = [&](std::size_t at, std::uint32_t& v) -> Status {
          if (n - at < 4) {
            for (std::size_t k = at; k < n; ++k)
              if (hexValue(input_[k]) < 0) {
                pos_ = k;
                return unexpected("in \\u hexadecimal character escape");
              }
            pos_ = n;
            return fail(ErrSyntax, "unexpected end of JSON input", n);
          }
          v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            int h = hexValue(input_[at + k]);
            if (h < 0) {
              pos_ = at + k;
              return unexpected("in \\u hexadecimal character escape");
            }
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return Ok();
        };
        std::uint32_t cp = 0;
        ELV_TRY(hex4(pos_, cp));
        pos_ += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          bool paired = false;
          if (cp <= 0xDBFF && n - pos_ >= 2 && input_[pos_] == '\\' && input_[pos_ + 1] == 'u') {
            std::uint32_t lo = 0;
            ELV_TRY(hex4(pos_ + 2, lo));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              pos_ += 6;
              paired = true;
            }
          }
          if (!paired) {
            if (options_.validate_utf8)
              return fail(ErrInvalidUTF8,
                          "invalid surrogate in escape sequence at offset " + std::to_string(esc),
                          esc);
            cp = 0xFFFD;
          }
        }
        if (keep) AppendUTF8(out, cp);
        continue;
      }
      default:
        // pos_ has already passed the escape letter; going back makes \x blame the x and not the
        // byte behind it.
        pos_ = esc + 1;
        return unexpected("in string escape code");
    }
    if (keep) out.push_back(plain);
  }
  tok.raw = input_.substr(start, pos_ - start);
  return Ok();
}

// Reads through Next, so grammar, depth and repeated names are checked as usual, and ends just
// behind the value. The result is a view into the input. A name, a closing bracket or the end of
// the input is refused, and that failure sticks.
Result<std::string_view> Tokenizer::SkipValue() {
  // String values are checked but not copied while skipping (names still are, for the
  // repeated-name check).
  struct Skipping {
    bool& flag;
    bool old;
    explicit Skipping(bool& f) : flag(f), old(f) { flag = true; }
    ~Skipping() { flag = old; }
  } skipping(skipping_);
  ELV_ASSIGN(Token first, Next());
  switch (first.kind) {
    case TokenKind::kBeginObject:
    case TokenKind::kBeginArray: {
      // Taken after the opening token has pushed its frame. For a top-level [[1],2] depth is 1:
      // the inner ] leaves one frame and the loop goes on, the outer ] leaves none and ends it.
      // Input that stops early makes Next fail, so the loop cannot run forever.
      std::size_t depth = stack_.size();
      for (;;) {
        ELV_ASSIGN(Token t, Next());
        if ((t.kind == TokenKind::kEndObject || t.kind == TokenKind::kEndArray) &&
            stack_.size() == depth - 1)
          return input_.substr(first.offset, t.offset + 1 - first.offset);
      }
    }
    case TokenKind::kString:
    case TokenKind::kNumber:
    case TokenKind::kTrue:
    case TokenKind::kFalse:
    case TokenKind::kNull:
      return first.raw;
    default:
      return fail(ErrSyntax, "expected a value, found " + std::string(KindName(first.kind)),
                  first.offset);
  }
}

}  // namespace elvarin::strictjson
