#include "core/matching/match.h"

#include <gtest/gtest.h>

#include <vector>

namespace elvarin::matching {
namespace {

Site site(std::string scheme, std::string host, bool ip, int port) { return Site{scheme, host, ip, port}; }

// Turns a literal origin into a Site for the matching tests. The expectation does not stop the
// test, so a refused origin is reported and the caller carries on with an empty Site.
Site page(std::string_view origin) {
  auto p = ParsePageOrigin(origin);
  EXPECT_TRUE(p.has_value()) << origin;
  return p.value_or(Site{});
}

TEST(PageOrigin, CanonicalOriginsOnly) {
  EXPECT_EQ(ParsePageOrigin("https://example.com/").value(), site("https", "example.com", false, -1));
  EXPECT_EQ(ParsePageOrigin("http://192.168.1.1:8080").value(), site("http", "192.168.1.1", true, 8080));
  // The last two groups of the IPv6 address hold the IPv4 bytes: 0x0102 and 0x0304 become 1.2.3.4.
  // An entry website has to reach this same spelling for the hosts to compare equal.
  EXPECT_EQ(ParsePageOrigin("https://[::ffff:102:304]").value(), site("https", "::ffff:1.2.3.4", true, -1));
  EXPECT_EQ(ParsePageOrigin("https://[::1]:8443").value(), site("https", "::1", true, 8443));
  EXPECT_EQ(ParsePageOrigin("https://xn--bcher-kva.example").value(),
            site("https", "xn--bcher-kva.example", false, -1));
  // A trailing dot is the one departure from canonical form accepted here. It is removed, so the
  // host equals the one without it.
  EXPECT_EQ(ParsePageOrigin("https://example.com.").value(), site("https", "example.com", false, -1));

  struct Case {
    std::string_view origin;
    const ErrorKind* kind;
  };
  // Each web address here departs from the form a browser reports: upper case, a default port
  // written out, a path, a user name, a shortened IP or stray characters. They are refused instead
  // of repaired. The last two are well formed but have another scheme, which gives the other
  // error.
  const Case bad[] = {
      {"https://Example.com", &ErrNotWebOrigin},
      {"https://example.com:443", &ErrNotWebOrigin},
      {"https://example.com/path", &ErrNotWebOrigin},
      {"https://user@example.com", &ErrNotWebOrigin},
      {"https://127.1", &ErrNotWebOrigin},
      {"https://[0:0:0:0:0:0:0:1]", &ErrNotWebOrigin},
      {"https://b\xC3\xBC" "cher.example", &ErrNotWebOrigin},
      {" https://example.com", &ErrNotWebOrigin},
      {"https://example.com\xC2\xA0", &ErrNotWebOrigin},  // no-break space
      {"https://exa\xC2\x85mple.com", &ErrNotWebOrigin},  // C1 control
      {"https://exa\tmple.com", &ErrNotWebOrigin},
      {"https://", &ErrNotWebOrigin},
      {"https://.", &ErrNotWebOrigin},
      {"", &ErrNotWebOrigin},
      {"file:///x", &ErrUnsupportedScheme},
      {"chrome-extension://abcdef", &ErrUnsupportedScheme},
  };
  for (const auto& c : bad) {
    auto r = ParsePageOrigin(c.origin);
    ASSERT_FALSE(r.has_value()) << c.origin;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.origin << ": " << r.error().message();
    // The message has to be the kind's bare name, so adding the offending input to the error text
    // would fail here.
    EXPECT_EQ(r.error().message(), c.kind->name);
  }
  // The limit of 2048 bytes counts the scheme: 8 + 2041 is 2049 and is refused, while 8 + 2036 + 4
  // is exactly 2048 and passes.
  EXPECT_FALSE(ParsePageOrigin("https://" + std::string(2041, 'a')).has_value());
  EXPECT_TRUE(ParsePageOrigin("https://" + std::string(2036, 'a') + ".com").has_value());
}

TEST(EntryWebsite, Forms) {
  struct Case {
    std::string_view website;
    std::optional<Site> want;
  };
  const Case cases[] = {
      {"example.com", site("", "example.com", false, -1)},
      {"  Example.COM/login?x=1 ", site("", "example.com", false, -1)},
      {"\xE2\x80\x83" "example.com\xE3\x80\x80", site("", "example.com", false, -1)},  // Unicode spaces
      {"example.com:443", site("", "example.com", false, -1)},
      {"example.com:80", site("", "example.com", false, 80)},
      {"example.com:8443", site("", "example.com", false, 8443)},
      {"http://example.com:80", site("http", "example.com", false, -1)},
      {"HTTPS://www.shop.example.co.uk/cart", site("https", "www.shop.example.co.uk", false, -1)},
      {"http://192.168.1.1:8080", site("http", "192.168.1.1", true, 8080)},
      {"192.168.1.1", site("", "192.168.1.1", true, -1)},
      {"[::1]:3000", site("", "::1", true, 3000)},
      {"localhost:3000", site("", "localhost", false, 3000)},
      {"example.com.", site("", "example.com", false, -1)},
      {"b\xC3\xBC" "cher.example", site("", "xn--bcher-kva.example", false, -1)},
      {"example.com/?next=https://other.example", std::nullopt},  // "://" later: not a scheme
      {"intranet", std::nullopt},
      {"intranet.", std::nullopt},
      {"user@example.com", std::nullopt},
      {"user@example.com/x", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"", std::nullopt},
      {"/example.com", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseEntryWebsite(c.website);
    EXPECT_EQ(got, c.want) << "website: " << c.website;
  }
  EXPECT_FALSE(ParseEntryWebsite(std::string(2045, 'a') + ".com").has_value());
  // Length is measured after trimming: the text is 2052 bytes with its four spaces but 2048
  // without them. One letter more, as in the check before, is refused.
  EXPECT_TRUE(ParseEntryWebsite("  " + std::string(2044, 'a') + ".com  ").has_value());
}

TEST(Matching, PrivateAddressesAndWWW) {
  for (auto [host, ip] : std::vector<std::pair<std::string, bool>>{
           {"localhost", false}, {"printer.local", false}, {"10.1.2.3", true}, {"172.16.0.1", true},
           {"172.31.255.255", true}, {"192.168.0.1", true}, {"127.0.0.1", true}, {"0.0.0.0", true},
           {"169.254.1.1", true}, {"::1", true}, {"fc00::1", true}, {"fd12::1", true}}) {
    EXPECT_TRUE(isPrivateAddress(host, ip)) << host;
  }
  for (auto [host, ip] : std::vector<std::pair<std::string, bool>>{
           {"example.com", false}, {"local", false}, {"172.32.0.1", true}, {"11.0.0.1", true},
           {"0.0.0.1", true}, {"::2", true}, {"fe80::1", true}, {"::ffff:192.168.0.1", true},
           {"10.0.0.1", false} /* a domain that looks like an address */}) {
    EXPECT_FALSE(isPrivateAddress(host, ip)) << host;
  }
  EXPECT_EQ(stripWWW("www.example.com", false), "example.com");
  EXPECT_EQ(stripWWW("www.com", false), "www.com");
  EXPECT_EQ(stripWWW("www.co.uk", false), "www.co.uk");
  EXPECT_EQ(stripWWW("www.www.example.com", false), "www.example.com");
  EXPECT_EQ(stripWWW("www.1.2.3", true), "www.1.2.3");
}

TEST(Matching, RegistrableDomains) {
  struct Case {
    std::string_view host;
    std::string_view want;
  };
  // An empty result means that there is no domain to share, so two hosts under "co.uk" or
  // "github.io" are not related through it. Hosts with an empty label or a trailing dot also give
  // nothing; the parsers have removed trailing dots by then.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {"shop.example.co.uk", "example.co.uk"},
      {"co.uk", ""},
      {"com", ""},
      {"alice.github.io", "alice.github.io"},  // private section
      {"github.io", ""},
      {"a.b.xn--fiqs8s", "b.xn--fiqs8s"},      // IDN suffix in ACE form
      {"a..example.com", ""},
      {".example.com", ""},
      {"example.com.", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistrableDomain(c.host, false), c.want) << c.host;
  EXPECT_EQ(RegistrableDomain("192.168.1.1", true), "");
}

TEST(Matching, Classify) {
  struct Case {
    std::string_view page, website;
    MatchKind want;
  };
  const Case cases[] = {
      {"http://192.168.1.1", "192.168.1.1", MatchKind::kExact},
      {"http://example.com", "example.com", MatchKind::kNone},
      {"http://example.com", "http://example.com", MatchKind::kExact},
      {"http://example.com", "https://example.com", MatchKind::kNone},
      {"https://example.com", "http://example.com", MatchKind::kExact},
      {"http://localhost:3000", "localhost:3000", MatchKind::kExact},
      {"http://printer.local", "printer.local", MatchKind::kExact},
      {"http://[::1]:8080", "[::1]:8080", MatchKind::kExact},
      {"http://8.8.8.8", "8.8.8.8", MatchKind::kNone},
      {"https://login.example.com", "example.com", MatchKind::kExact},
      {"https://login.example.com", "mail.example.com", MatchKind::kRelated},
      {"https://login.example.com", "www.example.com", MatchKind::kExact},
      {"https://example.com", "login.example.com", MatchKind::kRelated},
      {"https://www.example.com", "example.com", MatchKind::kExact},
      {"https://example.com:8443", "example.com", MatchKind::kNone},
      {"https://example.com:8443", "example.com:8443", MatchKind::kExact},
      {"https://alice.example.co.uk", "bob.example.co.uk", MatchKind::kRelated},
      {"https://alice.co.uk", "bob.co.uk", MatchKind::kNone},
      {"https://alice.github.io", "bob.github.io", MatchKind::kNone},
      {"https://example.com", "example.org", MatchKind::kNone},
      {"https://notexample.com", "example.com", MatchKind::kNone},
      {"https://192.168.1.1", "192.168.1.2", MatchKind::kNone},
      {"https://1.2.3.4", "4.3.2.1", MatchKind::kNone},
      {"https://[::ffff:102:304]", "1.2.3.4", MatchKind::kNone},
      {"https://[::ffff:102:304]", "[::ffff:1.2.3.4]", MatchKind::kExact},
      {"https://www.example.com", "www.www.example.com", MatchKind::kRelated},
      {"https://www.com", "www.com", MatchKind::kExact},
      {"https://xn--bcher-kva.example", "b\xC3\xBC" "cher.example", MatchKind::kExact},
      {"https://a.xn--bcher-kva.example", "b.b\xC3\xBC" "cher.example", MatchKind::kRelated},
  };
  for (const auto& c : cases) {
    Site p = page(c.page);
    auto e = ParseEntryWebsite(c.website);
    ASSERT_TRUE(e.has_value()) << c.website;
    EXPECT_EQ(Classify(p, *e), c.want) << c.page << " vs " << c.website;
    // PageMatcher works from values computed once for the page, so each case runs through it as
    // well to keep the two from drifting apart.
    EXPECT_EQ(PageMatcher(p).Classify(*e), c.want) << c.page << " vs " << c.website;
  }
  EXPECT_EQ(MatchKindText(MatchKind::kExact), "exact");
  EXPECT_EQ(MatchKindText(MatchKind::kRelated), "related");
  EXPECT_EQ(MatchKindText(MatchKind::kNone), "");
}

TEST(Matching, BestMatchDetail) {
  struct Case {
    std::string_view page;
    std::vector<std::string> websites;
    std::optional<BestMatch> want;
  };
  auto best = [](MatchKind k, bool same, std::string host) { return BestMatch{k, same, std::move(host)}; };
  const Case cases[] = {
      {"https://www.example.com", {"example.com"}, best(MatchKind::kExact, true, "example.com")},
      {"https://a.example.com",
       {"b.example.com", "example.com"},
       best(MatchKind::kExact, false, "example.com")},
      {"https://a.example.com",
       {"example.com", "www.a.example.com", "a.example.com"},
       best(MatchKind::kExact, true, "www.a.example.com")},
      {"https://a.example.com", {"b.example.com", "c.example.com"}, best(MatchKind::kRelated, false, "b.example.com")},
      {"https://xn--bcher-kva.example",
       {"not a site", "", "https://xn--bcher-kva.example/x"},
       best(MatchKind::kExact, true, "b\xC3\xBC" "cher.example")},
      // hosts whose text differs from the parsed host
      {"https://login.example.com", {"LOGIN.Example.COM"}, best(MatchKind::kExact, true, "login.example.com")},
      {"https://login.example.com", {"login.exa%6Dple.com"}, best(MatchKind::kExact, true, "login.example.com")},
      {"https://login.example.com",
       {"https://login.exa\tmple.com/"},
       best(MatchKind::kExact, true, "login.example.com")},
      {"https://login.example.com", {"mail.example.com."}, best(MatchKind::kRelated, false, "mail.example.com")},
      {"https://login.example.com",
       {"login.\xEF\xBD\x85xample.com"},  // full-width "e"
       best(MatchKind::kExact, true, "login.example.com")},
      {"http://192.168.1.1", {"0xc0a80101"}, best(MatchKind::kExact, true, "192.168.1.1")},
      {"http://192.168.1.1", {"3232235777"}, best(MatchKind::kExact, true, "192.168.1.1")},
      {"https://example.com", {"example.org", "intranet", "@@"}, std::nullopt},
      {"https://example.com", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = BestMatchDetail(page(c.page), c.websites);
    // Presence is compared first so that both values can be read below. The fields are then
    // checked singly, as BestMatch defines no equality.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.page;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind) << c.page;
    EXPECT_EQ(got->same_host, c.want->same_host) << c.page;
    EXPECT_EQ(got->host, c.want->host) << c.page;
  }
}

TEST(Matching, ServiceAddresses) {
  EXPECT_EQ(ParseServiceURL(" printer.local ").value(), site("https", "printer.local", false, -1));
  // A single label is accepted here, although ParseEntryWebsite refuses it.
  EXPECT_EQ(ParseServiceURL("intranet").value(), site("https", "intranet", false, -1));
  EXPECT_EQ(ParseServiceURL("http://10.0.0.1:8080/admin").value(), site("http", "10.0.0.1", true, 8080));
  EXPECT_TRUE(Is(ParseServiceURL("ftp://example.com").error(), ErrUnsupportedScheme));
  // Inner control characters are refused here, whereas an entry website with a tab inside its host
  // still parses. Port 70000 is above the highest possible port, 65535.
  for (std::string_view bad : {"", "   ", "exa mple.com", "user@example.com", "https://exa\x01mple.com",
                               "https://example.com:70000", "a\tb"}) {
    auto r = ParseServiceURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), ErrNotWebOrigin)) << bad;
  }

  struct Case {
    Site in;
    ServiceID want;
  };
  const Case cases[] = {
      {site("https", "www.example.com", false, -1), {"example.com", true}},
      {site("", "printer.local", false, -1), {"http://printer.local", false}},
      {site("https", "::1", true, 8080), {"https://[::1]:8080", false}},
      {site("", "192.168.1.1", true, -1), {"http://192.168.1.1", false}},
      {site("", "8.8.8.8", true, -1), {"https://8.8.8.8", false}},
      {site("", "example.com", false, 8443), {"https://example.com:8443", false}},
      {site("http", "www.example.com", false, -1), {"http://example.com", false}},
      {site("", "localhost", false, 3000), {"http://localhost:3000", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceIdentifier(c.in), c.want) << c.in.host;
}

TEST(Matching, ToUnicode) {
  EXPECT_EQ(ToUnicode("xn--bcher-kva.example"), "b\xC3\xBC" "cher.example");
  EXPECT_EQ(ToUnicode("example.com"), "example.com");
  EXPECT_EQ(ToUnicode("xn--a.example"), "xn--a.example");  // not valid Punycode: unchanged
  EXPECT_EQ(ToUnicode("::1"), "::1");
}

}  // namespace
}  // namespace elvarin::matching
