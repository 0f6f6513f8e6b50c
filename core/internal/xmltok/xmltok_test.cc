/*
 * Checks the tokenizer mostly through tables that pair an input with one expected string. The
 * helpers events and attrs flatten a whole run into such a string, so a single comparison covers
 * the order, kinds, data and errors of everything produced. The remaining tests drive Reader by
 * hand where the order of calls matters, as with ReadToEnd, repeated reads at the end, and nesting
 * depth. Quote is tested directly and also builds an expected message in the flooding test.
 */
#include "core/internal/xmltok/xmltok.h"

#include <gtest/gtest.h>

#include "core/internal/hashflood/hashflood.h"
#include "core/internal/xmltok/quote.h"

namespace elvarin::xmltok {
namespace {

// The events of a document as "kind:data" lines, ending with the error text if there is one.
std::string events(std::string_view doc, bool expand = false, bool check = false) {
  Reader r(doc, expand, check);
  std::string out;
  // The bound turns a reader that never reaches its end into a failed comparison with "no end"
  // instead of a hanging test.
  for (int guard = 0; guard < 1000; ++guard) {
    auto ev = r.Next();
    if (!ev) return out + "error:" + ev.error().message();
    // The kind is written as its number, so the expected strings depend on the values in
    // EventKind; renumbering that enum breaks the whole table.
    out += std::to_string(static_cast<int>(ev->kind)) + ":" + std::string(ev->data);
    if (ev->kind == EventKind::kStart || ev->kind == EventKind::kEmptyElement) {
      out += "(" + std::string(ev->Name()) + ")";
    }
    out += "|";
    if (ev->kind == EventKind::kEnd) return out;
  }
  return out + "no end";
}

TEST(XmlTok, Events) {
  struct Case {
    const char* doc;
    bool expand, check;
    const char* want;
  } cases[] = {
      {"<a x=\"1\">hi</a>", false, false, "1:a x=\"1\"(a)|4:hi|3:a|0:|"},
      {"\xEF\xBB\xBF<a/>", false, false, "2:a(a)|0:|"},
      {"<a/>", false, false, "2:a(a)|0:|"},
      {"x\xEF\xBB\xBF<a/>", false, false, "4:x\xEF\xBB\xBF|2:a(a)|0:|"},
      {"<v/>", true, false, "1:v(v)|3:v|0:|"},
      {"<v a='1'/>", true, false, "1:v a='1'(v)|3:v|0:|"},
      {"<a b=\">\" c='>'>t</a>", false, false, "1:a b=\">\" c='>'(a)|4:t|3:a|0:|"},
      {"<a></b>", false, true, "1:a(a)|error:xml syntax error: expected </a>, found </b>"},
      {"</b >", false, true, "error:xml syntax error: unmatched </b >"},
      {"<a></b>", false, false, "1:a(a)|3:b|0:|"},
      {"</b>", false, false, "3:b|0:|"},
      {"<a></a \t>", false, true, "1:a(a)|3:a|0:|"},
      {"<?xml version=\"1.0\"?><r/>", false, false, "7:xml version=\"1.0\"|2:r(r)|0:|"},
      {"<?xml-stylesheet href=\"a\"?>", false, false, "8:xml-stylesheet href=\"a\"|0:|"},
      {"<?xml>", false, false, "error:xml syntax error: unexpected end of XML declaration"},
      {"<?" "?>", false, false, "error:xml syntax error: unexpected end of XML declaration"},
      {"<!-- a <b> -- c -->x", false, false, "6: a <b> -- c |4:x|0:|"},
      {"<!---->", false, false, "6:|0:|"},
      {"<!--->", false, false, "error:xml syntax error: unterminated <! markup"},
      {"<![CDATA[a<b>]]c]]>", false, false, "5:a<b>]]c|0:|"},
      {"<![cdata[x]]>", false, false, "5:x|0:|"},
      {"<!DOCTYPE r [<!ENTITY e \"x\"> <!ELEMENT r ANY>]><r/>", false, false,
       "9:r [<!ENTITY e \"x\"> <!ELEMENT r ANY>]|2:r(r)|0:|"},
      {"<!DOCTYPE   >", false, false, "error:xml syntax error: empty DOCTYPE"},
      {"<!", false, false, "error:xml syntax error: unexpected end of input after <!"},
      {"<!x>", false, false, "error:xml syntax error: unexpected <!x"},
      {"<!-- open", false, false, "error:xml syntax error: unterminated <! markup"},
      {"<![XDATA[x]]>", false, false, "error:xml syntax error: unterminated <! markup"},
      {"<a", false, false, "1:a(a)|0:|"},
      {"text", false, false, "4:text|0:|"},
      {"", false, false, "0:|"},
      {"<", false, false, "0:|"},
  };
  for (const Case& c : cases) EXPECT_EQ(events(c.doc, c.expand, c.check), c.want) << c.doc;
}

// Nesting is bounded: a hostile part of nested elements costs no more than this much work.
TEST(XmlTok, NestingDepthIsLimited) {
  // The explicit Status return type lets ELV_ASSIGN pass the reader's error out of the lambda, so
  // the result holds either success at the end of input or the first error.
  auto walk = [](const std::string& doc, bool expand) -> Status {
    Reader r(doc, expand, false);
    for (;;) {
      ELV_ASSIGN(Event ev, r.Next());
      if (ev.kind == EventKind::kEnd) return Ok();
    }
  };
  // nested(2, "x") gives "<a><a>x</a></a>", so depth is the number of elements open around inner.
  auto nested = [](std::size_t depth, const std::string& inner) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<a>";
    doc += inner;
    for (std::size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
  };
  for (bool expand : {false, true}) {
    EXPECT_TRUE(walk(nested(kMaxDepth, "text"), expand));
    // Elements that follow each other never add up.
    EXPECT_TRUE(walk(nested(kMaxDepth - 1, "<b></b><b></b><b/>"), expand));
    // The 257th start tag is refused while 256 names are open, before the reader gets to the first
    // end tag.
    auto deep = walk(nested(kMaxDepth + 1, ""), expand);
    ASSERT_FALSE(deep);
    EXPECT_TRUE(Is(deep.error(), ErrTooDeep));
    EXPECT_TRUE(Is(deep.error(), ErrSyntax));
    EXPECT_EQ(deep.error().message(), "xml syntax error: elements nested more than 256 deep");
    // Under expansion a self-closing element is one level more.
    EXPECT_EQ(!walk(nested(kMaxDepth, "<b/>"), expand).has_value(), expand);
  }
}

TEST(XmlTok, EndOfInputRepeats) {
  Reader r("<a/>", false, false);
  // This call takes the empty element itself; the loop then sees the first end event and two
  // repeats of it.
  ASSERT_TRUE(r.Next());
  for (int i = 0; i < 3; ++i) {
    auto ev = r.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EventKind::kEnd);
  }
}

TEST(XmlTok, ErrorsShareOneKind) {
  Reader r("<!x>", false, false);
  auto ev = r.Next();
  ASSERT_FALSE(ev);
  EXPECT_TRUE(Is(ev.error(), ErrSyntax));
}

TEST(XmlTok, LocalNames) {
  EXPECT_EQ(LocalName("x:sheet"), "sheet");
  // The split is at the first colon, so later ones stay in the local name.
  EXPECT_EQ(LocalName("a:b:c"), "b:c");
  EXPECT_EQ(LocalName("sheet"), "sheet");
  Reader r("<x:row r='1'></x:row>", false, false);
  auto start = r.Next();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->LocalName(), "row");
  auto end = r.Next();
  ASSERT_TRUE(end);
  // An end event has a name_len of 0, so this also checks that its name is taken from the whole
  // data.
  EXPECT_EQ(end->LocalName(), "row");
}

TEST(XmlTok, ReadToEndCountsNestedElementsOfTheSameName) {
  Reader r("<t><t>a</t><u/></t><after/>", true, false);
  auto first = r.Next();
  ASSERT_TRUE(first);
  // The outer start is already consumed. The inner start raises the depth to 1, the first end tag
  // brings it back to 0, and the second one ends the skip, leaving "after" as the next event.
  ASSERT_TRUE(r.ReadToEnd("t"));
  auto next = r.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Name(), "after");
  // Here the single end tag only balances the inner element, so the outer one is still open when
  // the input runs out.
  Reader open("<t><t></t>", true, false);
  ASSERT_TRUE(open.Next());
  auto err = open.ReadToEnd("t");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "xml syntax error: unexpected end of input looking for </t>");
}

std::string attrs(std::string_view tag, bool check = true, bool ok_only = false) {
  Reader r(tag, false, false);
  auto ev = r.Next();
  if (!ev) return "tag error";
  AttrIter it = ev->Attrs(check);
  std::string out;
  std::string_view n, v;
  // Errors are written out and the loop goes on, unlike in events, because the tests also check
  // where the iterator resumes after a bad attribute.
  for (int guard = 0; guard < 1000; ++guard) {
    if (ok_only) {
      if (!it.NextOK(n, v)) return out + "end";
      out += std::string(n) + "=" + std::string(v) + "|";
      continue;
    }
    auto more = it.Next(n, v);
    if (!more) {
      out += "error:" + more.error().message() + "|";
      continue;
    }
    if (!*more) return out + "end";
    out += std::string(n) + "=" + std::string(v) + "|";
  }
  return out + "no end";
}

// Values are expected raw, so "&amp;2" stays escaped. In "<a x='1/>" the open quote hides the ">"
// from the reader, so the tag runs to the end of the input and the value is unclosed. In "<a x=/>"
// the slash is removed as part of the tag, which leaves nothing after the "=".
TEST(XmlTok, Attributes) {
  struct Case {
    const char* tag;
    bool check, ok_only;
    const char* want;
  } cases[] = {
      {"<a x=\"1\" y = '&amp;2'/>", true, false, "x=1|y=&amp;2|end"},
      {"<a x='1' x='2' y='3'/>", true, false, "x=1|error:xml syntax error: duplicate attribute \"x\"|y=3|end"},
      {"<a x='1' x='2' y='3'/>", false, false, "x=1|x=2|y=3|end"},
      {"<a x y='1'/>", true, false, "error:xml syntax error: attribute \"x\" without a value|y=1|end"},
      {"<a x y='1'/>", true, true, "y=1|end"},
      {"<a x=1 y='2'/>", true, false, "error:xml syntax error: unquoted value for attribute \"x\"|y=2|end"},
      {"<a x='1/>", true, false, "error:xml syntax error: unclosed value for attribute \"x\"|end"},
      {"<a x/>", true, false, "error:xml syntax error: attribute \"x\" without a value|end"},
      {"<a x=/>", true, false, "error:xml syntax error: attribute \"x\" without a value|end"},
      {"<a r:id=\"rId1\"/>", true, false, "r:id=rId1|end"},
  };
  for (const Case& c : cases) EXPECT_EQ(attrs(c.tag, c.check, c.ok_only), c.want) << c.tag;
}

// Attribute names that all share one value of the standard string hash are told apart, a repeat
// among them is found, and the duplicate check puts none of them through that hash (50,000 such
// names in one tag took 8 s).
TEST(XmlTok, DuplicateCheckCannotBeFlooded) {
  const auto names = hashflood::Colliding(500, hashflood::XmlSafeAlphabet());
  std::string tag = "<a";
  for (const auto& n : names) tag += " " + n + "=\"\"";
  std::string want;
  for (const auto& n : names) want += n + "=|";
  // Reset after the names and expected text are built, so that the zero below covers the two attrs
  // runs and the strings made for them. Each run needs about 500 steps, well within the 1000 that
  // attrs allows.
  hashflood::ResetFloodHashes();
  EXPECT_EQ(attrs(tag + "/>"), want + "end");
  // The repeat comes last, so the 500 distinct names must first be returned without error, and
  // only then is the duplicate reported.
  EXPECT_EQ(attrs(tag + " " + names[7] + "='x'/>"),
            want + "error:xml syntax error: duplicate attribute " + Quote(names[7]) + "|end");
  EXPECT_EQ(hashflood::FloodHashes(), 0u);
}

TEST(XmlTok, GetFindsTheFirstAttributeByFullName) {
  Reader r("<c r=\"A1\" t=\"s\" x:t=\"n\">", false, false);
  auto ev = r.Next();
  ASSERT_TRUE(ev);
  auto t = ev->Get("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->has_value());
  EXPECT_EQ(**t, "s");
  // A missing attribute is a success with an empty optional, not an error; callers have to check
  // both levels.
  auto missing = ev->Get("v");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The search for v has to pass the second t, so the duplicate is reported even though v itself
  // is well formed.
  Reader d("<c t='1' t='2' v='3'>", false, false);
  auto dev = d.Next();
  ASSERT_TRUE(dev);
  EXPECT_FALSE(dev->Get("v"));
}

// "&#;" has no digits and so counts as NUL. "&#X41;" fails as decimal because only a lowercase x
// selects hexadecimal, and "&AMP;" fails because entity names are case-sensitive.
TEST(XmlTok, Unescape) {
  struct Case {
    const char* in;
    const char* want;  // or the error text
  } cases[] = {
      {"plain", "plain"},
      {"&#65;&#x41;&lt;&gt;&amp;&apos;&quot;", "AA<>&'\""},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#X41;", "xml syntax error: invalid decimal character reference"},
      {"&#0;", "xml syntax error: character reference to NUL"},
      {"&#;", "xml syntax error: character reference to NUL"},
      {"&#xD800;", "xml syntax error: invalid character reference"},
      {"&#x110000;", "xml syntax error: invalid character reference"},
      {"&#x1234567;", "xml syntax error: character reference too long"},
      {"&#12345678;", "xml syntax error: character reference too long"},
      {"&#xZ;", "xml syntax error: invalid hexadecimal character reference"},
      {"&nbsp;", "xml syntax error: unrecognized entity &nbsp;"},
      {"&AMP;", "xml syntax error: unrecognized entity &AMP;"},
      {"a & b", "xml syntax error: unterminated entity"},
      {"a &x &amp;", "xml syntax error: unterminated entity"},
      {"\xFF", "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = Unescape(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
  EXPECT_TRUE(Decode("caf\xC3\xA9"));
  // The three rejected inputs are an overlong NUL, the surrogate U+D800 (0xD000 | 0x20 << 6), and
  // a three-byte sequence cut off after two bytes.
  EXPECT_FALSE(Decode("\xC0\x80"));
  EXPECT_FALSE(Decode("\xED\xA0\x80"));
  EXPECT_FALSE(Decode("\xE2\x82"));
}

TEST(XmlTok, Quote) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(Quote("caf\xC3\xA9 \x01"), "\"caf\xC3\xA9 \\x01\"");
  // The byte 0xFF cannot start a UTF-8 sequence and gives a byte escape, while C2 A0 below is
  // valid but unprintable and gives a code point escape.
  EXPECT_EQ(Quote("\xFF"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xC2\xA0"), "\"\\u00a0\"");
  EXPECT_EQ(QuoteRune('$'), "'$'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
}

}  // namespace
}  // namespace elvarin::xmltok
