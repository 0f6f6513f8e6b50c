/*
 * Checks the frame format and its failure cases by running WriteFrame and ReadFrame against memory
 * buffers, string streams and purpose-built failing streams. Most inputs are made by hand from a
 * length prefix and filler bytes, so the announced length can differ from what follows.
 */
#include "core/protocol/frame.h"

#include <gtest/gtest.h>

#include <sstream>

namespace elvarin::protocol {
namespace {

Bytes frameOf(std::string_view payload) {
  BytesWriter w;
  EXPECT_TRUE(WriteFrame(w, AsBytes(payload)).has_value());
  return w.bytes();
}

// Builds the prefix without WriteFrame, so that a test can announce a length it does not back with
// data.
Bytes lengthPrefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

TEST(Frame, WritesLittleEndianLengthThenPayloadInTwoWrites) {
  BytesWriter w;
  ASSERT_TRUE(WriteFrame(w, AsBytes("{}")).has_value());
  EXPECT_EQ(w.bytes(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x7B, 0x7D}));
  EXPECT_EQ(w.writes(), 2u);
  std::string big(70000, 'x');
  Bytes f = frameOf(big);
  // 70000 is 0x11170, so the low byte 0x70 comes first. The size also makes a payload longer than
  // 65536 bytes.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(f.size(), 70004u);
}

TEST(Frame, ReadsFramesAndCleanEnds) {
  // One frame, then two stray bytes: the frame, then a clean end.
  Bytes in = frameOf("{\"a\":1}");
  in.push_back(0x05);
  in.push_back(0x00);
  // 0 hands over everything at once; 1 and 3 split the prefix and the payload across reads, which
  // ReadFrame must join.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    BytesReader r(in, chunk);
    auto f = ReadFrame(r, 8192);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(AsText(**f), "{\"a\":1}");
    auto end = ReadFrame(r, 8192);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  // Zero to three prefix bytes all count as a clean end, not as an error.
  for (std::size_t partial = 0; partial < 4; ++partial) {
    Bytes head = lengthPrefix(2);
    head.resize(partial);
    BytesReader r(head);
    auto f = ReadFrame(r, 8192);
    ASSERT_TRUE(f.has_value()) << partial;
    EXPECT_FALSE(f->has_value()) << partial;
  }
  // Length 0 is a frame, not an end.
  Bytes zero = lengthPrefix(0);
  BytesReader r(zero);
  auto f = ReadFrame(r, 8192);
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_TRUE((*f)->empty());
}

// Pairs each limit with the length just above it, then cuts payloads short. In the last case
// 150000 bytes fill two steps of 65536 and the third comes up short.
TEST(Frame, LimitsAndTruncation) {
  struct Case {
    std::uint32_t length;
    std::size_t sent;  // payload bytes that follow the prefix
    std::uint32_t max;
    const ErrorKind* err;  // nullptr: read in full
  } cases[] = {
      {9216, 9216, 9216, nullptr},
      {9217, 9217, 9216, &ErrMessageTooLarge},
      {8192, 8192, 8192, nullptr},
      {8193, 0, 8192, &ErrMessageTooLarge},  // refused before any payload is read
      {0xFFFFFFFF, 0, 65536, &ErrMessageTooLarge},
      {10, 9, 8192, &ErrUnexpectedEnd},
      {10, 0, 8192, &ErrUnexpectedEnd},
      {200000, 150000, 0xFFFFFFFF, &ErrUnexpectedEnd},
  };
  for (const auto& c : cases) {
    Bytes in = lengthPrefix(c.length);
    // Resizing keeps the four prefix bytes and appends the filler.
    in.resize(4 + c.sent, 'a');
    BytesReader r(in);
    auto f = ReadFrame(r, c.max);
    if (c.err == nullptr) {
      ASSERT_TRUE(f.has_value() && f->has_value()) << c.length;
      EXPECT_EQ((*f)->size(), c.length);
    } else {
      ASSERT_FALSE(f.has_value()) << c.length;
      EXPECT_TRUE(Is(f.error(), *c.err)) << c.length << ": " << f.error().message();
    }
  }
  Bytes over = lengthPrefix(9217);
  BytesReader r(over);
  // The message text is the error kind's name.
  EXPECT_EQ(ReadFrame(r, 9216).error().message(), "message too large");
}

TEST(Frame, ReaderAndWriterErrorsPassThrough) {
  struct FailingReader : Reader {
    int calls = 0;
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
      // One prefix byte arrives before the failure, so the test shows that a reader error inside
      // the prefix is not taken for a clean end.
      if (calls++ == 0) {
        buf[0] = 1;
        return std::size_t{1};
      }
      return Fail(Error("pipe broken"));
    }
  } fr;
  auto f = ReadFrame(fr, 10);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "pipe broken");

  struct FailingWriter : Writer {
    // failAt 1 fails the prefix write, 2 the payload write and 3 the flush.
    int writes = 0, flushes = 0, failAt;
    explicit FailingWriter(int at) : failAt(at) {}
    Status Write(ByteView) override {
      if (++writes == failAt) return Fail(Error("disk gone"));
      return Ok();
    }
    Status Flush() override {
      ++flushes;
      return failAt == 3 ? Fail(Error("flush failed")) : Ok();
    }
  };
  for (int at : {1, 2, 3}) {
    FailingWriter w(at);
    auto st = WriteFrame(w, AsBytes("xy"));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), at == 3 ? "flush failed" : "disk gone");
    // A failure stops the sequence: a failed prefix means one write, and the flush is reached only
    // after both writes succeed.
    EXPECT_EQ(w.writes, std::min(at, 2));
    EXPECT_EQ(w.flushes, at == 3 ? 1 : 0);
  }
}

TEST(Frame, StandardStreams) {
  std::ostringstream out;
  StreamWriter w(out);
  ASSERT_TRUE(WriteFrame(w, AsBytes("hello")).has_value());
  ASSERT_TRUE(WriteFrame(w, {}).has_value());
  // The stray byte is an incomplete prefix, so the third read must report a clean end after the
  // two frames, the second of which is empty.
  std::istringstream in(out.str() + std::string("\x01", 1));
  StreamReader r(in);
  auto a = ReadFrame(r, 100);
  auto b = ReadFrame(r, 100);
  auto c = ReadFrame(r, 100);
  ASSERT_TRUE(a && *a && b && *b && c);
  EXPECT_EQ(AsText(**a), "hello");
  EXPECT_TRUE((*b)->empty());
  EXPECT_FALSE(c->has_value());
}

}  // namespace
}  // namespace elvarin::protocol
