// One buffer for a whole file's bytes, overwritten with zeros before it is released.
//
// A big buffer gets a mapping of its own, aligned and advised for huge pages and filled in
// at once: on machines where every fresh 4 KiB page faults slowly, a 50 MiB file then costs a
// few faults instead of thousands. Small buffers come from the heap.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace elvarin::sheet {

class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  FileBuffer(FileBuffer&& other) noexcept;
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  ~FileBuffer() { Clear(); }

  // Sets the size to n, keeping the first min(n, size()) bytes; bytes beyond them are
  // unspecified. False when the memory cannot be had (the buffer is then as it was).
  bool Resize(std::size_t n);
  // Zeroes every byte the buffer has held and releases it.
  void Clear();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> span() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t high_ = 0;  // the most bytes in use at any time: what Clear overwrites
  void* map_ = nullptr;   // the whole mapping of a big buffer, or null for a heap one
  std::size_t map_len_ = 0;
};

}  // namespace elvarin::sheet
