// The update checker's HTTPS client: one GET at a time over libcurl, limited to https for the
// request and every redirect, with the proxy settings of the environment, separate limits for
// connecting, waiting for the answer's headers, a stalled body and the whole exchange, and the
// body handed over piece by piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace elvarin::app::update::http {

// The request cannot be made (an address that does not parse).
inline constexpr ErrorKind ErrRequest{"http request"};
// Anything the network or the server caused: no connection, TLS, a time limit, a redirect
// to another scheme, a broken body.
inline constexpr ErrorKind ErrTransport{"http transport"};

struct Limits {
  std::chrono::milliseconds total{0};    // the whole exchange, body included; 0: none
  std::chrono::milliseconds connect{0};  // connecting, TLS handshake included; 0: curl's own
  std::chrono::milliseconds headers{0};  // from sending the request to the end of the headers
  std::chrono::milliseconds stall{0};    // the longest time without a byte of the body
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // "User-Agent" included
  Limits limits;
  std::size_t piece = 65536;  // the largest piece handed to on_data
  std::string ca_file;        // trusted certificates instead of the system's (tests)
  // Ends the exchange soon after it turns true (a transport failure).
  const std::atomic<bool>* cancel = nullptr;
};

struct Response {
  long status = 0;
  std::string status_text;   // code and reason, "404 Not Found"
  std::int64_t length = -1;  // the announced length of the body, -1 when none was announced
};

struct Handlers {
  // Called once with the final answer before its body; false ends the exchange there,
  // without an error (the body is not read).
  std::function<bool(const Response&)> on_response;
  // Called with each piece of the body: true to go on, false to stop without an error, or an
  // error, which ends the exchange and is returned as it is.
  std::function<Result<bool>(std::string_view piece)> on_data;
};

// Sends the request and reads the answer (redirects followed, at most 10).
Result<Response> Get(const Request& request, const Handlers& handlers);

// The host of an address, without port or IPv6 brackets; empty when it does not parse.
std::string Hostname(std::string_view url);

}  // namespace elvarin::app::update::http
