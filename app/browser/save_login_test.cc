/*
 * Drives the saving of browser logins from end to end: requests are built as JSON values, parsed
 * by the protocol code and handed to a real core, and the tests compare the marshalled reply with
 * the state of the vault. The fixture opens a vault first, since saving needs one, and its helpers
 * take the core's lock and return copies that stay valid afterwards. Time comes from a test clock,
 * so timestamps are compared exactly. Saves can be made to fail, which shows what stays in memory.
 * Username comparison is tested on its own, without a core.
 */
#include "app/browser/save_login.h"

#include <gtest/gtest.h>

#include "app/testing/core_fixture.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/protocol/protocol.h"
#include "core/vault/vaults.h"
#include "platform/clipboard/fake_clipboard.h"

namespace elvarin::app {
namespace {

using strictjson::Value;
using testing::msg;

class SaveLogin : public testing::CoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because createVault works on what it prepares.
    CoreTest::SetUp();
    createVault();
  }

  // "classify_login" or "save_login" as the extension sends it; the reply's result, or the
  // error code as {"code": ...}.
  std::string send(const std::string& type, const std::string& origin, const std::string& username,
                   const std::string& password, bool update = false) {
    Value req = Value::Object();
    req.Set("v", Value::Uint(1));
    req.Set("id", Value::String("r"));
    req.Set("type", Value::String(type));
    req.Set("origin", Value::String(origin));
    req.Set("username", Value::String(username));
    req.Set("password", Value::String(password));
    // The field is left out rather than sent as false, so the default case also covers a request
    // that has no "update" at all.
    if (update) req.Set("update", Value::Bool(true));
    // Going through the parser means a request it refuses fails the test here, before the core
    // sees it.
    auto m = protocol::ParseRequestValue(req);
    EXPECT_TRUE(m);
    if (!m) return "";
    Value reply = core_->HandleBrowser(caller_, *m, clip_);
    const Value* result = reply.Find("result");
    // A reply without "result" is taken to be an error, and its code is returned behind "error:",
    // which can't be confused with a JSON result.
    if (result == nullptr) return "error:" + reply.Find("error")->Find("code")->Text();
    return *protocol::Marshal(*result);
  }
  std::string classify(const std::string& origin, const std::string& user, const std::string& pw) {
    return send("classify_login", origin, user, pw);
  }

  // Returns a copy made while the lock is held, so a test can compare it with the entry's state
  // after later requests. An unknown id fails the test and gives an empty entry rather than an
  // index out of range.
  vault::Entry entry(const std::string& id) {
    std::lock_guard lock(core_->mu());
    auto at = vault::FindEntry(*core_->vaultLocked(), id);
    EXPECT_TRUE(at.found()) << id;
    return at.found() ? at.vault.data->entries[static_cast<std::size_t>(at.index)] : vault::Entry{};
  }
  // Collects the Trash of all vaults together, so a test sees a kept login whichever vault it
  // landed in.
  std::vector<vault::TrashedEntry> trash() {
    std::vector<vault::TrashedEntry> out;
    std::lock_guard lock(core_->mu());
    for (auto& info : vault::Vaults(*core_->vaultLocked())) {
      for (auto& t : info.data->trash) out.push_back(t);
    }
    return out;
  }
  // The id of the new login in a "created" result.
  static std::string createdID(const std::string& result) {
    auto v = strictjson::ParseValue(result);
    return v && v->Find("entry_id") ? v->Find("entry_id")->Text() : "";
  }

  // The name "chrome" is what the last browser activity is expected to report.
  protocol::Caller caller_{"chrome", protocol::ChromeAllowedOrigins()[0]};
  clipboard::FakeClipboard clip_;
};

TEST_F(SaveLogin, NewLoginGoesToTheMainVault) {
  auto work = core_->CreateVault("Work");
  ASSERT_TRUE(work);
  // This login fits the page but has another username and lives in a second vault. It shows that a
  // match elsewhere neither blocks the save nor draws the new login into that vault.
  addLogin("Work shop", {"shop.example.com"}, "boss", "pw", "", *work);
  EXPECT_EQ(classify("https://shop.example.com", "ann", "secret"), R"({"action":"save"})");
  // Taken after the set-up, which may have notified sync itself, so that just the save is counted.
  const int notes = sync_->notes;
  std::string result = send("save_login", "https://shop.example.com", "  ann  ", "secret");
  std::string id = createdID(result);
  ASSERT_FALSE(id.empty()) << result;
  EXPECT_EQ(result, R"({"action":"created","entry_id":")" + id + "\"}");
  vault::Entry e = entry(id);
  EXPECT_EQ(e.title, "shop.example.com");
  EXPECT_EQ(e.websites, std::vector<std::string>{"shop.example.com"});
  EXPECT_EQ(e.username, "ann");
  EXPECT_EQ(e.password, "secret");
  EXPECT_EQ(e.notes, "");
  EXPECT_EQ(e.created, "2026-03-01T09:05:07Z");
  EXPECT_EQ(e.modified, e.created);
  {
    std::lock_guard lock(core_->mu());
    // New logins are appended, so the last entry of the main vault must be this one.
    EXPECT_EQ(core_->vaultLocked()->data().entries.back().id, id);
  }
  EXPECT_EQ(sync_->notes, notes + 1);  // device sync hears of the save
  EXPECT_EQ(*core_->LastBrowser(),
            (BrowserActivity{"save", "shop.example.com", "shop.example.com", "chrome", "2026-03-01T09:05:07Z"}));
  // Saved to the file at once: a fresh core finds it after an unlock.
  auto again = makeCore();
  ASSERT_TRUE(again->VaultUnlock(testing::kPassword));
  std::lock_guard lock(again->mu());
  EXPECT_TRUE(vault::FindEntry(*again->vaultLocked(), id).found());
}

TEST_F(SaveLogin, ChangedPasswordUpdatesTheLoginAndKeepsTheOldOne) {
  std::string id = addLogin("Mail", {"mail.example.com"}, "Ann@Example.com", "old-pw", "my notes");
  vault::Entry before = entry(id);
  const std::string page = "https://mail.example.com";
  EXPECT_EQ(classify(page, " ann@example.COM ", "new-pw"), R"({"action":"update","entry_id":")" + id + "\"}");
  EXPECT_EQ(classify(page, "ann@example.com", "old-pw"), R"({"action":"identical"})");
  EXPECT_EQ(send("save_login", page, "ann@example.com", "old-pw"), R"({"action":"identical"})");
  EXPECT_EQ(send("save_login", page, " ann@example.COM ", "new-pw"), R"({"action":"needs_update","entry_id":")" + id + "\"}");
  // A "needs_update" answer must leave the stored password untouched.
  EXPECT_EQ(entry(id).password, "old-pw");

  // Moves the clock from 09:05:07 to 09:06:07, so that the modified time can be told apart from
  // the created time.
  clock_.Advance(60);
  EXPECT_EQ(send("save_login", page, " ann@example.COM ", "new-pw", true), R"({"action":"updated","entry_id":")" + id + "\"}");
  vault::Entry after = entry(id);
  EXPECT_EQ(after.password, "new-pw");
  EXPECT_EQ(after.modified, "2026-03-01T09:06:07Z");
  // Putting the two expected differences back and comparing whole entries catches a change in any
  // other field, such as the notes or the username's original case.
  vault::Entry same = after;
  same.password = before.password;
  same.modified = before.modified;
  EXPECT_EQ(same, before) << "only the password and the modified time change";

  // The login as it was, old password and all, waits in the Trash under an id of its own.
  auto kept = trash();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].entry.id, id);
  // The same approach for the Trash: once the id is put back, the copy must equal the login before
  // the change, its old modified time included.
  vault::Entry old = kept[0].entry;
  old.id = before.id;
  EXPECT_EQ(old, before);
  EXPECT_EQ(kept[0].deleted, "2026-03-01T09:06:07Z");
  auto restored = core_->RestoreEntry(kept[0].entry.id);
  EXPECT_TRUE(restored) << msg(restored);
  EXPECT_EQ(core_->LastBrowser()->action, "update");
  EXPECT_EQ(core_->LastBrowser()->title, "Mail");
}

TEST_F(SaveLogin, WhichSavedLoginCounts) {
  // Two logins with the same username: the first by title is the one to update, but a later one
  // with the very password makes it identical.
  std::string zeta = addLogin("Zeta", {"example.com"}, "ann", "pw-z");
  std::string alpha = addLogin("alpha", {"example.com"}, "ann", "pw-a");
  EXPECT_EQ(classify("https://example.com", "ann", "other"), R"({"action":"update","entry_id":")" + alpha + "\"}");
  EXPECT_EQ(classify("https://example.com", "ann", "pw-z"), R"({"action":"identical"})");
  (void)zeta;
  // A login only related to the page is not a hit.
  addLogin("Shop", {"shop.example.org"}, "ann", "pw");
  EXPECT_EQ(classify("https://www.example.org", "ann", "other"), R"({"action":"save"})");
  // A login for the page's own host ("www." aside) wins over one for the domain.
  addLogin("Domain", {"example.net"}, "ann", "pw-d");
  std::string host = addLogin("Host", {"www.login.example.net"}, "bob", "pw-h");
  EXPECT_EQ(classify("https://login.example.net", "ann", "x"), R"({"action":"save"})");
  EXPECT_EQ(classify("https://login.example.net", "bob", "x"), R"({"action":"update","entry_id":")" + host + "\"}");
}

TEST_F(SaveLogin, WebsiteOfANewLogin) {
  struct Case {
    std::string origin, website, title;
  } cases[] = {
      {"https://example.com", "example.com", "example.com"},
      {"https://example.com:8443", "https://example.com:8443", "example.com"},
      {"http://example.com", "http://example.com", "example.com"},
      {"http://192.168.1.5:8080", "http://192.168.1.5:8080", "192.168.1.5"},
      {"https://[::1]", "https://[::1]", "::1"},
      {"https://xn--bcher-kva.example", "bücher.example", "bücher.example"},
  };
  for (const auto& c : cases) {
    // Each origin gets its own password, so the "identical" check at the end can only be met by
    // the login saved for that case and not by another one for example.com.
    std::string id = createdID(send("save_login", c.origin, "ann", "pw-" + c.origin));
    ASSERT_FALSE(id.empty()) << c.origin;
    vault::Entry e = entry(id);
    EXPECT_EQ(e.websites, std::vector<std::string>{c.website}) << c.origin;
    EXPECT_EQ(e.title, c.title) << c.origin;
    // The saved login is then found for the page it came from.
    EXPECT_EQ(classify(c.origin, "ann", "pw-" + c.origin), R"({"action":"identical"})") << c.origin;
  }
}

TEST_F(SaveLogin, FailedSaveKeepsTheLoginInMemory) {
  // Broken before the request, so the login reaches memory but not the file. No activity is
  // recorded, because that happens only after a successful write.
  breakSaves();
  EXPECT_EQ(send("save_login", "https://example.com", "ann", "pw"), "error:internal");
  auto list = core_->ListEntries("");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].site, "example.com");
  EXPECT_FALSE(core_->LastBrowser());
  mendSaves();
  // The same login is now compared with the one still in memory, so it isn't added twice.
  EXPECT_EQ(send("save_login", "https://example.com", "ann", "pw"), R"({"action":"identical"})");
}

// The cases mark the limits of the comparison: Unicode spaces at the ends are trimmed, a space
// inside counts, and ß doesn't expand to "ss" because folding never changes the number of code
// points.
TEST(SameUsername, TrimsAndFoldsCase) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"ann", "ann", true},       {" Ann\t", "aNN", true},   {"STRASSE", "strasse", true},
      {"ǅ", "ǆ", true},           {"ann", "anne", false},    {"a nn", "ann", false},
      {"\u00a0ann\u2003", "ANN", true}, {"Straße", "strasse", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browser::SameUsername(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace elvarin::app
