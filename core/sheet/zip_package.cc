#include "core/sheet/zip_package.h"

#include <zip.h>

#include <unordered_map>

namespace elvarin::sheet {

Result<ZipPackage> ZipPackage::Open(ByteView bytes) {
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
  std::unordered_map<std::string_view, std::size_t> slot;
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
