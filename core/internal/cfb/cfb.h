// Reader for compound files (the small sector file system that holds .xls workbooks and
// password-encrypted Office packages). Works on bytes in memory; reads only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::cfb {

inline constexpr ErrorKind ErrNotCompound{"not a compound file"};
inline constexpr ErrorKind ErrDamaged{"compound file is damaged"};
inline constexpr ErrorKind ErrBadChain{"compound file is damaged: bad sector chain"};
inline constexpr ErrorKind ErrStreamNotFound{"stream not found"};

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;

enum EntryType : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };

struct Entry {
  std::string name;         // UTF-8
  std::u32string folded;    // simple case folding of the name, for lookups
  std::uint8_t typ = kUnused;
  std::uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

class File {
 public:
  // The data are not copied: they must stay alive while the File is used.
  static Result<File> Open(ByteView data);

  // A stream among the root storage's direct children; the name is compared under simple
  // case folding.
  Result<SecretBytes> ReadStream(std::string_view name) const;
  // The first directory entry, in directory order and of any type, named exactly name.
  Result<SecretBytes> ReadFirstNamed(std::string_view name) const;
  bool IsStream(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::uint32_t sector_len() const { return sector_len_; }

 private:
  File() = default;
  Status readChain(std::uint32_t start, const std::uint64_t* limit, SecretBytes& out) const;
  Status readMiniChain(std::uint32_t start, std::uint64_t n, SecretBytes& out) const;
  const Entry* find(std::string_view name) const;
  Result<SecretBytes> read(const Entry& e) const;
  void appendSector(std::uint32_t s, SecretBytes& out) const;

  ByteView data_;
  std::uint32_t sector_len_ = 512;
  std::uint32_t num_sectors_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  SecretBytes mini_stream_;
};

// Simple case folding of a UTF-8 text (invalid bytes read as U+FFFD).
std::u32string FoldName(std::string_view utf8);

}  // namespace elvarin::cfb
