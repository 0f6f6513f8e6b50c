// Strict JSON reading: a pass that refuses every null, plain unsigned integers, a generic value
// reader with a nesting limit, and strict base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/internal/strictjson/tokenizer.h"
#include "core/internal/strictjson/value.h"

namespace elvarin::strictjson {

inline constexpr ErrorKind ErrNullValue{"null value"};
inline constexpr ErrorKind ErrTrailingContent{"trailing content"};
inline constexpr ErrorKind ErrRecursionLimit{"recursion limit exceeded"};
inline constexpr ErrorKind ErrNumberRange{"number out of range"};
inline constexpr ErrorKind ErrBase64{"illegal base64 data"};

// Nesting that ParseValue refuses: 127 nested objects and arrays are read, 128 are not.
inline constexpr std::size_t kMaxParseDepth = 128;

// Reads every token of text; fails with the tokenizer's error or, at the first null literal,
// "null value". Several top-level values are accepted.
Status RejectNull(std::string_view text, TokenizerOptions options = {});

// The value of a raw JSON value text when it is one or more decimal digits that fit 64 bits;
// nothing otherwise (signs, fractions, exponents, quotes, empty text, overflow).
std::optional<std::uint64_t> Uint64(std::string_view raw);

// Reads exactly one JSON value (duplicate names allowed, the last one wins; 127 levels of
// nesting at most; numbers beyond the finite double range refused, kept as raw text).
Result<Value> ParseValue(std::string_view text);

// Reads the one value that starts at the tokenizer's next token, under the same rules as
// ParseValue (nesting counted from the tokenizer's current depth).
Result<Value> ReadValue(Tokenizer& tz);

// Strict standard base64: "=" fill to a multiple of four, no line breaks or other characters,
// unused low bits of the last symbol zero. The empty text is zero bytes.
Result<Bytes> Base64(std::string_view text);
// The number of bytes Base64(text) decodes to, with exactly its checks and errors, without
// decoding anything (for callers that only need the text judged).
Result<std::size_t> Base64Size(std::string_view text);

}  // namespace elvarin::strictjson
