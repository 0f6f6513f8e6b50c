// Vault content as replication sees it, and the conversion between it and a snapshot of
// records. Both directions are deterministic: the same snapshot gives the same vaults, names
// and item order on every device.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/replica/state.h"

namespace elvarin::replica {

struct TrashView {
  replica::Entry Entry;
  std::string Deleted;
  std::optional<VaultRef> From;
  bool operator==(const TrashView&) const = default;
};

struct VaultView {
  std::string ID;
  std::string Name;
  std::string Key;  // standard base64 of the vault's key; empty for the main vault
  std::vector<replica::Entry> Entries;
  std::vector<TrashView> Trash;
  std::vector<replica::Passkey> Passkeys;
  std::optional<ShareRef> Share;
  bool operator==(const VaultView&) const = default;
};

struct Content {
  std::vector<VaultView> Vaults;  // the main vault "default" first
  std::map<std::string, std::string> Settings;
  std::optional<UnlockValue> Unlock;
  bool operator==(const Content&) const = default;
};

// The snapshot of the content; reads the state's vault bookkeeping and changes nothing.
Snapshot Extract(const State& state, const Content& content, Time now);
// The content of a snapshot.
Content Materialize(const Snapshot& snapshot);

}  // namespace elvarin::replica
