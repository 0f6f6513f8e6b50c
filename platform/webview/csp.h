// The asset server of the window: the page's built-in files answered by path, and the
// middleware that puts the Content-Security-Policy on every answer.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin::platform::webview {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One built-in file: its path below the page's root ("index.html", "browsers/edge.svg").
struct Asset {
  std::string_view path;
  std::string_view data;
};

struct Answer {
  int status = 200;
  std::string content_type;
  std::string_view body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a header (names compared without regard to case), or empty.
  std::string Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
};

using Handler = std::function<Answer(std::string_view path)>;

// Answers a path ("/", "/app.js", "/browsers/edge.svg?x") from the files: "/" is index.html;
// a missing file is 404.
Handler FileServer(std::span<const Asset> files);
// Sets Content-Security-Policy on every answer of next, replacing any value already set.
Handler WithCSP(Handler next);

std::string ContentType(std::string_view path);

}  // namespace elvarin::platform::webview
