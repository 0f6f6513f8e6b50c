// The CSV reader: a small byte-level state machine in the manner of RFC 4180, with the
// delimiter chosen from the first line, quoted fields, CR / LF / CRLF record ends, and limits
// on fields, records and characters.
#include <cstdlib>

#include "core/internal/textenc/textenc.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/sheet/csv.h"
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

Status parseCSV(std::string_view text, std::uint8_t delim, const std::function<Status(CsvRecord&)>& callback,
                std::size_t max_fields) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int state = 0;
  std::string field;
  CsvRecord record;
  auto endField = [&]() -> Status {
    record.push_back(std::move(field));
    field.clear();
    // A record past the limit fails at once, before it can grow any further.
    if (max_fields != 0 && record.size() > max_fields) {
      return Fail(SheetError(kErrLimit, "more than " + std::to_string(max_fields) + " columns"));
    }
    return Ok();
  };
  // Bytes that can end a run of appended bytes: the quote, the delimiter, CR and LF.
  bool special[256] = {};
  special[static_cast<std::uint8_t>('"')] = special[delim] = special[static_cast<std::uint8_t>('\r')] = special[static_cast<std::uint8_t>('\n')] = true;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Inside an unquoted field every byte but the delimiter and line breaks is appended, and
    // inside a quoted field every byte but the quote: take such runs at once.
    if (state == 2 || state == 3) {
      std::size_t j = i;
      if (state == 2) {
        while (j < n && !(special[static_cast<std::uint8_t>(text[j])] && text[j] != '"')) ++j;
      } else {
        while (j < n && text[j] != '"') ++j;
      }
      field.append(text.data() + i, j - i);
      i = j;
      if (i >= n) break;
    }
    auto b = static_cast<std::uint8_t>(text[i]);
    CsvStep st = csvStep(state, b, delim);
    state = st.next;
    if (st.action == kAppend) {
      field.push_back(static_cast<char>(b));
      ++i;
    } else if (st.action == kConsume) {
      ++i;
    }
    if (state == 5) {
      ELV_TRY(endField());
    } else if ((state == 6 || state == 7) && st.action == kConsume) {
      ELV_TRY(endField());
      ELV_TRY(callback(record));
      record.clear();
    }
  }
  if (state != 0 && state != 6 && state != 7) {
    ELV_TRY(endField());
    ELV_TRY(callback(record));
  }
  return Ok();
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
  if (xmltok::ValidUTF8(raw)) {
    while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    return std::string(raw);
  }
  return textenc::Windows1252().Decode(raw);
}

Result<Workbook> ReadCSV(const std::string& path) {
  ELV_ASSIGN(SecretBytes bytes, ReadBytes(path));
  // UTF-8 is read in place; only other encodings are decoded into a copy.
  std::string decoded;
  std::string_view text = bytes.view();
  if (xmltok::ValidUTF8(text)) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  } else {
    decoded = textenc::Windows1252().Decode(text);
    text = decoded;
  }
  Sheet sheet;
  sheet.name = fileStem(path);
  auto st = parseCSV(
      text, chooseDelimiter(text),
      [&](CsvRecord& record) -> Status {
        for (std::string& f : record) truncateChars(f, kMaxCellChars);
        sheet.rows.push_back(std::move(record));
        record = {};
        if (sheet.rows.size() > static_cast<std::size_t>(kMaxRows)) {
          return Fail(SheetError(kErrLimit, "more than " + std::to_string(kMaxRows) + " rows"));
        }
        return Ok();
      },
      static_cast<std::size_t>(kMaxColumns));
  WipeString(decoded);
  bytes.Clear();
  if (!st) {
    for (auto& row : sheet.rows) {
      for (std::string& f : row) WipeString(f);
    }
    return Fail(st.error());
  }
  Workbook wb;
  wb.sheets.push_back(std::move(sheet));
  return wb;
}

}  // namespace elvarin::sheet
