// The CSV reader: a small byte-level state machine in the manner of RFC 4180, with the
// delimiter chosen from the first line, quoted fields, CR / LF / CRLF record ends, and limits
// on fields, records and characters.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/internal/textenc/textenc.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/sheet/csv.h"
#include "core/sheet/file_buffer.h"
#include "core/sheet/reader.h"

namespace elvarin::sheet {

CsvStep csvStep(int state, std::uint8_t b, std::uint8_t delim) {
  const bool brk = b == '\r' || b == '\n';
  switch (state) {
    case 0:
      return brk ? CsvStep{0, kConsume} : CsvStep{1, kReprocess};
    case 1:
      if (b == '"') return {3, kConsume};
      if (b == delim) return {5, kConsume};
      if (brk) return {8, kReprocess};
      return {2, kAppend};
    case 2:
      if (b == delim) return {5, kConsume};
      if (brk) return {8, kReprocess};
      return {2, kAppend};
    case 3:
      return b == '"' ? CsvStep{4, kConsume} : CsvStep{3, kAppend};
    case 4:
      if (b == '"') return {3, kAppend};
      if (b == delim) return {5, kConsume};
      if (brk) return {8, kReprocess};
      return {2, kAppend};
    case 5:
      return {1, kReprocess};
    case 6:
      return {0, kReprocess};
    case 7:
      return b == '\n' ? CsvStep{0, kConsume} : CsvStep{0, kReprocess};
    case 8:
      return {9, kReprocess};
    case 9:
      return b == '\r' ? CsvStep{7, kConsume} : CsvStep{6, kConsume};
    default:
      std::abort();  // unreachable
  }
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether any byte of w equals the byte that pattern repeats.
bool hasByte(std::uint64_t w, std::uint64_t pattern) {
  std::uint64_t x = w ^ pattern;
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// The end of the run of bytes from i that an unquoted field takes as they are: up to the
// delimiter, CR or LF.
std::size_t unquotedRunEnd(const char* t, std::size_t i, std::size_t n, std::uint8_t delim, const bool* stop) {
  const std::uint64_t d = kOnes * delim, cr = kOnes * '\r', lf = kOnes * '\n';
  while (i + 8 <= n) {
    std::uint64_t w = load8(t + i);
    if (hasByte(w, d) || hasByte(w, cr) || hasByte(w, lf)) break;
    i += 8;
  }
  while (i < n && !stop[static_cast<std::uint8_t>(t[i])]) ++i;
  return i;
}

// Valid UTF-8 in the sense of xmltok::ValidUTF8, which it is asked about every stretch that
// holds a byte above 0x7F; the ASCII between them is skipped eight bytes at a time. An ASCII
// byte always starts a character, so the stretches can be judged apart.
bool validUTF8(std::string_view s) {
  const char* t = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && (load8(t + i) & kHighs) == 0) i += 8;
    while (i < n && static_cast<std::uint8_t>(t[i]) < 0x80) ++i;
    if (i >= n) break;
    std::size_t j = i;
    while (j < n && static_cast<std::uint8_t>(t[j]) >= 0x80) ++j;
    if (!xmltok::ValidUTF8(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

}  // namespace

Status parseCSVInPlace(std::span<char> span, std::uint8_t delim, const std::function<Status(CsvFields)>& callback,
                       std::size_t max_fields) {
  char* const t = span.data();
  const std::size_t n = span.size();
  std::size_t i = 0;
  if (n >= 3 && std::memcmp(t, "\xEF\xBB\xBF", 3) == 0) i = 3;
  int state = 0;
  // The field being read is t[fstart, fend). Appended bytes that follow on from it just widen
  // it; after a skipped byte (a quote) they are moved down to fend, over bytes already read.
  std::size_t fstart = 0, fend = 0;
  std::vector<std::string_view> record;
  auto append = [&](std::size_t from, std::size_t len) {
    if (fstart == fend) {
      fstart = from;
      fend = from + len;
    } else if (fend == from) {
      fend += len;
    } else {
      std::memmove(t + fend, t + from, len);
      fend += len;
    }
  };
  auto endField = [&]() -> Status {
    record.emplace_back(t + fstart, fend - fstart);
    fstart = fend = 0;
    // A record past the limit fails at once, before it can grow any further.
    if (max_fields != 0 && record.size() > max_fields) {
      return Fail(SheetError(kErrLimit, "more than " + std::to_string(max_fields) + " columns"));
    }
    return Ok();
  };
  // Bytes that end a run of an unquoted field: the delimiter, CR and LF.
  bool stop[256] = {};
  stop[delim] = stop[static_cast<std::uint8_t>('\r')] = stop[static_cast<std::uint8_t>('\n')] = true;
  while (i < n) {
    // Inside an unquoted field every byte but the delimiter and line breaks is appended, and
    // inside a quoted field every byte but the quote: take such runs at once.
    if (state == 2 || state == 3) {
      std::size_t j;
      if (state == 2) {
        j = unquotedRunEnd(t, i, n, delim, stop);
      } else {
        const void* q = std::memchr(t + i, '"', n - i);
        j = q == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(q) - t);
      }
      if (j > i) append(i, j - i);
      i = j;
      if (i >= n) break;
    }
    auto b = static_cast<std::uint8_t>(t[i]);
    CsvStep st = csvStep(state, b, delim);
    state = st.next;
    if (st.action == kAppend) {
      append(i, 1);
      ++i;
    } else if (st.action == kConsume) {
      ++i;
    }
    if (state == 5) {
      ELV_TRY(endField());
    } else if ((state == 6 || state == 7) && st.action == kConsume) {
      ELV_TRY(endField());
      ELV_TRY(callback(CsvFields(record)));
      record.clear();
    }
  }
  if (state != 0 && state != 6 && state != 7) {
    ELV_TRY(endField());
    ELV_TRY(callback(CsvFields(record)));
  }
  return Ok();
}

Status parseCSV(std::string_view text, std::uint8_t delim, const std::function<Status(CsvRecord&)>& callback,
                std::size_t max_fields) {
  std::string copy(text);
  CsvRecord record;
  Status st = parseCSVInPlace(
      std::span<char>(copy.data(), copy.size()), delim,
      [&](CsvFields fields) -> Status {
        record.assign(fields.begin(), fields.end());
        Status got = callback(record);
        for (std::string& f : record) WipeString(f);
        record.clear();
        return got;
      },
      max_fields);
  WipeString(copy);
  return st;
}

std::uint8_t chooseDelimiter(std::string_view text) {
  std::size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  std::size_t best = 0;
  std::uint8_t choice = '\t';
  for (char c : {',', ';', '\t'}) {
    std::size_t count = 0;
    for (char x : line) count += x == c;
    if (count >= best) {
      best = count;
      choice = static_cast<std::uint8_t>(c);
    }
  }
  return choice;
}

std::string fileStem(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && sep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "CSV";
  std::size_t cut = path.find_last_of("/\\");
  std::string_view elem = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (elem == "." || elem == "..") return "CSV";
  std::size_t dot = elem.rfind('.');
  if (dot != std::string_view::npos && dot > 0) elem = elem.substr(0, dot);
  return std::string(elem);
}

std::string csvText(ByteView bytes) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (validUTF8(raw)) {
    while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    return std::string(raw);
  }
  return textenc::Windows1252().Decode(raw);
}

void decodeCsvText(std::string_view raw, FileBuffer& out, std::size_t stretch) {
  // The mark decides the decoder once, as Decode does; each stretch then ends where no
  // character can straddle it, so that the stretches decode to the text of the whole.
  enum class Kind { kWindows1252, kUTF8, kUTF16LE, kUTF16BE } kind = Kind::kWindows1252;
  std::size_t pos = 0;
  if (raw.starts_with("\xEF\xBB\xBF")) {
    kind = Kind::kUTF8;
    pos = 3;
  } else if (raw.starts_with("\xFF\xFE")) {
    kind = Kind::kUTF16LE;
    pos = 2;
  } else if (raw.starts_with("\xFE\xFF")) {
    kind = Kind::kUTF16BE;
    pos = 2;
  }
  const std::size_t n = raw.size();
  stretch = std::max<std::size_t>(stretch, 2) & ~std::size_t{1};  // whole UTF-16 units
  // No byte gives more than three bytes of UTF-8 (a replacement character at most).
  out.Clear();
  if (!out.Reserve((n - pos) / 2 * 6 + 3 * ((n - pos) % 2) + 3)) throw std::bad_alloc();
  auto unit = [&](std::size_t i) {
    auto b0 = static_cast<std::uint8_t>(raw[i]), b1 = static_cast<std::uint8_t>(raw[i + 1]);
    return kind == Kind::kUTF16LE ? (b1 << 8 | b0) : (b0 << 8 | b1);
  };
  std::string piece;
  while (pos < n) {
    std::size_t end = n - pos <= stretch ? n : pos + stretch;
    if (kind == Kind::kUTF8) {
      // Before an ASCII byte: it never continues a character or an invalid sequence.
      while (end < n && static_cast<std::uint8_t>(raw[end]) >= 0x80) ++end;
    } else if (kind != Kind::kWindows1252) {
      // Not after a high surrogate, which may pair with the unit after it.
      while (end + 2 <= n && end - 2 >= pos && unit(end - 2) >= 0xD800 && unit(end - 2) <= 0xDBFF) end += 2;
    }
    std::string_view part = raw.substr(pos, end - pos);
    switch (kind) {
      case Kind::kWindows1252: piece = textenc::Windows1252().DecodeWithoutBOM(part); break;
      case Kind::kUTF8: piece = textenc::UTF8Lossy(part); break;
      case Kind::kUTF16LE: piece = textenc::UTF16LE().DecodeWithoutBOM(part); break;
      case Kind::kUTF16BE: piece = textenc::UTF16BE().DecodeWithoutBOM(part); break;
    }
    std::size_t at = out.size();
    if (!out.Resize(at + piece.size())) throw std::bad_alloc();
    if (!piece.empty()) std::memcpy(out.data() + at, piece.data(), piece.size());
    WipeString(piece);
    pos = end;
  }
}

namespace {

// The rows of the file's bytes, which are rewritten on the way.
Status readRows(FileBuffer& file, Rows& rows) {
  // UTF-8 is read in place; only other encodings are decoded, once, into a text of their own,
  // and the file's bytes are let go as soon as that is done.
  FileBuffer decoded;
  std::span<char> text = file.span();
  if (validUTF8(file.view())) {
    while (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text = text.subspan(3);
  } else {
    decodeCsvText(file.view(), decoded);
    file.Clear();
    text = decoded.span();
  }
  // The texts kept never take more than the text itself, and every record but the last takes
  // at least one byte and a line break. The rows are built in fresh memory while the file's
  // bytes are still held, so big stores take huge pages.
  rows.PreferHugePages();
  rows.Reserve(std::min<std::size_t>(static_cast<std::size_t>(kMaxRows), text.size() / 2 + 1), 0, text.size());
  const std::uint8_t delim = chooseDelimiter(std::string_view(text.data(), text.size()));
  return parseCSVInPlace(
      text, delim,
      [&](CsvFields fields) -> Status {
        if (rows.size() >= static_cast<std::size_t>(kMaxRows)) {
          return Fail(SheetError(kErrLimit, "more than " + std::to_string(kMaxRows) + " rows"));
        }
        rows.AddRow();
        for (std::string_view f : fields) rows.AddCell(f.substr(0, truncatedSize(f, kMaxCellChars)));
        return Ok();
      },
      static_cast<std::size_t>(kMaxColumns));
}

}  // namespace

Result<Workbook> ReadCSV(const std::string& path) {
  FileBuffer file;
  ELV_TRY(ReadFileInto(path, file));
  Sheet sheet;
  sheet.name = fileStem(path);
  Status st = Ok();
  try {
    st = readRows(file, sheet.rows);
  } catch (const std::bad_alloc&) {
    st = Fail(SheetError(kErrReadFailed, "not enough memory for its cells"));
  }
  file.Clear();
  if (!st) {
    sheet.rows.Clear();
    return Fail(st.error());
  }
  Workbook wb;
  wb.sheets.push_back(std::move(sheet));
  return wb;
}

}  // namespace elvarin::sheet
