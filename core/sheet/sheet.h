// The one workbook model of the spreadsheet readers: whatever the file (CSV, .xls, .xlsx or a
// password-encrypted .xlsx), it is read into sheets of plain cell texts. Also the recognition
// of file kinds, the read limits and the readers' one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/base/secret.h"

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
};

struct Sheet {
  std::string name;
  std::int64_t origin_row = 0;  // absolute, 0-based
  std::int64_t origin_col = 0;
  std::vector<std::vector<std::string>> rows;

  // The text at an absolute position; empty outside the grid.
  const std::string& Cell(std::int64_t row, std::int64_t col) const;
  std::int64_t RowCountAbs() const;
  std::int64_t ColCountAbs() const;
  // "Sheet{name: %q, rows: %d}", for diagnostics.
  std::string String() const;
};

struct Workbook {
  Workbook() = default;
  Workbook(Workbook&&) = default;
  Workbook& operator=(Workbook&&) = default;
  ~Workbook();  // cell texts are overwritten before they are released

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
};

// The whole file at path under the size limit; the caller owns the bytes. Never blocks on a
// pipe or device: anything but a regular file is refused.
Result<SecretBytes> ReadBytes(const std::string& path);
FileKind DetectKind(ByteView bytes);
// password: none, or a text (an empty text is a password given).
Result<Workbook> ParseWorkbookBytes(ByteView bytes, std::optional<std::string_view> password);
Result<Workbook> ReadCSV(const std::string& path);

}  // namespace elvarin::sheet
