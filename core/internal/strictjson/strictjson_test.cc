#include "core/internal/strictjson/strictjson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/hashflood/hashflood.h"

namespace elvarin::strictjson {
namespace {

TEST(RejectNull, FindsANullAnywhere) {
  for (std::string text : {"null", "[1,null]", R"({"a":{"b":[true,null]}})", R"({"a":1} null)"}) {
    auto st = RejectNull(text);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(Is(st.error(), ErrNullValue));
    EXPECT_EQ(st.error().message(), "null value");
  }
  EXPECT_TRUE(RejectNull(R"({"a":"null","b":["null"]})"));
  EXPECT_TRUE(RejectNull(""));
  EXPECT_TRUE(RejectNull("1 2 [3]"));  // several values: the strict decoding after refuses them
}

TEST(RejectNull, GivesTheTokenizerErrorsAndHonoursItsOptions) {
  EXPECT_TRUE(Is(RejectNull("[1,").error(), ErrSyntax));
  EXPECT_TRUE(Is(RejectNull("[\"\xFF\"]").error(), ErrInvalidUTF8));
  EXPECT_TRUE(Is(RejectNull(R"({"a":1,"a":2})").error(), ErrDuplicateName));
  EXPECT_TRUE(RejectNull(R"({"a":1,"a":2})", {.allow_duplicate_names = true}));
  // A syntax error before the first null is what is reported.
  EXPECT_TRUE(Is(RejectNull("[x, null]").error(), ErrSyntax));
}

TEST(Uint64, AcceptsOnlyPlainDigitsThatFit) {
  EXPECT_EQ(Uint64("0"), 0u);
  EXPECT_EQ(Uint64("7"), 7u);
  EXPECT_EQ(Uint64("007"), 7u);
  EXPECT_EQ(Uint64("18446744073709551615"), 18446744073709551615u);
  for (std::string raw : {"18446744073709551616", "99999999999999999999999", "-1", "-0", "1.0",
                          "1e3", "1E3", "+1", "\"1\"", "", " 1", "1 ", "0x1", "true"})
    EXPECT_FALSE(Uint64(raw).has_value()) << raw;
}

TEST(ParseValue, ReadsTheGenericForm) {
  auto v = ParseValue(R"( {"s":"a\"b","n":-1.50e+3,"t":true,"f":false,"z":null,"a":[1,"x",[]],"o":{}} )");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->IsObject());
  ASSERT_EQ(v->Members().size(), 7u);
  EXPECT_EQ(v->Members()[0].name, "s");
  EXPECT_EQ(v->Find("s")->Text(), "a\"b");
  EXPECT_TRUE(v->Find("n")->IsNumber());
  EXPECT_EQ(v->Find("n")->Text(), "-1.50e+3");
  EXPECT_TRUE(v->Find("t")->AsBool());
  EXPECT_FALSE(v->Find("f")->AsBool());
  EXPECT_TRUE(v->Find("z")->IsNull());
  EXPECT_EQ(v->Find("a")->Items().size(), 3u);
  EXPECT_TRUE(v->Find("o")->IsObject());
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(ParseValue, ARepeatedNameKeepsTheLastValue) {
  auto v = ParseValue(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Members().size(), 2u);
  EXPECT_EQ(v->Members()[0].name, "a");
  EXPECT_TRUE(v->Find("a")->IsObject());
}

// Member names that all share one value of the standard string hash are told apart, repeats among
// them are found, and neither the repeat check nor the generic form puts them through that hash.
TEST(ParseValue, MemberNamesCannotFloodALookup) {
  std::string alphabet;
  for (char c : hashflood::XmlSafeAlphabet())
    if (c != '\\') alphabet += c;
  const auto names = hashflood::Colliding(500, alphabet);
  std::string text = "{";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
  hashflood::ResetFloodHashes();
  EXPECT_TRUE(RejectNull(text + "}"));
  EXPECT_TRUE(Is(RejectNull(text + ",\"" + names[3] + "\":0}").error(), ErrDuplicateName));
  auto v = ParseValue(text + ",\"" + names[3] + "\":true}");
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->Members().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(v->Members()[i].name, names[i]);
  EXPECT_EQ(v->Find(names[9])->Text(), "9");
  EXPECT_TRUE(v->Find(names[3])->AsBool());
}

TEST(ParseValue, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseValue(nested(127)));
  auto v = ParseValue(nested(128));
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrRecursionLimit));
  EXPECT_EQ(v.error().message(), "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(Is(ParseValue(objects).error(), ErrRecursionLimit));
}

TEST(ParseValue, TrailingContent) {
  for (std::string text : {"1 2", "{} {}", "[]x", "\"a\" ,", "{\"a\":1}}"}) {
    auto v = ParseValue(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(Is(v.error(), ErrTrailingContent)) << text;
    EXPECT_EQ(v.error().message(), "trailing content");
  }
  EXPECT_TRUE(ParseValue(" \r\n\t1 \r\n\t"));
  EXPECT_TRUE(Is(ParseValue("").error(), ErrSyntax));
  EXPECT_TRUE(Is(ParseValue("   ").error(), ErrSyntax));
}

TEST(ParseValue, NumberRange) {
  for (std::string raw : {"1e400", "-1e400", "1.8e308", "2e308", "-17976931348623159e292"}) {
    auto v = ParseValue(raw);
    ASSERT_FALSE(v) << raw;
    EXPECT_TRUE(Is(v.error(), ErrNumberRange)) << raw;
    EXPECT_EQ(v.error().message(), "number out of range");
  }
  for (std::string raw : {"1e-400", "-1e-400", "1.7976931348623157e308", "4.9e-324", "0e999999"}) {
    auto v = ParseValue(raw);
    ASSERT_TRUE(v) << raw;
    EXPECT_EQ(v->Text(), raw);
  }
}

TEST(ParseValue, TokenizerErrorsPassUnchanged) {
  EXPECT_TRUE(Is(ParseValue("[\"\xC3\"]").error(), ErrInvalidUTF8));
  EXPECT_TRUE(Is(ParseValue("{\"a\" 1}").error(), ErrSyntax));
}

// RFC 4648 section 10 vectors.
TEST(Base64, DecodesThePublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xFB\xFF\xBF"}};
  for (const auto& [text, want] : vectors) {
    auto got = Base64(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << text;
  }
}

TEST(Base64, IsStrict) {
  for (std::string text : {
           "Zm9v\n", "Zm9v\r\nYmFy", "\nZm9v",  // line breaks, even where the rest is valid
           "Zg", "Zm8", "Zm9vYg",                // missing fill
           "Zh==", "Zm9=", "Zm/=",               // unused low bits set
           "Zg=", "Zg===", "Z===", "====", "=Zg=", "Zg==Zm9v", "Zm=v",  // misplaced fill
           "Zm9v ", " Zm9v", "Zm 9v", "Zm9-", "Zm9_", "Zm9v\t", "Zm9\xC3\xA9"}) {
    auto got = Base64(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(Is(got.error(), ErrBase64));
    EXPECT_EQ(got.error().message(), "illegal base64 data");
  }
}

TEST(Base64, RoundTripsTheEncoder) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto got = Base64(Base64Encode(data));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Judging a text without decoding it gives exactly what decoding gives: the same size, or the
// same error at the same offset.
TEST(Base64, SizeJudgesExactlyAsDecoding) {
  std::vector<std::string> texts = {
      "", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "+/+/", "Zm9v\n", "Zm9v\r\nYmFy",
      "\nZm9v", "Zg", "Zm8", "Zm9vYg", "Zh==", "Zm9=", "Zm/=", "Zg=", "Zg===", "Z===", "====", "=Zg=",
      "Zg==Zm9v", "Zm=v", "Zm9v ", " Zm9v", "Zm 9v", "Zm9-", "Zm9_", "Zm9v\t", "Zm9\xC3\xA9", "=", "==", "A",
      std::string("Zm9v\0\0\0\0", 8)};
  // Longer texts, so that whole blocks are judged at once: one byte replaced at a block's edge,
  // in the body or in the final quad.
  std::vector<std::uint8_t> data(70);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 53 + 7);
  const std::string valid = Base64Encode(data);  // 96 symbols, two of them fill
  texts.push_back(valid);
  const std::string bytes = std::string("\n\r =-_.:@[`{\x7F\x80\xFF") + std::string(1, '\0') + "A+/90zZa";
  for (std::size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 63, 64, 79, 91, 92, 93, 94, 95}) {
    for (char c : bytes) {
      std::string t = valid;
      t[at] = c;
      texts.push_back(t);
    }
  }
  // A bad symbol early and a line break later: the line break is reported.
  texts.push_back("Zm9v-" + valid.substr(5, 60) + "\n" + valid.substr(66));
  // A bad symbol early and a length that is not whole quads: the length is reported.
  texts.push_back("Zm9v-" + valid.substr(5, 60));
  // Every length up to the whole text, and fill in the body.
  for (std::size_t n = 0; n <= valid.size(); ++n) texts.push_back(valid.substr(0, n));
  texts.push_back(valid.substr(0, 40) + "Zg==" + valid.substr(44));
  texts.push_back(std::string(64, 'A') + "====");
  for (const std::string& t : texts) {
    auto decoded = Base64(t);
    auto size = Base64Size(t);
    ASSERT_EQ(static_cast<bool>(decoded), static_cast<bool>(size)) << t;
    if (decoded) {
      EXPECT_EQ(*size, decoded->size()) << t;
    } else {
      EXPECT_TRUE(Is(size.error(), ErrBase64)) << t;
      EXPECT_EQ(size.error().message(), decoded.error().message()) << t;
      EXPECT_EQ(size.error().code(), decoded.error().code()) << t;
    }
  }
}

}  // namespace
}  // namespace elvarin::strictjson
