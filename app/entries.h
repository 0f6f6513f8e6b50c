// Reading one login for the browser side and the page, and the address a website opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/mapping/credential.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::app {

// A login found by id, as a Credential, with the vault that holds it.
struct FoundCred {
  mapping::Credential cred;
  std::string vault_id;
  std::string vault_name;
  vault::Data* data = nullptr;  // that vault's live contents

  FoundCred() = default;
  FoundCred(FoundCred&&) = default;
  ~FoundCred();
};

// The login with that id in any vault of the open vault (passkeys are not found); nothing when
// no vault is open (v is nullptr) or no login has it. The caller holds the core's lock.
std::optional<FoundCred> findCredLocked(vault::Unlocked* v, const std::string& id);

// A passkey's title: the first non-empty of its user display name, user name, relying party's
// name and relying party's id.
std::string passkeyTitle(const vault::Passkey& p);

// The address a website opens: the entry-website parser must accept it; "https://" is put in
// front when it has no "://"; the result must parse as an http or https URL.
std::optional<std::string> webURL(std::string_view text);

}  // namespace elvarin::app
