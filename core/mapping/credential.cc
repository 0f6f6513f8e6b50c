#include "core/mapping/credential.h"

#include <array>
#include <cstdlib>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/matching/match.h"
#include "core/vault/text.h"

namespace elvarin::mapping {

std::string Credential::LoginName() const {
  auto user = vault::text::TrimSpace(username);
  if (!user.empty()) return std::string(user);
  return std::string(vault::text::TrimSpace(email));
}

std::string Credential::DisplayTitle() const {
  auto t = vault::text::TrimSpace(title);
  if (!t.empty()) return std::string(t);
  for (const auto& w : websites) {
    if (auto site = matching::ParseEntryWebsite(w)) return matching::ToUnicode(site->host);
  }
  return "(no name)";
}

std::string Credential::String() const {
  return "Credential{id: " + vault::text::Quote(id) + ", row: " + std::to_string(row) + ", ...}";
}

void Credential::Wipe() {
  WipeString(id);
  WipeString(title);
  for (auto& w : websites) WipeString(w);
  websites.clear();
  WipeString(username);
  WipeString(email);
  WipeString(password);
  WipeString(notes);
  for (auto& x : extras) {
    WipeString(x.label);
    WipeString(x.value);
  }
  extras.clear();
  row = 0;
}

void WipeAll(std::vector<Credential>& creds) {
  for (auto& c : creds) c.Wipe();
  creds.clear();
}

std::string NewUUID() {
  std::array<std::uint8_t, 16> b{};
  if (!RandomBytes(b)) std::abort();  // no secure randomness: nothing can be made safely
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

}  // namespace elvarin::mapping
