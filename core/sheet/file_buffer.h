// One buffer for a whole file's bytes, or for what is made from them, overwritten with zeros
// before it is released.
//
// On Linux a big buffer gets a mapping of its own, aligned and advised for huge pages: on
// machines where every fresh 4 KiB page faults slowly, a 50 MiB file then costs a few faults
// instead of thousands. Small buffers come from the heap, and so do all of a buffer that is
// told to stay there: one filled after bigger ones were let go does better reusing the heap's
// free memory.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace elvarin::sheet {

class FileBuffer {
 public:
  FileBuffer() = default;
  explicit FileBuffer(bool huge_pages) : huge_pages_(huge_pages) {}
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  FileBuffer(FileBuffer&& other) noexcept;
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  ~FileBuffer() { Clear(); }

  // Sets the size to n, keeping the first min(n, size()) bytes; bytes beyond them are
  // unspecified. False when the memory cannot be had (the buffer is then as it was). New
  // memory is filled in at once, as it is meant to be used at once.
  bool Resize(std::size_t n);
  // Room for n bytes in all without a move, for a buffer that grows a little at a time; its
  // pages come as they are first used.
  bool Reserve(std::size_t n);
  std::size_t capacity() const { return capacity_; }
  // Whether big buffers get a mapping of their own; for the next time the buffer grows.
  void SetHugePages(bool on) { huge_pages_ = on; }
  // Zeroes every byte the buffer has held and releases it.
  void Clear();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> span() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

 private:
  bool grow(std::size_t n, bool populate);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t high_ = 0;  // the most bytes in use at any time: what Clear overwrites
  void* map_ = nullptr;   // the whole mapping of a big buffer, or null for a heap one
  std::size_t map_len_ = 0;
  std::size_t populated_ = 0;  // of a mapping, the bytes from its start already filled in
  bool huge_pages_ = true;
};

}  // namespace elvarin::sheet
