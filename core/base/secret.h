// Owning buffers for secret bytes (keys, passwords, decrypted payloads). Their memory is
// overwritten with zeros when it is released: on destruction, on Clear(), and whenever the
// buffer grows and the old storage is given back.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin {

void SecureZero(void* data, std::size_t size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureZero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Secret bytes. Not copyable by accident: copies are explicit through Copy().
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : data_(size) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text)
      : data_(reinterpret_cast<const std::uint8_t*>(text.data()),
              reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Clear();
      data_ = std::move(other.data_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Clear(); }

  SecretBytes Copy() const { return SecretBytes(data_.data(), data_.size()); }

  void Clear() {
    SecureZero(data_.data(), data_.size());
    data_.clear();
  }
  void Resize(std::size_t size) { data_.resize(size); }
  void Append(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
  void Append(std::string_view text) {
    auto p = reinterpret_cast<const std::uint8_t*>(text.data());
    data_.insert(data_.end(), p, p + text.size());
  }
  void PushBack(std::uint8_t b) { data_.push_back(b); }
  void Reserve(std::size_t n) { data_.reserve(n); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::span<const std::uint8_t> span() const { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> span() { return {data_.data(), data_.size()}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }
  auto begin() const { return data_.begin(); }
  auto end() const { return data_.end(); }

 private:
  std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> data_;
};

// A secret text (a password, a Secret Key's text, a login's notes): SecretBytes with the
// conveniences of a string, so that callers read it as text. Same guarantees as SecretBytes;
// never uses a small in-object buffer that would escape zeroing. It is made from a string
// implicitly but never turns back into a std::string by itself: a plain copy is written out
// (std::string(s.view())) where one is really needed. Printed to a stream it shows only its
// length, so that a failing test or a log line never shows the text.
class SecretString : public SecretBytes {
 public:
  SecretString() = default;
  SecretString(std::string_view text) : SecretBytes(text) {}
  SecretString(const std::string& text) : SecretBytes(std::string_view(text)) {}
  SecretString(const char* text) : SecretBytes(std::string_view(text)) {}
  explicit SecretString(SecretBytes&& bytes) noexcept : SecretBytes(std::move(bytes)) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;

  SecretString Copy() const { return SecretString(view()); }

  operator std::string_view() const { return view(); }
  // Not constant time: for texts, not for keys or codes.
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  // Two secret texts: exactly these operands, so that no reversed candidate makes it ambiguous.
  template <class T>
    requires std::same_as<T, SecretString>
  friend bool operator==(const SecretString& a, const T& b) {
    return a.view() == b.view();
  }
};

std::ostream& operator<<(std::ostream& out, const SecretString& s);

// Zeroes a std::string's whole capacity (also its in-object buffer) and empties it; for texts
// that arrived as ordinary strings (decoded JSON, page arguments) once they are consumed.
void WipeString(std::string& s);
void WipeBytes(std::vector<std::uint8_t>& b);

}  // namespace elvarin
