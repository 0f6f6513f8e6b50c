/*
 * Pins down which requests, envelopes, callers and replies the protocol functions accept, refuse
 * and write. Most tests walk a table of inputs with the exact result wanted, including the error
 * code and the id that a refusal carries. The helpers parse and marshal wrap the JSON steps, so
 * request cases are written as JSON text and replies are compared as bytes. Request tests go
 * straight to ParseRequestValue, and the envelope tests go through ParseEnvelope, where the frame
 * limit and the caller checks apply. Many inputs sit exactly on a limit or one step past it, so
 * changing a limit means changing its cases here.
 */
#include "core/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "core/internal/strictjson/strictjson.h"

namespace elvarin::protocol {
namespace {

// An origin that is on the allow list, built from the first Chromium identifier so that the tests
// hold no copy of it.
const std::string kChrome = "chrome-extension://" + std::string(ChromeExtensionIDs()[0]) + "/";

// The input must be JSON that the reader accepts, because these tests are about the request rules.
// If it isn't, the failure is recorded here, and the code "json", which no case expects, makes the
// caller's comparison fail as well instead of reading a missing value.
std::expected<RequestMsg, ProtoError> parse(std::string_view json) {
  auto v = strictjson::ParseValue(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return std::unexpected(ProtoError{std::nullopt, "json"});
  return ParseRequestValue(*v);
}

// Returns an empty text after a recorded failure, so that a caller's comparison can go on without
// reading a missing result.
std::string marshal(const Value& v) {
  auto out = Marshal(v);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

// The usual refusal, with the id given or absent, to keep the tables below short.
ProtoError bad(std::optional<std::string> id) { return ProtoError{std::move(id), std::string(kBadRequest)}; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Every refusal: the code and the id it carries, in the order of the checks.
TEST(Request, RefusalsCarryTheirCodeAndId) {
  // One byte over the limit of 64 for an id.
  const std::string id65 = repeat('a', 65);
  // One request text and the whole error it must give. The early cases fix the order of the
  // checks: version 0 with the id "a b" is unsupported_version without an id, so the version is
  // judged before a bad id is refused. Version 18446744073709551616 is 2^64, one more than 64 bits
  // can hold, and counts as unreadable, not as another version. The later cases each break one
  // rule of a type, and all of them carry the id "a".
  struct Case {
    std::string json;
    ProtoError want;
  } cases[] = {
      {"[]", bad(std::nullopt)},
      {"\"status\"", bad(std::nullopt)},
      {"null", bad(std::nullopt)},
      {R"({"v":2,"id":"a","type":"status"})", {"a", "unsupported_version"}},
      {R"({"v":"1","id":"a","type":"status"})", bad("a")},
      {R"({"v":1.0,"id":"a","type":"status"})", bad("a")},
      {R"({"v":1e0,"id":"a","type":"status"})", bad("a")},
      {R"({"v":-1,"id":"a","type":"status"})", bad("a")},
      {R"({"v":18446744073709551616,"id":"a","type":"status"})", bad("a")},
      {R"({"v":null,"id":"a","type":"status"})", bad("a")},
      {R"({"id":"a","type":"status"})", bad("a")},
      {R"({"v":2,"type":"status"})", {std::nullopt, "unsupported_version"}},
      {R"({"v":0,"id":"a b","type":"status"})", {std::nullopt, "unsupported_version"}},
      {R"({"v":1,"type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":")" + id65 + R"(","type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":"a b","type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":"","type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":"a.b","type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":"\u00e9","type":"status"})", bad(std::nullopt)},
      {R"({"v":1,"id":7,"type":"status"})", bad(std::nullopt)},
      // From here on the id is known.
      {R"({"v":1,"id":"a"})", bad("a")},
      {R"({"v":1,"id":"a","type":"Status"})", bad("a")},
      {R"({"v":1,"id":"a","type":["status"]})", bad("a")},
      {R"({"v":1,"id":"a","type":"status","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"open_app","x":1})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","entry_id":"e","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches"})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","origin":""})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","origin":"https://Example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","origin":"https://example.com/path"})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","origin":"file:///x"})", bad("a")},
      {R"({"v":1,"id":"a","type":"list_matches","origin":5})", bad("a")},
      {R"({"v":1,"id":"a","type":"get_fill","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"get_fill","entry_id":"e/1","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"get_fill","entry_id":")" + repeat('e', 129) + R"(","origin":"https://example.com"})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"get_fill","entry_id":"e","origin":"https://example.com","allow_related":null})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"get_fill","entry_id":"e","origin":"https://example.com","allow_related":"true"})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"copy","entry_id":"e","field":"notes","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"copy","entry_id":"e","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"copy","entry_id":"e","field":"Password","origin":"https://example.com"})", bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","username":"   ","password":"p"})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","username":"\u3000\u00a0\t","password":"p"})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","username":"u","password":""})", bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","username":"u"})", bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","password":"p"})", bad("a")},
      {R"({"v":1,"id":"a","type":"save_login","origin":"https://example.com","username":"u","password":"p","update":1})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"classify_login","origin":"https://example.com","username":")" + repeat('u', 1001) +
           R"(","password":"p"})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"classify_login","origin":"https://example.com","username":"u","password":")" +
           repeat('p', 10001) + R"("})",
       bad("a")},
      {R"({"v":1,"id":"a","type":"classify_login","origin":"https://example.com","username":"u","password":"p","update":true})",
       bad("a")},
  };
  // The ASSERT guards the next line, as error() may only be read when there is no value. The text
  // is cut to 200 bytes because some cases hold thousands of repeated letters.
  for (const auto& c : cases) {
    auto r = parse(c.json);
    ASSERT_FALSE(r.has_value()) << c.json.substr(0, 200);
    EXPECT_EQ(r.error(), c.want) << c.json.substr(0, 200);
  }
}

// The members that a create_passkey request needs, without braces, so that a test can append
// further members before closing the object.
const char* kCreate =
    R"("v":1,"id":"r1","type":"create_passkey","origin":"https://example.com","user_id":"dXNlcg","challenge":"Y2hhbGxlbmdl")";

TEST(Request, PasskeyFieldRules) {
  // extra must be empty or start with a comma, since it directly follows the last member of
  // kCreate.
  auto create = [](std::string extra) { return std::string("{") + kCreate + extra + "}"; };
  // One item over the limit of 16 for pub_key_algs.
  const std::string seventeen = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]";
  // One item over the limit of 64 for exclude_ids. Each item is a valid id by itself, so the count
  // alone causes the refusal.
  std::string sixtyFive = "[";
  for (int i = 0; i < 65; ++i) sixtyFive += std::string(i ? "," : "") + "\"a\"";
  sixtyFive += "]";
  // Each text adds one faulty member to an otherwise valid request. 1.0 and 1e2 are whole numbers
  // in value but not in writing, and 65536 and -65536 lie one past the range. The number of 23
  // digits shows that a long text is refused instead of overflowing. The last two members belong
  // to assert_passkey and are refused for their names, whatever they hold.
  for (const std::string& extra : {
           std::string(R"(,"pub_key_algs":[-7,1.0])"), std::string(R"(,"pub_key_algs":[-7,65536])"),
           std::string(R"(,"pub_key_algs":[-65536])"), std::string(R"(,"pub_key_algs":[1e2])"),
           std::string(R"(,"pub_key_algs":["-7"])"), std::string(R"(,"pub_key_algs":-7)"),
           std::string(R"(,"pub_key_algs":null)"), std::string(R"(,"pub_key_algs":[99999999999999999999999])"),
           R"(,"pub_key_algs":)" + seventeen, std::string(R"(,"exclude_ids":["a="])"),
           std::string(R"(,"exclude_ids":[""])"), R"(,"exclude_ids":[")" + repeat('a', 257) + "\"]",
           R"(,"exclude_ids":)" + sixtyFive, std::string(R"(,"exclude_ids":"a")"), std::string(R"(,"exclude_ids":[1])"),
           std::string(R"(,"allow_ids":[])"),  // not a member of this type
           std::string(R"(,"passkey_id":"p")"),
       }) {
    // Each refusal carries "r1", as the id is read before the fields.
    auto r = parse(create(extra));
    ASSERT_FALSE(r.has_value()) << extra;
    EXPECT_EQ(r.error(), bad("r1")) << extra;
  }
  // The required base64url members.
  for (std::string text : {std::string(R"({"v":1,"id":"r1","type":"create_passkey","origin":"https://example.com","challenge":"Yw"})"),
                           std::string(R"({"v":1,"id":"r1","type":"create_passkey","origin":"https://example.com","user_id":"dXNlcg==","challenge":"Yw"})"),
                           std::string(R"({"v":1,"id":"r1","type":"create_passkey","origin":"https://example.com","user_id":"a+b","challenge":"Yw"})"),
                           R"({"v":1,"id":"r1","type":"create_passkey","origin":"https://example.com","user_id":")" + repeat('u', 2049) + R"(","challenge":"Yw"})",
                           std::string(R"({"v":1,"id":"r1","type":"assert_passkey","origin":"https://example.com"})"),
                           std::string(R"({"v":1,"id":"r1","type":"assert_passkey","origin":"https://example.com","challenge":"Yw","exclude_ids":[]})")}) {
    // These texts are complete requests because they leave out or spoil a member that kCreate
    // always supplies. The user_id of 2049 letters is one over its limit.
    auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text.substr(0, 150);
    EXPECT_EQ(r.error(), bad("r1"));
  }

  // Accepted: empty lists, edge values, texts that never fail.
  auto ok = parse(create(R"(,"pub_key_algs":[],"exclude_ids":[],"rp_id":")" + repeat('r', 254) + R"(","rp_name":")" +
                         repeat('n', 257) + R"(","vault_id":"a/b","user_name":5,"user_display_name":"Ann")"));
  // Here rp_id has 254 bytes against a limit of 253, rp_name has 257 against 256, and user_name is
  // a number. None of these refuses the request; the fields just stay empty, as checked below. The
  // error text is read only if the assertion fails.
  ASSERT_TRUE(ok.has_value()) << ok.error().Code;
  const PasskeyReq& pk = ok->Request.Passkey;
  EXPECT_EQ(ok->Request.Type, RequestType::kCreatePasskey);
  EXPECT_TRUE(pk.PubKeyAlgs.empty());
  EXPECT_TRUE(pk.ExcludeIDs.empty());
  EXPECT_EQ(pk.RPID, "");
  EXPECT_EQ(pk.RPName, "");
  // For vault_id the length is checked but not the alphabet, so the slash is kept.
  EXPECT_EQ(pk.VaultID, "a/b");
  EXPECT_EQ(pk.UserName, "");
  EXPECT_EQ(pk.UserDisplay, "Ann");
  EXPECT_EQ(pk.UserID, "dXNlcg");
  EXPECT_EQ(pk.Challenge, "Y2hhbGxlbmdl");

  // Sixteen items, the most allowed, with both ends of the range and a negative zero.
  std::string sixteen = "[-65535,65535,-7,-257,0,-0,1,2,3,4,5,6,7,8,9,10]";
  std::string sixtyFour = "[";
  // 64 ids of 256 letters, both at their limits. With quotes and commas that is over 16000 bytes,
  // more than ParseEnvelope takes, but parse doesn't go through it.
  for (int i = 0; i < 64; ++i) sixtyFour += std::string(i ? "," : "") + "\"" + repeat('a', 256) + "\"";
  sixtyFour += "]";
  auto edges = parse(create(R"(,"pub_key_algs":)" + sixteen + R"(,"exclude_ids":)" + sixtyFour + R"(,"rp_id":")" +
                            repeat('r', 253) + R"(","rp_name":5,"vault_id":")" + repeat('v', 65) + "\""));
  ASSERT_TRUE(edges.has_value());
  // The order of the list is kept, and -0 arrives as 0.
  EXPECT_EQ(edges->Request.Passkey.PubKeyAlgs,
            (std::vector<std::int64_t>{-65535, 65535, -7, -257, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(edges->Request.Passkey.ExcludeIDs.size(), 64u);
  // 253 bytes is exactly the limit, so the text is kept, while the vault_id of 65 bytes below is
  // one over its own and is dropped.
  EXPECT_EQ(edges->Request.Passkey.RPID.size(), 253u);
  EXPECT_EQ(edges->Request.Passkey.VaultID, "");

  auto assertion = parse(R"({"v":1,"id":"r2","type":"assert_passkey","origin":"https://example.com","rp_id":"example.com","challenge":"AA-_","allow_ids":["Zm9v","YmFy"],"passkey_id":")" +
                         repeat('p', 129) + "\"}");
  ASSERT_TRUE(assertion.has_value());
  EXPECT_EQ(assertion->Request.Passkey.RPID, "example.com");
  EXPECT_EQ(assertion->Request.Passkey.AllowIDs, (std::vector<std::string>{"Zm9v", "YmFy"}));
  // The passkey_id had 129 bytes against a limit of 128, so it was left empty without a refusal.
  EXPECT_EQ(assertion->Request.Passkey.PasskeyID, "");
  EXPECT_EQ(assertion->Request.Passkey.Challenge, "AA-_");
}

TEST(Request, AcceptedRequestsCarryTheirFields) {
  // The members come in another order than usual, with "v" after the type, which must make no
  // difference.
  auto fill = parse(R"({"type":"get_fill","id":"x-1_Z","v":1,"entry_id":"a1.b:c-_","origin":"https://example.com/"})");
  ASSERT_TRUE(fill.has_value());
  EXPECT_EQ(fill->ID, "x-1_Z");
  EXPECT_EQ(fill->Request.Type, RequestType::kGetFill);
  EXPECT_EQ(fill->Request.EntryID, "a1.b:c-_");
  // The closing slash survives because the origin is stored as sent.
  EXPECT_EQ(fill->Request.Origin, "https://example.com/");
  // allow_related was not sent, and missing means false.
  EXPECT_FALSE(fill->Request.AllowRelated);

  // An origin may use plain http, a numeric host and a port.
  auto copy = parse(R"({"v":1,"id":"c","type":"copy","entry_id":"e","field":"password","origin":"http://192.168.1.1:8080","allow_related":true})");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Request.Field, "password");
  EXPECT_TRUE(copy->Request.AllowRelated);

  // The user name keeps its outer spaces, and the password has a NUL in the middle, which must not
  // end it.
  auto save = parse(R"({"v":1,"id":"s","type":"save_login","origin":"https://example.com","username":"  ann  ","password":"p\u0000w","update":true})");
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->Request.Username, "  ann  ");
  // The explicit length of 3 is needed, since a view made from the literal alone would stop at the
  // NUL and hold just "p".
  EXPECT_EQ(save->Request.Password.view(), std::string_view("p\0w", 3));
  EXPECT_TRUE(save->Request.Update);

  // The id, user name and password are each exactly at their limits of 64, 1000 and 10000 bytes.
  // The refusal table has each of them one byte longer.
  auto longest = parse(R"({"v":1,"id":")" + repeat('i', 64) + R"(","type":"classify_login","origin":"https://example.com","username":")" +
                       repeat('u', 1000) + R"(","password":")" + repeat('p', 10000) + "\"}");
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->Request.Password.size(), 10000u);

  // A repeated member keeps its last value.
  auto twice = parse(R"({"v":1,"id":"first","id":"second","type":"status"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->ID, "second");
  // The later value replaces the earlier one before the id is checked, so a valid first id doesn't
  // help, and the error carries none.
  auto laterBad = parse(R"({"v":1,"id":"ok","id":"not ok","type":"status"})");
  ASSERT_FALSE(laterBad.has_value());
  EXPECT_EQ(laterBad.error(), bad(std::nullopt));

  // These two types have no members of their own, so the three common ones are a full request.
  for (RequestType t : {RequestType::kStatus, RequestType::kOpenApp}) {
    auto r = parse(R"({"v":1,"id":"a","type":")" + std::string(TypeName(t)) + "\"}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Request.Type, t);
  }
  // rp_id is one of the texts that never fail, so a number leaves it empty.
  auto list = parse(R"({"v":1,"id":"a","type":"list_passkeys","origin":"https://example.com","rp_id":7})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Request.Passkey.RPID, "");
}

// Goes from text to type and back for each of the names. This shows that the two functions agree
// with each other; that a text leads to the right enumerator is checked for get_fill and
// create_passkey in the tests above.
TEST(Request, TypeNamesRoundTrip) {
  const char* names[] = {"status", "open_app", "list_matches", "get_fill", "copy", "list_passkeys",
                         "create_passkey", "assert_passkey", "classify_login", "save_login"};
  for (const char* n : names) {
    auto t = TypeFromName(n);
    ASSERT_TRUE(t.has_value()) << n;
    EXPECT_EQ(TypeName(*t), n);
  }
  // An empty text would match if the name table had unfilled places.
  EXPECT_FALSE(TypeFromName("").has_value());
  EXPECT_FALSE(TypeFromName("STATUS").has_value());
}

TEST(Request, ValidToken) {
  // The six bytes sit exactly on the limit, which is inclusive; the next line lowers it to 5.
  EXPECT_TRUE(validToken("aZ09-_", 6, ""));
  EXPECT_FALSE(validToken("aZ09-_", 5, ""));
  EXPECT_FALSE(validToken("", 5, ""));
  EXPECT_FALSE(validToken("a.b", 5, ""));
  EXPECT_TRUE(validToken("a.b:c", 5, ".:"));
  // Both bytes of the accented letter are listed in extra and the length fits, so the refusal
  // comes from the ASCII rule alone.
  EXPECT_FALSE(validToken("a\xC3\xA9", 5, "\xC3\xA9"));
}

// v holds the whole version member with its comma, so an empty text leaves the member out and
// other texts can spoil it. caller and request are inserted as raw JSON and may be malformed on
// purpose.
std::string envelope(std::string_view caller, std::string_view request, std::string_view v = "\"v\":1,") {
  return "{" + std::string(v) + "\"caller\":" + std::string(caller) + ",\"request\":" + std::string(request) + "}";
}

TEST(Envelope, ChecksInOrder) {
  // The members stand in the order that Marshal writes them, which the comparison at the end of
  // this test relies on.
  const std::string chrome = R"({"browser":"chrome","extension":")" + kChrome + "\"}";
  const std::string firefox = R"({"browser":"firefox","extension":")" + std::string(FirefoxExtensionIDs()[0]) + "\"}";
  // Has the form of a Chromium origin but isn't on the list, so it passes the shape check and
  // fails just at the last step.
  const std::string stranger = R"({"browser":"chrome","extension":"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"})";
  const std::string status = R"({"v":1,"id":"q","type":"status"})";
  // what names the case in failure messages. Where two things are wrong, the result shows which
  // check runs first: "v before caller" has a bad version and a bad caller and reports the
  // version, and "stranger's own error first" reports the request's fault instead of not_allowed.
  // Refusals from before the request is read carry no id, while the last cases carry "q".
  struct Case {
    const char* what;
    std::string frame;
    ProtoError want;
  } cases[] = {
      {"empty frame", "", bad(std::nullopt)},
      {"not json", "{", bad(std::nullopt)},
      {"not an object", "[1]", bad(std::nullopt)},
      {"trailing value", envelope(chrome, status) + " 1", bad(std::nullopt)},
      {"invalid utf-8", envelope(chrome, R"({"v":1,"id":"q","type":"status","x":"\xff"})"), bad(std::nullopt)},
      {"extra member", "{\"v\":1,\"caller\":" + chrome + ",\"request\":" + status + ",\"x\":0}", bad(std::nullopt)},
      {"no v", envelope(chrome, status, ""), {std::nullopt, "unsupported_version"}},
      {"v 2", envelope(chrome, status, "\"v\":2,"), {std::nullopt, "unsupported_version"}},
      {"v text", envelope(chrome, status, "\"v\":\"1\","), {std::nullopt, "unsupported_version"}},
      {"v before caller", envelope("7", status, "\"v\":1.0,"), {std::nullopt, "unsupported_version"}},
      {"edge browser", envelope(R"({"browser":"edge","extension":"x"})", status), bad(std::nullopt)},
      {"third caller member", envelope(R"({"browser":"chrome","extension":"x","pid":1})", status), bad(std::nullopt)},
      {"one caller member", envelope(R"({"browser":"chrome"})", status), bad(std::nullopt)},
      {"caller not object", envelope("\"chrome\"", status), bad(std::nullopt)},
      {"extension not text", envelope(R"({"browser":"chrome","extension":1})", status), bad(std::nullopt)},
      {"extension too long", envelope(R"({"browser":"firefox","extension":")" + repeat('x', 129) + "\"}", status),
       bad(std::nullopt)},
      {"no request", "{\"v\":1,\"caller\":" + chrome + "}", bad(std::nullopt)},
      {"request refused", envelope(chrome, R"({"v":3,"id":"q","type":"status"})"), {"q", "unsupported_version"}},
      {"stranger", envelope(stranger, status), {"q", "not_allowed"}},
      {"stranger's own error first", envelope(stranger, R"({"v":1,"id":"q","type":"nope"})"), bad("q")},
      {"origin without its slash", envelope(R"({"browser":"chrome","extension":")" + kChrome.substr(0, kChrome.size() - 1) + "\"}", status),
       {"q", "not_allowed"}},
      {"firefox id as chrome", envelope(R"({"browser":"chrome","extension":")" + std::string(FirefoxExtensionIDs()[0]) + "\"}", status),
       {"q", "not_allowed"}},
      {"chrome origin as firefox", envelope(R"({"browser":"firefox","extension":")" + kChrome + "\"}", status),
       {"q", "not_allowed"}},
  };
  for (const auto& c : cases) {
    auto r = ParseEnvelope(AsBytes(c.frame));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  std::string huge = envelope(chrome, R"({"v":1,"id":"q","type":"status"})");
  // Fills the frame with spaces before the closing brace up to exactly 9216 bytes, the largest
  // size accepted. JSON ignores these spaces, so the size is the one thing that changes.
  huge.insert(huge.size() - 1, repeat(' ', 9216 - huge.size()));
  ASSERT_EQ(huge.size(), 9216u);
  EXPECT_TRUE(ParseEnvelope(AsBytes(huge)).has_value());
  // One more space, again harmless as JSON, makes 9217 bytes, and the frame is refused without an
  // id.
  huge.insert(1, " ");
  EXPECT_EQ(ParseEnvelope(AsBytes(huge)).error(), bad(std::nullopt));

  for (const std::string& caller : {chrome, firefox}) {
    // The temporary text behind the bytes lives until this statement ends. The result is read
    // afterwards, as its fields are strings of their own.
    auto r = ParseEnvelope(AsBytes(envelope(caller, R"({"v":1,"id":"q","type":"list_matches","origin":"https://example.com"})")));
    ASSERT_TRUE(r.has_value()) << caller;
    EXPECT_EQ(r->Msg.ID, "q");
    EXPECT_EQ(r->Msg.Request.Origin, "https://example.com");
    EXPECT_TRUE(r->Caller.IsAllowed());
    // Reading a caller and writing it again must give the same bytes.
    EXPECT_EQ(marshal(r->Caller.JSON()), caller);
  }
}

TEST(Caller, AllowLists) {
  auto origins = ChromeAllowedOrigins();
  // A changed number of identifiers must be changed here too; the assertion also keeps the loop
  // from passing on an empty list.
  ASSERT_EQ(origins.size(), 2u);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    std::string_view id = ChromeExtensionIDs()[i];
    EXPECT_EQ(id.size(), 32u);
    // Chromium identifiers are 32 letters from a to p, so a mistyped entry in the list is likely
    // to fail here or on the line above.
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnop"), std::string_view::npos);
    EXPECT_EQ(origins[i], "chrome-extension://" + std::string(id) + "/");
    EXPECT_TRUE((Caller{"chrome", origins[i]}.IsAllowed()));
    std::string upper = origins[i];
    upper[20] = static_cast<char>(upper[20] - 'a' + 'A');
    EXPECT_FALSE((Caller{"chrome", upper}.IsAllowed()));
    // The right extension under another browser's name is refused, as is a browser name that isn't
    // known.
    EXPECT_FALSE((Caller{"firefox", origins[i]}.IsAllowed()));
    EXPECT_FALSE((Caller{"edge", origins[i]}.IsAllowed()));
  }
  ASSERT_EQ(FirefoxExtensionIDs().size(), 1u);
  EXPECT_TRUE((Caller{"firefox", std::string(FirefoxExtensionIDs()[0])}.IsAllowed()));
  // The browser name is compared exactly too, and an empty add-on id matches no entry.
  EXPECT_FALSE((Caller{"Firefox", std::string(FirefoxExtensionIDs()[0])}.IsAllowed()));
  EXPECT_FALSE((Caller{"firefox", ""}.IsAllowed()));
}

TEST(Caller, FromCommandLine) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<Caller> want;
  } cases[] = {
      {{"host", kChrome, "--parent-window=0"}, Caller{"chrome", kChrome}},
      {{"host", "--parent-window=0", "chrome-extension://abc/"}, Caller{"chrome", "chrome-extension://abc/"}},
      {{"host", "/home/u/.mozilla/native-messaging-hosts/app.JSON", "extension@elvarin.app"},
       Caller{"firefox", "extension@elvarin.app"}},
      {{"host", "manifest.json", "id", "more"}, Caller{"firefox", "id"}},
      {{"host", "manifest.json"}, std::nullopt},
      {{"host", "manifest.txt", "id"}, std::nullopt},
      {{"host"}, std::nullopt},
      {{}, std::nullopt},
      {{"chrome-extension://self/"}, std::nullopt},  // the program path is never the caller
  };
  // The name shown for a failure is the second argument, which the shortest command lines don't
  // have, hence the size check.
  for (const auto& c : cases) EXPECT_EQ(CallerFromArgs(c.args), c.want) << (c.args.size() > 1 ? c.args[1] : "");
}

TEST(Reply, ExactBytes) {
  // The members come out sorted by name, not in the order ErrorResponse sets them, and a missing
  // id is written as null.
  EXPECT_EQ(marshal(ErrorResponse(std::nullopt, kBadRequest)),
            R"({"error":{"code":"bad_request","message":"The request was not valid."},"id":null,"ok":false,"v":1})");
  EXPECT_EQ(marshal(ErrorResponse(std::nullopt, "internal", "")),
            R"({"error":{"code":"internal","message":"Something went wrong in Elvarin."},"id":null,"ok":false,"v":1})");
  // An unknown code is sent on as it is and borrows just the message of "internal".
  EXPECT_EQ(marshal(ErrorResponse(std::nullopt, "no_such_code", "")),
            R"({"error":{"code":"no_such_code","message":"Something went wrong in Elvarin."},"id":null,"ok":false,"v":1})");
  // A message that isn't empty takes the place of the default text for its code.
  EXPECT_EQ(marshal(ErrorResponse(std::string("a"), kNotAllowed, "Browser filling is off in Elvarin.")),
            R"({"error":{"code":"not_allowed","message":"Browser filling is off in Elvarin."},"id":"a","ok":false,"v":1})");
  // The overload for ProtoError passes on its id and code and leaves the message to the default.
  EXPECT_EQ(marshal(ErrorResponse(ProtoError{"q", "unsupported_version"})),
            R"({"error":{"code":"unsupported_version","message":"The Elvarin app and extension versions don't match. Please update both."},"id":"q","ok":false,"v":1})");

  Value result = Value::Object();
  result.Set("z", Value::String("<b>&</b> \"quoted\" \\ \x01\n\t/é\u2028"));
  result.Set("a", Value::Array({Value::Number("-7"), Value::Bool(true), Value()}));
  // Sorting goes by bytes, so the capital "B" (0x42) comes before "a" (0x61), and "a" comes before
  // the longer "aa".
  result.Set("B", Value::Object());
  // A number keeps the text it was given and is not rewritten as 1500.
  result.Set("aa", Value::Number("1.50e+3"));
  EXPECT_EQ(marshal(OKResponse("r", std::move(result))),
            "{\"id\":\"r\",\"ok\":true,\"result\":{\"B\":{},\"a\":[-7,true,null],\"aa\":1.50e+3,"
            "\"z\":\"<b>&</b> \\\"quoted\\\" \\\\ \\u0001\\n\\t/é\u2028\"},\"v\":1}");

  Value notUTF8 = Value::Object();
  notUTF8.Set("x", Value::String("\xff"));
  // Calls Marshal directly, because the helper marshal would record the wanted failure as an
  // error. The byte 0xFF never occurs in UTF-8.
  EXPECT_FALSE(Marshal(OKResponse("r", std::move(notUTF8))).has_value());
}

TEST(Reply, DefaultMessages) {
  // One row per code, with the full text shown to the user, so a change of wording must be made
  // here as well. The last two rows, an empty code and one in capitals, show that a code without
  // an exact match gets the text of "internal".
  struct Case {
    ErrorCode code;
    const char* text;
  } cases[] = {
      {kBadRequest, "The request was not valid."},
      {kUnsupportedVersion, "The Elvarin app and extension versions don't match. Please update both."},
      {kNotAllowed, "This extension isn't allowed to use Elvarin."},
      {kLocked, "Elvarin is locked. Unlock it in the Elvarin app."},
      {kSetupRequired, "Finish setting up the Elvarin app first."},
      {kRateLimited, "Too many requests. Wait a minute and try again."},
      {kNoMatch, "That login isn't saved for this website."},
      {kEntryChanged, "That login changed. Please open Elvarin in the toolbar again."},
      {kAlreadyRegistered, "This website already has a passkey from Elvarin."},
      {kAppNotRunning, "The Elvarin app isn't open."},
      {kInternal, "Something went wrong in Elvarin."},
      {"", "Something went wrong in Elvarin."},
      {"BAD_REQUEST", "Something went wrong in Elvarin."},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultMessage(c.code), c.text) << c.code;
}

TEST(Reply, IsVersion) {
  // want is whether the value counts as version 1. Just the plain digit does; 1.0 and 1e0 are
  // equal in value but written differently.
  struct Case {
    const char* json;
    bool want;
  } cases[] = {{"1", true}, {"1.0", false}, {"\"1\"", false}, {"2", false}, {"01", false}, {"-1", false},
               {"1e0", false}, {"true", false}, {"null", false}};
  for (const auto& c : cases) {
    auto v = strictjson::ParseValue(c.json);
    if (!v) {
      // 01 is not valid JSON, so there may be no value to test. That is fine for a case that
      // expects false, but a case that expects true must parse.
      EXPECT_FALSE(c.want) << c.json;
      continue;
    }
    EXPECT_EQ(IsVersion(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace elvarin::protocol
