/*
 * Runs the three messages of a Noise XX handshake, derives the two transport ciphers and makes or
 * checks the signed identity payload. Both sides feed the same bytes into the running hash h_ and
 * the same X25519 results into the chaining key ck_; cs_ encrypts with h_ as associated data, so
 * sides whose transcripts differ can't decrypt each other. The initiator writes, reads, writes,
 * the responder mirrors it, then both call Finish(). The handshake itself doesn't look at the
 * identity: the caller passes the payload from ReadMessage() and RemoteStatic() to
 * VerifyIdentityPayload().
 */
#include "core/syncnet/noise.h"

#include <sodium.h>

#include <cstring>

#include "core/base/crypto.h"
#include "core/syncnet/peer_id.h"
#include "core/syncnet/protobuf.h"

namespace elvarin::syncnet {
using namespace elvarin::crypto;
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";

Error handshakeError(std::string why) { return Error(ErrHandshake, "noise handshake: " + why); }

// Four zero bytes, then the counter in little-endian order: n = 258 gives 02 01 at bytes 4 and 5.
// SealInPlace() and OpenTo() build the same layout on the stack, so the three places must change
// together.
Bytes nonceBytes(std::uint64_t n) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// The Noise HKDF: two or three outputs chained by HMAC-SHA256.
void noiseHkdf(ByteView ck, ByteView ikm, SecretBytes& out1, SecretBytes& out2) {
  SecretBytes temp = HmacSecret(Digest::kSha256, ck, ikm);
  std::uint8_t one = 1;
  out1 = HmacSecret(Digest::kSha256, temp.span(), ByteView(&one, 1));
  // The second output is keyed by temp over the first output followed by byte 2, so out1 must be
  // complete before this point.
  SecretBytes in2(out1.span());
  in2.PushBack(2);
  out2 = HmacSecret(Digest::kSha256, temp.span(), in2.span());
}

}  // namespace

Result<Bytes> ChaChaPolySeal(ByteView key, ByteView nonce, ByteView ad, ByteView pt) {
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES)
    return Fail(ErrPlain, "chacha20-poly1305: bad key or nonce size");
  Bytes out(pt.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, pt.data(), pt.size(), ad.data(), ad.size(),
                                                nullptr, nonce.data(), key.data()) != 0)
    return Fail(ErrPlain, "chacha20-poly1305: encryption failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<Bytes> ChaChaPolyOpen(ByteView key, ByteView nonce, ByteView ad, ByteView sealed) {
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES)
    return Fail(ErrPlain, "chacha20-poly1305: bad key or nonce size");
  // Without this check the subtraction below would wrap for short input: 10 - 16 becomes a huge
  // unsigned size.
  if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
    return Fail(ErrDecrypt, "noise: message shorter than its tag");
  Bytes out(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                ad.size(), nonce.data(), key.data()) != 0)
    return Fail(ErrDecrypt, "noise: message authentication failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void CipherState::InitializeKey(ByteView key) {
  k_ = SecretBytes(key);
  has_key_ = true;
  n_ = 0;
}

// Before the first mixKey() there is no key and the text goes out in clear, which is how the
// payload of message 1 travels. The counter moves only after a successful seal, and its largest
// value is refused so that it can't wrap to 0 and repeat a nonce under the same key.
Result<Bytes> CipherState::EncryptWithAd(ByteView ad, ByteView pt) {
  if (!has_key_) return Bytes(pt.begin(), pt.end());
  if (n_ == UINT64_MAX) return Fail(ErrPlain, "noise: nonce space exhausted");
  ELV_ASSIGN(auto out, ChaChaPolySeal(k_.span(), nonceBytes(n_), ad, pt));
  ++n_;
  return out;
}

Result<Bytes> CipherState::DecryptWithAd(ByteView ad, ByteView ct) {
  if (!has_key_) return Bytes(ct.begin(), ct.end());
  if (n_ == UINT64_MAX) return Fail(ErrPlain, "noise: nonce space exhausted");
  ELV_ASSIGN(auto out, ChaChaPolyOpen(k_.span(), nonceBytes(n_), ad, ct));
  ++n_;
  return out;
}

// Needs room for len + 16 bytes at buf. Uses empty associated data and the same counter as
// EncryptWithAd(), so its result equals that of EncryptWithAd({}, ...) with the tag appended.
// Unlike that method it fails without a key, so transport data can't slip out in clear.
Status CipherState::SealInPlace(std::uint8_t* buf, std::size_t len) {
  if (!has_key_) return Fail(ErrPlain, "noise: no transport key");
  if (n_ == UINT64_MAX) return Fail(ErrPlain, "noise: nonce space exhausted");
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
  unsigned long long maclen = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf, buf + len, &maclen, buf, len, nullptr, 0, nullptr,
                                                         nonce, k_.data()) != 0)
    return Fail(ErrPlain, "chacha20-poly1305: encryption failed");
  ++n_;
  return Ok();
}

Status CipherState::OpenTo(const std::uint8_t* msg, std::size_t n, std::uint8_t* out) {
  if (!has_key_) return Fail(ErrPlain, "noise: no transport key");
  if (n < kNoiseTag) return Fail(ErrDecrypt, "noise: message shorter than its tag");
  if (n_ == UINT64_MAX) return Fail(ErrPlain, "noise: nonce space exhausted");
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
  // The tag is the last 16 bytes: a message of 21 bytes writes 5 to out. On failure n_ stays put,
  // so the expected message can still be opened afterwards.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, msg, n - kNoiseTag, msg + n - kNoiseTag,
                                                         nullptr, 0, nonce, k_.data()) != 0)
    return Fail(ErrDecrypt, "noise: message authentication failed");
  ++n_;
  return Ok();
}

Result<X25519KeyPair> X25519FromSecret(ByteView secret) {
  if (secret.size() != kX25519Size) return Fail(ErrPlain, "x25519: bad key size");
  X25519KeyPair kp;
  kp.secret = SecretBytes(secret);
  ELV_ASSIGN(kp.public_key, X25519PublicKey(secret));
  return kp;
}

Result<X25519KeyPair> X25519Generate() {
  SecretBytes s(kX25519Size);
  ELV_TRY(RandomBytes(s.span()));
  return X25519FromSecret(s.span());
}

NoiseXX::NoiseXX(bool initiator, X25519KeyPair static_key, ByteView prologue, std::optional<X25519KeyPair> e)
    : initiator_(initiator), s_(std::move(static_key)), e_(std::move(e)) {
  // Noise pads shorter names with zeros and hashes longer ones, so a name of another length needs
  // more than this copy. ck_ takes the value before the prologue is mixed in. An empty prologue is
  // still hashed and changes h_.
  h_.assign(kProtocolName.begin(), kProtocolName.end());  // exactly 32 bytes: used as is
  ck_ = SecretBytes(ByteView(h_));
  mixHash(prologue);
}

void NoiseXX::mixHash(ByteView data) {
  Bytes in = h_;
  in.insert(in.end(), data.begin(), data.end());
  h_ = Sha256(in);
}

// Replaces both the chaining key and the cipher key. InitializeKey() also resets the nonce to 0,
// so counters run per key, not per handshake.
Status NoiseXX::mixKey(ByteView ikm) {
  SecretBytes ck, k;
  noiseHkdf(ck_.span(), ikm, ck, k);
  ck_ = std::move(ck);
  cs_.InitializeKey(k.span());
  return Ok();
}

Result<Bytes> NoiseXX::encryptAndHash(ByteView pt) {
  ELV_ASSIGN(auto ct, cs_.EncryptWithAd(h_, pt));
  mixHash(ct);
  return ct;
}

// The hash takes in the ciphertext, as in encryptAndHash(), and only after decryption, because the
// associated data is the hash from before this message part. Mixing earlier would make the tag
// check fail.
Result<Bytes> NoiseXX::decryptAndHash(ByteView ct) {
  ELV_ASSIGN(auto pt, cs_.DecryptWithAd(h_, ct));
  mixHash(ct);
  return pt;
}

Status NoiseXX::dh(const X25519KeyPair& local, const Bytes& remote) {
  auto shared = X25519(local.secret.span(), remote);
  if (!shared) return Fail(handshakeError("bad peer key"));
  return mixKey(shared->span());
}

Status NoiseXX::ensureEphemeral() {
  if (!e_) {
    ELV_ASSIGN(auto e, X25519Generate());
    e_ = std::move(e);
  }
  return Ok();
}

Result<Bytes> NoiseXX::WriteMessage(ByteView payload) {
  if (failed_) return Fail(handshakeError("handshake already failed"));
  bool my_turn = (step_ == 0 && initiator_) || (step_ == 1 && !initiator_) || (step_ == 2 && initiator_);
  if (!my_turn) return Fail(handshakeError("not this side's turn"));
  // The lambda gathers the early returns so that one place below can set failed_. By then h_, ck_
  // or cs_ may have moved on, so a failed handshake can't be retried. A call out of turn returns
  // before this and leaves the state usable.
  auto run = [&]() -> Result<Bytes> {
    Bytes out;
    if (step_ == 0) {
      ELV_TRY(ensureEphemeral());
      out = e_->public_key;
      mixHash(e_->public_key);
    } else if (step_ == 1) {
      ELV_TRY(ensureEphemeral());
      out = e_->public_key;
      mixHash(e_->public_key);
      ELV_TRY(dh(*e_, re_));  // ee
      ELV_ASSIGN(auto cs, encryptAndHash(s_.public_key));
      out.insert(out.end(), cs.begin(), cs.end());
      ELV_TRY(dh(s_, re_));  // es
    } else {
      // This reuses the key from es, whose nonce 0 went to the payload of message 2, so the static
      // key is sealed with nonce 1. The se step then brings a new key, and the payload below
      // starts at nonce 0 again.
      ELV_ASSIGN(auto cs, encryptAndHash(s_.public_key));
      out = std::move(cs);
      ELV_TRY(dh(s_, re_));  // se
    }
    ELV_ASSIGN(auto cp, encryptAndHash(payload));
    out.insert(out.end(), cp.begin(), cp.end());
    if (out.size() > kNoiseMaxMessage) return Fail(handshakeError("message too long"));
    return out;
  };
  auto r = run();
  if (!r) {
    failed_ = true;
    return r;
  }
  ++step_;
  return r;
}

Result<Bytes> NoiseXX::ReadMessage(ByteView msg) {
  if (failed_) return Fail(handshakeError("handshake already failed"));
  bool their_turn = (step_ == 0 && !initiator_) || (step_ == 1 && initiator_) || (step_ == 2 && !initiator_);
  if (!their_turn) return Fail(handshakeError("not the peer's turn"));
  auto run = [&]() -> Result<Bytes> {
    if (msg.size() > kNoiseMaxMessage) return Fail(handshakeError("message too long"));
    std::size_t pos = 0;
    if (step_ == 0) {
      if (msg.size() < 32) return Fail(handshakeError("message too short"));
      re_.assign(msg.begin(), msg.begin() + 32);
      pos = 32;
      mixHash(re_);
    } else if (step_ == 1) {
      // The minimum is 96 bytes: 32 for the ephemeral key, 48 for the encrypted static key with
      // its tag, and 16 for the tag of a possibly empty payload. e_ is set here because the
      // initiator wrote message 1 first.
      if (msg.size() < 32 + 48 + kNoiseTag) return Fail(handshakeError("message too short"));
      re_.assign(msg.begin(), msg.begin() + 32);
      pos = 32;
      mixHash(re_);
      ELV_TRY(dh(*e_, re_));  // ee
      ELV_ASSIGN(rs_, decryptAndHash(msg.subspan(pos, 48)));
      pos += 48;
      ELV_TRY(dh(*e_, rs_));  // es
    } else {
      if (msg.size() < 48 + kNoiseTag) return Fail(handshakeError("message too short"));
      // rs_ is filled before the payload tag shows that the peer holds the matching secret, so
      // RemoteStatic() means something only once ReadMessage() has succeeded.
      ELV_ASSIGN(rs_, decryptAndHash(msg.subspan(0, 48)));
      pos = 48;
      ELV_TRY(dh(*e_, rs_));  // se
    }
    return decryptAndHash(msg.subspan(pos));
  };
  auto r = run();
  if (!r) {
    failed_ = true;
    return Fail(Error::Wrap(ErrHandshake, "noise handshake: %v", std::move(r).error()));
  }
  ++step_;
  return r;
}

Result<NoiseXX::Split> NoiseXX::Finish() {
  if (!Complete() || failed_) return Fail(handshakeError("handshake not complete"));
  SecretBytes k1, k2;
  // Both sides derive the same pair; the initiator sends with k1 and the responder with k2, so one
  // side's send key is the other's receive key. Both ciphers start at nonce 0. Clearing ck_
  // afterwards means this object can't derive the same pair again.
  noiseHkdf(ck_.span(), {}, k1, k2);
  Split s;
  s.send.InitializeKey(initiator_ ? k1.span() : k2.span());
  s.recv.InitializeKey(initiator_ ? k2.span() : k1.span());
  ck_.Clear();
  return s;
}

Result<Bytes> MakeIdentityPayload(ByteView ed_secret, ByteView ed_public, ByteView noise_static) {
  Bytes msg(kNoiseSignaturePrefix.begin(), kNoiseSignaturePrefix.end());
  msg.insert(msg.end(), noise_static.begin(), noise_static.end());
  ELV_ASSIGN(auto sig, Ed25519Sign(ed_secret, msg));
  Bytes out;
  pb::PutBytesField(out, 1, MarshalEd25519PublicKey(ed_public));
  pb::PutBytesField(out, 2, sig);
  return out;
}

Result<Bytes> VerifyIdentityPayload(ByteView payload, ByteView remote_static) {
  std::optional<ByteView> key, sig;
  auto walked = pb::ForEachField(payload, [&](const pb::Field& f) -> Status {
    // Other fields are skipped, and if a field repeats, the last one counts. A field 1 or 2 of
    // another wire type is treated as absent.
    if (f.wire == pb::kLen && f.number == 1) key = f.bytes;
    if (f.wire == pb::kLen && f.number == 2) sig = f.bytes;
    return Ok();
  });
  if (!walked) return Fail(handshakeError("malformed identity payload"));
  if (!key || !sig) return Fail(handshakeError("identity payload incomplete"));
  auto ed = UnmarshalEd25519PublicKey(*key);
  if (!ed) return Fail(handshakeError("peer identity is not an Ed25519 key"));
  Bytes msg(kNoiseSignaturePrefix.begin(), kNoiseSignaturePrefix.end());
  // The signed text is rebuilt from the static key used in this handshake, not from anything in
  // the payload, so a payload copied from a peer with another static key fails.
  msg.insert(msg.end(), remote_static.begin(), remote_static.end());
  if (sig->size() != kEd25519SignatureSize || !Ed25519Verify(*ed, msg, *sig))
    return Fail(handshakeError("bad identity signature"));
  return *ed;
}

}  // namespace elvarin::syncnet
