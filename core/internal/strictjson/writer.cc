/*
 * Writes JSON text into one growing buffer, either call by call or from a whole value tree. A
 * stack with one frame per open object or array decides where commas, names and line breaks go:
 * each value passes through beginValue() before its bytes and endValue() after them. The first
 * error is kept and turns later calls into no-ops, so callers may chain calls and look at the
 * result of Finish() alone. The buffer is wiped whenever it is replaced or destroyed, since it may
 * hold secrets.
 */
#include "core/internal/strictjson/writer.h"

#include <cstring>

#include <algorithm>

#include "core/internal/strictjson/utf8.h"

namespace elvarin::strictjson {

namespace {

// Walks the number grammar once from left to right and accepts only if it ends at the last byte.
// In "01" the zero is taken alone, so i stops at 1 with n at 2 and the text is refused; "1." fails
// because a digit must follow the point.
bool validNumber(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

Writer::Writer(WriteOptions options) : options_(options) {}

Writer::~Writer() { WipeString(out_); }

void Writer::setError(Error e) {
  // Later errors are dropped, as they tend to be consequences of the first.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(e);
  }
}

// Copies into a new buffer by hand because a string that reallocates by itself would release the
// old bytes without wiping them. Anything that adds to out_ must therefore make room here first.
// At least doubling the capacity keeps repeated appends cheap: with capacity 64, size 60 and 10
// more bytes, 128 are reserved.
void Writer::grow(std::size_t more) {
  std::string bigger;
  bigger.reserve(std::max<std::size_t>({64, out_.capacity() * 2, out_.size() + more}));
  bigger.append(out_);
  WipeString(out_);
  out_.swap(bigger);
}

void Writer::Reserve(std::size_t total) {
  // total counts the whole text while grow() takes the bytes to add. The subtraction cannot wrap,
  // because total exceeds the capacity and so the size.
  if (total > out_.capacity()) grow(total - out_.size());
}

void Writer::newline(std::size_t depth) {
  appendChar('\n');
  for (std::size_t i = 0; i < depth; ++i) append("  ");
}

// Starts a value at the current place: separators and indentation. False on misuse.
bool Writer::beginValue() {
  if (failed_) return false;
  if (stack_.empty()) {
    if (done_) {
      setError(Error(ErrWrite, "json writer: a second top-level value"));
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.named) {
      setError(Error(ErrWrite, "json writer: a member value without a name"));
      return false;
    }
    // Name() has already written the comma, the indentation and the colon, so a member value only
    // uses up the pending name.
    f.named = false;
    return true;
  }
  if (f.count > 0) appendChar(',');
  if (options_.indent) newline(stack_.size());
  return true;
}

// Must run after a closing bracket has popped its own frame, so that the finished object or array
// is counted in the one around it. At the top level it marks the text complete.
void Writer::endValue() {
  if (stack_.empty()) {
    done_ = true;
    return;
  }
  ++stack_.back().count;
}

void Writer::quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = PlainRun(s, 0);
  if (start == s.size()) {
    // Most texts: nothing to escape or check, one copy.
    if (s.size() + 2 > out_.capacity() - out_.size()) grow(s.size() + 2);
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
    return;
  }
  appendChar('"');
  // run is the first byte not yet copied and i the scanning position; bytes between them go out
  // together when an escape or the end is reached. For a"b, the a is copied at the quote, the
  // escaped quote follows, run becomes 2 and the closing append copies b.
  std::size_t run = 0;
  for (std::size_t i = start; i < s.size();) {
    i += PlainRun(s, i);
    if (i >= s.size()) break;
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u != '"' && u != '\\' && u < 0x80) {
      ++i;
      continue;
    }
    if (u >= 0x80) {
      std::size_t len = UTF8SequenceLength(s, i);
      if (len > 0) {
        // A valid sequence stays in the pending run and is copied unchanged.
        i += len;
        continue;
      }
      append(s.substr(run, i - run));
      if (options_.invalid_utf8 == InvalidUTF8::kFail) {
        setError(Error(ErrWriteUTF8, "json: invalid UTF-8 in string")
                     .WithCode(static_cast<std::int64_t>(i)));
        return;
      }
      append("\xEF\xBF\xBD");
      // Moves on by one byte only, so two bytes 0xFF become two replacement characters and a valid
      // character right behind a bad byte survives.
      run = ++i;
      continue;
    }
    append(s.substr(run, i - run));
    switch (u) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\f': append("\\f"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        append(std::string_view(esc, 6));
      }
    }
    run = ++i;
  }
  append(s.substr(run));
  appendChar('"');
}

Writer& Writer::BeginObject() {
  // Runs before the push because separators and the pending name belong to the enclosing frame.
  if (!beginValue()) return *this;
  appendChar('{');
  stack_.push_back(Frame{true, 0, false});
  return *this;
}

Writer& Writer::BeginArray() {
  if (!beginValue()) return *this;
  appendChar('[');
  stack_.push_back(Frame{false, 0, false});
  return *this;
}

Writer& Writer::EndObject() {
  if (failed_) return *this;
  // A pending name means a member without its value, which cannot be closed.
  if (stack_.empty() || !stack_.back().object || stack_.back().named) {
    setError(Error(ErrWrite, "json writer: unbalanced end of object"));
    return *this;
  }
  // Read before the frame goes. The line break after the pop then uses the outer depth, which
  // aligns the closing brace with its opening line, and an empty object stays {} even when
  // indenting.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && options_.indent) newline(stack_.size());
  appendChar('}');
  endValue();
  return *this;
}

Writer& Writer::EndArray() {
  if (failed_) return *this;
  if (stack_.empty() || stack_.back().object) {
    setError(Error(ErrWrite, "json writer: unbalanced end of array"));
    return *this;
  }
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && options_.indent) newline(stack_.size());
  appendChar(']');
  endValue();
  return *this;
}

Writer& Writer::Name(std::string_view name) {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().named) {
    setError(Error(ErrWrite, "json writer: a member name outside an object"));
    return *this;
  }
  Frame& f = stack_.back();
  if (f.count > 0) appendChar(',');
  if (options_.indent) newline(stack_.size());
  quoted(name);
  appendChar(':');
  if (options_.indent) appendChar(' ');
  f.named = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (!beginValue()) return *this;
  quoted(text);
  endValue();
  return *this;
}

Writer& Writer::Bool(bool b) {
  if (!beginValue()) return *this;
  append(b ? "true" : "false");
  endValue();
  return *this;
}

Writer& Writer::Null() {
  if (!beginValue()) return *this;
  append("null");
  endValue();
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  if (!beginValue()) return *this;
  append(std::to_string(v));
  endValue();
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  if (!beginValue()) return *this;
  append(std::to_string(v));
  endValue();
  return *this;
}

Writer& Writer::Number(std::string_view raw) {
  if (failed_) return *this;
  // Checked before beginValue() so that a refused number leaves no separator behind and does not
  // use up the pending name.
  if (!validNumber(raw)) {
    setError(Error(ErrWrite, "json writer: invalid number"));
    return *this;
  }
  if (!beginValue()) return *this;
  append(raw);
  endValue();
  return *this;
}

// Recurses through the same public calls a caller would use, so their checks apply to the tree
// too. After a failure inside it the remaining calls do nothing.
Writer& Writer::Write(const Value& v) {
  if (failed_) return *this;
  switch (v.kind()) {
    case Value::Kind::kNull: return Null();
    case Value::Kind::kBool: return Bool(v.AsBool());
    case Value::Kind::kNumber: return Number(v.Text());
    case Value::Kind::kString: return String(v.Text());
    case Value::Kind::kArray:
      BeginArray();
      for (const Value& item : v.Items()) Write(item);
      return EndArray();
    case Value::Kind::kObject: {
      BeginObject();
      if (options_.sort_members) {
        std::vector<const Member*> order;
        order.reserve(v.Members().size());
        for (const Member& m : v.Members()) order.push_back(&m);
        // Sorts pointers, leaving the value untouched and its members uncopied. Names compare byte
        // by byte, so "Z" comes before "a", and equal names keep their order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
        for (const Member* m : order) Name(m->name).Write(m->value);
      } else {
        for (const Member& m : v.Members()) Name(m.name).Write(m.value);
      }
      return EndObject();
    }
  }
  return *this;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two base64 characters of every 12-bit group, in memory order.
struct Base64Pairs {
  std::uint16_t pair[4096];
  constexpr Base64Pairs() : pair() {
    for (unsigned v = 0; v < 4096; ++v) {
      // The first character takes the low byte, which a little-endian machine stores first, so
      // encodeBase64() can copy both at once. Entry 1 holds 'A' low and 'B' high.
      pair[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64[v >> 6]) |
                                           (static_cast<unsigned char>(kBase64[v & 63]) << 8));
    }
  }
};
constexpr Base64Pairs kPairs;

// Standard base64 with fill of n bytes into out, which has room for (n + 2) / 3 * 4 characters.
void encodeBase64(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make two 12-bit indexes. For "Man", 0x4D616E splits into 0x4D6 and 0x16E, which
    // give "TW" and "Fu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    const std::uint16_t hi = kPairs.pair[v >> 12], lo = kPairs.pair[v & 0xFFF];
    std::memcpy(out, &hi, 2);
    std::memcpy(out + 2, &lo, 2);
    out += 4;
  }
  // A rest of one or two bytes is padded with zero bits and filled up with '=': "M" gives "TQ=="
  // and "Ma" gives "TWE=". With no rest, nothing is added.
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = out[3] = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out[0] = kBase64[v >> 18];
    out[1] = kBase64[(v >> 12) & 63];
    out[2] = kBase64[(v >> 6) & 63];
    out[3] = '=';
  }
}

}  // namespace

Writer& Writer::Base64String(ByteView bytes) {
  if (!beginValue()) return *this;
  const std::size_t len = (bytes.size() + 2) / 3 * 4;
  // Growing first keeps the resize below from reallocating, which would release the old buffer
  // unwiped. The extra 2 are the quotes.
  if (len + 2 > out_.capacity() - out_.size()) grow(len + 2);
  const std::size_t at = out_.size();
  // Encodes straight into the buffer, without a temporary copy of the text. The callback fills
  // each byte from at to the end; those before it are kept.
  out_.resize_and_overwrite(at + len + 2, [&](char* buf, std::size_t size) {
    buf[at] = '"';
    encodeBase64(bytes.data(), bytes.size(), buf + at + 1);
    buf[size - 1] = '"';
    return size;
  });
  endValue();
  return *this;
}

Result<std::string> Writer::Finish() {
  if (failed_) return Fail(error_);
  if (!stack_.empty() || !done_) return Fail(Error(ErrWrite, "json writer: incomplete value"));
  if (options_.final_newline) appendChar('\n');
  std::string out = std::move(out_);
  // A moved-from string has unspecified content, so it is replaced. Setting failed_ then closes
  // the writer: further writes are ignored and a second Finish() reports the error set here.
  out_ = std::string();
  failed_ = true;
  error_ = Error(ErrWrite, "json writer: already finished");
  return out;
}

Result<SecretBytes> Writer::FinishSecret() {
  ELV_ASSIGN(std::string text, Finish());
  // The bytes are taken over before the intermediate string is wiped, so the order of these two
  // lines matters.
  SecretBytes out(text);
  WipeString(text);
  return out;
}

Result<std::string> WriteValue(const Value& v, WriteOptions options) {
  Writer w(options);
  w.Write(v);
  return w.Finish();
}

Result<std::string> Marshal(const Value& v) {
  WriteOptions o;
  // Sorting makes the text independent of the order in which members were added.
  o.sort_members = true;
  return WriteValue(v, o);
}

Result<std::string> MarshalIndent(const Value& v, InvalidUTF8 invalid) {
  WriteOptions o;
  o.indent = true;
  o.final_newline = true;
  o.invalid_utf8 = invalid;
  return WriteValue(v, o);
}

}  // namespace elvarin::strictjson
