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

constexpr std::uint32_t kCentralSig = 0x02014b50, kLocalSig = 0x04034b50;
constexpr std::size_t kCentralSize = 46;  // a directory record without its name, extra field and comment
constexpr std::size_t kLocalSize = 30;    // a local header without its name and extra field

// The extra fields that a reader takes from len bytes at at (those of the file): each a header of
// four bytes and the data it sizes, as long as the data fits; counted up to one past the most a
// header may have.
std::uint64_t extraFields(ByteView b, std::size_t at, std::size_t len) {
  if (at >= b.size()) return 0;
  const std::size_t end = at + std::min(len, b.size() - at);
  std::uint64_t n = 0;
  while (n <= kMaxZipHeaderFields && end - at >= 4) {
    const std::size_t size = le(b, at + 2, 2);
    if (size > end - at - 4) break;
    ++n;
    at += 4 + size;
  }
  return n;
}

// What a reader goes through for one central directory: its records, their bytes and extra fields,
// and the local headers they point at, which a reader that compares the directories of several end
// records reads for each record (the same header again for every record that points at it).
struct DirectoryCost {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0, fields = 0;
  std::uint64_t local_bytes = 0, local_fields = 0;
  std::uint64_t most_fields = 0;  // of one header

  void add(const DirectoryCost& o) {
    records += o.records;
    bytes += o.bytes, fields += o.fields;
    local_bytes += o.local_bytes, local_fields += o.local_fields;
    most_fields = std::max(most_fields, o.most_fields);
  }
};

// The records of a central directory that begins at offset: one after the other while each
// begins within its declared size (and the file), counted up to one past limit. A record that
// runs over that size leaves a reader that counts the size down without a bound, so the count
// goes on to the end of the file.
DirectoryCost walkDirectory(ByteView b, std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  DirectoryCost cost;
  if (offset >= b.size()) return cost;
  std::size_t at = static_cast<std::size_t>(offset);
  std::size_t end = b.size() - at > size ? at + static_cast<std::size_t>(size) : b.size();
  while (cost.records <= limit && at < end && b.size() - at >= kCentralSize && signatureAt(b, at, kCentralSig)) {
    const std::size_t name = le(b, at + 28, 2), extra = le(b, at + 30, 2);
    const std::size_t len = kCentralSize + name + extra + le(b, at + 32, 2);
    ++cost.records;
    cost.bytes += len;
    const std::uint64_t fields = extraFields(b, at + kCentralSize + name, extra);
    cost.fields += fields;
    cost.most_fields = std::max(cost.most_fields, fields);
    const std::uint64_t local = le(b, at + 42, 4);
    cost.local_bytes += kLocalSize;
    if (local < b.size() && b.size() - local >= kLocalSize && signatureAt(b, static_cast<std::size_t>(local), kLocalSig)) {
      const std::size_t p = static_cast<std::size_t>(local), lname = le(b, p + 26, 2), lextra = le(b, p + 28, 2);
      cost.local_bytes += lname + lextra;
      const std::uint64_t lfields = extraFields(b, p + kLocalSize + lname, lextra);
      cost.local_fields += lfields;
      cost.most_fields = std::max(cost.most_fields, lfields);
    }
    if (len > end - at) end = b.size();
    if (len > b.size() - at) break;
    at += len;
  }
  return cost;
}

// What a reader may go through for the directory a ZIP64 end-of-central-directory record at
// locates, and the most entries the record leads it to: the counts it names and the records there.
DirectoryCost zip64Directory(ByteView b, std::uint64_t at, std::uint64_t limit, std::uint64_t& entries) {
  constexpr std::uint32_t kSig = 0x06064b50;
  if (at > b.size() || b.size() - at < 56 || !signatureAt(b, static_cast<std::size_t>(at), kSig)) return {};
  std::size_t p = static_cast<std::size_t>(at);
  DirectoryCost cost = walkDirectory(b, le(b, p + 48, 8), le(b, p + 40, 8), limit);
  entries = std::max({entries, le(b, p + 24, 8), le(b, p + 32, 8), cost.records});
  return cost;
}

// What opening the archive may cost the reader, worked out without opening it (see
// DirectoryEntries): the entries and the directory bytes and extra fields of every end record's
// directory, and of the local headers it checks each directory against when it finds more than
// one. Entries are counted up to one past limit, and no more end records once the total is past it.
struct Survey {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0, fields = 0, most_fields = 0;
};

Survey survey(ByteView b, std::uint64_t limit) {
  constexpr std::uint32_t kLocator = 0x07064b50;
  // The archive reader looks for end records in the last kEndSize + kLocatorSize + 65,536 bytes,
  // leaving out the first kLocatorSize of them (room for a ZIP64 locator) when the file is at
  // least that long: an end record may be followed by up to 65,536 bytes, one more than its
  // comment can hold.
  constexpr std::size_t kEndSize = 22, kLocatorSize = 20, kMaxTrail = 65536;
  constexpr std::size_t kLookBack = kEndSize + kLocatorSize + kMaxTrail;
  Survey out;
  if (b.size() < kEndSize) return out;
  const std::size_t last = b.size() - kEndSize;
  const std::size_t first = b.size() < kLookBack ? 0 : b.size() - kLookBack + kLocatorSize;
  const std::string_view tail(reinterpret_cast<const char*>(b.data()) + first, last + 4 - first);
  static constexpr std::string_view kEndMagic("PK\x05\x06", 4);
  // The reader reads the directory of every record it finds, so their entries and bytes add up.
  // With more than one, it reads the local headers of each directory to choose between them, and
  // may read those of the one it holds again for every further record: of the largest, at most.
  std::uint64_t ends = 0, local_bytes = 0, local_fields = 0, most_local_bytes = 0, most_local_fields = 0;
  for (std::size_t at = tail.find(kEndMagic); at != std::string_view::npos && out.entries <= limit;
       at = tail.find(kEndMagic, at + 1)) {
    const std::size_t p = first + at;
    const std::uint64_t left = limit - out.entries;
    DirectoryCost cost = walkDirectory(b, le(b, p + 16, 4), le(b, p + 12, 4), left);
    std::uint64_t most = std::max({le(b, p + 8, 2), le(b, p + 10, 2), cost.records});
    // A ZIP64 record: where its locator says, and right before the locator.
    if (p >= kLocatorSize && signatureAt(b, p - kLocatorSize, kLocator)) {
      const std::size_t loc = p - kLocatorSize;
      cost.add(zip64Directory(b, le(b, loc + 8, 8), left, most));
      if (loc >= 56) cost.add(zip64Directory(b, loc - 56, left, most));
    }
    ++ends;
    out.entries += most;  // past the limit: nothing further changes the answer
    out.bytes += cost.bytes;
    out.fields += cost.fields;
    out.most_fields = std::max(out.most_fields, cost.most_fields);
    local_bytes += cost.local_bytes;
    local_fields += cost.local_fields;
    most_local_bytes = std::max(most_local_bytes, cost.local_bytes);
    most_local_fields = std::max(most_local_fields, cost.local_fields);
  }
  if (ends >= 2) {
    out.bytes += local_bytes + (ends - 2) * most_local_bytes;
    out.fields += local_fields + (ends - 2) * most_local_fields;
  }
  return out;
}

}  // namespace

std::uint64_t ZipPackage::DirectoryEntries(ByteView b, std::uint64_t limit) { return survey(b, limit).entries; }

Status ZipPackage::CheckDirectory(ByteView bytes) {
  const Survey s = survey(bytes, kMaxZipEntries);
  if (s.entries > kMaxZipEntries) return Fail(Error(ErrTooManyEntries, "too many internal parts"));
  if (s.bytes > kMaxZipDirectoryBytes || s.fields > kMaxZipExtraFields || s.most_fields > kMaxZipHeaderFields) {
    return Fail(Error(ErrDirectoryTooLarge, "its list of internal parts is too large"));
  }
  return {};
}

Result<ZipPackage> ZipPackage::Open(ByteView bytes) {
  ELV_TRY(CheckDirectory(bytes));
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
