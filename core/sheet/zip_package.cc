#include "core/sheet/zip_package.h"

#include <zip.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace elvarin::sheet {

namespace {

std::uint64_t le(ByteView b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

bool signatureAt(ByteView b, std::size_t at, std::uint32_t sig) {
  return at + 4 <= b.size() && le(b, at, 4) == sig;
}

constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kCentralSize = 46;  // a directory record without its name, extra field and comment

// The records of a central directory that begins at offset: one after the other while each
// begins within its declared size (and the file), counted up to one past limit. A record that
// runs over that size leaves a reader that counts the size down without a bound, so the count
// goes on to the end of the file.
std::uint64_t countRecords(ByteView b, std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  if (offset >= b.size()) return 0;
  std::size_t at = static_cast<std::size_t>(offset);
  std::size_t end = b.size() - at > size ? at + static_cast<std::size_t>(size) : b.size();
  std::uint64_t n = 0;
  while (n <= limit && at < end && b.size() - at >= kCentralSize && signatureAt(b, at, kCentralSig)) {
    const std::size_t len = kCentralSize + le(b, at + 28, 2) + le(b, at + 30, 2) + le(b, at + 32, 2);
    ++n;
    if (len > end - at) end = b.size();
    if (len > b.size() - at) break;
    at += len;
  }
  return n;
}

// The most entries that a ZIP64 end-of-central-directory record at may lead a reader to: the
// counts it names and the records of the directory it locates.
std::uint64_t zip64Entries(ByteView b, std::uint64_t at, std::uint64_t limit) {
  constexpr std::uint32_t kSig = 0x06064b50;
  if (at > b.size() || b.size() - at < 56 || !signatureAt(b, static_cast<std::size_t>(at), kSig)) return 0;
  std::size_t p = static_cast<std::size_t>(at);
  return std::max({le(b, p + 24, 8), le(b, p + 32, 8), countRecords(b, le(b, p + 48, 8), le(b, p + 40, 8), limit)});
}

}  // namespace

std::uint64_t ZipPackage::DirectoryEntries(ByteView b, std::uint64_t limit) {
  constexpr std::uint32_t kLocator = 0x07064b50;
  // The archive reader looks for end records in the last kEndSize + kLocatorSize + 65,536 bytes,
  // leaving out the first kLocatorSize of them (room for a ZIP64 locator) when the file is at
  // least that long: an end record may be followed by up to 65,536 bytes, one more than its
  // comment can hold.
  constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kMaxTrail = 65536;
  constexpr std::size_t kLookBack = kEndSize + kLocatorSize + kMaxTrail;
  if (b.size() < kEndSize) return 0;
  const std::size_t last = b.size() - kEndSize;
  const std::size_t first = b.size() < kLookBack ? 0 : b.size() - kLookBack + kLocatorSize;
  const std::string_view tail(reinterpret_cast<const char*>(b.data()) + first, last + 4 - first);
  static constexpr std::string_view kEndMagic("PK\x05\x06", 4);
  // The reader reads the directory of every record it finds, so their entries add up.
  std::uint64_t total = 0;
  for (std::size_t at = tail.find(kEndMagic); at != std::string_view::npos && total <= limit;
       at = tail.find(kEndMagic, at + 1)) {
    const std::size_t p = first + at;
    const std::uint64_t left = limit - total;
    std::uint64_t most = std::max({le(b, p + 8, 2), le(b, p + 10, 2), countRecords(b, le(b, p + 16, 4), le(b, p + 12, 4), left)});
    // A ZIP64 record: where its locator says, and right before the locator.
    if (p >= kLocatorSize && signatureAt(b, p - kLocatorSize, kLocator)) {
      const std::size_t loc = p - kLocatorSize;
      most = std::max(most, zip64Entries(b, le(b, loc + 8, 8), left));
      if (loc >= 56) most = std::max(most, zip64Entries(b, loc - 56, left));
    }
    total += most;  // past the limit: nothing further changes the answer
  }
  return total;
}

Result<ZipPackage> ZipPackage::Open(ByteView bytes) {
  if (DirectoryEntries(bytes) > kMaxZipEntries) return Fail(Error(ErrTooManyEntries, "too many internal parts"));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(Error(text));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Fail(Error(text));
  }
  zip_error_fini(&err);
  ZipPackage p;
  p.za_ = za;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    p.names_.emplace_back(name != nullptr ? name : "");
    zip_stat_t st;
    zip_stat_init(&st);
    std::uint64_t size = 0;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_UNCHANGED, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      size = st.size;
    }
    p.sizes_.push_back(size);
  }
  return p;
}

ZipPackage::ZipPackage(ZipPackage&& o) noexcept
    : za_(o.za_), names_(std::move(o.names_)), sizes_(std::move(o.sizes_)) {
  o.za_ = nullptr;
}

ZipPackage& ZipPackage::operator=(ZipPackage&& o) noexcept {
  if (this != &o) {
    if (za_ != nullptr) zip_discard(za_);
    za_ = o.za_;
    o.za_ = nullptr;
    names_ = std::move(o.names_);
    sizes_ = std::move(o.sizes_);
  }
  return *this;
}

ZipPackage::~ZipPackage() {
  if (za_ != nullptr) zip_discard(za_);
}

std::vector<ZipPackage::Part> ZipPackage::PartList() const {
  std::vector<Part> parts;
  std::map<std::string_view, std::size_t> slot;  // ordered: names come from the file
  for (std::size_t i = 0; i < names_.size(); ++i) {
    auto [it, fresh] = slot.emplace(names_[i], parts.size());
    if (fresh) {
      parts.push_back({names_[i], i, sizes_[i]});
    } else {
      parts[it->second].index = i;
      parts[it->second].declared_size = sizes_[i];
    }
  }
  return parts;
}

Result<ZipPackage::Stream> ZipPackage::OpenEntry(std::uint64_t index) const {
  zip_file_t* f = zip_fopen_index(za_, index, 0);
  if (f == nullptr) return Fail(Error(zip_strerror(za_)));
  return Stream(f);
}

ZipPackage::Stream::Stream(Stream&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }

ZipPackage::Stream::~Stream() {
  if (f_ != nullptr) zip_fclose(f_);
}

Result<std::size_t> ZipPackage::Stream::Read(std::uint8_t* buf, std::size_t n) {
  zip_int64_t got = zip_fread(f_, buf, n);
  if (got < 0) return Fail(Error(zip_file_strerror(f_)));
  return static_cast<std::size_t>(got);
}

}  // namespace elvarin::sheet
