// The system's secret store as the program sees it: one item per (kind, account), holding
// a few secret bytes. The Linux implementation talks to the Secret Service through libsecret;
// FakeKeyring (fake_keyring.h) stands in for it in tests of the code above.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::platform::secretstore {

// What the store tells apart. The messages are for tests and for wrapping; the application
// layer turns each kind into its own sentence.
inline constexpr ErrorKind ErrItemNotFound{"keyring item not found"};
// No secret store can be reached at all (no session bus, no service on it).
inline constexpr ErrorKind ErrNoService{"no keyring service"};
// The item exists but lies in a locked collection, and no prompt was allowed.
inline constexpr ErrorKind ErrLocked{"keyring locked"};
// The user was asked to unlock and refused (dismissed the prompt), or the prompt could not
// be shown.
inline constexpr ErrorKind ErrUnlockRefused{"keyring unlock refused"};
// Any other failure of the service; the message is the service's own text.
inline constexpr ErrorKind ErrKeyring{"keyring failure"};

struct ItemKey {
  std::string kind;     // "secret-key" or "biometric-unlock"
  std::string account;  // the vault's account id
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The item's secret. ErrItemNotFound when there is none; ErrLocked when it is locked and
  // allowPrompt is false; with allowPrompt the service may ask the user to unlock.
  virtual Result<SecretBytes> Lookup(const ItemKey& key, bool allowPrompt) = 0;
  // Creates or replaces the item.
  virtual Status Store(const ItemKey& key, std::string_view label, ByteView secret,
                       std::string_view contentType) = 0;
  // Removes the item; a missing item is no error.
  virtual Status Remove(const ItemKey& key) = 0;
};

// The Secret Service of the session bus, through libsecret.
std::unique_ptr<Keyring> NewSecretServiceKeyring();

}  // namespace elvarin::platform::secretstore
