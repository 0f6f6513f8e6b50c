// The passkey authenticator: checks that a page may use a relying-party id, makes new ES256
// passkeys (client data, authenticator data, COSE key and an attestation object of format
// "none") and signs sign-in challenges with them. It keeps no state and never touches the
// vault: the browser side of the core stores the records it makes and hands them back for
// signing. Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/matching/match.h"

namespace elvarin::passkey {

// The fixed errors, told apart by identity; their texts never reach the page.
inline constexpr ErrorKind ErrNotWebsite{"passkey: not a website"};
inline constexpr ErrorKind ErrAddressMismatch{"passkey: address mismatch"};
inline constexpr ErrorKind ErrAlgorithm{"passkey: algorithm"};
inline constexpr ErrorKind ErrChallenge{"passkey: challenge"};
inline constexpr ErrorKind ErrAccount{"passkey: account"};
inline constexpr ErrorKind ErrNotES256{"passkey: not ES256"};

inline constexpr std::string_view kNotWebsiteText = "That page isn’t a website Elvarin can make a passkey for.";
inline constexpr std::string_view kAddressMismatchText = "That website’s address doesn’t match this passkey.";
inline constexpr std::string_view kAlgorithmText = "This website asked for a kind of passkey Elvarin doesn’t make.";
inline constexpr std::string_view kChallengeText = "The website’s sign-in request was not valid.";
inline constexpr std::string_view kAccountText = "The website’s account information was not valid.";
inline constexpr std::string_view kNotES256Text = "not an ES256 key";

// ECDSA on P-256 with SHA-256, the only algorithm made.
inline constexpr std::int64_t kAlgES256 = -7;
// The identifier of this authenticator model, the same in every passkey it makes.
inline constexpr std::array<std::uint8_t, 16> kAAGUID = {0x6e, 0x1c, 0x2b, 0x5a, 0x9d, 0x47, 0x4f, 0x83,
                                                         0xb1, 0x0e, 0x57, 0xc4, 0xa2, 0x3d, 0x68, 0xf9};

// Flags of the authenticator data: user present, user verified, backup eligible, backed up,
// and attested credential data for a new passkey.
inline constexpr std::uint8_t kFlagsCreate = 0x5D;
inline constexpr std::uint8_t kFlagsSign = 0x1D;

inline constexpr std::size_t kCredentialIDSize = 32;
inline constexpr std::size_t kMinChallenge = 16, kMaxChallenge = 1024;
inline constexpr std::size_t kMinUserID = 1, kMaxUserID = 64;
inline constexpr std::size_t kMaxDisplayBytes = 256;

// A passkey's key material as the authenticator makes and uses it; every byte value is
// base64url without padding.
struct PasskeyRecord {
  std::string RPID;
  std::string RPName;
  std::string UserName;
  std::string UserDisplayName;
  std::string UserID;
  std::string CredentialID;
  std::string PublicKey;   // the COSE key
  SecretString PrivateKey;  // PKCS #8 DER
  std::int64_t Alg = kAlgES256;
  std::uint32_t SignCount = 0;
};

// What a creation gives the site.
struct PasskeyRegistration {
  std::string CredentialID;
  Bytes ClientDataJSON;
  Bytes AttestationObject;
  Bytes AuthenticatorData;
  Bytes PublicKeyCOSE;
  Bytes PublicKeySPKI;  // DER SubjectPublicKeyInfo
  std::int64_t Alg = kAlgES256;
};

// What a sign-in gives the site.
struct PasskeyAssertion {
  std::string CredentialID;
  Bytes ClientDataJSON;
  Bytes AuthenticatorData;
  Bytes Signature;  // DER sequence of r and s
  Bytes UserHandle;
  std::uint32_t SignCount = 0;
};

// What a site asks for when it registers the user; texts as the request carried them.
struct GenerateInput {
  std::string_view Origin;
  std::string_view RPID;
  std::string_view RPName;
  std::string_view UserID;  // base64url
  std::string_view UserName;
  std::string_view UserDisplayName;
  std::string_view Challenge;  // base64url
  std::span<const std::int64_t> Algorithms;
};

struct Generated {
  PasskeyRecord Record;
  PasskeyRegistration Registration;
};

// The page's host (as the page-origin parser gives it) when the page may make and use passkeys
// for rpID (empty: the page's own host); ErrNotWebsite or ErrAddressMismatch otherwise.
Result<std::string> CheckOriginAndRPID(std::string_view origin, std::string_view rpID);
// The relying-party id that is checked, hashed, stored and compared: rpID with white space
// trimmed when it is not empty, otherwise the page's host. Letter case is kept as written.
std::string RelyingPartyID(std::string_view rpID, std::string_view host);

Result<Generated> Generate(const GenerateInput& in);
// Signs the challenge with the passkey. The record's counter is moved on when it signs (see
// nextSignCount); on failure after that the record holds the new counter, which the caller
// stores only on success. A null record is ErrAddressMismatch.
Result<PasskeyAssertion> Sign(PasskeyRecord* record, std::string_view origin, std::string_view rpID,
                              std::string_view challenge);

// Equal under simple Unicode case folding, character by character.
bool EqualFold(std::string_view a, std::string_view b);

// ---- The steps, for tests ----------------------------------------------------------------
bool secureContext(std::string_view scheme, std::string_view host);
bool rpIDAllowed(std::string_view rpID, std::string_view host, bool hostIsIP);
Status allowsES256(std::span<const std::int64_t> algorithms);
Result<Bytes> decodeChallenge(std::string_view text);
Result<Bytes> decodeUserID(std::string_view text);
// The counter a use of the passkey writes. A passkey that has never counted (0, as every passkey
// made here starts) stays at 0: its copies on the user's other devices could never agree on a
// count, and a site that sees a count go down or repeat refuses the sign-in as from a cloned
// key, while a count that stays 0 tells it that the authenticator keeps none. A passkey that
// already counts (an older vault) goes up by one, and stays at 4,294,967,295 once there.
std::uint32_t nextSignCount(std::uint32_t current);
// {"type":…,"challenge":…,"origin":…,"crossOrigin":false}
Result<Bytes> clientDataJSON(std::string_view type, ByteView challenge, std::string_view origin);
// The attested credential part is written when flags has 0x40.
Bytes makeAuthData(std::string_view rpID, std::uint8_t flags, std::uint32_t counter, ByteView credentialID,
                   ByteView coseKey);
// x and y big-endian, each left-padded with zeros to 32 bytes.
Bytes coseKeyES256(ByteView x, ByteView y);
Bytes attestationObject(ByteView authData);
// White space trimmed, then cut to at most max bytes at a character boundary.
std::string clip(std::string_view text, std::size_t max = kMaxDisplayBytes);
std::string b64enc(ByteView bytes);
// White space trimmed; base64url without padding, else with padding. Empty text: "empty".
Result<Bytes> b64dec(std::string_view text);
Result<SecretBytes> b64decSecret(std::string_view text);

}  // namespace elvarin::passkey
