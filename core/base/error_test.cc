/*
 * Checks that error kinds match by address through a chain of causes, and that the ELV_ASSIGN
 * macro hands a failure on to the caller.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace elvarin {
namespace {

inline constexpr ErrorKind ErrA{"a"};
inline constexpr ErrorKind ErrB{"b"};

TEST(Error, KindsCompareByIdentityAndLookThroughCauses) {
  Error inner(ErrA, "disk full");
  // inner is passed by value and copied, so it can still be checked below.
  Error outer = Error::Wrap(ErrB, "Elvarin couldn’t save (%v).", inner);
  EXPECT_EQ(outer.message(), "Elvarin couldn’t save (disk full).");
  EXPECT_TRUE(Is(outer, ErrB));
  EXPECT_TRUE(Is(outer, ErrA));
  EXPECT_FALSE(Is(inner, ErrB));
  // Same name, different constant: not the same kind.
  static constexpr ErrorKind ErrA2{"a"};
  EXPECT_FALSE(Is(outer, ErrA2));
  ASSERT_NE(Find(outer, ErrA), nullptr);
  EXPECT_EQ(Find(outer, ErrA)->message(), "disk full");
}

Result<int> half(int v) {
  if (v % 2) return Fail(ErrA, "odd");
  return v / 2;
}
Result<int> quarter(int v) {
  ELV_ASSIGN(int h, half(v));
  ELV_ASSIGN(int q, half(h));
  return q;
}

TEST(Error, TryAndAssignPropagate) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, then half(3) fails as odd, so the error leaves quarter through its second
  // ELV_ASSIGN.
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrA));
}

}  // namespace
}  // namespace elvarin
