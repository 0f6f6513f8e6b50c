/*
 * Turns clock times into text and back, lower-cases strings, takes paths apart and picks the host
 * shown for a login. The path functions share lastElement, which returns a view into the caller's
 * text, so each of them copies its result into a new string. ParseRFC3339 reads fixed columns
 * through digits and answers nullopt for text it refuses. No function here keeps state between
 * calls.
 */
#include "app/helpers.h"

#include "core/matching/match.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <chrono>

namespace elvarin::app {

std::int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // Rounds down before the conversion, so half a second before 1970 gives -1 and not 0; to_time_t
  // alone leaves the rounding open.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];  // room for any int in every field, so the text is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {
// Reads exactly n decimal digits at pos. Callers may pass a position past the end, since the
// length is checked first; out can hold a partial number when this returns false.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must come before s[4] is read. Twenty is the shortest accepted text: 19
  // characters of date and time plus a one-letter zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it. The digits are only skipped, so the fraction never
    // reaches the result.
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC, subtracted below: +01:00 gives 3600, so 10:05:07 becomes 09:05:07Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the month lacks, such as 30 February; second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return time_point_cast<system_clock::duration>(t);
}

// text must not view out's own storage, which is cleared before text is read.
void lowerInto(std::string_view text, std::string& out) {
  out.clear();
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  // toUTF8String appends, so this relies on the clear() at the top.
  u.toUTF8String(out);
}

std::string lower(std::string_view text) {
  std::string out;
  lowerInto(text, out);
  return out;
}

namespace {
bool isSep(char c) { return c == '\\' || c == '/'; }

// The last element of a Windows path: the volume name ("C:") is not part of it and trailing
// separators are dropped first; empty when nothing is left (the element is then "\" or ".").
std::string_view lastElement(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  std::size_t pos = path.size();
  while (pos > 0 && !isSep(path[pos - 1])) --pos;
  return path.substr(pos);
}
}  // namespace

std::string fileName(std::string_view path) {
  std::string_view last = lastElement(path);
  // For "C:\" nothing is left after the volume and the separator, so the whole path comes back.
  if (last.empty() || last == "." || last == "..") return std::string(path);
  return std::string(last);
}

std::string nameExcerpt(std::string_view path) {
  constexpr std::size_t kMaxChars = 40;
  std::string_view name = lastElement(path);
  if (name.empty()) name = path;
  std::size_t at = 0, chars = 0;
  while (at < name.size() && chars < kMaxChars) {
    // Takes one lead byte, then its continuation bytes (10xxxxxx), so the cut doesn't split a
    // UTF-8 character: "é" is two bytes but counts once.
    ++at;
    while (at < name.size() && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) ++at;
    ++chars;
  }
  std::string out(name.substr(0, at));
  if (at < name.size()) out += "…";
  return out;
}

std::string extension(std::string_view path) {
  std::string_view last = lastElement(path);
  auto dot = last.rfind('.');
  // In "backup.2024.XLSX" the last dot is at 11 and the result is "XLSX"; ".csv" has its dot at 0
  // and yields nothing.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  return std::string(last.substr(dot + 1));
}

std::string primarySite(const std::vector<std::string>& websites) {
  for (const auto& w : websites) {
    if (auto site = matching::ParseEntryWebsite(w)) {
      // Hosts come back in lower-case ASCII: only "xn--" labels change in Unicode form.
      if (site->is_ip || site->host.find("xn--") == std::string::npos) return std::move(site->host);
      return matching::ToUnicode(site->host);
    }
  }
  return websites.empty() ? std::string() : websites.front();
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[48];  // room for any int in every field
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buf;
}

}  // namespace elvarin::app
