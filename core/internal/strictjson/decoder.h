// Strict decoding of JSON text into the program's own records. A reader walks an object member
// by member and hands each name to the caller, who reads the value with a typed reader (or
// skips it, or refuses it); wrong types, unknown and missing members become typed errors whose
// detail names the place ("kdf.memory_kib", "entries[2].id"). The policy (refuse or skip
// unknown members, what a null means, repeated names) is the caller's, through the options.
//
//   strictjson::Decoder d(text);
//   bool have_alg = false;
//   ELV_TRY(d.Object([&](std::string_view name) -> Status {
//     if (name == "alg") { have_alg = true; return d.String(rec.alg); }
//     if (name == "memory_kib") return d.Uint(rec.memory_kib);
//     return d.Unknown(name);
//   }));
//   if (!have_alg) return Fail(d.Missing("alg"));
//   ELV_TRY(d.End());
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/internal/strictjson/tokenizer.h"
#include "core/internal/strictjson/value.h"

namespace elvarin::strictjson {

// A value of another JSON type than the record wants. detail() is the place.
inline constexpr ErrorKind ErrWrongType{"json wrong type"};
// A number that is not an integer, or outside the record's range. detail() is the place.
inline constexpr ErrorKind ErrOutOfRange{"json number out of range"};
// A member that the record does not define (with reject_unknown). detail() is the place.
inline constexpr ErrorKind ErrUnknownMember{"json unknown member"};
// A required member that is not there (made by Missing()). detail() is the place.
inline constexpr ErrorKind ErrMissingMember{"json missing member"};

// A member or element callback that did not consume exactly one value.
inline constexpr ErrorKind ErrDecoderMisuse{"json decoder misuse"};

struct DecodeOptions {
  TokenizerOptions tokenizer;
  // Unknown(): true refuses the member, false skips its value.
  bool reject_unknown = true;
  // true: a null read by a typed reader leaves the target unchanged; false: a null is a value
  // of the wrong type.
  bool null_as_absent = false;
};

// A string value read by Decoder::StringInPlace(): a view into the decoder's input when the
// string holds no escape (large base64 members are then never copied), its unescaped text in
// its own storage otherwise. Valid as long as the input is; copies and moves keep it valid.
class InPlaceString {
 public:
  std::string_view View() const { return copied_ ? std::string_view(own_) : in_input_; }

 private:
  friend class Decoder;
  std::string_view in_input_;
  std::string own_;
  bool copied_ = false;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text, DecodeOptions options = {});

  // The kind of the next token.
  TokenKind Peek() { return tz_.Peek(); }
  bool NextIsNull() { return tz_.Peek() == TokenKind::kNull; }

  Status String(std::string& out);
  // The same reader (same checks, errors and null handling), without copying the text when
  // the string holds no escape.
  Status StringInPlace(InPlaceString& out);
  Status Bool(bool& out);
  // A plain integer (digits, with "-" for Int) within the range.
  Status Uint(std::uint64_t& out, std::uint64_t max);
  Status Int(std::int64_t& out, std::int64_t min, std::int64_t max);
  template <class T>
  Status Uint(T& out) {
    std::uint64_t v = 0;
    bool null = NextIsNull();
    ELV_TRY(Uint(v, std::numeric_limits<T>::max()));
    if (!null) out = static_cast<T>(v);
    return Ok();
  }
  template <class T>
  Status Int(T& out) {
    std::int64_t v = 0;
    bool null = NextIsNull();
    ELV_TRY(Int(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    if (!null) out = static_cast<T>(v);
    return Ok();
  }
  // Any number, as its raw text.
  Status RawNumber(std::string& out);
  Status StringList(std::vector<std::string>& out);
  // Any value, as a generic value (nesting limited as in ParseValue).
  Status Generic(Value& out);
  // Consumes the next value and returns its exact bytes.
  Result<std::string_view> Raw();
  // Inside an Object() callback: the offset of the current member's name (its opening quote),
  // so that input.substr(MemberOffset(), tokenizer().Offset() - MemberOffset()) is the whole
  // member once its value has been read.
  std::size_t MemberOffset() const { return member_offset_; }

  // Reads an object; member is called once per member, in order, with its name, and must
  // consume the value (through a reader, Raw() or Unknown()).
  Status Object(const std::function<Status(std::string_view name)>& member);
  // Reads an array; element is called once per element and must consume it.
  Status Array(const std::function<Status()>& element);
  // A member the record does not define: refused or skipped, as the options say.
  Status Unknown(std::string_view name);

  // Only whitespace may remain ("trailing content" otherwise).
  Status End();

  // The error for a required member that is missing from the object just read.
  Error Missing(std::string_view name) const;
  // The current place, for the caller's own errors.
  std::string Path() const;

  Tokenizer& tokenizer() { return tz_; }

 private:
  // in_place: a string value comes as Tokenizer::NextInPlace() hands it out.
  Result<Token> valueToken(std::string_view want, bool& is_null, bool in_place = false);
  Error typeError(std::string_view want, const Token& got) const;

  Tokenizer tz_;
  DecodeOptions options_;
  std::vector<std::string> path_;
  std::size_t member_offset_ = 0;
};

}  // namespace elvarin::strictjson
