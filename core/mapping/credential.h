// One login on its way into the vault (from an import or the browser), with the shared rules
// for its display title and login name, and the generator of entry identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::mapping {

// One further detail of a login, kept in the entry's notes.
struct Extra {
  std::string label;
  std::string value;
};

struct Credential {
  std::string id;
  std::string title;
  std::vector<std::string> websites;
  std::string username;
  std::string email;
  std::string password;
  std::string notes;
  std::vector<Extra> extras;
  std::int64_t row = 0;

  // The username trimmed, or when that is empty, the trimmed e-mail.
  std::string LoginName() const;
  // The title trimmed; when empty, the Unicode host of the first website the entry-website
  // parser accepts; when none is accepted, "(no name)".
  std::string DisplayTitle() const;
  // "Credential{id: \"...\", row: N, ...}": never a secret.
  std::string String() const;
  // Overwrites every text with zeros and empties it.
  void Wipe();
};

// Wipe() of each credential, then the list emptied.
void WipeAll(std::vector<Credential>& creds);

// The text without Unicode white space at both ends; looks only at the ends, however long the
// text.
std::string_view Trim(std::string_view text);

// A new random version-4 UUID in lower-case text with dashes (36 characters): the id of every
// new login. Falls back to nothing: the secure random source is taken not to fail, and when it
// does the program cannot go on safely.
std::string NewUUID();

}  // namespace elvarin::mapping
