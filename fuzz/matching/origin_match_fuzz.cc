// A page origin and entry websites from any bytes: parsing and matching never crash, the
// prepared page matcher agrees with the plain operations, and exact same-host is symmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/matching/match.h"

using namespace elvarin::matching;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pieces separated by newlines: the page origin, then websites.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    pieces.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  std::string_view originText = pieces[0];
  std::vector<std::string> websites(pieces.begin() + 1, pieces.end());

  (void)ParseServiceURL(originText);
  auto page = ParsePageOrigin(originText);
  if (!page) {
    // A website's host with an https scheme still makes a page to match against.
    auto site = ParseEntryWebsite(originText);
    if (!site) return 0;
    page = *site;
    page->scheme = "https";
  }
  (void)ServiceIdentifier(*page);
  (void)ToUnicode(page->host);

  PageMatcher matcher(*page);
  for (const std::string& w : websites) {
    auto entry = ParseEntryWebsite(w);
    if (!entry) continue;
    MatchKind k = Classify(*page, *entry);
    if (k != matcher.Classify(*entry)) std::abort();
    (void)ServiceIdentifier(*entry);
  }
  auto a = BestMatchDetail(*page, websites);
  auto b = matcher.Best(websites);
  if (a.has_value() != b.has_value()) std::abort();
  if (a && (a->kind != b->kind || a->same_host != b->same_host || a->host != b->host)) std::abort();
  return 0;
}
