/*
 * Serves built-in files by path and adds the security policy to the answers. FileServer makes the
 * handler that finds a file; WithCSP wraps a handler and sets the header once it has answered, so
 * a 404 carries the policy too. Header names are matched without regard to case, both when read
 * and when replaced.
 */
#include "platform/webview/csp.h"

#include <algorithm>
#include <cctype>

namespace elvarin::platform::webview {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

void Answer::SetHeader(std::string name, std::string value) {
  // Every entry of that name goes before the new one is added, whatever its case, so one value
  // remains.
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  // Taken from the last dot, so "app.min.js" gives ".js". The comparison is case-sensitive: ".PNG"
  // falls through to the general type.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

Handler FileServer(std::span<const Asset> files) {
  // The span is copied, not the files: the array and its data must outlive the handler.
  return [files](std::string_view path) {
    // The query goes before the slashes, so "/?x" ends up empty and is answered with index.html.
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    Answer a;
    for (const auto& f : files) {
      if (f.path == path) {
        a.content_type = ContentType(path);
        // A view of the file's data, not a copy.
        a.body = f.data;
        return a;
      }
    }
    a.status = 404;
    a.content_type = "text/plain; charset=utf-8";
    a.body = "not found";
    return a;
  };
}

Handler WithCSP(Handler next) {
  return [next = std::move(next)](std::string_view path) {
    Answer a = next(path);
    a.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
    return a;
  };
}

}  // namespace elvarin::platform::webview
