// The libcurl transport against a local cpp-httplib server: which addresses it sends to, the
// exact cut of long bodies, headers as given, no redirect followed, the time limit.
#include "platform/httpclient/curl_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace elvarin::httpclient {
namespace {

// A server on a free loopback port that runs on its own thread for the life of the object. Its
// handlers count their requests, so a test can show that nothing was sent or that no second
// request followed. The constructor returns once the server is running, so tests may send at once.
class Local {
 public:
  Local() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      std::string seen;
      for (const auto& [n, v] : req.headers) {
        // cpp-httplib adds these four entries itself; the client did not send them.
        if (n != "REMOTE_ADDR" && n != "REMOTE_PORT" && n != "LOCAL_ADDR" && n != "LOCAL_PORT") seen += n + "=" + v + "\n";
      }
      // The body comes last, so a test can check it with ends_with.
      res.set_content(seen + "body=" + req.body, "text/plain");
    });
    server_.Post("/size", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      // The request body is the wanted answer length in decimal.
      res.set_content(std::string(std::stoul(req.body), 'b'), "text/plain");
    });
    server_.Post("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Status 307 keeps the method, so a client that followed it would POST to /echo and raise
      // the count to two.
      res.status = 307;
      res.set_header("Location", "/echo");
    });
    server_.Post("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      // Waits at most 40 * 50 ms = 2 s, and ends sooner when the object is being destroyed.
      for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content("late", "text/plain");
    });
    // Binding before the thread starts means port_ is already set when the server begins to
    // listen.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Local() {
    // Set before stopping, so that a handler still in /slow ends early and the join does not wait
    // for its full time.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Handlers run on the server's threads while the test thread reads or sets these, hence the
  // atomics.
  std::atomic<int> hits_{0};
  std::atomic<bool> stopping_{false};
};

// Leaves the method at the default of HTTPRequest, which has to be POST for the handlers above to
// match.
syncnet::HTTPRequest post(std::string url, std::string body = {}) {
  syncnet::HTTPRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(CurlClient, SendsOnlyHTTPSOrPlainHTTPToThisComputer) {
  Local local;
  CurlClient c;
  const std::string refused[] = {
      "http://192.0.2.1/x",
      "http://example.invalid/x",
      "http://127.0.0.2" + local.url("/echo").substr(16),
      "ftp://127.0.0.1/x",
      "file:///etc/passwd",
      "gopher://127.0.0.1/x",
      "http://user@127.0.0.1" + local.url("/echo").substr(16),
      "not an address",
  };
  for (const auto& url : refused) {
    auto r = c.Send(post(url), 1024);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_TRUE(Is(r.error(), ErrRefusedAddress)) << url << ": " << r.error().message();
  }
  EXPECT_EQ(local.hits(), 0);

  // The IPv6 loopback counts as this computer: nothing listens there, so the connection fails.
  auto v6 = c.Send(post("http://[::1]:1/x"), 1024);
  ASSERT_FALSE(v6.has_value());
  // A transport error, and not a refusal, shows that the address passed the check and a connection
  // was tried.
  EXPECT_TRUE(Is(v6.error(), ErrTransport)) << v6.error().message();

  // The capital spelling checks that host names are compared without regard to case.
  for (auto host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    auto r = c.Send(post(local.url("/echo", host), "hi"), 1024);
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
}

TEST(CurlClient, HeadersAndBodyAsGiven) {
  Local local;
  CurlClient c;
  auto req = post(local.url("/echo"), R"({"a":1})");
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("User-Agent", "Elvarin");
  req.SetHeader("Elvarin-Nonce", "00ff");
  req.SetHeader("content-type", "application/json");  // replaces, does not add
  auto r = c.Send(req, 4096);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->body.find("Content-Type=application/json\n"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("User-Agent=Elvarin\n"), std::string::npos);
  EXPECT_NE(r->body.find("Elvarin-Nonce=00ff\n"), std::string::npos);
  // The empty "Expect:" entry that Send adds removes the header and is not itself sent.
  EXPECT_EQ(r->body.find("Expect="), std::string::npos);
  EXPECT_TRUE(r->body.ends_with("body={\"a\":1}"));
  // Four calls leave three headers, because the last one differs from the first only in case.
  EXPECT_EQ(req.headers.size(), 3u);
}

TEST(CurlClient, BodiesAreCutAtTheLimit) {
  Local local;
  CurlClient c;
  // 100 and 101 bytes sit on either side of the limit. The 3 MiB body arrives in many pieces, so
  // there the limit is reached by adding them up.
  struct Case {
    std::size_t size, limit, want;
    bool cut;
  } cases[] = {
      {0, 100, 0, false},
      {100, 100, 100, false},
      {101, 100, 100, true},
      {3 * 1024 * 1024, 2 * 1024 * 1024, 2 * 1024 * 1024, true},
  };
  for (const auto& k : cases) {
    auto r = c.Send(post(local.url("/size"), std::to_string(k.size)), k.limit);
    ASSERT_TRUE(r.has_value()) << k.size << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), k.want) << k.size;
    EXPECT_EQ(r->cut, k.cut) << k.size;
  }
}

TEST(CurlClient, RedirectIsTheAnswer) {
  Local local;
  CurlClient c;
  auto r = c.Send(post(local.url("/redirect")), 1024);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 307);
  // One hit means that /redirect was asked and /echo was not.
  EXPECT_EQ(local.hits(), 1);
}

TEST(CurlClient, TimeLimitCoversTheWholeRequest) {
  Local local;
  CurlOptions quick;
  // Far below the 2 s that /slow may take, so the limit must end the request and not the server's
  // answer.
  quick.timeout = std::chrono::milliseconds(200);
  CurlClient c(quick);
  auto start = std::chrono::steady_clock::now();
  auto r = c.Send(post(local.url("/slow")), 1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTransport)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Checks the default limit by its value, without waiting a minute.
  EXPECT_EQ(CurlOptions{}.timeout, std::chrono::seconds(60));
}

}  // namespace
}  // namespace elvarin::httpclient
