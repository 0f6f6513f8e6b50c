// The demo logins for the demo web sites run on the maker's web site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace elvarin::app {

struct DemoLogin {
  std::string title;
  std::vector<std::string> websites;  // two addresses of its demo site
  std::string username;
  std::string password;
  std::string notes;
};

// The five demo logins, in order.
const std::vector<DemoLogin>& DemoLogins();

// Each text trimmed, lower-cased and stripped of trailing "/": equal.
bool sameSite(std::string_view a, std::string_view b);

}  // namespace elvarin::app
