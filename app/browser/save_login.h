// The rules of saving logins from the browser, for the dispatcher and the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/matching/match.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::app::browser {

// A saved login that fits the page exactly; entry points into the open vault (valid while the
// caller holds the core's lock and changes nothing).
struct ExactHit {
  const vault::Entry* entry = nullptr;
  std::string title;  // the title, or the login's primary site when the title is blank
  bool sameHost = false;
};

struct Classification {
  std::string action;   // "identical", "update" or "save"
  std::string entryID;  // for "update"
};

// Equal after trimming Unicode white space at both ends, compared with simple case folding.
bool SameUsername(std::string_view a, std::string_view b);
// The logins of every vault that fit the page exactly (same-host ones only when there are any),
// sorted by lower-cased title, then id.
std::vector<ExactHit> ExactLoginHits(vault::Unlocked& v, const matching::Site& page);
Classification ClassifyHits(const std::vector<ExactHit>& hits, std::string_view username, std::string_view password);
// The website a login saved from the page gets.
std::string LoginWebsite(const matching::Site& page);

}  // namespace elvarin::app::browser
