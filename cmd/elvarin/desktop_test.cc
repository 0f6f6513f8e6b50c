#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "cmd/elvarin/desktop.h"

namespace elvarin::desktop {
namespace {

TEST(SingleInstanceID, FollowsTheDataFolder) {
  struct Case {
    const char* dir;  // nullptr: not set
    std::string want;
  } cases[] = {
      {nullptr, "app.elvarin.Elvarin"},
      {"", "app.elvarin.Elvarin-811c9dc5"},
      {"a", "app.elvarin.Elvarin-e40c292c"},
  };
  for (const auto& c : cases) {
    if (c.dir == nullptr) {
      unsetenv("ELVARIN_DATA_DIR");
    } else {
      setenv("ELVARIN_DATA_DIR", c.dir, 1);
    }
    EXPECT_EQ(SingleInstanceID(), c.want) << (c.dir ? c.dir : "(unset)");
  }
}

TEST(PageFiles, HoldTheWholePage) {
  std::set<std::string> paths;
  for (const auto& [path, data] : PageFiles()) {
    paths.insert(std::string(path));
    EXPECT_FALSE(data.empty()) << path;
  }
  for (const char* want : {"index.html", "app.js", "style.css", "browsers/chrome.svg", "browsers/edge.svg",
                           "browsers/firefox.svg"}) {
    EXPECT_TRUE(paths.count(want)) << want;
  }
}

}  // namespace
}  // namespace elvarin::desktop
