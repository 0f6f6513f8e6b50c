/*
 * Refuses texts that hold a null, reads text into a tree of generic values, reads a plain unsigned
 * number, and checks or decodes base64. ReadValue and ParseValue take a first token and give it to
 * the recursive parseValue, which pulls the rest from the same tokenizer; ReadValue leaves the
 * tokenizer after the value, while ParseValue also refuses anything but whitespace behind it.
 * Base64 and Base64Size share the shape check and the last-quad reader and test in the same order,
 * so a bad text gets the same offset from both.
 */
#include "core/internal/strictjson/strictjson.h"

#include <algorithm>
#include <cstring>

#include <locale.h>
#include <math.h>
#include <stdlib.h>

#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <map>

namespace elvarin::strictjson {

Status RejectNull(std::string_view text, TokenizerOptions options) {
  Tokenizer tz(text, options);
  for (;;) {
    ELV_ASSIGN(Token t, tz.Next());
    if (t.kind == TokenKind::kEnd) return Ok();
    // Stops at the first null, at whatever depth, so the text behind it is not looked at. A
    // tokenizer error that comes earlier is returned instead.
    if (t.kind == TokenKind::kNull)
      return Fail(Error(ErrNullValue, "null value").WithCode(static_cast<std::int64_t>(t.offset)));
  }
}

// Takes digits only: "12" gives 12 and "007" gives 7, while "-1", "1.0", "1e3" and an empty text
// give nothing. 18446744073709551616, one past the largest value, gives nothing either.
std::optional<std::uint64_t> Uint64(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  if (i >= raw.size()) return std::nullopt;
  char first = raw[i];
  if (!(first == '-' || (first >= '0' && first <= '9'))) return std::nullopt;
  if (raw.find_first_of(".eE-+") != std::string_view::npos) return std::nullopt;
  // The whole raw text must be digits only.
  for (char c : raw)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v, 10);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

namespace {

// Parses numbers independent of the process's locale.
locale_t cLocale() {
  // Made on first use and never freed, since later parses use the same one.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool beyondDoubleRange(std::string_view raw) {
  // strtod_l needs a terminated string, which a view does not promise. A number too large comes
  // back as infinity, so 1e400 is caught; 1e-400 shrinks towards zero and passes.
  std::string s(raw);
  char* end = nullptr;
  double d = strtod_l(s.c_str(), &end, cLocale());
  return isinf(d);
}

// tok is the value's first token, already taken from tz, and depth is the number of containers
// around the value.
Result<Value> parseValue(Tokenizer& tz, Token tok, std::size_t depth) {
  switch (tok.kind) {
    case TokenKind::kBeginArray:
    case TokenKind::kBeginObject: {
      // Bounds the recursion, and with it the stack. If the limit were 100, the 99th nested
      // container (depth 98) would pass and the 100th would fail. Scalars do not recurse and need
      // no check.
      if (depth + 1 >= kMaxParseDepth)
        return Fail(Error(ErrRecursionLimit, "recursion limit exceeded")
                        .WithCode(static_cast<std::int64_t>(tok.offset)));
      if (tok.kind == TokenKind::kBeginArray) {
        Value arr = Value::Array();
        for (;;) {
          ELV_ASSIGN(Token t, tz.Next());
          if (t.kind == TokenKind::kEndArray) return arr;
          ELV_ASSIGN(Value v, parseValue(tz, std::move(t), depth + 1));
          arr.Append(std::move(v));
        }
      }
      Value obj = Value::Object();
      std::map<std::string, std::size_t, std::less<>> index;  // ordered: a hash map could be flooded
      for (;;) {
        ELV_ASSIGN(Token name, tz.Next());
        if (name.kind == TokenKind::kEndObject) return obj;
        ELV_ASSIGN(Token t, tz.Next());
        ELV_ASSIGN(Value v, parseValue(tz, std::move(t), depth + 1));
        // index maps a name to its position among the members. The key is a copy, so the name can
        // still be moved into the member below. A repeated name keeps its first position and takes
        // the last value: {"a":1,"b":2,"a":3} gives a = 3, then b = 2.
        auto [it, fresh] = index.try_emplace(name.text, obj.Members().size());
        if (fresh)
          obj.Members().push_back(Member{std::move(name.text), std::move(v)});
        else
          obj.Members()[it->second].value = std::move(v);
      }
    }
    case TokenKind::kString: return Value::String(std::move(tok.text));
    case TokenKind::kTrue: return Value::Bool(true);
    case TokenKind::kFalse: return Value::Bool(false);
    case TokenKind::kNull: return Value();
    case TokenKind::kNumber:
      if (beyondDoubleRange(tok.raw))
        return Fail(Error(ErrNumberRange, "number out of range")
                        .WithCode(static_cast<std::int64_t>(tok.offset)));
      // Kept as written, so long integers and decimals lose no digits; the double served the range
      // check alone.
      return Value::Number(std::string(tok.raw));
    // Closers, names and the end of input come here, as none of them can start a value.
    default:
      return Fail(Error(ErrSyntax, "unexpected end of JSON input")
                      .WithCode(static_cast<std::int64_t>(tok.offset)));
  }
}

// The value of each base64 symbol, or -1.
struct B64Table {
  std::int8_t v[256];
  // Runs at compile time for kB64Table. "A" gives 0, "b" 27 and "9" 61; "=" stays at -1, because
  // fill is not a symbol and is handled apart.
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 26; ++i) {
      v['A' + i] = static_cast<std::int8_t>(i);
      v['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::int8_t>(52 + i);
    v[static_cast<unsigned char>('+')] = 62;
    v[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr B64Table kB64Table;

// Without the cast, a byte above 0x7F would be a negative index where char is signed.
int b64Index(char c) { return kB64Table.v[static_cast<unsigned char>(c)]; }

std::unexpected<Error> badBase64(std::size_t at) {
  return Fail(Error(ErrBase64, "illegal base64 data").WithCode(static_cast<std::int64_t>(at)));
}

}  // namespace

Result<Value> ReadValue(Tokenizer& tz) {
  // Taken before the first token, so containers already open in tz count towards the recursion
  // limit.
  std::size_t depth = tz.Depth();
  ELV_ASSIGN(Token first, tz.Next());
  if (first.kind == TokenKind::kEnd || first.kind == TokenKind::kEndArray ||
      first.kind == TokenKind::kEndObject || first.kind == TokenKind::kName)
    return Fail(Error(ErrSyntax, "expected a value, found " + std::string(KindName(first.kind)))
                    .WithCode(static_cast<std::int64_t>(first.offset)));
  return parseValue(tz, std::move(first), depth);
}

Result<Value> ParseValue(std::string_view text) {
  TokenizerOptions opts;
  // parseValue settles repeated names itself, so the tokenizer has to let them through.
  opts.allow_duplicate_names = true;
  Tokenizer tz(text, opts);
  ELV_ASSIGN(Token first, tz.Next());
  // Caught here so that an empty or blank text is reported at offset 0.
  if (first.kind == TokenKind::kEnd)
    return Fail(Error(ErrSyntax, "unexpected end of JSON input").WithCode(0));
  ELV_ASSIGN(Value v, parseValue(tz, std::move(first), 0));
  // Only whitespace may follow the value.
  std::size_t p = tz.Offset();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  if (p < text.size())
    return Fail(Error(ErrTrailingContent, "trailing content").WithCode(static_cast<std::int64_t>(p)));
  return v;
}

namespace {

// The checks before any symbol is read: no line breaks, whole quads. Line breaks are looked
// for from offset from on (the caller knows there are none before it).
Status base64Shape(std::string_view text, std::size_t from = 0) {
  // One vectorised search per character (find_first_of would search the set once per byte).
  const std::size_t n = text.size() - from;
  const char* p = text.data() + from;
  // An empty view may have a null pointer, which memchr must not be given even for a length of 0.
  const void* cr = n == 0 ? nullptr : std::memchr(p, '\r', n);
  const void* lf = n == 0 ? nullptr : std::memchr(p, '\n', n);
  if (cr || lf) {
    // The earlier break is the one reported: with CR at 2 and LF at 3, that is 2.
    std::size_t at = text.size();
    if (cr) at = std::min(at, static_cast<std::size_t>(static_cast<const char*>(cr) - text.data()));
    if (lf) at = std::min(at, static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()));
    return badBase64(at);
  }
  // Reports where the incomplete quad starts: 10 bytes hold two whole quads, so the offset is 8.
  if (text.size() % 4 != 0) return badBase64(text.size() - text.size() % 4);
  return Ok();
}

// The offset of the first byte of text[0, end) that is not a base64 symbol, or end.
std::size_t firstNonSymbol(std::string_view text, std::size_t end) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // As signed bytes, non-ASCII bytes are negative and fall outside every range.
  const __m128i upper_lo = _mm_set1_epi8('A' - 1), upper_hi = _mm_set1_epi8('Z' + 1);
  const __m128i lower_lo = _mm_set1_epi8('a' - 1), lower_hi = _mm_set1_epi8('z' + 1);
  const __m128i digit_lo = _mm_set1_epi8('0' - 1), digit_hi = _mm_set1_epi8('9' + 1);
  const __m128i plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/');
  // Both compares are strict, so each bound sits one outside its range: '0' - 1 and '9' + 1 admit
  // exactly the digits.
  auto in = [](__m128i v, __m128i lo, __m128i hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, lo), _mm_cmplt_epi8(v, hi));
  };
  // i never passes end, so the unsigned difference cannot wrap. Fewer than 16 remaining bytes go
  // to the loop at the end.
  for (; end - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i ok = _mm_or_si128(_mm_or_si128(in(v, upper_lo, upper_hi), in(v, lower_lo, lower_hi)),
                              _mm_or_si128(in(v, digit_lo, digit_hi),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, plus), _mm_cmpeq_epi8(v, slash))));
    // The mask has one bit per byte, set for a symbol; inverted, its lowest set bit is the first
    // bad byte. With "==" at 14 and 15 of a block, bad is 0xC000 and the count of trailing zeros
    // is 14. That count is undefined for 0, hence the test.
    unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
  }
#endif
  for (; i < end; ++i)
    if (b64Index(text[i]) < 0) return i;
  return end;
}

// Reads the last quad (which alone may hold "=" fill); out, when given, receives its bytes.
// Returns how many bytes it holds.
Result<std::size_t> base64LastQuad(std::string_view text, std::size_t i, std::uint8_t* out) {
  // Needs four bytes from offset i on, and room for three at out when it is given. The checks are
  // the same with and without out.
  int v[4];
  std::size_t pad = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = text[i + k];
    // A "=" in the first two places falls through and fails as a non-symbol, since even one byte
    // takes two symbols.
    if (c == '=' && k >= 2) {
      // Fill only at the end: "xx==" or "xxx=".
      if (k == 2 && text[i + 3] != '=') return badBase64(i + k);
      // Fill from k = 2 gives pad 2, from k = 3 pad 1. The entries of v from k on stay unset, so
      // the branches below read only those before it.
      pad = 4 - k;
      break;
    }
    v[k] = b64Index(c);
    if (v[k] < 0) return badBase64(i + k);
  }
  if (pad == 2) {
    // The bits that no byte uses must be zero, so that each byte has one accepted spelling: "QQ=="
    // gives 0x41, while "QR==" has a leftover bit and is refused.
    if (v[1] & 0x0F) return badBase64(i + 1);
    if (out) out[0] = static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4);
    return 1;
  }
  if (pad == 1) {
    // Three symbols carry 18 bits for 16 bits of data, so the low two must be zero.
    if (v[2] & 0x03) return badBase64(i + 2);
    if (out) {
      out[0] = static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4);
      out[1] = static_cast<std::uint8_t>((v[1] & 0x0F) << 4 | v[2] >> 2);
    }
    return 2;
  }
  if (out) {
    out[0] = static_cast<std::uint8_t>(v[0] << 2 | v[1] >> 4);
    out[1] = static_cast<std::uint8_t>((v[1] & 0x0F) << 4 | v[2] >> 2);
    out[2] = static_cast<std::uint8_t>((v[2] & 0x03) << 6 | v[3]);
  }
  return 3;
}

}  // namespace

Result<Bytes> Base64(std::string_view text) {
  ELV_TRY(base64Shape(text));
  // Room for a text without fill, cut to the real length at the end: 8 symbols reserve 6 bytes, of
  // which 4 remain if the text ends in "==".
  Bytes out(text.size() / 4 * 3);
  std::size_t o = 0;
  // Every quad but the last has four symbols and no fill.
  const std::size_t body = text.empty() ? 0 : text.size() - 4;
  for (std::size_t i = 0; i < body; i += 4) {
    int a = b64Index(text[i]), b = b64Index(text[i + 1]), c = b64Index(text[i + 2]), d = b64Index(text[i + 3]);
    // A -1 makes the whole OR negative, so one test covers four symbols; the offset is searched
    // for only after it fails.
    if ((a | b | c | d) < 0) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (b64Index(text[i + k]) < 0) return badBase64(i + k);
      }
    }
    // Four 6-bit values form 24 bits, first symbol highest, which leave as three bytes: "TWFu"
    // gives 4D 61 6E.
    std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                      static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    out[o++] = static_cast<std::uint8_t>(v >> 16);
    out[o++] = static_cast<std::uint8_t>(v >> 8);
    out[o++] = static_cast<std::uint8_t>(v);
  }
  if (!text.empty()) {
    ELV_ASSIGN(std::size_t last, base64LastQuad(text, body, out.data() + o));
    o += last;
  }
  out.resize(o);
  return out;
}

Result<std::size_t> Base64Size(std::string_view text) {
  // One pass over the text finds its first byte that is not a symbol. Line breaks are not
  // symbols, so none stands before it; in the body, it is the first bad byte.
  const std::size_t odd = firstNonSymbol(text, text.size());
  // Comes before the test of odd against body, because Base64 also reports a line break or a
  // broken length ahead of an earlier bad symbol.
  ELV_TRY(base64Shape(text, odd));
  if (text.empty()) return 0;
  const std::size_t body = text.size() - 4;
  // From body on, odd may be valid fill, or simply the end of the text, so the last quad is judged
  // by its own reader.
  if (odd < body) return badBase64(odd);
  ELV_ASSIGN(std::size_t last, base64LastQuad(text, body, nullptr));
  // 8 symbols ending in "==" give a body of 4, so 3 bytes, plus 1 from the last quad: 4.
  return body / 4 * 3 + last;
}

}  // namespace elvarin::strictjson
