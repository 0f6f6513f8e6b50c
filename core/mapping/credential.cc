/*
 * Settles what is shown for a login, wipes it from memory and makes new identifiers. Trim is the
 * common base: LoginName and DisplayTitle both trim a text before testing it, so a field of blanks
 * counts as missing and the next source is tried. Trim returns a view into its argument, which is
 * why both copy the result into a string of their own.
 */
#include "core/mapping/credential.h"

#include <array>
#include <cstdlib>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/matching/match.h"
#include "core/vault/text.h"

namespace elvarin::mapping {

std::string Credential::LoginName() const {
  auto user = Trim(username);
  if (!user.empty()) return std::string(user);
  return std::string(Trim(email));
}

std::string Credential::DisplayTitle() const {
  auto t = Trim(title);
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
  // Overwriting comes before clear(), which would free the strings with their text still in them.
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

std::string_view Trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    char32_t c;
    const std::size_t w = vault::text::DecodeRune(s, begin, c);
    if (!vault::text::IsSpace(c)) break;
    begin += w;
  }
  while (end > begin) {
    // The last character: its first byte is at most four back and is no continuation byte.
    bool trimmed = false;
    // For "a" and a no-break space (61 C2 A0), k=1 meets the continuation byte A0 and k=2 decodes
    // C2 A0 with w=2, so end drops by two.
    for (std::size_t k = 1; k <= 4 && k <= end - begin; ++k) {
      if ((static_cast<unsigned char>(s[end - k]) & 0xC0) == 0x80) continue;
      char32_t c;
      const std::size_t w = vault::text::DecodeRune(s, end - k, c);
      if (w == k && vault::text::IsSpace(c)) {
        end -= k;
        trimmed = true;
      }
      break;
    }
    if (!trimmed) break;
  }
  return s.substr(begin, end - begin);
}

std::string NewUUID() {
  std::array<std::uint8_t, 16> b{};
  if (!RandomBytes(b)) std::abort();  // no secure randomness: nothing can be made safely
  // Sets the version digit to 4 and then the variant bits to 10: a byte 8 of 0xF7 becomes 0xB7.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

}  // namespace elvarin::mapping
