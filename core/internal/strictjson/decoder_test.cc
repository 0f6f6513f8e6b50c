/*
 * Drives the decoder through a small record reader and through bare callbacks, and checks the
 * values read as well as the kind and place of errors. decode opens the outer object, hands its
 * "kdf" member to readKdf on the same decoder and finishes with End, so one text exercises
 * nesting, typed readers and the trailing check together. The later tests call the decoder
 * directly for raw bytes, callbacks that read nothing, and strings read in place.
 */
#include "core/internal/strictjson/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::strictjson {
namespace {

struct Kdf {
  std::string alg;
  std::uint32_t memory_kib = 0;
  std::int64_t alg_id = 0;
  bool flag = false;
  std::vector<std::string> sites;
  // Kept apart from alg, because an empty string is a possible value and could not show that the
  // member was absent.
  bool have_alg = false;
};

// A small record reader as the program's readers write them.
Status readKdf(Decoder& d, Kdf& k) {
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "alg") {
      // Set before the value is read, so it records that the name was seen: with null_as_absent,
      // an "alg" of null counts as present.
      k.have_alg = true;
      return d.String(k.alg);
    }
    // The range comes from the field's type, so 4294967295 is the largest value taken here.
    if (name == "memory_kib") return d.Uint(k.memory_kib);
    if (name == "alg_id") return d.Int(k.alg_id);
    if (name == "flag") return d.Bool(k.flag);
    if (name == "sites") return d.StringList(k.sites);
    return d.Unknown(name);
  }));
  if (!k.have_alg) return Fail(d.Missing("alg"));
  return Ok();
}

// A text without "kdf" decodes to a default Kdf, since only readKdf asks for "alg".
Result<Kdf> decode(std::string_view text, DecodeOptions opts = {}) {
  Decoder d(text, opts);
  Kdf k;
  Status st = d.Object([&](std::string_view name) -> Status {
    if (name == "kdf") return readKdf(d, k);
    return d.Unknown(name);
  });
  if (!st) return Fail(st.error());
  ELV_TRY(d.End());
  return k;
}

TEST(Decoder, ReadsARecord) {
  auto k = decode(R"({"kdf":{"alg":"argon2id","memory_kib":65536,"alg_id":-7,"flag":true,"sites":["a","b"]}})");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->alg, "argon2id");
  EXPECT_EQ(k->memory_kib, 65536u);
  EXPECT_EQ(k->alg_id, -7);
  EXPECT_TRUE(k->flag);
  EXPECT_EQ(k->sites, (std::vector<std::string>{"a", "b"}));
}

TEST(Decoder, ReportsTheKindAndPlaceOfEachFault) {
  struct Case {
    std::string text;
    const ErrorKind* kind;
    std::string place;
  };
  // 4294967296 is one past the largest uint32 and 9223372036854775808 one past the largest int64.
  // 1.0 and 1e3 are whole in value but not plain digits. "Alg" differs from "alg" only in case,
  // which makes it an unknown member. The last text closes the inner object but not the outer one.
  const std::vector<Case> cases = {
      {R"({"kdf":{"alg":1}})", &ErrWrongType, "kdf.alg"},
      {R"({"kdf":{"alg":"x","flag":"true"}})", &ErrWrongType, "kdf.flag"},
      {R"({"kdf":{"alg":"x","sites":["a",2]}})", &ErrWrongType, "kdf.sites[1]"},
      {R"({"kdf":{"alg":"x","sites":"a"}})", &ErrWrongType, "kdf.sites"},
      {R"({"kdf":[]})", &ErrWrongType, "kdf"},
      {R"({"kdf":{"alg":null}})", &ErrWrongType, "kdf.alg"},
      {R"({"kdf":{"alg":"x","memory_kib":4294967296}})", &ErrOutOfRange, "kdf.memory_kib"},
      {R"({"kdf":{"alg":"x","memory_kib":-1}})", &ErrOutOfRange, "kdf.memory_kib"},
      {R"({"kdf":{"alg":"x","memory_kib":1.0}})", &ErrOutOfRange, "kdf.memory_kib"},
      {R"({"kdf":{"alg":"x","memory_kib":1e3}})", &ErrOutOfRange, "kdf.memory_kib"},
      {R"({"kdf":{"alg":"x","alg_id":9223372036854775808}})", &ErrOutOfRange, "kdf.alg_id"},
      {R"({"kdf":{"alg":"x","Alg":"y"}})", &ErrUnknownMember, "kdf.Alg"},
      {R"({"kdf":{"memory_kib":1}})", &ErrMissingMember, "kdf.alg"},
      {R"({"kdf":{"alg":"x","alg":"y"}})", &ErrDuplicateName, ""},
      {R"({"kdf":{"alg":"x"}} {})", &ErrTrailingContent, ""},
      {R"({"kdf":{"alg":"x"})", &ErrSyntax, ""},
  };
  for (const Case& c : cases) {
    auto k = decode(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_TRUE(Is(k.error(), *c.kind)) << c.text << ": " << k.error().message();
    // The cases with an empty place are checked for their kind alone.
    if (!c.place.empty()) {
      EXPECT_EQ(k.error().detail(), c.place) << c.text;
    }
  }
}

TEST(Decoder, PoliciesForUnknownMembersNullsAndRepeats) {
  DecodeOptions lenient;
  lenient.reject_unknown = false;
  lenient.null_as_absent = true;
  lenient.tokenizer.allow_duplicate_names = true;
  // Unknown members are skipped at both levels, "other" with all it contains. The nulls leave
  // memory_kib at 0 and sites empty.
  auto k = decode(R"({"other":{"deep":[1,{"x":null}]},"kdf":{"alg":"a","memory_kib":null,"zz":[],"sites":null}})",
                  lenient);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->alg, "a");
  EXPECT_EQ(k->memory_kib, 0u);
  // A repeated object updates only the members it repeats; the last occurrence decides.
  k = decode(R"({"kdf":{"alg":"a","memory_kib":5},"kdf":{"alg":"b","flag":true}})", lenient);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->alg, "b");
  // Both readKdf calls fill the same k, and the second object has no "memory_kib", so the 5 stays.
  EXPECT_EQ(k->memory_kib, 5u);
  EXPECT_TRUE(k->flag);
  // A whole null object leaves the record untouched (and so its required member missing).
  k = decode(R"({"kdf":null})", lenient);
  ASSERT_FALSE(k);
  EXPECT_TRUE(Is(k.error(), ErrMissingMember));
}

TEST(Decoder, RawMemberBytesAndGenericValues) {
  // The uneven spaces make a difference between the bytes as written and a value that was parsed
  // and printed again.
  std::string text = R"({"header": {"b":1, "a" : [2]}, "any": {"x":"y"}})";
  Decoder d(text);
  std::string_view raw;
  Value any;
  ASSERT_TRUE(d.Object([&](std::string_view name) -> Status {
    if (name == "header") {
      ELV_ASSIGN(raw, d.Raw());
      return Ok();
    }
    return d.Generic(any);
  }));
  EXPECT_EQ(raw, R"({"b":1, "a" : [2]})");
  // The whole member, name included.
  Decoder m(text);
  std::vector<std::string> members;
  ASSERT_TRUE(m.Object([&](std::string_view) -> Status {
    std::size_t start = m.MemberOffset();
    ELV_TRY(m.Raw());
    // After Raw the tokenizer stands just past the value, so the slice runs from the name's
    // opening quote to the value's last byte, without the comma or the space that follows.
    members.emplace_back(text.substr(start, m.tokenizer().Offset() - start));
    return Ok();
  }));
  EXPECT_EQ(members, (std::vector<std::string>{R"("header": {"b":1, "a" : [2]})", R"("any": {"x":"y"})"}));
  EXPECT_EQ(any.Find("x")->Text(), "y");
}

TEST(Decoder, ACallbackMustConsumeTheValue) {
  Decoder d(R"({"a":1,"b":2})");
  // The offset has not moved when the callback returns, so the first member already fails; the
  // array below fails at its first element in the same way.
  auto st = d.Object([&](std::string_view) -> Status { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDecoderMisuse));
  Decoder a("[1,2]");
  st = a.Array([&]() -> Status { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDecoderMisuse));
}

// A string read in place is read as String() reads it: the same text, errors and nulls; the
// text stays in the input unless it holds escapes, and a copy outlives the one it came from.
TEST(Decoder, StringInPlaceReadsAsString) {
  // Plain, empty and escaped strings, values of other types, a null, a byte that is not UTF-8, an
  // unclosed string and a repeated name. In the repeated one the target first receives a view and
  // then an unescaped copy, so StringInPlace has to switch between its two forms.
  const std::vector<std::string> texts = {
      R"({"s":"plain"})", R"({"s":""})", R"({"s":"a\"b\u00e9"})", R"({"s":1})", R"({"s":null})",
      R"({"s":{"x":1}})", R"({"s":["a"]})", "{\"s\":\"\xFF\"}", R"({"s":"abc)", R"({"s":"x","s":"y\n"})"};
  for (bool null_as_absent : {false, true}) {
    for (const std::string& text : texts) {
      DecodeOptions opts;
      opts.null_as_absent = null_as_absent;
      opts.tokenizer.allow_duplicate_names = true;
      Decoder a(text, opts), b(text, opts);
      // None of the texts holds this word, so finding it after a successful read shows that a null
      // left the target alone.
      std::string copied = "unchanged";
      InPlaceString in_place;
      Status sa = a.Object([&](std::string_view) { return a.String(copied); });
      Status sb = b.Object([&](std::string_view) { return b.StringInPlace(in_place); });
      ASSERT_EQ(static_cast<bool>(sa), static_cast<bool>(sb)) << text;
      if (!sa) {
        EXPECT_EQ(sa.error().message(), sb.error().message()) << text;
        EXPECT_EQ(sa.error().detail(), sb.error().detail()) << text;
        EXPECT_EQ(sa.error().code(), sb.error().code()) << text;
        continue;
      }
      if (copied == "unchanged") {
        EXPECT_TRUE(in_place.View().empty()) << text;
        continue;
      }
      EXPECT_EQ(in_place.View(), copied) << text;
      // An address within text shows that nothing was copied. The empty string is held to this
      // too: its view has no bytes but still has to point into text.
      const bool inside = in_place.View().data() >= text.data() && in_place.View().data() < text.data() + text.size();
      EXPECT_EQ(inside, text.find('\\') == std::string::npos) << text;
    }
  }
  InPlaceString kept;
  {
    std::string text = R"({"s":"short\n"})";
    Decoder d(text);
    InPlaceString read;
    ASSERT_TRUE(d.Object([&](std::string_view) { return d.StringInPlace(read); }));
    // The escape puts the text in read's own storage, and text, d and read are gone by the time
    // kept is looked at. A string this short may lie inside the string object itself, so the copy
    // is only right because View() builds its view from own_ on each call.
    kept = read;
  }
  EXPECT_EQ(kept.View(), "short\n");
}

}  // namespace
}  // namespace elvarin::strictjson
