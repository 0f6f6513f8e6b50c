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

class ZipPackage {
 public:
  struct Part {
    std::string name;
    std::uint64_t index = 0;           // the entry's index in the archive
    std::uint64_t declared_size = 0;   // uncompressed size named by the directory
  };

  // The bytes must outlive the package. The error text is the archive reader's own.
  static Result<ZipPackage> Open(ByteView bytes);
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
