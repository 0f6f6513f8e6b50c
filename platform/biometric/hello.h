// The system's biometric signing facility: a per-account key that signs a challenge after the
// user confirms who they are. The sealing of the unlock key on top of it is portable code in
// the application layer; this interface covers only the system's own part. There is no such
// facility on Linux: NewPlatformHello() reports it as not available. FakeHello (fake_hello.h)
// plays the system in tests.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::platform::biometric {

// The fixed answers of the biometric layer.
inline constexpr ErrorKind ErrNoKey{"biometric key missing"};
inline constexpr ErrorKind ErrCanceled{"biometric canceled"};
inline constexpr ErrorKind ErrDeviceLocked{"security device locked"};
inline constexpr ErrorKind ErrStatus{"biometric status"};
inline constexpr ErrorKind ErrNoSignature{"no signature"};
inline constexpr ErrorKind ErrNoData{"no data"};
inline constexpr ErrorKind ErrNotAvailable{"biometric not available"};

inline constexpr const char kNoKeyText[] = "Windows Hello has no key for this vault";
inline constexpr const char kCanceledText[] = "biometric unlock was canceled";
inline constexpr const char kNotAvailableText[] =
    "This computer can’t unlock Elvarin with Touch ID or Windows Hello.";

// The system's status numbers for a key request or a signature.
enum KeyStatus : int {
  kSuccess = 0,
  kUnknownError = 1,
  kNotFound = 2,
  kUserCanceled = 3,
  kUserPrefersPassword = 4,
  kCredentialAlreadyExists = 5,
  kSecurityDeviceLocked = 6,
};
// The error for a non-zero status: no key, canceled (also when the user prefers the
// password), device locked, or "Windows Hello error <n>".
Error StatusError(int status);

class Key {
 public:
  virtual ~Key() = default;
  // The system's signature over data; the user is asked to confirm.
  virtual Result<SecretBytes> SignRaw(ByteView data) = 0;
};

class Hello {
 public:
  virtual ~Hello() = default;
  // Whether this system has the facility at all. When false, nothing else here is useful.
  virtual bool Present() = 0;
  // Whether the facility can be used now (set up by the user).
  virtual Result<bool> Supported() = 0;
  // Opens the named key; when create is set and there is none, asks the system to make one.
  virtual Result<std::unique_ptr<Key>> Credential(std::string_view name, bool create) = 0;
  // Deletes the named key; a missing key counts as deleted.
  virtual Status Remove(std::string_view name) = 0;
};

// Signs data with key: an empty challenge is "no data", an empty answer "Windows Hello gave
// no signature".
Result<SecretBytes> Sign(Key& key, ByteView data);

// The facility of this system: on Linux, not available.
std::unique_ptr<Hello> NewPlatformHello();

}  // namespace elvarin::platform::biometric
