// Opening and writing the vault file (all versions), password changes and the open vault's
// accessors.
#include "core/vault/unlocked.h"

#include <algorithm>

#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/vault/text.h"
#include "core/vault/unlocked_internal.h"

namespace elvarin::vault {

using namespace internal;

// The declared move operations leave Account without a copy constructor, so each secret is
// duplicated by hand. A new secret field has to be added here and in Wipe.
Account Account::Clone() const {
  Account a;
  a.sk = sk.Clone();
  a.unlock_key = unlock_key.Copy();
  a.x_priv = x_priv.Copy();
  a.ed_seed = ed_seed.Copy();
  return a;
}

void Account::Wipe() {
  sk.Wipe();
  unlock_key.Clear();
  x_priv.Clear();
  ed_seed.Clear();
}

std::string PendingKey::AccountID() const {
  if (header_ && header_->account) return header_->account->id;
  return {};
}

// account_ stays engaged, so SecretKey() still returns a pointer afterwards, now to a wiped key.
void PendingKey::Wipe() {
  if (account_) account_->Wipe();
}

// This vault's own keys are wiped before they are replaced. A moved-from optional stays engaged,
// so other.acct_ is reset; otherwise other would still report itself as protected.
Unlocked& Unlocked::operator=(Unlocked&& other) noexcept {
  if (this != &other) {
    Wipe();
    header_ = std::move(other.header_);
    kek_ = std::move(other.kek_);
    acct_ = std::move(other.acct_);
    other.acct_.reset();
    dek_ = std::move(other.dek_);
    data_ = std::move(other.data_);
    others_ = std::move(other.others_);
  }
  return *this;
}

// Also runs from the destructor and before a move assignment. acct_ stays engaged, so Protected()
// and FileVersion() answer as before.
void Unlocked::Wipe() {
  kek_.Clear();
  dek_.Clear();
  if (acct_) acct_->Wipe();
  for (auto& o : others_) o.key.Clear();
}

// Shows the extra vaults only as a number, so neither their ids nor any key appear in the text.
std::string Unlocked::String() const {
  return "Unlocked{" + data_.String() + ", " + std::to_string(others_.size()) + " other vaults}";
}

// Picks the lowest version that can hold the current content, so the result can fall as well as
// rise. Removing the only extra vault from an unnamed main vault gives 1 again, unless a trashed
// entry still has from set.
std::uint16_t Unlocked::FileVersion() const {
  if (acct_) return 3;
  if (!others_.empty() || !data_.name.empty()) return 2;
  for (const auto& t : data_.trash) {
    if (t.from) return 2;
  }
  return 1;
}

std::string Unlocked::AccountID() const {
  if (acct_ && header_.account) return header_.account->id;
  return {};
}

std::optional<vault::SecretKey> Unlocked::SecretKey() const {
  if (!acct_) return std::nullopt;
  return acct_->sk.Clone();
}

std::optional<SecretBytes> Unlocked::UnlockKey() const {
  if (!acct_) return std::nullopt;
  return acct_->unlock_key.Copy();
}

std::optional<PublicKeyPair> Unlocked::PublicKeys() const {
  if (!acct_ || !header_.account) return std::nullopt;
  return PublicKeyPair{header_.account->x25519_public, header_.account->ed25519_public};
}

std::optional<SecretBytes> Unlocked::VaultKey(std::string_view id) const {
  for (const auto& o : others_) {
    if (o.id == id) return o.key.Copy();
  }
  return std::nullopt;
}

// The key wraps are copied along with the keys, so the clone's next save can reuse them instead of
// wrapping again.
Unlocked Unlocked::Clone() const {
  Unlocked u;
  u.header_ = header_;
  u.kek_ = kek_.Copy();
  if (acct_) u.acct_ = acct_->Clone();
  u.dek_ = dek_.Copy();
  u.data_ = data_;
  for (const auto& o : others_) {
    OtherVault c;
    c.id = o.id;
    c.key = o.key.Copy();
    c.wrap_nonce = o.wrap_nonce;
    c.wrapped = o.wrapped;
    c.data = o.data;
    u.others_.push_back(std::move(c));
  }
  return u;
}

// saved holds one entry more than wraps, because the main vault comes first: extra vault i has
// wraps[i] and saved[i + 1].
Unlocked::WriteState Unlocked::SaveWriteState() const {
  WriteState st;
  st.header = header_;
  st.saved.push_back(data_.saved);
  for (const auto& o : others_) {
    st.wraps.emplace_back(o.wrap_nonce, o.wrapped);
    st.saved.push_back(o.data.saved);
  }
  return st;
}

// Entries are matched by position, not by id, so the extra vaults must also be in the same order.
// Keys are not part of the state because a save does not change them.
void Unlocked::RestoreWriteState(WriteState state) {
  header_ = std::move(state.header);
  if (!state.saved.empty()) data_.saved = std::move(state.saved[0]);
  for (std::size_t i = 0; i < others_.size() && i < state.wraps.size(); ++i) {
    others_[i].wrap_nonce = std::move(state.wraps[i].first);
    others_[i].wrapped = std::move(state.wraps[i].second);
    if (i + 1 < state.saved.size()) others_[i].data.saved = std::move(state.saved[i + 1]);
  }
}

// ---- Writing ---------------------------------------------------------------------------------

Result<elvarin::Bytes> Unlocked::Bytes() {
  ELV_ASSIGN(std::string text, FileText());
  return elvarin::Bytes(text.begin(), text.end());
}

// Works in three stages: check the vault, prepare the header and key wraps, then seal the payloads
// and write the text. header_ and the stored wraps are replaced only after WriteFileText has
// succeeded.
Result<std::string> Unlocked::FileText() {
  // Never write a file that the reader would refuse: extra vaults need valid, distinct ids
  // and a name.
  for (std::size_t i = 0; i < others_.size(); ++i) {
    // decryptVaults rejects an extra vault without a name or with a key of another size, so such a
    // vault must not reach the file.
    const OtherVault& o = others_[i];
    if (!ValidVaultID(o.id) || o.data.name.empty() || o.key.size() != prim::kKeySize) {
      return Fail(MalformedError("could not serialize"));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (others_[j].id == o.id) return Fail(MalformedError("could not serialize"));
    }
  }
  if (dek_.size() != prim::kKeySize) return Fail(MalformedError("could not serialize"));
  const std::string now = NowRFC3339();
  // The header and the wraps are computed into copies first, so that a failure leaves the
  // vault's keys and wraps as they were.
  Header header = header_;
  std::vector<elvarin::Bytes> wrap_nonces, wraps;
  for (const auto& o : others_) {
    wrap_nonces.push_back(o.wrap_nonce);
    wraps.push_back(o.wrapped);
  }

  if (acct_) {
    // The header must agree with acct_, because the account's public part is written from it.
    if (header.version != 3 || !header.account) return Fail(MalformedError("could not serialize"));
    ELV_ASSIGN(SecretBytes ring, UnlockedAccess::keyringBytes(*this));
    // The keyring is sealed again on each save under the same unlock key, so it needs a new nonce
    // each time.
    ELV_ASSIGN(header.nonce, RandomBytes(prim::kNonceSize));
    auto sealed = prim::Seal(acct_->unlock_key.span(), header.nonce, ring.span(), KeyringAAD(header));
    if (!sealed) return Fail(MalformedError("encryption failed"));
    header.sealed = std::move(*sealed);
  } else {
    std::uint16_t version = FileVersion();
    // The associated data of the wraps is built from the header, so a new version makes the old
    // ones unusable. Adding a first extra vault to a version 1 file gives version 2: the main key
    // is wrapped again with the same KEK, and the cleared wraps are remade below. With an
    // unchanged version the stored wrap is reused.
    if (version != header.version) {
      header.version = version;
      ELV_ASSIGN(header.nonce, RandomBytes(prim::kNonceSize));
      auto sealed = prim::Seal(kek_.span(), header.nonce, dek_.span(), WrapAAD(header));
      if (!sealed) return Fail(MalformedError("encryption failed"));
      header.sealed = std::move(*sealed);
      for (auto& w : wraps) w.clear();
    }
    for (std::size_t i = 0; i < others_.size(); ++i) {
      // Wraps that still fit are kept. With one vault loaded from the file and one just added,
      // only the added one is wrapped here.
      if (!wraps[i].empty()) continue;
      ELV_ASSIGN(wrap_nonces[i], RandomBytes(prim::kNonceSize));
      auto sealed = prim::Seal(kek_.span(), wrap_nonces[i], others_[i].key.span(), VaultWrapAAD(header, others_[i].id));
      if (!sealed) return Fail(MalformedError("encryption failed"));
      wraps[i] = std::move(*sealed);
    }
  }

  // The saved times are set at once; they are harmless to keep when a later step fails.
  data_.saved = now;
  for (auto& o : others_) o.data.saved = now;
  // The list of ids goes into the main payload's associated data. decryptVaults rebuilds it in
  // file order, so an extra vault that is removed or moved in the file makes the main payload fail
  // to open.
  std::vector<std::string> ids;
  for (const auto& o : others_) ids.push_back(o.id);
  ELV_ASSIGN(SealedPayload payload, SealPayload(data_, dek_.span(), PayloadAAD(header, ids)));
  std::vector<SealedPayload> sealed;
  sealed.reserve(others_.size());
  for (const auto& o : others_) {
    // Each extra payload is bound to the main payload's nonce, so the main payload must be sealed
    // first. An extra payload taken from a file with another main nonce does not open.
    ELV_ASSIGN(SealedPayload p, SealPayload(o.data, o.key.span(), VaultPayloadAAD(header, o.id, payload.nonce)));
    sealed.push_back(std::move(p));
  }
  std::vector<VaultView> vaults;
  vaults.reserve(others_.size());
  for (std::size_t i = 0; i < others_.size(); ++i) {
    VaultView view{others_[i].id, std::nullopt, sealed[i].view()};
    // A protected file has no wrap per vault, so key_wrap stays absent there.
    if (!acct_) view.key_wrap = SealedView{wrap_nonces[i], wraps[i]};
    vaults.push_back(view);
  }
  ELV_ASSIGN(std::string text, WriteFileText(header, {header.nonce, header.sealed}, payload.view(), vaults));

  // Everything worked: keep the new header and wraps.
  header_ = std::move(header);
  for (std::size_t i = 0; i < others_.size(); ++i) {
    others_[i].wrap_nonce = std::move(wrap_nonces[i]);
    others_[i].wrapped = std::move(wraps[i]);
  }
  return text;
}

// ---- Opening ---------------------------------------------------------------------------------

Result<Unlocked> UnlockedAccess::decryptVaults(ParsedFile& file, std::vector<SecretBytes>& keys, Header header,
                                               SecretBytes kek, std::optional<Account> account) {
  // keys[0] belongs to the main vault and keys[i + 1] to file.vaults[i]. The caller must fill the
  // list in that order, as OpenWith does.
  Unlocked u;
  u.header_ = std::move(header);
  u.kek_ = std::move(kek);
  u.acct_ = std::move(account);
  // Every failure below leaves through here, so the keys in the list and those already in u are
  // wiped, and the caller gets the same error whichever step failed.
  auto damaged = [&]() {
    WipeKeys(keys);
    u.Wipe();
    return Fail(Fixed(ErrDamaged));
  };
  // Must come before any indexing: the loops below read keys[i + 1] without a check of their own.
  if (keys.size() != file.vaults.size() + 1) return damaged();
  for (const auto& k : keys) {
    if (k.size() != prim::kKeySize) return damaged();
  }
  std::vector<std::string> ids;
  for (const auto& v : file.vaults) ids.push_back(v.id);
  {
    auto plain = prim::Unseal(keys[0].span(), file.payload_nonce, file.payload, PayloadAAD(u.header_, ids));
    if (!plain) return damaged();
    auto data = DecodeData(plain->span());
    if (!data) return damaged();
    u.data_ = std::move(*data);
  }
  for (std::size_t i = 0; i < file.vaults.size(); ++i) {
    const ParsedVault& pv = file.vaults[i];
    auto plain = prim::Unseal(keys[i + 1].span(), pv.payload_nonce, pv.payload,
                              VaultPayloadAAD(u.header_, pv.id, file.payload_nonce));
    if (!plain) return damaged();
    auto data = DecodeData(plain->span());
    if (!data || data->name.empty()) return damaged();
    OtherVault o;
    o.id = pv.id;
    o.wrap_nonce = pv.wrap_nonce;
    o.wrapped = pv.wrapped;
    o.data = std::move(*data);
    u.others_.push_back(std::move(o));
  }
  // The keys move only after every payload has opened and decoded. Until then they stay in the
  // list, where damaged() wipes them.
  u.dek_ = std::move(keys[0]);
  for (std::size_t i = 0; i < u.others_.size(); ++i) u.others_[i].key = std::move(keys[i + 1]);
  WipeKeys(keys);
  return u;
}

Result<Unlocked> Unlocked::OpenWith(ByteView file, const Credentials& creds) {
  ELV_ASSIGN(ParsedFile parsed, ParseFile(file));
  // Version 3 branches off before any derivation, because its key needs the Secret Key as well as
  // the password.
  if (parsed.header.version == 3) return UnlockedAccess::openProtected(parsed, creds);

  ELV_ASSIGN(SecretBytes kek, DeriveKEK(creds.password, parsed.header.salt, parsed.header.kdf));
  std::vector<SecretBytes> keys;
  {
    auto dek = prim::Unseal(kek.span(), parsed.header.nonce, parsed.header.sealed, WrapAAD(parsed.header));
    // A wrong password and an altered header or wrap look the same here, and both are reported as
    // a wrong password. Once the main key has opened, the KEK is known to be right, so a failing
    // extra wrap below means damage.
    if (!dek) return FailWith(ErrWrongPassword);
    keys.push_back(std::move(*dek));
  }
  for (const auto& v : parsed.vaults) {
    auto key = prim::Unseal(kek.span(), v.wrap_nonce, v.wrapped, VaultWrapAAD(parsed.header, v.id));
    if (!key) {
      WipeKeys(keys);
      return FailWith(ErrDamaged);
    }
    keys.push_back(std::move(*key));
  }
  Header header = parsed.header;
  return UnlockedAccess::decryptVaults(parsed, keys, std::move(header), std::move(kek), std::nullopt);
}

// ---- Password ----------------------------------------------------------------------------------

namespace {
// Counts characters after normalisation, not bytes: an e followed by U+0301 becomes one character
// and counts once.
Status checkPasswordLength(std::string_view password) {
  ELV_ASSIGN(SecretBytes nfc, text::NormalizeNFC(password));
  if (text::CountRunes(nfc.view()) < static_cast<std::size_t>(kMinPasswordLength)) {
    return FailWith(ErrPasswordTooShort);
  }
  return Ok();
}
}  // namespace

// Only the key derived from the password changes; the main key and the extra vaults' keys stay.
// The new header is built apart and installed after the last step that can fail, so an error
// leaves the old password in force. The file itself changes with the next save.
Status Unlocked::ChangePassword(std::string_view password, const vault::KdfParams& kdf) {
  ELV_TRY(checkPasswordLength(password));
  Header header;
  header.kdf = kdf;
  ELV_ASSIGN(header.salt, RandomBytes(16));
  if (acct_) {
    header.version = 3;
    // Must be set before DeriveUnlockKey, which takes the new header as input. nonce and sealed
    // stay empty in this branch because FileText seals the keyring anew on each save.
    header.account = header_.account;
    ELV_ASSIGN(SecretBytes unlock, DeriveUnlockKey(password, acct_->sk, header));
    acct_->unlock_key = std::move(unlock);
    header_ = std::move(header);
    return Ok();
  }
  // The version is kept even if the content now calls for another one; the next save compares it
  // with FileVersion() and wraps again if they differ.
  header.version = header_.version;
  ELV_ASSIGN(SecretBytes kek, DeriveKEK(password, header.salt, header.kdf));
  ELV_ASSIGN(header.nonce, RandomBytes(prim::kNonceSize));
  auto sealed = prim::Seal(kek.span(), header.nonce, dek_.span(), WrapAAD(header));
  if (!sealed) return Fail(MalformedError("encryption failed"));
  header.sealed = std::move(*sealed);
  kek_ = std::move(kek);
  header_ = std::move(header);
  // These wraps were made with the old KEK. Empty ones tell FileText to wrap the keys again; left
  // in place, they would be written as they are and fail to open with the new password.
  for (auto& o : others_) o.wrapped.clear();
  return Ok();
}

// Derives the key again with the current salt and settings and compares it with the one in memory,
// so the file is not read and each call costs a full derivation. After ChangePassword the new
// password passes even before a save.
Status Unlocked::VerifyPassword(std::string_view password) const {
  if (acct_) {
    ELV_ASSIGN(SecretBytes unlock, DeriveUnlockKey(password, acct_->sk, header_));
    if (!ConstantTimeEqual(unlock.span(), acct_->unlock_key.span())) return FailWith(ErrWrongPassword);
    return Ok();
  }
  ELV_ASSIGN(SecretBytes kek, DeriveKEK(password, header_.salt, header_.kdf));
  if (!ConstantTimeEqual(kek.span(), kek_.span())) return FailWith(ErrWrongPassword);
  return Ok();
}

// ---- Without keys ------------------------------------------------------------------------------

Result<FileInfo> Inspect(ByteView file) {
  // Nothing is decrypted, so the payloads are checked but not decoded.
  ELV_ASSIGN(ParsedFile parsed, ParseFile(file, Payloads::kCheck));
  // For a file without an account, account_id and secret_key_id keep their default values.
  FileInfo info;
  info.version = parsed.header.version;
  info.kdf = parsed.header.kdf;
  info.salt = parsed.header.salt;
  if (parsed.header.account) {
    info.account_id = parsed.header.account->id;
    info.secret_key_id = parsed.header.account->secret_key_id;
  }
  return info;
}

Status CheckContainer(ByteView file) {
  ELV_TRY(ParseFile(file, Payloads::kCheck));
  return Ok();
}

}  // namespace elvarin::vault

namespace elvarin::vault::testing {

// Builds a version 1 vault in memory, ready for FileText. The order matters: the salt is needed
// for the KEK, and the header fields must be set before WrapAAD reads them. As FileVersion() is
// also 1 for this empty vault, the first save reuses the wrap made here.
Result<Unlocked> NewUnprotected(std::string_view password, const KdfParams& kdf) {
  Unlocked u;
  Header& h = UnlockedAccess::header(u);
  h.version = 1;
  h.kdf = kdf;
  ELV_ASSIGN(h.salt, RandomBytes(16));
  ELV_ASSIGN(UnlockedAccess::kek(u), internal::DeriveKEK(password, h.salt, kdf));
  UnlockedAccess::dek(u) = SecretBytes(32);
  ELV_TRY(RandomBytes(UnlockedAccess::dek(u).span()));
  ELV_ASSIGN(h.nonce, RandomBytes(prim::kNonceSize));
  ELV_ASSIGN(h.sealed, prim::Seal(UnlockedAccess::kek(u).span(), h.nonce, UnlockedAccess::dek(u).span(),
                                  internal::WrapAAD(h)));
  u.data().saved = NowRFC3339();
  return u;
}

// Both functions return references into u, so they must not be used after u is gone.
const SecretBytes& MainKey(const Unlocked& u) { return UnlockedAccess::dek(u); }
// Reads the account without a check, so u must be protected; a vault from NewUnprotected has none.
const SecretBytes& UnlockKeyOf(const Unlocked& u) { return UnlockedAccess::account(u)->unlock_key; }

}  // namespace elvarin::vault::testing
