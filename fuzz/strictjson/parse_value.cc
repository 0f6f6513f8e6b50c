// ParseValue never crashes; what it accepts writes back canonically, and the canonical form
// reads back to the same canonical form. Strings handed out in place read as copied ones.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/utf8.h"
#include "core/internal/strictjson/writer.h"

using namespace elvarin::strictjson;

namespace {

bool hasNull(const Value& v) {
  if (v.IsNull()) return true;
  for (const Value& item : v.Items())
    if (hasNull(item)) return true;
  for (const Member& m : v.Members())
    if (hasNull(m.value)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool validate : {true, false}) {
    TokenizerOptions o{.allow_duplicate_names = true, .validate_utf8 = validate};
    Tokenizer copied(text, o), in_place(text, o);
    for (;;) {
      auto a = copied.Next();
      auto b = in_place.NextInPlace();
      if (static_cast<bool>(a) != static_cast<bool>(b)) std::abort();
      if (!a) {
        if (a.error().message() != b.error().message() || a.error().code() != b.error().code()) std::abort();
        break;
      }
      if (a->kind != b->kind || a->raw != b->raw || a->offset != b->offset || a->Text() != b->Text()) std::abort();
      if (a->kind == TokenKind::kEnd) break;
    }
  }
  // Any bytes written as a string with replacement read back as valid UTF-8 text.
  {
    WriteOptions o;
    o.invalid_utf8 = InvalidUTF8::kReplace;
    auto s = WriteValue(Value::String(std::string(text)), o);
    if (!s) std::abort();
    auto back = ParseValue(*s);
    if (!back || !back->IsString() || !ValidUTF8(back->Text())) std::abort();
    if (ValidUTF8(text) && back->Text() != text) std::abort();
  }
  auto v = ParseValue(text);
  auto nulls = RejectNull(text, {.allow_duplicate_names = true});
  if (!v) return 0;
  // A value that holds a null never passes the null check (the check also sees nulls that a
  // repeated member name replaced, so the other direction does not hold).
  if (nulls && hasNull(*v)) std::abort();
  auto canon = Marshal(*v);
  if (!canon) std::abort();  // every accepted string is UTF-8
  auto again = ParseValue(*canon);
  if (!again) std::abort();
  auto canon2 = Marshal(*again);
  if (!canon2 || *canon2 != *canon) std::abort();
  auto indented = MarshalIndent(*v);
  if (!indented) std::abort();
  auto back = ParseValue(*indented);
  if (!back || !(*back == *v)) std::abort();
  // The decoder's generic reader agrees with ParseValue.
  DecodeOptions opts;
  opts.tokenizer.allow_duplicate_names = true;
  Decoder d(text, opts);
  Value g;
  if (!d.Generic(g) || !d.End() || !(g == *v)) std::abort();
  return 0;
}
