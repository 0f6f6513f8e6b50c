/*
 * Turns vault content into a flat set of records keyed by kind and id, and builds content back
 * from such records. Extract takes what the content itself lacks, namely a vault's order, key
 * generation and deletion, from the records in the state, so its result has to be stored there
 * before the next call can build on it. Materialize needs the snapshot alone: it settles which
 * vaults are live, gives them distinct names, then hands the items to their vaults or to the main
 * one.
 */
#include "core/replica/content.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "core/internal/strictjson/utf8.h"

namespace elvarin::replica {

namespace {

// Extract and Materialize recognise the main vault by this id; the literal "v/default" in Extract
// has to change along with it.
constexpr std::string_view kMain = "default";

// The Unicode lower-case mapping of every code point; bytes that are not UTF-8 stay as they are.
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = strictjson::UTF8SequenceLength(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    auto b = [&](std::size_t k) -> std::uint32_t { return static_cast<unsigned char>(s[k]); };
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C3 89 this gives 3, the next step makes it (3 << 6) | 9 = 0xC9, and the
    // lower-case form is 0xE9.
    std::uint32_t cp = n == 1 ? b(i) : b(i) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    strictjson::AppendUTF8(out, static_cast<std::uint32_t>(u_tolower(static_cast<UChar32>(cp))));
    // Advances by the length read, since the mapped code point may take a different number of
    // bytes.
    i += n;
  }
  return out;
}

}  // namespace

Snapshot Extract(const State& state, const Content& content, Time now) {
  Snapshot snap;
  for (const VaultView& view : content.Vaults) {
    std::string vkey = "v/" + view.ID;
    VaultValue vv;
    auto rec = state.records.find(vkey);
    if (rec != state.records.end() && rec->second.vault) {
      const VaultValue& kept = *rec->second.vault;
      vv.order = kept.order;
      vv.key_gen = kept.key_gen;
      // Counts up only when both keys are present and differ, so a view without a key does not
      // pass for a key change.
      if (!kept.key.empty() && !view.Key.empty() && kept.key != view.Key) vv.key_gen += 1;
    } else {
      // A vault without a record gets its place from the clock: 1000 ms gives 65536000. Vaults
      // first seen in one call share the number, and Materialize then orders them by id.
      vv.order = view.ID == kMain ? 0 : UnixMillis(now) * 65536;
      vv.key_gen = 0;
    }
    vv.name = view.Name;
    vv.key = view.Key;
    vv.share = view.Share;
    Value v;
    v.vault = std::move(vv);
    snap[vkey] = std::move(v);

    for (const Entry& e : view.Entries) {
      Value ev;
      ev.entry = EntryValue{view.ID, e, std::nullopt};
      snap["e/" + e.id] = std::move(ev);
    }
    for (const TrashView& t : view.Trash) {
      Value ev;
      // Live and trashed entries share the "e/" keys, so an id in both lists of a vault ends up as
      // the trashed one.
      ev.entry = EntryValue{view.ID, t.Entry, Trashed{t.Deleted, t.From}};
      snap["e/" + t.Entry.id] = std::move(ev);
    }
    for (const Passkey& p : view.Passkeys) {
      Value pv;
      pv.passkey = PasskeyValue{view.ID, p};
      snap["k/" + p.id] = std::move(pv);
    }
  }
  // Vaults that left the content are kept as deleted vaults (the first deletion time stays).
  for (const auto& [key, meta] : state.records) {
    // Has to run after the loop over the content, because the contains check is what spares the
    // vaults just written.
    if (Kind(key) != "v" || !meta.vault || key == "v/default" || snap.contains(key)) continue;
    Value v;
    v.vault = *meta.vault;
    if (v.vault->deleted.empty()) {
      v.vault->deleted = RFC3339(now);
      v.vault->key.clear();
    }
    snap[key] = std::move(v);
  }
  for (const auto& [name, text] : content.Settings) {
    Value s;
    s.setting = text;
    snap["s/" + name] = std::move(s);
  }
  if (content.Unlock) {
    Value u;
    u.unlock = *content.Unlock;
    snap["a/unlock"] = std::move(u);
  }
  return snap;
}

Content Materialize(const Snapshot& snapshot) {
  std::string main_name = "My Vault";
  std::map<std::string, const VaultValue*> deleted;
  std::vector<std::pair<std::string, const VaultValue*>> live;
  for (const auto& [key, value] : snapshot) {
    if (Kind(key) != "v" || !value.vault) continue;
    std::string id = key.substr(2);
    // Only the name is read from the main vault's record; a deletion mark on it has no effect.
    if (id == kMain) {
      if (!value.vault->name.empty()) main_name = value.vault->name;
    } else if (!value.vault->deleted.empty()) {
      deleted[id] = &*value.vault;
    } else {
      live.emplace_back(id, &*value.vault);
    }
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    if (a.second->order != b.second->order) return a.second->order < b.second->order;
    return a.first < b.first;
  });

  Content c;
  // Added first so that it sits at index 0, where the item loop puts whatever has no live vault.
  c.Vaults.push_back(VaultView{std::string(kMain), main_name, "", {}, {}, {}, std::nullopt});
  std::set<std::string> taken{lower(main_name)};
  std::map<std::string, std::size_t> position{{std::string(kMain), 0}};
  for (const auto& [id, vv] : live) {
    std::string base = vv->name.empty() ? "Vault" : vv->name;
    std::string name = base;
    // Compares lower-case forms but keeps the spelling: after "Work", a vault "work" becomes "work
    // (2)", and one more would try (2) and take (3).
    for (int n = 2; taken.contains(lower(name)); ++n) name = base + " (" + std::to_string(n) + ")";
    taken.insert(lower(name));
    position[id] = c.Vaults.size();
    c.Vaults.push_back(VaultView{id, name, vv->key, {}, {}, {}, vv->share});
  }
  auto deletedName = [&](const std::string& id) -> std::string {
    auto it = deleted.find(id);
    return it == deleted.end() ? std::string() : it->second->name;
  };

  for (const auto& [key, value] : snapshot) {
    std::string_view kind = Kind(key);
    if (kind == "k" && value.passkey) {
      Passkey p = value.passkey->passkey;
      auto pos = position.find(value.passkey->vault);
      if (pos != position.end()) {
        c.Vaults[pos->second].Passkeys.push_back(std::move(p));
      } else {
        // There is no trash list for passkeys, so this one joins the main vault's live list. An
        // origin it already carries is kept.
        if (!p.from) p.from = VaultRef{value.passkey->vault, deletedName(value.passkey->vault), false};
        c.Vaults[0].Passkeys.push_back(std::move(p));
      }
    } else if (kind == "s" && value.setting) {
      c.Settings[key.substr(2)] = *value.setting;
    } else if (kind == "a" && value.unlock) {
      c.Unlock = *value.unlock;
    } else if (kind == "e" && value.entry) {
      const EntryValue& ev = *value.entry;
      Entry e = ev.entry;
      auto pos = position.find(ev.vault);
      if (pos != position.end()) {
        if (ev.trashed)
          c.Vaults[pos->second].Trash.push_back(TrashView{std::move(e), ev.trashed->deleted, ev.trashed->from});
        else
          c.Vaults[pos->second].Entries.push_back(std::move(e));
        continue;
      }
      TrashView t;
      if (ev.trashed) {
        t.Deleted = ev.trashed->deleted;
        t.From = ev.trashed->from ? ev.trashed->from : std::optional<VaultRef>(VaultRef{ev.vault, deletedName(ev.vault), true});
      } else {
        auto d = deleted.find(ev.vault);
        // No clock is read: the vault's deletion time serves, or the entry's modified time if no
        // deleted vault has that id, so equal snapshots give equal dates.
        t.Deleted = d != deleted.end() ? d->second->deleted : e.modified;
        t.From = VaultRef{ev.vault, deletedName(ev.vault), false};
      }
      // Moved only now, as the date above may still be read from e.
      t.Entry = std::move(e);
      c.Vaults[0].Trash.push_back(std::move(t));
    }
  }

  for (VaultView& v : c.Vaults) {
    std::stable_sort(v.Entries.begin(), v.Entries.end(), [](const Entry& a, const Entry& b) {
      return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
    std::stable_sort(v.Trash.begin(), v.Trash.end(), [](const TrashView& a, const TrashView& b) {
      return a.Deleted != b.Deleted ? a.Deleted < b.Deleted : a.Entry.id < b.Entry.id;
    });
    std::stable_sort(v.Passkeys.begin(), v.Passkeys.end(), [](const Passkey& a, const Passkey& b) {
      return a.created != b.created ? a.created < b.created : a.id < b.id;
    });
  }
  return c;
}

}  // namespace elvarin::replica
