// The vault container: associated data, key derivation and the reader's checks after the JSON
// layer (presence, algorithms, ranges, base64 and lengths, ids).
#include <algorithm>
#include <cstring>
#include <set>

#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/primitives.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/vault/text.h"

namespace elvarin::vault::internal {

namespace {

// Big-endian by shifts, whatever the machine's byte order: version 3 becomes 00 03.
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Appends through resize and memcpy: g++ 12 misreads the inlined range insert into a
// reserved vector as an overflow (-Wstringop-overflow).
void putRaw(Bytes& out, const void* p, std::size_t n) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
void putText(Bytes& out, std::string_view s) { putRaw(out, s.data(), s.size()); }
void putBytes(Bytes& out, ByteView b) { putRaw(out, b.data(), b.size()); }
void putID(Bytes& out, std::string_view id) {
  // The count in front keeps neighbouring ids apart: "ab" then "c" differs from "a" then "bc". One
  // byte can count up to 255, so ids must not be longer.
  out.push_back(static_cast<std::uint8_t>(id.size()));
  putText(out, id);
}

Result<Bytes> b64(std::string_view text, std::string_view reason) {
  auto r = strictjson::Base64(text);
  if (!r) return Fail(MalformedError(reason));
  return std::move(*r);
}

// Step 13 for the main key wrap or keyring and step 16 for a vault's key wrap: nonce, then the
// sealed bytes. A payload that is only checked is judged on its decoded length alone and not
// decoded (sealed stays empty).
Status readSealed(const RawSealed& raw, bool key_wrap, Bytes& nonce, Bytes& sealed,
                  Payloads payloads = Payloads::kDecode) {
  ELV_ASSIGN(nonce, b64(raw.nonce.View(), "bad nonce"));
  if (nonce.size() != prim::kNonceSize) return Fail(MalformedError("bad nonce length"));
  const std::string_view reason = key_wrap ? "bad key wrap" : "bad payload";
  std::size_t size = 0;
  if (!key_wrap && payloads == Payloads::kCheck) {
    auto n = strictjson::Base64Size(raw.ciphertext.View());
    if (!n) return Fail(MalformedError(reason));
    size = *n;
  } else {
    ELV_ASSIGN(sealed, b64(raw.ciphertext.View(), reason));
    size = sealed.size();
  }
  // A wrap holds exactly one key and its tag. Other seals, the version 3 keyring included, need
  // only be as long as a tag, so one with an empty plaintext passes.
  if (key_wrap && size != prim::kKeySize + prim::kTagSize) {
    return Fail(MalformedError("bad key wrap length"));
  }
  if (!key_wrap && size < prim::kTagSize) return Fail(MalformedError("payload too short"));
  return Ok();
}

Status parseAccount(const RawAccount& raw, AccountHeader& out) {
  if (!ValidVaultID(raw.id)) return Fail(MalformedError("bad account id"));
  out.id = raw.id;
  auto fixed = [](const std::string& text, std::span<std::uint8_t> dst) -> Status {
    auto r = strictjson::Base64(text);
    // The size must match exactly: the copy below writes every decoded byte, so a longer value
    // would run past dst and a shorter one would leave part of it unset.
    if (!r || r->size() != dst.size()) return Fail(MalformedError("bad account"));
    std::copy(r->begin(), r->end(), dst.begin());
    return Ok();
  };
  ELV_TRY(fixed(raw.secret_key_id, out.secret_key_id));
  ELV_TRY(fixed(raw.x25519_public, out.x25519_public));
  ELV_TRY(fixed(raw.ed25519_public, out.ed25519_public));
  ELV_TRY(fixed(raw.signature, out.signature));
  return Ok();
}

}  // namespace

// The associated data built below starts with these bytes, so the order and width of the fields
// belong to the file format: changing either makes existing files fail authentication.
Bytes AadPrefix(const Header& h) {
  Bytes out;
  out.reserve(64 + h.salt.size() + (h.account ? 200 : 0));
  putText(out, "ELVARIN-VAULT");
  out.push_back(0);
  put16(out, h.version);
  putText(out, kKdfAlg);
  out.push_back(0);
  put32(out, kKdfVersion);
  put32(out, h.kdf.memory_kib);
  put32(out, h.kdf.iterations);
  put32(out, h.kdf.parallelism);
  out.push_back(static_cast<std::uint8_t>(h.salt.size()));
  putBytes(out, h.salt);
  // Versions 1 and 2 stop at the salt. In version 3 a changed account id, key id, public key or
  // signature alters the associated data, so the seals no longer open.
  if (h.version == 3 && h.account) {
    const AccountHeader& a = *h.account;
    putText(out, "account");
    out.push_back(0);
    putID(out, a.id);
    putBytes(out, a.secret_key_id);
    putBytes(out, a.x25519_public);
    putBytes(out, a.ed25519_public);
    putBytes(out, a.signature);
  }
  return out;
}

// The label at the end separates purposes: bytes sealed as a key wrap do not open as a keyring,
// even under the same key.
Bytes WrapAAD(const Header& h) {
  Bytes out = AadPrefix(h);
  putText(out, "key-wrap");
  return out;
}

Bytes KeyringAAD(const Header& h) {
  Bytes out = AadPrefix(h);
  putText(out, "keyring");
  return out;
}

// With the id in the data, a wrap moved to another vault's entry fails to open.
Bytes VaultWrapAAD(const Header& h, std::string_view id) {
  Bytes out = AadPrefix(h);
  putText(out, "vault-key-wrap");
  putID(out, id);
  return out;
}

// Covers the main seal's nonce and the ids in the given order, so adding, dropping or reordering
// an id breaks the payload's seal.
Bytes PayloadAAD(const Header& h, const std::vector<std::string>& ids) {
  Bytes out = AadPrefix(h);
  putText(out, "payload");
  putBytes(out, h.nonce);
  for (const auto& id : ids) putID(out, id);
  return out;
}

// The main payload's nonce ties this payload to the main payload it was sealed beside; next to one
// with a different nonce it does not open.
Bytes VaultPayloadAAD(const Header& h, std::string_view id, ByteView main_payload_nonce) {
  Bytes out = AadPrefix(h);
  putText(out, "vault-payload");
  putID(out, id);
  putBytes(out, main_payload_nonce);
  return out;
}

Result<SecretBytes> DeriveKEK(std::string_view password, ByteView salt, const KdfParams& kdf) {
  ELV_TRY(kdf.Validate());
  // NFC gives one key for one password however it was typed: é as a single code point and e plus a
  // combining accent become the same bytes.
  ELV_ASSIGN(SecretBytes pw, text::NormalizeNFC(password));
  SecretBytes kek(prim::kKeySize);
  ELV_TRY(prim::Argon2id(pw.span(), salt, kdf.iterations, kdf.memory_kib, kdf.parallelism, kek.span()));
  return kek;
}

Result<std::array<std::uint8_t, 16>> SecretKeyID(const SecretKey& sk, std::string_view account_id) {
  std::array<std::uint8_t, 16> id{};
  // The label differs from the one in DeriveUnlockKey, so this id, which the file stores
  // unencrypted, is not the key material drawn there from the same Secret Key and account id.
  ELV_TRY(prim::HkdfSha256(sk.bytes(), AsBytes(account_id), AsBytes("elvarin secret key id v3"), id));
  return id;
}

// Needs both secrets: bytes 0 to 31 of ikm are the Argon2id key, bytes 32 to 63 are drawn from the
// Secret Key, and a last HKDF with the file's salt mixes them into one key.
Result<SecretBytes> DeriveUnlockKey(std::string_view password, const SecretKey& sk, const Header& header) {
  if (!header.account) return Fail(Error("no account"));
  const std::string& id = header.account->id;
  ELV_ASSIGN(SecretBytes kek, DeriveKEK(password, header.salt, header.kdf));
  SecretBytes ikm(64);
  std::copy(kek.begin(), kek.end(), ikm.data());
  kek.Clear();
  ELV_TRY(prim::HkdfSha256(sk.bytes(), AsBytes(id), AsBytes("elvarin secret key v3"),
                           std::span<std::uint8_t>(ikm.data() + 32, 32)));
  Bytes info = ToBytes("elvarin unlock key v3");
  info.push_back(0);
  putText(info, id);
  SecretBytes unlock(prim::kKeySize);
  ELV_TRY(prim::HkdfSha256(ikm.span(), header.salt, info, unlock.span()));
  return unlock;
}

Result<ParsedFile> ParseFile(ByteView file, Payloads payloads) {
  if (file.size() > kMaxFileSize) return Fail(MalformedError("file is too large"));
  ELV_ASSIGN(RawContainer raw, DecodeContainer(file));
  const Error structure = MalformedError("unexpected structure");

  // Presence rules.
  if (!raw.has_kdf || !raw.kdf.complete() || !raw.has_payload || !raw.payload.complete()) return Fail(structure);
  // Version 3 has an account and a keyring in place of the main key wrap; a file that mixes the
  // two layouts is refused.
  bool v3 = raw.version == 3;
  if (v3) {
    if (!raw.has_account || !raw.account.complete() || !raw.has_keyring || !raw.keyring.complete() ||
        raw.has_key_wrap) {
      return Fail(structure);
    }
  } else if (!raw.has_key_wrap || !raw.key_wrap.complete() || raw.has_account || raw.has_keyring) {
    return Fail(structure);
  }
  for (const auto& v : raw.vaults) {
    if (!v.has_id || !v.has_payload || !v.payload.complete()) return Fail(structure);
    if (v3 && v.has_key_wrap) return Fail(structure);
    if (!v3 && (!v.has_key_wrap || !v.key_wrap.complete())) return Fail(structure);
  }
  if (raw.version == 1 && raw.has_vaults) return Fail(structure);

  if (raw.kdf.alg != kKdfAlg || raw.kdf.version != kKdfVersion) {
    return Fail(MalformedError("unsupported key derivation"));
  }
  const RawSealed& main_seal = v3 ? raw.keyring : raw.key_wrap;
  if (main_seal.alg != kCipher || raw.payload.alg != kCipher) return Fail(MalformedError("unsupported cipher"));

  ParsedFile out;
  Header& h = out.header;
  h.version = raw.version;
  h.kdf = {raw.kdf.memory_kib, raw.kdf.iterations, raw.kdf.parallelism};
  // The costs come from the file, so they are checked before a key derivation can spend time and
  // memory on them.
  ELV_TRY(h.kdf.Validate());
  ELV_ASSIGN(h.salt, b64(raw.kdf.salt, "bad salt"));
  if (h.salt.size() < 16 || h.salt.size() > 64) return Fail(MalformedError("bad salt length"));
  // In version 3 this seal is a keyring, so only the minimum length applies. The payloads argument
  // is left at its default, so the seal is decoded even for kCheck.
  ELV_TRY(readSealed(main_seal, !v3, h.nonce, h.sealed));
  if (v3) {
    AccountHeader account;
    ELV_TRY(parseAccount(raw.account, account));
    h.account = std::move(account);
  }
  ELV_TRY(readSealed(raw.payload, false, out.payload_nonce, out.payload, payloads));

  std::set<std::string> seen;
  for (const auto& v : raw.vaults) {
    // insert reports false for an id already seen, so a duplicate fails with the same reason as an
    // invalid id.
    if (!ValidVaultID(v.id) || !seen.insert(v.id).second) return Fail(MalformedError("bad vault id"));
    ParsedVault pv;
    pv.id = v.id;
    // The presence rules make this true for version 2 and false for version 3, where wrap_nonce
    // and wrapped stay empty.
    if (v.has_key_wrap) {
      if (v.key_wrap.alg != kCipher) return Fail(MalformedError("unsupported cipher"));
      ELV_TRY(readSealed(v.key_wrap, true, pv.wrap_nonce, pv.wrapped));
    }
    if (v.payload.alg != kCipher) return Fail(MalformedError("unsupported cipher"));
    ELV_TRY(readSealed(v.payload, false, pv.payload_nonce, pv.payload, payloads));
    out.vaults.push_back(std::move(pv));
  }
  return out;
}

}  // namespace elvarin::vault::internal
