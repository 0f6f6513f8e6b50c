// The browser request dispatcher of the core: status, the logins that fit a page, filling and
// copying one of them, the rate limit, and the hand-over of save-login and passkey requests.
#include <algorithm>
#include <mutex>

#include "app/browser/dispatcher.h"
#include "app/core.h"
#include "app/entries.h"
#include "app/helpers.h"
#include "core/internal/strictjson/writer.h"
#include "core/matching/match.h"
#include "core/protocol/protocol.h"
#include "core/version/version.h"
#include "core/vault/vaults.h"
#include "platform/clipboard/clipboard.h"

namespace elvarin::app {

using protocol::ErrorResponse;
using protocol::OKResponse;
using protocol::RequestType;
using strictjson::Value;

namespace browser {

// Limits a listed text to kMaxListedChars characters, counted as UTF-8 code points and not bytes.
// A text of exactly 200 comes back whole; one of 250 becomes its first 199 plus an ellipsis, so
// the result is never longer than 200.
std::string CutText(std::string_view text) {
  std::size_t points = 0;
  std::size_t cutAt = std::string_view::npos;  // the byte where the 200th character starts
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls at the
    // start of a character and never inside one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Remembers where the last allowed character begins, because whether the text is too long
    // shows only when one more turns up.
    if (points == kMaxListedChars - 1) cutAt = i;
    if (++points > kMaxListedChars) return std::string(text.substr(0, cutAt)) + "…";
  }
  return std::string(text);
}

// Gives the host for display: xn--bcher-kva.example becomes bücher.example. IP addresses and hosts
// without an xn-- label are returned unchanged, without a conversion.
std::string HostUnicode(const matching::Site& page) {
  if (page.is_ip || page.host.find("xn--") == std::string::npos) return page.host;
  return matching::ToUnicode(page.host);
}

// Calls make with different counts until the result fits in limit. The halving relies on a longer
// list never being smaller than a shorter one, so make must keep to that. With 10 items of which 4
// fit, it tries 10, 5, 2, 3 and 4.
Value FitReply(std::size_t count, std::size_t limit, const std::function<Value(std::size_t)>& make) {
  auto fits = [&](const Value& result) {
    auto text = protocol::Marshal(result);
    if (!text) return true;  // one that cannot be written is taken as it is, and fails where it is sent
    // The result is measured before OKResponse wraps it, and kReplyOverhead keeps room for that
    // wrapping.
    const bool within = text->size() + kReplyOverhead <= limit;
    // The written text was needed only for its length and may hold private entries, so it is wiped
    // at once.
    WipeString(*text);
    return within;
  };
  Value whole = make(count);
  if (count == 0 || fits(whole)) return whole;
  // The longest list that fits, by halving: lo items fit (or lo is 0), hi items do not.
  std::size_t lo = 0, hi = count;
  std::optional<Value> best;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    Value result = make(mid);
    if (fits(result)) {
      lo = mid;
      best = std::move(result);
    } else {
      hi = mid;
    }
  }
  // If not even one item fits, the answer is an empty list, which is not measured again.
  return best ? std::move(*best) : make(0);
}

// Checks a finished reply against kMaxFromApp. No overhead is added, unlike in FitReply, because
// the wrapping is already part of what is measured.
Value WithinHostLimit(Value reply, const std::string& id, std::string_view message) {
  auto text = protocol::Marshal(reply);
  if (!text) return reply;  // fails where it is sent, as any reply that cannot be written
  const bool fits = text->size() <= protocol::kMaxFromApp;
  WipeString(*text);
  if (fits) return reply;
  // The reply being thrown away can hold a password, so its values are wiped before the error
  // takes its place.
  protocol::WipeValue(reply);
  return ErrorResponse(id, protocol::kInternal, message);
}

Value ListMatchesResult(std::string_view origin, const matching::Site& page, const std::vector<BrowserMatch>& matches,
                        std::size_t limit) {
  return FitReply(matches.size(), limit, [&](std::size_t count) {
    Value list = Value::Array();
    bool several = false;
    // Vault names are sent only when the listed items come from more than one vault. This is
    // worked out again for each count, so a list cut down to items of a single vault drops the
    // names too. Fewer items thus never need more room, as FitReply requires.
    for (std::size_t i = 1; i < count; ++i) several = several || matches[i].vaultID != matches[0].vaultID;
    for (std::size_t i = 0; i < count; ++i) {
      const BrowserMatch& m = matches[i];
      Value item = Value::Object();
      item.Set("entry_id", Value::String(m.entryID));
      item.Set("title", Value::String(m.title));
      item.Set("username", Value::String(m.user));
      item.Set("match", Value::String(std::string(matching::MatchKindText(m.kind))));
      item.Set("site", Value::String(m.site));
      if (several) item.Set("vault", Value::String(m.vault));
      list.Append(std::move(item));
    }
    Value result = Value::Object();
    result.Set("origin", Value::String(std::string(origin)));
    result.Set("host_ascii", Value::String(page.host));
    result.Set("host_unicode", Value::String(HostUnicode(page)));
    result.Set("matches", std::move(list));
    return result;
  });
}

}  // namespace browser

namespace {

constexpr std::string_view kFillingOff = "Browser filling is turned off in Elvarin Settings.";
// The limits: 30 requests in a sliding window of 60 seconds, and at most 25 logins listed for a
// page.
constexpr auto kRateWindow = std::chrono::seconds(60);
constexpr std::size_t kRateLimit = 30;
constexpr std::size_t kMaxMatches = 25;

}  // namespace

std::optional<BrowserActivity> Core::LastBrowser() {
  std::lock_guard lock(mu_);
  return in_.lastBrowser;
}

// Has its own mutex, so it can be called with mu_ held, as in HandleBrowser, or without it, as in
// AutofillFill. Code that holds fillMu_ must not go on to take mu_, or the two orders could
// deadlock.
bool Core::rateLimited() {
  std::lock_guard lock(fillMu_);
  const auto now = steady_();
  while (!fillTimes_.empty() && now - fillTimes_.front() > kRateWindow) fillTimes_.pop_front();
  // A refused request is not recorded, so asking again and again does not prolong the wait: the
  // next is let through once the oldest recorded one is more than 60 seconds old.
  if (fillTimes_.size() >= kRateLimit) return true;
  fillTimes_.push_back(now);
  return false;
}

// Finds the logins that fit a page across all open vaults, best first. The caller must hold mu_;
// without an open vault the list is empty. Titles and usernames are cut for display, so they must
// not be used as the values to fill.
std::vector<BrowserMatch> Core::matchesLocked(const matching::Site& page) {
  std::vector<BrowserMatch> out;
  if (!in_.vault) return out;
  const matching::PageMatcher matcher(page);
  bool anySameHost = false;
  for (auto& info : vault::Vaults(*in_.vault)) {
    for (const auto& e : info.data->entries) {
      auto best = matcher.Best(e.websites);
      if (!best) continue;
      BrowserMatch m;
      m.kind = best->kind;
      // An entry without a title is listed, and later sorted, under its primary site.
      m.title = browser::CutText(e.title.empty() ? primarySite(e.websites) : e.title);
      m.user = browser::CutText(e.username);
      m.entryID = e.id;
      m.site = std::move(best->host);
      m.vaultID = info.id;
      m.vault = info.name;
      m.sameHost = best->same_host;
      anySameHost = anySameHost || m.sameHost;
      out.push_back(std::move(m));
    }
  }
  // One login for the same host is enough to drop those that match less closely. This comes before
  // the cap, so the dropped ones do not take up places.
  if (anySameHost) std::erase_if(out, [](const BrowserMatch& m) { return !m.sameHost; });
  std::vector<std::string> keys(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys[i] = lower(out[i].title);
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes with the lowercased titles as keys, exact matches first. Being stable, it leaves
  // equal titles in vault and entry order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool ea = out[a].kind == matching::MatchKind::kExact, eb = out[b].kind == matching::MatchKind::kExact;
    if (ea != eb) return ea;
    return keys[a] < keys[b];
  });
  std::vector<BrowserMatch> sorted;
  sorted.reserve(std::min(order.size(), kMaxMatches));
  // The cap is applied after sorting, so it is the weakest matches, last by title, that are left
  // out.
  for (std::size_t i = 0; i < order.size() && i < kMaxMatches; ++i) sorted.push_back(std::move(out[order[i]]));
  return sorted;
}

// Answers one browser request. The checks run from general to specific: caller noted, status and
// open-app answered, then the setting, the lock state and the request itself. The lock on mu_ is
// held to the return, except for fill and copy, which let go of it early.
Value Core::HandleBrowser(const protocol::Caller& caller, const protocol::RequestMsg& msg,
                          clipboard::ClipboardSink& sink, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::string& id = msg.ID;
  const protocol::Request& req = msg.Request;
  std::unique_lock lock(mu_, std::defer_lock);
  if (deadline) {
    // A stalled core must not hold the browser for longer than the connection may last. The
    // wait is given as a time of the system clock: that wait is pthread_mutex_timedlock, which
    // every tool that checks locking knows (ThreadSanitizer does not follow the monotonic form).
    auto left = *deadline - std::chrono::steady_clock::now();
    // The remaining time is moved from the steady clock to the system clock and cast, as the two
    // may count in different units. If the deadline has already passed, the lock is tried without
    // waiting.
    if (!lock.try_lock_until(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(left))) {
      return ErrorResponse(id, protocol::kInternal);
    }
  } else {
    lock.lock();
  }

  auto& seen = in_.settings.extensions_seen;
  // Each browser name is noted once, on its first request of whatever type, even when that request
  // is then refused.
  if (std::find(seen.begin(), seen.end(), caller.Browser) == seen.end()) {
    seen.push_back(caller.Browser);
    (void)saveSettingsLocked();  // kept in memory; the next save writes it
  }

  const std::string state = lockStateLocked();
  // Status and open-app are answered before the setting and lock checks, so the browser can learn
  // that the app is locked or not set up instead of just getting an error.
  if (req.Type == RequestType::kStatus) {
    Value result = Value::Object();
    result.Set("app", Value::String("running"));
    result.Set("state", Value::String(state));
    result.Set("mode", Value::String(in_.settings.mode == Mode::kVault ? "vault" : "none"));
    result.Set("app_version", Value::String(version::AppVersion()));
    result.Set("save_login_prompt", Value::Bool(in_.settings.save_login_prompt));
    return OKResponse(id, std::move(result));
  }
  if (req.Type == RequestType::kOpenApp) {
    Value result = Value::Object();
    result.Set("launched", Value::Bool(true));
    return OKResponse(id, std::move(result));
  }
  if (!in_.settings.browser_integration) return ErrorResponse(id, protocol::kNotAllowed, kFillingOff);
  if (state == "setup") return ErrorResponse(id, protocol::kSetupRequired);
  if (state == "locked") return ErrorResponse(id, protocol::kLocked);

  switch (req.Type) {
    case RequestType::kGetFill:
    case RequestType::kCopy: {
      // Counts before the origin and entry are looked at, so requests that turn out to be
      // malformed or to match nothing use up the limit as well.
      if (rateLimited()) return ErrorResponse(id, protocol::kRateLimited);
      auto page = matching::ParsePageOrigin(req.Origin);
      if (!page) return ErrorResponse(id, protocol::kBadRequest);
      auto found = findCredLocked(vaultLocked(), req.EntryID);
      if (!found) return ErrorResponse(id, protocol::kEntryChanged);
      auto best = matching::BestMatchDetail(*page, found->cred.websites);
      // An exact match is served outright; a related one only when the request has AllowRelated
      // set.
      bool served = best && (best->kind == matching::MatchKind::kExact ||
                             (best->kind == matching::MatchKind::kRelated && req.AllowRelated));
      if (!served) return ErrorResponse(id, protocol::kNoMatch);
      const bool copy = req.Type == RequestType::kCopy;
      in_.lastBrowser = BrowserActivity{copy ? "copy" : "fill", found->cred.DisplayTitle(), browser::HostUnicode(*page),
                                        caller.Browser, FormatRFC3339(clockNow())};
      // What is needed after the unlock, this setting and the two values, is put into locals while
      // mu_ is still held.
      const std::uint32_t seconds = in_.settings.clipboard_clear_seconds;
      const std::string loginName = found->cred.LoginName();
      SecretString password(found->cred.password);
      found.reset();
      lock.unlock();  // nothing below touches the core; a slow clipboard must not hold it

      if (copy) {
        const bool isPassword = req.Field == protocol::kFieldPassword;
        // A field other than the password one copies the login name, and the reply names the field
        // that was really copied.
        Status st = sink.CopySecret(isPassword ? password.view() : std::string_view(loginName), seconds);
        if (!st) return ErrorResponse(id, protocol::kInternal);
        Value result = Value::Object();
        result.Set("copied", Value::String(std::string(isPassword ? protocol::kFieldPassword : protocol::kFieldUsername)));
        result.Set("clear_after_seconds", Value::Uint(seconds));
        return OKResponse(id, std::move(result));
      }
      Value result = Value::Object();
      result.Set("username", Value::String(loginName));
      result.Set("password", Value::String(std::string(password.view())));
      // The values cannot be cut: a reply the host would refuse becomes one that says why.
      return browser::WithinHostLimit(OKResponse(id, std::move(result)), id, browser::kFillTooLong);
    }
    case RequestType::kClassifyLogin:
    case RequestType::kSaveLogin: {
      // Shares the limit with fills and copies, and is counted even when the prompt is turned off
      // and the answer is just "off".
      if (rateLimited()) return ErrorResponse(id, protocol::kRateLimited);
      if (!in_.settings.save_login_prompt) {
        Value result = Value::Object();
        result.Set("action", Value::String("off"));
        return OKResponse(id, std::move(result));
      }
      // Runs with mu_ still held, as the lock is released only when this function returns.
      return handleSaveLoginLocked(caller, id, req);
    }
    case RequestType::kListMatches: {
      auto page = matching::ParsePageOrigin(req.Origin);
      if (!page) return ErrorResponse(id, protocol::kBadRequest);
      // Listing is not counted by the rate limit. Its size is bounded twice: by the cap on matches
      // and by the trimming to what the host accepts.
      return OKResponse(id, browser::ListMatchesResult(req.Origin, *page, matchesLocked(*page),
                                                       protocol::kMaxFromApp));
    }
    case RequestType::kListPasskeys:
    case RequestType::kCreatePasskey:
    case RequestType::kAssertPasskey:
      return handlePasskeyLocked(caller, id, req);
    default:
      return ErrorResponse(id, protocol::kBadRequest);
  }
}

}  // namespace elvarin::app
