// Writes small compound files for tests, fuzz corpora and benchmarks: a root storage with
// streams and storages, streams under 4096 bytes in the mini stream, at most 109 FAT sectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace elvarin::cfb {

class Builder {
 public:
  explicit Builder(int major_version = 3) : major_(major_version) {}
  // Returns the entry's number in the directory (the root is 0).
  int AddStream(std::string name, Bytes data, int parent = 0);
  int AddStorage(std::string name, int parent = 0);
  Bytes Build();

  // Where things landed in the last Build(), for tests that damage a file on purpose.
  std::uint32_t StartSector(int entry) const { return starts_.at(entry); }
  std::size_t SectorOffset(std::uint32_t sector) const { return (sector + 1) * sectorLen(); }
  std::size_t FatEntryOffset(std::uint32_t sector) const;
  std::size_t DirEntryOffset(int entry) const;
  std::uint32_t sectorLen() const { return major_ == 4 ? 4096 : 512; }

 private:
  struct Item {
    std::string name;
    std::uint8_t typ;
    Bytes data;
    int parent;
  };
  int major_;
  std::vector<Item> items_;  // without the root
  std::vector<std::uint32_t> starts_;
  std::uint32_t first_dir_ = 0;
};

}  // namespace elvarin::cfb
