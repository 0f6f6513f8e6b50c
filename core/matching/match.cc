#include "core/matching/match.h"

#include <libpsl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

#include "core/matching/web_url.h"

namespace elvarin::matching {

namespace {

// Debian's copy of the public suffix list (package publicsuffix), with its ICANN and private
// sections. libpsl's built-in list is made from the same file when Debian builds the library,
// so it serves when the file cannot be read.
constexpr const char* kSuffixListFile = "/usr/share/publicsuffix/public_suffix_list.dat";

struct suffixList {
  const psl_ctx_t* ctx = nullptr;
  psl_ctx_t* owned = nullptr;
  suffixList() {
    owned = psl_load_file(kSuffixListFile);
    ctx = owned != nullptr ? owned : psl_builtin();
  }
  ~suffixList() { psl_free(owned); }
  suffixList(const suffixList&) = delete;
  suffixList& operator=(const suffixList&) = delete;
};

const psl_ctx_t* suffixes() {
  static const suffixList list;
  return list.ctx;
}

Error notOrigin() { return Error(ErrNotWebOrigin, "not a web page origin"); }
Error unsupported() { return Error(ErrUnsupportedScheme, "only http and https pages are supported"); }

// Walks UTF-8 text; invalid bytes are reported as negative code points and skipped one
// maximal subpart at a time.
template <class F>
bool anyCodePoint(std::string_view s, F&& pred) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = p[i];
    if (c < 0x80) {
      ++i;
    } else {
      U8_NEXT(p, i, n, c);
    }
    if (pred(c)) return true;
  }
  return false;
}

bool isWhiteSpace(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(c);
}
bool isControl(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

std::string_view trimWhiteSpace(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return s;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t begin = 0, end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, end, c);
    if (!isWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!isWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// The host of a parsed address as a site carries it; nothing when it is empty.
std::optional<Site> hostParts(webURL&& url) {
  Site site;
  if (url.kind != hostKind::kDomain) {
    site.is_ip = true;
    site.host = url.ip.String();
  } else {
    std::string& d = url.domain;
    while (!d.empty() && d.back() == '.') d.pop_back();
    for (char& c : d) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (d.empty()) return std::nullopt;
    site.host = std::move(d);
  }
  site.scheme = std::move(url.scheme);
  site.port = url.port;
  return site;
}

bool isHTTP(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// What "https://" followed by text cleans to, after the scheme: trailing controls and
// spaces removed and every TAB, LF and CR dropped. The front is not trimmed, as it follows
// the scheme.
std::string_view cleanedAfterPrefix(std::string_view text, std::string& buf) {
  size_t end = text.size();
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  text = text.substr(0, end);
  bool clean = true;
  for (char c : text) clean = clean && c != '\t' && c != '\n' && c != '\r';
  if (clean) return text;
  buf.clear();
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') buf.push_back(c);
  }
  return buf;
}

bool endsWithLabel(std::string_view host, std::string_view suffix) {
  if (host.size() == suffix.size()) return host == suffix;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

bool hasWWW(const Site& s) { return !s.is_ip && s.host.starts_with("www."); }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isASCIIOnly(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool hasACELabel(std::string_view host) {
  for (size_t start = 0; start < host.size();) {
    if (host.size() - start >= 4 && lowerASCII(host[start]) == 'x' && lowerASCII(host[start + 1]) == 'n' &&
        host[start + 2] == '-' && host[start + 3] == '-') {
      return true;
    }
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

std::string_view MatchKindText(MatchKind kind) {
  switch (kind) {
    case MatchKind::kExact:
      return "exact";
    case MatchKind::kRelated:
      return "related";
    case MatchKind::kNone:
      break;
  }
  return "";
}

Result<Site> ParsePageOrigin(std::string_view origin) {
  if (origin.size() > kMaxAddressBytes) return Fail(notOrigin());
  if (anyCodePoint(origin, [](UChar32 c) { return isWhiteSpace(c) || isControl(c); })) return Fail(notOrigin());
  auto parsed = parseWebURL(origin);
  if (!parsed) return Fail(notOrigin());
  if (!isHTTP(parsed->scheme)) return Fail(unsupported());
  std::string_view bare = origin;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  if (originSerialization(*parsed) != bare) return Fail(notOrigin());
  auto site = hostParts(std::move(*parsed));
  if (!site) return Fail(notOrigin());
  return std::move(*site);
}

std::optional<Site> ParseEntryWebsite(std::string_view website) {
  website = trimWhiteSpace(website);
  if (website.size() > kMaxAddressBytes) return std::nullopt;
  std::optional<Site> site;
  if (website.find("://") == std::string_view::npos) {
    if (!looksLikeHost(website.substr(0, website.find('/')))) return std::nullopt;
    std::string buf;
    auto parsed = parseSpecialRest("https", cleanedAfterPrefix(website, buf));
    if (!parsed) return std::nullopt;
    site = hostParts(std::move(*parsed));
    if (site) site->scheme.clear();
  } else {
    auto parsed = parseWebURL(website);
    if (!parsed || !isHTTP(parsed->scheme)) return std::nullopt;
    site = hostParts(std::move(*parsed));
  }
  if (!site) return std::nullopt;
  if (!site->is_ip && site->host != "localhost" && site->host.find('.') == std::string::npos) return std::nullopt;
  return site;
}

bool looksLikeHost(std::string_view text) {
  return !text.empty() && text.find('@') == std::string_view::npos && !anyCodePoint(text, isWhiteSpace);
}

bool isPrivateAddress(std::string_view host, bool is_ip) {
  if (host == "localhost" || host.ends_with(".local")) return true;
  if (!is_ip) return false;
  if (host.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(host);
    if (!v4) return false;
    std::uint32_t a = *v4;
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 24) == 127 || a == 0 || (a >> 16) == ((169u << 8) | 254u);
  }
  auto v6 = parseIPv6(host);
  if (!v6) return false;
  const auto& p = *v6;
  bool loopback = p[7] == 1;
  for (size_t i = 0; i < 7; ++i) loopback = loopback && p[i] == 0;
  return loopback || (p[0] & 0xfe00) == 0xfc00;
}

std::string RegistrableDomain(std::string_view host, bool is_ip) {
  if (is_ip || host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string_view::npos || host.find('\0') != std::string_view::npos) {
    return "";
  }
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const psl_ctx_t* psl = suffixes();
  if (psl == nullptr) return "";
  const char* r = psl_registrable_domain(psl, lower.c_str());
  return r == nullptr ? std::string() : std::string(r);
}

std::string stripWWW(std::string_view host, bool is_ip) {
  if (!is_ip && host.starts_with("www.") && !RegistrableDomain(host.substr(4), false).empty()) {
    return std::string(host.substr(4));
  }
  return std::string(host);
}

bool schemeOK(const Site& page, const Site& entry) {
  if (page.scheme == "https" || entry.scheme == "http") return true;
  return entry.scheme.empty() && isPrivateAddress(entry.host, entry.is_ip);
}

MatchKind Classify(const Site& page, const Site& entry) {
  if (!schemeOK(page, entry) || page.port != entry.port || page.is_ip != entry.is_ip) return MatchKind::kNone;
  std::string p = stripWWW(page.host, page.is_ip);
  std::string e = stripWWW(entry.host, entry.is_ip);
  if (p == e) return MatchKind::kExact;
  if (page.is_ip) return MatchKind::kNone;
  std::string pr = RegistrableDomain(page.host, false);
  std::string er = RegistrableDomain(entry.host, false);
  if (!pr.empty() && pr == er) return e == pr ? MatchKind::kExact : MatchKind::kRelated;
  return MatchKind::kNone;
}

// ---- One page against many entries

PageMatcher::PageMatcher(Site page)
    : page_(std::move(page)),
      stripped_(stripWWW(page_.host, page_.is_ip)),
      registrable_(page_.is_ip ? std::string() : RegistrableDomain(page_.host, false)) {}

MatchKind PageMatcher::classify(const Site& entry, bool* sameHost) const {
  *sameHost = false;
  if (!schemeOK(page_, entry) || page_.port != entry.port || page_.is_ip != entry.is_ip) return MatchKind::kNone;
  const std::string& e = entry.host;
  // The entry's host with "www." dropped is e itself or e without its first four characters;
  // the public suffix list is only asked when that can make a difference.
  std::optional<std::string> stripped;
  auto entryStripped = [&]() -> const std::string& {
    if (!stripped) stripped = hasWWW(entry) ? stripWWW(e, false) : e;
    return *stripped;
  };
  bool candidate = e == stripped_ || (hasWWW(entry) && std::string_view(e).substr(4) == stripped_);
  if (candidate && entryStripped() == stripped_) {
    *sameHost = true;
    return MatchKind::kExact;
  }
  if (page_.is_ip || registrable_.empty()) return MatchKind::kNone;
  if (!sharesRegistrable(e)) return MatchKind::kNone;
  // The entry's host with "www." dropped is e or e less four characters, so it can only be
  // the registrable domain when e is that domain, with or without "www.".
  bool maybeSame = e.size() == registrable_.size() ||
                   (e.size() == registrable_.size() + 4 && hasWWW(entry));
  return maybeSame && entryStripped() == registrable_ ? MatchKind::kExact : MatchKind::kRelated;
}

// Whether the entry's domain host e has the page's registrable domain R. The suffix list's
// answer for a host comes from its suffixes, tried from the longest: the first public suffix
// found ends the search and the label before it begins the registrable domain. For the page
// that search passed R (not public) and stopped at the suffix after it, so for e, which
// must end in R at a label boundary, the answer is R exactly when no suffix of e longer than R
// is public.
bool PageMatcher::sharesRegistrable(const std::string& e) const {
  if (!endsWithLabel(e, registrable_)) return false;
  for (char c : e) {
    if (c >= 'A' && c <= 'Z') return RegistrableDomain(e, false) == registrable_;
  }
  if (e.front() == '.' || e.find("..") != std::string::npos || e.find('\0') != std::string::npos) return false;
  const psl_ctx_t* psl = suffixes();
  for (size_t at = 0; e.size() - at > registrable_.size(); at = e.find('.', at) + 1) {
    if (psl_is_public_suffix(psl, e.c_str() + at)) return false;
  }
  return true;
}

MatchKind PageMatcher::Classify(const Site& entry) const {
  bool same;
  return classify(entry, &same);
}

// A website of ASCII text without escapes, TABs or line breaks has as its host the lower-cased
// text of its authority (less trailing dots, when it is a domain). A domain host can only
// match a domain page when it contains the page's host with "www." dropped or the page's
// registrable domain, so a text that contains neither needs no parsing.
bool PageMatcher::cannotMatch(std::string_view website) const {
  constexpr size_t kMaxFiltered = 256;
  if (page_.is_ip || website.size() > kMaxFiltered) return false;
  char folded[kMaxFiltered];
  for (size_t i = 0; i < website.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(website[i]);
    if (c >= 0x80 || c == '%' || c == '\t' || c == '\n' || c == '\r') return false;
    folded[i] = lowerASCII(static_cast<char>(c));
  }
  std::string_view text(folded, website.size());
  return text.find(stripped_) == std::string_view::npos &&
         (registrable_.empty() || text.find(registrable_) == std::string_view::npos);
}

std::optional<BestMatch> PageMatcher::Best(std::span<const std::string> websites) const {
  std::optional<BestMatch> best;
  std::optional<Site> bestSite;
  int bestRank = -1;
  for (const std::string& w : websites) {
    if (cannotMatch(w)) continue;
    auto site = ParseEntryWebsite(w);
    if (!site) continue;
    bool same;
    MatchKind kind = classify(*site, &same);
    if (kind == MatchKind::kNone) continue;
    int rank = (kind == MatchKind::kExact ? 1 : 0) + (same ? 1 : 0);
    if (rank > bestRank) {
      bestRank = rank;
      best = BestMatch{kind, same, std::string()};
      bestSite = std::move(site);
    }
  }
  if (best) best->host = ToUnicode(bestSite->host);
  return best;
}

std::optional<BestMatch> BestMatchDetail(const Site& page, std::span<const std::string> websites) {
  return PageMatcher(page).Best(websites);
}

// ---- Service addresses

Result<Site> ParseServiceURL(std::string_view text) {
  text = trimWhiteSpace(text);
  if (text.empty() || text.size() > kMaxAddressBytes) return Fail(notOrigin());
  if (anyCodePoint(text, [](UChar32 c) { return isWhiteSpace(c) || isControl(c); })) return Fail(notOrigin());
  std::string input;
  if (text.find("://") == std::string_view::npos) {
    if (!looksLikeHost(text.substr(0, text.find('/')))) return Fail(notOrigin());
    input = "https://";
  }
  input += text;
  auto parsed = parseWebURL(input);
  if (!parsed) return Fail(notOrigin());
  if (!isHTTP(parsed->scheme)) return Fail(unsupported());
  auto site = hostParts(std::move(*parsed));
  if (!site) return Fail(notOrigin());
  return std::move(*site);
}

ServiceID ServiceIdentifier(const Site& site) {
  std::string host = stripWWW(site.host, site.is_ip);
  bool local = host == "localhost" || host.ends_with(".local");
  if (site.is_ip || site.port != -1 || site.scheme == "http" || local) {
    std::string scheme = site.scheme;
    if (scheme.empty()) scheme = isPrivateAddress(host, site.is_ip) ? "http" : "https";
    std::string id = scheme + "://";
    bool v6 = site.is_ip && host.find(':') != std::string::npos;
    if (v6) id += '[';
    id += host;
    if (v6) id += ']';
    if (site.port != -1) id += ":" + std::to_string(site.port);
    return ServiceID{std::move(id), false};
  }
  return ServiceID{std::move(host), true};
}

std::string ToUnicode(std::string_view host) {
  // ASCII without "xn--" labels only gets lower-cased; none of the profile's checks can fail.
  if (isASCIIOnly(host) && !hasACELabel(host)) {
    std::string out(host);
    for (char& c : out) c = lowerASCII(c);
    return out;
  }
  auto u = idnaToUnicode(host);
  return u ? std::move(*u) : std::string(host);
}

}  // namespace elvarin::matching
