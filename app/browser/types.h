// The records of the browser side of the core: the last browser action, the logins offered for
// a page, and what the operations for a system autofill front end take and give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/matching/match.h"

namespace elvarin::app {

// The last thing a browser (or the autofill front end) did with the vault; shown on the page as
// "last_browser". Lives in memory only; locking does not clear it.
struct BrowserActivity {
  std::string action;   // "fill", "copy", "save", "update", "passkey"
  std::string title;    // the login's or passkey's display title
  std::string site;     // the web site's host in Unicode form, or a passkey's relying party
  std::string browser;  // "chrome", "firefox", or "autofill"
  std::string at;       // RFC 3339, UTC to the second
  friend bool operator==(const BrowserActivity&, const BrowserActivity&) = default;
};

// One login offered for a page.
struct BrowserMatch {
  matching::MatchKind kind = matching::MatchKind::kNone;
  std::string title;    // at most 200 characters ("…" ends a cut one)
  std::string user;     // the stored username, cut the same way
  std::string entryID;
  std::string site;     // the display host of the website that matched
  std::string vaultID;
  std::string vault;    // the vault's name as shown
  bool sameHost = false;
};

// ---- Autofill front end ---------------------------------------------------------------------

struct AutofillMatch {
  std::string entry_id;
  std::string title;
  std::string username;
  std::string match;  // "exact" or "related"
  std::string site;
  std::string vault_id;
  std::string vault;
  bool shared = false;
};

struct AutofillValues {
  std::string username;
  SecretString password;
};

struct AutoFillIdentity {
  std::string service;
  bool domain = false;
  std::string user;
  std::string id;
  friend bool operator==(const AutoFillIdentity&, const AutoFillIdentity&) = default;
};

struct AutoFillOffer {
  std::string id;
  std::string title;
  std::string username;
  std::string site;
  std::string match;
  std::string vault_id;
  std::string vault;
  std::string shared;  // the vault's share label; empty when not shared
};

struct AutoFillList {
  std::string host;
  std::string site;
  std::vector<AutoFillOffer> matches;
};

struct AutoFillCredential {
  std::string username;
  SecretString password;
};

struct DeviceKeys {
  SecretBytes unlock_key;  // the account's 32-byte unlock key; the caller wipes it
  Bytes autofill_key;      // an autofill key file
};

struct AutoFillLock {
  bool vault_exists = false;
  bool protected_file = false;  // "protected"
  std::string key;              // as the lock screen's summary says
  std::string account;
  bool unlocked = false;
  std::uint32_t password_memory_kib = 0;
};

struct AutoFillUnlockInput {
  std::string Password;
  std::optional<SecretBytes> UnlockKey;
  std::optional<Bytes> AutoFillKey;

  AutoFillUnlockInput() = default;
  AutoFillUnlockInput(AutoFillUnlockInput&&) = default;
  ~AutoFillUnlockInput() { WipeString(Password); }
};

}  // namespace elvarin::app
