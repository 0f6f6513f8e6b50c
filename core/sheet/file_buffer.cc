#include "core/sheet/file_buffer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/secret.h"

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse the advice, which is harmless
#endif

namespace elvarin::sheet {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

FileBuffer::FileBuffer(FileBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      high_(std::exchange(other.high_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      populated_(std::exchange(other.populated_, 0)),
      huge_pages_(other.huge_pages_) {}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    high_ = std::exchange(other.high_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    populated_ = std::exchange(other.populated_, 0);
    huge_pages_ = other.huge_pages_;
  }
  return *this;
}

bool FileBuffer::Resize(std::size_t n) {
  if (n > capacity_ && !grow(n, true)) return false;
#if defined(__linux__)
  if (map_ != nullptr && n > populated_) {
    // Fill in what is about to be written a huge page at a time: cheaper than a fault for
    // every small page where there are no huge pages to be had.
    std::size_t upto = std::min(capacity_, (n + kHugePage - 1) / kHugePage * kHugePage);
    ::madvise(data_ + populated_, upto - populated_, MADV_POPULATE_WRITE);
    populated_ = upto;
  }
#endif
  size_ = n;
  high_ = std::max(high_, n);
  return true;
}

bool FileBuffer::Reserve(std::size_t n) { return n <= capacity_ || grow(n, false); }

bool FileBuffer::grow(std::size_t n, bool populate) {
  char* fresh = nullptr;
  void* map = nullptr;
  std::size_t map_len = 0, capacity = n, populated = 0;
#if defined(__linux__)
  if (huge_pages_ && n >= kHugePage && n <= SIZE_MAX - 2 * kHugePage) {
    // Whole huge pages, on a huge-page boundary: map one page more and trim both ends.
    capacity = (n + kHugePage - 1) / kHugePage * kHugePage;
    std::size_t len = capacity + kHugePage;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      auto start = reinterpret_cast<std::uintptr_t>(p);
      std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      std::size_t head = aligned - start, tail = len - head - capacity;
      if (head > 0) ::munmap(p, head);
      if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
      map = reinterpret_cast<void*>(aligned);
      map_len = capacity;
      // Both are advice: where the kernel has no huge pages or cannot fill in ahead, the
      // pages still come one fault at a time.
      ::madvise(map, map_len, MADV_HUGEPAGE);
      if (populate) ::madvise(map, map_len, MADV_POPULATE_WRITE);
      populated = populate ? map_len : 0;
      fresh = static_cast<char*>(map);
    }
  }
#else
  (void)populate;
#endif
  if (fresh == nullptr) {
    capacity = n;
    fresh = new (std::nothrow) char[n];
    if (fresh == nullptr) return false;
  }
  const std::size_t size = size_;
  if (size > 0) std::memcpy(fresh, data_, size);
  Clear();
  data_ = fresh;
  size_ = high_ = size;
  capacity_ = capacity;
  map_ = map;
  map_len_ = map_len;
  populated_ = populated;
  return true;
}

void FileBuffer::Clear() {
  if (data_ != nullptr) {
    SecureZero(data_, high_);
#if defined(__linux__)
    if (map_ != nullptr) {
      ::munmap(map_, map_len_);
    } else {
      delete[] data_;
    }
#else
    delete[] data_;
#endif
  }
  data_ = nullptr;
  size_ = capacity_ = high_ = map_len_ = populated_ = 0;
  map_ = nullptr;
}

}  // namespace elvarin::sheet
