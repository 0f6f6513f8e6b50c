// The JSON forms of the records the bridge answers: keys in the order of their records, every
// list an array, a key marked "left out when empty" left out.
#pragma once

#include "app/core.h"
#include "app/hostreg/hostreg.h"
#include "core/backup/folders.h"
#include "core/internal/strictjson/writer.h"
#include "core/masterpw/masterpw.h"

namespace elvarin::bridge {

using strictjson::Writer;

void Put(Writer& w, const app::UnlockResult& r);
void Put(Writer& w, const app::LockInfo& r);
void Put(Writer& w, const masterpw::Strength& r);
void Put(Writer& w, const app::BiometricInfo& r);
void Put(Writer& w, const app::EntrySummary& r);
void Put(Writer& w, const app::TrashSummary& r);
void Put(Writer& w, const app::EntryDetail& r);
void Put(Writer& w, const app::RestoredVault& r);
void Put(Writer& w, const qr::Code& r);
// An Emergency Kit; with seconds, the kit for setting up another computer.
void Put(Writer& w, const app::EmergencyKit& r, std::optional<std::int64_t> seconds = std::nullopt);
void Put(Writer& w, const app::ProtectResult& r);
void Put(Writer& w, const app::SecretKeyInfo& r);
void Put(Writer& w, const app::BackupView& r);
void Put(Writer& w, const backup::FolderSuggestion& r);
void Put(Writer& w, const app::BackupFileInfo& r);
void Put(Writer& w, const app::RestorePreview& r);
void Put(Writer& w, const app::RestoreResult& r);
void Put(Writer& w, const app::SyncView& r);
void Put(Writer& w, const app::PairView& r);
void Put(Writer& w, const app::JoinView& r);
void Put(Writer& w, const app::SharingView& r);
void Put(Writer& w, const app::ShareView& r);
void Put(Writer& w, const app::InviteView& r);
void Put(Writer& w, const app::UpdateStatus& r);
void Put(Writer& w, const app::BrowserActivity& r);
void Put(Writer& w, const app::VaultView& r);
void Put(Writer& w, const app::StateView& r);

// About how many bytes a login summary takes as JSON: room for a long list is made once, not by
// doubling the buffer (and wiping each old one) a dozen times on the way.
std::size_t JSONSizeHint(const app::EntrySummary& r);

template <class T>
void PutList(Writer& w, const std::vector<T>& items) {
  if constexpr (requires(const T& t) { JSONSizeHint(t); }) {
    std::size_t total = 2;
    for (const auto& i : items) total += JSONSizeHint(i);
    w.Reserve(total);
  }
  w.BeginArray();
  for (const auto& i : items) Put(w, i);
  w.EndArray();
}

}  // namespace elvarin::bridge
