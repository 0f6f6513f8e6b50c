// The .xlsx path: the package guard (part count, decompression budget, protection scan), then
// the workbook and cell reader over SpreadsheetML parts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/internal/xmltok/quote.h"
#include "core/internal/xmltok/xmltok.h"
#include "core/sheet/legacy_text.h"
#include "core/sheet/reader.h"
#include "core/sheet/zip_package.h"

namespace elvarin::sheet {
namespace {

using xmltok::Event;
using xmltok::EventKind;

constexpr std::size_t kChunk = 65536;
// Limit on the text kept of one tag. It is tested after each append, so a capture can pass it by
// up to one chunk before it closes.
constexpr std::size_t kMaxCapture = 4096;

Error budgetError() { return SheetError(kErrLimit, "its contents expand to more than 300 MB"); }
Error unexpectedEnd() { return plain("unexpected end of XML"); }

// Lookups keyed by text from the file are ordered: a hash table with the standard library's
// fixed-seed string hash can be filled with keys that all share one value.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// The workbook's relationships: id (as written) -> target.
using Relationships = TextMap<std::string>;

// The measured sizes of the parts, by entry index, from the package scan.
using PartSizes = std::unordered_map<std::uint64_t, std::uint64_t>;

// One tag that scanTags looks for. It goes from not found, to found while its ">" is still to
// come, to closed. Only the first match in a part is taken.
struct Capture {
  explicit Capture(std::string n) : needle(std::move(n)) {}
  std::string needle;  // "<" + tag name
  bool found = false;
  bool closed = false;
  std::string text;
};

// Streams one part through a 64 KiB buffer, spending the budget, and captures the first tag
// of each wanted name.
// An entry that yields more than the directory says it holds is damaged; stopping there keeps
// a compression bomb that understates its sizes from running up to the budget.
Error oversizedEntry() { return SheetError(kErrDamaged, "compressed data: the entry is larger than the archive says"); }

// Reads the part to its end even with nothing to capture, because the caller needs the measured
// size. The budget is shared between calls and shrinks by every byte read; the return value is
// what this part alone gave.
Result<std::uint64_t> scanTags(ZipPackage::Stream& in, std::uint64_t declared, std::vector<Capture>& caps,
                               std::uint64_t& budget) {
  std::size_t longest = 0;
  for (const Capture& c : caps) longest = std::max(longest, c.needle.size());
  std::vector<std::uint8_t> chunk(kChunk);
  std::string window;  // the last bytes of the previous chunk, then the new chunk
  std::uint64_t total = 0;
  for (;;) {
    auto got = in.Read(chunk.data(), kChunk);
    if (!got) return Fail(SheetError(kErrDamaged, "compressed data: " + got.error().message()));
    std::size_t n = *got;
    if (n == 0) break;
    // Tested before the subtraction, since the unsigned budget would wrap around to a huge value.
    if (n > budget) {
      SecureZero(chunk.data(), chunk.size());
      WipeString(window);
      return Fail(budgetError());
    }
    budget -= n;
    total += n;
    if (total > declared) {
      SecureZero(chunk.data(), chunk.size());
      WipeString(window);
      return Fail(oversizedEntry());
    }
    std::string_view fresh(reinterpret_cast<const char*>(chunk.data()), n);
    // Captures still waiting for their ">" take this chunk's bytes up to its first ">".
    for (Capture& c : caps) {
      if (!c.found || c.closed) continue;
      std::size_t gt = fresh.find('>');
      c.text.append(fresh.substr(0, gt == std::string_view::npos ? n : gt + 1));
      if (gt != std::string_view::npos || c.text.size() >= kMaxCapture) c.closed = true;
    }
    std::size_t carry = window.size();
    window.append(fresh);
    for (Capture& c : caps) {
      if (c.found) continue;
      // Skip the starts whose whole match would lie in the carried bytes, which the last round
      // searched. With 18 bytes carried and a needle of 12, the search begins at 7, the first
      // start that reaches into the new chunk.
      std::size_t from = carry >= c.needle.size() ? carry - c.needle.size() + 1 : 0;
      std::size_t at = window.find(c.needle, from);
      if (at == std::string::npos) continue;
      c.found = true;
      std::string_view rest = std::string_view(window).substr(at, kMaxCapture);
      std::size_t gt = rest.find('>');
      c.text.assign(rest.substr(0, gt == std::string_view::npos ? rest.size() : gt + 1));
      c.closed = gt != std::string_view::npos || c.text.size() >= kMaxCapture;
    }
    // Keep only as many bytes as a match could need from this chunk.
    std::size_t keep = longest > 0 ? longest - 1 : 0;
    if (window.size() > keep) {
      SecureZero(window.data(), window.size() - keep);
      window.erase(0, window.size() - keep);
    }
  }
  SecureZero(chunk.data(), chunk.size());
  WipeString(window);
  return total;
}

struct Attr {
  std::string key;
  std::string value;
};

// Turns a captured start tag into a complete document of one empty element, so the XML reader can
// split its attributes: <a b="1"> becomes <a b="1"/>. Text that doesn't read as such an element
// gives no attributes.
std::vector<Attr> tagAttrs(std::string text) {
  while (!text.empty() && text.back() == '>') text.pop_back();
  while (!text.empty() && text.back() == '/') text.pop_back();
  text += "/>";
  std::vector<Attr> out;
  xmltok::Reader r(text, false, true);
  auto ev = r.Next();
  if (!ev || ev->kind != EventKind::kEmptyElement) return out;
  auto it = ev->Attrs();
  std::string_view n, v;
  while (it.NextOK(n, v)) {
    // A value that can't be unescaped is kept as empty, which hasPassword and isTrue both take as
    // not set. Keys lose their namespace prefix.
    auto value = xmltok::Unescape(v);
    out.push_back({utf8Lossy(xmltok::LocalName(n)), value ? std::move(*value) : std::string()});
  }
  return out;
}

// Matches part of the name, with case: workbookPassword and workbookHashValue both count. An
// attribute with an empty value doesn't.
bool hasPassword(const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    if (a.value.empty()) continue;
    if (a.key.find("Password") != std::string::npos || a.key.find("HashValue") != std::string::npos ||
        a.key == "password") {
      return true;
    }
  }
  return false;
}

// Accepts "1" and "true" in any ASCII case, nothing else.
bool isTrue(std::string_view v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "true"[i]) return false;
  }
  return true;
}

bool anyTrue(const std::vector<Attr>& attrs, std::initializer_list<std::string_view> names) {
  for (const Attr& a : attrs) {
    for (std::string_view n : names) {
      if (a.key == n && isTrue(a.value)) return true;
    }
  }
  return false;
}

struct Prescan {
  Protection protection;
  PartSizes sizes;
};

// Decompresses each part once, under one common budget, before any cell is read. It gathers two
// results: the protection flags, from tags found in the raw text, and the true size of each part,
// which XlsxBook later uses to reserve memory.
Result<Prescan> prescan(ByteView bytes) {
  auto zip = ZipPackage::Open(bytes);
  // These two failures are about size, so they are reported as a limit; the other open errors
  // count as damage.
  if (!zip && (Is(zip.error(), ErrTooManyEntries) || Is(zip.error(), ErrDirectoryTooLarge))) {
    return Fail(SheetError(kErrLimit, zip.error().message()));
  }
  if (!zip) return Fail(SheetError(kErrDamaged, "zip: " + zip.error().message()));
  std::vector<ZipPackage::Part> parts = zip->PartList();
  if (parts.size() > kMaxParts) return Fail(SheetError(kErrLimit, "too many internal parts"));
  // A package whose directory already names more than the budget cannot pass the scan;
  // refuse it before decompressing anything.
  std::uint64_t declared = 0;
  for (const auto& p : parts) {
    // Each term is capped at one byte over the budget and the loop stops once the sum passes it,
    // so made-up sizes near 2^64 can't overflow the sum.
    declared += std::min<std::uint64_t>(p.declared_size, kMaxExpandedBytes + 1);
    if (declared > kMaxExpandedBytes) return Fail(budgetError());
  }
  Prescan out;
  std::uint64_t budget = kMaxExpandedBytes;
  for (const auto& p : parts) {
    auto in = zip->OpenEntry(p.index);
    if (!in) return Fail(SheetError(kErrDamaged, "zip: " + in.error().message()));
    std::vector<Capture> caps;
    bool workbook = p.name == "xl/workbook.xml";
    bool worksheet = p.name.starts_with("xl/worksheets/") && p.name.ends_with(".xml");
    if (workbook) {
      caps.emplace_back("<workbookProtection");
      caps.emplace_back("<fileSharing");
    } else if (worksheet) {
      caps.emplace_back("<sheetProtection");
    }
    ELV_ASSIGN(std::uint64_t size, scanTags(*in, p.declared_size, caps, budget));
    out.sizes[p.index] = size;
    if (workbook) {
      if (caps[0].found) {
        auto a = tagAttrs(caps[0].text);
        // The element alone isn't protection: it needs a password or a lock that is switched on.
        // The index into caps follows the order of the emplace_back calls above.
        out.protection.workbook_structure = hasPassword(a) || anyTrue(a, {"lockStructure", "lockWindows", "lockRevision"});
      }
      if (caps[1].found) {
        auto a = tagAttrs(caps[1].text);
        out.protection.modify_password = hasPassword(a) || anyTrue(a, {"readOnlyRecommended"});
      }
    } else if (worksheet && caps[0].found) {
      // Counts worksheet parts, not sheet names; two names that lead to one part add one.
      if (anyTrue(tagAttrs(caps[0].text), {"sheet"})) ++out.protection.protected_sheet_parts;
    }
  }
  return out;
}

// ---- The workbook and cell reader ------------------------------------------------------

bool isCellError(std::string_view t) {
  static constexpr std::string_view errs[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"};
  return std::find(std::begin(errs), std::end(errs), t) != std::end(errs);
}

// Takes an optional sign, then inf, infinity or nan in any case, or digits with an optional point
// and exponent. "5." and ".5" pass; "", ".", "1e" and " 1" give none, which lets readV fall back
// to text for some cell types.
std::optional<double> parseCellFloat(std::string_view t) {
  bool neg = false;
  std::string_view rest = t;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  auto lower = [](std::string_view s) {
    std::string l(s);
    for (char& c : l) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return l;
  };
  // "infinity" has eight letters, so longer texts can't be one of these words and aren't copied.
  std::string l = rest.size() <= 8 ? lower(rest) : std::string();
  if (l == "inf" || l == "infinity") return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (l == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0, int_digits = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits, ++int_digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::size_t mantissa_end = i;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero: the decimal exponent of the first non-zero
    // digit tells which.
    std::int64_t digit_exp = 0;
    bool nonzero = false;
    // from_chars leaves v untouched when out of range, so the direction is worked out from the
    // digits. For "0.5e-400" the 5 is at k = 2 with one integer digit, giving digit_exp -1; with e
    // = -400 the sum is negative, so zero. For "5e400" it is 0 + 400, so infinity.
    for (std::size_t k = 0; k < mantissa_end && !nonzero; ++k) {
      if (rest[k] >= '1' && rest[k] <= '9') {
        nonzero = true;
        digit_exp = k < int_digits ? static_cast<std::int64_t>(int_digits - 1 - k)
                                   : -static_cast<std::int64_t>(k - int_digits);  // k counts the "."
      }
    }
    std::int64_t e = 0;
    if (mantissa_end < rest.size()) {
      std::size_t k = mantissa_end + 1;
      bool eneg = false;
      if (rest[k] == '+' || rest[k] == '-') eneg = rest[k++] == '-';
      // The cap keeps e * 10 inside 64 bits however many exponent digits the file has.
      for (; k < rest.size(); ++k) e = std::min<std::int64_t>(e * 10 + (rest[k] - '0'), 1'000'000'000);
      if (eneg) e = -e;
    }
    v = nonzero && digit_exp + e >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) {
    return std::nullopt;
  }
  // The sign was cut off at the start because from_chars takes no "+", so it is put back here;
  // "-0" gives negative zero.
  return neg ? -v : v;
}

std::optional<std::uint64_t> parseCellUsize(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. With v = 1844674407370955161, d = 5 just fits the largest 64-bit
    // value and d = 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Row and column count from 0. When has_col is false, col holds no usable value.
struct CellRef {
  std::uint32_t row = 0, col = 0;
  bool has_col = false;
};

// Reads a reference from right to left, digits first and then letters as a base-26 number with A =
// 1. "BC12" gives row 12 and column 3 + 2 * 26 = 55, returned as 11 and 54. A bare row such as "7"
// is accepted, for row elements.
Result<CellRef> cellRef(std::string_view t) {
  std::size_t i = t.size();
  std::uint32_t row = 0, mult = 1;
  while (i > 0 && t[i - 1] >= '0' && t[i - 1] <= '9') {
    row += static_cast<std::uint32_t>(t[i - 1] - '0') * mult;
    mult *= 10;
    --i;
  }
  std::uint32_t col = 0;
  mult = 1;
  bool letters = false;
  while (i > 0) {
    char c = t[i - 1];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      // The first letter ends the row number, so a row that is missing or 0, as in "A0", is
      // refused here.
      if (row == 0) return Fail(plain("cell reference without a row"));
      std::uint32_t v = static_cast<std::uint32_t>((c | 0x20) - 'a' + 1);
      col += v * mult;
      mult *= 26;
      letters = true;
    } else if (c >= '0' && c <= '9') {
      // A digit left of a letter, as in "1A2"; the digits at the end were already taken.
      return Fail(plain("numeric character in column"));
    } else {
      return Fail(plain("unexpected character " + xmltok::QuoteRune(static_cast<unsigned char>(c)) + " in cell reference"));
    }
    --i;
  }
  if (row == 0) return Fail(plain("cell reference without a row"));
  // Without letters, col - 1 wraps to the largest 32-bit value, so callers must look at has_col or
  // ignore the column.
  return CellRef{row - 1, col - 1, letters};
}

// The form for cells and dimension corners, which need both a column and a row.
Result<CellRef> rowCol(std::string_view t) {
  ELV_ASSIGN(CellRef r, cellRef(t));
  if (!r.has_col) return Fail(plain("cell reference without a column"));
  return r;
}

// Checks the form only and returns no range. "A1" and "A1:C9" pass. Each piece is checked before
// the count, so a bad piece in a longer list reports its own error.
Status checkDimension(std::string_view t) {
  std::size_t pieces = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = t.find(':', start);
    std::string_view piece = t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    ELV_TRY(rowCol(piece));
    ++pieces;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces > 2) return Fail(plain("dimension with " + std::to_string(pieces) + " parts"));
  return Ok();
}

// Changes ASCII letters only and leaves other bytes alone, so the result doesn't depend on the
// locale.
std::string asciiLower(std::string_view s) {
  std::string l(s);
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return l;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of an escape "_xHHHH_" at s[i], or -1.
int xEscapeAt(std::string_view s, std::size_t i) {
  // The length test comes first and also covers i at the end of the text, where decodeXstring
  // looks for a second surrogate.
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Texts of SpreadsheetML (ECMA-376 ST_Xstring) write a character that XML cannot carry as
// "_x" + its UTF-16 code unit in four hexadecimal digits + "_" (Excel and the Python writers
// write a carriage return as _x000D_), and an underscore that would begin such an escape as
// "_x005F_". Decoded in one pass from the left; a character beyond the BMP is two escapes in
// a row, and a surrogate that is not part of a pair becomes U+FFFD. The text may be a secret:
// the undecoded form is wiped.
void decodeXstring(std::string& s) {
  // Without "_x" there can be no escape, so ordinary text returns with no copy made.
  std::size_t i = s.find("_x");
  if (i == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, i);
  while (i < s.size()) {
    int unit = s[i] == '_' ? xEscapeAt(s, i) : -1;
    if (unit < 0) {
      out.push_back(s[i++]);
      continue;
    }
    // Step over the whole escape, so its closing "_" can't open another. "_x005F_x000D_" gives "_"
    // and then the plain characters "x000D_", which is the literal text "_x000D_".
    i += 7;
    char32_t c = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = xEscapeAt(s, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For _xD83D__xDE00_ this is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // The escape that follows, if any, isn't consumed; the next turn of the loop decodes it by
        // itself.
        c = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUTF8(out, c);
  }
  WipeString(s);
  s = std::move(out);
}

// Events up to the first end tag of that full name; texts unescaped into buf.
Status readTextUntil(xmltok::Reader& r, std::string_view name, std::string* buf) {
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    switch (ev.kind) {
      case EventKind::kEnd:
        return Fail(unexpectedEnd());
      case EventKind::kEndTag:
        if (ev.data == name) return Ok();
        break;
      case EventKind::kText: {
        ELV_ASSIGN(std::string t, xmltok::Unescape(ev.data));
        if (buf != nullptr) buf->append(t);
        WipeString(t);
        break;
      }
      default:
        break;
    }
  }
}

struct StringItem {
  std::string text;
  bool has_text = false;
};

// A shared-string item or an inline string.
Result<StringItem> readString(xmltok::Reader& r, std::string_view item) {
  bool rich = false, phonetic = false;
  std::string buf;
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    switch (ev.kind) {
      case EventKind::kEnd:
        return Fail(unexpectedEnd());
      case EventKind::kStart: {
        std::string_view local = ev.LocalName();
        if (local == "r") {
          rich = true;
        } else if (local == "rPh") {
          phonetic = true;
        } else if (local == "t" && !phonetic) {
          std::string full(ev.Name());
          std::string text;
          ELV_TRY(readTextUntil(r, full, &text));
          decodeXstring(text);
          if (rich) {
            buf.append(text);
            WipeString(text);
          } else {
            // Skip whatever else the item holds, so the caller goes on with the next item.
            ELV_TRY(r.ReadToEnd(item));
            return StringItem{std::move(text), true};
          }
        }
        break;
      }
      case EventKind::kEndTag:
        if (ev.data == item) {
          if (rich) return StringItem{std::move(buf), true};
          // No text was found. For a cell this means no value, while the shared table still stores
          // an empty string.
          return StringItem{};
        }
        if (ev.LocalName() == "rPh") phonetic = false;
        break;
      default:
        break;
    }
  }
}

// A cell's "t" attribute, read at most once however many value elements the cell holds (its
// error, too, only when a value element asks for it).
class CellType {
 public:
  explicit CellType(const Event& cell) : cell_(cell) {}
  const Result<std::optional<std::string_view>>& get() {
    if (!got_) got_ = cell_.Get("t");
    return *got_;
  }

 private:
  // Borrowed: the event must outlive this object, as d does in readCells.
  const Event& cell_;
  std::optional<Result<std::optional<std::string_view>>> got_;
};

// An open package. Open() reads the shared strings, styles, relationships and sheet list;
// worksheetCells() then reads one sheet part at a time on demand. All of these reads go through
// part() and spend the same budget_.
class XlsxBook : public SheetSource {
 public:
  static Result<std::unique_ptr<XlsxBook>> Open(ByteView bytes, const PartSizes* sizes);
  std::vector<std::string> sheetNames() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.name);
    return names;
  }
  Result<CellsPtr> worksheetCells(std::string_view name) override;

 private:
  struct SheetEntry {
    std::string name, path;
  };
  XlsxBook(ZipPackage zip) : zip_(std::move(zip)) {}
  // The part's bytes, or none when the package has no such part.
  Result<std::optional<SecretBytes>> part(std::string_view name);
  std::optional<std::size_t> findPart(std::string_view name) const;
  // The first sheet of that name, or none.
  const SheetEntry* sheetNamed(std::string_view name) const;
  Status readSharedStrings();
  Status readStyles();
  Result<Relationships> readRelationships();
  Status readWorkbook(const Relationships& rels);
  Result<CellsPtr> readCells(xmltok::Reader& r);
  // How often "<c" occurs in the part being read; worksheetCells sets it just before readCells
  // uses it.
  std::size_t cellBound_ = 0;
  Result<Value> readValue(xmltok::Reader& r, const Event& child, CellType& type, CellList& list);
  Result<Value> readV(std::string text, CellType& type, CellList& list);

  ZipPackage zip_;
  std::vector<ZipPackage::Part> parts_;
  // Part name in lower case to its index in parts_. The first of several equal names stays.
  TextMap<std::size_t> by_lower_name_;
  // Borrowed from the caller, who must keep it alive while parts are read. When null, nothing is
  // reserved.
  const PartSizes* sizes_ = nullptr;
  // Separate from the budget of the package scan, so each of the two passes may spend the full
  // amount.
  std::uint64_t budget_ = kMaxExpandedBytes;
  StringTable strings_;
  std::vector<SheetEntry> sheets_;
  TextMap<std::size_t> first_sheet_;  // name -> its first entry in sheets_
  // Sheet parts that more than one sheet name leads to are read once and kept here.
  std::unordered_map<std::size_t, int> refs_;
  // Failures are kept too, so each name that leads to a bad part gets the same error.
  std::unordered_map<std::size_t, Result<CellsPtr>> cache_;
};

// The pointer leads into sheets_, which no longer grows once readWorkbook is done.
const XlsxBook::SheetEntry* XlsxBook::sheetNamed(std::string_view name) const {
  auto it = first_sheet_.find(name);
  return it == first_sheet_.end() ? nullptr : &sheets_[it->second];
}

std::optional<std::size_t> XlsxBook::findPart(std::string_view name) const {
  auto it = by_lower_name_.find(asciiLower(name));
  if (it == by_lower_name_.end()) return std::nullopt;
  return it->second;
}

// A missing part isn't an error here: each caller decides whether it can go on without it.
Result<std::optional<SecretBytes>> XlsxBook::part(std::string_view name) {
  auto idx = findPart(name);
  if (!idx) return std::optional<SecretBytes>{};
  const ZipPackage::Part& p = parts_[*idx];
  ELV_ASSIGN(auto in, zip_.OpenEntry(p.index));
  SecretBytes out;
  if (sizes_ != nullptr) {
    // The package scan measured every part; reserve what is really there.
    auto it = sizes_->find(p.index);
    // Only a hint for memory; the loop below still checks every chunk against the budget and the
    // declared size.
    if (it != sizes_->end() && it->second <= budget_) out.Reserve(static_cast<std::size_t>(it->second));
  }
  SecretBytes chunk(kChunk);
  for (;;) {
    auto got = in.Read(chunk.data(), kChunk);
    if (!got) return Fail(plain("compressed data: " + got.error().message()));
    if (*got == 0) break;
    if (*got > budget_) return Fail(budgetError());
    budget_ -= *got;
    if (out.size() + *got > p.declared_size) return Fail(oversizedEntry());
    out.Append(chunk.span().first(*got));
  }
  return std::optional<SecretBytes>{std::move(out)};
}

// The order matters: readWorkbook resolves sheet ids through the relationships, and cells refer to
// shared strings by index, so both must be there first.
Result<std::unique_ptr<XlsxBook>> XlsxBook::Open(ByteView bytes, const PartSizes* sizes) {
  ELV_ASSIGN(ZipPackage zip, ZipPackage::Open(bytes));
  std::unique_ptr<XlsxBook> book(new XlsxBook(std::move(zip)));
  book->sizes_ = sizes;
  book->parts_ = book->zip_.PartList();
  for (std::size_t i = 0; i < book->parts_.size(); ++i) book->by_lower_name_.emplace(asciiLower(book->parts_[i].name), i);
  ELV_TRY(book->readSharedStrings());
  ELV_TRY(book->readStyles());
  ELV_ASSIGN(auto rels, book->readRelationships());
  ELV_TRY(book->readWorkbook(rels));
  // Count how many names lead to each sheet part (a repeated name reads its first entry).
  for (const auto& s : book->sheets_) {
    // A target with no part behind it isn't counted; worksheetCells reports it when the sheet is
    // asked for.
    if (auto idx = book->findPart(book->sheetNamed(s.name)->path)) ++book->refs_[*idx];
  }
  return book;
}

Status XlsxBook::readSharedStrings() {
  ELV_ASSIGN(auto data, part("xl/sharedStrings.xml"));
  // A workbook may have no shared strings. The table then stays empty and a cell that refers to it
  // fails as out of range.
  if (!data) return Ok();
  xmltok::Reader r(data->view(), true, false);
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    if (ev.kind == EventKind::kEnd) return Fail(unexpectedEnd());
    if (ev.kind == EventKind::kStart && ev.LocalName() == "si") {
      std::string name(ev.Name());
      ELV_ASSIGN(StringItem item, readString(r, name));
      // Empty items are added as well, because a cell's index is the item's position in the part.
      strings_.Add(item.text);
      WipeString(item.text);
    } else if (ev.kind == EventKind::kEndTag && ev.LocalName() == "sst") {
      return Ok();
    }
  }
}

// Keeps nothing. The part is walked so that broken XML or a format code that isn't valid UTF-8
// makes the file fail to open.
Status XlsxBook::readStyles() {
  ELV_ASSIGN(auto data, part("xl/styles.xml"));
  if (!data) return Ok();
  xmltok::Reader r(data->view(), true, false);
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    if (ev.kind == EventKind::kEnd) return Fail(unexpectedEnd());
    if (ev.kind == EventKind::kStart && (ev.LocalName() == "numFmts" || ev.LocalName() == "cellXfs")) {
      bool fmts = ev.LocalName() == "numFmts";
      std::string until(ev.LocalName());
      for (;;) {
        ELV_ASSIGN(Event in, r.Next());
        if (in.kind == EventKind::kEnd) return Fail(unexpectedEnd());
        if (in.kind == EventKind::kEndTag && in.LocalName() == until) break;
        if (fmts && in.kind == EventKind::kStart && in.LocalName() == "numFmt") {
          auto it = in.Attrs();
          std::string_view n, v;
          for (;;) {
            ELV_ASSIGN(bool more, it.Next(n, v));
            if (!more) break;
            if (n == "formatCode" && !xmltok::ValidUTF8(v)) return Fail(plain("invalid UTF-8"));
          }
        }
      }
    } else if (ev.kind == EventKind::kEndTag && ev.LocalName() == "styleSheet") {
      return Ok();
    }
  }
}

Result<Relationships> XlsxBook::readRelationships() {
  ELV_ASSIGN(auto data, part("xl/_rels/workbook.xml.rels"));
  // Unlike the shared strings and styles, this part is required.
  if (!data) return Fail(plain("missing xl/_rels/workbook.xml.rels"));
  Relationships rels;
  xmltok::Reader r(data->view(), true, false);
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    if (ev.kind == EventKind::kEnd) return Fail(unexpectedEnd());
    if (ev.kind == EventKind::kStart && ev.LocalName() == "Relationship") {
      std::string id, target;
      auto it = ev.Attrs();
      std::string_view n, v;
      for (;;) {
        ELV_ASSIGN(bool more, it.Next(n, v));
        if (!more) break;
        if (n == "Id") {
          // Kept as written, not unescaped. readWorkbook looks up r:id in the same raw form, so
          // the two must change together.
          id.assign(v);
        } else if (n == "Target") {
          ELV_ASSIGN(target, xmltok::Decode(v));
        }
      }
      // With a repeated Id the last target stays.
      rels[id] = std::move(target);
    } else if (ev.kind == EventKind::kEndTag && ev.LocalName() == "Relationships") {
      return rels;
    }
  }
}

Status XlsxBook::readWorkbook(const Relationships& rels) {
  ELV_ASSIGN(auto data, part("xl/workbook.xml"));
  // Without this part the book opens with no sheets.
  if (!data) return Ok();
  xmltok::Reader r(data->view(), true, false);
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    if (ev.kind == EventKind::kEnd) return Fail(unexpectedEnd());
    if (ev.kind == EventKind::kEndTag && ev.LocalName() == "workbook") return Ok();
    if (ev.kind != EventKind::kStart) continue;
    if (ev.LocalName() == "sheet") {
      SheetEntry s;
      auto it = ev.Attrs();
      std::string_view n, v;
      for (;;) {
        ELV_ASSIGN(bool more, it.Next(n, v));
        if (!more) break;
        if (n == "name") {
          ELV_ASSIGN(s.name, xmltok::Unescape(v));
        } else if (n == "state") {
          ELV_ASSIGN(std::string state, xmltok::Unescape(v));
          // The state is checked and then dropped, so hidden sheets are listed like visible ones.
          if (state != "visible" && state != "hidden" && state != "veryHidden") {
            return Fail(plain("unrecognized sheet state " + quoteText(state)));
          }
        } else if (n == "r:id" || n == "relationships:id") {
          auto found = rels.find(std::string(v));
          if (found == rels.end()) return Fail(plain("relationship not found"));
          const std::string& target = found->second;
          // Targets may be written from the package root or relative to xl/.
          // "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" both become
          // "xl/worksheets/sheet1.xml".
          if (target.starts_with("/xl/")) {
            s.path = target.substr(1);
          } else if (target.starts_with("xl/")) {
            s.path = target;
          } else {
            s.path = "xl/" + target;
          }
        }
      }
      std::size_t slash = s.path.find('/');
      std::string_view second;
      bool two = slash != std::string::npos;
      if (two) {
        std::string_view rest = std::string_view(s.path).substr(slash + 1);
        second = rest.substr(0, rest.find('/'));
      }
      // The folder after the first slash stands for the sheet type. A sheet element without a
      // relationship id has an empty path and fails here too.
      if (!two || (second != "worksheets" && second != "chartsheets" && second != "dialogsheets")) {
        return Fail(plain("unrecognized sheet type " + quoteText(s.path)));
      }
      // Done before the push and the move: sheets_.size() is then the index this entry will get,
      // and s.name is still intact. emplace leaves an earlier entry of that name in place.
      first_sheet_.emplace(s.name, sheets_.size());
      sheets_.push_back(std::move(s));
    } else if (ev.Name() == "workbookPr") {
      auto it = ev.Attrs(false);
      std::string_view n, v;
      for (;;) {
        ELV_ASSIGN(bool more, it.Next(n, v));
        if (!more) break;
        if (n == "date1904") {
          // The result is discarded; only a value that can't be unescaped matters.
          ELV_TRY(xmltok::Unescape(v));
          break;
        }
      }
    } else if (ev.LocalName() == "definedName") {
      auto it = ev.Attrs();
      std::string_view n, v;
      bool named = false;
      while (it.NextOK(n, v)) {
        if (n == "name") {
          named = true;
          break;
        }
      }
      // The loop stopped at the name, so v still holds its value. Name and formula are checked for
      // bad escapes and not kept.
      if (named) {
        ELV_TRY(xmltok::Unescape(v));
        std::string full(ev.Name());
        ELV_TRY(readTextUntil(r, full, nullptr));
      }
    }
  }
}

Result<CellsPtr> XlsxBook::worksheetCells(std::string_view name) {
  const SheetEntry* entry = sheetNamed(name);
  if (entry == nullptr) return Fail(plain("worksheet not found"));
  auto idx = findPart(entry->path);
  if (!idx) return Fail(plain("worksheet not found"));
  // The cache goes by part, not by name, so two names for one part share the same list.
  if (auto hit = cache_.find(*idx); hit != cache_.end()) return hit->second;
  auto read = [&]() -> Result<CellsPtr> {
    ELV_ASSIGN(auto data, part(entry->path));
    if (!data) return Fail(plain("worksheet not found"));
    std::string_view xml = data->view();
    cellBound_ = 0;
    // This also counts tags such as <cols> and <col>, so it can be too high. That is fine, as it
    // only sizes a reservation.
    for (std::size_t at = xml.find("<c"); at != std::string_view::npos; at = xml.find("<c", at + 2)) ++cellBound_;
    xmltok::Reader r(xml, true, false);
    auto cells = readCells(r);
    // The exact message is the signal: readCells uses it for a well-ended document without
    // sheetData, such as a chart sheet. That sheet is then empty rather than an error, so both
    // texts must stay the same.
    if (!cells && cells.error().message() == "not a worksheet") return CellsPtr(std::make_shared<CellList>());
    // No real worksheet nests that deep: the file is damaged, not just this sheet.
    if (!cells && Is(cells.error(), xmltok::ErrTooDeep)) return Fail(FatalError(cells.error()));
    return cells;
  };
  Result<CellsPtr> result = read();
  // Only a part with several names is worth keeping; for the others the list would just hold
  // memory.
  if (refs_[*idx] > 1) cache_.emplace(*idx, result);
  return result;
}

// Returns at the end of sheetData and reads nothing after it. Reaching the end of the document
// earlier has two meanings: with an ordinary element seen it is some other kind of part, without
// one it is an empty or cut document.
Result<CellsPtr> XlsxBook::readCells(xmltok::Reader& r) {
  bool seen = false;
  for (;;) {
    ELV_ASSIGN(Event ev, r.Next());
    if (ev.kind == EventKind::kEnd) return Fail(plain(seen ? "not a worksheet" : "unexpected end of XML"));
    if (ev.kind != EventKind::kStart) continue;
    std::string_view local = ev.LocalName();
    if (local == "dimension") {
      auto it = ev.Attrs();
      std::string_view n, v;
      bool found = false;
      for (;;) {
        ELV_ASSIGN(bool more, it.Next(n, v));
        if (!more) break;
        if (n == "ref") {
          found = true;
          break;
        }
      }
      if (!found) return Fail(plain("dimension without a ref"));
      // The range is checked but not used: the cells' own positions decide the size.
      ELV_TRY(checkDimension(v));
    } else if (local == "sheetData") {
      auto list = std::make_shared<CellList>();
      // Every cell element begins with "<c": their count in the part's bytes bounds the list.
      list->cells.reserve(std::min<std::uint64_t>(cellBound_, kMaxSheetCells + 1));
      // Position for elements that carry no "r", counted from 0. A row numbered 5 sets row to 4,
      // and its end tag moves to 5, so an unnumbered row after it is the sixth.
      std::uint32_t row = 0, col = 0;
      for (;;) {
        ELV_ASSIGN(Event d, r.Next());
        if (d.kind == EventKind::kEnd) return Fail(unexpectedEnd());
        if (d.kind == EventKind::kEndTag) {
          std::string_view l = d.LocalName();
          if (l == "row") {
            ++row;
            col = 0;
          } else if (l == "sheetData") {
            return CellsPtr(std::move(list));
          }
          continue;
        }
        if (d.kind != EventKind::kStart) continue;
        std::string_view l = d.LocalName();
        if (l == "row") {
          ELV_ASSIGN(auto ref, d.Get("r"));
          if (ref) {
            ELV_ASSIGN(CellRef cr, cellRef(*ref));
            row = cr.row;
          }
        } else if (l == "c") {
          ELV_ASSIGN(auto ref, d.Get("r"));
          std::uint32_t crow = row, ccol = col;
          if (ref) {
            ELV_ASSIGN(CellRef cr, rowCol(*ref));
            crow = cr.row;
            ccol = cr.col;
            // Later cells without a reference go on from here: after C1 the next one lands in
            // column D. The row is not carried over, so the reference's row applies to this cell
            // only.
            col = cr.col;
          }
          Value v;
          CellType type(d);
          for (;;) {
            ELV_ASSIGN(Event c, r.Next());
            if (c.kind == EventKind::kEnd) return Fail(unexpectedEnd());
            if (c.kind == EventKind::kEndTag && c.LocalName() == "c") break;
            if (c.kind == EventKind::kStart) {
              // Each child replaces v, so the last one counts. A formula cell has <f> and then
              // <v>, which leaves the cached result.
              ELV_ASSIGN(v, readValue(r, c, type, *list));
            }
          }
          // Empty cells aren't stored and don't count towards the limit, but the column still
          // moves on.
          if (v.kind != ValueKind::kEmpty) {
            if (list->cells.size() >= kMaxSheetCells) return Fail(TooManyCellsError());
            list->cells.push_back({crow, ccol, v});
          }
          ++col;
        }
      }
    } else if (!seen) {
      // Only the first such element, normally the root, has its name checked.
      if (!xmltok::ValidUTF8(local)) return Fail(plain("invalid UTF-8"));
      seen = true;
    }
  }
}

// Consumes the child up to its end tag, so readCells goes on with the next sibling. The full name
// is needed because the end tag carries the same prefix.
Result<Value> XlsxBook::readValue(xmltok::Reader& r, const Event& child, CellType& type, CellList& list) {
  std::string_view local = child.LocalName();
  std::string full(child.Name());
  if (local == "f") {
    // The formula itself is skipped; its stored result comes from the <v> element.
    ELV_TRY(r.ReadToEnd(full));
    return Value();
  }
  if (local == "v") {
    std::string text;
    ELV_TRY(readTextUntil(r, full, &text));
    return readV(std::move(text), type, list);
  }
  if (local == "is") {
    ELV_ASSIGN(StringItem item, readString(r, full));
    if (!item.has_text) return Value();
    return Value::Text(list.Keep(std::move(item.text)));
  }
  return Fail(plain("unexpected element in cell (expected v, f, or is)"));
}

// Turns the text of <v> into a value by the cell's type. Inline strings use <is> instead and don't
// come through here, so their type isn't looked at.
Result<Value> XlsxBook::readV(std::string text, CellType& type, CellList& list) {
  const auto& got = type.get();
  if (!got) return Fail(got.error());
  const std::optional<std::string_view> t = *got;
  if (!t || *t == "str") {
    // With no type or "str", text that reads as a number becomes one, so a formula result "12"
    // gives the number 12. Anything else, an empty text included, stays text.
    if (auto f = parseCellFloat(text)) return Value::Float(*f);
    decodeXstring(text);
    return Value::Text(list.Keep(std::move(text)));
  }
  std::string_view kind = *t;
  if (kind == "n") {
    // An empty <v> in a cell marked as a number means no value, so no cell is stored.
    if (text.empty()) return Value();
    if (auto f = parseCellFloat(text)) return Value::Float(*f);
    return Fail(plain("invalid number " + quoteText(text)));
  }
  if (kind == "b") return Value::Bool(text != "0");
  // Dates of this type are kept as the text in the file.
  if (kind == "d") {
    decodeXstring(text);
    return Value::Text(list.Keep(std::move(text)));
  }
  if (kind == "e") {
    // The seven known codes all become the same error value; which one it was isn't kept.
    if (isCellError(text)) return Value::ErrorValue();
    return Fail(plain("unknown cell error " + quoteText(text)));
  }
  if (kind == "s") {
    auto idx = parseCellUsize(text);
    if (!idx) return Fail(plain("invalid shared string index " + quoteText(text)));
    if (*idx >= strings_.size()) {
      // Fatal, unlike an index that isn't a number: the table serves the whole workbook, so the
      // fault isn't confined to this sheet.
      return Fail(FatalError(plain("shared string index " + std::to_string(*idx) + " out of range")));
    }
    return Value::Text(strings_[*idx]);
  }
  return Fail(plain("unsupported cell type " + quoteText(kind)));
}

}  // namespace

// The scan must come first: it enforces the limits and finds the protection flags before the
// reader holds any content. The reader then decompresses the parts it needs a second time.
Result<Workbook> parsePlainXlsx(ByteView bytes, bool was_encrypted) {
  ELV_ASSIGN(Prescan scan, prescan(bytes));
  // The book keeps a pointer to scan.sizes, so scan has to live until the sheets are collected.
  auto book = XlsxBook::Open(bytes, &scan.sizes);
  if (!book) {
    // An error that already has a number, such as the budget limit, passes unchanged. The rest
    // come from reading the XML or the package and are reported as damage.
    if (ErrorNumberOf(book.error()) >= 0) return Fail(book.error());
    return Fail(SheetError(kErrDamaged, book.error().message()));
  }
  ELV_ASSIGN(auto sheets, collectSheets(**book));
  Workbook wb;
  wb.sheets = std::move(sheets);
  wb.protection = scan.protection;
  wb.was_encrypted = was_encrypted;
  return wb;
}

}  // namespace elvarin::sheet
