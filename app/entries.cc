// The read views of the open vault: entry list with search, trash list, detail, single fields.
#include <algorithm>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "core/vault/vaults.h"
#include "app/entries.h"
#include "app/helpers.h"
#include "core/matching/match.h"
#include "core/matching/web_url.h"
#include "core/vault/text.h"

namespace elvarin::app {
namespace {

// Shared by the calls that fetch a single value. Those that skip the locked check also give this
// sentence when there is no open vault, because findCredLocked finds nothing in a null one.
constexpr std::string_view kNotAvailable = "That login is no longer available.";

// Whether the lowered needle occurs in the text lowered; buf is scratch space.
bool contains(std::string_view text, const std::string& needle, std::string& buf) {
  // Only the text is lowered here, so the caller must pass a needle that is already in lower case.
  lowerInto(text, buf);
  return buf.find(needle) != std::string::npos;
}

template <class Row>
void sortByTitle(std::vector<Row>& rows) {
  // Lower-cased once per row; the same order as lowering both titles on each comparison. The
  // keys share one buffer: a long list costs one allocation for them, not one per row.
  std::string arena, key;
  // Holds offset and length instead of views, because the arena can move while it grows. "Beta"
  // and "Al" give {0, 4} and {4, 2}.
  std::vector<std::pair<std::size_t, std::size_t>> spans(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    lowerInto(rows[i].title, key);
    spans[i] = {arena.size(), key.size()};
    arena += key;
  }
  auto keyOf = [&](std::uint32_t i) { return std::string_view(arena).substr(spans[i].first, spans[i].second); };
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Being stable, the sort leaves rows with equal lowered titles in the order they were collected.
  // Afterwards order[k] is the old index of the row that belongs at k.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
  // Rows moved into their places along the permutation's cycles, without a second list.
  std::vector<bool> placed(rows.size());
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    // Lifting out one row frees a place for the next. For titles c, a, b the order is 1, 2, 0: c
    // is held, a moves to 0, b to 1, and c goes into 2, where the cycle closes.
    Row held = std::move(rows[start]);
    std::size_t at = start;
    while (order[at] != start) {
      rows[at] = std::move(rows[order[at]]);
      placed[at] = true;
      at = order[at];
    }
    rows[at] = std::move(held);
    placed[at] = true;
  }
}

}  // namespace

// Takes the first name that is not empty, from the user's display name down to the rp_id.
std::string passkeyTitle(const vault::Passkey& p) {
  for (const std::string* s : {&p.user_display_name, &p.user_name, &p.rp_name, &p.rp_id}) {
    if (!s->empty()) return *s;
  }
  return "";
}

std::optional<std::string> webURL(std::string_view text) {
  if (!matching::ParseEntryWebsite(text)) return std::nullopt;
  std::string address(vault::text::TrimSpace(text));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  auto parsed = matching::parseWebURL(address);
  if (!parsed) return std::nullopt;
  std::string scheme = lower(parsed->scheme);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  return address;
}

// Looks at logins only, not passkeys, and returns the first match in vault order. The fields are
// copies, but data still points into the vault, so the caller must hold the lock while using it.
std::optional<FoundCred> findCredLocked(vault::Unlocked* v, const std::string& id) {
  if (v == nullptr) return std::nullopt;
  for (auto& info : vault::Vaults(*v)) {
    for (auto& e : info.data->entries) {
      if (e.id != id) continue;
      FoundCred f;
      f.cred.id = e.id;
      f.cred.title = e.title;
      f.cred.websites = e.websites;
      f.cred.username = e.username;
      f.cred.password = e.password;
      f.cred.notes = e.notes;
      f.vault_id = info.id;
      f.vault_name = info.name;
      f.data = info.data;
      return f;
    }
  }
  return std::nullopt;
}

// Wipes the password and notes of this copy when it goes out of scope; the vault's own entry is
// not touched.
FoundCred::~FoundCred() {
  WipeString(cred.password);
  WipeString(cred.notes);
}

// An empty vaultID means all vaults, and a query that is blank after trimming matches everything.
// Passkeys are listed along with logins.
Result<std::vector<EntrySummary>> Core::ListEntriesIn(const std::string& query, const std::string& vaultID) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  const std::string needle = lower(vault::text::TrimSpace(query));
  std::vector<EntrySummary> rows;
  std::string buf, joined;
  if (needle.empty()) {
    std::size_t all = 0;
    // Counts all vaults even when one is asked for, so this is an upper bound. A search does not
    // reserve, as its number of hits is not known.
    for (auto& info : vault::Vaults(*in_.vault)) all += info.data->entries.size() + info.data->passkeys.size();
    rows.reserve(all);
  }
  for (auto& info : vault::Vaults(*in_.vault)) {
    if (!vaultID.empty() && info.id != vaultID) continue;
    for (const auto& e : info.data->entries) {
      bool match = needle.empty();
      if (!match) {
        // The password is not among the searched fields, so a search cannot reveal that it
        // contains the query.
        match = contains(e.title, needle, buf) || contains(e.username, needle, buf) ||
                contains(e.notes, needle, buf);
      }
      // Joined only when the other fields did not match. The space keeps neighbours apart, so
      // "a.com" and "b.com" do not match "comb".
      if (!match && !e.websites.empty()) {
        joined.clear();
        for (std::size_t i = 0; i < e.websites.size(); ++i) {
          if (i > 0) joined.push_back(' ');
          joined += e.websites[i];
        }
        match = contains(joined, needle, buf);
      }
      if (!match) continue;
      EntrySummary row;
      row.id = e.id;
      row.site = primarySite(e.websites);
      // Filled in before sorting, so a login without a title is sorted by the site shown for it.
      row.title = e.title.empty() ? row.site : e.title;
      row.username = e.username;
      row.has_password = !e.password.empty();
      row.vault_id = info.id;
      row.vault = info.name;
      rows.push_back(std::move(row));
    }
    for (const auto& p : info.data->passkeys) {
      std::string title = passkeyTitle(p);
      bool match = needle.empty() || contains(title, needle, buf) || contains(p.user_name, needle, buf) ||
                   contains(p.user_display_name, needle, buf) || contains(p.rp_id, needle, buf) ||
                   contains(p.rp_name, needle, buf);
      if (!match) continue;
      EntrySummary row;
      row.id = p.id;
      row.title = std::move(title);
      row.site = p.rp_id;
      row.username = p.user_name;
      row.vault_id = info.id;
      row.vault = info.name;
      row.kind = "passkey";
      rows.push_back(std::move(row));
    }
  }
  sortByTitle(rows);
  return rows;
}

Result<std::vector<TrashSummary>> Core::ListTrash() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  vault::Unlocked& v = *in_.vault;
  // Expired logins go before the rows are built, so none of them is listed. The generation rises
  // even if the save fails, because memory has changed by then.
  if (purgeTrash(v, clockNow())) {
    ++in_.generation;
    (void)store_.Save(v);  // a failed save is written by the next one
  }
  std::vector<TrashSummary> rows;
  auto vaults = vault::Vaults(v);
  for (auto& info : vaults) {
    for (const auto& t : info.data->trash) {
      const vault::Entry& e = t.entry;
      TrashSummary row;
      row.id = e.id;
      row.username = e.username;
      row.has_password = !e.password.empty();
      row.websites = e.websites;
      row.deleted = t.deleted;
      row.site = primarySite(e.websites);
      row.title = e.title.empty() ? row.site : e.title;
      // Stays unset when the deletion time cannot be parsed, the same case in which a login does
      // not expire.
      if (auto when = ParseRFC3339(t.deleted)) row.purge_at = FormatRFC3339(*when + kTrashLife);
      if (t.from) {
        row.from_vault = t.from->name;
        // Where the original vault no longer exists, its id is passed on only if in_trash is not
        // set. A login with no recorded origin is shown under the vault that holds it.
        row.from_deleted_vault = !vault::Vault(v, t.from->id).has_value();
        if (row.from_deleted_vault && !t.from->in_trash) row.deleted_vault_id = t.from->id;
      } else {
        row.from_vault = info.name;
      }
      row.restore_to = vault::RestoreTarget(v, info, t).name;
      rows.push_back(std::move(row));
    }
  }
  sortByTitle(rows);
  return rows;
}

Result<EntryDetail> Core::GetEntry(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  // Passkeys are looked up first, so the login search below runs only for ids that no passkey has.
  if (auto pk = vault::FindPasskey(*in_.vault, id); pk.found()) {
    const vault::Passkey& p = pk.vault.data->passkeys[static_cast<std::size_t>(pk.index)];
    EntryDetail d;
    d.id = p.id;
    d.title = passkeyTitle(p);
    d.vault_id = pk.vault.id;
    d.vault = pk.vault.name;
    d.websites = {p.rp_id};
    d.web_hosts = {p.rp_id};
    d.openable = {true};
    d.username = p.user_name;
    d.kind = "passkey";
    d.rp_id = p.rp_id;
    d.rp_name = p.rp_name;
    d.created = p.created;
    d.modified = p.modified;
    return d;
  }
  auto found = findCredLocked(vaultLocked(), id);
  if (!found) return Fail(plain("That login no longer exists."));
  EntryDetail d;
  d.id = found->cred.id;
  d.title = found->cred.DisplayTitle();
  d.vault_id = found->vault_id;
  d.vault = found->vault_name;
  d.websites = found->cred.websites;
  for (const auto& w : d.websites) {
    if (auto site = matching::ParseEntryWebsite(w)) d.web_hosts.push_back(matching::ToUnicode(site->host));
    // Gets one value per website, so its indexes match d.websites. A host is added above only for
    // text that parses.
    d.openable.push_back(webURL(w).has_value());
  }
  d.username = found->cred.username;
  d.notes = found->cred.notes;
  // Tells only whether there is a password; the value itself is fetched separately through
  // SecretField.
  d.has_password = !found->cred.password.empty();
  return d;
}

Result<SecretString> Core::SecretField(const std::string& id, const std::string& field) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  auto found = findCredLocked(vaultLocked(), id);
  if (!found) return Fail(plain(kNotAvailable));
  // Returns a copy of its own, since found wipes its password when this method ends.
  if (field == "password") return found->cred.password;
  if (field == "username") return found->cred.LoginName();
  return Fail(plain("Unknown field."));
}

Result<std::string> Core::FirstURL(const std::string& id) {
  std::lock_guard lock(mu_);
  auto found = findCredLocked(vaultLocked(), id);
  if (!found) return Fail(plain(kNotAvailable));
  // Skips websites that webURL refuses, so the result may come from a later one than the first
  // saved.
  for (const auto& w : found->cred.websites) {
    if (auto url = webURL(w)) return *url;
  }
  return Fail(plain("This login doesn't have a web address."));
}

Result<std::string> Core::WebsiteURL(const std::string& id, std::int64_t index) {
  std::lock_guard lock(mu_);
  auto found = findCredLocked(vaultLocked(), id);
  if (!found) return Fail(plain(kNotAvailable));
  const auto& ws = found->cred.websites;
  // The sign is checked before the cast to unsigned. An index out of range and text that is no web
  // address end in the same error.
  if (index >= 0 && static_cast<std::uint64_t>(index) < ws.size()) {
    if (auto url = webURL(ws[static_cast<std::size_t>(index)])) return *url;
  }
  return Fail(plain("That isn't a web address Elvarin can open."));
}

Result<std::string> Core::Website(const std::string& id, std::int64_t index) {
  std::lock_guard lock(mu_);
  auto found = findCredLocked(vaultLocked(), id);
  if (!found) return Fail(plain(kNotAvailable));
  const auto& ws = found->cred.websites;
  if (index < 0 || static_cast<std::uint64_t>(index) >= ws.size()) {
    return Fail(plain("That website is no longer saved."));
  }
  const std::string& w = ws[static_cast<std::size_t>(index)];
  // Falls back to the trimmed text as saved, so unlike WebsiteURL this also succeeds for websites
  // that cannot be opened.
  if (auto url = webURL(w)) return *url;
  return std::string(vault::text::TrimSpace(w));
}

}  // namespace elvarin::app
