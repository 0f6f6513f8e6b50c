// Pairing a new device: the short pairing code with its normal form and hash, the pairing QR
// text, and the Claim and Welcome messages with their proofs under the Secret Key and the code.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/syncwire/identity.h"

namespace elvarin::syncwire {

// "That QR code isn’t from “Set up another computer or phone”."
inline constexpr ErrorKind ErrNotPairingQR{"not a pairing qr"};
Error NotPairingQRError();
inline constexpr std::string_view kQRNewerText =
    "That QR code is from a newer version of Elvarin. Please update Elvarin on this computer.";

inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// "XXXX-XXXX" of 8 random symbols.
Result<std::string> NewPairingCode();
// The normal form, or empty text when the text is not a code.
std::string NormalizeCode(std::string_view typed);
std::string CodeHash(std::string_view typed);

struct PairingQR {
  std::int64_t v = 1;
  std::string sk;  // the Secret Key text
  std::string code;
  std::string dev;
  std::string ed;
  std::vector<std::string> addrs;
  bool srv = false;

  PairingQR() = default;
  PairingQR(PairingQR&&) = default;
  PairingQR& operator=(PairingQR&&) = default;
  PairingQR(const PairingQR&) = default;
  PairingQR& operator=(const PairingQR&) = default;
  ~PairingQR() { WipeString(sk); }

  // "EVPAIR1:" + unpadded URL-safe base64 of the compact JSON. Holds the Secret Key.
  Result<SecretBytes> Encode() const;
};
bool IsPairingQR(std::string_view text);
Result<PairingQR> DecodePairingQR(std::string_view text);

struct Claim {
  std::string device;
  std::string name;
  std::string ed25519;
  std::string x25519;
  std::string proof;

  bool Check(std::string_view secret_key, std::string_view code) const;
  // The claiming device's name, when it opens and is already clean.
  std::pair<std::string, bool> DeviceName(std::string_view secret_key, std::string_view code) const;
  // Whether the claim was made by someone who knows the code (whatever Secret Key they typed):
  // only then may a failed check end a pairing. Claims of earlier versions answer false.
  bool MadeWithCode(std::string_view code) const;
  Result<std::string> JSON() const;
};
Result<Claim> NewClaim(const Identity& id, std::string_view secret_key, std::string_view code);
Result<Claim> ParseClaim(std::string_view json);
// The proof on an inviter's refusal of a claim (from: the inviter, to: the claiming device),
// made with the code that both sides know, and its check.
std::string RefusalProof(std::string_view code, std::string_view from, std::string_view to);
bool CheckRefusal(std::string_view code, std::string_view from, std::string_view to, std::string_view proof);

struct Welcome {
  std::int64_t v = 1;
  std::string from;
  std::string name;
  Bytes vault;  // the vault file's bytes as stored
  Bytes state;  // the forked replication state, inner-sealed
  bool server = false;
  std::map<std::string, std::string> settings;
  std::string proof;

  Status Sign(std::string_view secret_key, std::string_view code, std::string_view recipient);
  bool Check(std::string_view secret_key, std::string_view code, std::string_view own_device) const;
  Result<std::string> JSON() const;
};
Result<Welcome> ParseWelcome(std::string_view json);

// Unpadded URL-safe base64 (RFC 4648 section 5).
Result<SecretBytes> Base64URLDecode(std::string_view text);

}  // namespace elvarin::syncwire
