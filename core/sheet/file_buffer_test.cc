#include "core/sheet/file_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace elvarin::sheet {
namespace {

// Bytes kept across every kind of growth: heap to heap, heap to a mapping of its own, mapping
// to mapping, reserved room filled a little at a time, and in a buffer that stays on the heap.
TEST(FileBuffer, KeepsItsBytesAsItGrows) {
  for (bool huge : {true, false}) {
    FileBuffer buf(huge);
    std::string want;
    auto append = [&](std::size_t n, char c) {
      std::size_t at = buf.size();
      ASSERT_TRUE(buf.Resize(at + n));
      for (std::size_t i = 0; i < n; ++i) buf.data()[at + i] = c;
      want.append(n, c);
    };
    append(100, 'a');
    append(1 << 20, 'b');
    append(3 << 20, 'c');
    ASSERT_TRUE(buf.Reserve(buf.size() + (8 << 20)));
    const char* before = buf.data();
    for (int i = 0; i < 64; ++i) append(128 << 10, static_cast<char>('d' + i % 20));
    EXPECT_EQ(buf.data(), before) << "reserved room moved";
    append(5 << 20, 'z');
    ASSERT_EQ(buf.size(), want.size());
    EXPECT_TRUE(buf.view() == want) << huge;

    ASSERT_TRUE(buf.Resize(10));
    EXPECT_EQ(buf.view(), "aaaaaaaaaa");
    FileBuffer moved = std::move(buf);
    EXPECT_EQ(moved.view(), "aaaaaaaaaa");
    EXPECT_EQ(buf.size(), 0u);
    moved.Clear();
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(moved.data(), nullptr);
  }
}

}  // namespace
}  // namespace elvarin::sheet
