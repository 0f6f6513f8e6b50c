// The state document, and the page's device-sync and sharing operations, which the core hands
// to its sync engine and sharing service.
#include <filesystem>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/qr/qr.h"
#include "core/syncwire/invite.h"
#include "core/syncwire/pairing.h"
#include "core/vault/text.h"
#include "core/vault/vaults.h"
#include "core/version/version.h"

namespace elvarin::app {
namespace {

constexpr std::string_view kInviteInPairing =
    "That’s an invite to a shared vault. To accept it, open Settings › Sharing and choose “Accept an invite”.";
constexpr std::string_view kKitInPairing =
    "That’s the QR code from an Emergency Kit. On your other device, open Settings › Sync › “Set up another "
    "computer or phone” and scan the code it shows.";
constexpr std::string_view kPairingInInvite =
    "That’s the QR code for setting up another of your own devices. To accept a shared vault, scan the code "
    "from the person sharing it.";

// The decoded text of a camera frame: nothing without a code, the decoder's other errors.
Result<std::optional<std::string>> decodeFrame(ByteView grey, std::int64_t width, std::int64_t height) {
  auto decoded = qr::Decode(grey, width, height);
  if (!decoded) {
    // A frame without a code is a success with no text. Both scan methods turn it into an empty
    // string, so their caller can tell "nothing seen yet" from a real failure.
    if (Is(decoded.error(), qr::ErrNoCode)) return std::optional<std::string>();
    return Fail(std::move(decoded).error());
  }
  return std::optional<std::string>(std::move(*decoded));
}

// Runs the full invite parser and drops the secret it yields, so text counts as an invite only if
// the parser accepts all of it.
bool holdsInvite(std::string_view text) {
  auto secret = syncwire::ParseInvite(text);
  return secret.has_value();
}

}  // namespace

// ---- State document ----------------------------------------------------------------------------

app::StateView Core::StateView() {
  // Asked before the lock: the system may take its time to answer.
  BiometricAnswer bio = biometricStore();
  // Only whether the system is ready counts here. When it is not, the fields below report
  // biometric unlock as unavailable, off and without a name.
  const bool bioReady = bio.ready.has_value();

  // Held until the return, so the fields read from in_ belong to one moment. The helpers called
  // below are therefore the "Locked" ones; SharingView and SyncView would try to take mu_ a second
  // time.
  std::lock_guard lock(mu_);
  app::StateView st;
  st.app_version = version::AppVersion();
  st.platform = "linux";
  // Filled before the walk over the vaults, which looks up each vault's share in it.
  st.sharing = sharingViewLocked();
  if (in_.vault) {
    const auto now = clockNow();
    // Holds pointers into st.sharing, so its lists must not change until the walk is done. Should
    // one vault id appear in both lists, the with_me entry replaces the owned one.
    std::map<std::string, const ShareView*> shares;
    for (const auto& s : st.sharing.owned) shares[s.vault_id] = &s;
    for (const auto& s : st.sharing.with_me) shares[s.vault_id] = &s;
    for (auto& info : vault::Vaults(*in_.vault)) {
      VaultView row;
      row.id = info.id;
      row.name = info.name;
      // Passkeys count as entries too: 12 logins and 3 passkeys show as 15. The total over all the
      // vaults is the sum of these rows.
      row.count = static_cast<std::int64_t>(info.data->entries.size() + info.data->passkeys.size());
      row.is_default = info.id == vault::kMainVaultID;
      if (auto it = shares.find(info.id); it != shares.end()) {
        row.shared = it->second->label;
        row.share_role = it->second->owner ? "owner" : "member";
      }
      st.entry_count += row.count;
      for (const auto& t : info.data->trash) {
        auto deleted = ParseRFC3339(t.deleted);
        // Counts only items still within their time in the trash: one deleted exactly kTrashLife
        // ago is left out, even if it is still stored. An item whose date can't be read is
        // counted, not hidden.
        if (!deleted || now < *deleted + kTrashLife) ++st.trash_count;
      }
      st.vaults.push_back(std::move(row));
    }
  }
  st.revision = in_.generation;
  st.last_browser = in_.lastBrowser;
  const auto& s = in_.settings;
  // False while no vault is open, and Protected is asked only when there is one. The kit and
  // biometric fields below build on this.
  st.vault_protected = in_.vault && in_.vault->Protected();
  st.kit_pending = st.vault_protected && s.kit_pending;
  // Without a store of its own, the core reports the name of the platform's store.
  st.secret_store = secrets_ ? secrets_->Name() : PlatformSecretStore()->Name();
  st.biometric_available = bioReady;
  // The setting alone is not enough: the account saved with it must be that of the open vault, so
  // a setting left from another vault does not show as on. The vault can be read here because
  // vault_protected is true only with one open.
  st.biometric_enabled = bioReady && st.vault_protected && s.biometric_unlock && !s.biometric_account.empty() &&
                         s.biometric_account == in_.vault->AccountID();
  st.biometric_name = bioReady ? bio.name : std::string();
  st.lock = lockStateLocked();
  st.vault_exists = store_.Exists();
  st.extensions_seen = s.extensions_seen;
  st.backups = backupViewLocked(clockNow());
  st.sync = syncViewLocked();
  st.onboarded = s.onboarded;
  st.mode = ModeText(s.mode);
  st.idle_lock_minutes = s.idle_lock_minutes;
  st.clipboard_clear_seconds = s.clipboard_clear_seconds;
  st.idle_choices.assign(std::begin(kIdleChoices), std::end(kIdleChoices));
  st.clipboard_choices.assign(std::begin(kClipboardChoices), std::end(kClipboardChoices));
  st.browser_integration = s.browser_integration;
  st.save_login_prompt = s.save_login_prompt;
  st.browser_step_done = s.browser_step_done;
  st.auto_update_check = s.auto_update_check;
  st.update = in_.update;
  st.notice = in_.notice;
  return st;
}

// ---- Device sync -------------------------------------------------------------------------------

app::SyncView Core::SyncView() {
  std::lock_guard lock(mu_);
  return syncViewLocked();
}

// These calls pass straight to the sync engine and, unlike SyncView above, do not take mu_ here.
Result<app::SyncView> Core::SetSyncOptions(const SyncOptions& options) { return sync_->SetOptions(options); }
Result<app::SyncView> Core::RemoveSyncDevice(const std::string& id) { return sync_->RemoveDevice(id); }
Result<PairView> Core::SyncPairStart(const std::string& password) { return sync_->PairStart(password); }
Result<PairView> Core::SyncPairStatus() { return sync_->PairStatus(); }
void Core::SyncPairCancel() { sync_->PairCancel(); }
Result<JoinView> Core::SyncJoinStart(const JoinInput& input) { return sync_->JoinStart(input); }
JoinView Core::SyncJoinStatus() { return sync_->JoinStatus(); }
JoinView Core::SyncJoinPassword(const std::string& password) { return sync_->JoinPassword(password); }
void Core::SyncJoinCancel() { sync_->JoinCancel(); }

// Returns the text of a pairing code, an empty string when the frame holds no code, or an error
// that names the wrong kind of code where it can be recognised.
Result<std::string> Core::ScanPairingQR(ByteView grey, std::int64_t width, std::int64_t height) {
  ELV_ASSIGN(auto text, decodeFrame(grey, width, height));
  if (!text) return std::string();
  if (syncwire::IsPairingQR(*text)) {
    // Decodes only to check: a damaged pairing code fails here with the decoder's own error, and
    // the page gets the text, not the decoded parts.
    ELV_TRY(syncwire::DecodePairingQR(*text));
    return std::move(*text);
  }
  if (holdsInvite(*text)) return Fail(plain(kInviteInPairing));
  // A kit code is known only by its first two letters, so this loose test comes after the pairing
  // and invite checks, which must win. Trimming and upper case let " ev…" match too; the copy is
  // for the test only.
  std::string upper(vault::text::TrimSpace(*text));
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 7F can be in a plain char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.starts_with("EV")) return Fail(plain(kKitInPairing));
  // Text of no known kind goes to the pairing decoder after all, so that its error explains what
  // is wrong. If the decoder accepts it, the text is returned as scanned.
  auto read = syncwire::DecodePairingQR(*text);
  if (!read) return Fail(std::move(read).error());
  return std::move(*text);
}

// ---- Sharing -----------------------------------------------------------------------------------

app::SharingView Core::sharingViewLocked() { return sharing_->viewLocked(in_.vault.has_value()); }

// Takes the lock because the view depends on whether a vault is open; code that already holds mu_
// calls sharingViewLocked.
app::SharingView Core::SharingView() {
  std::lock_guard lock(mu_);
  return sharingViewLocked();
}

// As with device sync, the calls that follow go to the service without taking mu_ here.
Result<InviteView> Core::ShareVault(const ShareInput& input) { return sharing_->ShareVault(input); }
Result<ShareView> Core::AcceptShareInvite(const AcceptInput& input) { return sharing_->AcceptShareInvite(input); }
Status Core::LeaveShare(const std::string& shareID) { return sharing_->LeaveShare(shareID); }
Status Core::RemoveShareAccess(const std::string& shareID, const std::string& account) {
  return sharing_->RemoveShareAccess(shareID, account);
}
Status Core::RevokeShareInvite(const std::string& shareID, const std::string& inviteID) {
  return sharing_->RevokeShareInvite(shareID, inviteID);
}

// The counterpart of ScanPairingQR: the invite is tried first, and a pairing code gets a message
// that points to the right kind of code.
Result<std::string> Core::ScanInviteQR(ByteView grey, std::int64_t width, std::int64_t height) {
  ELV_ASSIGN(auto text, decodeFrame(grey, width, height));
  if (!text) return std::string();
  if (holdsInvite(*text)) return std::move(*text);
  if (syncwire::IsPairingQR(*text)) return Fail(plain(kPairingInInvite));
  // Parses the same text again only to get the parser's error, which holdsInvite threw away. It
  // can't succeed here, or the method would have returned above.
  auto parsed = syncwire::ParseInvite(*text);
  return Fail(std::move(parsed).error());
}

}  // namespace elvarin::app
