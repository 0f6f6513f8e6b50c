// Finding the logins for one page origin among 10,000 logins with two websites each: the
// work of one browser request. Every website is parsed and compared with the page each time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/matching/match.h"

using namespace elvarin::matching;

namespace {

constexpr int kLogins = 10000;

// Websites as people type them: bare names, full addresses with paths, www forms, ports,
// addresses on the local network, a few international names.
std::vector<std::vector<std::string>> makeLogins() {
  std::vector<std::vector<std::string>> logins;
  logins.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    std::string n = std::to_string(i);
    std::vector<std::string> w;
    switch (i % 8) {
      case 0: w = {"site" + n + ".com", "https://login.site" + n + ".com/signin"}; break;
      case 1: w = {"https://www.shop" + n + ".co.uk/cart", "shop" + n + ".co.uk"}; break;
      case 2: w = {"http://192.168." + std::to_string(i % 250) + ".1:8080", "router" + n + ".local"}; break;
      case 3: w = {"accounts.service" + n + ".io", "https://service" + n + ".io/"}; break;
      case 4: w = {"www.news" + n + ".org", "m.news" + n + ".org"}; break;
      case 5:
        // International names are rare: one login in a hundred.
        if (i % 100 == 5) {
          w = {"b\xC3\xBC" "cher" + n + ".example", "https://xn--bcher-kva.example/" + n};
        } else {
          w = {"forum" + n + ".example.de", "https://forum" + n + ".example.de/login"};
        }
        break;
      case 6: w = {"https://mail.example.com/u/" + n, "example.com"}; break;
      default: w = {"  Portal" + n + ".Example.NET:8443/home ", "https://portal" + n + ".example.net:8443"}; break;
    }
    logins.push_back(std::move(w));
  }
  return logins;
}

const std::vector<std::vector<std::string>>& logins() {
  static const auto l = makeLogins();
  return l;
}

// The loop of a browser request: prepare the page once, then every login.
void BM_FindLoginsForOrigin(benchmark::State& state) {
  const auto& all = logins();
  for (auto _ : state) {
    auto page = ParsePageOrigin("https://login.example.com");
    PageMatcher matcher(*page);
    int found = 0;
    for (const auto& websites : all) {
      if (matcher.Best(websites)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["websites"] = 2 * kLogins;
}
BENCHMARK(BM_FindLoginsForOrigin)->Unit(benchmark::kMillisecond);

// The same through the per-entry operation, which works out the page side every time.
void BM_FindLoginsForOriginPerEntry(benchmark::State& state) {
  const auto& all = logins();
  for (auto _ : state) {
    auto page = ParsePageOrigin("https://login.example.com");
    int found = 0;
    for (const auto& websites : all) {
      if (BestMatchDetail(*page, websites)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindLoginsForOriginPerEntry)->Unit(benchmark::kMillisecond);

// A page whose registrable domain many logins share, so most websites reach the suffix list.
void BM_FindLoginsManyRelated(benchmark::State& state) {
  std::vector<std::vector<std::string>> all;
  for (int i = 0; i < kLogins; ++i) {
    std::string n = std::to_string(i);
    all.push_back({"app" + n + ".corp.example.com", "https://www.corp.example.com/" + n});
  }
  for (auto _ : state) {
    auto page = ParsePageOrigin("https://sso.corp.example.com");
    PageMatcher matcher(*page);
    int found = 0;
    for (const auto& websites : all) {
      if (matcher.Best(websites)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindLoginsManyRelated)->Unit(benchmark::kMillisecond);

// International names only: every website goes through the IDNA processing.
void BM_ParseInternationalWebsite(benchmark::State& state) {
  std::vector<std::string> all;
  for (int i = 0; i < 1000; ++i) all.push_back("b\xC3\xBC" "cher" + std::to_string(i) + ".example");
  for (auto _ : state) {
    int ok = 0;
    for (const auto& w : all) ok += ParseEntryWebsite(w).has_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_ParseInternationalWebsite)->Unit(benchmark::kMicrosecond);

void BM_ParseEntryWebsite(benchmark::State& state) {
  const auto& all = logins();
  for (auto _ : state) {
    int ok = 0;
    for (const auto& websites : all) {
      for (const auto& w : websites) ok += ParseEntryWebsite(w).has_value();
    }
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseEntryWebsite)->Unit(benchmark::kMillisecond);

}  // namespace
