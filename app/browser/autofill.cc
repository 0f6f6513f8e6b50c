// The operations the core offers a system autofill front end: logins for a page or an app's
// service, filling one, the identities for the system's list, the device keys with their
// autofill key file, and unlocking with the master password alone. Nothing in this program
// calls them; their messages speak of the front end's platform.
#include <algorithm>
#include <mutex>

#include "app/browser/dispatcher.h"
#include "app/core.h"
#include "app/entries.h"
#include "app/flow_helpers.h"
#include "app/helpers.h"
#include "core/matching/match.h"
#include "core/vault/autofill_key.h"
#include "core/vault/errors.h"
#include "core/vault/store.h"
#include "core/vault/vaults.h"

namespace elvarin::app {

namespace {

// AutofillMatches and AutofillFill both give this text when the address does not parse, and both
// do so before they look at the lock state.
constexpr std::string_view kNotWebAddress =
    "Elvarin can only fill logins for web addresses that start with https:// or http://.";
constexpr std::string_view kFilledALot =
    "Elvarin filled in a lot of logins in the last minute. Wait a minute, then try again.";
constexpr std::string_view kLoginGone = "That login is no longer available.";
// Given in two cases: the store reports no vault at the start of UnlockForAutoFill, or the vault
// file turns out to be absent when it is read later in the same call.
constexpr std::string_view kNotSetUp = "Elvarin isn’t set up on this iPhone yet. Open the Elvarin app to set it up.";
constexpr std::string_view kNoKeyHere =
    "This iPhone doesn’t have your Secret Key yet. Open the Elvarin app and unlock it there first.";
constexpr std::string_view kPasswordNotSetUp =
    "To use your master password here, open the Elvarin app, go to Settings, then “Password AutoFill”, and type "
    "your master password there once. After that, it works here too.";
// Stands in for the read and open errors that UnlockForAutoFill does not pass on in their own
// words.
constexpr std::string_view kCannotOpen = "Elvarin couldn’t open your vault here. Open the Elvarin app, then try again.";

}  // namespace

// Collects the ids of the vaults that sync reports as shared; without sync the set is empty. Its
// caller here already holds mu_, and this method does not take it.
std::set<std::string> Core::sharedVaultsLocked() {
  std::set<std::string> out;
  if (!sync_) return out;
  for (const auto& [vaultID, ref] : sync_->sharedVaults()) out.insert(vaultID);
  return out;
}

std::map<std::string, std::string> Core::shareLabelsLocked() {
  if (!sync_) return {};
  return sync_->shareLabels();
}

// Parses the address before taking mu_, so a bad address is reported as such even while the vault
// is locked. The matching, sorting and capping are left to matchesLocked, and this method adds the
// shared flag to each result.
Result<std::vector<AutofillMatch>> Core::AutofillMatches(const std::string& address) {
  auto page = matching::ParsePageOrigin(address);
  if (!page) return Fail(plain(kNotWebAddress));
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  const auto shared = sharedVaultsLocked();
  std::vector<AutofillMatch> out;
  for (auto& m : matchesLocked(*page)) {
    // Looked up before the next statement moves m.vaultID away; afterwards the id could no longer
    // be relied on.
    bool isShared = shared.contains(m.vaultID);
    out.push_back(AutofillMatch{std::move(m.entryID), std::move(m.title), std::move(m.user),
                                std::string(matching::MatchKindText(m.kind)), std::move(m.site), std::move(m.vaultID),
                                std::move(m.vault), isShared});
  }
  return out;
}

// Fills one entry after four checks in a fixed order: address, rate limit, lock state, then
// whether the entry exists and fits the page. The order decides which message the user sees when
// several apply.
Result<AutofillValues> Core::AutofillFill(const std::string& entryID, const std::string& address) {
  auto page = matching::ParsePageOrigin(address);
  if (!page) return Fail(plain(kNotWebAddress));
  // rateLimited takes fillMu_ and lets go of it before mu_ is taken here. A call that passes is
  // counted at once, so a fill that later fails because the vault is locked or the entry is gone
  // still uses up one of the allowed fills.
  if (rateLimited()) return Fail(plain(kFilledALot));
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  auto found = findCredLocked(vaultLocked(), entryID);
  if (!found) return Fail(plain(kLoginGone));
  const std::string site = browser::HostUnicode(*page);
  // A match of whatever kind is enough, so a login that is only related to the page is filled
  // without a further opt-in, unlike kGetFill in HandleBrowser, which wants AllowRelated for that.
  if (!matching::BestMatchDetail(*page, found->cred.websites)) {
    return Fail(plain("That login isn’t saved for " + site + ", so Elvarin won’t fill it in there."));
  }
  // Set only once the fill is certain to succeed, so a refused fill leaves the previous activity
  // in place.
  in_.lastBrowser = BrowserActivity{"fill", found->cred.DisplayTitle(), site, "autofill", FormatRFC3339(clockNow())};
  AutofillValues out;
  out.username = found->cred.LoginName();
  out.password = SecretString(found->cred.password);
  return out;
}

// Walks the vaults, entries and websites and yields one identity for each distinct combination. An
// entry with three usable websites gives up to three identities that share its id.
Result<std::vector<AutoFillIdentity>> Core::AutoFillIdentities() {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  std::vector<AutoFillIdentity> out;
  for (auto& info : vault::Vaults(*in_.vault)) {
    for (const auto& e : info.data->entries) {
      // A temporary credential that holds just the username, so that LoginName applies the same
      // rule as when the login is filled. A username of blanks comes out empty and the entry is
      // skipped, as is one without a password.
      mapping::Credential cred;
      cred.username = e.username;
      const std::string loginName = cred.LoginName();
      if (e.password.empty() || loginName.empty()) continue;
      const std::string user = browser::CutText(loginName);
      for (const auto& w : e.websites) {
        auto site = matching::ParseEntryWebsite(w);
        if (!site) continue;
        auto sid = matching::ServiceIdentifier(*site);
        AutoFillIdentity identity{std::move(sid.identifier), sid.is_domain, user, e.id};
        // Two websites of one entry can reduce to the same service, and this keeps the second from
        // being listed again. The search is linear in the identities gathered so far.
        if (std::find(out.begin(), out.end(), identity) == out.end()) out.push_back(std::move(identity));
      }
    }
  }
  // Orders by service, then user, then id, so the result does not depend on the order of vaults or
  // entries.
  std::sort(out.begin(), out.end(), [](const AutoFillIdentity& a, const AutoFillIdentity& b) {
    if (a.service != b.service) return a.service < b.service;
    if (a.user != b.user) return a.user < b.user;
    return a.id < b.id;
  });
  return out;
}

// Merges the matches of several services into one list with one offer for each entry. Services
// that do not parse are skipped, and if none parse the list comes back empty rather than as an
// error.
Result<AutoFillList> Core::AutoFillOffers(const std::vector<std::string>& services) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  const auto labels = shareLabelsLocked();
  AutoFillList list;
  bool first = true;
  for (const auto& text : services) {
    auto service = matching::ParseServiceURL(text);
    if (!service) continue;
    // The host and site shown come from the first service that parses, not from the first in the
    // input. An IP address has no registrable domain, so its site stays empty.
    if (first) {
      first = false;
      list.host = matching::ToUnicode(service->host);
      if (!service->is_ip) {
        std::string registrable = matching::RegistrableDomain(service->host, false);
        list.site = registrable.empty() ? std::string() : matching::ToUnicode(registrable);
      }
    }
    for (auto& m : matchesLocked(*service)) {
      auto it = std::find_if(list.matches.begin(), list.matches.end(),
                             [&](const AutoFillOffer& o) { return o.id == m.entryID; });
      const std::string kind(matching::MatchKindText(m.kind));
      // An entry seen for the first time is added with the label of its share, or with an empty
      // label when its vault has none.
      if (it == list.matches.end()) {
        auto label = labels.find(m.vaultID);
        list.matches.push_back(AutoFillOffer{m.entryID, m.title, m.user, m.site, kind, m.vaultID, m.vault,
                                             label == labels.end() ? std::string() : label->second});
      } else if (m.kind == matching::MatchKind::kExact) {
        // An exact fit replaces an earlier weaker one, and kind and site change together so that
        // the site shown is the one that earned the match. A weaker fit never replaces what is
        // there.
        it->match = kind;
        it->site = m.site;
      }
    }
  }
  // Lowercases each title once instead of in each comparison, then sorts indexes rather than
  // offers: exact matches first, then by title, with ties in the order found.
  std::vector<std::string> keys(list.matches.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = lower(list.matches[i].title);
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool ea = list.matches[a].match == "exact", eb = list.matches[b].match == "exact";
    if (ea != eb) return ea;
    return keys[a] < keys[b];
  });
  // The offers are moved out only after the sort is done, since the comparison reads their match
  // text.
  std::vector<AutoFillOffer> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(list.matches[i]));
  list.matches = std::move(sorted);
  return list;
}

// Looks the entry up by id alone; the page check, the rate limit and the last activity belong to
// AutofillFill. The return type is written with app:: because inside Core the plain name means
// this method.
Result<app::AutoFillCredential> Core::AutoFillCredential(const std::string& entryID) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  auto found = findCredLocked(vaultLocked(), entryID);
  if (!found) return Fail(plain(kLoginGone));
  app::AutoFillCredential out;
  out.username = found->cred.LoginName();
  out.password = SecretString(found->cred.password);
  return out;
}

// Hands out the unlock key and the contents of an autofill key file, the two alternatives that
// UnlockForAutoFill accepts. The vault must be open and have a Secret Key, and the password is
// asked for again to make the key file.
Result<DeviceKeys> Core::DeviceKeysFor(const std::string& password) {
  std::lock_guard lock(mu_);
  if (!in_.vault) return Fail(plain(kLockedText));
  if (!in_.vault->Protected()) return vault::FailWith(vault::ErrNotProtected);
  ELV_ASSIGN(std::string file, vault::AutoFillKey(*in_.vault, password, kdf_));
  auto unlockKey = in_.vault->UnlockKey();
  if (!unlockKey) return vault::FailWith(vault::ErrNotProtected);
  DeviceKeys out;
  out.unlock_key = std::move(*unlockKey);
  out.autofill_key = ToBytes(file);
  return out;
}

AutoFillLock Core::AutoFillLockInfo(ByteView keyFile) {
  AutoFillLock out;
  LockInfo lockInfo = GetLockInfo();
  out.protected_file = lockInfo.protected_file;
  out.key = lockInfo.key;
  out.vault_exists = store_.Exists();
  auto info = store_.Info();
  if (info) out.account = info->account_id;
  {
    // The scope ends the hold on mu_ before the store is read again below.
    std::lock_guard lock(mu_);
    out.unlocked = in_.vault.has_value();
  }
  auto again = store_.Info();
  // Without a Secret Key the memory figure is that of the vault's own key derivation; with one it
  // is read from the key file. It stays 0 when there is no vault, no key file or one that cannot
  // be read.
  if (again && !again->Protected()) {
    out.password_memory_kib = again->kdf.memory_kib;
  } else if (again && !keyFile.empty()) {
    auto kdf = vault::AutoFillKeyKdf(keyFile);
    out.password_memory_kib = kdf ? kdf->memory_kib : 0;
  }
  return out;
}

// Gathers the credentials, opens the vault file, and only then takes mu_ to swap the result in. A
// failed attempt therefore leaves a vault that is already open untouched.
Status Core::UnlockForAutoFill(AutoFillUnlockInput input) {
  auto info = store_.Info();
  if (!info) {
    if (Is(info.error(), vault::ErrNoVault)) return Fail(plain(kNotSetUp));
    return Fail(std::move(info).error());
  }
  vault::Credentials creds(input.Password);
  if (input.UnlockKey) creds.unlock_key = input.UnlockKey->Copy();
  if (info->Protected()) {
    // An empty input, so the Secret Key has to come from what this device holds and not from the
    // caller.
    UnlockInput none;
    ELV_ASSIGN(KeyChoice choice, secretKeyFor(none, *info));
    if (choice.needs || !choice.key) return Fail(plain(kNoKeyHere));
    creds.secret_key = std::move(choice.key);
    // A given unlock key is used as it is. Otherwise the password has to open the key file,
    // checked against this vault's account id and salt, to yield one.
    if (!creds.unlock_key) {
      if (!input.AutoFillKey) {
        creds.secret_key->Wipe();
        return Fail(plain(kPasswordNotSetUp));
      }
      auto opened = vault::OpenAutoFillKey(*input.AutoFillKey, input.Password, info->account_id, info->salt);
      if (!opened) {
        creds.secret_key->Wipe();
        return Fail(std::move(opened).error());
      }
      creds.unlock_key = std::move(*opened);
      // Once the key file has given up the unlock key, the password has done its work and is wiped
      // before the vault is opened.
      WipeString(creds.password);
    }
  } else if (creds.unlock_key) {
    // A vault without a Secret Key opens by password alone, so an unlock key is refused here even
    // if a password came with it.
    return vault::FailWith(vault::ErrWrongPassword);
  }
  // From here on each way out has to run this, and not before OpenWith, which still needs the key.
  auto wipeKey = [&] {
    if (creds.secret_key) creds.secret_key->Wipe();
  };

  auto bytes = vault::store_internal::ReadOpt(store_.Path());
  if (!bytes) {
    wipeKey();
    return Fail(plain(kCannotOpen));
  }
  if (!*bytes) {
    wipeKey();
    return Fail(plain(kNotSetUp));
  }
  auto opened = vault::Unlocked::OpenWith(**bytes, creds);
  WipeBytes(**bytes);
  wipeKey();
  if (!opened) {
    // These two errors tell the user something useful and pass through unchanged; others become
    // the general text.
    if (Is(opened.error(), vault::ErrWrongPassword) || Is(opened.error(), vault::ErrNewerVersion)) {
      return Fail(std::move(opened).error());
    }
    return Fail(plain(kCannotOpen));
  }
  std::lock_guard lock(mu_);
  // The new generation, the drop of the old vault and the arrival of the new one happen under one
  // hold of mu_, so other holders of it never see a half-made change.
  ++in_.generation;
  dropVaultLocked();
  in_.vault = std::move(*opened);
  return Ok();
}

// Gives nothing while locked, and nothing for a vault without a Secret Key.
std::optional<SecretBytes> Core::AutoFillSessionKey() {
  std::lock_guard lock(mu_);
  if (!in_.vault || !in_.vault->Protected()) return std::nullopt;
  return in_.vault->UnlockKey();
}

}  // namespace elvarin::app
