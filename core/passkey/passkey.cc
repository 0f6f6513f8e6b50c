/*
 * Turns a site's registration or sign-in request into WebAuthn bytes. Generate and Sign share one
 * path: check the page's origin and the relying-party id, decode the challenge, write the client
 * data, lay out the authenticator data. Generate also makes the key pair and fills the record and
 * the registration from it; Sign reads the key back from the record and signs the authenticator
 * data followed by the client data's hash. The request's fields are checked before a key is made
 * or a counter moves.
 */
#include "core/passkey/passkey.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/base/crypto.h"
#include "core/internal/strictjson/writer.h"
#include "core/passkey/cbor.h"
#include "core/passkey/ec_key.h"

namespace elvarin::passkey {
namespace {

// The kind of the decoder's own errors. decodeChallenge and decodeUserID replace it with theirs;
// for a stored private key it reaches Sign's caller unchanged.
inline constexpr ErrorKind ErrBase64URL{"passkey: base64url"};

Error fixed(const ErrorKind& kind, std::string_view text) { return Error(kind, std::string(text)); }

// The code point at s[i] and the index after it; an ill-formed byte reads as a negative value.
UChar32 nextPoint(std::string_view s, std::size_t& i) {
  UChar32 c;
  std::int32_t at = static_cast<std::int32_t>(i);
  U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

std::string_view trimSpace(std::string_view s) {
  // start at s.size() means that no text has been seen yet. end moves past each character that
  // isn't white space, so inner spaces stay: " a b " gives start 1, end 4 and "a b". An ill-formed
  // byte counts as text.
  std::size_t start = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    const UChar32 c = nextPoint(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (start == s.size()) start = from;
      end = i;
    }
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error b64Error(std::size_t at) {
  return Error(ErrBase64URL, "illegal base64 data at input byte " + std::to_string(at));
}

// Base64url without padding into out; false with the offending position on failure.
template <class Out>
bool decodeRaw(std::string_view text, Out& out, std::size_t& badAt) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    badAt = text.size() - 1;
    return false;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = b64Value(text[i]);
    if (v < 0) {
      badAt = i;
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return true;
}

template <class Out>
Status decodeB64URL(std::string_view text, Out& out) {
  text = trimSpace(text);
  if (text.empty()) return Fail(Error(ErrBase64URL, "empty"));
  std::size_t badAt = 0;
  if (decodeRaw(text, out, badAt)) return Ok();
  // The first try may have written bytes before it met a "=", so the second must start from
  // nothing.
  out.clear();
  // With "=" fill: whole groups of four, the fill only at the end of the last one.
  if (text.size() % 4 != 0) return Fail(b64Error(text.size()));
  // The text is non-empty and a multiple of four here, so the index can't go below zero. "AQ=="
  // has fill 2 and body "AQ"; "AQ=I" has fill 0 and fails.
  std::size_t fill = 0;
  while (fill < 2 && text[text.size() - 1 - fill] == '=') ++fill;
  const std::string_view body = text.substr(0, text.size() - fill);
  if (fill == 0 || !decodeRaw(body, out, badAt)) {
    out.clear();
    return Fail(b64Error(fill == 0 ? badAt : std::min(badAt, body.size())));
  }
  return Ok();
}

// A vector-like sink over SecretBytes for the decoder.
struct SecretSink {
  SecretBytes& bytes;
  void push_back(std::uint8_t b) { bytes.PushBack(b); }
  void clear() { bytes.Clear(); }
};

// Writes the low bytes of v, highest first: 42 in 4 bytes is 00 00 00 2a. Anything above them is
// dropped.
void appendBigEndian(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Result<SigningKey> parsePrivate(const SecretString& text) {
  auto der = b64decSecret(text.view());
  if (!der) return Fail(std::move(der).error());
  return SigningKey::FromPKCS8(der->span());
}

}  // namespace

bool secureContext(std::string_view scheme, std::string_view host) {
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  const std::string h = asciiLower(host);
  return h == "localhost" || h.ends_with(".localhost") || h == "127.0.0.1" || h == "::1";
}

bool rpIDAllowed(std::string_view rpID, std::string_view host, bool hostIsIP) {
  const std::string r = asciiLower(trimSpace(rpID));
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string h = asciiLower(host);
  // The colon is refused before the IP case is reached, so a page on an IPv6 address has to leave
  // the id out.
  if (r.empty() || h.empty() || r.find_first_of("/:\\ ") != std::string::npos) return false;
  if (hostIsIP) return r == h;
  if (h == "localhost" || h.ends_with(".localhost")) return r == h || r == "localhost";
  // The added dot makes the match start at a label: "ogin.example.com" is the end of
  // login.example.com as text, but not by labels.
  if (r != h && !h.ends_with("." + r)) return false;
  const std::string e = matching::RegistrableDomain(h, false);
  // The id must lie between the registrable domain and the host. For login.example.com that domain
  // is example.com, so "com", which passed the suffix test, fails here. A host without one, such
  // as co.uk, may use only itself.
  if (!e.empty()) return r == e || r == h || r.ends_with("." + e);
  return r == h;
}

Result<std::string> CheckOriginAndRPID(std::string_view origin, std::string_view rpID) {
  auto page = matching::ParsePageOrigin(origin);
  if (!page || !secureContext(page->scheme, page->host)) return Fail(fixed(ErrNotWebsite, kNotWebsiteText));
  // Emptiness is tested before trimming, so an id of spaces counts as given and is refused by
  // rpIDAllowed instead of being replaced by the host.
  if (rpID.empty() || rpIDAllowed(rpID, page->host, page->is_ip)) return std::move(page->host);
  return Fail(fixed(ErrAddressMismatch, kAddressMismatchText));
}

std::string RelyingPartyID(std::string_view rpID, std::string_view host) {
  return std::string(rpID.empty() ? host : trimSpace(rpID));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t ai = i, bj = j;
    const UChar32 x = nextPoint(a, i), y = nextPoint(b, j);
    if (x < 0 || y < 0) {
      // Ill-formed bytes compare as themselves.
      if (a.substr(ai, i - ai) != b.substr(bj, j - bj)) return false;
      continue;
    }
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) return false;
  }
  // A text that is only the beginning of the other leaves one index short of its end.
  return i == a.size() && j == b.size();
}

Status allowsES256(std::span<const std::int64_t> algorithms) {
  if (algorithms.empty() || std::find(algorithms.begin(), algorithms.end(), kAlgES256) != algorithms.end()) {
    return Ok();
  }
  return Fail(fixed(ErrAlgorithm, kAlgorithmText));
}

Result<Bytes> decodeChallenge(std::string_view text) {
  auto b = b64dec(text);
  // The limits count decoded bytes, not characters: the minimum of 16 bytes is 22 characters
  // without fill.
  if (!b || b->size() < kMinChallenge || b->size() > kMaxChallenge) return Fail(fixed(ErrChallenge, kChallengeText));
  return std::move(*b);
}

Result<Bytes> decodeUserID(std::string_view text) {
  auto b = b64dec(text);
  if (!b || b->size() < kMinUserID || b->size() > kMaxUserID) return Fail(fixed(ErrAccount, kAccountText));
  return std::move(*b);
}

std::uint32_t nextSignCount(std::uint32_t current) {
  if (current == 0 || current == UINT32_MAX) return current;
  return current + 1;
}

Result<Bytes> clientDataJSON(std::string_view type, ByteView challenge, std::string_view origin) {
  strictjson::Writer w;
  w.BeginObject();
  w.Name("type").String(type);
  // Encoded anew from the bytes, so fill and white space in the request's text don't reach the
  // client data.
  w.Name("challenge").String(b64enc(challenge));
  w.Name("origin").String(origin);
  w.Name("crossOrigin").Bool(false);
  w.EndObject();
  ELV_ASSIGN(std::string text, w.Finish());
  return ToBytes(text);
}

Bytes makeAuthData(std::string_view rpID, std::uint8_t flags, std::uint32_t counter, ByteView credentialID,
                   ByteView coseKey) {
  Bytes out = crypto::Sha256(AsBytes(rpID));
  const bool attested = (flags & 0x40) != 0;
  // 37 is the hash's 32, flags 1 and counter 4; 18 is the model identifier's 16 and the id
  // length's 2. With a 32-byte id and a 77-byte COSE key that makes 164.
  out.reserve(37 + (attested ? 18 + credentialID.size() + coseKey.size() : 0));
  out.push_back(flags);
  appendBigEndian(out, counter, 4);
  if (attested) {
    out.insert(out.end(), kAAGUID.begin(), kAAGUID.end());
    appendBigEndian(out, credentialID.size(), 2);
    out.insert(out.end(), credentialID.begin(), credentialID.end());
    out.insert(out.end(), coseKey.begin(), coseKey.end());
  }
  return out;
}

Bytes coseKeyES256(ByteView x, ByteView y) {
  auto padded = [](ByteView c) {
    // Longer input keeps its last 32 bytes; shorter input gets zeros in front, so 31 bytes get
    // one.
    if (c.size() > 32) c = c.subspan(c.size() - 32);
    Bytes out(32 - c.size(), 0);
    out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  return cborMap({
      {cborInt(1), cborInt(2)},              // kty: EC2
      {cborInt(3), cborInt(kAlgES256)},      // alg: ES256
      {cborInt(-1), cborInt(1)},             // crv: P-256
      {cborInt(-2), cborBstr(padded(x))},    // x
      {cborInt(-3), cborBstr(padded(y))},    // y
  });
}

Bytes attestationObject(ByteView authData) {
  return cborMap({
      {cborTstr("fmt"), cborTstr("none")},
      {cborTstr("attStmt"), cborMap({})},
      {cborTstr("authData"), cborBstr(authData)},
  });
}

std::string clip(std::string_view text, std::size_t max) {
  text = trimSpace(text);
  if (text.size() <= max) return std::string(text);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t next = i;
    nextPoint(text, next);
    // A character that would end past max is left out whole: after 255 letters a two-byte "é" ends
    // at 257, so with max 256 the cut stays at 255.
    if (next > max) break;
    cut = i = next;
  }
  return std::string(text.substr(0, cut));
}

std::string b64enc(ByteView bytes) { return Base64URLEncode(bytes); }

Result<Bytes> b64dec(std::string_view text) {
  Bytes out;
  ELV_TRY(decodeB64URL(text, out));
  return out;
}

Result<SecretBytes> b64decSecret(std::string_view text) {
  SecretBytes out;
  SecretSink sink{out};
  ELV_TRY(decodeB64URL(text, sink));
  return out;
}

Result<Generated> Generate(const GenerateInput& in) {
  // The order of these checks decides which error a request with several faults gets.
  ELV_ASSIGN(std::string host, CheckOriginAndRPID(in.Origin, in.RPID));
  ELV_TRY(allowsES256(in.Algorithms));
  ELV_ASSIGN(Bytes challenge, decodeChallenge(in.Challenge));
  ELV_ASSIGN(Bytes userID, decodeUserID(in.UserID));
  const std::string rpID = RelyingPartyID(in.RPID, host);

  ELV_ASSIGN(NewKey key, newES256Key());
  Bytes cose = coseKeyES256(key.x, key.y);
  Bytes credentialID(kCredentialIDSize);
  ELV_TRY(RandomBytes(credentialID));

  ELV_ASSIGN(Bytes clientData, clientDataJSON("webauthn.create", challenge, in.Origin));
  Bytes authData = makeAuthData(rpID, kFlagsCreate, 0, credentialID, cose);
  Bytes attestation = attestationObject(authData);

  Generated out;
  PasskeyRecord& r = out.Record;
  r.RPID = rpID;
  r.RPName = clip(in.RPName);
  r.UserName = clip(in.UserName);
  r.UserDisplayName = clip(in.UserDisplayName);
  r.UserID = b64enc(userID);
  r.CredentialID = b64enc(credentialID);
  r.PublicKey = b64enc(cose);
  std::string privateText = b64enc(key.pkcs8.span());
  r.PrivateKey = SecretString(privateText);
  // The encoded key must not linger in an ordinary string once the record has its SecretString.
  WipeString(privateText);
  r.Alg = kAlgES256;
  r.SignCount = 0;

  PasskeyRegistration& g = out.Registration;
  // From here on the buffers are moved out, so whatever reads them, such as the encoding of cose
  // for the record, has to come earlier.
  g.CredentialID = r.CredentialID;
  g.ClientDataJSON = std::move(clientData);
  g.AttestationObject = std::move(attestation);
  g.AuthenticatorData = std::move(authData);
  g.PublicKeyCOSE = std::move(cose);
  g.PublicKeySPKI = std::move(key.spki);
  g.Alg = kAlgES256;
  return out;
}

Result<PasskeyAssertion> Sign(PasskeyRecord* record, std::string_view origin, std::string_view rpID,
                              std::string_view challenge) {
  if (record == nullptr) return Fail(fixed(ErrAddressMismatch, kAddressMismatchText));
  ELV_ASSIGN(std::string host, CheckOriginAndRPID(origin, rpID));
  const std::string rp = RelyingPartyID(rpID, host);
  // The stored id is compared without regard to letter case, while the authenticator data below
  // hashes the id as requested.
  if (!EqualFold(record->RPID, rp)) return Fail(fixed(ErrAddressMismatch, kAddressMismatchText));
  ELV_ASSIGN(Bytes challengeBytes, decodeChallenge(challenge));
  ELV_ASSIGN(SigningKey key, parsePrivate(record->PrivateKey));
  ELV_ASSIGN(Bytes clientData, clientDataJSON("webauthn.get", challengeBytes, origin));

  // Refusals up to here leave the record untouched. The counter moves before signing because the
  // signed bytes contain its new value.
  record->SignCount = nextSignCount(record->SignCount);
  Bytes authData = makeAuthData(rp, kFlagsSign, record->SignCount, {}, {});
  Bytes message = authData;
  const Bytes clientHash = crypto::Sha256(clientData);
  message.insert(message.end(), clientHash.begin(), clientHash.end());
  ELV_ASSIGN(Bytes signature, key.Sign(message));
  auto handle = b64dec(record->UserID);
  if (!handle) return Fail(fixed(ErrAccount, kAccountText));

  PasskeyAssertion out;
  out.CredentialID = record->CredentialID;
  out.ClientDataJSON = std::move(clientData);
  out.AuthenticatorData = std::move(authData);
  out.Signature = std::move(signature);
  out.UserHandle = std::move(*handle);
  out.SignCount = record->SignCount;
  return out;
}

}  // namespace elvarin::passkey
