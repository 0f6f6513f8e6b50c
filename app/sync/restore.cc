// A backup restored on this computer while it syncs with others. The vault opened from the
// backup takes in what the vault it replaces holds, so that the next local step records only
// what the backup brings back: what was deleted since, and the backup's version of each login
// that changed since (as an older copy in the Trash). Nothing the other computers hold is
// recorded as deleted or overwritten.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "app/sync/share_child.h"
#include "app/sync/sync.h"
#include "core/fsutil/fsutil.h"
#include "core/replica/state.h"
#include "core/vault/vaults.h"

namespace elvarin::app::sync {

std::string RestoredElsewhereNotice(std::string_view device) {
  return "A backup was restored on “" + std::string(device) +
         "”. Nothing was lost: logins deleted since the backup are back, and where the backup held an older version "
         "of a login, it’s in the Trash as an “(older copy)”.";
}

namespace {

constexpr std::string_view kOlderCopy = " (older copy)";
// The mark of a restore whose backup could not take in the vault it replaced.
constexpr std::string_view kUnmerged = "unmerged";

bool sameLogin(const vault::Entry& a, const vault::Entry& b) {
  return a.title == b.title && a.username == b.username && a.password == b.password && a.notes == b.notes &&
         a.websites == b.websites;
}

vault::Data* dataOf(vault::Unlocked& v, std::string_view id) {
  if (id == "default") return &v.data();
  for (auto& o : v.others())
    if (o.id == id) return &o.data;
  return nullptr;
}

// Where a login of the merged vault lies.
struct At {
  vault::Data* data = nullptr;
  bool trashed = false;
};

}  // namespace

Status MergeRestored(vault::Unlocked& restored, vault::Unlocked& current, Time now) {
  const std::string deleted = replica::RFC3339(now);
  // Each restore of one backup derives the same ids for its older copies.
  const std::string copySource = "restore " + restored.data().saved;

  // The backup's items, by the vault that holds them; the vaults keep their names and keys.
  struct Held {
    std::string vault;
    vault::Data data;
  };
  std::vector<Held> backup;
  for (const auto& info : vault::Vaults(restored)) {
    Held h{info.id, {}};
    std::swap(h.data.entries, info.data->entries);
    std::swap(h.data.trash, info.data->trash);
    std::swap(h.data.passkeys, info.data->passkeys);
    backup.push_back(std::move(h));
  }

  // Every vault of the replaced one, with its name, key and items as they are.
  restored.data().name = current.data().name;
  for (const auto& info : vault::Vaults(current)) {
    vault::Data* into = dataOf(restored, info.id);
    if (info.id != "default") {
      auto key = current.VaultKey(info.id);
      if (!into) {
        if (!key) continue;
        vault::OtherVault o;
        o.id = info.id;
        o.key = std::move(*key);
        o.data.name = info.data->name;
        o.data.saved = info.data->saved;
        restored.others().push_back(std::move(o));
        into = &restored.others().back().data;
      } else {
        for (auto& o : restored.others()) {
          if (o.id != info.id) continue;
          o.data.name = info.data->name;
          if (!key || (o.key.span().size() == key->span().size() &&
                       std::equal(o.key.span().begin(), o.key.span().end(), key->span().begin())))
            continue;
          // The vault's key changed since the backup: the newer one stays.
          o.key = std::move(*key);
          o.wrapped.clear();
          o.wrap_nonce.clear();
        }
      }
    }
    into->entries = info.data->entries;
    into->trash = info.data->trash;
    into->passkeys = info.data->passkeys;
  }

  std::map<std::string, At> logins;
  std::set<std::string> passkeys;
  for (const auto& info : vault::Vaults(restored)) {
    for (const auto& e : info.data->entries) logins[e.id] = At{info.data, false};
    for (const auto& t : info.data->trash) logins[t.entry.id] = At{info.data, true};
    for (const auto& p : info.data->passkeys) passkeys.insert(p.id);
  }
  auto olderCopy = [&](vault::Data& into, const vault::Entry& e, const std::optional<vault::VaultRef>& from) {
    const std::string id = replica::CopyID("e/" + e.id, copySource, 0);
    if (logins.contains(id)) return;
    vault::TrashedEntry t;
    t.entry = e;
    t.entry.id = id;
    if (!t.entry.title.ends_with(kOlderCopy)) t.entry.title += kOlderCopy;
    t.deleted = deleted;
    t.from = from;
    into.trash.push_back(std::move(t));
    logins[id] = At{&into, true};
  };
  auto trashedAt = [](vault::Data& d, const std::string& id) {
    return std::find_if(d.trash.begin(), d.trash.end(), [&](const auto& t) { return t.entry.id == id; });
  };
  auto liveAt = [](vault::Data& d, const std::string& id) {
    return std::find_if(d.entries.begin(), d.entries.end(), [&](const auto& e) { return e.id == id; });
  };

  for (auto& held : backup) {
    vault::Data& into = *dataOf(restored, held.vault);
    for (auto& e : held.data.entries) {
      auto at = logins.find(e.id);
      if (at == logins.end()) {
        // Deleted since the backup: it comes back.
        logins[e.id] = At{&into, false};
        into.entries.push_back(std::move(e));
        continue;
      }
      vault::Data& there = *at->second.data;
      if (!at->second.trashed) {
        if (!sameLogin(*liveAt(there, e.id), e)) olderCopy(into, e, std::nullopt);
        continue;
      }
      auto t = trashedAt(there, e.id);
      if (sameLogin(t->entry, e)) {
        // Moved to the Trash since the backup, unchanged: it comes back where the backup had it.
        there.trash.erase(t);
        at->second = At{&into, false};
        into.entries.push_back(std::move(e));
      } else {
        olderCopy(into, e, std::nullopt);
      }
    }
    for (auto& t : held.data.trash) {
      auto at = logins.find(t.entry.id);
      if (at == logins.end()) {
        logins[t.entry.id] = At{&into, true};
        into.trash.push_back(std::move(t));
        continue;
      }
      vault::Data& there = *at->second.data;
      const vault::Entry& newer =
          at->second.trashed ? trashedAt(there, t.entry.id)->entry : *liveAt(there, t.entry.id);
      if (!sameLogin(newer, t.entry)) olderCopy(into, t.entry, t.from);
    }
    for (auto& p : held.data.passkeys) {
      if (!passkeys.insert(p.id).second) continue;
      into.passkeys.push_back(std::move(p));
    }
  }
  for (auto& held : backup) {
    for (auto& e : held.data.entries) WipeString(e.password);
    for (auto& t : held.data.trash) WipeString(t.entry.password);
    for (auto& p : held.data.passkeys) WipeString(p.private_key);
  }
  return Ok();
}

bool GuardRestored(replica::State& state, replica::Snapshot& snap, Time now, const std::string& at) {
  bool rewrite = false;
  const std::string source = "restore " + at;
  std::vector<std::string> drop;
  for (const auto& [key, meta] : state.records) {
    const std::string_view kind = replica::Kind(key);
    auto it = snap.find(key);
    const bool same = it != snap.end() && replica::Hash(it->second) == meta.h;
    if (kind == "v") {
      // A vault made, renamed or given a new key since the backup stays as it is; one deleted
      // since comes back.
      if (same || key == "v/default" || !meta.vault || (!meta.vault->deleted.empty() && it != snap.end() &&
                                                         it->second.vault && it->second.vault->deleted.empty()))
        continue;
      replica::Value kept;
      kept.vault = *meta.vault;
      snap.insert_or_assign(key, std::move(kept));
      rewrite = true;
      continue;
    }
    // A login or passkey deleted since the backup comes back; one this computer no longer has the
    // newest version of is left to the others, which hold it, instead of being recorded as
    // deleted or as changed back.
    if ((kind != "e" && kind != "k") || same || meta.h == replica::TombstoneHash()) continue;
    if (it != snap.end()) {
      if (it->second.entry) {
        const std::string id = replica::CopyID(key, source, 0);
        const std::string copyKey = "e/" + id;
        if (!state.records.contains(copyKey) && !snap.contains(copyKey)) {
          replica::Value copy = it->second;
          replica::EntryValue& e = *copy.entry;
          e.entry.id = id;
          if (!e.entry.title.ends_with(kOlderCopy)) e.entry.title += kOlderCopy;
          std::optional<replica::VaultRef> from = e.trashed ? e.trashed->from : std::nullopt;
          e.trashed = replica::Trashed{replica::RFC3339(now), std::move(from)};
          snap.emplace(copyKey, std::move(copy));
        }
      }
      replica::Snapshot one;
      one.insert(snap.extract(it));
      WipeSnapshot(one);
      rewrite = true;
    }
    drop.push_back(key);
  }
  for (const auto& key : drop) state.records.erase(key);
  return rewrite;
}

}  // namespace elvarin::app::sync

namespace elvarin::app::sync {

bool Sync::keepsOthersLocked() {
  {
    Lock l(mu_);
    if (cfg_.enabled && !cfg_.removed && id_) return true;
  }
  return !shares_->SharedVaults().empty();
}

Result<bool> Sync::restoringLocked(vault::Unlocked& restored, vault::Unlocked* current) {
  if (!keepsOthersLocked()) return false;
  // Said before the vault file is replaced: a computer stopped in between tells the others of a
  // restore that may not have happened, never the other way round.
  const std::string at = replica::RFC3339(Now());
  const bool merged = current && restored.Protected() && restored.AccountID() == current->AccountID();
  markRestoredLocked(at, !merged);
  shares_->RestoredLocked(at, !merged);
  if (merged) ELV_TRY(MergeRestored(restored, *current, Now()));
  if (writePoint_) ELV_TRY(writePoint_("restore", false));
  return merged;
}

void Sync::restoredLocked(bool done) {
  if (done) {
    if (writePoint_) (void)writePoint_("restore", true);
    return;
  }
  // Nothing was restored.
  markRestoredLocked("", false);
  shares_->RestoredLocked("", false);
}

void Sync::markRestoredLocked(const std::string& at, bool unmerged) {
  Lock l(mu_);
  std::error_code ec;
  if (at.empty()) {
    if (restoredAt_.empty()) return;
    restoredAt_.clear();
    restoredUnmerged_ = false;
    std::filesystem::remove(files_.Path("restored"), ec);
    return;
  }
  restoredAt_ = at;
  restoredUnmerged_ = unmerged;
  (void)fsutil::AtomicWritePrivate(files_.Path("restored"), unmerged ? at + " " + std::string(kUnmerged) : at);
}

void Sync::loadRestoredMark() {
  auto text = ReadWhole(files_.Path("restored"));
  if (!text || text->empty() || text->size() > 64) return;
  std::string at = *text;
  if (at.ends_with(" " + std::string(kUnmerged))) {
    at.resize(at.size() - kUnmerged.size() - 1);
    restoredUnmerged_ = true;
  }
  restoredAt_ = at;
}

void Sync::restoredMarkWritten() {
  Lock l(mu_);
  if (restoredWritten_.empty()) return;
  if (restoredWritten_ == restoredAt_) {
    restoredAt_.clear();
    restoredUnmerged_ = false;
    std::error_code ec;
    std::filesystem::remove(files_.Path("restored"), ec);
  }
  restoredWritten_.clear();
}

}  // namespace elvarin::app::sync

namespace elvarin::app::sync {

void Shares::RestoredLocked(const std::string& at, bool unmerged) {
  for (auto& c : shareList()) c->engine().markRestoredLocked(at, unmerged);
}

}  // namespace elvarin::app::sync
