// The demo logins for the demo web sites, added through the edit path; adding them again
// completes existing ones instead of making copies.
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/core.h"
#include "app/demo.h"
#include "app/helpers.h"
#include "core/vault/vaults.h"
#include "core/mapping/credential.h"
#include "core/vault/text.h"

namespace elvarin::app {
namespace {

// Converts to UTF-16, folds each code point and converts back, so the results can be compared byte
// for byte. Folding one to one means "ß" stays as it is and doesn't match "ss". Malformed UTF-8
// becomes U+FFFD.
std::string caseFolded(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Simple case folding (one code point to one), as the user-name comparison uses it.
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.append(static_cast<UChar32>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    // A code point outside the basic plane takes two UTF-16 units; stepping by one would fold half
    // of a pair.
    i += U16_LENGTH(c);
  }
  std::string r;
  out.toUTF8String(r);
  return r;
}

std::string siteKey(std::string_view w) {
  std::string s = lower(vault::text::TrimSpace(w));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const std::vector<DemoLogin>& DemoLogins() {
  // Built on the first call and kept until the program ends, so callers may hold references into
  // it.
  static const std::vector<DemoLogin> logins = {
      {"Elm Street Public Library",
       {"https://demo.elvarin.app/library/", "https://demo.elvarin.app/library/sign-in"},
       "59076379744376",
       "Qp7r-Hz2m-Lw9c-Tn5b",
       "Elvarin demo site. Signs in with a library card number instead of a username."},
      {"Riverbend Family Clinic",
       {"https://demo.elvarin.app/clinic/", "https://demo.elvarin.app/clinic/login"},
       "pat.riverbend@example.com",
       "Fh3kPq8sWz2mRt6y",
       "Elvarin demo site. Signs in with an email address."},
      {"Hillside Garden Club",
       {"https://demo.elvarin.app/garden/", "https://demo.elvarin.app/garden/members"},
       "ldidguxb_mdjj2832",
       "Jc4v-Nx8q-Gb2w-Mk7d",
       "Elvarin demo site. Signs in with a username."},
      {"Sunday Supper Recipe Box",
       {"https://demo.elvarin.app/recipes/", "https://demo.elvarin.app/recipes/account"},
       "sam.supper@example.org",
       "Ys5tLd9rVe3nBq7h",
       "Elvarin demo site. Signs in with an email address."},
      {"Cedar Photo Album",
       {"https://demo.elvarin.app/photos/", "https://demo.elvarin.app/photos/sign-in"},
       "dnodkdkeelk.7076",
       "Zw6p-Cf3j-Rh8m-Xt2k",
       "Elvarin demo site. Asks for the username first, then the password on a second page, like some real "
       "sites do."},
  };
  return logins;
}

bool sameSite(std::string_view a, std::string_view b) { return siteKey(a) == siteKey(b); }

Counted Core::AddDemoLogins() {
  Counted out;
  out.status = withVault([&](vault::Unlocked& v) -> Status {
    // One time for the whole run, so that a new login has equal created and modified times.
    const std::string now = FormatRFC3339(clockNow());
    for (const auto& demo : DemoLogins()) {
      const std::string user = caseFolded(demo.username);
      vault::Entry* existing = nullptr;
      // Looks through each vault and stops at the first login with the same user name, ignoring
      // case, and at least one shared address. The pointer stays good after the loops, because
      // nothing is added to the entries before it is used.
      for (auto& info : vault::Vaults(v)) {
        for (auto& e : info.data->entries) {
          if (caseFolded(e.username) != user) continue;
          bool shares = false;
          for (const auto& w : e.websites) {
            for (const auto& d : demo.websites) shares = shares || sameSite(w, d);
          }
          if (shares) {
            existing = &e;
            break;
          }
        }
        if (existing != nullptr) break;
      }
      if (existing != nullptr) {
        // Only missing addresses are added to a login that exists; its title, password and notes
        // stay as the user has them. The modified time moves only when an address was added.
        bool appended = false;
        for (const auto& d : demo.websites) {
          bool have = false;
          for (const auto& w : existing->websites) have = have || sameSite(w, d);
          if (!have) {
            existing->websites.push_back(d);
            appended = true;
          }
        }
        if (appended) existing->modified = now;
        continue;
      }
      vault::Entry e;
      e.id = mapping::NewUUID();
      e.title = demo.title;
      e.websites = demo.websites;
      e.username = demo.username;
      e.password = demo.password;
      e.notes = demo.notes;
      e.created = now;
      e.modified = now;
      // New logins go to the main vault, whichever vaults were searched.
      v.data().entries.push_back(std::move(e));
      ++out.count;
    }
    return Ok();
  });
  // The count goes up before the vault is saved. When the save fails the logins are taken out
  // again, so none may be reported.
  if (!out.status) out.count = 0;
  return out;
}

}  // namespace elvarin::app
