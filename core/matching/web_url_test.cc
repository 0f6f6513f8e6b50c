/*
 * Checks the parser at two levels: whole addresses through parseWebURL and originSerialization,
 * and single steps such as parseIPv4Number, endsInNumber and percentDecode called directly. The
 * origin helper turns a refusal into a plain string, so accepted and refused inputs can share one
 * table. The tests keep no state of their own between them and can run in any order.
 */
#include "core/matching/web_url.h"

#include <gtest/gtest.h>

namespace elvarin::matching {
namespace {

// Parses and gives the origin serialisation, or "invalid URL".
std::string origin(std::string_view input) {
  auto u = parseWebURL(input);
  if (!u) {
    // An EXPECT and not an ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns a string. The tables also rely on the message being
    // exactly "invalid URL".
    EXPECT_TRUE(Is(u.error(), ErrInvalidURL));
    return u.error().message();
  }
  return originSerialization(*u);
}

TEST(WebURL, ParsesSchemeHostAndPort) {
  // One input covers outer blanks, upper case in scheme and host, a default port that becomes -1
  // and a path that is dropped.
  auto u = parseWebURL("  HTTPS://Example.COM:443/path");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->kind, hostKind::kDomain);
  EXPECT_EQ(u->domain, "example.com");
  EXPECT_EQ(u->port, -1);

  u = parseWebURL("http://example.com:8080");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->port, 8080);
}

TEST(WebURL, OriginsOfAcceptedInputs) {
  struct Case {
    std::string_view input, want;
  };
  // Some literals are split, as in "\x82" "b", because a hex escape takes in every hex digit after
  // it and would swallow the "b". The IPv4 rows show that the last number fills the remaining
  // bytes: 3232235777 is 192 * 2^24 + 168 * 2^16 + 257, so it reads 192.168.1.1.
  const Case cases[] = {
      // authority forms
      {"http:\\\\example.com", "http://example.com"},
      {"http:example.com", "http://example.com"},
      {"https:////\\example.com/x", "https://example.com"},
      {"https://user:pa:ss@a.example@b.example/", "https://b.example"},
      {"https://@example.com", "https://example.com"},
      {"https://example.com?q=1", "https://example.com"},
      {"https://example.com#frag", "https://example.com"},
      {"https://exa\tm\nple.c\rom", "https://example.com"},
      {"\x01\x1f https://example.com \x7f", "invalid URL"},  // DEL is not cleaned
      {" \x01https://example.com\x01 ", "https://example.com"},
      // ports
      {"https://example.com:", "https://example.com"},
      {"https://example.com:0443", "https://example.com"},
      {"http://example.com:443", "http://example.com:443"},
      {"https://example.com:80", "https://example.com:80"},
      {"https://example.com:0", "https://example.com:0"},
      {"https://example.com:65535", "https://example.com:65535"},
      {"https://example.com:65536", "invalid URL"},
      {"https://example.com:99999999999999999999999", "invalid URL"},
      {"https://example.com:8a", "invalid URL"},
      {"https://example.com:-1", "invalid URL"},
      {"https://example.com: 80", "invalid URL"},
      {"https://:443", "invalid URL"},
      // IDNA and punycode labels
      {"https://xn--/", "invalid URL"},
      {"https://a.XN--.b", "invalid URL"},
      {"https://a.\xEF\xBD\x98\xEF\xBD\x8E--.b", "invalid URL"},  // full-width "xn" and hyphens
      {"https://a.xn--\xE3\x80\x82" "b", "invalid URL"},          // ideographic full stop
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://B\xC3\xBC" "cher.example", "https://xn--bcher-kva.example"},
      {"https://xn--a.example", "invalid URL"},  // not valid Punycode
      {"https://-a-.example", "https://-a-.example"},  // no hyphen checks
      {"https://ab--cd.example", "https://ab--cd.example"},
      {"https://a_b.example", "https://a_b.example"},  // no STD3 rules
      {"https://fa\xC3\x9F.de", "https://xn--fa-hia.de"},  // non-transitional
      {"https://\xC2\xAD", "invalid URL"},                 // maps to nothing
      // percent escapes
      {"https://ex%41mple.com", "https://example.com"},
      {"https://exa%20mple.com", "invalid URL"},
      {"https://%65%78ample.com", "https://example.com"},
      {"https://ex%4", "invalid URL"},  // a stray "%" stays and is forbidden
      {"https://%C3%BC.example", "https://xn--tda.example"},
      {"https://%C3.example", "invalid URL"},  // invalid UTF-8 becomes U+FFFD
      {"https://%31%32%37.1", "https://127.0.0.1"},
      // IPv4
      {"https://1.2.3.4.5", "invalid URL"},
      {"https://1.2.3.256", "invalid URL"},
      {"https://0x1.0x2", "https://1.0.0.2"},
      {"https://127.1", "https://127.0.0.1"},
      {"https://0x7f000001", "https://127.0.0.1"},
      {"https://3232235777", "https://192.168.1.1"},
      {"https://010.0.0.1", "https://8.0.0.1"},
      {"https://1.2.3.4.", "https://1.2.3.4"},
      {"https://1.2.3.4..", "https://1.2.3.4.."},  // a trailing empty piece ends in no number
      {"https://4294967295", "https://255.255.255.255"},
      {"https://4294967296", "invalid URL"},
      {"https://0x", "https://0.0.0.0"},
      {"https://09", "invalid URL"},
      {"https://example.09", "invalid URL"},
      {"https://example.0x", "invalid URL"},
      {"https://example.0xg", "https://example.0xg"},
      {"https://1.example", "https://1.example"},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1", "https://127.0.0.1"},  // full-width digits
      // IPv6
      {"https://[::1]", "https://[::1]"},
      {"https://[0:0:0:0:0:0:0:1]", "https://[::1]"},
      {"https://[::ffff:1.2.3.4]", "https://[::ffff:102:304]"},
      {"https://[1::2::3]", "invalid URL"},
      {"https://[::1]:8080", "https://[::1]:8080"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://[::1", "invalid URL"},
      {"https://[::1]x", "invalid URL"},
      {"https://[fe80::1%25eth0]", "invalid URL"},
      {"https://[::]", "https://[::]"},
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
      {"https://[1:0:0:2:0:0:3:4]", "https://[1::2:0:0:3:4]"},
      {"https://[1:2:3:4:5:6:7::]", "https://[1:2:3:4:5:6:7:0]"},
      {"https://[ABCD:0:0:0:0:0:0:0]", "https://[abcd::]"},
      {"https://[::1.2.3.04]", "invalid URL"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]", "invalid URL"},
      {"https://[]", "invalid URL"},
      // not parseable at all
      {"", "invalid URL"},
      {"example.com", "invalid URL"},
      {"1http://example.com", "invalid URL"},
      {"ht tp://example.com", "invalid URL"},
      {"https://", "invalid URL"},
      {"https://user@", "invalid URL"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the input is printed because a row
  // has no name.
  for (const auto& c : cases) EXPECT_EQ(origin(c.input), c.want) << "input: " << c.input;
}

TEST(WebURL, OtherSchemesOnlyNamed) {
  // The inputs cover an upper-case scheme, one without "//" and one with a hyphen.
  for (std::string_view in : {"ftp://example.com", "FILE:///x", "mailto:a@b", "chrome-extension://abc/"}) {
    auto u = parseWebURL(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_NE(u->scheme, "http");
    EXPECT_TRUE(u->domain.empty()) << in;
    // Port 0 marks a record whose port was never read; -1 would mean that a web address had none
    // or its default.
    EXPECT_EQ(u->port, 0) << in;
  }
  // The loop above only shows that the scheme is not "http"; this line checks that it is named in
  // lower case.
  EXPECT_EQ(parseWebURL("FTP://x")->scheme, "ftp");
}

TEST(WebURL, IPv4Numbers) {
  struct Case {
    std::string_view text;
    bool accepted;
    std::uint64_t value;
    bool tooLarge;
  };
  // The last rows sit on the limit: 4294967296 still comes back as a value, and 4294967297 is the
  // first to set tooLarge. In "08" the leading zero selects octal, where 8 is no digit, so it is
  // refused.
  const Case cases[] = {
      {"", false, 0, false},       {"0", true, 0, false},
      {"0x", true, 0, false},      {"0X1F", true, 31, false},
      {"017", true, 15, false},    {"08", false, 0, false},
      {"12a", false, 0, false},    {"4294967296", true, 4294967296, false},
      {"4294967297", true, 0, true}, {"0x1g", false, 0, false},
  };
  for (const auto& c : cases) {
    ipv4Number n = parseIPv4Number(c.text);
    EXPECT_EQ(n.accepted, c.accepted) << c.text;
    EXPECT_EQ(n.tooLarge, c.tooLarge) << c.text;
    // The value has a meaning only for an accepted number within the limit, so the 0 in the
    // 4294967297 row is a filler and is not compared.
    if (c.accepted && !c.tooLarge) {
      EXPECT_EQ(n.value, c.value) << c.text;
    }
  }
}

TEST(WebURL, EndsInNumber) {
  EXPECT_TRUE(endsInNumber("a.1"));
  EXPECT_TRUE(endsInNumber("a.1."));
  EXPECT_TRUE(endsInNumber("a.0x"));
  // Only one trailing dot is ignored. The second leaves an empty last label, which is no number.
  EXPECT_FALSE(endsInNumber("a.1.."));
  EXPECT_FALSE(endsInNumber("."));
  EXPECT_FALSE(endsInNumber(""));
  EXPECT_FALSE(endsInNumber("a.b"));
  EXPECT_FALSE(endsInNumber("1.a"));
}

TEST(WebURL, IPv6SiteText) {
  // The site text form is RFC 5952, with IPv4-mapped addresses in dotted decimal.
  auto v6 = parseIPv6("::ffff:1.2.3.4");
  ASSERT_TRUE(v6.has_value());
  // The two forms differ on purpose: String ends a mapped address in dotted decimal, while
  // serializeIPv6 writes the same two pieces as 102:304.
  EXPECT_EQ(IPAddress::V6(*v6).String(), "::ffff:1.2.3.4");
  EXPECT_EQ(serializeIPv6(*v6), "::ffff:102:304");
  // Without the ffff piece the address is not a mapped one, so String also writes it in
  // hexadecimal.
  EXPECT_EQ(IPAddress::V6(*parseIPv6("::1.2.3.4")).String(), "::102:304");
  // Both zero runs have two pieces, and the first one is compressed.
  EXPECT_EQ(IPAddress::V6(*parseIPv6("2001:db8:0:0:1:0:0:1")).String(), "2001:db8::1:0:0:1");
  EXPECT_EQ(IPAddress::V4(0x7f000001).String(), "127.0.0.1");
}

TEST(WebURL, PercentDecodeAndCleaning) {
  // Both letter cases of a hex digit decode. "%zz" and "%4%" lack two hex digits and the final "%"
  // has nothing after it, so they stay as they are.
  EXPECT_EQ(percentDecode("%41%4a%4A%zz%4%"), "AJJ%zz%4%");
  // The controls and blanks at the ends are trimmed, while the tab, LF and CR are removed from the
  // middle.
  EXPECT_EQ(cleanInput(" \x01 a\tb\nc\rd \x1f"), "abcd");
  EXPECT_TRUE(hasEmptyPunycodeLabel("a.XN--"));
  EXPECT_FALSE(hasEmptyPunycodeLabel("xn--a"));
}

TEST(WebURL, HugeInputsFailCleanly) {
  // Plain ASCII of 2^20 bytes stays on the one-pass route of parseHost, so the size limit in
  // runIDNA does not come into play.
  std::string longHost(1 << 20, 'a');
  auto u = parseWebURL("https://" + longHost);
  ASSERT_TRUE(u.has_value());  // no DNS length checks
  EXPECT_EQ(u->domain.size(), longHost.size());
  // The byte 0xff never occurs in UTF-8. It sends the host through the general steps, where the
  // replacement characters are refused by the IDNA processing.
  std::string bad = "https://" + std::string(100000, '\xff');
  EXPECT_FALSE(parseWebURL(bad).has_value());
}

}  // namespace
}  // namespace elvarin::matching
