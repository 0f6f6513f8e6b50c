#include "core/version/version.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace elvarin::version {
namespace {

TEST(AppVersion, IsTheTrimmedResource) {
  EXPECT_EQ(AppVersion(), "0.11.1");
  // The resource file itself ends with a line break, which the value leaves out.
  EXPECT_EQ(testing::ReadFile(::elvarin::testing::SourceDir().string() + "/core/version/version.txt"), "0.11.1\n");
}

}  // namespace
}  // namespace elvarin::version
