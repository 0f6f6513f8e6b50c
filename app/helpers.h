// Small shared functions of the application core: lower-casing for search and sort, path
// pieces, the display host of a login, the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::app {

// The current time in whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t UnixNow();

// A time in the vault's form: UTC to the second with "Z" (2026-03-01T09:05:07Z).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// The local date of a time, year-month-day with dashes (2026-03-01).
std::string LocalDate(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time ("Z" or a numeric offset, optional fractions of a second).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// Full Unicode lower-case mapping without language-specific rules. Every search and title sort
// compares texts lowered by this; sorted order is then byte order.
std::string lower(std::string_view text);
// Writes lower(text) into out (reusing its storage): the search loop's form.
void lowerInto(std::string_view text, std::string& out);

// The last element of a path ("\" and "/" both separate); the whole path when that element is
// ".", "\" or "..".
std::string fileName(std::string_view path);
// The last element of a path as a short quote for a message: its first 40 characters (code
// points) and "…" when it has more; the path's own text, whatever its length, never goes into
// a sentence.
std::string nameExcerpt(std::string_view path);
// The text after the last dot of the last element, without the dot; empty when there is no
// dot, when the only dot leads the name or when the name ends with the dot.
std::string extension(std::string_view path);

// The display host of a login: the Unicode host of the first website the entry-website parser
// accepts; else the first website as stored; empty for no websites.
std::string primarySite(const std::vector<std::string>& websites);

}  // namespace elvarin::app
