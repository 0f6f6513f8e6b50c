#include "app/helpers.h"

#include "core/matching/match.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cctype>
#include <chrono>

namespace elvarin::app {

std::int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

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
  if (last.empty() || last == "." || last == "..") return std::string(path);
  return std::string(last);
}

std::string extension(std::string_view path) {
  std::string_view last = lastElement(path);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  return std::string(last.substr(dot + 1));
}

std::string primarySite(const std::vector<std::string>& websites) {
  for (const auto& w : websites) {
    if (auto site = matching::ParseEntryWebsite(w)) return matching::ToUnicode(site->host);
  }
  return websites.empty() ? std::string() : websites.front();
}

}  // namespace elvarin::app
