/*
 * Tests the native-messaging host from the outside: framed requests go in as bytes, and the bytes
 * it writes are split back into replies and compared as exact text. Most tests go through the
 * NativeHost fixture, whose run passes args, a reader, a writer and two doubles to Main. The fake
 * dialer plays the desktop program and records what was dialled and written, and the fake launcher
 * records which files were started. A test sets up the doubles first and then calls run or ask.
 * Their settings stay in force for later calls in the same test until they are changed.
 */
#include "cmd/elvarin-native-host/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/internal/strictjson/strictjson.h"
#include "core/paths/paths.h"
#include "core/version/version.h"
#include "platform/ipc/fake_ipc.h"
#include "platform/launch/fake_launcher.h"
#include "tests/support/temp_dir.h"

namespace elvarin::nativehost {
namespace {

using platform::ipc::FakeDialer;
using platform::launch::FakeLauncher;

// The answer when no id can be given back, so the id is null. Members stand in sorted order here
// and in the other expected texts, because replies are compared byte for byte and the host writes
// them sorted.
const std::string kBad = R"({"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1})";

// Puts a 4-byte length, lowest byte first, before the payload: 300 bytes give 2C 01 00 00. The
// length counts the payload only, not the 4 bytes themselves.
std::string framed(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out.append(payload);
}

// Splits what the host wrote into reply payloads; fails the test on stray bytes.
std::vector<std::string> unframe(const Bytes& out) {
  std::vector<std::string> replies;
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (out.size() - pos < 4) {
      ADD_FAILURE() << "stray bytes after the last reply";
      break;
    }
    // The top byte is widened before its shift, since a value of 0x80 or more moved up 24 bits
    // would run into the sign bit of an int.
    std::uint32_t n = out[pos] | out[pos + 1] << 8 | out[pos + 2] << 16 | static_cast<std::uint32_t>(out[pos + 3]) << 24;
    pos += 4;
    // Compared by subtraction, which cannot wrap: the check above proved that 4 more bytes were
    // there, so pos is at most the size. Adding a huge n to pos instead could overflow where
    // size_t is 32 bits wide.
    if (out.size() - pos < n) {
      ADD_FAILURE() << "reply shorter than its length";
      break;
    }
    replies.emplace_back(reinterpret_cast<const char*>(out.data() + pos), n);
    pos += n;
  }
  return replies;
}

// Builds the expected error reply for a request whose id was readable. The three texts are pasted
// in without JSON escaping, so they must hold no quotes, backslashes or control characters.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("},"id":")" +
         std::string(id) + R"(","ok":false,"v":1})";
}

// These texts are compared exactly with the host's output, so a change to the wording in the
// program must be made here too.
const std::string kNotRunning = "The Elvarin app isn't open.";
const std::string kInternal = "Something went wrong in Elvarin.";
const std::string kNotAllowed = "This extension isn't allowed to use Elvarin.";

// A host with the doubles, started as Chrome starts it for our extension.
struct NativeHost : ::testing::Test {
  FakeDialer dialer;
  FakeLauncher launcher;
  // The caller's origin comes second, after the program path. A test about callers replaces the
  // whole list, and run reads it afresh on each call.
  std::vector<std::string> args{"/opt/elvarin/elvarin-native-host", protocol::ChromeAllowedOrigins()[0],
                                "--parent-window=0"};

  // Runs the whole program over the input bytes and returns the replies.
  std::vector<std::string> run(std::string_view input) {
    protocol::BytesReader in(AsBytes(input), 3);  // short reads, as from a pipe
    protocol::BytesWriter out;
    EXPECT_EQ(Main(args, in, out, dialer, launcher), 0);
    // Checked after each run, so every test that uses run or ask also proves that the host closed
    // its connections on the path taken, failures included.
    EXPECT_EQ(dialer.open, 0u) << "a connection was left open";
    return unframe(out.bytes());
  }
  // For exactly one request and one reply. A failed EXPECT_EQ does not stop the test, so the empty
  // case is handled before replies[0] is read.
  std::string ask(std::string_view request) {
    auto replies = run(framed(request));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? "" : replies[0];
  }
  // The desktop program answers every connection with these raw bytes.
  void serverSends(std::string raw) {
    // The lambda keeps its own copy of raw because it outlives this call. It ignores what the host
    // sent, so a reply with a fixed id only matches requests that carry the same id.
    dialer.server = [raw](ByteView) { return Bytes(raw.begin(), raw.end()); };
  }
  void serverReplies(std::string_view json) { serverSends(framed(json)); }
  // Makes dialling itself fail, so no connection is opened. It holds until dialError is reset.
  void noServer() { dialer.dialError = Error(platform::ipc::ErrNoServer, "connect: No such file or directory"); }
};

TEST_F(NativeHost, FramingOfTheInput) {
  noServer();
  std::string status = R"({"v":1,"id":"s","type":"status"})";
  // Takes off the closing brace, adds spaces and puts the brace back: (size - 1) + (8192 - size) +
  // 1 = 8192. The spaces lie inside the object, so it is still the same valid request, now exactly
  // at the input limit.
  std::string padded = status.substr(0, status.size() - 1) + std::string(8192 - status.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 8192u);
  std::string localStatus = R"({"id":"s","ok":true,"result":{"app":"not_running","app_version":")" +
                            version::AppVersion() + R"(","mode":"none","state":"unknown"},"v":1})";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;
  };
  // Two kinds of bad input are told apart. After a whole frame with bad content the host answers
  // and reads on, so the status request behind it is still served. After a framing error, such as
  // a length of 8193, it answers once and stops, so the status request behind it gets nothing. An
  // input that ends inside a length is a plain end without a reply, while one that ends inside a
  // payload gets kBad.
  const Case cases[] = {
      {"nothing", "", {}},
      {"one byte of a length", "\x05", {}},
      {"three bytes of a length", framed(status) + std::string("\x05\x00\x00", 3), {localStatus}},
      {"8192 bytes are read", framed(padded), {localStatus}},
      {"8193 bytes end the program", framed(std::string(8193, ' ')) + framed(status), {kBad}},
      {"end inside the payload", framed(status) + framed(status).substr(0, 10), {localStatus, kBad}},
      {"empty frame", framed("") + framed(status), {kBad, localStatus}},
      {"not JSON, then more", framed("hello") + framed("{\"v\":1,") + framed(status), {kBad, kBad, localStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.input), c.replies);
  }
}

TEST_F(NativeHost, RequestsRefusedBeforeTheCaller) {
  struct Case {
    std::vector<std::string> args;
    std::string request;
    std::string reply;
  };
  const std::string chrome = protocol::ChromeAllowedOrigins()[0];
  const std::string firefox(protocol::FirefoxExtensionIDs()[0]);
  const std::string version = "The Elvarin app and extension versions don't match. Please update both.";
  const std::string matches = R"({"v":1,"id":"m","type":"list_matches","origin":"https://example.com"})";
  // The caller must match exactly: the Chrome origin without its last character is refused. The
  // Chrome origin may stand before or after the other argument. The Firefox id is refused as the
  // only argument and accepted after the path of a JSON file, whose ending may be in capitals.
  const Case cases[] = {
      // The parser's refusals come first, whoever the caller is.
      {{"host"}, R"({"v":2,"id":"a","type":"status"})", errorReply("a", "unsupported_version", version)},
      {{"host"}, R"({"v":1,"id":"a","type":"copy","field":"notes"})", errorReply("a", "bad_request", "The request was not valid.")},
      {{"host"}, R"({"v":1,"type":"status"})", kBad},
      {{"host"}, "[1]", kBad},
      {{"host", chrome}, R"({"v":1.0,"id":"a","type":"status"})", errorReply("a", "bad_request", "The request was not valid.")},
      // Then the caller.
      {{"host"}, matches, errorReply("m", "not_allowed", kNotAllowed)},
      {{"host"}, R"({"v":1,"id":"o","type":"open_app"})", errorReply("o", "not_allowed", kNotAllowed)},
      {{"host", "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, matches, errorReply("m", "not_allowed", kNotAllowed)},
      {{"host", chrome.substr(0, chrome.size() - 1)}, matches, errorReply("m", "not_allowed", kNotAllowed)},
      {{"host", "/home/ann/.mozilla/native-messaging-hosts/x.json", "other@example.com"}, matches,
       errorReply("m", "not_allowed", kNotAllowed)},
      {{"host", firefox}, matches, errorReply("m", "not_allowed", kNotAllowed)},
      // Allowed callers reach the desktop program, which is not running here.
      {{"host", chrome, "--parent-window=0"}, matches, errorReply("m", "app_not_running", kNotRunning)},
      {{"host", "--parent-window=0", chrome}, matches, errorReply("m", "app_not_running", kNotRunning)},
      {{"host", "/home/ann/.mozilla/native-messaging-hosts/APP.JSON", firefox}, matches,
       errorReply("m", "app_not_running", kNotRunning)},
  };
  // With no server, "app_not_running" shows that a request got past the caller check, while
  // "not_allowed" shows that it was stopped there.
  noServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " with " + std::to_string(c.args.size()) + " arguments");
    args = c.args;
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // The "open_app" request from a caller that isn't allowed must not have started anything.
  EXPECT_TRUE(launcher.started.empty());
}

TEST_F(NativeHost, EnvelopeCarriesTheRequestAsSent) {
  // Members unsorted, a repeated member and a number written in an unusual but valid way.
  std::string request =
      R"({"type":"create_passkey","id":"x","id":"cp","v":1,"origin":"https://example.com","user_id":"dQ",)"
      R"("challenge":"Yw","pub_key_algs":[-7,-257],"rp_name":5,"rp_id":"é"})";
  // The reply has to carry the id "cp", the later of the two in the request. The host compares ids
  // and would answer "internal" to a reply for "x".
  serverReplies(R"({"v":1,"id":"cp","ok":true,"result":{}})");
  EXPECT_EQ(ask(request), R"({"id":"cp","ok":true,"result":{},"v":1})");
  ASSERT_EQ(dialer.written.size(), 1u);
  // The envelope names the caller beside the request, and members are sorted at each level. Of the
  // repeated id only the last value, "cp", is left, and the array keeps its order. The rp_name is
  // still the number 5: it isn't turned into text on the way.
  std::string want =
      R"({"caller":{"browser":"chrome","extension":")" + protocol::ChromeAllowedOrigins()[0] +
      R"("},"request":{"challenge":"Yw","id":"cp","origin":"https://example.com","pub_key_algs":[-7,-257],)"
      R"("rp_id":"é","rp_name":5,"type":"create_passkey","user_id":"dQ","v":1},"v":1})";
  // The channel to the desktop program uses the same framing as the browser's side, so the written
  // bytes start with the envelope's length.
  EXPECT_EQ(AsText(dialer.written[0]), framed(want));
  EXPECT_EQ(dialer.paths, std::vector<std::string>{paths::IPCSocketPath()});
}

TEST_F(NativeHost, RepliesOfTheDesktopProgram) {
  const std::string matches = R"({"v":1,"id":"m","type":"list_matches","origin":"https://example.com"})";
  const std::string status = R"({"v":1,"id":"m","type":"status"})";
  const std::string localStatus = R"({"id":"m","ok":true,"result":{"app":"not_running","app_version":")" +
                                  version::AppVersion() + R"(","mode":"none","state":"unknown"},"v":1})";
  const std::string internal = errorReply("m", "internal", kInternal);
  const std::string notRunning = errorReply("m", "app_not_running", kNotRunning);
  const std::string tooLong = errorReply("m", "internal", "Elvarin's answer was too long to send to the browser.");
  // Already in the host's own form, so that it passes through at full length.
  std::string big = R"({"id":"m","ok":true,"result":{"pad":")";
  // The 9 is the length of the closing text after the padding. With it the reply comes to 65536
  // bytes, the longest that is passed on.
  big += std::string(65536 - big.size() - 9, 'x') + R"("},"v":1})";
  ASSERT_EQ(big.size(), 65536u);
  // Rebuilds the same reply with one more x: a prefix that already holds an x, then everything in
  // big after the 7 characters that open the pad text. That makes 65537 bytes, one over the limit.
  std::string tooBig = R"({"id":"m","ok":true,"result":{"pad":"x)" + big.substr(big.find("\"pad\":\"") + 7);
  ASSERT_EQ(tooBig.size(), 65537u);
  struct Case {
    const char* what;
    std::string raw;         // what the desktop program sends
    std::string reply;       // to list_matches
    std::string statusReply; // to status
  };
  // The answer depends on how far the reply could be read. A whole object with the wrong id or v
  // gives "internal" for both requests. When no object can be read, the program counts as not
  // running: list_matches gets an error, but status gets the host's own successful answer. A reply
  // over the limit is reported as too long, and its length alone is enough for that, as the last
  // case sends no payload.
  const Case cases[] = {
      {"a reply, passed on with sorted members", framed(R"({ "v": 1, "ok": true, "id": "m", "result": {"b":1,"a":[]} })"),
       R"({"id":"m","ok":true,"result":{"a":[],"b":1},"v":1})", R"({"id":"m","ok":true,"result":{"a":[],"b":1},"v":1})"},
      {"an error reply", framed(errorReply("m", "locked", "Elvarin is locked. Unlock it in the Elvarin app.")),
       errorReply("m", "locked", "Elvarin is locked. Unlock it in the Elvarin app."),
       errorReply("m", "locked", "Elvarin is locked. Unlock it in the Elvarin app.")},
      {"65536 bytes", framed(big), big, big},
      {"another id", framed(R"({"v":1,"id":"n","ok":true,"result":{}})"), internal, internal},
      {"null id", framed(R"({"v":1,"id":null,"ok":false})"), internal, internal},
      {"v 1.0", framed(R"({"v":1.0,"id":"m","ok":true})"), internal, internal},
      {"v as text", framed(R"({"v":"1","id":"m","ok":true})"), internal, internal},
      {"no v", framed(R"({"id":"m","ok":true})"), internal, internal},
      {"closed at once", "", notRunning, localStatus},
      {"closed inside the length", "\x10\x00", notRunning, localStatus},
      {"closed inside the payload", framed(R"({"v":1,"id":"m"})").substr(0, 9), notRunning, localStatus},
      {"not JSON", framed("<html>"), notRunning, localStatus},
      {"invalid UTF-8", framed("{\"v\":1,\"id\":\"m\",\"x\":\"\xff\"}"), notRunning, localStatus},
      {"not an object", framed(R"([{"v":1,"id":"m"}])"), notRunning, localStatus},
      {"empty frame", framed(""), notRunning, localStatus},
      // The program runs: its reply was too long, and the browser is told so.
      {"over 65536 bytes", framed(tooBig), tooLong, tooLong},
      {"over 65536 bytes, only the length sent", framed(tooBig).substr(0, 4), tooLong, tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serverSends(c.raw);
    EXPECT_EQ(ask(matches), c.reply);
    // Asked second with the same raw bytes, since status is the request that the host can answer
    // by itself when the program cannot be reached.
    EXPECT_EQ(ask(status), c.statusReply);
  }
}

TEST_F(NativeHost, UnreachableDesktopProgram) {
  const std::string localStatus = R"({"id":"s","ok":true,"result":{"app":"not_running","app_version":")" +
                                  version::AppVersion() + R"(","mode":"none","state":"unknown"},"v":1})";
  const std::string requests = framed(R"({"v":1,"id":"s","type":"status"})") +
                               framed(R"({"v":1,"id":"g","type":"get_fill","entry_id":"e1","origin":"https://a.example"})");
  // Every failure below, wherever it happens, must give these same two replies. The first one
  // failing must not keep the second request from being tried.
  const std::vector<std::string> want = {localStatus, errorReply("g", "app_not_running", kNotRunning)};
  SCOPED_TRACE("no server");
  noServer();
  EXPECT_EQ(run(requests), want);
  dialer.dialError = Error(platform::ipc::ErrBusy, "connect: Resource temporarily unavailable");
  EXPECT_EQ(run(requests), want);
  // Dialling has to succeed again, or the failing write would never be reached. In the same way
  // failWrites is switched off below so that the host gets as far as reading.
  dialer.dialError.reset();
  dialer.failWrites = true;
  EXPECT_EQ(run(requests), want);
  dialer.failWrites = false;
  dialer.failReads = true;
  EXPECT_EQ(run(requests), want);
  // Each request dialled a connection of its own.
  EXPECT_EQ(dialer.paths.size(), 8u);
}

TEST_F(NativeHost, DesktopProgramThatNeverAnswers) {
  const std::string requests = framed(R"({"v":1,"id":"s","type":"status"})") +
                               framed(R"({"v":1,"id":"g","type":"get_fill","entry_id":"e1","origin":"https://a.example"})");
  dialer.silent = true;
  // The reply deadline passes: answered as if the program were not running.
  auto replies = run(requests);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find(R"("app":"not_running")"), std::string::npos);
  EXPECT_EQ(replies[1], errorReply("g", "app_not_running", kNotRunning));
  ASSERT_EQ(dialer.deadlines.size(), 2u);
  // Compares the deadline with the moment it was set, rounded to whole seconds, so the little time
  // between the host's reading of the clock and the double's doesn't matter.
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(dialer.deadlines[0] - dialer.setAt[0]), kReplyTimeout);
  EXPECT_GT(kReplyTimeout, std::chrono::seconds(10)) << "longer than the desktop program's own limit";
}

TEST_F(NativeHost, OpenApp) {
  testing::TempDir dir;
  const std::string open = R"({"v":1,"id":"o","type":"open_app"})";
  const std::string launched = R"({"id":"o","ok":true,"result":{"launched":true},"v":1})";
  const std::string failed = errorReply("o", "internal", std::string(kLaunchFailed));
  // The host looks for the program in the folder of its own file, so this path decides where the
  // search takes place.
  launcher.executable = dir / "elvarin-native-host";
  testing::WriteFile(dir / "elvarin-native-host", "");

  // Nothing beside the host.
  EXPECT_EQ(ask(open), failed);
  EXPECT_TRUE(launcher.started.empty());

  // A folder of that name is not the program; only the second name is there.
  std::filesystem::create_directory(dir / "elvarin");
  testing::WriteFile(dir / "elvarin-desktop", "");
  EXPECT_EQ(ask(open), launched);
  EXPECT_EQ(launcher.started, std::vector<std::filesystem::path>{dir / "elvarin-desktop"});

  // The first name wins, also as a link to the program.
  std::filesystem::remove(dir / "elvarin");
  testing::WriteFile(dir / "real-elvarin", "");
  std::filesystem::create_symlink(dir / "real-elvarin", dir / "elvarin");
  launcher.started.clear();
  EXPECT_EQ(ask(open), launched);
  EXPECT_EQ(launcher.started, std::vector<std::filesystem::path>{dir / "elvarin"});

  // A failed start is tried once more; the second failing is the launch's failure.
  launcher.started.clear();
  launcher.failures = 1;
  EXPECT_EQ(ask(open), launched);
  // started holds attempts, not successes: the failed first start and the successful second one
  // make 2.
  EXPECT_EQ(launcher.started.size(), 2u);
  launcher.failures = 2;
  EXPECT_EQ(ask(open), failed);

  // A link to nowhere is not the program; the host's own place unknown finds nothing.
  std::filesystem::remove(dir / "real-elvarin");
  // The second name has to go as well, or the host would pass over the broken link "elvarin" and
  // start "elvarin-desktop".
  std::filesystem::remove(dir / "elvarin-desktop");
  EXPECT_EQ(ask(open), failed);
  launcher.executable.reset();
  // Gives the link "elvarin" its target back, so the folder holds a program that could be started.
  // The launch can then fail only because the host's own place is unknown.
  testing::WriteFile(dir / "real-elvarin", "");
  EXPECT_EQ(ask(open), failed);

  // "open_app" never goes to the desktop program.
  EXPECT_TRUE(dialer.paths.empty());
}

TEST(SendReply, OverlongReplyBecomesInternal) {
  struct Case {
    std::size_t pad;
    bool replaced;
  };
  // {"id":"a","ok":true,"result":{"p":"..."},"v":1} is 44 bytes around the padding.
  const Case cases[] = {{65536 - 44, false}, {65536 - 43, true}};
  for (const auto& c : cases) {
    Value result = Value::Object();
    result.Set("p", Value::String(std::string(c.pad, 'x')));
    protocol::BytesWriter out;
    // Succeeds in both cases: replacing a reply that is too long is not a failure, as the browser
    // still gets one whole frame.
    ASSERT_TRUE(SendReply(out, protocol::OKResponse("a", std::move(result))));
    auto replies = unframe(out.bytes());
    ASSERT_EQ(replies.size(), 1u);
    if (c.replaced) {
      EXPECT_EQ(replies[0], R"({"error":{"code":"internal","message":"Something went wrong in Elvarin."},"id":null,"ok":false,"v":1})");
    } else {
      EXPECT_EQ(replies[0].size(), 65536u);
    }
  }
}

// A writer that fails from its nth write on, like a browser that has closed the pipe.
struct FailingWriter : protocol::Writer {
  int left;
  explicit FailingWriter(int n) : left(n) {}
  Status Write(ByteView) override {
    // Counts down even when it fails, so left also tells how often the host tried: one failed
    // write leaves -1, a second would leave -2.
    if (left-- <= 0) return Fail(Error("write: Broken pipe"));
    return Ok();
  }
};

// A browser that sends requests and closes the connection at once: the host reads to the end
// of its input, relays every request and writes nothing after the first failed write.
TEST_F(NativeHost, RelaysEveryRequestWhenTheOutputFails) {
  std::vector<std::string> ids;
  dialer.server = [&](ByteView written) {
    // Skips the 4 length bytes, as the parser takes only the JSON text.
    auto envelope = strictjson::ParseValue(AsText(written).substr(4));
    // An envelope that doesn't parse is noted as "?", so the comparison of ids below fails instead
    // of the test crashing on an empty result.
    std::string id = envelope ? envelope->Find("request")->Find("id")->Text() : "?";
    ids.push_back(id);
    std::string reply = framed(R"({"v":1,"id":")" + id + R"(","ok":true,"result":{"action":"created"}})");
    return Bytes(reply.begin(), reply.end());
  };
  std::string requests;
  for (const char* id : {"a", "b", "c"}) {
    requests += framed(R"({"v":1,"id":")" + std::string(id) +
                       R"(","type":"save_login","origin":"https://example.com","username":"ann","password":"pw"})");
  }
  struct Case {
    const char* what;
    std::string input;
    int writes;  // that succeed before the output fails (two to a reply)
  };
  // All three requests must be relayed whatever happens to the output, because a save has its
  // effect in the desktop program even when nobody reads the reply. In the last case the oversized
  // length is a framing error that would normally be answered, but the output has failed by then,
  // so no write may be tried for it.
  const Case cases[] = {
      {"output gone from the start", requests, 0},
      {"output gone after one reply", requests, 2},
      {"then a length over the limit", requests + std::string("\xff\xff\xff\xff", 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ids.clear();
    protocol::BytesReader in(AsBytes(c.input));
    FailingWriter out(c.writes);
    // Calls Main directly, because run always uses a writer that works.
    EXPECT_EQ(Main(args, in, out, dialer, launcher), 0);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(out.left, -1) << "one failed write, then none";
    EXPECT_EQ(dialer.open, 0u);
  }
}

TEST(WipeValue, OverwritesTexts) {
  auto v = strictjson::ParseValue(R"({"password":"hunter2","list":["abc",{"n":12}]})");
  ASSERT_TRUE(v);
  // Wiping empties the texts in place but keeps the structure, so the members and list items can
  // still be found below. The nested object shows that it reaches through lists as well.
  WipeValue(*v);
  EXPECT_TRUE(v->Find("password")->Text().empty());
  EXPECT_TRUE(v->Find("list")->Items()[0].Text().empty());
  EXPECT_TRUE(v->Find("list")->Items()[1].Find("n")->Text().empty());
}

}  // namespace
}  // namespace elvarin::nativehost
