// The one JSON writer of the program. Compact or indented (two spaces per level, "name": value),
// members in the order given or, for Value objects, sorted by the bytes of their names;
// strings with only the escapes JSON requires (quotation mark, backslash, control characters);
// "/" and non-ASCII characters are written as they are. The output buffer is overwritten with
// zeros whenever it grows and when the writer goes away, so secrets written through it leave
// no stray copies behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/internal/strictjson/value.h"

namespace elvarin::strictjson {

// Misuse of the writer (a name outside an object, unbalanced ends, a bad raw number).
inline constexpr ErrorKind ErrWrite{"json write"};
// A string that is not UTF-8, with InvalidUTF8::kFail.
inline constexpr ErrorKind ErrWriteUTF8{"json write invalid utf-8"};

enum class InvalidUTF8 : std::uint8_t {
  kFail,     // the write fails
  kReplace,  // each offending byte is written as U+FFFD
};

struct WriteOptions {
  bool indent = false;        // two spaces per level, one space after each colon
  bool sort_members = false;  // members of Value objects in ascending byte order of names
  InvalidUTF8 invalid_utf8 = InvalidUTF8::kFail;
  bool final_newline = false;  // one LF after the value
};

class Writer {
 public:
  explicit Writer(WriteOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member; a value call must follow.
  Writer& Name(std::string_view name);
  Writer& String(std::string_view text);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // A number given as raw JSON text (checked against the JSON grammar), written unchanged.
  Writer& Number(std::string_view raw);
  Writer& Write(const Value& v);
  // The standard base64 (with "=" fill) of the bytes as a string value, encoded straight into
  // the output; base64 text needs no escapes.
  Writer& Base64String(ByteView bytes);

  // Makes room for at least this many bytes of output in all, so that a text of known size is
  // written without the buffer growing (and being copied) on the way.
  void Reserve(std::size_t total);

  // The finished text, or the first error met. Fails when containers are still open or no
  // value was written.
  Result<std::string> Finish();
  // The same into a zeroing buffer.
  Result<SecretBytes> FinishSecret();

 private:
  struct Frame {
    bool object;
    std::size_t count;
    bool named;  // objects: a name was written and waits for its value
  };
  bool beginValue();
  void endValue();
  void append(std::string_view s) {
    if (s.size() > out_.capacity() - out_.size()) grow(s.size());
    out_.append(s);
  }
  void appendChar(char c) {
    if (out_.size() == out_.capacity()) grow(1);
    out_.push_back(c);
  }
  // Moves the output into a buffer with room for more bytes, wiping the old one.
  void grow(std::size_t more);
  void newline(std::size_t depth);
  void quoted(std::string_view s);
  void setError(Error e);

  WriteOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;  // a complete top-level value was written
  bool failed_ = false;
  Error error_;
};

// Canonical compact JSON: members sorted by the bytes of their names, no whitespace, no final
// line break; fails on text that is not UTF-8.
Result<std::string> Marshal(const Value& v);
// Indented JSON with members in their given order and a final line break.
Result<std::string> MarshalIndent(const Value& v, InvalidUTF8 invalid = InvalidUTF8::kFail);
// Any other combination.
Result<std::string> WriteValue(const Value& v, WriteOptions options);

}  // namespace elvarin::strictjson
