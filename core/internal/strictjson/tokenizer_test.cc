/*
 * Drives the tokenizer over literal inputs and pins which texts it accepts, which error kind and
 * offset it gives for the rest, and what each token carries. One helper reads a text to its end
 * and returns the first error, which is all the accept and refuse tables need. The other tests
 * call Next(), NextInPlace() or SkipValue() step by step, because the tokenizer holds its place
 * between calls and each expectation depends on the tokens consumed before it. The last two tests
 * vary string length and the place of a special byte, so that scanning several bytes at once must
 * agree with scanning one at a time.
 */
#include "core/internal/strictjson/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::strictjson {
namespace {

// Reading on to kEnd matters: in "[1]x" the array is complete and the fault only shows on the call
// after it. ELV_ASSIGN leaves the function with the first error, so a returned error is the one
// the tokenizer reported.
Status readAll(std::string_view text, TokenizerOptions opts = {}) {
  Tokenizer tz(text, opts);
  for (;;) {
    ELV_ASSIGN(Token t, tz.Next());
    if (t.kind == TokenKind::kEnd) return Ok();
  }
}

// Malformed texts in the manner of the JSON test suites: each must be refused with a syntax
// error, never read as something else.
TEST(Tokenizer, RefusesMalformedText) {
  // The text with a NUL byte is built with an explicit length of 5, since a plain literal would
  // end at the NUL and test a shorter input. The last entry holds a high surrogate followed by a
  // broken escape: the bad grammar must win over the unpaired surrogate, so it belongs here and
  // not among the UTF-8 faults.
  const std::vector<std::string> cases = {
      "[", "]", "{", "}", "[1,]", "[,1]", "[1,,2]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}",
      "{\"a\":1,}", "{,\"a\":1}", "{1:1}", "{'a':1}", "{\"a\":1 \"b\":2}", "[\"a\":1]", "{\"a\"::1}",
      "[01]", "[-]", "[-01]", "[1.]", "[.1]", "[1.e5]", "[1e]", "[1e+]", "[+1]", "[0x10]", "[1_000]",
      "[NaN]", "[Infinity]", "[-Infinity]", "[tru]", "[truex]", "[nul]", "[True]", "[FALSE]",
      "[\"abc]", "[\"\\x41\"]", "[\"\\u12\"]", "[\"\\u12G4\"]", "[\"\\\"]", "[\"\\a\"]",
      "[\"tab\there\"]", std::string("[\"nl\nx\"]"), std::string("[\"\0\"]", 5), "['single']",
      "[1]x", "//c\n[]", "/* */[]", "[1]]", "\xEF\xBB\xBF[]", "[\x0B]", "[\xC2\xA0]", "\"\\",
      "{\"a\":1}}", "[-2.]", "[2.e3]", "[1e1.5]", "-", "\"\\u", "[\"\\uD83D\\u\"]"};
  for (const std::string& c : cases) {
    auto st = readAll(c);
    ASSERT_FALSE(st) << "accepted: " << c;
    EXPECT_TRUE(Is(st.error(), ErrSyntax)) << c << ": " << st.error().message();
  }
}

TEST(Tokenizer, AcceptsWellFormedText) {
  // The last entry holds four values in a row, which the tokenizer permits at the top level.
  const std::vector<std::string> cases = {
      "[]", "{}", " \t\r\n[ ] ", "0", "-0", "-0.0e-0", "1E+2", "123.456e789", "\"\"", "true",
      "false", "null", "[[[]]]", "{\"\":\"\"}", "[\"\\/\\\\\\\"\\b\\f\\n\\r\\t\\u0000\"]",
      "[\"\\uD834\\uDD1E\"]", "[\"\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "[\"\x7F\"]",
      "{\"a\":[1,{\"b\":null}],\"c\":-1.5}", "[] {} 1 \"x\""};
  // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
  // successful status.
  for (const std::string& c : cases) EXPECT_TRUE(readAll(c)) << c << ": " << readAll(c).error().message();
}

TEST(Tokenizer, TokensCarryTheirExactBytes) {
  std::string text = R"( {"a\u0062": [1.50, {"c":true}], "d":"x\ny"} )";
  Tokenizer tz(text);
  std::vector<Token> toks;
  for (;;) {
    auto t = tz.Next();
    ASSERT_TRUE(t) << t.error().message();
    if (t->kind == TokenKind::kEnd) break;
    toks.push_back(*t);
  }
  // Colons and commas are checked but yield no token: the outer braces, two names, the array's
  // brackets, 1.50, the inner object's four tokens and the last string make 12.
  ASSERT_EQ(toks.size(), 12u);
  EXPECT_EQ(toks[1].kind, TokenKind::kName);
  EXPECT_EQ(toks[1].text, "ab");
  EXPECT_EQ(toks[1].raw, R"("a\u0062")");
  EXPECT_EQ(toks[3].raw, "1.50");
  EXPECT_EQ(toks[5].text, "c");
  EXPECT_EQ(toks[7].kind, TokenKind::kEndObject);
  // The inner object opens at offset 20 and closes at 29, so the slice is 29 + 1 - 20 = 10 bytes,
  // both braces included.
  EXPECT_EQ(text.substr(toks[7].begin, toks[7].offset + 1 - toks[7].begin), R"({"c":true})");
  EXPECT_EQ(toks[10].text, "x\ny");
  EXPECT_EQ(toks[10].raw, R"("x\ny")");
  EXPECT_EQ(text.substr(toks[11].begin, toks[11].offset + 1 - toks[11].begin),
            R"({"a\u0062": [1.50, {"c":true}], "d":"x\ny"})");
}

TEST(Tokenizer, SkipValueReturnsTheWholeValue) {
  std::string text = R"({"keep": {"x": [1, 2], "y": "z"}, "n": 5})";
  Tokenizer tz(text);
  ASSERT_EQ(tz.Next()->kind, TokenKind::kBeginObject);
  ASSERT_EQ(tz.Next()->text, "keep");
  // Called straight after a name, SkipValue() also consumes the colon and the space, yet the
  // returned bytes start at the value itself.
  EXPECT_EQ(*tz.SkipValue(), R"({"x": [1, 2], "y": "z"})");
  ASSERT_EQ(tz.Next()->text, "n");
  EXPECT_EQ(*tz.SkipValue(), "5");
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEndObject);
  EXPECT_EQ(tz.Next()->kind, TokenKind::kEnd);
}

TEST(Tokenizer, DuplicateNamesAreThePolicyOfTheCaller) {
  // Names are compared after unescaping; each object has its own set.
  for (std::string text : {R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"([{"x":{"a":1},"x":2}])"}) {
    auto st = readAll(text);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(Is(st.error(), ErrDuplicateName)) << text;
    EXPECT_TRUE(readAll(text, {.allow_duplicate_names = true})) << text;
  }
  // A first member that does not repeat shows that the detail names the repeated member rather
  // than the first one seen.
  auto st = readAll(R"({"b":0,"a":1,"a":2})");
  EXPECT_EQ(st.error().detail(), "a");
  // The same name is fine in nested objects and in neighbouring ones; only a repeat within one
  // object counts.
  EXPECT_TRUE(readAll(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
}

TEST(Tokenizer, DepthLimit) {
  TokenizerOptions opts;
  opts.max_depth = 3;
  // The limit is inclusive: two arrays and an object make depth 3 and pass, while the empty array
  // in the next text would be the fourth level.
  EXPECT_TRUE(readAll("[[{\"a\":1}]]", opts));
  auto st = readAll("[[{\"a\":[]}]]", opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDepth));
  // The default limit bounds a hostile text without recursion.
  std::string deep(200000, '[');
  // The text is also unterminated, so ErrDepth rather than ErrSyntax proves that reading stopped
  // at the limit, long before the end of the input.
  st = readAll(deep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDepth));
}

TEST(Tokenizer, ValidatesUTF8InStrings) {
  const std::vector<std::string> bad = {
      "\"\x80\"",                  // lone continuation byte
      "\"\xC0\x80\"",              // overlong NUL
      "\"\xC1\xBF\"",              // overlong
      "\"\xE0\x80\xAF\"",          // overlong three-byte form
      "\"\xED\xA0\x80\"",          // encoded surrogate
      "\"\xF4\x90\x80\x80\"",      // above U+10FFFF
      "\"\xF5\x80\x80\x80\"",      // invalid lead
      "\"\xE2\x82\"",              // truncated
      "\"\xFF\"",
      "{\"\xE9t\xE9\":1}",         // Latin-1 in a name
      "\"\\uD800\"",               // escaped lone high surrogate
      "\"\\uDC00\"",               // escaped lone low surrogate
      "\"\\uD800\\u0041\"",        // high surrogate followed by a non-surrogate
  };
  for (const std::string& c : bad) {
    // The kind is checked as well as the refusal, because these texts are sound JSON apart from
    // their encoding.
    auto st = readAll(c);
    ASSERT_FALSE(st) << c;
    EXPECT_TRUE(Is(st.error(), ErrInvalidUTF8)) << c << ": " << st.error().message();
  }
  // Without validation the bytes pass through and escaped lone surrogates become U+FFFD.
  Tokenizer tz("[\"\xE9\",\"\\uD800x\"]", {.validate_utf8 = false});
  ASSERT_TRUE(tz.Next());
  EXPECT_EQ(tz.Next()->text, "\xE9");
  EXPECT_EQ(tz.Next()->text, "\xEF\xBF\xBDx");
  // Escapes decode to UTF-8, pairs included.
  Tokenizer ok(R"(["\u00e9\u20AC\uD83D\uDE00\u0000"])");
  ASSERT_TRUE(ok.Next());
  // The length is given because the text ends in a NUL: 2 + 3 + 4 + 1 bytes.
  EXPECT_EQ(ok.Next()->text, std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0", 10));
}

TEST(Tokenizer, ErrorsAreStickyAndCarryTheOffset) {
  Tokenizer tz("[1, x]");
  ASSERT_TRUE(tz.Next());
  ASSERT_TRUE(tz.Next());
  auto t = tz.Next();
  ASSERT_FALSE(t);
  // In "[1, x]" the x is at offset 4, after the bracket, the digit, the comma and the space.
  EXPECT_EQ(t.error().code(), 4);
  EXPECT_FALSE(tz.Next());
}

TEST(Tokenizer, SeveralTopLevelValues) {
  // No space separates the closing brace from the last string: values that delimit themselves may
  // touch.
  Tokenizer tz("1 [2] {\"a\":3}\"s\"");
  std::vector<TokenKind> kinds;
  for (;;) {
    auto t = tz.Next();
    ASSERT_TRUE(t);
    if (t->kind == TokenKind::kEnd) break;
    kinds.push_back(t->kind);
  }
  EXPECT_EQ(kinds.size(), 9u);
  EXPECT_EQ(kinds.back(), TokenKind::kString);
}

// Strings handed out in place read exactly as copied ones: the same tokens, texts and errors,
// and only a string value without escapes stays in place.
TEST(Tokenizer, InPlaceStringsReadAsCopiedOnes) {
  std::vector<std::string> texts = {
      R"("")", R"("plain")", R"(["a", "b\"c", {"name": "v", "n\\m": "w\/x"}, "\u00e9\uD83D\uDE00", 1, null])",
      "\"caf\xC3\xA9\"", "\"\xE9\"", "\"\\uD800x\"", "\"\\uDC00\"", "\"tab\there\"", "\"abc", "\"\\", "\"\\u12\"",
      "\"\\q\"", "[\"a\" \"b\"]", "{\"a\":\"x\",\"a\":\"y\"}", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\""};
  // Long strings with one special byte at a block's edge or inside a block.
  const std::string base(40, 'q');
  // The places cover both ends of the 40-byte string and the bytes around multiples of 8 and 16.
  for (std::size_t at : {0, 7, 8, 14, 15, 16, 17, 31, 32, 39}) {
    for (std::string special : {"\"", "\\n", "\\u0041", "\x01", "\x1F", "\x7F", "\xC3\xA9", "\xFF", "\\", "\x80"}) {
      std::string t = base;
      t.replace(at, 1, special);
      // The string appears twice so that, when the first is accepted, the second shows that
      // nothing of it lingers in the tokenizer's state.
      texts.push_back("[\"" + t + "\", \"" + t + "\"]");
    }
  }
  for (bool validate : {true, false}) {
    for (const std::string& text : texts) {
      TokenizerOptions opts{.validate_utf8 = validate};
      // Both tokenizers read the same buffer, so raw views and offsets can be compared directly,
      // token by token.
      Tokenizer copied(text, opts), in_place(text, opts);
      for (;;) {
        auto a = copied.Next();
        auto b = in_place.NextInPlace();
        ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b)) << text;
        if (!a) {
          EXPECT_EQ(a.error().message(), b.error().message()) << text;
          EXPECT_EQ(a.error().code(), b.error().code()) << text;
          EXPECT_EQ(a.error().detail(), b.error().detail()) << text;
          break;
        }
        EXPECT_EQ(a->kind, b->kind) << text;
        EXPECT_EQ(a->raw, b->raw) << text;
        EXPECT_EQ(a->offset, b->offset) << text;
        EXPECT_EQ(a->Text(), b->Text()) << text;
        EXPECT_FALSE(a->in_place);
        // Names are left out by the kind check: NextInPlace() copies them even when they hold no
        // escape.
        const bool plain = b->kind == TokenKind::kString && b->raw.find('\\') == std::string_view::npos;
        EXPECT_EQ(b->in_place, plain) << text;
        if (b->in_place) {
          EXPECT_TRUE(b->text.empty());
          // Equal addresses prove a view and not a copy; the 1 steps over the opening quote. The
          // casts make a failure print addresses instead of reading the view as a terminated
          // string.
          EXPECT_EQ(static_cast<const void*>(b->Text().data()), static_cast<const void*>(text.data() + b->offset + 1));
        }
        if (a->kind == TokenKind::kEnd) break;
      }
    }
  }
}

// Long strings are judged byte for byte: where a string ends, and where its first fault is.
TEST(Tokenizer, LongStringsEndAndFailAtTheRightByte) {
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 100}) {
    std::string body;
    for (std::size_t i = 0; i < len; ++i) body.push_back(static_cast<char>('a' + i % 26));
    // The second string ends in a two-byte character, so a long ASCII run must hand over to UTF-8
    // checking just before the closing quote.
    std::string text = "[\"" + body + "\",\"" + body + "\xC3\xA9\"]";
    for (bool in_place : {false, true}) {
      Tokenizer tz(text);
      ASSERT_TRUE(tz.Next());
      auto first = in_place ? tz.NextInPlace() : tz.Next();
      ASSERT_TRUE(first) << len;
      EXPECT_EQ(first->Text(), body);
      auto second = in_place ? tz.NextInPlace() : tz.Next();
      ASSERT_TRUE(second) << len;
      EXPECT_EQ(second->Text(), body + "\xC3\xA9");
    }
    for (char bad : {'\x00', '\x01', '\x1F', '\xFF'}) {
      // Short strings try every position, the one before the closing quote included; longer ones
      // step by 7 to vary the place within a block at less cost.
      for (std::size_t at = 0; at <= len; at += (len > 20 ? 7 : 1)) {
        std::string t = "\"" + body + "\"";
        t.insert(1 + at, 1, bad);
        auto st = readAll(t);
        ASSERT_FALSE(st) << len << " " << at;
        // The opening quote takes offset 0, so a byte inserted at 0 is reported at 1. The offset
        // must be that of the bad byte, not of the string or block holding it.
        EXPECT_EQ(st.error().code(), static_cast<std::int64_t>(1 + at)) << len << " " << at;
        EXPECT_TRUE(Is(st.error(), bad == '\xFF' ? ErrInvalidUTF8 : ErrSyntax));
      }
    }
  }
}

}  // namespace
}  // namespace elvarin::strictjson
