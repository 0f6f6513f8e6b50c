// The small web-address parser behind website matching: from a page origin or a website it
// takes exactly the scheme, the host in one canonical form and the port. It follows the host
// and port rules of the WHATWG URL Standard for http and https and reads nothing else: no
// path, query or fragment, credentials dropped, other schemes only named.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace elvarin::matching {

// The one error of the parser, for every refusal.
inline constexpr ErrorKind ErrInvalidURL{"invalid URL"};

// An IP address value, IPv4 or IPv6, without a zone.
class IPAddress {
 public:
  IPAddress() = default;
  static IPAddress V4(std::uint32_t address);
  static IPAddress V6(const std::array<std::uint16_t, 8>& pieces);

  bool Is4() const { return !v6_; }
  bool Is6() const { return v6_; }
  // True for an IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  std::uint32_t V4Value() const { return v4_; }
  const std::array<std::uint16_t, 8>& Pieces() const { return pieces_; }

  // Dotted decimal for IPv4; for IPv6 the compressed text of RFC 5952, an IPv4-mapped
  // address ending in dotted decimal. No brackets.
  std::string String() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  bool v6_ = false;
  std::uint32_t v4_ = 0;
  std::array<std::uint16_t, 8> pieces_{};
};

enum class hostKind : int { kDomain = 0, kIPv4 = 1, kIPv6 = 2 };

struct webURL {
  std::string scheme;  // lower case
  hostKind kind = hostKind::kDomain;
  std::string domain;  // ASCII after IDNA processing, for kDomain
  IPAddress ip;        // for kIPv4 and kIPv6
  int port = 0;        // -1: none given or the scheme's default; else 0 to 65535
};

// Parses input. A scheme other than http or https gives a record with only the scheme (no
// host, port 0) and no error; callers test the scheme first.
Result<webURL> parseWebURL(std::string_view input);

// scheme "://" host [":" port]; IPv4 dotted, IPv6 in brackets in the serializer's form.
std::string originSerialization(const webURL& url);

// ---- The steps of the parser, for tests and the other parsing entry points.

// Leading and trailing C0 controls and spaces removed, then every TAB, LF and CR.
std::string cleanInput(std::string_view input);

struct parsedScheme {
  std::string scheme;     // lower case
  std::string_view rest;  // everything after the ":"
};
Result<parsedScheme> parseScheme(std::string_view cleaned);

// Parses what follows "http:" or "https:" in cleaned input.
Result<webURL> parseSpecialRest(std::string scheme, std::string_view rest);

struct parsedHost {
  hostKind kind = hostKind::kDomain;
  std::string domain;
  IPAddress ip;
};
Result<parsedHost> parseHost(std::string_view text);

std::string percentDecode(std::string_view text);
bool hasEmptyPunycodeLabel(std::string_view decoded);
bool endsInNumber(std::string_view text);

struct ipv4Number {
  std::uint64_t value = 0;
  bool tooLarge = false;
  bool accepted = false;
};
ipv4Number parseIPv4Number(std::string_view text);
std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::optional<std::array<std::uint16_t, 8>> parseIPv6(std::string_view text);
// The URL Standard's IPv6 serializer: no embedded IPv4 form.
std::string serializeIPv6(const std::array<std::uint16_t, 8>& pieces);

// The shared IDNA profile (UTS #46 for lookup, non-transitional, no STD3 rules, no hyphen or
// DNS length checks, CONTEXTJ and bidi checks). Nothing when processing reports an error.
std::optional<std::string> idnaToASCII(std::string_view utf8);
std::optional<std::string> idnaToUnicode(std::string_view ascii);

}  // namespace elvarin::matching
