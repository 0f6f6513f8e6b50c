// The parser against a table of hosts and addresses whose expected results come from Node's
// WHATWG URL parser (scripts/gen_url_cases.mjs).
#include <gtest/gtest.h>

#include "core/matching/web_url.h"

namespace elvarin::matching {
namespace {

using namespace std::string_view_literals;

enum CaseKind { kHost, kURL };

struct Case {
  CaseKind kind;
  std::string_view input;
  std::string_view expect;  // empty: failure
  std::string_view note;
};

constexpr Case kCases[] = {
#include "core/matching/testdata/url_cases.inc"
};

std::string serializeHost(const parsedHost& h) {
  switch (h.kind) {
    case hostKind::kDomain:
      return h.domain;
    case hostKind::kIPv4:
      return h.ip.String();
    case hostKind::kIPv6:
      return std::string("[").append(serializeIPv6(h.ip.Pieces())).append("]");
  }
  return "";
}

// The host as the URL Standard's host parser sees it: the hostname setter that Node's
// domainToASCII uses stops at the first ":" outside brackets, "/", "\", "?" or "#".
std::string hostResult(std::string_view input) {
  auto h = parseHost(input);
  return h ? serializeHost(*h) : std::string();
}

std::string urlResult(std::string_view input) {
  auto u = parseWebURL(input);
  return u ? originSerialization(*u) : std::string();
}

TEST(WebURLReference, AgreesWithNodeTable) {
  size_t deliberate = 0;
  for (const Case& c : kCases) {
    std::string got = c.kind == kHost ? hostResult(c.input) : urlResult(c.input);
    EXPECT_EQ(got, c.expect) << (c.kind == kHost ? "host " : "url ") << testing::PrintToString(std::string(c.input))
                             << (c.note.empty() ? "" : " — ") << c.note;
    if (!c.note.empty()) ++deliberate;
  }
  RecordProperty("deliberate_differences", static_cast<int>(deliberate));
}

}  // namespace
}  // namespace elvarin::matching
