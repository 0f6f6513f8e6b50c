/*
 * Performs each HTTP request on a fresh libcurl handle, so calls share nothing but the client's
 * options. Send has the address judged first and builds the handle, header list and options only
 * for an accepted one; libcurl then hands the body to onData piece by piece. When the body
 * outgrows its limit, onData aborts the transfer, and Send turns that particular error back into a
 * normal response marked as cut. An HTTP error status is a response too; errors are kept for
 * refused addresses and libcurl failures.
 */
#include "platform/httpclient/curl_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace elvarin::httpclient {

namespace {

// libcurl's global set-up should run once, before other use; call_once also covers clients
// constructed on several threads at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Text returned by curl_url_get belongs to libcurl's allocator and has to go back through
// curl_free.
struct TextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A part that the address does not have reads as an empty text.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

// The protocol libcurl may use for this address: "https", or "http" when the host is this
// computer's loopback; nothing for every other address.
std::string allowedProtocol(const std::string& url, bool& loopback) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Without flags, libcurl does not guess a missing scheme, so "localhost/x" fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = lower(urlPart(u.get(), CURLUPART_SCHEME));
  std::string host = lower(urlPart(u.get(), CURLUPART_HOST));
  // An address that carries a user name is refused, even with https.
  if (!urlPart(u.get(), CURLUPART_USER).empty()) return {};
  // libcurl keeps the brackets around an IPv6 host. The flag is set for https as well, because
  // Send also uses it to bypass proxies.
  loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (scheme == "https") return "https";
  if (scheme == "http" && loopback) return "http";
  return {};
}

struct Sink {
  std::string* body;
  std::size_t max;
  bool cut = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // Cannot wrap below zero, since the body is never filled beyond max. With max 100 and 101 bytes
  // arriving at once, 100 are kept and cut is set; exactly 100 bytes fit and leave it unset.
  std::size_t room = sink->max - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    sink->cut = true;
    return 0;  // ends the transfer: the rest is not read
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

CurlClient::CurlClient(CurlOptions options) : options_(std::move(options)) { globalInit(); }

Result<syncnet::HTTPResponse> CurlClient::Send(const syncnet::HTTPRequest& request, std::size_t max_body) {
  bool loopback = false;
  std::string protocol = allowedProtocol(request.url, loopback);
  if (protocol.empty()) {
    return Fail(ErrRefusedAddress, "the address " + request.url +
                                       " is refused: only https, or http to this computer, is used");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(ErrTransport, "libcurl could not start a request");
  CURL* c = easy.get();

  curl_slist* list = nullptr;
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    // On failure the append returns null and leaves the old list intact, so list is replaced only
    // on success and can still be freed.
    curl_slist* next = curl_slist_append(list, (name + ": " + value).c_str());
    if (next) {
      list = next;
    } else {
      listed = false;
    }
  }
  // No "100 Continue" round trip before the body.
  if (curl_slist* next = curl_slist_append(list, "Expect:")) {
    list = next;
  } else {
    listed = false;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  if (!listed) return Fail(ErrTransport, "libcurl could not hold the request headers");

  syncnet::HTTPResponse response;
  Sink sink{&response.body, max_body};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocol.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocol.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // Otherwise a proxy set in the environment would receive requests meant for this computer.
  if (loopback) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the bytes, so request.body must stay unchanged
    // until the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    // Replaces just the method word; it is POSTFIELDS below that makes libcurl send a body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // A write error counts as success only if onData caused it by reaching the limit.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    // libcurl may leave the buffer empty, and then the general text for the code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Error(ErrTransport, "request to " + request.url + " failed: " + text).WithCode(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.cut = sink.cut;
  return response;
}

std::shared_ptr<syncnet::HTTPClient> NewSyncServiceClient() { return std::make_shared<CurlClient>(); }

std::unique_ptr<syncnet::HTTPServer> NewSyncServer(std::string base, syncwire::Identity identity) {
  return syncnet::NewHTTPServer(std::move(base), std::move(identity), NewSyncServiceClient());
}

}  // namespace elvarin::httpclient
