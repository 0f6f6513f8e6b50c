// The program's HTTP transport, over libcurl: HTTPS only (plain HTTP only to a loopback host,
// for local test services), no redirect followed, one time limit over the whole request, and
// answer bodies read only up to the caller's limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/syncnet/http_client.h"
#include "core/syncnet/server.h"

namespace elvarin::httpclient {

// The address names another protocol, or plain HTTP to a host that is not this computer.
inline constexpr ErrorKind ErrRefusedAddress{"http address refused"};
// libcurl reported a failure; code() is its CURLcode.
inline constexpr ErrorKind ErrTransport{"http transport failure"};

struct CurlOptions {
  // Connection, request and answer together.
  std::chrono::milliseconds timeout = syncnet::kRequestTimeout;
  // A PEM file of the certificates to trust instead of the system's; for test services only.
  std::string ca_file;
};

class CurlClient final : public syncnet::HTTPClient {
 public:
  explicit CurlClient(CurlOptions options = {});
  Result<syncnet::HTTPResponse> Send(const syncnet::HTTPRequest& request, std::size_t max_body) override;

 private:
  CurlOptions options_;
};

// The transport the sync web service client uses in the program: 60 seconds for the whole
// request, the system's certificates.
std::shared_ptr<syncnet::HTTPClient> NewSyncServiceClient();
// The sync web service client for an identity over that transport, as the sync engine makes
// one per identity: NewSyncServer(syncnet::APIBase(), id.Copy()).
std::unique_ptr<syncnet::HTTPServer> NewSyncServer(std::string base, syncwire::Identity identity);

}  // namespace elvarin::httpclient
