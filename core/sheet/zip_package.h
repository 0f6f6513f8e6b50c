// A ZIP package read from bytes in memory through libzip. Entries are only looked up by name
// and decompressed into memory; nothing is ever extracted to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

struct zip;
struct zip_file;

namespace elvarin::sheet {

// Opening an archive reads its whole central directory, which for hundreds of thousands of
// entries takes seconds; an archive that names more entries than this is refused unopened.
// Twice the limit on distinct parts, so that every package that limit lets through passes
// even with each of its names written twice.
inline constexpr std::uint64_t kMaxZipEntries = 10'000;
inline constexpr ErrorKind ErrTooManyEntries{"too many internal parts"};
// Opening an archive also parses every directory record's name and extra fields (one allocation
// for each field, however empty), once for every end record it finds, and when it finds more than
// one, the local header of every record too. An archive that would make it go through more than
// this is refused unopened: the directory bytes and the local-header bytes, the extra fields in
// all, and those of one header (real writers put a few there; no package has need of more).
inline constexpr std::uint64_t kMaxZipDirectoryBytes = 16 << 20;
inline constexpr std::uint64_t kMaxZipExtraFields = 100'000;
inline constexpr std::uint64_t kMaxZipHeaderFields = 64;
inline constexpr ErrorKind ErrDirectoryTooLarge{"its list of internal parts is too large"};

class ZipPackage {
 public:
  struct Part {
    std::string name;
    std::uint64_t index = 0;           // the entry's index in the archive
    std::uint64_t declared_size = 0;   // uncompressed size named by the directory
  };

  // The bytes must outlive the package. The error text is the archive reader's own, but for
  // an archive that CheckDirectory refuses.
  static Result<ZipPackage> Open(ByteView bytes);
  // Whether opening the archive stays within the limits above, worked out without opening it:
  // ErrTooManyEntries past kMaxZipEntries entries (DirectoryEntries), else ErrDirectoryTooLarge
  // past a limit on what the directories make the reader parse, counted as for the entries.
  static Status CheckDirectory(ByteView bytes);
  // The number of directory entries that a reader may go through opening the archive, worked
  // out without opening it. A reader takes every end-of-central-directory record that it finds
  // near the end of the file and reads the directory of each, so the entries of all of them add
  // up; each counts the most it may lead to, ZIP64 records included: the counts it names and the
  // records counted in the directory it locates (by its offset and size, within the file), since
  // a reader takes every record there even when the count has wrapped around 16 bits. Records are
  // counted up to one past limit, and no more end records once the total is past it; 0 when there
  // is no end record.
  static std::uint64_t DirectoryEntries(ByteView bytes, std::uint64_t limit = kMaxZipEntries);
  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // Every entry name in directory order, repeats included.
  const std::vector<std::string>& AllNames() const { return names_; }
  // One entry per name: a name seen again replaces the earlier entry in its earlier slot.
  std::vector<Part> PartList() const;

  // A decompressing reader over one entry.
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    ~Stream();
    // Up to n bytes; 0 at the end of the entry. The error text is the decompressor's.
    Result<std::size_t> Read(std::uint8_t* buf, std::size_t n);

   private:
    friend class ZipPackage;
    explicit Stream(zip_file* f) : f_(f) {}
    zip_file* f_;
  };
  Result<Stream> OpenEntry(std::uint64_t index) const;

 private:
  ZipPackage() = default;
  zip* za_ = nullptr;
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;
};

}  // namespace elvarin::sheet
