// Texts made to crowd a table of remembered blocks, for tests and benchmarks: what anyone can
// compute against a table whose slot for a block is a fixed function of the block's hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace elvarin::zxcvbn::testkit {

// The slot that a table of `slots` slots (a power of two) would give a hash by the fixed choice
// of its top bits times 0x9e3779b1.
std::size_t FixedSlot(std::uint32_t hash, std::size_t slots);

// Random printable ASCII of n bytes, from seed.
std::string PrintableText(std::size_t n, unsigned seed);

// PrintableText of n bytes (from seed) whose 32-byte block at every multiple of 64 has
// its last four bytes chosen so that its hash is one no other such block has, and FixedSlot of it,
// in the table the long-unit scan makes for a text of n bytes, is slot 0: every remembered block
// asks for one slot.
std::string CrowdingText(std::size_t n, unsigned seed);

}  // namespace elvarin::zxcvbn::testkit
