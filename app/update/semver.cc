/*
 * Reads, prints and compares version numbers by the rules of semantic versioning. Parsing is
 * strict and gives nullopt for malformed text, apart from accepting a leading "v". Build metadata
 * is dropped while parsing, so it plays no part in printing or comparing. Pre-release identifiers
 * are kept as text, and the comparison decides whether each is a number.
 */
#include "app/update/semver.h"

#include <charconv>

namespace elvarin::app::update {

namespace {

// Digits only, fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too large a value fails here: 18446744073709551615 is accepted, one more is not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

}  // namespace

std::string Semver::String() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    // Version 1.2.0 with the identifiers "rc" and "1" becomes "1.2.0-rc.1".
    out += i == 0 ? '-' : '.';
    out += pre[i];
  }
  return out;
}

std::optional<Semver> parseSemver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Cut before the search for a hyphen, so that "1.0.0+a-b" is not read as a pre-release.
  text = text.substr(0, text.find('+'));
  std::size_t dash = text.find('-');
  std::string_view core = text.substr(0, dash);

  Semver v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly three parts
    std::string_view part = core.substr(0, dot);
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    auto n = number(part);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }

  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    while (true) {
      std::size_t dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      // Catches a trailing hyphen as in "1.0.0-" as well as doubled or trailing dots.
      if (id.empty()) return std::nullopt;
      for (char c : id) {
        if (!identifierChar(c)) return std::nullopt;
      }
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

int compareSemver(const Semver& a, const Semver& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a release is above its pre-releases
  }
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    auto na = number(a.pre[i]);
    auto nb = number(b.pre[i]);
    int c;
    // Numbers compare by value, so rc.2 is below rc.10; a number ranks below text, and two texts
    // compare character by character.
    if (na && nb) {
      c = cmp(*na, *nb);
    } else if (na || nb) {
      c = na ? -1 : 1;
    } else {
      c = a.pre[i].compare(b.pre[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is higher: alpha is below alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace elvarin::app::update
