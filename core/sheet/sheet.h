// The one workbook model of the spreadsheet readers: whatever the file (CSV, .xls, .xlsx or a
// password-encrypted .xlsx), it is read into sheets of plain cell texts. Also the recognition
// of file kinds, the read limits and the readers' one error type.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/sheet/file_buffer.h"

namespace elvarin::sheet {

// Read limits.
inline constexpr std::uint64_t kMaxFileBytes = 52'428'800;          // 50 MiB
inline constexpr std::uint64_t kMaxExpandedBytes = 314'572'800;     // 300 MiB for one package
inline constexpr std::size_t kMaxParts = 5000;
inline constexpr std::int64_t kMaxColumns = 200;
inline constexpr std::int64_t kMaxRows = 50'000;
inline constexpr std::size_t kMaxCellChars = 10'000;

// Every failure of the spreadsheet readers is an Error of this kind. Its code() is the
// reader's error number (ErrorNumber), its detail() the detail text, its message() the
// sentence the user sees.
inline constexpr ErrorKind ErrSheet{"spreadsheet error"};

enum ErrorNumber : int {
  kErrNotFound = 0,
  kErrPermission = 1,
  kErrTooLarge = 2,
  kErrNeedsPassword = 3,
  kErrWrongPassword = 4,
  kErrUnsupportedEncryption = 5,
  kErrOds = 6,
  kErrXlsb = 7,
  kErrNotWorkbook = 8,
  kErrDamaged = 9,
  kErrLimit = 10,
  kErrNoSheets = 11,
  kErrNoSuchSheet = 12,
  kErrReadFailed = 13,
};

// The user sentence of an error number with its detail.
std::string ErrorSentence(int number, std::string_view detail);
Error SheetError(int number, std::string detail = {});
// The error number of a reader error, or -1 when err is no reader error.
int ErrorNumberOf(const Error& err);

struct Protection {
  bool workbook_structure = false;  // structure, windows or revisions locked, or a workbook password
  std::int64_t protected_sheet_parts = 0;
  bool modify_password = false;  // a password to modify, or read-only recommended
  bool operator==(const Protection&) const = default;
  // {"workbook_structure":…,"protected_sheet_parts":…,"modify_password":…}
  std::string MarshalJSON() const;
};

// The cell texts of a sheet, row by row. Every text lives in one store that the rows own, with
// 16 bytes of index per cell, so that a sheet of millions of cells costs little more than its
// text and takes a few big allocations instead of one per cell; the store is overwritten with
// zeros when the rows are released. A row is a light view into the rows.
class Rows {
 public:
  class Row {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      std::string_view operator*() const { return rows_->cell(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator&) const = default;

     private:
      friend class Row;
      iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
      const Rows* rows_ = nullptr;  // the rows themselves, so that it outlives the row view
      std::size_t i_ = 0;           // the cell's index in all the rows
    };
    using const_iterator = iterator;
    using value_type = std::string_view;

    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    std::string_view operator[](std::size_t i) const { return rows_->cell(begin_ + i); }
    iterator begin() const { return iterator(rows_, begin_); }
    iterator end() const { return iterator(rows_, end_); }

    friend bool operator==(const Row& a, const Row& b);
    friend bool operator==(const Row& a, const std::vector<std::string>& b);

   private:
    friend class Rows;
    Row(const Rows* rows, std::size_t begin, std::size_t end) : rows_(rows), begin_(begin), end_(end) {}
    const Rows* rows_;
    std::size_t begin_, end_;
  };

  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class Rows;
    iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  using const_iterator = iterator;
  using value_type = Row;

  Rows() = default;
  Rows(std::initializer_list<std::initializer_list<std::string_view>> rows);
  Rows(const Rows& other);
  Rows& operator=(const Rows& other);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() = default;  // the stores zero themselves

  std::size_t size() const { return row_ends_.size(); }
  bool empty() const { return row_ends_.empty(); }
  Row operator[](std::size_t r) const { return Row(this, r == 0 ? 0 : row_ends_[r - 1], row_ends_[r]); }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }
  std::size_t CellCount() const { return cells_.size() / sizeof(Span); }

  // Building: room for what is to come (never more than is really there to keep), a new last
  // row, a cell at the end of the last row. Memory that cannot be had throws std::bad_alloc,
  // as a standard container would.
  void Reserve(std::size_t rows, std::size_t cells, std::size_t text_bytes);
  // For rows built at once in fresh memory (not after bigger buffers were let go): the stores
  // then take huge pages where they are big.
  void PreferHugePages() {
    text_.SetHugePages(true);
    cells_.SetHugePages(true);
  }
  void AddRow();
  void AddCell(std::string_view text);
  // Overwrites every text with zeros and empties the rows.
  void Clear();

  friend bool operator==(const Rows& a, const Rows& b);
  friend bool operator==(const Rows& a, const std::vector<std::vector<std::string>>& b);

 private:
  struct Span {
    std::uint64_t offset;
    std::uint64_t size;
  };
  std::string_view cell(std::size_t i) const {
    Span s;
    std::memcpy(&s, cells_.data() + i * sizeof(Span), sizeof(Span));
    return std::string_view(text_.data() + s.offset, s.size);
  }

  FileBuffer text_{false};   // every cell's text, one after the other
  FileBuffer cells_{false};  // a Span per cell, row after row
  std::vector<std::size_t> row_ends_;  // per row, the index one past its last cell
};

// For test failure messages: the rows as {{"a", "b"}, {"c"}}.
void PrintTo(const Rows& rows, std::ostream* os);
void PrintTo(const Rows::Row& row, std::ostream* os);

struct Sheet {
  std::string name;
  std::int64_t origin_row = 0;  // absolute, 0-based
  std::int64_t origin_col = 0;
  Rows rows;

  // The text at an absolute position; empty outside the grid.
  std::string_view Cell(std::int64_t row, std::int64_t col) const;
  std::int64_t RowCountAbs() const;
  std::int64_t ColCountAbs() const;
  // "Sheet{name: %q, rows: %d}", for diagnostics.
  std::string String() const;
};

struct Workbook {
  Workbook() = default;
  Workbook(Workbook&&) = default;
  Workbook& operator=(Workbook&&) = default;
  ~Workbook();  // cell texts are overwritten before they are released (by their rows)

  std::vector<Sheet> sheets;
  Protection protection;
  bool was_encrypted = false;

  // The first sheet named exactly name, or the error "no such sheet".
  Result<const Sheet*> SheetNamed(std::string_view name) const;
};

struct FileKind {
  std::string kind;    // "xls", "xlsx", "xlsb", "ods", "encrypted_xlsx", "unsupported_encryption", "unknown"
  std::string detail;  // only with "unsupported_encryption"
  bool operator==(const FileKind&) const = default;
  // {"kind":…}, with "detail" after it for "unsupported_encryption".
  std::string MarshalJSON() const;
};

// The whole file at path under the size limit; the caller owns the bytes. Never blocks on a
// pipe or device: anything but a regular file is refused.
Result<SecretBytes> ReadBytes(const std::string& path);
FileKind DetectKind(ByteView bytes);
// password: none, or a text (an empty text is a password given).
Result<Workbook> ParseWorkbookBytes(ByteView bytes, std::optional<std::string_view> password);
Result<Workbook> ReadCSV(const std::string& path);

}  // namespace elvarin::sheet
