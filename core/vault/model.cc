/*
 * Gives the vault's data types printable forms without passwords or keys, checks key-derivation
 * settings and makes times and ids. NewID produces ids that ValidVaultID accepts.
 */
#include "core/vault/model.h"

#include <ctime>

#include "core/vault/errors.h"
#include "core/vault/text.h"

namespace elvarin::vault {

std::string Entry::String() const { return "Entry{id: " + text::Quote(id) + ", ...}"; }

std::string Passkey::String() const {
  return "Passkey{id: " + text::Quote(id) + ", rp: " + text::Quote(rp_id) + "}";
}

std::string Data::String() const {
  return "Data{" + std::to_string(entries.size()) + " entries, " + std::to_string(trash.size()) + " in trash, " +
         std::to_string(passkeys.size()) + " passkeys}";
}

Status KdfParams::Validate() const {
  // The limits themselves are allowed: 19456 KiB passes and 19455 fails.
  if (memory_kib < kMinMemoryKiB || memory_kib > kMaxMemoryKiB || iterations < kMinIterations ||
      iterations > kMaxIterations || parallelism < kMinParallelism || parallelism > kMaxParallelism) {
    return Fail(MalformedError("key-derivation settings are outside the allowed range"));
  }
  return Ok();
}

std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills the local tm, so threads don't share a buffer.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<std::string> NewID() {
  std::uint8_t b[16];
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(b)));
  // Sets the version digit to 4 and keeps the low bits: 0xAB becomes 0x4B. The next line sets the
  // variant: 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(ByteView(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool ValidVaultID(std::string_view id) {
  // "default" would pass the character test, so it is refused by name.
  if (id.empty() || id.size() > 64 || id == kMainVaultID) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace elvarin::vault
