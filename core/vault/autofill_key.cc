/*
 * Seals a protected vault's unlock key under a key derived from the master password, and opens it
 * again from the resulting JSON text. AutoFillKey writes the file; both readers go through
 * parseAutoFillKey, which checks form and version before any value is used. The account id, the
 * vault's salt and the derivation settings are stored in the clear but also enter the seal as
 * additional data, so writer and reader must build that data identically.
 */
#include "core/vault/autofill_key.h"

#include <set>

#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"

namespace elvarin::vault {

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
constexpr std::size_t kSaltBytes = 16;
constexpr std::string_view kAADLabel = "elvarin autofill key v1";

Error unusable() { return Fixed(ErrAutoFillKeyUnusable); }

struct KeyFile {
  std::string format;
  std::uint64_t version = 0;
  std::string account;
  std::string vault_salt;
  KdfParams kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  bool has_version = false;
  int members = 0;
};

// Appends the number with its highest byte first: 19456 becomes 00 00 4C 00.
void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The zero bytes mark where the label and the account id end, and the three numbers have a fixed
// width. Changing the order or a separator would make existing files fail to open.
Bytes additionalData(std::string_view account, ByteView vaultSalt, const KdfParams& kdf) {
  Bytes aad = ToBytes(kAADLabel);
  aad.push_back(0);
  aad.insert(aad.end(), account.begin(), account.end());
  aad.push_back(0);
  aad.insert(aad.end(), vaultSalt.begin(), vaultSalt.end());
  putU32(aad, kdf.memory_kib);
  putU32(aad, kdf.iterations);
  putU32(aad, kdf.parallelism);
  return aad;
}

// Reads the file's object; the members of version 1 must all be there, once each.
Result<KeyFile> parseAutoFillKey(ByteView file) {
  if (file.empty() || file.size() > kMaxFileBytes) return Fail(unusable());
  KeyFile k;
  std::set<std::string, std::less<>> seen;
  strictjson::DecodeOptions options;
  // Unknown members are let through so that a file of a newer version with extra ones still
  // reaches the version check. They are taken out of the count again below.
  options.reject_unknown = false;
  strictjson::Decoder d(AsText(file), options);
  Status read = d.Object([&](std::string_view name) -> Status {
    // Refusing repeated names is what makes the count of 10 prove that each expected member is
    // there.
    if (!seen.emplace(name).second) return Fail(unusable());
    ++k.members;
    if (name == "format") return d.String(k.format);
    if (name == "version") {
      k.has_version = true;
      return d.Uint(k.version, UINT64_MAX);
    }
    if (name == "account") return d.String(k.account);
    if (name == "vault_salt") return d.String(k.vault_salt);
    if (name == "memory_kib") return d.Uint(k.kdf.memory_kib);
    if (name == "iterations") return d.Uint(k.kdf.iterations);
    if (name == "parallelism") return d.Uint(k.kdf.parallelism);
    if (name == "salt") return d.String(k.salt);
    if (name == "nonce") return d.String(k.nonce);
    if (name == "ciphertext") return d.String(k.ciphertext);
    --k.members;
    return d.Unknown(name);
  });
  if (!read || !d.End() || k.format != kAutoFillKeyFormat) return Fail(unusable());
  if (!k.has_version) return Fail(unusable());
  // Comes before the member count, since another version may have a different set of members and
  // should be reported as newer, not as unusable.
  if (k.version != 1) return FailWith(ErrNewerVersion);
  if (k.members != 10) return Fail(unusable());
  return k;
}

}  // namespace

Result<std::string> AutoFillKey(const Unlocked& vault, std::string_view password, const KdfParams& kdf) {
  if (!vault.Protected()) return FailWith(ErrNotProtected);
  ELV_TRY(vault.VerifyPassword(password));
  auto unlockKey = vault.UnlockKey();
  if (!unlockKey || unlockKey->size() != prim::kKeySize) return FailWith(ErrNotProtected);
  ELV_ASSIGN(Bytes salt, RandomBytes(kSaltBytes));
  ELV_ASSIGN(Bytes nonce, RandomBytes(prim::kNonceSize));
  // The wrapping key is a SecretBytes: zeroed on every way out.
  ELV_ASSIGN(SecretBytes wrap, internal::DeriveKEK(password, salt, kdf));
  const std::string account = vault.AccountID();
  const Bytes& vaultSalt = vault.header().salt;
  ELV_ASSIGN(Bytes sealed, prim::Seal(wrap.span(), nonce, unlockKey->span(), additionalData(account, vaultSalt, kdf)));
  strictjson::Writer w;
  w.BeginObject();
  w.Name("format").String(kAutoFillKeyFormat);
  w.Name("version").Uint(1);
  w.Name("account").String(account);
  w.Name("vault_salt").Base64String(vaultSalt);
  w.Name("memory_kib").Uint(kdf.memory_kib);
  w.Name("iterations").Uint(kdf.iterations);
  w.Name("parallelism").Uint(kdf.parallelism);
  w.Name("salt").Base64String(salt);
  w.Name("nonce").Base64String(nonce);
  w.Name("ciphertext").Base64String(sealed);
  w.EndObject();
  return w.Finish();
}

Result<KdfParams> AutoFillKeyKdf(ByteView file) {
  ELV_ASSIGN(KeyFile k, parseAutoFillKey(file));
  return k.kdf;
}

Result<SecretBytes> OpenAutoFillKey(ByteView file, std::string_view password, std::string_view accountID,
                                    ByteView vaultSalt) {
  ELV_ASSIGN(KeyFile k, parseAutoFillKey(file));
  auto fileVaultSalt = strictjson::Base64(k.vault_salt);
  auto salt = strictjson::Base64(k.salt);
  auto nonce = strictjson::Base64(k.nonce);
  auto sealed = strictjson::Base64(k.ciphertext);
  if (!fileVaultSalt || !salt || !nonce || !sealed || salt->size() != kSaltBytes ||
      nonce->size() != prim::kNonceSize) {
    return Fail(unusable());
  }
  // Both values are known without the password, so an outdated file is told apart before the
  // costly derivation. The lengths are compared first, then the bytes.
  if (accountID.empty() || accountID != k.account || fileVaultSalt->size() != vaultSalt.size() ||
      !ConstantTimeEqual(*fileVaultSalt, vaultSalt)) {
    return FailWith(ErrAutoFillKeyStale);
  }
  auto wrap = internal::DeriveKEK(password, *salt, k.kdf);
  // Derivation fails on settings it does not accept, which is the file's fault and not the
  // password's.
  if (!wrap) return Fail(unusable());
  auto opened = prim::Unseal(wrap->span(), *nonce, *sealed, additionalData(k.account, *fileVaultSalt, k.kdf));
  // A failed unseal can't tell a wrong password from altered contents. A file whose iterations
  // were edited from 2 to 3 therefore also ends here.
  if (!opened) return FailWith(ErrWrongPassword);
  if (opened->size() != prim::kKeySize) {
    // The unsealed bytes are secret even when their length is wrong, so they are cleared before
    // the error is returned.
    opened->Clear();
    return Fail(unusable());
  }
  return std::move(*opened);
}

}  // namespace elvarin::vault
