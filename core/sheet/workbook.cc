/*
 * Turns the bytes of a spreadsheet file into sheets, or into a numbered error with a sentence for
 * the user. ParseWorkbookBytes picks the reader by the signature and the names inside the package,
 * decrypting first where needed. collectSheets lays a source's cell lists out as dense grids and
 * counts rows, cells and text over all sheets together against the limits. A grid is a Rows: one
 * store of text, one of spans into it and a list of row ends. The error number travels with the
 * error, and collectSheets relies on it to tell a limit from a sheet it may drop.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <ostream>

#include "core/base/utf8.h"
#include "core/internal/strictjson/writer.h"
#include "core/internal/xmltok/quote.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/offcrypto/offcrypto.h"
#include "core/sheet/file_buffer.h"
#include "core/sheet/reader.h"
#include "core/sheet/sheet.h"
#include "core/sheet/zip_package.h"

namespace elvarin::sheet {
namespace {

// The fixed sentences, by error number; the composed ones are built in ErrorSentence.
constexpr const char* kFixed[] = {
    nullptr,
    "Elvarin isn't allowed to read this file. Check that you can open it yourself, then try again.",
    "This file is too large for Elvarin (the limit is 50 MB).",
    "This spreadsheet is encrypted with a password. Enter the password you use to open it in Excel.",
    "That spreadsheet password isn't correct.",
    nullptr,
    "OpenDocument (.ods) spreadsheets aren't supported. Save the file as an Excel Workbook (.xlsx).",
    "Excel Binary (.xlsb) workbooks aren't supported. In Excel, save a copy as \"Excel Workbook (.xlsx)\".",
    "This file isn't an Excel workbook (.xlsx or .xls).",
    nullptr,
    nullptr,
    "The spreadsheet has no sheets with data.",
};

// Cell work over a whole workbook: no grid within the limits (50,000 rows of at most 200
// columns) needs more cells than this.
constexpr std::uint64_t kMaxCellWork = static_cast<std::uint64_t>(kMaxRows) * kMaxColumns;

// A missing folder on the way (ENOTDIR) counts as a missing file. The not-found error is the one
// that carries the path, which its sentence quotes.
Error ioErr(int err, std::string_view op, const std::string& path) {
  if (err == ENOENT || err == ENOTDIR) return SheetError(kErrNotFound, path);
  if (err == EACCES || err == EPERM) return SheetError(kErrPermission);
  // The system's reason alone: the path is the caller's own, and may be of any length.
  return SheetError(kErrReadFailed, std::string(op) + ": " + std::strerror(err));
}

// Closes the descriptor on every way out of readRegularFile. It must not be copied, or the same
// descriptor would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes byte order marks from both ends, however many there are. The search from the end stops
// at start, so a text of two marks and nothing else gives start 6 and end 6, an empty text, and no
// mark is counted twice.
void stripBOMs(std::string& s) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  std::size_t start = 0;
  while (std::string_view(s).substr(start).starts_with(bom)) start += 3;
  std::size_t end = s.size();
  while (end >= start + 3 && std::string_view(s).substr(end - 3, 3) == bom) end -= 3;
  if (start > 0 || end < s.size()) s = s.substr(start, end - start);
}

}  // namespace

std::string quoteText(std::string_view s) { return xmltok::Quote(s); }

std::string ErrorSentence(int n, std::string_view detail) {
  switch (n) {
    case kErrNotFound:
      return "We can't find the spreadsheet at " + quoteText(detail) +
             ". It may have been moved, renamed, or deleted, or the drive it's on isn't connected. Choose the file again.";
    case kErrUnsupportedEncryption:
      return "This spreadsheet is encrypted with " + std::string(detail) +
             ", which Elvarin can't open. Elvarin supports password-encrypted .xlsx files made by Excel 2010 or later.";
    case kErrDamaged:
      return "The spreadsheet looks damaged and can't be read (" + std::string(detail) +
             "). Try opening it in Excel and saving it again.";
    case kErrLimit:
      return "The spreadsheet is too big for Elvarin: " + std::string(detail) + ".";
    case kErrNoSuchSheet:
      return "There's no sheet called \"" + std::string(detail) + "\" in this spreadsheet.";
    default:
      // Numbers outside the table, and those whose entry is null and have no case above, fall
      // through to the general sentence with the detail.
      if (n >= 0 && n < static_cast<int>(std::size(kFixed)) && kFixed[n] != nullptr) return kFixed[n];
      return "Could not read the file: " + std::string(detail);
  }
}

Error SheetError(int n, std::string detail) {
  // The sentence is built while detail is still whole; the next line moves it into the error.
  Error e(ErrSheet, ErrorSentence(n, detail));
  return std::move(e).WithDetail(std::move(detail)).WithCode(n);
}

// Gives -1 when no sheet error is found in err, so a result of 0 or more means the error already
// has a number and a sentence for the user.
int ErrorNumberOf(const Error& err) {
  const Error* e = Find(err, ErrSheet);
  return e == nullptr ? -1 : static_cast<int>(e->code());
}

// Marks a cause that spoils the whole workbook: collectSheets reports it as damage, where an
// unmarked error costs just the one sheet.
Error FatalError(Error cause) { return Error::Wrap(ErrFatal, "%v", std::move(cause)); }

Error TooManyCellsError() { return SheetError(kErrLimit, "more than " + std::to_string(kMaxSheetCells) + " cells"); }

void StringTable::Clear() {
  WipeString(buf_);
  idx_.clear();
}

CellList::~CellList() {
  for (std::string& t : texts) WipeString(t);
}

Workbook::~Workbook() = default;

namespace {

// Room for at least need bytes, doubling so that a store filled a little at a time is moved
// only a few times.
void reserveGrowing(FileBuffer& buf, std::size_t need) {
  if (need <= buf.capacity()) return;
  std::size_t want = std::max(need, buf.capacity() * 2);
  want = std::max<std::size_t>(want, 256);
  // Doubling may ask for more than can be had, so the exact need is tried before giving up. With a
  // capacity of 256, a need of 300 asks for 512 first and a need of 600 for 600.
  if (!buf.Reserve(want) && !buf.Reserve(need)) throw std::bad_alloc();
}

}  // namespace

Rows::Rows(std::initializer_list<std::initializer_list<std::string_view>> rows) {
  for (const auto& row : rows) {
    AddRow();
    for (std::string_view text : row) AddCell(text);
  }
}

Rows::Rows(const Rows& other) { *this = other; }

Rows& Rows::operator=(const Rows& other) {
  if (this == &other) return *this;
  Clear();
  // Both stores get their room before anything is copied, so running out of memory here leaves
  // this object empty.
  if (!text_.Reserve(other.text_.size()) || !cells_.Reserve(other.cells_.size())) throw std::bad_alloc();
  text_.Resize(other.text_.size());
  // An empty store may have no memory behind it, and memcpy needs valid pointers even for zero
  // bytes.
  if (other.text_.size() > 0) std::memcpy(text_.data(), other.text_.data(), other.text_.size());
  cells_.Resize(other.cells_.size());
  // Spans hold offsets, not pointers, so copied byte for byte they fit the new text store.
  if (other.cells_.size() > 0) std::memcpy(cells_.data(), other.cells_.data(), other.cells_.size());
  row_ends_ = other.row_ends_;
  return *this;
}

void Rows::Reserve(std::size_t rows, std::size_t cells, std::size_t text_bytes) {
  row_ends_.reserve(rows);
  // Keeps the product and sum on the next line from wrapping around to a small number, which would
  // reserve too little. Cells and text_bytes come on top of what is held; rows is a total.
  if (cells > (SIZE_MAX - cells_.size()) / sizeof(Span)) throw std::bad_alloc();
  if (cells > 0 && !cells_.Reserve(cells_.size() + cells * sizeof(Span))) throw std::bad_alloc();
  if (text_bytes > 0 && !text_.Reserve(text_.size() + text_bytes)) throw std::bad_alloc();
}

// A row is stored as the cell count at its end, so a new row starts out empty, with the same end
// as the one before. Rows of two cells and one cell have the ends 2 and 3.
void Rows::AddRow() { row_ends_.push_back(CellCount()); }

// Adds to the last row, opening one if there is none. The text must not be a view into this
// object's own store, because making room can move that store before the copy.
void Rows::AddCell(std::string_view text) {
  if (row_ends_.empty()) AddRow();
  // The offset is the store's size before it grows. An empty text gets a span of length 0 and
  // takes no text bytes.
  Span span{text_.size(), text.size()};
  if (!text.empty()) {
    reserveGrowing(text_, text_.size() + text.size());
    text_.Resize(text_.size() + text.size());
    std::memcpy(text_.data() + span.offset, text.data(), text.size());
  }
  std::size_t at = cells_.size();
  reserveGrowing(cells_, at + sizeof(Span));
  cells_.Resize(at + sizeof(Span));
  std::memcpy(cells_.data() + at, &span, sizeof(Span));
  row_ends_.back() = CellCount();
}

void Rows::Clear() {
  text_.Clear();
  cells_.Clear();
  row_ends_.clear();
}

bool operator==(const Rows::Row& a, const Rows::Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool operator==(const Rows::Row& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Compares the texts, not the stores, so grids filled in different ways are equal when their cells
// are. Row lengths count too: a trailing empty cell makes a row different.
bool operator==(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (!(a[r] == b[r])) return false;
  }
  return true;
}

bool operator==(const Rows& a, const std::vector<std::vector<std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (!(a[r] == b[r])) return false;
  }
  return true;
}

void PrintTo(const Rows::Row& row, std::ostream* os) {
  *os << "{";
  for (std::size_t i = 0; i < row.size(); ++i) *os << (i > 0 ? ", " : "") << quoteText(row[i]);
  *os << "}";
}

void PrintTo(const Rows& rows, std::ostream* os) {
  *os << "{";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) *os << ", ";
    PrintTo(rows[r], os);
  }
  *os << "}";
}

// Row and col are positions in the worksheet, not in the grid: with origin_row 2, row 5 is
// rows[3]. Anything outside the grid, or past the end of a short row, reads as empty.
std::string_view Sheet::Cell(std::int64_t row, std::int64_t col) const {
  // Checked before the casts below, where a negative difference would turn into a huge unsigned
  // number.
  if (row < origin_row || col < origin_col) return {};
  std::uint64_t r = static_cast<std::uint64_t>(row - origin_row);
  if (r >= rows.size()) return {};
  std::uint64_t c = static_cast<std::uint64_t>(col - origin_col);
  Rows::Row cells = rows[r];
  if (c >= cells.size()) return {};
  return cells[c];
}

// One past the last row in worksheet terms: origin 2 with 3 rows gives 5. A sheet without rows
// gives its origin.
std::int64_t Sheet::RowCountAbs() const { return origin_row + static_cast<std::int64_t>(rows.size()); }

std::int64_t Sheet::ColCountAbs() const {
  std::size_t longest = 0;
  for (Rows::Row r : rows) longest = std::max(longest, r.size());
  return origin_col + static_cast<std::int64_t>(longest);
}

std::string Sheet::String() const {
  return "Sheet{name: " + quoteText(name) + ", rows: " + std::to_string(rows.size()) + "}";
}

std::string Protection::MarshalJSON() const {
  strictjson::Writer w;
  w.BeginObject()
      .Name("workbook_structure").Bool(workbook_structure)
      .Name("protected_sheet_parts").Int(protected_sheet_parts)
      .Name("modify_password").Bool(modify_password)
      .EndObject();
  auto out = w.Finish();
  return out ? *out : std::string();
}

std::string FileKind::MarshalJSON() const {
  // Bytes in the strings that are not UTF-8 are replaced. The detail is written for unsupported
  // encryption alone, even if it is set for another kind.
  strictjson::Writer w({.invalid_utf8 = strictjson::InvalidUTF8::kReplace});
  w.BeginObject().Name("kind").String(kind);
  if (kind == "unsupported_encryption") w.Name("detail").String(detail);
  w.EndObject();
  auto out = w.Finish();
  return out ? *out : std::string();
}

// The name must match exactly, and the first of several equal names wins. The pointer is into this
// workbook's list, so it lasts only as long as that list stays in place.
Result<const Sheet*> Workbook::SheetNamed(std::string_view name) const {
  for (const Sheet& s : sheets) {
    if (s.name == name) return &s;
  }
  return Fail(SheetError(kErrNoSuchSheet, std::string(name)));
}

namespace {

// Room for n bytes in all, keeping those already read.
bool growTo(SecretBytes& buf, std::size_t n) {
  // The fixed true matches the result of the overload below, so readRegularFile is written once
  // for both buffers.
  buf.Resize(n);
  return true;
}
bool growTo(FileBuffer& buf, std::size_t n) { return buf.Resize(n); }

// The whole regular file at path under the size limit, read straight into buf; on failure buf
// is overwritten with zeros and emptied.
template <class Buffer>
Status readRegularFile(const std::string& path, Buffer& buf) {
  // No file has a zero byte in its path: the system would read the one the path is cut to.
  if (path.find('\0') != std::string::npos) return Fail(ioErr(ENOENT, "stat", path));
  struct stat st;
  // The check by path turns away directories, devices and oversized files before they are opened.
  if (::stat(path.c_str(), &st) != 0) return Fail(ioErr(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(SheetError(kErrNotWorkbook));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Fail(SheetError(kErrTooLarge));
  // Non-blocking, so that a path swapped for a pipe or device after the check cannot hang us;
  // the descriptor is checked again below.
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) return Fail(ioErr(errno, "open", path));
  // Asks about the open file rather than the path, so what is checked here is what gets read.
  if (::fstat(f.fd, &st) != 0) return Fail(ioErr(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(SheetError(kErrNotWorkbook));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return Fail(SheetError(kErrTooLarge));
  // One byte more than the size the file has now, so that its end is seen without growing;
  // a file that grows meanwhile is followed up to one byte past the limit.
  std::size_t have = 0;
  // A 100-byte file gets 101 bytes of room: one read brings 100, the next returns 0 and ends the
  // loop.
  if (!growTo(buf, static_cast<std::size_t>(st.st_size) + 1)) return Fail(ioErr(ENOMEM, "read", path));
  for (;;) {
    // A full buffer means the file has grown. The new size is double, at least 64 KiB and at most
    // one byte past the limit. Since have is still within the limit here, the buffer really grows
    // and the read below never asks for 0 bytes, whose result of 0 would look like the end of the
    // file.
    if (have == buf.size()) {
      std::size_t next = std::min<std::size_t>(std::max<std::size_t>(have * 2, 65536), kMaxFileBytes + 1);
      if (!growTo(buf, next)) {
        buf.Clear();
        return Fail(ioErr(ENOMEM, "read", path));
      }
    }
    ssize_t n = ::read(f.fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because clearing the buffer may change errno.
      int err = errno;
      buf.Clear();
      return Fail(ioErr(err, "read", path));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > kMaxFileBytes) {  // the file grew
      buf.Clear();
      return Fail(SheetError(kErrTooLarge));
    }
  }
  // Drops the unread room at the end, so that the buffer's size is the file's size.
  growTo(buf, have);
  return Ok();
}

}  // namespace

Result<SecretBytes> ReadBytes(const std::string& path) {
  SecretBytes buf;
  ELV_TRY(readRegularFile(path, buf));
  return buf;
}

Status ReadFileInto(const std::string& path, FileBuffer& out) {
  // Emptied here because the checks on the path can fail before the buffer is touched, and an
  // earlier file's bytes would then remain.
  out.Clear();
  return readRegularFile(path, out);
}

// Looks at content alone, never at a file name. A compound file is told apart by
// offcrypto::Classify, a ZIP package by the names in it; a package that will not open is unknown,
// and the caller looks into why.
FileKind DetectKind(ByteView b) {
  static constexpr std::uint8_t cfbSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (b.size() >= 8 && std::memcmp(b.data(), cfbSig, 8) == 0) {
    auto [cls, description] = offcrypto::Classify(b);
    switch (cls) {
      case offcrypto::kClassAgile:
        return {"encrypted_xlsx", ""};
      case offcrypto::kClassUnsupported:
        return {"unsupported_encryption", description};
      case offcrypto::kClassBiff:
        return {"xls", ""};
      default:
        return {"unknown", ""};
    }
  }
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) {
    auto zip = ZipPackage::Open(b);
    if (!zip) return {"unknown", ""};
    bool workbook = false, bin = false, content = false, mimetype = false;
    for (const std::string& name : zip->AllNames()) {
      workbook = workbook || name == "xl/workbook.xml";
      bin = bin || name == "xl/workbook.bin";
      content = content || name == "content.xml";
      mimetype = mimetype || name == "mimetype";
    }
    // Decided after all names are seen, so the order of entries does not matter: a package with
    // both workbook parts is xlsx. For ods, both content.xml and mimetype must be there.
    if (workbook) return {"xlsx", ""};
    if (bin) return {"xlsb", ""};
    if (content && mimetype) return {"ods", ""};
  }
  return {"unknown", ""};
}

namespace {

// A ZIP package refused unopened for its number of entries or the size of its directory:
// DetectKind cannot look inside it, and it is too big rather than of no known kind. The limit's
// detail, else nothing.
std::optional<std::string> refusedUnopened(ByteView b) {
  if (b.size() < 4 || b[0] != 'P' || b[1] != 'K' || b[2] != 3 || b[3] != 4) return std::nullopt;
  Status checked = ZipPackage::CheckDirectory(b);
  if (checked) return std::nullopt;
  return checked.error().message();
}

}  // namespace

Result<Workbook> ParseWorkbookBytes(ByteView bytes, std::optional<std::string_view> password) {
  FileKind k = DetectKind(bytes);
  if (k.kind == "ods") return Fail(SheetError(kErrOds));
  if (k.kind == "xlsb") return Fail(SheetError(kErrXlsb));
  if (k.kind == "xls") return parseXls(bytes);
  if (k.kind == "xlsx") return parsePlainXlsx(bytes, false);
  if (k.kind == "encrypted_xlsx") {
    // Only a missing password asks for one; an empty password is tried like any other.
    if (!password) return Fail(SheetError(kErrNeedsPassword));
    auto plain = offcrypto::DecryptAgile(bytes, *password);
    if (!plain) {
      const Error& e = plain.error();
      const Error* agile = Find(e, offcrypto::ErrAgile);
      if (agile == nullptr) return Fail(SheetError(kErrDamaged, e.message()));
      // A wrong password gets its own number, so the caller can ask again; other decryption
      // failures are reported as unsupported or damaged.
      switch (agile->code()) {
        case offcrypto::kAgileWrongPassword:
          return Fail(SheetError(kErrWrongPassword));
        case offcrypto::kAgileUnsupported:
          return Fail(SheetError(kErrUnsupportedEncryption, agile->detail()));
        default:
          return Fail(SheetError(kErrDamaged, agile->detail()));
      }
    }
    SecretBytes decrypted = std::move(*plain);  // zeroed when it goes out of scope, on every path
    // Must come before the kind check: DetectKind calls such a package unknown, and a workbook
    // that is too big would be reported as damaged.
    if (auto refused = refusedUnopened(decrypted.span())) return Fail(SheetError(kErrLimit, *refused));
    if (DetectKind(decrypted.span()).kind != "xlsx") {
      return Fail(SheetError(kErrDamaged, "decrypted content is not a workbook"));
    }
    return parsePlainXlsx(decrypted.span(), true);
  }
  if (k.kind == "unsupported_encryption") return Fail(SheetError(kErrUnsupportedEncryption, k.detail));
  if (auto refused = refusedUnopened(bytes)) return Fail(SheetError(kErrLimit, *refused));
  return Fail(SheetError(kErrNotWorkbook));
}

// Length in bytes of the first max_chars characters, without splitting one. For "aéb", 4 bytes,
// and a limit of 2 it steps over 1 and 2 bytes and returns 3.
std::size_t truncatedSize(std::string_view s, std::size_t max_chars) {
  // A character takes at least one byte, so a text of no more than max_chars bytes needs no
  // counting.
  if (s.size() <= max_chars) return s.size();
  std::size_t i = 0, chars = 0;
  const std::size_t n = s.size();
  while (i < n && chars < max_chars) {
    // A byte that starts no character counts as one.
    i += std::max<std::size_t>(1, UTF8SequenceLength(s, i));
    ++chars;
  }
  return std::min(i, n);
}

void truncateChars(std::string& s, std::size_t max_chars) {
  std::size_t keep = truncatedSize(s, max_chars);
  if (keep < s.size()) {
    // Shrinking a string leaves the cut bytes in its memory, so they are zeroed first, while they
    // still belong to it.
    SecureZero(s.data() + keep, s.size() - keep);
    s.resize(keep);
  }
}

// The most bytes cellText can give for v, found without building a string. Its cases must follow
// cellText's, or the room collectSheets reserves from it will not match.
std::size_t textBound(const Value& v) {
  // Ample for a double in fixed notation: the largest has 309 digits before the point, and the
  // smallest stay under 350 characters.
  char buf[800];
  switch (v.kind) {
    case ValueKind::kText:
      return v.len;
    case ValueKind::kFloat: {
      double f = v.f;
      // As long as "-inf", the longest of the three texts for these values.
      if (std::isnan(f) || std::isinf(f)) return 4;
      if (f == std::trunc(f) && std::fabs(f) < 1e15) {
        return static_cast<std::size_t>(std::to_chars(buf, buf + 24, static_cast<std::int64_t>(f)).ptr - buf);
      }
      return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed).ptr - buf);
    }
    case ValueKind::kInt:
      return static_cast<std::size_t>(std::to_chars(buf, buf + 24, v.i).ptr - buf);
    case ValueKind::kBool:
      return 5;
    default:
      return 0;
  }
}

std::string cellText(const Value& v) {
  std::string out;
  switch (v.kind) {
    case ValueKind::kText:
      out.assign(v.text());
      break;
    case ValueKind::kFloat: {
      double f = v.f;
      if (std::isnan(f)) {
        out = "NaN";
      } else if (std::isinf(f)) {
        out = f > 0 ? "inf" : "-inf";
      } else if (f == std::trunc(f) && std::fabs(f) < 1e15) {
        out = std::to_string(static_cast<std::int64_t>(f));
      } else {
        char buf[800];
        // Fixed notation with the fewest digits that read back as the same double: 0.1 stays 0.1,
        // and 1e-7 becomes 0.0000001 with no exponent.
        auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.assign(buf, r.ptr);
      }
      break;
    }
    case ValueKind::kInt:
      out = std::to_string(v.i);
      break;
    case ValueKind::kBool:
      out = v.b ? "TRUE" : "FALSE";
      break;
    default:
      break;
  }
  // Done before the cut, so that leading marks do not use up places in the character limit. A text
  // under 3 bytes cannot hold a mark.
  if (out.size() >= 3) stripBOMs(out);
  truncateChars(out, kMaxCellChars);
  return out;
}

Result<std::vector<Sheet>> collectSheets(SheetSource& source, std::uint64_t text_budget) {
  std::vector<Sheet> result;
  // Rows, work and held run on across the sheets: two sheets of 30,000 rows each go over the limit
  // of 50,000 together.
  std::int64_t total_rows = 0;
  std::uint64_t work = 0;
  std::uint64_t held = 0;  // text in the grids so far, against text_budget
  auto tooMuchText = [] {
    return SheetError(kErrLimit, "its cells hold more than " + std::to_string(kMaxWorkbookText >> 20) + " MB of text");
  };
  const std::vector<std::string> names = source.sheetNames();
  result.reserve(names.size());  // a sheet moved on every growth of the list costs as much as its name
  for (const std::string& name : names) {
    auto got = source.worksheetCells(name);
    if (!got) {
      const Error& e = got.error();
      if (ErrorNumberOf(e) >= 0) return Fail(e);  // a reader error ready for the user (a limit)
      if (const Error* fatal = Find(e, ErrFatal)) return Fail(SheetError(kErrDamaged, fatal->message()));
      continue;  // this sheet is dropped
    }
    const std::vector<XlsCell>& cells = (*got)->cells;
    Sheet sheet;
    sheet.name = name;
    // A sheet without cells keeps its name and place in the list, with no rows.
    if (cells.empty()) {
      result.push_back(std::move(sheet));
      continue;
    }
    // The grid's height comes from the first and last cells, so the list is expected in row order.
    // A cell in between that lies outside these rows is left out below.
    std::uint32_t first = cells.front().row, last = cells.back().row;
    if (last < first) return Fail(SheetError(kErrDamaged, "cells are out of order"));
    work += cells.size();
    if (work > kMaxCellWork) return Fail(TooManyCellsError());
    std::uint32_t min_col = cells.front().col, max_col = cells.front().col;
    // Columns need a full scan, since row order says nothing about which cell lies furthest left
    // or right.
    for (const XlsCell& c : cells) {
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    std::int64_t span = static_cast<std::int64_t>(max_col) - min_col + 1;
    if (span > kMaxColumns) {
      return Fail(SheetError(kErrLimit, "sheet " + quoteText(name) + " has more than " + std::to_string(kMaxColumns) + " columns"));
    }
    // Blank rows in between count as well: cells in rows 10 and 12 alone make a height of 3.
    std::int64_t height = static_cast<std::int64_t>(last) - first + 1;
    total_rows += height;
    if (total_rows > kMaxRows) return Fail(SheetError(kErrLimit, "more than " + std::to_string(kMaxRows) + " rows"));
    // The grid's texts in one store of the size they take; cellText only ever shortens what
    // textBound allows for.
    const std::size_t width = static_cast<std::size_t>(span);
    std::size_t text_bytes = 0;
    bool in_order = true;  // each cell strictly after the one before, row by row
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const XlsCell& c = cells[i];
      if (c.row < first || c.row > last) {
        in_order = false;
        continue;
      }
      text_bytes += textBound(c.v);
      // A repeated position also counts as out of order, since the quick path below has room for
      // just one cell at each place.
      if (i > 0 && (c.row < cells[i - 1].row || (c.row == cells[i - 1].row && c.col <= cells[i - 1].col))) in_order = false;
    }
    // Texts that many cells share are copied into each of them, so the text held is counted
    // against the budget as each cell is added; the store is reserved no further than the
    // budget allows.
    try {
      sheet.rows.Reserve(static_cast<std::size_t>(height), static_cast<std::size_t>(height) * width,
                         static_cast<std::size_t>(std::min<std::uint64_t>(text_bytes, text_budget - held)));
      std::string text;
      bool over = false;
      auto add = [&](const Value& v) {
        // A text that cellText would keep as it is goes in without a copy of its own.
        std::string_view t = v.text();
        const bool as_is = v.kind == ValueKind::kText && t.size() <= kMaxCellChars &&
                           !t.starts_with("\xEF\xBB\xBF") && !t.ends_with("\xEF\xBB\xBF");
        if (!as_is) {
          text = cellText(v);
          t = text;
        }
        // Held never goes past text_budget, so the subtraction cannot wrap. With 90 of 100 used, a
        // text of 10 still fits and one of 11 sets over.
        if (t.size() > text_budget - held) {
          over = true;
        } else {
          held += t.size();
          sheet.rows.AddCell(t);
        }
        // The view t may point into text, so the wipe has to wait until AddCell has copied it.
        if (!as_is) WipeString(text);
      };
      if (in_order) {
        // One walk over the grid with next as the place in the list; where the next cell is not
        // due yet, a blank goes in. Cells at columns 1 and 3 of one row and 2 of the next give {x,
        // "", y} and {"", z, ""}.
        std::size_t next = 0;
        for (std::uint32_t r = first;; ++r) {
          sheet.rows.AddRow();
          for (std::uint32_t c = min_col; c <= max_col; ++c) {
            if (next < cells.size() && cells[next].row == r && cells[next].col == c) {
              add(cells[next++].v);
              if (over) return Fail(tooMuchText());
            } else {
              sheet.rows.AddCell({});
            }
          }
          // Tested before r is increased, so a last row at the top of the 32-bit range does not
          // wrap r to 0 and run on.
          if (r == last) break;
        }
      } else {
        // Which cell each place of the grid shows: the last one read for it.
        constexpr std::uint32_t kNone = UINT32_MAX;
        // At most 50,000 by 200 places, as height and width have passed their limits. Indexes stay
        // far below kNone because the number of cells is limited by kMaxCellWork.
        std::vector<std::uint32_t> shown(static_cast<std::size_t>(height) * width, kNone);
        for (std::size_t i = 0; i < cells.size(); ++i) {
          const XlsCell& c = cells[i];
          if (c.row < first || c.row > last) continue;
          // Row by row numbering: with first 10, min_col 2 and width 3, the cell at row 11, column
          // 4 goes to 1 * 3 + 2 = 5. A later cell for the same place overwrites the earlier index.
          shown[static_cast<std::size_t>(c.row - first) * width + (c.col - min_col)] = static_cast<std::uint32_t>(i);
        }
        for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r) {
          sheet.rows.AddRow();
          for (std::size_t c = 0; c < width; ++c) {
            std::uint32_t i = shown[r * width + c];
            if (i == kNone) {
              sheet.rows.AddCell({});
            } else {
              // Text is counted here, after the choice, so cells that were overwritten use none of
              // the budget.
              add(cells[i].v);
              if (over) return Fail(tooMuchText());
            }
          }
        }
      }
    } catch (const std::bad_alloc&) {
      // Covers the reserve, the index table and each added text; the sheets finished so far are
      // dropped with the error.
      return Fail(SheetError(kErrReadFailed, "not enough memory for the cells of sheet " + quoteText(name)));
    }
    // The grid starts at the first used row and column, and these let Sheet::Cell turn worksheet
    // positions into grid positions.
    sheet.origin_row = first;
    sheet.origin_col = min_col;
    result.push_back(std::move(sheet));
  }
  // Reached when the source names no sheets or all were dropped; sheets without cells are in the
  // list and do not count as missing.
  if (result.empty()) return Fail(SheetError(kErrNoSheets));
  return result;
}

}  // namespace elvarin::sheet
