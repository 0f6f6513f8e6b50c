// Agile Encryption (password key encryptor, password verifier, data integrity and segmented
// package encryption) of Office packages.
#include <map>
#include <optional>
#include <string>

#include "core/base/crypto.h"
#include "core/base/utf8.h"
#include "core/internal/cfb/cfb.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/offcrypto/agile_internal.h"
#include "core/offcrypto/digest.h"
#include "core/offcrypto/offcrypto.h"

namespace elvarin::offcrypto {
namespace {

// Compared as a plain string to pick out the password entry among the key encryptors; no
// connection is made to it.
constexpr std::string_view kPasswordURI = "http://schemas.microsoft.com/office/2006/keyEncryptor/password";
// Each of the first three blocks is hashed after the password hash, so one slow password
// computation yields three different keys. The two HMAC blocks are hashed after the package salt
// instead and yield IVs.
constexpr std::uint8_t kVerifierInputBlock[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
constexpr std::uint8_t kVerifierValueBlock[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
constexpr std::uint8_t kKeyValueBlock[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
constexpr std::uint8_t kHmacKeyBlock[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
constexpr std::uint8_t kHmacValueBlock[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};
// The package body is encrypted in pieces of this size, each with its own IV. It is a multiple of
// 16, so only the last piece can end in a partial block.
constexpr std::size_t kSegment = 4096;

Error damaged(std::string d) { return AgileError(kAgileDamaged, std::move(d)); }
Error unsupported(std::string d) { return AgileError(kAgileUnsupported, std::move(d)); }

Result<SecretBytes> readStream(const cfb::File& f, std::string_view name, std::uint64_t limit) {
  auto s = f.ReadStream(name);
  if (!s) {
    if (Is(s.error(), cfb::ErrStreamNotFound)) return Fail(damaged("missing stream"));
    return Fail(damaged("unreadable stream"));
  }
  // A stream of exactly the limit is still accepted.
  if (s->size() > limit) return Fail(damaged("stream too large"));
  return s;
}

Result<Bytes> b64(const std::map<std::string, std::string>& attrs, const char* name) {
  auto it = attrs.find(name);
  // An absent attribute is handed on as empty text, not reported as missing.
  auto r = strictjson::Base64(it == attrs.end() ? std::string_view() : std::string_view(it->second));
  if (!r) return Fail(damaged("encryption header value"));
  return r;
}

std::string text(const std::map<std::string, std::string>& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

// Judges no values: a number that does not parse becomes 0, which CheckParams refuses for the key,
// block and hash sizes alike.
Result<CipherParams> readParams(const std::map<std::string, std::string>& a) {
  CipherParams p;
  ELV_ASSIGN(p.salt, b64(a, "saltValue"));
  p.blockSize = ParseUint(text(a, "blockSize"), 64);
  p.keyBits = ParseUint(text(a, "keyBits"), 64);
  p.hashSize = ParseUint(text(a, "hashSize"), 64);
  p.cipher = text(a, "cipherAlgorithm");
  p.chaining = text(a, "cipherChaining");
  p.hashName = text(a, "hashAlgorithm");
  return p;
}

// A hash output cut to the wanted length or padded with 0x36 bytes.
void fit(SecretBytes& b, std::size_t n) {
  std::size_t old = b.size();
  b.Resize(n);
  // Runs only when the buffer grew: a 20-byte SHA-1 hash stretched to 32 gets 12 fill bytes, while
  // a cut hash gets none.
  for (std::size_t i = old; i < n; ++i) b[i] = 0x36;
}

Result<SecretBytes> hashFit(DigestCtx& h, std::initializer_list<ByteView> parts, std::size_t n) {
  SecretBytes out(h.size());
  if (!h.Hash(parts, out.data())) return Fail(damaged("cipher parameters"));
  fit(out, n);
  return out;
}

Result<SecretBytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(unsupported("key size"));
  if (iv.size() != 16) return Fail(damaged("cipher parameters"));
  // Bytes after the last whole block are left out, so 35 become 32. Fewer than 16 give an empty
  // result rather than an error, and callers must compare the output size with what they need.
  ByteView whole = data.first(data.size() - data.size() % 16);
  if (whole.empty()) return SecretBytes();
  auto r = crypto::AesCbcDecrypt(key, iv, whole);
  if (!r) return Fail(damaged("cipher parameters"));
  return r;
}

// The password's characters (an invalid UTF-8 byte counts as U+FFFD) in UTF-16LE.
SecretBytes utf16le(std::string_view pw) {
  SecretBytes out;
  // Covers the worst case, since no input byte produces more than two output bytes: ASCII and
  // invalid bytes give two each, a four-byte character gives four.
  out.Reserve(pw.size() * 4);
  auto unit = [&](std::uint32_t u) {
    out.PushBack(static_cast<std::uint8_t>(u));
    out.PushBack(static_cast<std::uint8_t>(u >> 8));
  };
  std::size_t i = 0;
  while (i < pw.size()) {
    auto b = static_cast<std::uint8_t>(pw[i]);
    std::uint32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (std::size_t need = UTF8SequenceLength(pw, i); need > 1) {
      // The shift leaves just the payload bits of the lead byte: the mask is 0x1F for two bytes,
      // 0x0F for three and 0x07 for four.
      c = b & (0xFF >> (need + 1));
      for (std::size_t k = 1; k < need; ++k) c = (c << 6) | (static_cast<std::uint8_t>(pw[i + k]) & 0x3F);
      len = need;
    }
    if (c >= 0x10000) {
      // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
    i += len;
  }
  return out;
}

}  // namespace

// Reports no errors: malformed text gives 0 and a number too large for the given bits gives their
// maximum. One leading plus is allowed, so "+5" is 5, but "++5" and "-1" are 0.
std::uint64_t ParseUint(std::string_view t, int bits) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+' || t[0] == '-') return 0;
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot overflow. At 32 bits, 4294967295 passes and
    // 4294967296 returns the maximum.
    if (v > (max - d) / 10) return max;
    v = v * 10 + d;
  }
  return v;
}

// Walks the XML as a flat run of events and does not check nesting beyond the key encryptor. A
// later element of the same kind replaces the values of an earlier one.
Result<EncryptionHeader> ParseInfo(std::string_view xml) {
  EncryptionHeader h;
  xmltok::Reader r(xml, false, true);
  bool password = false;
  for (;;) {
    auto ev = r.Next();
    if (!ev) return Fail(damaged("encryption header XML"));
    if (ev->kind == xmltok::EventKind::kEnd) return h;
    if (ev->kind == xmltok::EventKind::kEndTag) {
      // Without this reset, an encryptedKey placed after the password encryptor would still be
      // taken as belonging to it.
      if (ev->LocalName() == "keyEncryptor") password = false;
      continue;
    }
    if (ev->kind != xmltok::EventKind::kStart && ev->kind != xmltok::EventKind::kEmptyElement) continue;
    // Attributes by local name; where two prefixed names share one, the later one wins.
    std::map<std::string, std::string> attrs;
    auto it = ev->Attrs();
    std::string_view n, v;
    for (;;) {
      auto more = it.Next(n, v);
      if (!more) return Fail(damaged("encryption header XML"));
      if (!*more) break;
      auto value = xmltok::Unescape(v);
      if (!value) return Fail(damaged("encryption header XML"));
      attrs[std::string(xmltok::LocalName(n))] = std::move(*value);
    }
    std::string_view local = ev->LocalName();
    if (local == "keyData") {
      ELV_ASSIGN(h.keyData, readParams(attrs));
    } else if (local == "keyEncryptor") {
      password = text(attrs, "uri") == kPasswordURI;
    } else if (local == "encryptedKey" && password) {
      PasswordEncryptor e;
      ELV_ASSIGN(e.params, readParams(attrs));
      // An oversized count becomes 4294967295 instead of wrapping round to a small one, and then
      // meets the range check in DecryptAgile.
      e.spinCount = static_cast<std::uint32_t>(ParseUint(text(attrs, "spinCount"), 32));
      ELV_ASSIGN(e.encVerifierInput, b64(attrs, "encryptedVerifierHashInput"));
      ELV_ASSIGN(e.encVerifierValue, b64(attrs, "encryptedVerifierHashValue"));
      ELV_ASSIGN(e.encKeyValue, b64(attrs, "encryptedKeyValue"));
      // Set only after every field has decoded; it stays empty if no password entry is found,
      // which DecryptAgile reports as certificate-only.
      h.encryptor = std::move(e);
    } else if (local == "dataIntegrity") {
      ELV_ASSIGN(h.encHmacKey, b64(attrs, "encryptedHmacKey"));
      ELV_ASSIGN(h.encHmacValue, b64(attrs, "encryptedHmacValue"));
    }
  }
}

// Decides which ciphers, key sizes and hashes are supported before it looks for contradictions,
// and returns the digest that later sizes are based on. It runs on both parameter sets, which may
// name different hashes.
Result<crypto::Digest> CheckParams(const CipherParams& p) {
  if (p.cipher != "AES") return Fail(unsupported("cipher other than AES"));
  if (p.chaining != "ChainingModeCBC") return Fail(unsupported("cipher mode other than CBC"));
  if ((p.keyBits != 128 && p.keyBits != 192 && p.keyBits != 256) || p.blockSize != 16) return Fail(unsupported("key size"));
  crypto::Digest d;
  if (p.hashName == "SHA1" || p.hashName == "SHA-1") {
    d = crypto::Digest::kSha1;
  } else if (p.hashName == "SHA256") {
    d = crypto::Digest::kSha256;
  } else if (p.hashName == "SHA384") {
    d = crypto::Digest::kSha384;
  } else if (p.hashName == "SHA512") {
    d = crypto::Digest::kSha512;
  } else {
    return Fail(unsupported("hash algorithm"));
  }
  // A known hash with the wrong size, such as SHA256 with 20, counts as damage and not as an
  // unsupported format.
  if (p.hashSize != crypto::DigestSize(d) || p.salt.size() < 8 || p.salt.size() > 64) {
    return Fail(damaged("inconsistent parameters"));
  }
  return d;
}

// Hashes salt and password once, then lets Spin repeat the hashing in place on that result. The
// cost grows with the count, so the caller bounds it first.
Result<SecretBytes> PasswordHash(crypto::Digest d, ByteView salt, std::string_view password, std::uint32_t spins) {
  DigestCtx h(d);
  SecretBytes out(h.size());
  {
    SecretBytes pw = utf16le(password);
    if (!h.Hash({salt, pw.span()}, out.data())) return Fail(damaged("cipher parameters"));
  }  // the password's bytes are wiped here
  if (!h.Spin(spins, out.data())) return Fail(damaged("cipher parameters"));
  return out;
}

// The order matters: the password is verified before the package key is unwrapped, and the HMAC
// over the encrypted stream is checked before any of the package is decrypted. Plaintext is
// returned only when every step has passed.
Result<SecretBytes> DecryptAgile(ByteView file, std::string_view password) {
  auto f = cfb::File::Open(file);
  if (!f) return Fail(damaged("container"));
  ELV_ASSIGN(SecretBytes info, readStream(*f, "EncryptionInfo", kMaxInfoBytes));
  ELV_ASSIGN(SecretBytes package, readStream(*f, "EncryptedPackage", kMaxPackageBytes));
  // The header must begin with the bytes 4, 0, 4, 0; the XML starts at offset 8.
  if (info.size() < 8 || info[0] != 4 || info[1] != 0 || info[2] != 4 || info[3] != 0) {
    return Fail(unsupported("encryption version"));
  }
  std::string_view xml = info.view().substr(8);
  if (!xmltok::ValidUTF8(xml)) return Fail(damaged("encryption header"));
  while (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  ELV_ASSIGN(EncryptionHeader hdr, ParseInfo(xml));
  ELV_ASSIGN(crypto::Digest hd, CheckParams(hdr.keyData));
  if (!hdr.encryptor) return Fail(unsupported("certificate-only encryption"));
  const PasswordEncryptor& enc = *hdr.encryptor;
  ELV_ASSIGN(crypto::Digest hk, CheckParams(enc.params));
  if (enc.spinCount == 0 || enc.spinCount > kMaxSpinCount) return Fail(damaged("spin count"));

  ELV_ASSIGN(SecretBytes h, PasswordHash(hk, enc.params.salt, password, enc.spinCount));
  DigestCtx kh(hk);
  const std::size_t key_len = static_cast<std::size_t>(enc.params.keyBits / 8);
  // The salt doubles as the IV for all three password-derived keys, fitted to 16 bytes: an 8-byte
  // salt gains eight 0x36 bytes, a longer one is cut.
  SecretBytes iv(enc.params.salt);
  fit(iv, static_cast<std::size_t>(enc.params.blockSize));

  // The verifier: the password is wrong unless the decrypted hash input hashes to the
  // decrypted hash value.
  SecretBytes input, value;
  {
    ELV_ASSIGN(SecretBytes key1, hashFit(kh, {h.span(), ByteView(kVerifierInputBlock)}, key_len));
    ELV_ASSIGN(input, aesCBCDecrypt(key1.span(), iv.span(), enc.encVerifierInput));
  }
  {
    ELV_ASSIGN(SecretBytes key2, hashFit(kh, {h.span(), ByteView(kVerifierValueBlock)}, key_len));
    ELV_ASSIGN(value, aesCBCDecrypt(key2.span(), iv.span(), enc.encVerifierValue));
  }
  // Decryption works in whole blocks, so the results may be longer than needed: a 20-byte salt
  // needs 32 decrypted bytes, of which only the first 20 are hashed.
  if (input.size() < enc.params.salt.size() || value.size() < kh.size()) return Fail(damaged("verifier"));
  SecretBytes check(kh.size());
  if (!kh.Hash({input.span().first(enc.params.salt.size())}, check.data())) return Fail(damaged("verifier"));
  if (!ConstantTimeEqual(check.span(), value.span().first(kh.size()))) return Fail(AgileError(kAgileWrongPassword));

  SecretBytes secret;
  {
    ELV_ASSIGN(SecretBytes key3, hashFit(kh, {h.span(), ByteView(kKeyValueBlock)}, key_len));
    ELV_ASSIGN(secret, aesCBCDecrypt(key3.span(), iv.span(), enc.encKeyValue));
  }
  // All three keys have been derived by now, so the password hash is not needed any more.
  h.Clear();
  const std::size_t data_key_len = static_cast<std::size_t>(hdr.keyData.keyBits / 8);
  if (secret.size() < data_key_len) return Fail(damaged("key"));
  // A view into secret, which must stay alive and unchanged until the last segment is decrypted.
  ByteView data_key = secret.span().first(data_key_len);

  DigestCtx dh(hd);
  const std::size_t block = static_cast<std::size_t>(hdr.keyData.blockSize);
  // From here on the salt and hash are those of the package, not of the password entry, so the IVs
  // do not depend on the password.
  ELV_ASSIGN(SecretBytes iv1, hashFit(dh, {hdr.keyData.salt, ByteView(kHmacKeyBlock)}, block));
  ELV_ASSIGN(SecretBytes hmac_key, aesCBCDecrypt(data_key, iv1.span(), hdr.encHmacKey));
  ELV_ASSIGN(SecretBytes iv2, hashFit(dh, {hdr.keyData.salt, ByteView(kHmacValueBlock)}, block));
  ELV_ASSIGN(SecretBytes hmac_value, aesCBCDecrypt(data_key, iv2.span(), hdr.encHmacValue));
  if (hmac_key.size() < dh.size() || hmac_value.size() < dh.size()) return Fail(damaged("integrity data"));
  // Covers the whole stream including its 8-byte size prefix, so the declared size is
  // authenticated before it is read below.
  Bytes mac = crypto::Hmac(hd, hmac_key.span().first(dh.size()), package.span());
  bool intact = mac.size() == dh.size() && ConstantTimeEqual(mac, hmac_value.span().first(dh.size()));
  if (!intact) return Fail(damaged("integrity check failed"));

  if (package.size() < 8) return Fail(damaged("package"));
  std::uint64_t declared = 0;
  // Little-endian, read from the highest byte down: 20 followed by seven zero bytes gives 20.
  for (int i = 7; i >= 0; --i) declared = (declared << 8) | package[static_cast<std::size_t>(i)];
  // The declared size may be smaller than the body, which is filled up to whole blocks: 20 bytes
  // of content take 32.
  if (declared > package.size() - 8 || declared > kMaxPackageBytes) return Fail(damaged("package size"));

  SecretBytes out;
  out.Reserve(package.size() - 8);
  ByteView body = package.span().subspan(8);
  // A 5008-byte body is handled as 4096 and then 912 bytes; an empty body skips the loop.
  for (std::size_t k = 0; k * kSegment < body.size(); ++k) {
    // The segment number in little-endian order makes each IV different: segment 258 gives 2, 1,
    // 0, 0.
    std::uint8_t idx[4] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                           static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 24)};
    auto seg_iv = hashFit(dh, {hdr.keyData.salt, ByteView(idx)}, block);
    if (!seg_iv) {
      out.Clear();
      return Fail(seg_iv.error());
    }
    auto plain = aesCBCDecrypt(data_key, seg_iv->span(), body.subspan(k * kSegment, std::min(kSegment, body.size() - k * kSegment)));
    if (!plain) {
      out.Clear();
      return Fail(plain.error());
    }
    out.Append(plain->span());
    plain->Clear();
  }
  // The earlier test compared against encrypted bytes, but a partial last block is not decrypted:
  // a 20-byte body yields 16, too few for a declared 18.
  if (out.size() < declared) {
    out.Clear();
    return Fail(damaged("package size"));
  }
  // Cuts off the fill of the last block, leaving exactly the declared bytes.
  out.Resize(static_cast<std::size_t>(declared));
  return out;
}

}  // namespace elvarin::offcrypto
