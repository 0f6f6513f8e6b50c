// A participant's sync identity (device id, name, Ed25519 and X25519 keys) with its file, and
// the derivations every sync format shares: device ids, the group id and group key of a sync
// key, the join text and random nonces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::syncwire {

// One fixed error value each; recognise them with Is().
inline constexpr ErrorKind ErrNewerVersion{"sync newer version"};
inline constexpr ErrorKind ErrUnopenable{"sync unopenable"};
Error NewerVersionError();  // "This vault was saved by a newer version of Elvarin. Please update."
Error UnopenableError();    // "a sync message couldn’t be opened"

inline constexpr std::string_view kUnreadableKeys = "this device’s sync keys are unreadable";

class Identity {
 public:
  std::string ID;
  std::string Name;
  SecretBytes EdSeed;  // 32 bytes
  SecretBytes XPriv;   // 32 bytes

  Identity() = default;
  Identity(Identity&&) = default;
  Identity& operator=(Identity&&) = default;
  Identity Copy() const;

  // The 64-byte Ed25519 private key (seed followed by public key); empty when the seed is bad.
  SecretBytes Ed() const;
  Bytes EdPub() const;
  // Empty when XPriv is not a usable X25519 private key.
  Bytes XPub() const;
  Result<Bytes> Sign(ByteView message) const;
  void Wipe();
  // Writes device.json (folders 0700, file 0600, atomically).
  Status Save(const std::string& path) const;
};

Result<Identity> NewIdentity(std::string_view name);
Result<Identity> LoadIdentity(const std::string& path);

// 24 characters of lower-case base32 of SHA-256("elvarin device id v1" 0x00 key)[:15].
std::string DeviceID(ByteView ed25519_public);
// Control characters to spaces, white space runs to one space, at most 40 characters,
// "This computer" when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::string CleanName(std::string_view name);

// HKDF-SHA256 without salt, the info text as info, n bytes (n of 16 and 32 cannot fail).
SecretBytes Derive(ByteView secret, std::string_view info, std::size_t n);

std::string GroupID(ByteView sync_key);
// The group's 64-byte Ed25519 private key.
SecretBytes GroupKey(ByteView sync_key);
Bytes JoinMessage(std::string_view group_id, std::string_view device_id, ByteView ed25519_public,
                  ByteView x25519_public);
// 32 lower-case hexadecimal digits of 16 random bytes.
Result<std::string> NewNonce();

}  // namespace elvarin::syncwire
