/*
 * Pins the exact JSON text of each state, key order included, and the fields that two of the
 * builders fill.
 */
#include "app/update/status.h"

#include <gtest/gtest.h>

namespace elvarin::app::update {
namespace {

TEST(UpdateStatusJSON, KeysFollowTheState) {
  // Several rows fill fields their state doesn't use, to prove that these stay out: "checking"
  // with all four others set must still give the state alone. The empty first row shows that a
  // default status has the state "unknown".
  struct Case {
    UpdateStatus in;
    std::string_view want;
  } cases[] = {
      // state, checked_at, version, notes, message
      {{}, R"({"state":"unknown"})"},
      {{"checking", "x", "1", "n", "m"}, R"({"state":"checking"})"},
      {{"available", "", "0.12.0", "Fixes “quotes”\n", ""},
       R"({"state":"available","version":"0.12.0","notes":"Fixes “quotes”\n"})"},
      {{"available", "", "0.12.0", "", ""}, R"({"state":"available","version":"0.12.0","notes":null})"},
      {{"installing", "", "0.12.0", "n", ""}, R"({"state":"installing","version":"0.12.0"})"},
      {{"up_to_date", "2026-03-01T09:05:07Z", "0.12.0", "", ""},
       R"({"state":"up_to_date","checked_at":"2026-03-01T09:05:07Z"})"},
      {{"failed", "", "0.12.0", "", "The download didn’t finish."},
       R"({"state":"failed","version":"0.12.0","message":"The download didn’t finish."})"},
      {{"something newer", "t", "v", "n", "m"}, R"({"state":"something newer"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.in), c.want) << c.in.state;
  // Whole-struct comparison also proves that the builders leave the remaining fields empty.
  EXPECT_EQ(Available("1.0.0", "n"), (UpdateStatus{"available", "", "1.0.0", "n", ""}));
  EXPECT_EQ(Failed("1.0.0", "m"), (UpdateStatus{"failed", "", "1.0.0", "", "m"}));
}

}  // namespace
}  // namespace elvarin::app::update
