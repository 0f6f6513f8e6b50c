// Whether a login saved for some websites belongs to the page the browser is on, and how
// well: "exact" (same site, or the website names the page's registrable domain itself),
// "related" (same registrable domain, another subdomain) or not at all.
//
// All operations are pure functions of their inputs and safe to call from any thread; the
// IDNA profile and the public suffix list are loaded once and only read afterwards.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace elvarin::matching {

inline constexpr ErrorKind ErrNotWebOrigin{"not a web page origin"};
inline constexpr ErrorKind ErrUnsupportedScheme{"only http and https pages are supported"};

// Longest page origin, entry website or service address accepted, in bytes.
inline constexpr size_t kMaxAddressBytes = 2048;

// A page origin or an entry website, parsed.
struct Site {
  // "http", "https", or empty for an entry website typed without a scheme.
  std::string scheme;
  // Lower-case ASCII; IDNA-encoded domains stay in "xn--" form, trailing dots removed; an IPv4
  // address in dotted decimal; an IPv6 address compressed without brackets (IPv4-mapped ones
  // ending in dotted decimal).
  std::string host;
  bool is_ip = false;
  int port = -1;  // -1 for the scheme's default

  friend bool operator==(const Site&, const Site&) = default;
};

enum class MatchKind { kNone, kRelated, kExact };

// "exact", "related", or the empty text for no match.
std::string_view MatchKindText(MatchKind kind);

Result<Site> ParsePageOrigin(std::string_view origin);
std::optional<Site> ParseEntryWebsite(std::string_view website);

MatchKind Classify(const Site& page, const Site& entry);

struct BestMatch {
  MatchKind kind = MatchKind::kNone;
  bool same_host = false;
  std::string host;  // the matching website's host, in Unicode, "www." kept
};

// The best of an entry's websites for the page: exact same-host beats exact, exact beats
// related, and among equals the earliest website wins. Nothing when none matches.
std::optional<BestMatch> BestMatchDetail(const Site& page, std::span<const std::string> websites);

// The page side of matching worked out once, for matching many entries against one page
// (one browser request). Gives the same answers as Classify and BestMatchDetail.
class PageMatcher {
 public:
  explicit PageMatcher(Site page);

  const Site& page() const { return page_; }
  MatchKind Classify(const Site& entry) const;
  std::optional<BestMatch> Best(std::span<const std::string> websites) const;

 private:
  MatchKind classify(const Site& entry, bool* sameHost) const;
  bool cannotMatch(std::string_view website) const;
  bool sharesRegistrable(const std::string& entryHost) const;

  Site page_;
  std::string stripped_;     // page host with "www." dropped
  std::string registrable_;  // of the full page host; empty for none or an IP host
};

// A service address typed by a person (autofill): without a scheme, https is assumed.
Result<Site> ParseServiceURL(std::string_view text);

struct ServiceID {
  std::string identifier;
  bool is_domain = false;

  friend bool operator==(const ServiceID&, const ServiceID&) = default;
};
ServiceID ServiceIdentifier(const Site& site);

// The host in Unicode by the shared IDNA profile; the host unchanged when that fails.
std::string ToUnicode(std::string_view host);

// The registrable domain (public suffix plus one label, ICANN and private sections) of a
// domain host; empty for an IP host, a public suffix itself, or a host that is no valid domain.
std::string RegistrableDomain(std::string_view host, bool is_ip);

// ---- Helpers of the rules above, for tests.
bool looksLikeHost(std::string_view text);
bool isPrivateAddress(std::string_view host, bool is_ip);
std::string stripWWW(std::string_view host, bool is_ip);
bool schemeOK(const Site& page, const Site& entry);

}  // namespace elvarin::matching
