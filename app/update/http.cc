/*
 * Performs one blocking HTTPS GET with libcurl and hands the answer to the caller's handlers. Get
 * prepares the handle and keeps an Exchange on its stack, which the callbacks share through their
 * user pointer. onRequest and onHeader record which phase the exchange is in, onProgress applies
 * the time limits and cancellation to that phase, and onBody delivers the answer and its pieces.
 * The callbacks run inside curl_easy_perform on the calling thread, so the Exchange needs no lock.
 * Afterwards Get looks at what the callbacks recorded before it looks at curl's own result.
 */
#include "app/update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace elvarin::app::update::http {

namespace {

using Clock = std::chrono::steady_clock;

// Has to run before other curl calls, so both public functions begin with it; call_once makes
// simultaneous first calls wait for the one initialization.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases for answers that carry none (HTTP/2 sends the code alone).
std::string_view reasonOf(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The state of a single Get. Across redirects the phase fields are set anew for each request,
// while `responded` goes from false to true once and so keeps on_response from being called twice.
struct Exchange {
  const Request* request = nullptr;
  const Handlers* handlers = nullptr;
  CURL* curl = nullptr;

  std::string status_line;  // of the answer being read
  bool request_sent = false;
  bool headers_done = false;
  Clock::time_point sent_at{};
  Clock::time_point last_byte{};
  curl_off_t last_count = 0;

  Response response;
  bool responded = false;
  bool stopped = false;  // a handler ended the exchange without an error
  std::optional<Error> handler_error;
  std::string abort_reason;
};

void fillResponse(Exchange& x) {
  long code = 0;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &code);
  curl_off_t length = -1;
  curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  x.response.status = code;
  x.response.length = length;
  // "HTTP/1.1 404 Not Found": everything after the protocol word.
  std::string_view line = trimRight(x.status_line);
  std::size_t sp = line.find(' ');
  std::string text(sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1));
  // No space left means the code came without a reason: "HTTP/2 404" leaves "404" and is rebuilt
  // as "404 Not Found". A code reasonOf doesn't know stays a bare number.
  if (text.find(' ') == std::string::npos) {
    text = std::to_string(code);
    if (auto reason = reasonOf(code); !reason.empty()) text += " " + std::string(reason);
  }
  x.response.status_text = std::move(text);
}

// False when the handler wants no body.
bool respond(Exchange& x) {
  x.responded = true;
  fillResponse(x);
  // A missing on_response counts as consent to read the body.
  return !x.handlers->on_response || x.handlers->on_response(x.response);
}

// curl passes one header line per call, not zero-terminated. Returning anything but the full size
// would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  // Each answer starts with such a line, be it interim, redirect or final, so the last one kept
  // belongs to the final answer.
  if (line.starts_with("HTTP/")) {
    x.status_line.assign(line);
    x.headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &code);
    // An interim answer such as 100 also ends with a blank line; skipping it keeps the header
    // limit running until the real headers are complete. From then on the stall limit counts.
    if (code >= 200) {  // not an interim answer
      x.headers_done = true;
      x.last_byte = Clock::now();
    }
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::size_t n = size * count;
  x.last_byte = Clock::now();
  // curl doesn't pass on the bodies of redirects it follows, so the first piece belongs to the
  // final answer and this is the moment to announce it.
  if (!x.responded && !respond(x)) {
    x.stopped = true;
    // Returning 0 for a piece makes curl fail with a write error. `stopped` or `handler_error`
    // tells Get what really happened.
    return 0;
  }
  if (!x.handlers->on_data) return n;
  auto more = x.handlers->on_data(std::string_view(data, n));
  if (!more) {
    x.handler_error = std::move(more).error();
    return 0;
  }
  if (!*more) {
    x.stopped = true;
    return 0;
  }
  return n;
}

// Called before each request, after its connection is made (and on every redirect).
int onRequest(void* user, char*, char*, int, int) {
  auto& x = *static_cast<Exchange*>(user);
  x.request_sent = true;
  // Together with the new start time, this gives each redirected request its own full header
  // limit.
  x.headers_done = false;
  x.sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called often while the exchange runs, and about once a second while nothing arrives.
int onProgress(void* user, curl_off_t, curl_off_t now_count, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  const Limits& lim = x.request->limits;
  auto now = Clock::now();
  // Any change in the byte count is a sign of life and restarts the stall clock.
  if (now_count != x.last_count) {
    x.last_count = now_count;
    x.last_byte = now;
  }
  if (x.request->cancel != nullptr && x.request->cancel->load()) {
    x.abort_reason = "cancelled";
    return 1;
  }
  // Counts from the sending of the request, so the first connection's set-up time is left to the
  // connect limit.
  if (lim.headers.count() > 0 && x.request_sent && !x.headers_done && now - x.sent_at > lim.headers) {
    x.abort_reason = "timeout awaiting response headers";
    return 1;
  }
  // Applies only once the headers are complete. With a limit of 5000 ms, a gap of exactly 5000
  // passes and anything longer ends the exchange.
  if (lim.stall.count() > 0 && x.headers_done && now - x.last_byte > lim.stall) {
    x.abort_reason = "no data received for " + std::to_string(lim.stall.count()) + " ms";
    return 1;
  }
  return 0;
}

// One deleter for the three curl types; the pointer's type picks the matching clean-up call.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Hostname(std::string_view url) {
  globalInit();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u) return "";
  // curl needs a zero-terminated string, which a string_view doesn't guarantee.
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string out(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

Result<Response> Get(const Request& request, const Handlers& handlers) {
  globalInit();
  std::string quoted = "Get \"" + request.url + "\": ";

  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!url || !curl) return Fail(ErrRequest, quoted + "out of memory");
  // Any scheme parses here; only https is then allowed to connect.
  if (request.url.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(ErrRequest, "parse \"" + request.url + "\": invalid address");
  }

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure curl leaves the old list untouched and `headers` still owns it, so it is freed on
    // return.
    if (next == nullptr) return Fail(ErrRequest, quoted + "out of memory");
    // Ownership is given up first because the new list contains the old one; a plain reset would
    // free nodes still in use.
    headers.release();
    headers.reset(next);
  }

  Exchange x;
  x.request = &request;
  x.handlers = &handlers;
  x.curl = curl.get();
  // curl writes here during the transfer, so it must outlive curl_easy_perform. It starts empty so
  // that a missing message can be noticed below.
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  // curl uses this handle without copying it, so `url` must stay alive and unchanged during the
  // transfer.
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's reply to CONNECT would reach onHeader and be taken for the server's
  // answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // The default of 65536 is within the range; a request for 100 is raised to 1024.
  long piece = static_cast<long>(std::clamp<std::size_t>(request.piece, 1024, CURL_MAX_READ_SIZE));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, piece);
  if (request.limits.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  }
  if (request.limits.connect.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &onRequest);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // Progress calls are off by default; without this onProgress would not run, and cancellation and
  // the header and stall limits would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  // Checked before `rc`, because curl reports both a handler's error and a deliberate stop as a
  // failed write.
  if (x.handler_error) return Fail(std::move(*x.handler_error));
  if (x.stopped) return x.response;
  if (rc == CURLE_OK) {
    // An answer without a body, such as 204, never reaches onBody, so it is announced here. The
    // handler's result no longer matters, as there is nothing left to read.
    if (!x.responded) respond(x);
    return x.response;
  }
  // The reason noted by onProgress comes first, since curl would only say that a callback aborted;
  // then curl's detailed message, then its general text for the code.
  std::string detail = !x.abort_reason.empty() ? x.abort_reason
                       : errbuf[0] != '\0'     ? std::string(trimRight(errbuf))
                                               : std::string(curl_easy_strerror(rc));
  return Fail(Error(ErrTransport, quoted + detail).WithCode(rc));
}

}  // namespace elvarin::app::update::http
