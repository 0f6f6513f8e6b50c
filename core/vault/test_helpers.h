// What the vault's tests share: the master password, the smallest key derivation settings and
// small helpers for vault files and further vaults.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

inline constexpr std::string_view kPassword = "correct horse battery";
inline const KdfParams kKdf = MinimumKdf;

inline std::string textOf(const elvarin::Bytes& b) { return std::string(b.begin(), b.end()); }

// The vault file's text as Unlocked writes it.
inline std::string save(Unlocked& u) {
  auto b = u.Bytes();
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? textOf(*b) : std::string();
}

// A further vault with a fresh key.
inline OtherVault other(std::string id, std::string name) {
  OtherVault o;
  o.id = std::move(id);
  o.key = SecretBytes(32);
  EXPECT_TRUE(RandomBytes(o.key.span()));
  o.data.name = std::move(name);
  return o;
}

}  // namespace elvarin::vault
