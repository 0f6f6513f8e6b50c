/*
 * Encrypts a plain package the way the reader expects it, with fixed salts and keys so that equal
 * input gives equal bytes. The password hash yields keys that wrap a verifier and the secret; the
 * secret encrypts the segments and the HMAC data. All of this is then written into the XML
 * descriptor, and Options can bend single values to provoke a refusal.
 */
#include "core/offcrypto/testkit/agile_writer.h"

#include "core/internal/cfb/cfb_builder.h"
#include "core/offcrypto/agile_internal.h"

namespace elvarin::offcrypto::testkit {
namespace {

// Cuts or pads with 0x36. A 64-byte SHA-512 digest is cut to 32 bytes for AES-256; a 20-byte SHA-1
// digest gets 4 bytes of padding for AES-192.
Bytes fitTo(Bytes b, std::size_t n) {
  b.resize(n, 0x36);
  return b;
}
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Pads with zeros to whole 16-byte blocks, as CBC needs: 904 bytes become 912, while 4096 stay as
// they are.
Bytes enc(ByteView key, ByteView iv, Bytes data) {
  data.resize((data.size() + 15) / 16 * 16, 0);
  auto r = crypto::AesCbcEncrypt(key, iv, data);
  return r ? *r : data;  // key sizes AES has not: left as they are, the reader refuses them first
}

}  // namespace

Bytes Built::file() const {
  cfb::Builder b;
  b.AddStream("EncryptionInfo", info);
  b.AddStream("EncryptedPackage", package);
  return b.Build();
}

Built EncryptAgile(const Bytes& plain, const std::string& password, const Options& o) {
  const std::size_t hs = crypto::DigestSize(o.digest);
  const std::size_t kl = static_cast<std::size_t>(o.key_bits / 8);
  Bytes ksalt(o.salt_len), dsalt(16), secret(kl), verifier(o.salt_len), hmac_key(hs);
  for (std::size_t i = 0; i < ksalt.size(); ++i) ksalt[i] = static_cast<std::uint8_t>(i * 3 + 1);
  for (std::size_t i = 0; i < 16; ++i) dsalt[i] = static_cast<std::uint8_t>(i * 5 + 2);
  for (std::size_t i = 0; i < kl; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < verifier.size(); ++i) verifier[i] = static_cast<std::uint8_t>(i * 11 + 4);
  for (std::size_t i = 0; i < hs; ++i) hmac_key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // Spin counts the reader refuses are never hashed: the encryptor uses 1000 for them.
  std::uint32_t spins = o.spin == "1000" || o.spin.empty() || o.spin[0] == '-' || o.spin.size() > 7 ? 1000 : std::stoul(o.spin);
  auto h = PasswordHash(o.digest, ksalt, password, spins);
  Bytes hv(h->begin(), h->end());
  // The salt itself serves as IV, so a 64-byte salt is cut and a 7-byte one is padded.
  Bytes iv = fitTo(ksalt, 16);
  // The 8-byte block separates the uses: one password hash gives a different key for the verifier,
  // its hash and the secret.
  auto key = [&](const std::uint8_t* blk) { return fitTo(crypto::Hash(o.digest, cat({hv, ByteView(blk, 8)})), kl); };
  static const std::uint8_t b1[8] = {0xFE, 0xA7, 0xD2, 0x76, 0x3B, 0x4B, 0x9E, 0x79};
  static const std::uint8_t b2[8] = {0xD7, 0xAA, 0x0F, 0x6D, 0x30, 0x61, 0x34, 0x4E};
  static const std::uint8_t b3[8] = {0x14, 0x6E, 0x0B, 0xE7, 0xAB, 0xAC, 0xD0, 0xD6};
  static const std::uint8_t b4[8] = {0x5F, 0xB2, 0xAD, 0x01, 0x0C, 0xB9, 0xE1, 0xF6};
  static const std::uint8_t b5[8] = {0xA0, 0x67, 0x7F, 0x02, 0xB2, 0x2C, 0x84, 0x33};
  Bytes evi = enc(key(b1), iv, verifier);
  // The hash covers the verifier before padding.
  Bytes evv = enc(key(b2), iv, crypto::Hash(o.digest, verifier));
  Bytes ekv = enc(key(b3), iv, secret);

  Built out;
  // All bits set, the default, means the real size.
  std::uint64_t declared = o.declared == ~std::uint64_t{0} ? plain.size() : o.declared;
  // Little-endian: 5000 starts with 88 13.
  for (int i = 0; i < 8; ++i) out.package.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  // 5000 bytes give k = 0 and 1. An empty plain gives no segment, only the size field.
  for (std::size_t k = 0; k * 4096 < plain.size(); ++k) {
    std::uint8_t idx[4] = {static_cast<std::uint8_t>(k), 0, 0, 0};
    // The IV depends on the segment number, so equal plain segments at k = 0 and 1 still encrypt
    // differently.
    Bytes siv = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(idx)})), 16);
    Bytes seg(plain.begin() + k * 4096, plain.begin() + std::min(plain.size(), (k + 1) * 4096));
    Bytes c = enc(secret, siv, seg);
    out.package.insert(out.package.end(), c.begin(), c.end());
  }
  Bytes iv1 = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(b4, 8)})), 16);
  Bytes iv2 = fitTo(crypto::Hash(o.digest, cat({dsalt, ByteView(b5, 8)})), 16);
  Bytes ehk = enc(secret, iv1, hmac_key);
  // The HMAC covers the size field and all ciphertext, so it must come after the loop. A false
  // declared size is therefore still authenticated and reaches the reader's size check.
  Bytes ehv = enc(secret, iv2, crypto::Hmac(o.digest, hmac_key, out.package));

  // saltSize follows the real salt length, and hash_name is written unchecked, whatever digest was
  // used.
  auto params = [&](const Bytes& salt) {
    return "saltSize=\"" + std::to_string(salt.size()) + "\" blockSize=\"16\" keyBits=\"" + std::to_string(o.key_bits) +
           "\" hashSize=\"" + std::to_string(hs) + "\" cipherAlgorithm=\"AES\" cipherChaining=\"ChainingModeCBC\" hashAlgorithm=\"" +
           o.hash_name + "\" saltValue=\"" + Base64Encode(salt) + "\"";
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
                    "<encryption xmlns=\"http://schemas.microsoft.com/office/2006/encryption\" "
                    "xmlns:p=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\">" + o.extra +
                    "<keyData " + params(dsalt) + "/>"
                    "<dataIntegrity encryptedHmacKey=\"" + Base64Encode(ehk) + "\" encryptedHmacValue=\"" + Base64Encode(ehv) + "\"/>"
                    "<keyEncryptors>";
  if (!o.certificate_only) {
    // An empty spin leaves the attribute out altogether, which is how the absent case arises.
    xml += "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/password\"><p:encryptedKey " +
           (o.spin.empty() ? std::string() : "spinCount=\"" + o.spin + "\" ") + params(ksalt) +
           " encryptedVerifierHashInput=\"" + Base64Encode(evi) + "\" encryptedVerifierHashValue=\"" + Base64Encode(evv) +
           "\" encryptedKeyValue=\"" + Base64Encode(ekv) + "\"/></keyEncryptor>";
  }
  // Written in every package, so readers have to pass over it when a password encryptor is there;
  // with certificate_only it is the sole one.
  xml += "<keyEncryptor uri=\"http://schemas.microsoft.com/office/2006/keyEncryptor/certificate\"><c:encryptedKey xmlns:c=\"x\" encryptedKeyValue=\"AAAA\"/></keyEncryptor>";
  xml += "</keyEncryptors></encryption>";
  // Major 4 and minor 4 as 16-bit little-endian numbers, then four more bytes; the prefix and XML
  // start at offset 8.
  out.info = {4, 0, 4, 0, 0x40, 0, 0, 0};
  out.info.insert(out.info.end(), o.prefix.begin(), o.prefix.end());
  out.info.insert(out.info.end(), xml.begin(), xml.end());
  return out;
}


}  // namespace elvarin::offcrypto::testkit
