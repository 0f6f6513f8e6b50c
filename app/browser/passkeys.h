// The rules of the browser's passkey requests that work on the open vault, for the dispatcher
// and the tests. The caller holds the core's lock.
#pragma once

#include <string_view>

#include "core/internal/strictjson/value.h"
#include "core/passkey/passkey.h"
#include "core/protocol/protocol.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"
#include "core/vault/vaults.h"

namespace elvarin::app::browser {

// The stored passkey's key material for signing; its id, times and origin vault stay behind.
passkey::PasskeyRecord VaultToPasskeyRecord(const vault::Passkey& p);

// The passkey to sign with: the named one (passkey_id), or else the only one of all vaults for
// the relying party (allow_ids, when given, narrowing both). Not found for none or several.
vault::Place FindPasskeyForAssert(vault::Unlocked& v, std::string_view rpID, const protocol::PasskeyReq& req);

// The result of "list_passkeys": the passkeys of the relying party in vault order, as many of
// them (from the front) as keep the whole reply within limit bytes. "vault" names a passkey's
// vault when it is not the main one and the listed ones span vaults of different names.
strictjson::Value ListPasskeysResult(vault::Unlocked& v, std::string_view origin, std::string_view rpID,
                                     std::size_t limit);

}  // namespace elvarin::app::browser
