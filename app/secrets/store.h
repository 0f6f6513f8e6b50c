// The stores the application core keeps per-account secrets in, outside the vault file: the
// remembered Secret Key text (SecretStore) and, where the system can seal it, the biometric
// unlock blob (BiometricStore). The core holds a SecretStore and asks at each use whether it
// also offers the biometric operations (AsBiometric).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "platform/biometric/hello.h"

namespace elvarin::app {

// The answers the core tells apart, compared by identity.
inline constexpr ErrorKind ErrSecretKeyNotFound{"secret key not found"};
inline constexpr ErrorKind ErrNoSecureStore{"no secure store"};
inline constexpr ErrorKind ErrPermissionNeeded{"permission needed"};
inline constexpr ErrorKind ErrPermissionRefused{"permission refused"};
inline constexpr ErrorKind ErrMissingBlob{"missing blob"};
// The canceled answer is the biometric layer's own.
inline constexpr const ErrorKind& ErrCanceled = platform::biometric::ErrCanceled;
inline constexpr ErrorKind ErrNotRecognised{"not recognised"};

inline constexpr const char kSecretKeyNotFoundText[] = "this computer doesn’t have the Secret Key";
inline constexpr const char kNoSecureStoreText[] = "this computer has no secure store for the Secret Key";
inline constexpr const char kPermissionNeededText[] = "the system needs your permission to read the Secret Key";
inline constexpr const char kPermissionRefusedText[] = "permission to read the Secret Key was refused";
inline constexpr const char kMissingBlobText[] = "this computer doesn’t have the unlock key for biometric unlock";
inline constexpr const char kCanceledText[] = "biometric unlock was canceled";
inline constexpr const char kNotRecognisedText[] = "biometric unlock didn’t recognize you";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Status Delete(std::string_view account) = 0;
  // The remembered text. allowPrompt lets the system ask the user to unlock its store.
  virtual Result<SecretString> Get(std::string_view account, bool allowPrompt) = 0;
  virtual std::string Name() = 0;
  virtual Status Put(std::string_view account, std::string_view text) = 0;
};

class BiometricStore : public SecretStore {
 public:
  virtual Status BiometricDelete(std::string_view account) = 0;
  // The unlock key; asks the user to confirm.
  virtual Result<SecretBytes> BiometricGet(std::string_view account) = 0;
  virtual std::string BiometricName() = 0;
  virtual Status BiometricPut(std::string_view account, ByteView unlockKey) = 0;
  // No error means ready now.
  virtual Status BiometricReady() = 0;
};

// The store as a BiometricStore, or nullptr when it offers no biometric operations.
inline BiometricStore* AsBiometric(SecretStore* store) { return dynamic_cast<BiometricStore*>(store); }

// The platform's store: the system keyring, with the biometric operations only where the
// system has a biometric facility (never on Linux).
std::shared_ptr<SecretStore> PlatformSecretStore();

}  // namespace elvarin::app
