/*
 * Turns a piece of text into a normalized base address, or refuses it, and picks the base the
 * program uses. ValidAPIBase peels the text from the left: scheme, then authority, then host and
 * port, returning nullopt at the first part that does not fit. What it returns has no trailing
 * slash, so a path such as those HTTPServer::call appends can follow directly. APIBase applies it
 * to the environment before falling back to the built-in default.
 */
#include <cstdlib>
#include <string>

#include "core/syncnet/server.h"

namespace elvarin::syncnet {

namespace {

// Plain ASCII ranges, so unlike the <cctype> functions the answer does not depend on the locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A host name as an address may carry it: letters, digits and "-._~". Anything else (escapes,
// sub-delimiters, bytes beyond ASCII) is refused rather than interpreted.
bool validHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return true;
}

// The text between square brackets: an IPv6 address (hexadecimal groups, colons, an IPv4 tail),
// without a zone.
bool validIPv6(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!(isHex(c) || c == ':' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ValidAPIBase(std::string_view text) {
  for (unsigned char c : text) {
    // Read as unsigned, since bytes beyond ASCII could be negative as plain char and would miss
    // the upper bound.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Anything but "//" after the scheme is an opaque address or a bare path: no host.
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  if (rest.find('?') != std::string_view::npos) return std::nullopt;

  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A lone "/" is accepted but not carried into the result.
  if (!path.empty() && path != "/") return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port;
  bool ipv6 = false;
  if (authority.front() == '[') {
    // The port is sought only after the bracket, as the address has colons itself: "[::1]:8080"
    // gives host "::1" and port "8080".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!validIPv6(host)) return std::nullopt;
    ipv6 = true;
  } else {
    auto last = authority.rfind(':');
    host = authority.substr(0, last);
    if (last != std::string_view::npos) port = authority.substr(last + 1);
    if (!validHostName(host)) return std::nullopt;
  }
  if (!allDigits(port)) return std::nullopt;

  std::string name = lower(host);
  // Compared by spelling, without resolving anything: only these three names may use plain http.
  bool loopback = name == "127.0.0.1" || name == "localhost" || name == "::1";
  if (scheme != "https" && !(scheme == "http" && loopback)) return std::nullopt;
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};

  std::string out = scheme + "://";
  out += ipv6 ? "[" + name + "]" : name;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

std::string APIBase() {
  // A value that fails the check is passed over silently, like an unset one.
  if (const char* env = std::getenv("ELVARIN_API_BASE")) {
    if (auto base = ValidAPIBase(env)) return *base;
  }
  return std::string(kDefaultAPIBase);
}

}  // namespace elvarin::syncnet
