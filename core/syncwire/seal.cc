/*
 * Encrypts, signs and reopens sync messages, and builds the text a device signs for a request. The
 * inner seal derives its key from a shared key and binds the two names as associated data, so both
 * sides must pass them in the same order. An envelope instead gets a one-time X25519 key pair:
 * Seal encrypts first and signs the encoded result, while Open checks the signature before it
 * decrypts. Nothing is shared between calls, and secrets made on the way are cleared once used.
 */
#include "core/syncwire/seal.h"

#include "core/base/crypto.h"
#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/internal/strictjson/writer.h"

namespace elvarin::syncwire {

namespace {

// The zero bytes mark where one name ends and the next starts. Without them "ab" with "c" and "a"
// with "bc" would give the same bytes.
Bytes innerAAD(std::string_view sender, std::string_view recipient) {
  Bytes ad = ToBytes("elvarin sync inner v1");
  ad.push_back(0);
  ad.insert(ad.end(), sender.begin(), sender.end());
  ad.push_back(0);
  ad.insert(ad.end(), recipient.begin(), recipient.end());
  return ad;
}

Bytes pairAAD(std::string_view from, std::string_view to) {
  Bytes ad = ToBytes(from);
  ad.push_back(0);
  ad.insert(ad.end(), to.begin(), to.end());
  return ad;
}

// derive(shared || epk || recipient public, "elvarin sync envelope v1", 32)
SecretBytes envelopeKey(const SecretBytes& shared, ByteView epk, ByteView recipient) {
  // Order matters here: Seal and Open must append the same raw bytes, not the Base64 text, or they
  // arrive at different keys.
  SecretBytes ikm = shared.Copy();
  ikm.Append(epk);
  ikm.Append(recipient);
  return Derive(ikm.span(), "elvarin sync envelope v1", 32);
}

}  // namespace

Result<Bytes> SealInner(ByteView key, std::string_view sender, std::string_view recipient, ByteView plaintext) {
  SecretBytes k = Derive(key, "elvarin sync inner key v1", 32);
  // Room for the format byte and the 24-byte nonce; the ciphertext with its tag follows from
  // offset 25.
  Bytes out(1 + crypto::kXChaChaNonceSize);
  out[0] = 0x01;
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(out.data() + 1, crypto::kXChaChaNonceSize)));
  ELV_ASSIGN(Bytes ct, crypto::XChaChaSeal(k.span(), ByteView(out.data() + 1, crypto::kXChaChaNonceSize),
                                           plaintext, innerAAD(sender, recipient)));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

Result<SecretBytes> OpenInner(ByteView key, std::string_view sender, std::string_view recipient, ByteView sealed) {
  // 41 is 1 format byte, 24 nonce bytes and a 16-byte tag, so an empty plaintext just passes. The
  // check comes before the byte at 0 is read and the subspans are cut.
  if (sealed.size() < kInnerOverhead) return Fail(UnopenableError());
  if (sealed[0] != 0x01) return Fail(NewerVersionError());
  SecretBytes k = Derive(key, "elvarin sync inner key v1", 32);
  auto pt = crypto::XChaChaOpen(k.span(), sealed.subspan(1, crypto::kXChaChaNonceSize), sealed.subspan(25),
                                innerAAD(sender, recipient));
  // A wrong key, swapped names and altered bytes end in the same error.
  if (!pt) return Fail(UnopenableError());
  return std::move(*pt);
}

// The parts are joined as they stand in the envelope, so the signature covers the Base64 text and
// not the decoded bytes. Changing the order or the separator makes existing signatures fail.
std::string Envelope::Signed() const {
  std::string s = "elvarin-sync-envelope-v1";
  for (const std::string* part : {&from, &to, &epk, &nonce, &ct}) {
    s.push_back('\n');
    s += *part;
  }
  return s;
}

Result<std::string> Envelope::JSON() const {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("v").Int(v);
  w.Name("from").String(from);
  w.Name("to").String(to);
  w.Name("epk").String(epk);
  w.Name("nonce").String(nonce);
  w.Name("ct").String(ct);
  w.Name("sig").String(sig);
  w.EndObject();
  return w.Finish();
}

// A member that is absent keeps its default, 0 for v and empty text for the rest. Success
// therefore doesn't mean the envelope is complete; Open does those checks.
Result<Envelope> ParseEnvelope(std::string_view json) {
  strictjson::DecodeOptions opts;
  opts.reject_unknown = false;
  opts.null_as_absent = true;
  strictjson::Decoder d(json, opts);
  Envelope e;
  ELV_TRY(d.Object([&](std::string_view n) -> Status {
    if (n == "v") return d.Int(e.v);
    if (n == "from") return d.String(e.from);
    if (n == "to") return d.String(e.to);
    if (n == "epk") return d.String(e.epk);
    if (n == "nonce") return d.String(e.nonce);
    if (n == "ct") return d.String(e.ct);
    if (n == "sig") return d.String(e.sig);
    return d.Unknown(n);
  }));
  ELV_TRY(d.End());
  return e;
}

Result<std::string> Seal(const Identity& sender, std::string_view recipient_id, ByteView recipient_x25519,
                         ByteView plaintext) {
  if (recipient_x25519.size() != crypto::kX25519Size)
    return Fail(Error(crypto::ErrCrypto, "the recipient's key is not an X25519 public key"));
  SecretBytes eph(crypto::kX25519Size);
  ELV_TRY(RandomBytes(eph.span()));
  ELV_ASSIGN(Bytes epk, crypto::X25519PublicKey(eph.span()));
  ELV_ASSIGN(SecretBytes shared, crypto::X25519(eph.span(), recipient_x25519));
  // The one-time private key has done its work once the shared secret exists.
  eph.Clear();
  SecretBytes key = envelopeKey(shared, epk, recipient_x25519);
  shared.Clear();
  Bytes nonce(crypto::kXChaChaNonceSize);
  ELV_TRY(RandomBytes(nonce));
  Envelope e;
  e.v = 1;
  e.from = sender.ID;
  e.to = std::string(recipient_id);
  e.epk = Base64Encode(epk);
  e.nonce = Base64Encode(nonce);
  // The associated data reads e.from and e.to, so both must be set before this step.
  ELV_ASSIGN(Bytes ct, crypto::XChaChaSeal(key.span(), nonce, plaintext, pairAAD(e.from, e.to)));
  key.Clear();
  e.ct = Base64Encode(ct);
  // Signing comes last because Signed() reads epk, nonce and ct from the envelope.
  ELV_ASSIGN(Bytes sig, sender.Sign(AsBytes(e.Signed())));
  e.sig = Base64Encode(sig);
  return e.JSON();
}

Result<Opened> Open(const Identity& self, std::string_view envelope_json, const KeyLookup& lookup) {
  auto parsed = ParseEnvelope(envelope_json);
  if (!parsed) return Fail(UnopenableError());
  const Envelope& e = *parsed;
  // Checked before the recipient, so a newer format is reported as such even if its other members
  // mean nothing here.
  if (e.v > 1) return Fail(NewerVersionError());
  if (e.to != self.ID) return Fail(UnopenableError());
  // An empty lookup function counts as an unknown sender: the empty key then fails the size check.
  Bytes sender_key = lookup ? lookup(e.from) : Bytes{};
  if (sender_key.size() != crypto::kEd25519PublicKeySize) return Fail(UnopenableError());
  auto sig = strictjson::Base64(e.sig);
  if (!sig || !crypto::Ed25519Verify(sender_key, AsBytes(e.Signed()), *sig)) return Fail(UnopenableError());
  auto epk = strictjson::Base64(e.epk);
  auto nonce = strictjson::Base64(e.nonce);
  auto ct = strictjson::Base64(e.ct);
  // A valid signature says nothing about the nonce length, so it is checked separately.
  if (!epk || !nonce || !ct || nonce->size() != crypto::kXChaChaNonceSize) return Fail(UnopenableError());
  Bytes own_pub = self.XPub();
  if (own_pub.empty()) return Fail(UnopenableError());
  auto shared = crypto::X25519(self.XPriv.span(), *epk);
  if (!shared) return Fail(UnopenableError());
  // Uses this device's own public key where Seal used the recipient key it was given; the two must
  // be equal for the tag to match.
  SecretBytes key = envelopeKey(*shared, *epk, own_pub);
  shared->Clear();
  auto pt = crypto::XChaChaOpen(key.span(), *nonce, *ct, pairAAD(e.from, e.to));
  key.Clear();
  if (!pt) return Fail(UnopenableError());
  return Opened{e.from, std::move(*pt)};
}

Bytes RequestMessage(std::string_view method, std::string_view path, std::string_view device_id,
                     std::string_view time, std::string_view nonce, ByteView body) {
  std::string s = "elvarin-sync-request-v1";
  for (std::string_view part : {method, path, device_id, time, nonce}) {
    s.push_back('\n');
    s.append(part);
  }
  s.push_back('\n');
  // The body enters as a hex SHA-256, so the last line is 64 characters long whatever the body
  // holds, even when it is empty.
  s += HexEncode(crypto::Sha256(body));
  return ToBytes(s);
}

}  // namespace elvarin::syncwire
