// Accounts of version-3 vaults: the account header and its signature, the unlock key, the
// keyring, creating and protecting vaults, new Secret Keys and checks of written bytes.
#include <algorithm>
#include <cstring>

#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/vault/text.h"
#include "core/vault/unlocked.h"
#include "core/vault/unlocked_internal.h"

namespace elvarin::vault {

using namespace internal;

namespace {

constexpr std::uint8_t kKeyringMagic[4] = {'E', 'V', 'K', 'R'};
// 4 magic bytes, 1 version byte, two 32-byte private keys and a 2-byte count: 4 + 1 + 64 + 2 = 71.
constexpr std::size_t kKeyringFixed = 71;

// The id carries its length in front, so its end is clear before the two 32-byte keys begin. The
// Secret Key id is not part of the message, which is why fillHeader can sign before setting it.
Bytes signatureMessage(const AccountHeader& h) {
  Bytes m = ToBytes("elvarin public keys v3");
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(h.id.size()));
  m.insert(m.end(), h.id.begin(), h.id.end());
  m.insert(m.end(), h.x25519_public.begin(), h.x25519_public.end());
  m.insert(m.end(), h.ed25519_public.begin(), h.ed25519_public.end());
  return m;
}

// Public keys, signature and Secret Key id from the account's secrets.
Status fillHeader(AccountHeader& h, const Account& a) {
  // Both public keys must be in the header before signing, because signatureMessage reads them
  // from there. The caller must have set h.id already.
  ELV_TRY(prim::X25519Public(a.x_priv.span(), h.x25519_public));
  ELV_TRY(prim::Ed25519Public(a.ed_seed.span(), h.ed25519_public));
  ELV_TRY(prim::Ed25519Sign(a.ed_seed.span(), signatureMessage(h), h.signature));
  ELV_ASSIGN(h.secret_key_id, SecretKeyID(a.sk, h.id));
  return Ok();
}

// Works the public keys out again from the private ones and compares them with the header, then
// checks the header's signature. This ties the sealed keyring to the readable header.
bool checkKeyPair(const AccountHeader& h, const SecretBytes& x_priv, const SecretBytes& ed_seed) {
  if (x_priv.size() != 32 || ed_seed.size() != 32) return false;
  std::array<std::uint8_t, 32> x{}, ed{};
  if (!prim::X25519Public(x_priv.span(), x) || !prim::Ed25519Public(ed_seed.span(), ed)) return false;
  if (!ConstantTimeEqual(x, h.x25519_public) || !ConstantTimeEqual(ed, h.ed25519_public)) return false;
  return prim::Ed25519Verify(h.ed25519_public, signatureMessage(h), h.signature);
}

struct NewAccount {
  AccountHeader header;
  Account account;
};

Result<NewAccount> newAccount() {
  NewAccount out;
  // The secrets made so far are wiped before an error is returned.
  auto fail = [&](Error e) {
    out.account.Wipe();
    return Fail(std::move(e));
  };
  out.account.x_priv = SecretBytes(32);
  out.account.ed_seed = SecretBytes(32);
  if (auto st = RandomBytes(out.account.x_priv.span()); !st) return fail(st.error());
  auto sk = vault::SecretKey::Generate();
  if (!sk) return fail(sk.error());
  out.account.sk = std::move(*sk);
  if (auto st = RandomBytes(out.account.ed_seed.span()); !st) return fail(st.error());
  auto id = NewID();
  if (!id) return fail(id.error());
  // Must come before fillHeader: the signature and the Secret Key id both depend on the account
  // id.
  out.header.id = *id;
  if (auto st = fillHeader(out.header, out.account); !st) return fail(st.error());
  return out;
}

}  // namespace

// Without a vault it makes a whole new account. With one it keeps the account id and both key
// pairs and replaces just the Secret Key, so ApplyKey accepts the result for that same vault. The
// open vault itself is not changed here.
Result<PendingKey> UnlockedAccess::newPending(std::string_view password, const KdfParams& kdf, const Unlocked* vault) {
  NewAccount na;
  auto fail = [&](Error e) {
    na.account.Wipe();
    return Fail(std::move(e));
  };
  if (vault == nullptr) {
    ELV_ASSIGN(na, newAccount());
  } else {
    // Reads the account without a check, so a vault passed in must already be protected.
    const Account& current = *vault->acct_;
    na.header = *vault->header_.account;
    na.account.x_priv = current.x_priv.Copy();
    na.account.ed_seed = current.ed_seed.Copy();
    auto sk = vault::SecretKey::Generate();
    if (!sk) return fail(sk.error());
    na.account.sk = std::move(*sk);
    if (auto st = fillHeader(na.header, na.account); !st) return fail(st.error());
  }
  Header header;
  header.version = 3;
  header.kdf = kdf;
  auto salt = RandomBytes(16);
  if (!salt) return fail(salt.error());
  header.salt = std::move(*salt);
  header.account = na.header;
  // The header goes into the derivation, so its version, KDF settings, salt and account are filled
  // in first.
  auto unlock = DeriveUnlockKey(password, na.account.sk, header);
  if (!unlock) return fail(unlock.error());
  na.account.unlock_key = std::move(*unlock);
  PendingKey pending;
  pending.header_ = std::move(header);
  pending.account_ = std::move(na.account);
  return pending;
}

// Lays out the fixed part, then one entry per vault: a length byte, the id and a 32-byte key.
// openKeyring reads the same layout back, so the two must change together.
Result<SecretBytes> UnlockedAccess::keyringBytes(const Unlocked& u) {
  const Account& a = *u.acct_;
  if (a.x_priv.size() != 32 || a.ed_seed.size() != 32 || u.dek_.size() != 32) {
    return Fail(MalformedError("could not serialize"));
  }
  // The size is worked out first so that the secrets are written into one buffer. Another vault
  // with a 16-byte id adds 1 + 16 + 32 = 49 bytes.
  std::size_t size = kKeyringFixed + 1 + kMainVaultID.size() + 32;
  for (const auto& o : u.others_) size += 1 + o.id.size() + 32;
  std::size_t count = u.others_.size() + 1;
  if (count > 0xFFFF) return Fail(MalformedError("could not serialize"));
  SecretBytes out(size);
  std::uint8_t* p = out.data();
  std::memcpy(p, kKeyringMagic, 4);
  p[4] = 1;
  std::memcpy(p + 5, a.x_priv.data(), 32);
  std::memcpy(p + 37, a.ed_seed.data(), 32);
  // High byte first: a count of 258 is stored as 1, 2.
  p[69] = static_cast<std::uint8_t>(count >> 8);
  p[70] = static_cast<std::uint8_t>(count);
  std::size_t pos = kKeyringFixed;
  auto entry = [&](std::string_view id, const SecretBytes& key) -> Status {
    // The length must fit one byte, and a key of another size would break the sum made above.
    if (id.size() > 255 || key.size() != 32) return Fail(MalformedError("could not serialize"));
    p[pos++] = static_cast<std::uint8_t>(id.size());
    std::memcpy(p + pos, id.data(), id.size());
    pos += id.size();
    std::memcpy(p + pos, key.data(), 32);
    pos += 32;
    return Ok();
  };
  // The main vault goes first and the others follow in their own order, which openKeyring compares
  // with the list in the file.
  ELV_TRY(entry(kMainVaultID, u.dek_));
  for (const auto& o : u.others_) ELV_TRY(entry(o.id, o.key));
  return out;
}

Result<UnlockedAccess::Keyring> UnlockedAccess::openKeyring(const ParsedFile& file, ByteView unlock_key) {
  const Header& h = file.header;
  auto plain = prim::Unseal(unlock_key, h.nonce, h.sealed, KeyringAAD(h));
  // A failure here is reported as a wrong password, since a wrong unlock key can't open the seal.
  // Once it opens, the key was right, and later mismatches count as damage.
  if (!plain) return FailWith(ErrWrongPassword);
  const SecretBytes& p = *plain;
  Keyring ring;
  // Clears the keys already copied into the ring before giving up.
  auto damaged = [&]() {
    ring.x_priv.Clear();
    ring.ed_seed.Clear();
    WipeKeys(ring.keys);
    return FailWith(ErrDamaged);
  };
  std::vector<std::string_view> expected{kMainVaultID};
  for (const auto& v : file.vaults) expected.push_back(v.id);
  if (p.size() < kKeyringFixed || std::memcmp(p.data(), kKeyringMagic, 4) != 0 || p[4] != 1) return damaged();
  ring.x_priv = SecretBytes(p.data() + 5, 32);
  ring.ed_seed = SecretBytes(p.data() + 37, 32);
  std::size_t count = static_cast<std::size_t>(p[69]) << 8 | p[70];
  // Also bounds the loop below, so expected[i] stays in range.
  if (count != expected.size()) return damaged();
  std::size_t pos = kKeyringFixed;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= p.size()) return damaged();
    std::size_t len = p[pos++];
    // pos is at most p.size() here, so the subtraction can't wrap. An id length of 16 needs 48
    // more bytes.
    if (p.size() - pos < len + 32) return damaged();
    // The ids must match in order, so keys[i] belongs to the vault at place i, with the main vault
    // at 0.
    if (std::string_view(reinterpret_cast<const char*>(p.data() + pos), len) != expected[i]) return damaged();
    pos += len;
    ring.keys.emplace_back(p.data() + pos, 32);
    pos += 32;
  }
  // Bytes left over after the last entry count as damage too.
  if (pos != p.size()) return damaged();
  if (!checkKeyPair(*h.account, ring.x_priv, ring.ed_seed)) return damaged();
  return ring;
}

Result<Unlocked> UnlockedAccess::openProtected(ParsedFile& file, const Credentials& creds) {
  if (!creds.secret_key) return FailWith(ErrSecretKeyNeeded);
  const AccountHeader& ah = *file.header.account;
  ELV_ASSIGN(auto skid, SecretKeyID(*creds.secret_key, ah.id));
  // Compared before the unlock key is derived, so a Secret Key of another vault gets its own error
  // instead of looking like a wrong password.
  if (!ConstantTimeEqual(skid, ah.secret_key_id)) return FailWith(ErrOtherVaultsKey);
  Account account;
  // A ready unlock key takes the place of the password, which is then not looked at. The Secret
  // Key is still required and checked above.
  if (creds.unlock_key) {
    if (creds.unlock_key->size() != 32) return FailWith(ErrWrongPassword);
    account.unlock_key = creds.unlock_key->Copy();
  } else {
    ELV_ASSIGN(account.unlock_key, DeriveUnlockKey(creds.password, *creds.secret_key, file.header));
  }
  auto ring = openKeyring(file, account.unlock_key.span());
  if (!ring) {
    account.Wipe();
    return Fail(ring.error());
  }
  account.sk = creds.secret_key->Clone();
  account.x_priv = std::move(ring->x_priv);
  account.ed_seed = std::move(ring->ed_seed);
  Header header = file.header;
  return decryptVaults(file, ring->keys, std::move(header), SecretBytes(), std::move(account));
}

// Opens file bytes with the keys this vault already holds, without a password. It accepts the file
// just when its protection, account and vault keys agree with the open vault; CheckOpens and
// CheckBytes build on that.
Result<Unlocked> UnlockedAccess::openWithKeys(const Unlocked& self, ByteView bytes) {
  ELV_ASSIGN(ParsedFile file, ParseFile(bytes));
  std::vector<SecretBytes> keys;
  SecretBytes kek;
  std::optional<Account> account;
  const bool self_protected = self.acct_.has_value();
  const bool file_protected = file.header.account.has_value();
  if (self_protected && file_protected && file.header.account->id == self.header_.account->id) {
    auto ring = openKeyring(file, self.acct_->unlock_key.span());
    // No password was typed, so the wrong-password error from openKeyring would mislead and is
    // turned into damage.
    if (!ring) return FailWith(ErrDamaged);
    ring->x_priv.Clear();
    ring->ed_seed.Clear();
    keys = std::move(ring->keys);
  } else if (!self_protected && !file_protected) {
    // Without an account, one key wraps the vault keys directly. They are collected in the order
    // of the protected case: main vault first, then file.vaults.
    auto dek = prim::Unseal(self.kek_.span(), file.header.nonce, file.header.sealed, WrapAAD(file.header));
    if (!dek) return FailWith(ErrDamaged);
    keys.push_back(std::move(*dek));
    for (const auto& v : file.vaults) {
      auto key = prim::Unseal(self.kek_.span(), v.wrap_nonce, v.wrapped, VaultWrapAAD(file.header, v.id));
      if (!key) {
        WipeKeys(keys);
        return FailWith(ErrDamaged);
      }
      keys.push_back(std::move(*key));
    }
  } else {
    // One side is protected and the other isn't, or the accounts differ.
    return FailWith(ErrDamaged);
  }
  Header header = file.header;
  ELV_ASSIGN(Unlocked opened, decryptVaults(file, keys, std::move(header), std::move(kek), std::nullopt));
  // The fingerprint covers ids and keys in order, so a file with one vault key exchanged is
  // refused even though it opened.
  if (opened.others_.size() != self.others_.size() || opened.KeyFingerprint() != self.KeyFingerprint()) {
    opened.Wipe();
    return FailWith(ErrDamaged);
  }
  return opened;
}

// ---- Operations of the open vault ------------------------------------------------------------

Result<std::pair<Unlocked, vault::SecretKey>> Unlocked::CreateProtected(std::string_view password,
                                                                       const vault::KdfParams& kdf) {
  {
    // Normalizing first makes the length independent of how the text was typed: "e" followed by a
    // combining acute accent counts as one character, like the single "é". The block ends the life
    // of the normalized copy early.
    ELV_ASSIGN(SecretBytes nfc, text::NormalizeNFC(password));
    if (text::CountRunes(nfc.view()) < static_cast<std::size_t>(kMinPasswordLength)) {
      return FailWith(ErrPasswordTooShort);
    }
  }
  ELV_ASSIGN(PendingKey pending, UnlockedAccess::newPending(password, kdf, nullptr));
  Unlocked u;
  u.dek_ = SecretBytes(32);
  ELV_TRY(RandomBytes(u.dek_.span()));
  u.data_.saved = NowRFC3339();
  u.header_ = std::move(*pending.header_);
  u.acct_ = std::move(*pending.account_);
  // Moving out of an optional leaves it set, so both are reset to mark the pending key as used.
  pending.account_.reset();
  pending.header_.reset();
  // Copied before u is moved into the result, so the caller gets a Secret Key of its own to show
  // or store.
  vault::SecretKey copy = u.acct_->sk.Clone();
  return std::pair<Unlocked, vault::SecretKey>(std::move(u), std::move(copy));
}

// Checks the current password and then uses it for the new account too. The vault stays
// unprotected until ApplyKey takes the result.
Result<PendingKey> Unlocked::PrepareProtection(std::string_view password, const vault::KdfParams& kdf) const {
  if (acct_) return FailWith(ErrAlreadyProtected);
  ELV_TRY(VerifyPassword(password));
  return UnlockedAccess::newPending(password, kdf, nullptr);
}

Result<PendingKey> Unlocked::PrepareNewSecretKey(std::string_view password) const {
  if (!acct_) return FailWith(ErrNotProtected);
  ELV_TRY(VerifyPassword(password));
  // Passing this vault keeps its account; its KDF settings are reused, but newPending draws a new
  // salt.
  return UnlockedAccess::newPending(password, header_.kdf, this);
}

// The checks come before the first change, so a refused key leaves the vault as it was. Success
// empties pending, and a second call with it fails at the first check.
Status Unlocked::ApplyKey(PendingKey& pending) {
  if (!pending.header_ || !pending.header_->account || !pending.account_) {
    return Fail(Error(std::string(kNoNewSecretKey)));
  }
  // A vault that has no account yet takes on whichever account the pending key brings.
  if (acct_ && pending.header_->account->id != header_.account->id) {
    return Fail(Error(std::string(kKeyForOtherVault)));
  }
  kek_.Clear();
  if (acct_) acct_->Wipe();
  header_ = std::move(*pending.header_);
  acct_ = std::move(*pending.account_);
  pending.header_.reset();
  pending.account_.reset();
  // The vault keys now travel in the keyring, so the separately wrapped copies are dropped.
  for (auto& o : others_) o.wrapped.clear();
  return Ok();
}

// Hashes each vault's id length, id and key, main vault first. Equal results therefore mean the
// same vaults with the same keys in the same order; the data inside plays no part.
std::string Unlocked::KeyFingerprint() const {
  elvarin::Bytes buf;
  auto add = [&](std::string_view id, const SecretBytes& key) {
    buf.push_back(static_cast<std::uint8_t>(id.size()));
    buf.insert(buf.end(), id.begin(), id.end());
    buf.insert(buf.end(), key.begin(), key.end());
  };
  add(kMainVaultID, dek_);
  for (const auto& o : others_) add(o.id, o.key);
  auto digest = prim::Sha256(buf);
  // The buffer held raw vault keys, so it is wiped once the digest is made.
  WipeBytes(buf);
  return HexEncode(digest);
}

// Proves that the bytes open with the current keys and drops the result; unlike CheckBytes it
// doesn't compare the contents.
Status Unlocked::CheckOpens(ByteView file) const {
  ELV_ASSIGN(Unlocked opened, UnlockedAccess::openWithKeys(*this, file));
  opened.Wipe();
  return Ok();
}

Status Unlocked::CheckBytes(ByteView file) const {
  ELV_ASSIGN(Unlocked opened, UnlockedAccess::openWithKeys(*this, file));
  // Compares the encoded forms, and a failed encoding counts as a difference.
  auto same = [](const Data& a, const Data& b) {
    auto ja = EncodeData(a);
    auto jb = EncodeData(b);
    return ja && jb && ConstantTimeEqual(ja->span(), jb->span());
  };
  bool ok = same(opened.data_, data_);
  // Indexing opened.others_ is in range because openWithKeys has already compared the two counts.
  for (std::size_t i = 0; ok && i < others_.size(); ++i) {
    ok = opened.others_[i].id == others_[i].id && same(opened.others_[i].data, others_[i].data);
  }
  // Wiped before the outcome is looked at, so the decrypted copy goes away on a mismatch as well.
  opened.Wipe();
  if (!ok) return FailWith(ErrDamaged);
  return Ok();
}

bool FileInfo::SecretKeyMatches(const vault::SecretKey* key) const {
  if (account_id.empty() || key == nullptr) return false;
  auto id = SecretKeyID(*key, account_id);
  // If the id can't be worked out, the answer is false, the same as for a key that doesn't match.
  return id && ConstantTimeEqual(*id, secret_key_id);
}

}  // namespace elvarin::vault
