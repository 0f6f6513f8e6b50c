// Reading and verifying minisign public keys and signatures (Ed25519 over the data, or over its
// BLAKE2b-512 digest, plus a signed trusted comment). No state; every function is pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::minisign {

// The four failures; every malformed input is reported as one of them.
inline constexpr ErrorKind ErrInvalidEncoding{"minisign: invalid encoding"};
inline constexpr ErrorKind ErrUnsupportedAlgorithm{"minisign: unsupported algorithm"};
inline constexpr ErrorKind ErrDifferentKey{"minisign: signed with a different key"};
inline constexpr ErrorKind ErrInvalidSignature{"minisign: invalid signature"};

struct Signature;

struct PublicKey {
  std::array<std::uint8_t, 8> KeyID{};
  std::array<std::uint8_t, 32> Key{};

  // No error when sig is a valid signature of data by this key, its trusted comment included.
  Status Verify(ByteView data, const Signature& sig) const;
};

struct Signature {
  std::string UntrustedComment;  // kept, never checked
  bool Prehashed = false;        // algorithm "ED": the signature is over BLAKE2b-512(data)
  std::array<std::uint8_t, 8> KeyID{};
  std::array<std::uint8_t, 64> Sig{};
  std::string TrustedComment;
  std::array<std::uint8_t, 64> GlobalSig{};  // over Sig followed by TrustedComment
};

// Trims white space at both ends, then decodes standard base64 with "=" fill; line breaks
// inside are skipped. Keys and signatures reach the program in this form.
Result<std::string> DecodeBase64Text(std::string_view text);

Result<PublicKey> ParsePublicKey(std::string_view file_text);
Result<Signature> ParseSignature(std::string_view file_text);

// The remainder of the first tab-separated field of the trusted comment that begins with
// "version:" (possibly empty); nullopt when no field does.
std::optional<std::string> SignedVersion(std::string_view trusted_comment);

// The lines of a file text: split at line feeds, one carriage return at each line's end dropped.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace elvarin::minisign
