// An in-memory keyring for tests of the code that uses one. It can play a missing service,
// a locked collection, a prompt that the user refuses and a failing service.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/secretstore/keyring.h"

namespace elvarin::platform::secretstore {

class FakeKeyring final : public Keyring {
 public:
  struct Item {
    std::string label;
    std::string contentType;
    Bytes secret;
  };

  Result<SecretBytes> Lookup(const ItemKey& key, bool allowPrompt) override;
  Status Store(const ItemKey& key, std::string_view label, ByteView secret,
               std::string_view contentType) override;
  Status Remove(const ItemKey& key) override;

  // Scripted behaviour.
  bool unavailable = false;     // every call fails with ErrNoService
  bool locked = false;          // lookups need an unlock
  bool refuseUnlock = false;    // the user says no to the unlock prompt
  std::string failWith;         // when set, every call fails with ErrKeyring and this text

  int lookups = 0;
  int prompts = 0;  // unlock prompts shown
  std::map<std::pair<std::string, std::string>, Item> items;

 private:
  std::mutex mu_;
};

}  // namespace elvarin::platform::secretstore
