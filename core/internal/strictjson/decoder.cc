/*
 * Pulls tokens from one tokenizer and turns them into typed values, or into errors that carry a
 * place and a byte offset. The scalar readers go through valueToken, which settles nulls and stray
 * closers, and they write their target only once the checks have passed. Object and Array call
 * back into the caller, who reads the nested value with the same decoder, so the tokenizer's
 * position, path_ and member_offset_ are shared by all nesting levels. End is a separate last
 * call, because no reader looks past its own value.
 */
#include "core/internal/strictjson/decoder.h"

#include <charconv>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::strictjson {

Decoder::Decoder(std::string_view text, DecodeOptions options)
    : tz_(text, options.tokenizer), options_(options) {}

std::string Decoder::Path() const {
  std::string p;
  for (const std::string& part : path_) {
    // An index part brings its own bracket and takes no dot: "kdf", "sites" and "[1]" join to
    // kdf.sites[1].
    if (!p.empty() && part.front() != '[') p.push_back('.');
    p += part;
  }
  return p;
}

Error Decoder::typeError(std::string_view want, const Token& got) const {
  return Error(ErrWrongType, "json: cannot read " + std::string(KindName(got.kind)) + " as " +
                                 std::string(want))
      .WithDetail(Path())
      .WithCode(static_cast<std::int64_t>(got.offset));
}

Error Decoder::Missing(std::string_view name) const {
  // The missing member was never entered, so path_ holds only the object around it and the name is
  // added here. Call this while that object is still the current place: "kdf" and "alg" then give
  // kdf.alg.
  std::string place = Path();
  if (!place.empty()) place.push_back('.');
  place += name;
  return Error(ErrMissingMember, "json: missing member " + place).WithDetail(place);
}

// The next value's first token; a null is reported through is_null (or refused).
Result<Token> Decoder::valueToken(std::string_view want, bool& is_null, bool in_place) {
  ELV_ASSIGN(Token t, in_place ? tz_.NextInPlace() : tz_.Next());
  is_null = t.kind == TokenKind::kNull;
  if (is_null && !options_.null_as_absent) return Fail(typeError(want, t));
  // A closer or the end of input here means that a reader was called where no value is left, for
  // instance once more after the last element.
  if (t.kind == TokenKind::kEnd || t.kind == TokenKind::kEndArray || t.kind == TokenKind::kEndObject)
    return Fail(Error(ErrSyntax, "json: expected a value").WithCode(static_cast<std::int64_t>(t.offset)));
  return t;
}

Status Decoder::String(std::string& out) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("string", null));
  // The null token is consumed by now, so an enclosing Object or Array still sees progress.
  if (null) return Ok();
  if (t.kind != TokenKind::kString) {
    // Consume the rest of a container so the error is about this member alone.
    return Fail(typeError("string", t));
  }
  out = std::move(t.text);
  return Ok();
}

Status Decoder::StringInPlace(InPlaceString& out) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("string", null, true));
  if (null) return Ok();
  if (t.kind != TokenKind::kString) return Fail(typeError("string", t));
  // copied_ tells which of the two members holds the text. The other one is emptied, so a target
  // that is read into twice keeps nothing of the first text.
  out.copied_ = !t.in_place;
  if (t.in_place) {
    out.in_input_ = t.Text();
    out.own_.clear();
  } else {
    out.in_input_ = {};
    out.own_ = std::move(t.text);
  }
  return Ok();
}

Status Decoder::Bool(bool& out) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("boolean", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse) return Fail(typeError("boolean", t));
  out = t.kind == TokenKind::kTrue;
  return Ok();
}

Status Decoder::Uint(std::uint64_t& out, std::uint64_t max) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("unsigned integer", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kNumber) return Fail(typeError("unsigned integer", t));
  std::uint64_t v = 0;
  const char* b = t.raw.data();
  const char* e = b + t.raw.size();
  auto [end, ec] = std::from_chars(b, e, v, 10);
  // 1.0 and 1e3 are valid JSON numbers, but the parse stops at "." and "e", so end != e refuses
  // them. A value beyond 64 bits comes back in ec; 4294967296 parses and is then refused by a
  // 32-bit max.
  if (ec != std::errc() || end != e || t.raw.front() == '-' || v > max)
    return Fail(Error(ErrOutOfRange, "json: number " + std::string(t.raw) + " out of range")
                    .WithDetail(Path())
                    .WithCode(static_cast<std::int64_t>(t.offset)));
  out = v;
  return Ok();
}

Status Decoder::Int(std::int64_t& out, std::int64_t min, std::int64_t max) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("integer", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kNumber) return Fail(typeError("integer", t));
  std::int64_t v = 0;
  const char* b = t.raw.data();
  const char* e = b + t.raw.size();
  auto [end, ec] = std::from_chars(b, e, v, 10);
  // 9223372036854775808 is one past the largest int64 and fails through ec, so v is compared with
  // min and max only when it was really read.
  if (ec != std::errc() || end != e || v < min || v > max)
    return Fail(Error(ErrOutOfRange, "json: number " + std::string(t.raw) + " out of range")
                    .WithDetail(Path())
                    .WithCode(static_cast<std::int64_t>(t.offset)));
  out = v;
  return Ok();
}

Status Decoder::RawNumber(std::string& out) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("number", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kNumber) return Fail(typeError("number", t));
  out.assign(t.raw);
  return Ok();
}

Status Decoder::StringList(std::vector<std::string>& out) {
  // Array would also return success for an accepted null, and the empty list would then replace
  // what out holds, so the null is taken here first.
  if (NextIsNull() && options_.null_as_absent) {
    ELV_TRY(tz_.Next());
    return Ok();
  }
  // Filled apart from out, so a wrong element half-way leaves out as it was.
  std::vector<std::string> list;
  ELV_TRY(Array([&]() -> Status {
    std::string s;
    ELV_TRY(String(s));
    list.push_back(std::move(s));
    return Ok();
  }));
  out = std::move(list);
  return Ok();
}

Status Decoder::Generic(Value& out) {
  // Does not go through valueToken: a null is a value like any other here, whatever null_as_absent
  // says.
  ELV_ASSIGN(Value v, ReadValue(tz_));
  out = std::move(v);
  return Ok();
}

Result<std::string_view> Decoder::Raw() { return tz_.SkipValue(); }

Status Decoder::Object(const std::function<Status(std::string_view name)>& member) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("object", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kBeginObject) return Fail(typeError("object", t));
  // Measured with the object already open, so a callback that reads one whole value comes back to
  // this depth.
  std::size_t depth = tz_.Depth();
  for (;;) {
    ELV_ASSIGN(Token name, tz_.Next());
    if (name.kind == TokenKind::kEndObject) return Ok();
    path_.push_back(name.text);
    std::size_t before = tz_.Offset();
    // An Object call inside the callback overwrites member_offset_, so the outer offset is put
    // back afterwards, on failure too.
    std::size_t outer_member = member_offset_;
    member_offset_ = name.offset;
    Status st = member(name.text);
    member_offset_ = outer_member;
    if (!st) {
      path_.pop_back();
      return st;
    }
    path_.pop_back();
    // The callback must have consumed exactly the member's value.
    if (tz_.Depth() != depth || tz_.Offset() == before)
      return Fail(Error(ErrDecoderMisuse, "json decoder: member value not consumed").WithDetail(Path()));
  }
}

Status Decoder::Array(const std::function<Status()>& element) {
  bool null = false;
  ELV_ASSIGN(Token t, valueToken("array", null));
  if (null) return Ok();
  if (t.kind != TokenKind::kBeginArray) return Fail(typeError("array", t));
  std::size_t depth = tz_.Depth();
  for (std::size_t i = 0;; ++i) {
    // Only peeked at, because any token but the closer belongs to the element callback and has to
    // stay unread.
    if (tz_.Peek() == TokenKind::kEndArray) {
      ELV_ASSIGN(Token end, tz_.Next());
      if (end.kind == TokenKind::kEndArray) return Ok();
    }
    std::string place(1, '[');
    place.append(std::to_string(i)).push_back(']');
    path_.push_back(std::move(place));
    std::size_t before = tz_.Offset();
    Status st = element();
    path_.pop_back();
    if (!st) return st;
    if (tz_.Depth() != depth || tz_.Offset() == before)
      return Fail(Error(ErrDecoderMisuse, "json decoder: element not consumed").WithDetail(Path()));
  }
}

Status Decoder::Unknown(std::string_view name) {
  if (options_.reject_unknown) {
    // This is where the tokenizer stands after the name, not the offset of the name itself. The
    // place already ends in the name, as Object put it on path_ before the callback.
    std::size_t at = tz_.Offset();
    return Fail(Error(ErrUnknownMember, "json: unknown member \"" + std::string(name) + "\"")
                    .WithDetail(Path())
                    .WithCode(static_cast<std::int64_t>(at)));
  }
  ELV_TRY(tz_.SkipValue());
  return Ok();
}

Status Decoder::End() {
  // Looks at the bytes instead of asking for a token, so whatever is left, even bytes that form no
  // token, is reported as trailing content and not as a syntax error.
  std::string_view in = tz_.Input();
  std::size_t p = tz_.Offset();
  while (p < in.size() && (in[p] == ' ' || in[p] == '\t' || in[p] == '\n' || in[p] == '\r')) ++p;
  if (p < in.size())
    return Fail(Error(ErrTrailingContent, "trailing content").WithCode(static_cast<std::int64_t>(p)));
  return Ok();
}

}  // namespace elvarin::strictjson
