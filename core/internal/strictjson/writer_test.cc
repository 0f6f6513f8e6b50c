/*
 * Writes values in two ways, from Value trees through Marshal, MarshalIndent and WriteValue, and
 * by chained calls on a Writer that end in Finish or FinishSecret, and compares the exact bytes
 * that come out. Errors surface only in the final Result, so the failing cases build their input
 * without checks and then look at the error kind: ErrWriteUTF8 for text, ErrWrite for misuse and
 * bad numbers. Some outputs also go back through ParseValue, which ties the writer to the strict
 * reader.
 */
#include "core/internal/strictjson/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::strictjson {
namespace {

// A failed write is reported here without ending the test; the empty string then returned matches
// no expected JSON, so the caller's comparison fails too and shows which case it was.
std::string compact(const Value& v) {
  auto out = Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

TEST(Writer, EscapesOnlyWhatJSONRequires) {
  // The entry with a NUL gives its length, since a plain literal would end at the first zero byte.
  // 0x7F is outside JSON's range of control characters that need an escape (below 0x20), so it
  // goes out raw.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"</script>&'", "\"</script>&'\""},
      {"a/b", "\"a/b\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(compact(Value::String(text)), want);
}

TEST(Writer, InvalidUTF8FailsOrBecomesReplacementPerByte) {
  // The literal is split because "b" is a hex digit and would join the \x82 escape. It holds six
  // offending bytes: E2 82 is cut short, FF never occurs in UTF-8, and ED A0 80 encodes a
  // surrogate.
  std::string bad = "a\xE2\x82" "b\xFF\xED\xA0\x80";
  auto failed = Marshal(Value::String(bad));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrWriteUTF8));
  // Member names are checked too.
  Value obj = Value::Object();
  obj.Set("\xC0", Value::Int(1));
  EXPECT_FALSE(Marshal(obj));

  WriteOptions o;
  o.invalid_utf8 = InvalidUTF8::kReplace;
  auto replaced = WriteValue(Value::String(bad), o);
  ASSERT_TRUE(replaced);
  const std::string r = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: two for E2 82, then four for FF, ED, A0 and 80. A decoder that
  // replaces maximal subparts would give only one for E2 82.
  EXPECT_EQ(*replaced, "\"a" + r + r + "b" + r + r + r + r + "\"");
  EXPECT_TRUE(ParseValue(*replaced));
}

TEST(Writer, EscapesAndChecksAtAnyPlaceOfALongerText) {
  // Long plain runs are copied in one piece: what needs attention must be found wherever it
  // stands, also across the eight-byte steps of the scan.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string special, written;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\xFF", r}, {"\xE2\x82", r + r},
  };
  WriteOptions o;
  o.invalid_utf8 = InvalidUTF8::kReplace;
  for (const auto& c : specials) {
    // Twenty filler bytes are split around the special text, so it starts at each offset from 0 to
    // 20. At offset 7 a two-byte sequence fills bytes 7 and 8 and so straddles the first
    // eight-byte boundary.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      auto out = WriteValue(Value::String(before + c.special + after), o);
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, "\"" + before + c.written + after + "\"") << "at " << at;
    }
  }
}

TEST(Writer, Base64StringsAreTheStandardEncoding) {
  // The short lengths meet each remainder by three, which decides the "=" fill: 3 needs none, 4
  // needs two, 5 needs one. The three longest leave 2, 0 and 1, so long inputs end in each way as
  // well.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 47, 48, 49, 4112, 8208, 12304}) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    WriteOptions o;
    o.indent = true;
    Writer direct(o), plain(o);
    // The value stands once after a name and once as an array element, so the comparison also
    // covers the commas, line breaks and indentation around it, not just the base64 text.
    direct.BeginObject().Name("a").Base64String(bytes).Name("b").BeginArray().Base64String(bytes).EndArray().EndObject();
    const std::string text = Base64Encode(bytes);
    plain.BeginObject().Name("a").String(text).Name("b").BeginArray().String(text).EndArray().EndObject();
    auto got = direct.Finish();
    auto want = plain.Finish();
    ASSERT_TRUE(got && want) << n;
    EXPECT_EQ(*got, *want) << n;
  }
}

TEST(Writer, CanonicalFormSortsMembersByTheirBytes) {
  Value v = Value::Object();
  v.Set("v", Value::Int(1));
  v.Set("ok", Value::Bool(false));
  v.Set("id", Value());
  Value err = Value::Object();
  err.Set("message", Value::String("The request was not valid."));
  err.Set("code", Value::String("bad_request"));
  v.Set("error", std::move(err));
  // Sorting must reach into nested objects: "code" comes before "message" inside "error", although
  // both levels were filled in another order.
  EXPECT_EQ(compact(v),
            R"({"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1})");

  Value bytes = Value::Object();
  // The order is that of unsigned bytes: B is 0x42, _ is 0x5F, a is 0x61, and é starts with 0xC3.
  // Compared as signed chars, é would come before the ASCII names.
  for (std::string name : {"\xC3\xA9", "b", "B", "a", "", "ab", "_"}) bytes.Set(name, Value::Int(0));
  EXPECT_EQ(compact(bytes), "{\"\":0,\"B\":0,\"_\":0,\"a\":0,\"ab\":0,\"b\":0,\"\xC3\xA9\":0}");
}

TEST(Writer, RawNumbersAreWrittenAsRead) {
  // These texts would not survive a conversion: 1.50 would lose its zero, the 23-digit integer
  // exceeds 64 bits, and 1e-400 underflows a double to zero.
  auto v = ParseValue(R"({"b":[1.50,-0,1E+2,12345678901234567890123],"a":1e-400})");
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), R"({"a":1e-400,"b":[1.50,-0,1E+2,12345678901234567890123]})");
  for (std::string bad : {"", "01", "1.", "+1", "0x1", "NaN", "1e", " 1"}) {
    auto out = Marshal(Value::Number(bad));
    ASSERT_FALSE(out) << bad;
    EXPECT_TRUE(Is(out.error(), ErrWrite));
  }
}

TEST(Writer, IndentedLayout) {
  Writer w({.indent = true, .final_newline = true});
  w.BeginObject()
      .Name("format").String("elvarin-vault")
      .Name("version").Int(2)
      .Name("kdf").BeginObject().Name("alg").String("argon2id").Name("memory_kib").Uint(65536).EndObject()
      .Name("empty_list").BeginArray().EndArray()
      .Name("empty_object").BeginObject().EndObject()
      .Name("vaults").BeginArray()
          .BeginObject().Name("id").String("x").EndObject()
          .String("y")
      .EndArray()
      .EndObject();
  auto out = w.Finish();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "{\n"
            "  \"format\": \"elvarin-vault\",\n"
            "  \"version\": 2,\n"
            "  \"kdf\": {\n"
            "    \"alg\": \"argon2id\",\n"
            "    \"memory_kib\": 65536\n"
            "  },\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"vaults\": [\n"
            "    {\n"
            "      \"id\": \"x\"\n"
            "    },\n"
            "    \"y\"\n"
            "  ]\n"
            "}\n");
  // The same document read back is the same value.
  auto back = ParseValue(*out);
  ASSERT_TRUE(back);
  // The builder and the Value path must agree on the layout. The members are not in alphabetical
  // order, so a sort or a parser that lost their order would show here.
  EXPECT_EQ(*MarshalIndent(*back), *out);
}

TEST(Writer, CompactBuilderKeepsTheCallersOrder) {
  Writer w;
  w.BeginObject().Name("z").Int(-5).Name("a").BeginArray().Bool(true).Null().EndArray().EndObject();
  EXPECT_EQ(*w.Finish(), R"({"z":-5,"a":[true,null]})");
  Writer s;
  s.String("x");
  EXPECT_EQ(*s.Finish(), "\"x\"");
}

TEST(Writer, RefusesMisuse) {
  // Each case needs its own Writer, because an error stays with the writer once set. The chained
  // calls run on after the misuse, and only Finish tells of it.
  auto run = [](auto build) {
    Writer w;
    build(w);
    return w.Finish();
  };
  std::vector<Result<std::string>> results;
  results.push_back(run([](Writer& w) { w.BeginObject().String("no name").EndObject(); }));
  results.push_back(run([](Writer& w) { w.BeginArray().Name("x").Int(1).EndArray(); }));
  results.push_back(run([](Writer& w) { w.BeginObject().Name("x").EndObject(); }));
  results.push_back(run([](Writer& w) { w.BeginArray().EndObject(); }));
  results.push_back(run([](Writer& w) { w.BeginArray(); }));
  results.push_back(run([](Writer&) {}));
  results.push_back(run([](Writer& w) { w.Int(1).Int(2); }));
  results.push_back(run([](Writer& w) { w.Name("top"); }));
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_TRUE(Is(results[i].error(), ErrWrite)) << i;
  }
}

TEST(Writer, SecretOutput) {
  Writer w;
  w.BeginObject().Name("password").String("hunter2").EndObject();
  auto out = w.FinishSecret();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->view(), R"({"password":"hunter2"})");
}

}  // namespace
}  // namespace elvarin::strictjson
