// Saving logins that the browser saw being submitted: classifying the username and password
// against the logins saved for the page, writing a changed password into the saved login, adding
// a new login to the main vault, and the short save path the browser side shares.
#include <unicode/uchar.h>

#include <algorithm>

#include "app/browser/dispatcher.h"
#include "app/browser/save_login.h"
#include "app/core.h"
#include "app/entries.h"
#include "app/helpers.h"
#include "core/mapping/credential.h"
#include "core/protocol/protocol.h"
#include "core/vault/text.h"
#include "core/vault/vaults.h"

namespace elvarin::app {

using protocol::ErrorResponse;
using protocol::OKResponse;
using strictjson::Value;

namespace browser {

namespace {

// Simple case folding, code point by code point.
std::u32string folded(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    i += vault::text::DecodeRune(text, i, c);
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

}  // namespace

// Both names are trimmed first, so two blank names count as the same. The plain comparison settles
// the common case before any folding. Folding maps one code point to one, so "STRASSE" equals
// "strasse" but "Straße" does not.
bool SameUsername(std::string_view a, std::string_view b) {
  a = vault::text::TrimSpace(a);
  b = vault::text::TrimSpace(b);
  if (a == b) return true;
  return folded(a) == folded(b);
}

std::vector<ExactHit> ExactLoginHits(vault::Unlocked& v, const matching::Site& page) {
  std::vector<ExactHit> hits;
  const matching::PageMatcher matcher(page);
  for (auto& info : vault::Vaults(v)) {
    for (const auto& e : info.data->entries) {
      auto best = matcher.Best(e.websites);
      if (!best || best->kind != matching::MatchKind::kExact) continue;
      // The trimmed title serves only to test for blankness; a title that isn't blank is kept as
      // stored.
      std::string_view title = vault::text::TrimSpace(e.title);
      hits.push_back(ExactHit{&e, title.empty() ? primarySite(e.websites) : e.title, best->same_host});
    }
  }
  if (std::any_of(hits.begin(), hits.end(), [](const ExactHit& h) { return h.sameHost; })) {
    std::erase_if(hits, [](const ExactHit& h) { return !h.sameHost; });
  }
  // The sort moves indices rather than hits, so keys[i] keeps belonging to hits[i] while comparing
  // and each title is lower-cased just once. The id settles equal titles, which keeps the choice
  // made by ClassifyHits repeatable.
  std::vector<std::string> keys(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) keys[i] = lower(hits[i].title);
  std::vector<std::size_t> order(hits.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return hits[a].entry->id < hits[b].entry->id;
  });
  std::vector<ExactHit> sorted;
  sorted.reserve(hits.size());
  for (std::size_t i : order) sorted.push_back(std::move(hits[i]));
  return sorted;
}

// The order of hits matters: the first one with this username becomes the update target, yet the
// loop goes on, since a later one may already hold the password. With alpha/pw-a before Zeta/pw-z,
// submitting pw-z remembers alpha and then returns "identical" at Zeta.
Classification ClassifyHits(const std::vector<ExactHit>& hits, std::string_view username, std::string_view password) {
  std::string remembered;
  for (const auto& h : hits) {
    if (!SameUsername(h.entry->username, username)) continue;
    if (h.entry->password == password) return {"identical", ""};
    if (remembered.empty()) remembered = h.entry->id;
  }
  if (!remembered.empty()) return {"update", remembered};
  return {"save", ""};
}

std::string LoginWebsite(const matching::Site& page) {
  const bool bracketed = page.is_ip && page.host.find(':') != std::string::npos;
  std::string host = bracketed ? "[" + page.host + "]" : HostUnicode(page);
  if (page.scheme != "http" && page.port == -1 && !bracketed) return host;
  std::string out = page.scheme + "://" + host;
  if (page.port != -1) out += ":" + std::to_string(page.port);
  return out;
}

}  // namespace browser

namespace {

Value actionResult(std::string_view action, const std::string& entryID = {}) {
  Value result = Value::Object();
  result.Set("action", Value::String(std::string(action)));
  if (!entryID.empty()) result.Set("entry_id", Value::String(entryID));
  return result;
}

// The login as it was before its password changes, put into the Trash of its own vault under a
// new id, so that the old password can still be had back (restored like any trashed login)
// until the Trash lets it go.
Status keepOldPassword(vault::Data& holder, const vault::Entry& e, const std::string& now) {
  // The id is made before anything is added, so a failure here leaves the Trash as it was.
  ELV_ASSIGN(std::string id, vault::NewID());
  vault::TrashedEntry kept{e, now, std::nullopt};
  kept.entry.id = std::move(id);
  holder.trash.push_back(std::move(kept));
  return Ok();
}

}  // namespace

// Sync is told of the edit only after the file has been written; a failed save returns before
// that.
Status Core::persistLocked() {
  if (!in_.vault) return Fail(Error(std::string(kLockedText)));
  ELV_TRY(store_.Save(*in_.vault));
  if (sync_) sync_->noteEditLocked();
  return Ok();
}

Value Core::handleSaveLoginLocked(const protocol::Caller& caller, const std::string& id, const protocol::Request& req) {
  if (!in_.vault) return ErrorResponse(id, protocol::kLocked);
  auto page = matching::ParsePageOrigin(req.Origin);
  if (!page) return ErrorResponse(id, protocol::kBadRequest);
  vault::Unlocked& v = *in_.vault;
  const std::string_view password = req.Password.view();
  // The hits point into the vault, but the classification holds copies of the strings, so the id
  // stays usable after the entries change below.
  auto [action, entryID] = browser::ClassifyHits(browser::ExactLoginHits(v, *page), req.Username, password);

  // A classify request ends here, before anything is changed. For a save request, "identical"
  // needs no write, and "update" needs the request's Update flag before a stored password is
  // replaced.
  if (req.Type == protocol::RequestType::kClassifyLogin) return OKResponse(id, actionResult(action, entryID));
  if (action == "identical") return OKResponse(id, actionResult("identical"));
  if (action == "update" && !req.Update) return OKResponse(id, actionResult("needs_update", entryID));

  const std::string now = FormatRFC3339(clockNow());
  const std::string site = browser::HostUnicode(*page);
  // Called only after a successful persist, so a failed save leaves the last browser activity
  // alone. The title is looked up in the vault again and falls back to the page's host when blank
  // or not found.
  auto noteSaved = [&](const std::string& savedID, std::string_view what) {
    std::string title;
    if (auto found = findCredLocked(&v, savedID)) title = std::string(vault::text::TrimSpace(found->cred.DisplayTitle()));
    if (title.empty()) title = site;
    in_.lastBrowser = BrowserActivity{std::string(what), std::move(title), site, caller.Browser, now};
  };

  if (action == "update") {
    // Written only into a login that still has this username and still fits the page exactly.
    vault::Place at = vault::FindEntry(v, entryID);
    bool write = false;
    if (at.found()) {
      const vault::Entry& e = at.vault.data->entries[static_cast<std::size_t>(at.index)];
      auto best = matching::BestMatchDetail(*page, e.websites);
      write = browser::SameUsername(e.username, req.Username) && best && best->kind == matching::MatchKind::kExact;
    }
    // When the check fails, control falls through and the login is added as a new one instead.
    if (write) {
      vault::Entry& e = at.vault.data->entries[static_cast<std::size_t>(at.index)];
      // The copy for the Trash has to come before the wipe below, which destroys the old password
      // in the entry.
      if (!keepOldPassword(*at.vault.data, e, now)) return ErrorResponse(id, protocol::kInternal);
      WipeString(e.password);
      e.password = std::string(password);
      e.modified = now;
      ++in_.generation;
      if (!persistLocked()) return ErrorResponse(id, protocol::kInternal);
      noteSaved(entryID, "update");
      return OKResponse(id, actionResult("updated", entryID));
    }
  }

  auto main = vault::Vault(v, vault::kMainVaultID);
  if (!main) return ErrorResponse(id, protocol::kInternal);
  vault::Entry e;
  e.id = mapping::NewUUID();
  e.title = site;
  e.websites = {browser::LoginWebsite(*page)};
  e.username = std::string(vault::text::TrimSpace(req.Username));
  e.password = std::string(password);
  e.created = now;
  e.modified = now;
  // Copied out because the entry, id included, is moved into the vault on the next line.
  const std::string newID = e.id;
  main->data->entries.push_back(std::move(e));
  ++in_.generation;
  // A failed write doesn't take the entry back out of memory; sending the same login again is then
  // classified as "identical".
  if (!persistLocked()) return ErrorResponse(id, protocol::kInternal);
  noteSaved(newID, "save");
  return OKResponse(id, actionResult("created", newID));
}

}  // namespace elvarin::app
