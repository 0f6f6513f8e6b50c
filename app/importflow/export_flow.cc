// Another manager's export: inspect it (counts, what is left out and why, its groups and the
// vaults of the same name, logins that look like ones already in the vault), then commit it into
// one vault or one vault per group, leaving out duplicates on request.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <map>
#include <set>
#include <unordered_map>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "app/importflow/importflow.h"
#include "core/vault/vaults.h"

namespace elvarin::app {
namespace {

using importflow::PendingExport;

// A vault name as findVaultNamed compares it: trimmed, NFC, simple case folding.
std::string nameKey(std::string_view name) {
  std::string_view t = mapping::Trim(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  if (U_SUCCESS(ec)) {
    icu::UnicodeString n = nfc->normalize(u, ec);
    if (U_SUCCESS(ec)) u = n;
  }
  icu::UnicodeString folded;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    folded.append(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    i += U16_LENGTH(c);
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// The vaults of the open vault by name key: the first vault of each name, main vault first.
struct VaultsByName {
  struct Found {
    std::string id;
    std::string name;  // as shown
  };
  explicit VaultsByName(vault::Unlocked& v) {
    for (const auto& info : vault::Vaults(v)) byKey.try_emplace(nameKey(info.name), Found{info.id, info.name});
  }
  const Found* find(const std::string& key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &it->second;
  }
  void add(const std::string& key, Found f) { byKey.try_emplace(key, std::move(f)); }
  std::map<std::string, Found, std::less<>> byKey;  // ordered, as every lookup by group text
};

}  // namespace

Result<importflow::ExportInspectResult> Core::InspectExport(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(importflow::kUnlockFirstText));
  }
  ELV_ASSIGN(pmimport::ExportResult res, pmimport::ReadFile(path));

  importflow::ExportInspectResult out;
  out.file_name = fileName(path);
  out.folder = importflow::FolderOf(path);
  out.source = std::string(pmimport::Source(res.format));
  out.format = std::string(pmimport::Description(res.format));
  out.logins = res.Count(pmimport::kLogin);
  out.notes = res.Count(pmimport::kNote);
  out.with_totp = res.TOTPCount();
  out.skipped = res.Skipped();
  out.skip_reasons = res.SkipSentences();
  out.group_word = res.group_word;
  for (const auto& item : res.items) out.ungrouped += item.group.empty() ? 1 : 0;
  // What does not depend on the vault is worked out before the lock is taken again.
  std::vector<std::pair<pmimport::Group, std::string>> groups;
  for (auto& g : res.Groups()) {
    std::string key = nameKey(g.name);
    groups.emplace_back(std::move(g), std::move(key));
  }
  const std::vector<mapping::DupKey> keys = pmimport::ItemKeys(res.items);

  auto next = std::make_unique<PendingExport>(path, std::move(res));
  const pmimport::ExportResult& r = next->res;
  // The groups and the duplicates are matched against a copy of the open vault, without the
  // lock; the commit matches them again against the vault as it is then.
  std::optional<vault::Unlocked> copy;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (!in_.vault) return Fail(plain(importflow::kUnlockFirstText));
    copy = in_.vault->Clone();
    epoch = in_.vaultEpoch;
  }
  struct WipeCopy {
    std::optional<vault::Unlocked>& v;
    ~WipeCopy() { WipeVault(*v); }
  } wipeCopy{copy};
  {
    vault::Unlocked& v = *copy;
    VaultsByName names(v);
    for (auto& [g, key] : groups) {
      importflow::ExportGroupView view{std::move(g.name), g.count, "", ""};
      if (const auto* found = names.find(key)) {
        view.vault_id = found->id;
        view.vault = found->name;
      }
      out.groups.push_back(std::move(view));
    }
    auto vaults = vault::Vaults(v);
    const auto dups = pmimport::KnownLogins(vaults).Find(r.items, keys);
    out.duplicate_count = static_cast<std::int64_t>(dups.size());
    for (std::size_t i = 0; i < dups.size() && i < importflow::kMaxDuplicateViews; ++i) {
      const auto& item = r.items[static_cast<std::size_t>(dups[i].index)];
      out.duplicates.push_back({item.DisplayTitle(), primarySite(item.websites), item.LoginName(),
                                dups[i].existing_title, dups[i].vault_name, dups[i].same_password});
    }
  }
  std::unique_ptr<PendingImport> old;
  {
    std::lock_guard lock(mu_);
    // Locked meanwhile (or another vault put in place): nothing is kept.
    if (!in_.vault || in_.vaultEpoch != epoch) return Fail(plain(importflow::kUnlockFirstText));
    old = std::move(in_.pendingExport);
    in_.pendingExport = std::move(next);
  }
  return out;
}

Result<importflow::ExportCommitResult> Core::ImportExportCommit(const importflow::ExportCommitInput& input) {
  std::unique_ptr<PendingImport> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(in_.pendingExport);
  }
  auto* p = dynamic_cast<PendingExport*>(taken.get());
  if (!p) return Fail(plain(importflow::kNothingToImportExportText));
  const auto& items = p->res.items;

  importflow::ExportCommitResult out;
  out.file_name = fileName(p->path);
  out.folder = importflow::FolderOf(p->path);
  const std::string target = input.vault_id.empty() ? std::string(vault::kMainVaultID) : input.vault_id;

  // Made before the edit: the duplicate keys and the groups' name keys. The edit works on a copy
  // of the vault without the lock (and may run again when the vault changed meanwhile): it
  // matches them and makes the entries, each with a new id and now as its times.
  const std::string now = FormatRFC3339(clockNow());
  std::vector<mapping::DupKey> keys;
  if (input.skip_duplicates) keys = pmimport::ItemKeys(items);
  // Lookups by group text are ordered: the texts come from the export, and a hash table with the
  // standard library's fixed-seed string hash could be filled with texts that share one value.
  std::map<std::string, std::string, std::less<>> groupKeys;  // group text -> name key
  if (input.by_group) {
    for (const auto& item : items) {
      if (!item.group.empty() && !groupKeys.contains(item.group)) groupKeys.emplace(item.group, nameKey(item.group));
    }
  }
  auto st = withVaultPrepared([&](vault::Unlocked& v, Undo& undo) -> Status {
    if (!vault::Vault(v, target)) return Fail(plain(importflow::kVaultGoneText));
    std::vector<bool> leave(items.size(), false);
    // Each run starts its results afresh: a run on a vault that changed meanwhile is dropped.
    out.skipped_duplicates = 0;
    out.imported = 0;
    out.vaults.clear();
    if (input.skip_duplicates) {
      auto vaults = vault::Vaults(v);
      for (const auto& d : pmimport::KnownLogins(vaults).Find(items, keys)) {
        leave[static_cast<std::size_t>(d.index)] = true;
        ++out.skipped_duplicates;
      }
    }
    VaultsByName names(v);
    if (input.by_group) {
      // Refused before anything changes when it would make too many vaults.
      std::set<std::string, std::less<>> missing;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (leave[i] || items[i].group.empty()) continue;
        const std::string& key = groupKeys.at(items[i].group);
        if (!names.find(key)) missing.insert(key);
      }
      if (static_cast<std::int64_t>(missing.size()) > importflow::kMaxNewVaults) {
        return Fail(plain(importflow::TooManyGroupsText(p->res.group_word, static_cast<std::int64_t>(missing.size()))));
      }
    }

    // Everything below is taken back when the save fails: the entries added to each vault and
    // the vaults made.
    auto added = std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();  // vault id, size before
    const std::size_t othersBefore = v.others().size();
    undo = [added, othersBefore](vault::Unlocked& u) {
      for (const auto& [id, before] : *added) {
        auto info = vault::Vault(u, id);
        if (!info) continue;
        auto& list = info->data->entries;
        for (std::size_t i = before; i < list.size(); ++i) WipeEntry(list[i]);
        list.resize(std::min(before, list.size()));
      }
      while (u.others().size() > othersBefore) {
        WipeData(u.others().back().data);
        u.others().pop_back();
      }
    };

    // First where each item goes (making the vaults it needs), then the entries are moved in.
    std::vector<std::size_t> dest(items.size(), 0);
    std::vector<std::string> destIDs;
    std::unordered_map<std::string, std::size_t> destIndex;  // vault id -> index in destIDs
    std::map<std::string, std::size_t, std::less<>> byGroupText;
    auto destination = [&](const std::string& id, const std::string& shownName, bool made) {
      auto [it, fresh] = destIndex.try_emplace(id, destIDs.size());
      if (fresh) {
        destIDs.push_back(id);
        out.vaults.push_back({id, shownName, 0, made});
      }
      return it->second;
    };
    const std::string targetName = vault::Vault(v, target)->name;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (leave[i]) continue;
      const auto& item = items[i];
      if (!input.by_group || item.group.empty()) {
        dest[i] = destination(target, targetName, false);
        continue;
      }
      if (auto known = byGroupText.find(item.group); known != byGroupText.end()) {
        dest[i] = known->second;
        continue;
      }
      const std::string& key = groupKeys.at(item.group);
      std::size_t d;
      if (const auto* found = names.find(key)) {
        d = destination(found->id, found->name, false);
      } else if (auto made = vault::CreateVault(v, item.group)) {
        d = destination(*made, item.group, true);
        names.add(key, {*made, vault::Vault(v, *made)->name});
      } else {
        d = destination(target, targetName, false);
      }
      byGroupText.emplace(item.group, d);
      dest[i] = d;
    }

    std::vector<vault::Data*> data;
    for (const auto& id : destIDs) {
      vault::Data* d = vault::Vault(v, id)->data;
      added->emplace_back(id, d->entries.size());
      data.push_back(d);
    }
    std::vector<std::size_t> counts(destIDs.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!leave[i]) ++counts[dest[i]];
    }
    for (std::size_t d = 0; d < data.size(); ++d) data[d]->entries.reserve(data[d]->entries.size() + counts[d]);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (leave[i]) continue;
      data[dest[i]]->entries.push_back(mapping::ToVaultEntry(items[i], now));
      ++out.vaults[dest[i]].count;
      ++out.imported;
    }
    return Ok();
  });
  if (!st) {
    // Put back for another try (another vault, or not by group) while nothing else took its place.
    std::lock_guard lock(mu_);
    if (in_.vault && !in_.pendingExport) in_.pendingExport = std::move(taken);
    return Fail(std::move(st).error());
  }
  return out;
}

}  // namespace elvarin::app
