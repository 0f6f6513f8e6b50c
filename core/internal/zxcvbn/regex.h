// A small wrapper around PCRE2 for the estimator's patterns, with bounded work per search: a
// search that would exceed its match or depth limit reports "not found" instead of running on.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::zxcvbn {

class Regex {
 public:
  // Compiles a pattern once. utf: the subject is UTF-8 and "." stands for one code point (a line
  // feed is the only newline); otherwise the subject is bytes. Aborts on a bad pattern, which is
  // always a programming error: every pattern is a constant of the program.
  Regex(std::string_view pattern, bool utf);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Found {
    std::size_t start = 0, end = 0;  // byte offsets of the whole match, end exclusive
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [start, end) of each group
  };
  // The first match at or after offset, or nothing (also when the work limits were reached).
  std::optional<Found> Find(std::string_view subject, std::size_t offset) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace elvarin::zxcvbn
