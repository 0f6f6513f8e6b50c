// The HTTP transport that the sync web service client speaks through: one request out, one
// status and a bounded body back. The program's transport (libcurl, in platform/httpclient)
// sends only HTTPS, plain HTTP only to a loopback host, follows no redirect and bounds the
// whole request in time; this package itself opens no connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace elvarin::syncnet {

struct HTTPRequest {
  std::string method = "POST";
  std::string url;
  // In the order they are sent; names as written here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces a header of that name (compared without regard to case) or adds it.
  void SetHeader(std::string_view name, std::string value);
  // The value of a header, or empty text.
  std::string_view Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 0;
  // At most the limit the request was sent with; the rest of a longer body is not read.
  std::string body;
  // The answer had more body than the limit.
  bool cut = false;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends the request and reads at most max_body bytes of the answer's body. Every transport
  // failure (no connection, TLS, time-out, a connection lost while reading, an address the
  // transport refuses) is an error; any status that arrives is an answer. Safe to call from
  // several threads at once.
  virtual Result<HTTPResponse> Send(const HTTPRequest& request, std::size_t max_body) = 0;
};

}  // namespace elvarin::syncnet
