/*
 * Drives the browser request handling from JSON text to reply and checks what comes back, often
 * byte for byte. A request is built as a string, parsed into a protocol message and passed to the
 * core with a caller and a fake clipboard; the reply is then read as a value, as an error code or
 * as encoded bytes. Within a test the steps share one core, so logins, lock state, settings,
 * counted requests and the last activity carry over and the order of the steps matters. The
 * cutting of long texts is tested directly, without a core.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "app/browser/dispatcher.h"
#include "app/testing/core_fixture.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/protocol/protocol.h"
#include "core/version/version.h"
#include "platform/clipboard/fake_clipboard.h"

namespace elvarin::app {
namespace {

using strictjson::Value;
using testing::kPassword;
using testing::msg;

// Requests as the native host relays them, answered by the real dispatcher.
class Dispatcher : public testing::CoreTest {
 protected:
  // The caller's browser name is what the core records as seen and as the browser of the last
  // activity, so tests on those need two distinct callers.
  protocol::Caller chrome_{"chrome", protocol::ChromeAllowedOrigins()[0]};
  protocol::Caller firefox_{"firefox", "extension@elvarin.app"};
  clipboard::FakeClipboard clip_;

  // A null caller stands for Chrome. Text that fails to parse is reported and then goes on as an
  // empty Value, so the second parse fails too and the function returns before the core is
  // reached. EXPECT is used because ASSERT cannot return from a function that has a result.
  Value askValue(const std::string& request, const protocol::Caller* caller = nullptr) {
    auto parsed = strictjson::ParseValue(request);
    EXPECT_TRUE(parsed) << request;
    auto m = protocol::ParseRequestValue(parsed ? *parsed : Value());
    EXPECT_TRUE(m) << request;
    if (!m) return Value();
    return core_->HandleBrowser(caller ? *caller : chrome_, *m, clip_);
  }
  // The reply's bytes as the server writes them.
  std::string ask(const std::string& request, const protocol::Caller* caller = nullptr) {
    // Members come out in alphabetical order with no spaces (id, ok, result, v), which is what
    // lets the tests compare whole replies with fixed strings.
    auto text = protocol::Marshal(askValue(request, caller));
    EXPECT_TRUE(text);
    return text ? *text : "";
  }
  // "ok" is this helper's own word for a reply without an "error" member; it says nothing about
  // what the result holds.
  std::string code(const std::string& request) {
    Value v = askValue(request);
    const Value* err = v.Find("error");
    return err ? err->Find("code")->Text() : "ok";
  }
  // The origin is put in as it is, so it must not contain characters that JSON would need escaped.
  static std::string listMatches(const std::string& origin) {
    return R"({"v":1,"id":"m","type":"list_matches","origin":")" + origin + R"("})";
  }
  // "field" is sent for "copy" alone, and "allow_related" is left out unless true, so the default
  // requests also test what its absence means. The quote that closes the origin is added apart
  // from the raw string because optional members may follow it.
  static std::string fill(const std::string& type, const std::string& id, const std::string& origin,
                          bool related = false, const std::string& field = "password") {
    std::string r = R"({"v":1,"id":"f","type":")" + type + R"(","entry_id":")" + id + R"(","origin":")" + origin + "\"";
    if (type == "copy") r += R"(,"field":")" + field + "\"";
    if (related) r += R"(,"allow_related":true)";
    return r + "}";
  }
  // The matches of a list_matches reply.
  std::vector<Value> matches(const std::string& origin) {
    // The items are returned by value, since the reply they belong to ends with this call.
    Value v = askValue(listMatches(origin));
    const Value* result = v.Find("result");
    EXPECT_NE(result, nullptr) << *protocol::Marshal(v);
    if (!result) return {};
    return result->Find("matches")->Items();
  }
};

// A missing member gives "<absent>", so that it can be told from one that is present but empty.
std::string text(const Value& v, std::string_view name) {
  const Value* m = v.Find(name);
  return m ? m->Text() : "<absent>";
}

TEST_F(Dispatcher, StatusInEveryState) {
  const std::string status = R"({"v":1,"id":"s","type":"status"})";
  // Builds the whole expected reply, so an added, missing or renamed member fails the test as well
  // as a wrong value.
  auto want = [](std::string_view state, std::string_view mode, bool prompt) {
    return R"({"id":"s","ok":true,"result":{"app":"running","app_version":")" + version::AppVersion() +
           R"(","mode":")" + std::string(mode) + R"(","save_login_prompt":)" + (prompt ? "true" : "false") +
           R"(,"state":")" + std::string(state) + R"("},"v":1})";
  };
  EXPECT_EQ(ask(status), want("setup", "none", true));
  EXPECT_EQ(code(listMatches("https://example.com")), "setup_required");
  createVault();
  EXPECT_EQ(ask(status), want("unlocked", "vault", true));
  core_->Lock();
  EXPECT_EQ(ask(status), want("locked", "vault", true));
  EXPECT_EQ(ask(listMatches("https://example.com")),
            R"({"error":{"code":"locked","message":"Elvarin is locked. Unlock it in the Elvarin app."},"id":"m","ok":false,"v":1})");
  // With browser filling off only status and open_app are answered.
  ASSERT_TRUE(core_->SetPreferences(std::nullopt, std::nullopt, false, std::nullopt, false));
  // The core is still locked here: turning filling off changes neither the state nor the mode that
  // is reported, while save_login_prompt follows the last argument above.
  EXPECT_EQ(ask(status), want("locked", "vault", false));
  EXPECT_EQ(ask(R"({"v":1,"id":"o","type":"open_app"})"), R"({"id":"o","ok":true,"result":{"launched":true},"v":1})");
  // The same request was answered "locked" a moment ago. The core is still locked, so this shows
  // that the setting is checked before the lock.
  EXPECT_EQ(ask(listMatches("https://example.com")),
            R"({"error":{"code":"not_allowed","message":"Browser filling is turned off in Elvarin Settings."},"id":"m","ok":false,"v":1})");
}

TEST_F(Dispatcher, BrowsersSeenAreRemembered) {
  const std::string status = R"({"v":1,"id":"s","type":"status"})";
  // Returns a copy taken under the core's lock and releases the lock at once. Holding it across
  // the next request would keep that request waiting until its deadline.
  auto seen = [&] {
    std::lock_guard lock(core_->mu());
    return core_->settingsLocked().extensions_seen;
  };
  ask(status, &firefox_);
  EXPECT_EQ(seen(), std::vector<std::string>{"firefox"});
  EXPECT_NE(elvarin::testing::ReadFile(settingsPath()).find("\"firefox\""), std::string::npos);
  // An unchanged write time shows that a browser already on the list does not cause the settings
  // file to be written again.
  auto before = std::filesystem::last_write_time(settingsPath());
  ask(status, &firefox_);
  EXPECT_EQ(std::filesystem::last_write_time(settingsPath()), before);
  ask(status, &chrome_);
  // New names are added at the end: the list is in the order of first contact, not alphabetical.
  EXPECT_EQ(seen(), (std::vector<std::string>{"firefox", "chrome"}));
}

TEST_F(Dispatcher, FillAndCopy) {
  createVault();
  std::string exact = addLogin("Mail", {"mail.example.com"}, "  ann@example.com ", "pw-1");
  std::string related = addLogin("Shop", {"shop.example.com"}, "ann", "pw-2");
  auto other = core_->CreateVault("Work");
  ASSERT_TRUE(other) << msg(other);
  std::string inOther = addLogin("Work mail", {"mail.example.com"}, "boss", "pw-3", "", *other);
  const std::string page = "https://mail.example.com";

  // The username was saved with spaces around it, and the browser gets it without them.
  EXPECT_EQ(ask(fill("get_fill", exact, page)),
            R"({"id":"f","ok":true,"result":{"password":"pw-1","username":"ann@example.com"},"v":1})");
  // shop.example.com and mail.example.com share the domain example.com, which makes the login
  // related but not exact. Such a login is refused until the request itself sets allow_related, as
  // the next one does.
  EXPECT_EQ(code(fill("get_fill", related, page)), "no_match");
  EXPECT_EQ(ask(fill("get_fill", related, page, true)),
            R"({"id":"f","ok":true,"result":{"password":"pw-2","username":"ann"},"v":1})");
  EXPECT_EQ(code(fill("get_fill", inOther, page)), "ok");
  EXPECT_EQ(code(fill("get_fill", inOther, "https://elsewhere.org")), "no_match");
  ASSERT_TRUE(core_->TrashEntry(inOther));
  // The page still matches this login's website, so the answer is about the entry being gone from
  // use and not "no_match".
  EXPECT_EQ(ask(fill("get_fill", inOther, page)),
            R"({"error":{"code":"entry_changed","message":"That login changed. Please open Elvarin in the toolbar again."},"id":"f","ok":false,"v":1})");

  EXPECT_EQ(ask(fill("copy", exact, page)),
            R"({"id":"f","ok":true,"result":{"clear_after_seconds":30,"copied":"password"},"v":1})");
  EXPECT_EQ(ask(fill("copy", exact, page, false, "username")),
            R"({"id":"f","ok":true,"result":{"clear_after_seconds":30,"copied":"username"},"v":1})");
  auto copies = clip_.Copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].text, "pw-1");
  // The same 30 seconds that the reply announced as clear_after_seconds must reach the clipboard.
  EXPECT_EQ(copies[0].seconds, 30u);
  EXPECT_EQ(copies[1].text, "ann@example.com");
  auto last = core_->LastBrowser();
  ASSERT_TRUE(last);
  // The activity names the login's title, the page's host and the caller's browser, and holds
  // neither the username nor the password. It describes the second copy, as each action replaces
  // the one before.
  EXPECT_EQ(*last, (BrowserActivity{"copy", "Mail", "mail.example.com", "chrome", "2026-03-01T09:05:07Z"}));

  // A clipboard that fails: "internal", and the action is still the last one.
  clip_.SetFailing(true);
  EXPECT_EQ(code(fill("copy", related, page, true)), "internal");
  EXPECT_EQ(core_->LastBrowser()->title, "Shop");
  ask(fill("get_fill", exact, page), &firefox_);
  EXPECT_EQ(core_->LastBrowser()->action, "fill");
  EXPECT_EQ(core_->LastBrowser()->browser, "firefox");
}

TEST_F(Dispatcher, RateLimit) {
  createVault();
  std::string id = addLogin("Mail", {"mail.example.com"}, "ann", "pw");
  const std::string page = "https://mail.example.com";
  const std::string classify =
      R"({"v":1,"id":"c","type":"classify_login","origin":"https://mail.example.com","username":"ann","password":"pw"})";
  // Each round makes two counted requests, a fill at second i and a classify at second i + 1.
  // After 15 rounds the limit of 30 is used up, the clock stands at 15 seconds, and fills, copies
  // and classifies have all drawn on the same count.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(code(fill("get_fill", id, page)), "ok") << i;
    steady_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(code(classify), "ok") << i;
    EXPECT_EQ(code(listMatches(page)), "ok");  // never counted
  }
  EXPECT_EQ(code(fill("copy", id, page)), "rate_limited");
  // With the prompt off, save requests are answered "off" and still counted.
  ASSERT_TRUE(core_->SetPreferences(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false));
  EXPECT_EQ(code(classify), "rate_limited");
  EXPECT_EQ(code(listMatches(page)), "ok");
  // 60 seconds after the first request it still counts; a little later it no longer does, and
  // the refused requests did not extend the window.
  steady_.Advance(std::chrono::seconds(45));
  // The clock is now at exactly 60 seconds and the first fill was at 0, so the window includes its
  // far edge.
  EXPECT_EQ(code(fill("get_fill", id, page)), "rate_limited");
  steady_.Advance(std::chrono::milliseconds(1));
  // At 60.001 seconds the first fill drops out, leaving 29, and this request becomes the 30th. Had
  // the three refusals been counted there would be 32 and this would be refused. The next oldest
  // requests are from second 1, so the fill that follows is refused again.
  EXPECT_EQ(ask(classify), R"({"id":"c","ok":true,"result":{"action":"off"},"v":1})");
  EXPECT_EQ(code(fill("get_fill", id, page)), "rate_limited");
}

TEST_F(Dispatcher, MatchListForAPage) {
  createVault();
  // Numbering from 100 keeps all titles at three digits, so alphabetical order equals the order of
  // creation and the 25 listed of 30 must be 100 to 124.
  for (int i = 0; i < 30; ++i) addLogin("Login " + std::to_string(100 + i), {"example.com"}, "u" + std::to_string(i));
  auto list = matches("https://example.com");
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(text(list[0], "title"), "Login 100");
  EXPECT_EQ(text(list[24], "title"), "Login 124");
  EXPECT_EQ(text(list[0], "match"), "exact");
  EXPECT_EQ(text(list[0], "site"), "example.com");
  EXPECT_EQ(text(list[0], "vault"), "<absent>");

  // Cut titles and usernames, a title taken from the website, kinds and order.
  std::string longTitle(250, 'x');
  std::string id = addLogin(longTitle, {"https://example.org"}, std::string(201, 'u'));
  addLogin("", {"https://example.org/login"}, "first");
  addLogin("beta", {"b.example.org"}, "rel");
  addLogin("Alpha", {"example.org"});
  // No login is for a.example.org itself. Those for its parent example.org count as exact, while
  // the one for the sibling b.example.org is related.
  list = matches("https://a.example.org");
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> titles, kinds;
  for (auto& m : list) {
    titles.push_back(text(m, "title"));
    kinds.push_back(text(m, "match"));
  }
  // The kind is sorted before the title: by title alone "beta" would come second, but as a related
  // match it comes last. The blank title has become the host of its website before sorting, so it
  // takes its place under "e".
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "example.org", std::string(199, 'x') + "…", "beta"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"exact", "exact", "exact", "related"}));
  EXPECT_EQ(text(list[2], "entry_id"), id);
  EXPECT_EQ(text(list[2], "username"), std::string(199, 'u') + "…");

  // The page's own host wins: logins for another host of the domain are then left out.
  addLogin("Same host", {"www.shop.example.net"});
  addLogin("Domain", {"example.net"});
  list = matches("https://shop.example.net");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text(list[0], "title"), "Same host");

  // The reply carries the page as sent and its host in both forms.
  Value v = askValue(listMatches("https://xn--bcher-kva.example"));
  const Value* result = v.Find("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(text(*result, "origin"), "https://xn--bcher-kva.example");
  EXPECT_EQ(text(*result, "host_ascii"), "xn--bcher-kva.example");
  EXPECT_EQ(text(*result, "host_unicode"), "bücher.example");
  // No login fits this page, and "matches" must still be there as a list.
  EXPECT_TRUE(result->Find("matches")->IsArray());
}

TEST_F(Dispatcher, VaultNamesOnlyForMixedLists) {
  createVault();
  addLogin("One", {"example.com"});
  addLogin("Two", {"example.com"});
  for (const auto& m : matches("https://example.com")) EXPECT_EQ(text(m, "vault"), "<absent>");
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  addLogin("Three", {"example.com"}, "", "", "", *work);
  std::vector<std::string> vaults;
  for (const auto& m : matches("https://example.com")) vaults.push_back(text(m, "vault"));
  // By title the order is One, Three, Two. Once the list is mixed every match names its vault,
  // including the two from the same one.
  EXPECT_EQ(vaults, (std::vector<std::string>{"My Vault", "Work", "My Vault"}));
}

TEST_F(Dispatcher, LongMatchListsStayWithinTheHostsLimit) {
  createVault();
  auto work = core_->CreateVault(std::string(50, 'w'));
  ASSERT_TRUE(work) << msg(work);
  // Control characters take six bytes each in JSON; with long hosts and vault names 25 such
  // logins would make a reply of about 76 KB, over the 64 KiB the host takes.
  const std::string controls(199, '\x01');
  // The host is 245 characters with no label over 63, so it is very long but still a valid DNS
  // name.
  const std::string host = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                           std::string(50, 'd') + ".example.com";
  for (int i = 0; i < 25; ++i) {
    // The titles begin with "a" to "y", which fixes their order, and are exactly 200 characters,
    // so they are not cut. Every second login goes to the other vault, so the vault names add to
    // the reply too.
    addLogin(std::string(1, static_cast<char>('a' + i % 26)) + controls, {host}, controls, "", "",
             i % 2 ? std::optional<std::string>(*work) : std::nullopt);
  }
  std::string reply = ask(listMatches("https://" + host));
  EXPECT_LE(reply.size(), protocol::kMaxFromApp);
  // One match takes about 3 KB (76 KB over 25), so a reply further than 4,000 bytes below the
  // limit would have dropped a match that still fitted.
  EXPECT_GT(reply.size(), protocol::kMaxFromApp - 4000);
  auto list = matches("https://" + host);
  EXPECT_GT(list.size(), 10u);
  EXPECT_LT(list.size(), 25u);
  EXPECT_EQ(text(list[0], "title").substr(0, 1), "a");  // the best ones are kept
}

// A fill reply carries the whole username and password, and control characters take six bytes
// each in JSON: a login at the longest the browser may save (1,000 and 10,000 bytes) would make a
// reply of 66,065 bytes, which the host cannot take. It gets an answer that says so instead.
TEST_F(Dispatcher, FillThatCannotFitTheHostsLimitSaysSo) {
  createVault();
  struct Case {
    const char* what;
    std::size_t userBytes;
    bool fills;
  };
  // The reply around the two values takes 65 bytes. With 900 bytes of username it is 6 × 900 + 6 ×
  // 10,000 + 65 = 65,465 bytes, which is 71 below 64 KiB.
  const Case cases[] = {
      {"both at full length", 1000, false},
      {"just within the limit", 900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user(c.userBytes, '\x01'), password(10000, '\x02');
    std::string id = addLogin("Long", {"long.example.com"}, user, password);
    std::string reply = ask(fill("get_fill", id, "https://long.example.com"));
    EXPECT_LE(reply.size(), protocol::kMaxFromApp);
    std::cout << c.what << ": get_fill reply of " << reply.size() << " bytes\n";
    if (c.fills) {
      Value v = askValue(fill("get_fill", id, "https://long.example.com"));
      ASSERT_NE(v.Find("result"), nullptr) << reply.substr(0, 200);
      EXPECT_EQ(text(*v.Find("result"), "username"), user);
      EXPECT_EQ(text(*v.Find("result"), "password"), password);
    } else {
      const std::string want = R"({"error":{"code":"internal","message":")" + std::string(browser::kFillTooLong) +
                               R"("},"id":"f","ok":false,"v":1})";
      // Compared with == inside EXPECT_TRUE so that a failure prints the first 120 bytes and not a
      // reply of some 64 KB.
      EXPECT_TRUE(reply == want) << reply.substr(0, 120);
    }
    // Copying either value still works: nothing long goes back to the browser.
    EXPECT_EQ(code(fill("copy", id, "https://long.example.com")), "ok");
  }
}

TEST_F(Dispatcher, GivesUpWaitingForTheCoreAtTheDeadline) {
  createVault();
  // This thread holds the lock that the call below waits for and releases it only afterwards, so
  // nothing but the deadline can end the wait.
  std::unique_lock held(core_->mu());
  auto parsed = strictjson::ParseValue(R"({"v":1,"id":"s","type":"status"})");
  auto m = protocol::ParseRequestValue(*parsed);
  ASSERT_TRUE(m);
  auto start = std::chrono::steady_clock::now();
  Value reply = core_->HandleBrowser(chrome_, *m, clip_, start + std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(*protocol::Marshal(reply),
            R"({"error":{"code":"internal","message":"Something went wrong in Elvarin."},"id":"s","ok":false,"v":1})");
  held.unlock();
  // The same parsed message is answered normally once the lock is free, so giving up left nothing
  // behind that blocks later requests.
  EXPECT_EQ(text(*core_->HandleBrowser(chrome_, *m, clip_, std::chrono::steady_clock::now() + std::chrono::seconds(1))
                      .Find("result"),
                 "state"),
            "unlocked");
}

TEST(CutText, CountsCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(199, 'a') + "…"},
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "é";
         return s;
       }(),
       ""},
  };
  // The 200 "é" must come back unchanged. They take 400 bytes in UTF-8, so a count of bytes would
  // have cut them.
  cases[3].want = cases[3].in;
  for (const auto& c : cases) EXPECT_EQ(browser::CutText(c.in), c.want);
  // An emoji takes four bytes in UTF-8 and two units in UTF-16, so counting either of those would
  // cut at another place than after 199 characters.
  std::string emoji;
  for (int i = 0; i < 201; ++i) emoji += "😀";
  std::string want;
  for (int i = 0; i < 199; ++i) want += "😀";
  EXPECT_EQ(browser::CutText(emoji), want + "…");
}

}  // namespace
}  // namespace elvarin::app
