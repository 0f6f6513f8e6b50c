/*
 * Checks that the generated texts are distinct, repeatable and of one standard hash value, then
 * that the probe counts them on their way through a real hash set and passes over other texts.
 */
#include "core/internal/hashflood/hashflood.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <unordered_set>

namespace elvarin::hashflood {
namespace {

TEST(HashFlood, TextsShareOneStandardHashAndTheProbeSeesThem) {
  const auto texts = Colliding(200, XmlSafeAlphabet());
  ASSERT_EQ(texts.size(), 200u);
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), 200u);
  for (const auto& t : texts) {
    ASSERT_EQ(t.size(), 16u);
    for (char c : t) ASSERT_NE(XmlSafeAlphabet().find(c), std::string_view::npos) << t;
    EXPECT_EQ(std::hash<std::string>{}(t), FloodValue());
    EXPECT_EQ(std::hash<std::string_view>{}(t), FloodValue());
  }
  EXPECT_EQ(Colliding(200, XmlSafeAlphabet()), texts);

  ResetFloodHashes();
  std::unordered_set<std::string> set(texts.begin(), texts.end());
  // A lower bound, since the container may hash a key more than once while it is built.
  EXPECT_GE(FloodHashes(), texts.size());
  ResetFloodHashes();
  set = {"ordinary", "texts"};
  EXPECT_EQ(FloodHashes(), 0u);
  EXPECT_NE(std::hash<std::string>{}("ordinary"), FloodValue());  // the probe keeps the value
}

}  // namespace
}  // namespace elvarin::hashflood
