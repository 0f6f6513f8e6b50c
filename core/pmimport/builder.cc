// The item builder every format reader feeds, its small helpers, and the CSV table of exports.
#include <algorithm>

#include "core/base/secret.h"
#include "core/base/utf8.h"
#include "core/internal/textenc/textenc.h"
#include "core/pmimport/internal.h"
#include "core/vault/text.h"

namespace elvarin::pmimport {
namespace {


// Cleans and limits the items that format readers produce, and splits CSV exports into cells. A
// reader fills an Item with the help of addWebsite, setTOTP and addExtra, then passes it to
// builder::add, which trims it, decides whether to keep it and numbers it; skip() records items
// the reader leaves out itself. Both go through counted(), so one limit covers kept and skipped
// items. readCSV decodes the bytes, takes records from csvRecords and returns a csvTable, whose
// cells are fetched with column() and cellAt().
constexpr std::size_t kMaxTitleBytes = 500;
// Over this limit or the next two, the whole item is skipped as too long; only a title is clipped.
// The sizes are in bytes.
constexpr std::size_t kMaxUsernameBytes = 1000;
constexpr std::size_t kMaxPasswordBytes = 10000;
constexpr std::size_t kMaxNotesBytes = 50000;
constexpr std::size_t kMaxWebsites = 20;

std::string_view trimRightLines(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The copy is made first because value can be a view into target itself, which the wipe destroys.
void replaceWiped(std::string& target, std::string_view value) {
  std::string next(value);
  WipeString(target);
  target = std::move(next);
}

}  // namespace

// ---- Builder -----------------------------------------------------------------------------------

builder::builder(std::string_view format, std::string_view groupWord) {
  res_.format.assign(format);
  res_.group_word.assign(groupWord);
}

Status builder::counted() {
  // Raised before the test, so item number kMaxItems passes and the next one fails.
  if (++count_ > kMaxItems) return Fail(ExportError(kErrTooManyItems));
  return Ok();
}

Status builder::skip(int reason) {
  // The clamp keeps the index in range: a negative reason counts under 0, and one too large under
  // the last.
  ++res_.skipped[static_cast<std::size_t>(std::clamp(reason, 0, kSkipReasons - 1))];
  return counted();
}

// Takes the item by value and wipes it on each path that does not keep it. The password is neither
// trimmed nor clipped, since spaces can belong to it.
Status builder::add(Item item) {
  replaceWiped(item.title, clipBytes(TrimSpace(item.title), kMaxTitleBytes));
  replaceWiped(item.username, TrimSpace(item.username));
  replaceWiped(item.notes, trimRightLines(item.notes));
  item.group = cleanGroup(item.group);
  // With 23 websites, the first 20 stay and the last 3 go, joined by spaces, into one extra. This
  // comes before the checks below so that they see the finished item.
  if (item.websites.size() > kMaxWebsites) {
    std::string more;
    for (std::size_t i = kMaxWebsites; i < item.websites.size(); ++i) {
      if (!more.empty()) more.push_back(' ');
      more += item.websites[i];
    }
    item.websites.resize(kMaxWebsites);
    addExtra(item, "More websites", more);
  }
  // A group does not count as content: a record with nothing but a folder is empty.
  const bool empty = item.title.empty() && item.websites.empty() && item.username.empty() && item.email.empty() &&
                     item.password.empty() && TrimSpace(item.notes).empty() && item.extras.empty();
  if (empty) {
    item.Wipe();
    return skip(kSkipEmpty);
  }
  if (item.username.size() > kMaxUsernameBytes || item.password.size() > kMaxPasswordBytes ||
      mapping::VaultNotesSize(item) > kMaxNotesBytes) {
    item.Wipe();
    return skip(kSkipTooLong);
  }
  // skip() counts for itself, so the count is raised here only once the item has passed the
  // checks.
  if (auto st = counted(); !st) {
    item.Wipe();
    return st;
  }
  // Numbers have gaps where items were skipped: if the first two are left out, the third is row 3
  // with the id "export3".
  item.row = count_;
  item.id = "export" + std::to_string(count_);
  res_.items.push_back(std::move(item));
  return Ok();
}

void addExtra(Item& item, std::string_view label, std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return;
  label = TrimSpace(label);
  item.extras.push_back({std::string(label.empty() ? std::string_view("Detail") : label), std::string(value)});
}

void addWebsite(Item& item, std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return;
  // The comparison is exact, so addresses that differ only in case both stay.
  if (std::find(item.websites.begin(), item.websites.end(), text) != item.websites.end()) return;
  item.websites.emplace_back(text);
}

void setTOTP(Item& item, std::string_view text) {
  if (TrimSpace(text).empty()) return;
  addExtra(item, "One-time code key (TOTP)", text);
  item.has_totp = true;
}

bool isTrue(std::string_view text) {
  const std::string t = mapping::Lower(TrimSpace(text));
  return t == "1" || t == "y" || t == "yes" || t == "true";
}

// Joins the pieces between control characters with one space, then cuts to 50 characters:
// "Home\r\nand\tfamily" gives "Home and family". The empty piece between CR and LF adds no second
// space.
std::string cleanGroup(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  auto piece = [&](std::size_t end) {
    if (end > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(text.substr(start, end - start));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a signed char would make the bytes of non-ASCII characters negative and so
    // less than 32.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      piece(i);
      start = i + 1;
    }
  }
  piece(text.size());
  std::string_view t = TrimSpace(joined);
  std::size_t pos = 0, chars = 0;
  // Counts decoded characters, not bytes, so a multi-byte character is not cut in half.
  while (pos < t.size() && chars < 50) {
    char32_t r;
    pos += vault::text::DecodeRune(t, pos, r);
    ++chars;
  }
  if (pos < t.size()) t = TrimSpace(t.substr(0, pos));
  return std::string(t);
}

std::string clipBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Steps back over UTF-8 continuation bytes so no character is split: "Café" is 5 bytes, and with
  // n = 4 the cut moves from 4 to 3 and gives "Caf".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(TrimSpace(text.substr(0, cut)));
}

// ---- CSV ---------------------------------------------------------------------------------------

csvTable::~csvTable() {
  for (auto& h : header) WipeString(h);
  for (auto& l : labels) WipeString(l);
  for (auto& row : rows) {
    for (auto& cell : row) WipeString(cell);
  }
}

// Header cells are lower-cased, so name must be in lower case to match.
int csvTable::column(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view cellAt(const std::vector<std::string>& row, int column) {
  if (column < 0 || static_cast<std::size_t>(column) >= row.size()) return {};
  return row[static_cast<std::size_t>(column)];
}

namespace {

// Records of CSV text: comma-separated, double quotes, lenient about stray quotes, any number of
// fields, empty lines skipped, LF or CR LF ending a record (a lone CR is data), a quoted field
// spanning lines with its CR LF read as LF.
class csvRecords {
 public:
  explicit csvRecords(std::string_view text) : s_(text) {}

  // The next record, or false at the end.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    for (;;) {
      if (pos_ >= s_.size()) return false;
      // An empty line: LF or CR LF alone.
      if (s_[pos_] == '\n') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;
        continue;
      }
      break;
    }
    // A comma opens another field even at the end of a line, so "a," gives two fields, the second
    // empty.
    for (;;) {
      std::string field;
      bool endOfRecord = readField(field);
      fields.push_back(std::move(field));
      if (endOfRecord) return true;
    }
  }

 private:
  // At the end of a line (LF, CR LF or the end of the text): consumes it, true.
  bool atLineEnd() {
    if (pos_ >= s_.size()) return true;
    if (s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // One field; true when it ended the record.
  bool readField(std::string& out) {
    // Quoting counts only when the quote is the field's first byte; after a space it is plain
    // text.
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      for (;;) {
        std::size_t q = s_.find('"', pos_);
        if (q == std::string_view::npos) {
          // No closing quote: the rest of the text is the field.
          appendQuoted(out, s_.substr(pos_));
          pos_ = s_.size();
          return true;
        }
        appendQuoted(out, s_.substr(pos_, q - pos_));
        pos_ = q + 1;
        if (pos_ < s_.size() && s_[pos_] == '"') {
          out.push_back('"');
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          return false;
        }
        if (atLineEnd()) return true;
        out.push_back('"');  // a lone quote inside a quoted field is text
      }
    }
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ',') {
        out.assign(s_.substr(start, pos_ - start));
        ++pos_;
        return false;
      }
      if (c == '\n' || (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n')) break;
      ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    // The result is not needed: the loop stops only at a line end or the end of the text.
    atLineEnd();
    return true;
  }

  // Text inside quotes, with each CR LF read as LF.
  static void appendQuoted(std::string& out, std::string_view part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n') continue;
      out.push_back(part[i]);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool allBlank(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return TrimSpace(f).empty(); });
}

}  // namespace

Result<csvTable> readCSV(std::string_view bytes) {
  // The text: UTF-8 as it is (less a mark), anything else through Windows-1252 (which honours a
  // byte-order mark first). The decoded copy is overwritten once the cells are taken.
  std::string decoded;
  std::string_view text;
  if (ValidUTF8(bytes)) {
    text = bytes;
    // Otherwise the mark would be read as part of the first header cell.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  } else {
    decoded = textenc::Windows1252().Decode(bytes);
    text = decoded;
  }
  // Wipes decoded on every return. It must be declared after decoded, so that it is destroyed
  // first.
  struct Wiper {
    std::string& s;
    ~Wiper() { WipeString(s); }
  } wiper{decoded};

  csvTable table;
  csvRecords records(text);
  std::vector<std::string> fields;
  if (!records.next(fields)) return table;
  for (auto& f : fields) {
    std::string_view t = TrimSpace(f);
    table.labels.emplace_back(t);
    table.header.push_back(mapping::Lower(t));
    // t is a view into f, so the wipe has to come after both copies.
    WipeString(f);
  }
  while (records.next(fields)) {
    if (allBlank(fields)) {
      for (auto& f : fields) WipeString(f);
      continue;
    }
    // Blank rows are not counted. The table wipes its own rows on failure, but this one is not in
    // it yet and is wiped by hand.
    if (static_cast<std::int64_t>(table.rows.size()) >= kMaxItems) {
      for (auto& f : fields) WipeString(f);
      return Fail(ExportError(kErrTooManyItems));
    }
    table.rows.push_back(std::move(fields));
    fields = {};
  }
  return table;
}

}  // namespace elvarin::pmimport
