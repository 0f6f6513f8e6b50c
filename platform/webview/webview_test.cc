/*
 * Checks four parts of the webview layer without opening a window: the policy header on served
 * files, the web address filter, the ASCII escaping of JSON answers and the choice of renderer.
 * Each test runs a table of cases through the code and names the failing case in its message. Only
 * the renderer test touches the disk, in a temporary folder that it builds and removes itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/webview/answer.h"
#include "platform/webview/csp.h"
#include "platform/webview/renderer.h"
#include "platform/webview/shell.h"

namespace elvarin::platform::webview {
namespace {

TEST(AssetServer, EveryAnswerCarriesTheExactPolicy) {
  // Pins the length, so an edit that makes the policy longer or shorter has to be confirmed here
  // too.
  EXPECT_EQ(kContentSecurityPolicy.size(), 194u);
  const Asset files[] = {{"index.html", "<p>"}, {"app.js", "1"}, {"style.css", "a{}"}, {"browsers/edge.svg", "<svg/>"}};
  // A handler that already sets a policy of its own has it replaced, not doubled.
  Handler inner = [base = FileServer(files)](std::string_view p) {
    Answer a = base(p);
    // The name is in lower case on purpose: WithCSP has to replace the header whatever its case.
    a.SetHeader("content-security-policy", "default-src *");
    return a;
  };
  Handler h = WithCSP(inner);
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js?v=1", 200, "text/javascript; charset=utf-8"},
      {"/style.css", 200, "text/css; charset=utf-8"},
      {"/browsers/edge.svg", 200, "image/svg+xml"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/../etc/passwd", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Answer a = h(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_EQ(a.Header("Content-Security-Policy"), kContentSecurityPolicy) << c.path;
    int count = 0;
    // Counts both spellings, because a second policy left under the other case would not show in
    // the lookup above.
    for (const auto& [k, v] : a.headers) count += (k == "Content-Security-Policy" || k == "content-security-policy");
    EXPECT_EQ(count, 1) << c.path;
  }
}

TEST(OpenableURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/login", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://", false},
      {"https:///path", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"-https://example.com", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenableURL(c.url), c.ok) << c.url;
}

TEST(Answer, CharactersBeyondAsciiBecomeEscapes) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"([{"title":"Login 1","ok":true}])", R"([{"title":"Login 1","ok":true}])"},
      {"\"Zo\xc3\xab\"", R"("Zo\u00eb")"},
      {"\"\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x9c\x93\"", R"("\u201cquoted\u201d \u2713")"},
      {"\"\xf0\x9f\x98\x80!\"", R"("\ud83d\ude00!")"},
      {"\"a\\\"\xc3\xbc\\n\"", R"("a\"\u00fc\n")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      // Bytes that start no valid sequence: a lone continuation, a cut-off sequence, an
      // overlong form and an encoded surrogate.
      {"\"\x80x\xc3\"", R"("\ufffdx\ufffd")"},
      {"\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
      {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SecretBytes out;
    // Text already in the buffer shows that the escaping appends and leaves what came before
    // untouched.
    out.Append(std::string_view("{\"result\":"));
    AppendAsciiJSON(out, c.json);
    EXPECT_EQ(out.view(), "{\"result\":" + std::string(c.want)) << c.json;
  }
}

TEST(Renderer, SharedMemoryOnlyWithoutARenderNodeAndWithoutTheUsersChoice) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that overlap apart; the removal that follows clears what an
  // earlier run with the same id left behind.
  const fs::path base = fs::temp_directory_path() / ("elvarin-renderer-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "none");
  fs::create_directories(base / "card");
  // Plain files can play the device nodes, since the code looks only at the name and the access
  // rights.
  std::ofstream(base / "card" / "card0").put('x');
  fs::create_directories(base / "gpu");
  std::ofstream(base / "gpu" / "card0").put('x');
  std::ofstream(base / "gpu" / "renderD128").put('x');
  struct Case {
    const char* folder;
    bool userChose, shared;
  } cases[] = {
      {"missing", false, true}, {"none", false, true}, {"card", false, true},
      {"gpu", false, false},    {"none", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UseSharedMemoryRenderer(base / c.folder, c.userChose), c.shared) << c.folder << " " << c.userChose;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace elvarin::platform::webview
