// The browser's passkey requests: the passkeys saved for a page, a new passkey made for a site
// and kept in the vault beside the site's logins, and a sign-in challenge signed with one.
#include <algorithm>

#include "app/browser/passkeys.h"

#include <span>

#include "app/browser/dispatcher.h"
#include "app/core.h"
#include "app/entries.h"
#include "app/helpers.h"
#include "core/matching/match.h"
#include "core/passkey/passkey.h"
#include "core/protocol/protocol.h"
#include "core/vault/vaults.h"

namespace elvarin::app {

using protocol::ErrorResponse;
using protocol::OKResponse;
using protocol::RequestType;
using strictjson::Value;

namespace browser {

// Copies every field, so the record stands apart from the vault: Sign raises the counter in the
// record alone, and assertPasskeyLocked has to write it back to the stored passkey.
passkey::PasskeyRecord VaultToPasskeyRecord(const vault::Passkey& p) {
  passkey::PasskeyRecord r;
  r.RPID = p.rp_id;
  r.RPName = p.rp_name;
  r.UserName = p.user_name;
  r.UserDisplayName = p.user_display_name;
  r.UserID = p.user_id;
  r.CredentialID = p.credential_id;
  r.PublicKey = p.public_key;
  r.PrivateKey = SecretString(p.private_key);
  r.Alg = p.alg;
  r.SignCount = p.sign_count;
  return r;
}

// A hit is a vault and an index into its passkeys, good only until a passkey is added or removed
// there. Both ways of finding one go through fits, so a passkey named by id must still belong to
// rpID and pass the allow list.
vault::Place FindPasskeyForAssert(vault::Unlocked& v, std::string_view rpID, const protocol::PasskeyReq& req) {
  auto allowed = [&](const vault::Passkey& p) {
    // An empty allow list permits everything. Otherwise the credential id must match exactly,
    // while the relying party is compared without regard to letter case.
    return req.AllowIDs.empty() ||
           std::find(req.AllowIDs.begin(), req.AllowIDs.end(), p.credential_id) != req.AllowIDs.end();
  };
  auto fits = [&](const vault::Passkey& p) { return passkey::EqualFold(p.rp_id, rpID) && allowed(p); };
  if (!req.PasskeyID.empty()) {
    vault::Place at = vault::FindPasskey(v, req.PasskeyID);
    // A named passkey that does not fit ends the search; falling through to the loop could sign
    // with a passkey other than the one asked for.
    if (at.found() && fits(at.vault.data->passkeys[static_cast<std::size_t>(at.index)])) return at;
    return {};
  }
  vault::Place found;
  // The loop goes on after its first hit, because only the end of the last vault proves that there
  // is no second one.
  for (auto& info : vault::Vaults(v)) {
    const auto& keys = info.data->passkeys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!fits(keys[i])) continue;
      if (found.found()) return {};  // several: the extension must name one
      found = vault::Place{info, static_cast<int>(i)};
    }
  }
  return found;
}

Value ListPasskeysResult(vault::Unlocked& v, std::string_view origin, std::string_view rpID, std::size_t limit) {
  // p points into the open vault, so the list has to be used before any passkey there is added or
  // removed.
  struct Listed {
    const vault::Passkey* p;
    std::string vaultName;
    bool main;
  };
  std::vector<Listed> listed;
  for (auto& info : vault::Vaults(v)) {
    for (const auto& p : info.data->passkeys) {
      if (passkey::EqualFold(p.rp_id, rpID)) listed.push_back({&p, info.name, info.id == vault::kMainVaultID});
    }
  }
  // The callback has to give a complete result for whatever count FitReply asks for, so the choice
  // about vault names is made for the passkeys kept. Of two in the main vault and one in Work,
  // cutting the last leaves a single name.
  return FitReply(listed.size(), limit, [&](std::size_t count) {
    const auto kept = std::span(listed).first(count);
    // With a count of 0 the predicate never runs, so front() is not called on an empty span.
    const bool oneName =
        std::all_of(kept.begin(), kept.end(), [&](const Listed& l) { return l.vaultName == kept.front().vaultName; });
    Value list = Value::Array();
    for (const auto& l : kept) {
      Value item = Value::Object();
      item.Set("passkey_id", Value::String(l.p->id));
      item.Set("credential_id", Value::String(l.p->credential_id));
      item.Set("rp_id", Value::String(l.p->rp_id));
      item.Set("user_name", Value::String(l.p->user_name));
      item.Set("user_display_name", Value::String(l.p->user_display_name));
      // Main, main and Work give a name to the third alone; two passkeys both in Home get none.
      // Vaults sharing one name count as one, since names are compared and not ids.
      if (!l.main && !oneName) item.Set("vault", Value::String(l.vaultName));
      list.Append(std::move(item));
    }
    Value result = Value::Object();
    result.Set("origin", Value::String(std::string(origin)));
    result.Set("rp_id", Value::String(std::string(rpID)));
    result.Set("passkeys", std::move(list));
    return result;
  });
}

}  // namespace browser

namespace {

Value b64(const Bytes& b) { return Value::String(passkey::b64enc(b)); }

bool addressError(const Error& e) { return Is(e, passkey::ErrAddressMismatch) || Is(e, passkey::ErrNotWebsite); }

}  // namespace

Value Core::handlePasskeyLocked(const protocol::Caller& caller, const std::string& id, const protocol::Request& req) {
  // The handlers below dereference in_.vault without asking again, so this check comes first. A
  // locked vault therefore answers as locked even when the rate limit is used up.
  if (!in_.vault) return ErrorResponse(id, protocol::kLocked);
  switch (req.Type) {
    case RequestType::kListPasskeys:
      return listPasskeysLocked(id, req);
    case RequestType::kCreatePasskey:
    case RequestType::kAssertPasskey:
      if (rateLimited()) return ErrorResponse(id, protocol::kRateLimited);
      return req.Type == RequestType::kCreatePasskey ? createPasskeyLocked(caller, id, req)
                                                     : assertPasskeyLocked(caller, id, req);
    default:
      return ErrorResponse(id, protocol::kBadRequest);
  }
}

Value Core::listPasskeysLocked(const std::string& id, const protocol::Request& req) {
  auto host = passkey::CheckOriginAndRPID(req.Origin, req.Passkey.RPID);
  if (!host) return ErrorResponse(id, protocol::kBadRequest);
  // A request without an rp_id falls back to the page's host: on login.example.com it lists that
  // host's passkeys, not those of example.com.
  const std::string rpID = passkey::RelyingPartyID(req.Passkey.RPID, *host);
  return OKResponse(id, browser::ListPasskeysResult(*in_.vault, req.Origin, rpID, protocol::kMaxFromApp));
}

// Vaults are tried in order, and the first one with a login that matches the page exactly wins; a
// login that is merely related does not draw the passkey to its vault. Without an exact match, or
// with an origin that cannot be parsed, the main vault is used.
std::string Core::passkeyVaultForLocked(std::string_view origin) {
  auto page = matching::ParsePageOrigin(origin);
  if (!page || !in_.vault) return std::string(vault::kMainVaultID);
  const matching::PageMatcher matcher(*page);
  for (auto& info : vault::Vaults(*in_.vault)) {
    for (const auto& e : info.data->entries) {
      auto best = matcher.Best(e.websites);
      if (best && best->kind == matching::MatchKind::kExact) return info.id;
    }
  }
  return std::string(vault::kMainVaultID);
}

// ELV_TRY returns on a failed save, so lastBrowser keeps the previous activity and does not tell
// of a change that was not saved.
Status Core::persistPasskeyChangeLocked(BrowserActivity activity) {
  ELV_TRY(persistLocked());
  in_.lastBrowser = std::move(activity);
  return Ok();
}

// The order matters: refusals that need no key come first, then the key is made, added to a vault
// and saved, and the site gets its result after the save has succeeded.
Value Core::createPasskeyLocked(const protocol::Caller& caller, const std::string& id, const protocol::Request& req) {
  const protocol::PasskeyReq& pk = req.Passkey;
  // Checked before the excluded ids, so a page that may not use this rp_id gets its error without
  // learning whether a credential is stored.
  if (auto host = passkey::CheckOriginAndRPID(req.Origin, pk.RPID); !host) {
    return ErrorResponse(id, Is(host.error(), passkey::ErrAddressMismatch) ? protocol::kNoMatch : protocol::kBadRequest);
  }
  vault::Unlocked& v = *in_.vault;
  // Before any key is made: a credential the site already knows, in any vault.
  for (const auto& excluded : pk.ExcludeIDs) {
    if (vault::FindPasskeyByCredential(v, excluded).found()) return ErrorResponse(id, protocol::kAlreadyRegistered);
  }
  auto made = passkey::Generate(passkey::GenerateInput{req.Origin, pk.RPID, pk.RPName, pk.UserID, pk.UserName,
                                                       pk.UserDisplay, pk.Challenge, pk.PubKeyAlgs});
  if (!made) {
    const Error& e = made.error();
    if (addressError(e)) return ErrorResponse(id, protocol::kNoMatch);
    if (Is(e, passkey::ErrAlgorithm) || Is(e, passkey::ErrChallenge) || Is(e, passkey::ErrAccount)) {
      return ErrorResponse(id, protocol::kBadRequest);
    }
    return ErrorResponse(id, protocol::kInternal);
  }
  passkey::PasskeyRecord& r = made->Record;
  const std::string now = FormatRFC3339(clockNow());
  vault::Passkey stored;
  stored.rp_id = r.RPID;
  stored.rp_name = r.RPName;
  stored.user_id = r.UserID;
  stored.user_name = r.UserName;
  stored.user_display_name = r.UserDisplayName;
  stored.credential_id = r.CredentialID;
  stored.public_key = r.PublicKey;
  // This makes a plain copy of the key beside the SecretString, which is why the unknown vault and
  // the failed save below call WipeString.
  stored.private_key = std::string(r.PrivateKey.view());
  stored.alg = r.Alg;
  stored.sign_count = r.SignCount;
  stored.created = now;
  stored.modified = now;
  // Title and site are taken now because stored is moved into the vault before the activity is
  // built.
  const std::string title = passkeyTitle(stored);
  const std::string site = stored.rp_id;

  const std::string target = pk.VaultID.empty() ? passkeyVaultForLocked(req.Origin) : pk.VaultID;
  // Asked before the add, while stored still owns the key and it can be wiped here.
  if (!vault::Vault(v, target)) {
    WipeString(stored.private_key);
    return ErrorResponse(id, protocol::kBadRequest);
  }
  const vault::Unlocked::WriteState written = v.SaveWriteState();
  auto added = vault::AddPasskey(v, target, std::move(stored));
  if (!added) return ErrorResponse(id, protocol::kBadRequest);
  ++in_.generation;
  if (!persistPasskeyChangeLocked(BrowserActivity{"passkey", title, site, caller.Browser, now})) {
    // The site never learns of this passkey: it must not stay behind, to be saved later beside
    // the one a retry makes.
    v.RestoreWriteState(written);
    vault::Place at = vault::FindPasskey(v, *added);
    if (at.found()) {
      auto& keys = at.vault.data->passkeys;
      // Wiped before erase, which would drop the string without clearing its memory.
      WipeString(keys[static_cast<std::size_t>(at.index)].private_key);
      keys.erase(keys.begin() + at.index);
    }
    return ErrorResponse(id, protocol::kInternal);
  }

  const passkey::PasskeyRegistration& g = made->Registration;
  Value result = Value::Object();
  result.Set("credential_id", Value::String(g.CredentialID));
  result.Set("client_data_json", b64(g.ClientDataJSON));
  result.Set("attestation_object", b64(g.AttestationObject));
  result.Set("authenticator_data", b64(g.AuthenticatorData));
  result.Set("public_key", b64(g.PublicKeySPKI));
  result.Set("alg", Value::Int(g.Alg));
  return OKResponse(id, std::move(result));
}

Value Core::assertPasskeyLocked(const protocol::Caller& caller, const std::string& id, const protocol::Request& req) {
  const protocol::PasskeyReq& pk = req.Passkey;
  auto host = passkey::CheckOriginAndRPID(req.Origin, pk.RPID);
  if (!host) {
    return ErrorResponse(id, Is(host.error(), passkey::ErrAddressMismatch) ? protocol::kNoMatch : protocol::kBadRequest);
  }
  const std::string rpID = passkey::RelyingPartyID(pk.RPID, *host);
  vault::Place at = browser::FindPasskeyForAssert(*in_.vault, rpID, pk);
  if (!at.found()) return ErrorResponse(id, protocol::kNoMatch);
  // A reference into the vault's list, not a copy: no passkey may be added or removed there before
  // its last use below.
  vault::Passkey& stored = at.vault.data->passkeys[static_cast<std::size_t>(at.index)];

  passkey::PasskeyRecord record = browser::VaultToPasskeyRecord(stored);
  // Sign works on the copy and raises the counter there, so a failure leaves the stored passkey
  // unchanged.
  auto signedWith = passkey::Sign(&record, req.Origin, pk.RPID, pk.Challenge);
  if (!signedWith) {
    const Error& e = signedWith.error();
    if (Is(e, passkey::ErrAddressMismatch)) return ErrorResponse(id, protocol::kNoMatch);
    if (Is(e, passkey::ErrChallenge) || Is(e, passkey::ErrNotWebsite) || Is(e, passkey::ErrAccount)) {
      return ErrorResponse(id, protocol::kBadRequest);
    }
    return ErrorResponse(id, protocol::kInternal);
  }
  const std::string now = FormatRFC3339(clockNow());
  // A stored counter of 41 comes back as 42; one of 0 stays 0.
  stored.sign_count = record.SignCount;
  stored.modified = now;
  ++in_.generation;
  // A failed save keeps the new counter in memory: a counter that went up is always safe.
  if (!persistPasskeyChangeLocked(BrowserActivity{"passkey", passkeyTitle(stored), stored.rp_id, caller.Browser, now})) {
    // The signature is dropped, so the site does not see a counter whose save failed. With 7
    // stored, this attempt leaves 8 in memory and the next one signs with 9.
    return ErrorResponse(id, protocol::kInternal);
  }

  const passkey::PasskeyAssertion& a = *signedWith;
  Value result = Value::Object();
  result.Set("credential_id", Value::String(a.CredentialID));
  result.Set("client_data_json", b64(a.ClientDataJSON));
  result.Set("authenticator_data", b64(a.AuthenticatorData));
  result.Set("signature", b64(a.Signature));
  result.Set("user_handle", b64(a.UserHandle));
  result.Set("sign_count", Value::Uint(a.SignCount));
  // A passkey that came from elsewhere (a restored or synced vault) may carry ids too long to
  // send; the raised counter stays, which is always safe.
  return browser::WithinHostLimit(OKResponse(id, std::move(result)), id, protocol::kReplyTooLong);
}

}  // namespace elvarin::app
