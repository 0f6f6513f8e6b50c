// What the format readers share inside the library: typed cell values, the source interface
// that the grid builder reads sheets from, and the format entry points.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/sheet/sheet.h"

namespace elvarin::sheet {

// An error with the text as its message.
inline Error plain(std::string text) { return Error(std::move(text)); }

enum class ValueKind : std::uint8_t { kEmpty = 0, kText = 1, kFloat = 2, kInt = 3, kBool = 4, kError = 5 };

// One cell value, 16 bytes. A text is a view into storage that the cell list or its book owns.
struct Value {
  union {
    double f;
    std::int64_t i;
    const char* p;  // text
  };
  std::uint32_t len = 0;  // text length (cell texts come from parts of at most 300 MiB)
  ValueKind kind = ValueKind::kEmpty;
  bool b = false;
  Value() : i(0) {}
  std::string_view text() const { return kind == ValueKind::kText ? std::string_view(p, len) : std::string_view(); }
  static Value Text(std::string_view t) {
    Value v;
    v.kind = ValueKind::kText;
    v.p = t.data();
    v.len = static_cast<std::uint32_t>(t.size());
    return v;
  }
  static Value Float(double x) {
    Value v;
    v.kind = ValueKind::kFloat;
    v.f = x;
    return v;
  }
  static Value Int(std::int64_t x) {
    Value v;
    v.kind = ValueKind::kInt;
    v.i = x;
    return v;
  }
  static Value Bool(bool x) {
    Value v;
    v.kind = ValueKind::kBool;
    v.b = x;
    return v;
  }
  static Value ErrorValue() {
    Value v;
    v.kind = ValueKind::kError;
    return v;
  }
};

struct XlsCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  Value v;
};

// A sheet's cells in reading order, with the texts that no shared table of the book holds.
struct CellList {
  CellList() = default;
  CellList(const CellList&) = delete;
  CellList& operator=(const CellList&) = delete;
  ~CellList();
  std::vector<XlsCell> cells;
  std::deque<std::string> texts;
  std::string_view Keep(std::string text) {
    texts.push_back(std::move(text));
    return texts.back();
  }
};
using CellsPtr = std::shared_ptr<const CellList>;

// A shared-string table in one buffer with 8 bytes of index per string, so that a table of
// millions of tiny strings costs little more than its text. Views stay valid once it is full.
class StringTable {
 public:
  StringTable() = default;
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;
  ~StringTable() { Clear(); }
  void Add(std::string_view s) {
    idx_.emplace_back(static_cast<std::uint32_t>(buf_.size()), static_cast<std::uint32_t>(s.size()));
    buf_.append(s);
  }
  std::size_t size() const { return idx_.size(); }
  std::string_view operator[](std::size_t i) const { return std::string_view(buf_).substr(idx_[i].first, idx_[i].second); }
  void Clear();

 private:
  std::string buf_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> idx_;
};

// No sheet within the limits (50,000 rows of at most 200 columns) has more cells than this.
inline constexpr std::uint64_t kMaxSheetCells = 10'000'000;
// The limit error of a sheet, or a workbook, with more cells than that.
Error TooManyCellsError();

// The text that the grids of one workbook may hold in all, counted as cells are added. A
// workbook's texts come from its own parts, which expand to at most 300 MiB, so only a few
// strings repeated over much of the grid reach this (or numbers written short that read long);
// at the 10,000,000 cells the limits allow it is still 53 bytes a cell.
inline constexpr std::uint64_t kMaxWorkbookText = 512ull * 1024 * 1024;

// A fault in one sheet that spoils the whole workbook; its text is the wrapped error's.
inline constexpr ErrorKind ErrFatal{"fatal sheet error"};
Error FatalError(Error cause);

class SheetSource {
 public:
  virtual ~SheetSource() = default;
  virtual std::vector<std::string> sheetNames() const = 0;
  virtual Result<CellsPtr> worksheetCells(std::string_view name) = 0;
};

// The grid builder of the .xls and .xlsx paths; text_budget is kMaxWorkbookText but in tests.
Result<std::vector<Sheet>> collectSheets(SheetSource& source, std::uint64_t text_budget = kMaxWorkbookText);
std::string cellText(const Value& v);
// No fewer bytes than cellText gives for v, and as many where it keeps the value whole.
std::size_t textBound(const Value& v);

// A text cut before its 10,001st character (code points; an invalid byte counts as one).
void truncateChars(std::string& s, std::size_t max_chars);
// The length of s so cut: s.size() when it has no more than max_chars characters.
std::size_t truncatedSize(std::string_view s, std::size_t max_chars);

class FileBuffer;
// ReadBytes into a buffer of the caller's, with the same limits and errors.
Status ReadFileInto(const std::string& path, FileBuffer& out);

Result<Workbook> parseXls(ByteView bytes);
Result<Workbook> parsePlainXlsx(ByteView bytes, bool was_encrypted);
// Protection facts of an .xls file, or the reader error that refuses it.
Result<Protection> prescanXls(ByteView bytes);

// The .xls password-encryption refusal, recognised by identity.
inline constexpr ErrorKind ErrXlsPassword{"workbook is password protected"};

// Text forms for messages: %q of a text, and "%d".
std::string quoteText(std::string_view s);

}  // namespace elvarin::sheet
