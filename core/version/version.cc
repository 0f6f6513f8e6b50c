/*
 * Trims the embedded version resource once and hands every caller a reference to that one string.
 */
#include "core/version/version.h"

#include "core/version/version_resource.h"

namespace elvarin::version {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const std::string& AppVersion() {
  // Built on the first call, with thread-safe initialisation; later calls skip the trimming.
  static const std::string v = trimmed(detail::kVersionResource);
  return v;
}

}  // namespace elvarin::version
