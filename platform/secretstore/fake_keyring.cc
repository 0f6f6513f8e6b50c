/*
 * Answers keyring calls from a map under one mutex, after checking the scripted failures in a
 * fixed order: unavailable first, then failWith.
 */
#include "platform/secretstore/fake_keyring.h"

namespace elvarin::platform::secretstore {

Result<SecretBytes> FakeKeyring::Lookup(const ItemKey& key, bool allowPrompt) {
  std::lock_guard lock(mu_);
  // Counted before any failure, so refused lookups are included.
  ++lookups;
  if (unavailable) return Fail(ErrNoService, "no session bus");
  if (!failWith.empty()) return Fail(ErrKeyring, failWith);
  auto it = items.find({key.kind, key.account});
  if (it == items.end()) return Fail(ErrItemNotFound, "no such item");
  // Checked after the search, so a missing item is ErrItemNotFound even when locked. An accepted
  // prompt clears locked for later calls: two prompting lookups of a locked item leave prompts at
  // 1. Store and Remove ignore locked.
  if (locked) {
    if (!allowPrompt) return Fail(ErrLocked, "the keyring is locked");
    ++prompts;
    if (refuseUnlock) return Fail(ErrUnlockRefused, "the unlock prompt was dismissed");
    locked = false;
  }
  return SecretBytes(it->second.secret);
}

Status FakeKeyring::Store(const ItemKey& key, std::string_view label, ByteView secret,
                          std::string_view contentType) {
  std::lock_guard lock(mu_);
  if (unavailable) return Fail(ErrNoService, "no session bus");
  if (!failWith.empty()) return Fail(ErrKeyring, failWith);
  items[{key.kind, key.account}] =
      Item{std::string(label), std::string(contentType), Bytes(secret.begin(), secret.end())};
  return Ok();
}

Status FakeKeyring::Remove(const ItemKey& key) {
  std::lock_guard lock(mu_);
  if (unavailable) return Fail(ErrNoService, "no session bus");
  if (!failWith.empty()) return Fail(ErrKeyring, failWith);
  items.erase({key.kind, key.account});
  return Ok();
}

}  // namespace elvarin::platform::secretstore
