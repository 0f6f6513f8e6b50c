// The .xls reader: BIFF8 records (and the older BIFF5 layout as far as it shares their shape)
// in the "Workbook" or "Book" stream of a compound file.
#include <cstdio>
#include "core/base/utf8.h"
#include <cstring>
#include <map>
#include <optional>

#include "core/internal/cfb/cfb.h"
#include "core/sheet/legacy_text.h"
#include "core/sheet/reader.h"

namespace elvarin::sheet {
namespace {

// Record types, as they stand in the first two bytes of a record. The ones about protection, from
// kProtect on, are looked at by prescanXls only; a type that a switch does not name is passed
// over.
constexpr std::uint16_t kBOF = 0x0809, kEOF = 0x000A, kContinue = 0x003C, kFilePass = 0x002F,
                        kCodePage = 0x0042, kBoundSheet = 0x0085, kSST = 0x00FC, kXF = 0x00E0,
                        kFormat = 0x041E, kDateMode = 0x0022, kExternSheet = 0x0017, kName = 0x0018,
                        kLabelSST = 0x00FD, kLabel = 0x0204, kNumber = 0x0203, kRK = 0x027E,
                        kMulRK = 0x00BD, kBoolErr = 0x0205, kFormula = 0x0006, kString = 0x0207,
                        kDimensions = 0x0200, kMergedCells = 0x00E5, kProtect = 0x0012,
                        kPassword = 0x0013, kWindowProtect = 0x0019, kWriteProt = 0x0086,
                        kFileSharing = 0x005B;

// There is no range check here or in the two readers below: the caller must have made sure that
// the bytes at off exist. The low byte comes first, so 09 08 reads as 0x0809.
std::uint16_t le16(ByteView d, std::size_t off) { return static_cast<std::uint16_t>(d[off] | (d[off + 1] << 8)); }
std::uint32_t le32(ByteView d, std::size_t off) {
  // Each byte is widened to unsigned before the shift, because a byte of 0x80 or more moved up 24
  // places would not fit in a signed int.
  return static_cast<std::uint32_t>(d[off]) | (static_cast<std::uint32_t>(d[off + 1]) << 8) |
         (static_cast<std::uint32_t>(d[off + 2]) << 16) | (static_cast<std::uint32_t>(d[off + 3]) << 24);
}
double leDouble(ByteView d, std::size_t off) {
  // The bits are put together as an integer first, so the result does not depend on the byte order
  // of the machine, and memcpy then moves them into the double without an aliasing problem.
  std::uint64_t bits = static_cast<std::uint64_t>(le32(d, off)) | (static_cast<std::uint64_t>(le32(d, off + 4)) << 32);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

constexpr const char* kXlsEncryption = "Excel 97\u20132003 (.xls) password encryption";

Error damaged() { return Error("damaged record"); }
std::string hex0x(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The data and its CONTINUE pieces are views into the stream without their 4-byte headers, so a
// Record must not outlive the stream. A piece may be empty.
struct Record {
  std::uint16_t typ = 0;
  ByteView data;
  std::vector<ByteView> cont;
  std::size_t end = 0;  // stream offset after the record and its CONTINUE records
};

class RecordIter {
 public:
  RecordIter(ByteView stream, std::size_t pos) : s_(stream), pos_(pos) {}
  // nullopt at the end of the stream.
  Result<std::optional<Record>> next() {
    if (pos_ >= s_.size()) return std::optional<Record>{};
    std::size_t left = s_.size() - pos_;
    // One to three bytes left over are an error here, not an end; only a position exactly at the
    // end finishes the walk.
    if (left < 4) return Fail(plain("truncated record header"));
    Record r;
    r.typ = le16(s_, pos_);
    std::size_t size = le16(s_, pos_ + 2);
    if (left < 4 + size) return Fail(plain("truncated record"));
    r.data = s_.subspan(pos_ + 4, size);
    pos_ += 4 + size;
    // CONTINUE records are gathered into the record before them, so callers of next() do not have
    // to join them. More than four bytes must remain, so an empty CONTINUE at the very end comes
    // out as a record of its own.
    while (s_.size() - pos_ > 4 && le16(s_, pos_) == kContinue) {
      std::size_t csize = le16(s_, pos_ + 2);
      // The size is compared with what is left after the header; the loop condition guarantees
      // more than four bytes, so the subtraction cannot wrap.
      if (s_.size() - pos_ - 4 < csize) return Fail(plain("truncated continue record"));
      r.cont.push_back(s_.subspan(pos_ + 4, csize));
      pos_ += 4 + csize;
    }
    r.end = pos_;
    return std::optional<Record>{std::move(r)};
  }
  std::size_t pos() const { return pos_; }

 private:
  ByteView s_;
  std::size_t pos_;
};

// UTF-16 code units to UTF-8: pairs joined, lone surrogates replaced.
std::string unitsToUTF8(const std::u16string& u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // Each half of the pair brings ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, c);
    }
  }
  return out;
}

// The text decoding in force and the record layout.
struct Decoder {
  // Set by the BOF record in parseStream and then used for the sheets too. It must not change
  // between take and finish of one string, since it decides which of the two buffers is filled.
  bool biff8 = true;
  LegacyText legacy;  // starts as UTF-16 (no code page named yet)

  // Takes up to count characters from d in the given form; reports characters and bytes used.
  // BIFF8 characters go to units; older 8-bit characters to bytes (decoded when the string
  // is complete).
  void take(ByteView d, std::size_t count, bool wide, std::u16string& units, std::string& bytes,
            std::size_t& chars_used, std::size_t& bytes_used) const {
    if (biff8 && wide) {
      // An odd last byte stays unread: five bytes give two characters and four bytes used.
      std::size_t n = std::min(count, d.size() / 2);
      for (std::size_t i = 0; i < n; ++i) units.push_back(static_cast<char16_t>(le16(d, 2 * i)));
      chars_used = n;
      bytes_used = 2 * n;
    } else {
      std::size_t n = std::min(count, d.size());
      if (biff8) {
        // A narrow BIFF8 character is the low half of a UTF-16 unit whose high half is zero, so
        // 0xE9 becomes U+00E9 whatever the code page.
        for (std::size_t i = 0; i < n; ++i) units.push_back(d[i]);
      } else {
        // Decoding waits for the whole string because a multi-byte character of the code page
        // could be split between two pieces.
        bytes.append(reinterpret_cast<const char*>(d.data()), n);
      }
      chars_used = n;
      bytes_used = n;
    }
  }
  std::string finish(const std::u16string& units, const std::string& bytes) const {
    if (biff8) return unitsToUTF8(units);
    return legacy.Decode(bytes);
  }
};

// A string with an 8-bit (short) or 16-bit character count. Characters that do not fit in the
// record go on in its CONTINUE pieces: in BIFF8 each piece starts with a new flags byte, in
// the older layout the bytes simply go on.
Result<std::string> parseCountedString(const Decoder& dec, ByteView d, bool short_count,
                                       const std::vector<ByteView>* cont = nullptr) {
  // A BIFF8 string needs its flags byte and, as Excel writes them, one more byte; an older
  // string has no flags byte, so its count alone is enough (a one-character label takes three).
  std::size_t min = short_count ? 2 : (dec.biff8 ? 4 : 2);
  // This check also covers the count and the flags byte read below without further tests.
  if (d.size() < min) return Fail(plain(short_count ? "short string too short" : "string too short"));
  std::size_t count = short_count ? d[0] : le16(d, 0);
  std::size_t off = short_count ? 1 : 2;
  bool wide = false;
  if (dec.biff8) {
    wide = (d[off] & 1) != 0;
    ++off;
  }
  std::u16string units;
  std::string bytes;
  std::size_t c, b;
  dec.take(d.subspan(off), count, wide, units, bytes, c, b);
  // For example, a count of 10 with only 6 narrow characters in the record leaves 4. If the next
  // piece begins with an odd flags byte, those 4 are read as wide ones from its next 8 bytes.
  std::size_t left = count - c;
  if (cont != nullptr) {
    for (ByteView piece : *cont) {
      // An empty piece ends the string, as there is no flags byte to read in it. When the pieces
      // run out early, the characters gathered so far are returned without an error.
      if (left == 0 || piece.empty()) break;
      if (dec.biff8) {
        wide = (piece[0] & 1) != 0;
        piece = piece.subspan(1);
      }
      dec.take(piece, left, wide, units, bytes, c, b);
      left -= c;
    }
  }
  return dec.finish(units, bytes);
}

// Reads rich extended strings across a record's CONTINUE pieces.
class PieceReader {
 public:
  // The record's own data always goes in first, so there is at least one piece and pieces_[idx_]
  // is valid from the start.
  PieceReader(const Record& r) {
    pieces_.push_back(r.data);
    for (ByteView c : r.cont) pieces_.push_back(c);
  }
  Result<std::string> richString(const Decoder& dec) {
    // A string may begin exactly where a piece ends, and then its header opens the next piece. No
    // flags byte is skipped in that case, because the piece starts a new string and does not carry
    // on an old one.
    if (off_ >= pieces_[idx_].size()) {
      if (idx_ + 1 >= pieces_.size()) return Fail(plain("rich extended string too short"));
      ++idx_;
      off_ = 0;
    }
    ByteView p = pieces_[idx_].subspan(off_);
    if (p.size() < 3) return Fail(plain("rich extended string too short"));
    std::size_t count = le16(p, 0);
    std::uint8_t flags = p[2];
    // The fixed header takes 3 bytes, a run count adds 2 and an extension size adds 4, so 9 with
    // both. The whole header has to lie within one piece.
    std::size_t need = 3 + ((flags & 0x08) ? 2 : 0) + ((flags & 0x04) ? 4 : 0);
    if (p.size() < need) return Fail(plain("rich extended string too short"));
    std::uint64_t runs = 0, ext = 0;
    std::size_t at = 3;
    if (flags & 0x08) {
      runs = le16(p, at);
      at += 2;
    }
    if (flags & 0x04) {
      ext = le32(p, at);  // a negative size reads as a huge one
      at += 4;
    }
    off_ += at;
    bool wide = (flags & 0x01) != 0;
    std::u16string units;
    std::string bytes;
    std::size_t left = count;
    for (;;) {
      // Each turn either finishes the string or moves to the next piece, so the loop ends even
      // when a turn takes no character. A count of zero leaves at once.
      std::size_t c = 0, b = 0;
      dec.take(pieces_[idx_].subspan(off_), left, wide, units, bytes, c, b);
      off_ += b;
      left -= c;
      if (left == 0) break;
      // The characters go on in the next piece, which starts with a new flags byte.
      if (idx_ + 1 >= pieces_.size()) return Fail(plain("end of stream in string"));
      ++idx_;
      off_ = 0;
      // An empty piece has no flags byte. The width stays as it was and the next turn moves on.
      if (pieces_[idx_].empty()) continue;
      wide = (pieces_[idx_][0] & 0x01) != 0;
      off_ = 1;
    }
    std::string text = dec.finish(units, bytes);
    // The formatting runs, 4 bytes each, and the extension follow the characters. They must be
    // passed over or the next call would read them as a string header: 2 runs and 10 extension
    // bytes make 18. The sum is taken in 64 bits, which it cannot overflow.
    ELV_TRY(skip(runs * 4 + ext));
    return text;
  }

 private:
  // Crosses pieces without looking for a flags byte, as only character data has one. Skipping 18
  // bytes with 7 left in a piece stops at offset 11 of the next.
  Status skip(std::uint64_t n) {
    while (n > 0) {
      std::size_t avail = pieces_[idx_].size() - off_;
      if (n <= avail) {
        off_ += static_cast<std::size_t>(n);
        return Ok();
      }
      n -= avail;
      if (idx_ + 1 >= pieces_.size()) return Fail(plain("continue record too short"));
      ++idx_;
      off_ = 0;
    }
    return Ok();
  }
  std::vector<ByteView> pieces_;
  std::size_t idx_ = 0;
  // Never larger than the size of the current piece, so the subspan and subtraction above stay in
  // range. Between calls it marks where the next string begins.
  std::size_t off_ = 0;
};

bool validErrorCode(std::uint8_t c) {
  switch (c) {
    case 0x00: case 0x07: case 0x0F: case 0x17: case 0x1D: case 0x24: case 0x2A: case 0x2B:
      return true;
    default:
      return false;
  }
}

Result<Value> parseErr(std::uint8_t c) {
  // The code is checked but not kept: a known one becomes the general error value, which cellText
  // turns into an empty text.
  if (!validErrorCode(c)) return Fail(plain("unrecognized error code " + hex0x(c)));
  return Value::ErrorValue();
}

Value rkNum(std::uint32_t rk) {
  // Bit 1 says that the upper 30 bits are a signed integer, bit 0 that the value is to be divided
  // by 100. The signed shift keeps negative numbers negative.
  if (rk & 2) {
    std::int32_t n = static_cast<std::int32_t>(rk) >> 2;
    if ((rk & 1) == 0) return Value::Int(n);
    // Whole results stay integers. 49383 is 12345 * 4 + 3 and gives 123.45, while 12300 stored the
    // same way gives the integer 123.
    if (n % 100 == 0) return Value::Int(n / 100);
    return Value::Float(n / 100.0);
  }
  // The remaining bits are the top of a double, whose lower 34 bits are zero. 0x3FF00000 gives
  // 1.0, and 0x3FF00001 gives 0.01.
  std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  if (rk & 1) d /= 100;
  return Value::Float(d);
}

// The cached result of a FORMULA record: a value, or none when a STRING record brings it.
Result<std::optional<Value>> parseFormulaValue(ByteView b) {
  // The caller must pass 8 bytes. With these two set to 0xFF the bytes would be a NaN as a double,
  // so the marker cannot be confused with an ordinary number.
  if (b[6] == 0xFF && b[7] == 0xFF) {
    switch (b[0]) {
      case 0:
        return std::optional<Value>{};
      case 1:
        return std::optional<Value>{Value::Bool(b[2] != 0)};
      case 2: {
        ELV_ASSIGN(Value v, parseErr(b[2]));
        return std::optional<Value>{v};
      }
      case 3:
        return std::optional<Value>{Value::Text("")};
      default:
        return Fail(plain("unrecognized formula value " + hex0x(b[0])));
    }
  }
  return std::optional<Value>{Value::Float(leDouble(b, 0))};
}

// Limits on reading the sheet regions of one stream: bytes walked (a multiple of the stream
// that disjoint sheets never reach) and cells kept (no importable workbook has more).
constexpr std::uint64_t kMaxCellsKept = kMaxSheetCells;

// The error already carries a sheet error number, so parseXls hands it on instead of calling the
// file damaged.
Error limitError() { return SheetError(kErrLimit, "more than " + std::to_string(kMaxRows) + " rows"); }

// parseStream has to succeed first; it fills names_ and sheets_, which the two SheetSource methods
// then only look up.
class XlsBook : public SheetSource {
 public:
  std::vector<std::string> sheetNames() const override { return names_; }
  Result<CellsPtr> worksheetCells(std::string_view name) override {
    auto it = sheets_.find(name);
    if (it == sheets_.end()) return Fail(plain("worksheet not found"));
    return it->second;
  }

  Status parseStream(ByteView stream);

 private:
  Result<CellsPtr> parseSheet(ByteView stream, std::size_t pos, std::uint64_t& work);
  Status parseSST(const Record& r);

  // Settled by the workbook's own records and then used unchanged while the sheets are read.
  Decoder dec_;
  std::vector<std::string> names_;
  std::map<std::string, CellsPtr, std::less<>> sheets_;  // ordered: names come from the file
  StringTable sst_;
  // Counts the cells of the sheet regions finished so far, each region once even if several names
  // share it.
  std::uint64_t cells_kept_ = 0;
};

Status XlsBook::parseSST(const Record& r) {
  if (r.data.size() < 8) return Fail(plain("sst record too short"));
  // The count is read as signed so that a value with its top bit set is refused. The first 4 bytes
  // of the record are not used.
  std::int32_t count = static_cast<std::int32_t>(le32(r.data, 4));
  if (count < 0) return Fail(plain("negative string count"));
  sst_.Clear();
  // Every string takes at least 3 bytes, so the loop ends by itself when the data run out.
  Record rest = r;
  // Only the leading 8 bytes are cut off. The CONTINUE pieces stay with the copy, so the reader
  // can cross into them.
  rest.data = r.data.subspan(8);
  PieceReader reader(rest);
  for (std::int32_t i = 0; i < count; ++i) {
    ELV_ASSIGN(std::string s, reader.richString(dec_));
    // The order of adding matters: a LABELSST cell refers to its string by this position.
    sst_.Add(s);
    WipeString(s);
  }
  return Ok();
}

// Works in two passes. The workbook's records are read up to the first EOF, and sheets are only
// noted down; their cells are read afterwards, because they need the string table and code page,
// which may come after the sheet's entry.
Status XlsBook::parseStream(ByteView stream) {
  struct Bound {
    std::uint32_t pos;
    std::string name;
  };
  std::vector<Bound> bounds;
  RecordIter it(stream, 0);
  for (;;) {
    ELV_ASSIGN(auto rec, it.next());
    if (!rec || rec->typ == kEOF) break;
    const Record& r = *rec;
    ByteView d = r.data;
    switch (r.typ) {
      case kBOF: {
        if (d.size() < 2) return Fail(damaged());
        std::uint16_t version = le16(d, 0);
        // A BOF of only two bytes is accepted and its type taken as 0. A version outside the list
        // below counts as BIFF8, so 0x0500 selects the older layout and 0x0600 does not.
        std::uint16_t type = d.size() >= 4 ? le16(d, 2) : 0;
        bool older = (version == 0 && type == 0x1000) || version == 0x0002 || version == 0x0007 ||
                     version == 0x0200 || version == 0x0300 || version == 0x0400 || version == 0x0500;
        dec_.biff8 = !older;
        break;
      }
      case kFilePass:
        if (d.size() < 2) return Fail(damaged());
        // parseXls looks for this error and turns it into the sentence about unsupported
        // encryption.
        if (le16(d, 0) != 0) return Fail(Error(ErrXlsPassword, std::string(ErrXlsPassword.name)));
        break;
      case kCodePage: {
        if (d.size() < 2) return Fail(damaged());
        std::uint16_t cp = le16(d, 0);
        auto enc = LegacyText::ForCodePage(cp);
        if (!enc) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "codepage %X not found", cp);
          return Fail(plain(buf));
        }
        // Applies from here on. In the older layout a sheet name is decoded as soon as its record
        // is met, so the code page has to come before it.
        dec_.legacy = std::move(*enc);
        break;
      }
      case kBoundSheet: {
        // The fixed part is 4 bytes of stream position, the state and the type; the name starts at
        // offset 6.
        if (d.size() < 6) return Fail(damaged());
        unsigned state = d[4] & 0x3F;
        if (state > 2) return Fail(plain("unrecognized sheet state " + std::to_string(state)));
        unsigned type = d[5];
        if (type != 0 && type != 1 && type != 2 && type != 6) {
          return Fail(plain("unrecognized sheet type " + std::to_string(type)));
        }
        ELV_ASSIGN(std::string name, parseCountedString(dec_, d.subspan(6), true));
        std::erase(name, '\0');
        bounds.push_back({le32(d, 0), std::move(name)});
        break;
      }
      case kSST:
        ELV_TRY(parseSST(r));
        break;
      // XF, FORMAT and DATEMODE records are checked for length and otherwise dropped. Number
      // formats therefore play no part, and a date cell comes out as its plain number.
      case kXF:
        if (d.size() < 4) return Fail(plain("xf record too short"));
        break;
      case kFormat:
        if (d.size() < 4) return Fail(plain("format record too short"));
        if (d.size() < 5) return Fail(damaged());
        break;
      case kDateMode:
        if (d.size() < 2) return Fail(damaged());
        break;
      case kExternSheet: {
        // Older files write EXTERNSHEET as one encoded name per record, not as this table.
        if (!dec_.biff8) break;
        if (d.size() < 2) return Fail(damaged());
        std::size_t count = le16(d, 0);
        std::size_t left = d.size() - 2;
        // Each entry takes 6 bytes. Data that stop at the end of an entry are accepted even if the
        // count promises more: a count of 3 passes with 12 bytes but fails with 14, where 2 are
        // left for the third entry.
        for (std::size_t k = 0; k < count && left > 0; ++k) {
          if (left < 6) return Fail(damaged());
          left -= 6;
        }
        break;
      }
      case kName: {
        // Older files put further texts after the formula; only BIFF8's shape is checked.
        if (!dec_.biff8) break;
        if (d.size() < 15 || d.size() < 15u + d[3]) return Fail(damaged());
        std::size_t flen = le16(d, 4);
        if (flen > d.size()) return Fail(damaged());
        if (flen > 0) {
          // The formula is taken to be the last flen bytes of the record, so this is its first
          // byte. The checks above keep the index in range.
          std::uint8_t tok = d[d.size() - flen];
          std::size_t min = 0;
          if (tok == 0x3A || tok == 0x5A || tok == 0x7A) min = 6;
          if (tok == 0x3B || tok == 0x5B || tok == 0x7B) min = 10;
          if (tok == 0x3C || tok == 0x3D || tok == 0x5C || tok == 0x5D || tok == 0x7C || tok == 0x7D) min = 2;
          // The token needs min bytes after it, so with a min of 6 a formula of 6 bytes is refused
          // and one of 7 passes.
          if (min > 0 && flen <= min) return Fail(damaged());
        }
        break;
      }
      default:
        break;
    }
  }

  // Each sheet region is read once, however many entries point at it; the bytes walked over
  // all regions are counted so that overlapping regions cannot multiply the work.
  std::map<std::uint32_t, CellsPtr> by_pos;
  // Shared by the parseSheet calls below, so the limit holds for the workbook and not for each
  // sheet.
  std::uint64_t work = 0;
  for (Bound& b : bounds) {
    names_.push_back(b.name);
    // A position exactly at the end passes and gives a sheet without cells.
    if (b.pos > stream.size()) return Fail(damaged());
    CellsPtr cells;
    if (auto found = by_pos.find(b.pos); found != by_pos.end()) {
      cells = found->second;
    } else {
      ELV_ASSIGN(cells, parseSheet(stream, b.pos, work));
      by_pos.emplace(b.pos, cells);
    }
    sheets_[b.name] = cells;
  }
  return Ok();
}


Result<CellsPtr> XlsBook::parseSheet(ByteView stream, std::size_t pos, std::uint64_t& work) {
  auto list = std::make_shared<CellList>();
  std::vector<XlsCell>& cells = list->cells;
  // The place of the latest FORMULA record. A STRING record has no position of its own and puts
  // its text here.
  std::uint32_t frow = 0, fcol = 0;
  RecordIter it(stream, pos);
  auto tooShort = [](const char* what) { return plain(std::string(what) + " record too short"); };
  for (;;) {
    std::size_t before = it.pos();
    ELV_ASSIGN(auto rec, it.next());
    if (!rec) break;
    work += rec->end - before;
    // For a stream of 1,000,000 bytes the limit is 2,004,096. Sheets that do not overlap walk at
    // most the stream once; many entries starting at different points of one long region soon pass
    // it. CONTINUE records are included in the sum.
    if (work > 2 * static_cast<std::uint64_t>(stream.size()) + 4096) return Fail(limitError());
    const Record& r = *rec;
    ByteView d = r.data;
    if (r.typ == kEOF) break;
    auto add = [&](std::uint32_t row, std::uint32_t col, Value v) { cells.push_back({row, col, v}); };
    switch (r.typ) {
      case kLabelSST: {
        if (d.size() < 10) return Fail(tooShort("label sst"));
        std::uint32_t idx = le32(d, 6);
        // An index past the table or an empty shared string adds no cell and is not an error.
        if (idx < sst_.size() && !sst_[idx].empty()) add(le16(d, 0), le16(d, 2), Value::Text(sst_[idx]));
        break;
      }
      case kLabel: {
        if (d.size() < 6) return Fail(tooShort("label"));
        ELV_ASSIGN(std::string s, parseCountedString(dec_, d.subspan(6), false, &r.cont));
        // The text belongs to this sheet alone, so the list keeps it, unlike a shared string,
        // which lives in sst_.
        add(le16(d, 0), le16(d, 2), Value::Text(list->Keep(std::move(s))));
        break;
      }
      case kNumber:
        if (d.size() < 14) return Fail(tooShort("number"));
        add(le16(d, 0), le16(d, 2), Value::Float(leDouble(d, 6)));
        break;
      case kRK:
        if (d.size() < 10) return Fail(tooShort("rk"));
        add(le16(d, 0), le16(d, 2), rkNum(le32(d, 6)));
        break;
      case kMulRK: {
        if (d.size() < 6) return Fail(tooShort("mulrk"));
        std::uint16_t first = le16(d, 2);
        std::uint16_t last = le16(d, d.size() - 2);
        // The row and first column take 4 bytes, each value 6 and the last column 2. Columns 2 to
        // 4 are three values and need 24 bytes.
        std::uint16_t want = static_cast<std::uint16_t>(6 + 6 * static_cast<std::uint16_t>(last - first + 1));
        if (d.size() != want) return Fail(plain("mulrk record has the wrong length"));
        std::uint32_t col = first;
        // Each entry has 2 bytes that are not used before its 4-byte number. The loop is bounded
        // by the record's length and not by the column numbers; with 24 bytes it runs at offsets
        // 4, 10 and 16.
        for (std::size_t off = 4; off + 6 <= d.size() - 2; off += 6) add(le16(d, 0), col++, rkNum(le32(d, off + 2)));
        break;
      }
      case kBoolErr: {
        if (d.size() < 8) return Fail(tooShort("boolerr"));
        // Byte 7 says whether byte 6 is a truth value or an error code.
        if (d[7] == 0) {
          add(le16(d, 0), le16(d, 2), Value::Bool(d[6] != 0));
        } else if (d[7] == 1) {
          ELV_ASSIGN(Value v, parseErr(d[6]));
          add(le16(d, 0), le16(d, 2), v);
        } else {
          return Fail(plain("unrecognized boolerr type " + hex0x(d[7])));
        }
        break;
      }
      case kFormula: {
        if (d.size() < 20) return Fail(tooShort("formula"));
        ELV_ASSIGN(auto v, parseFormulaValue(d.subspan(6, 8)));
        if (d.size() < 22 || d.size() < 22u + le16(d, 20)) return Fail(damaged());
        // Noted even when the record has its value, so that a STRING record after it always finds
        // the latest formula's place.
        frow = le16(d, 0);
        fcol = le16(d, 2);
        if (v) add(frow, fcol, *v);
        break;
      }
      case kString: {
        ELV_ASSIGN(std::string s, parseCountedString(dec_, d, false, &r.cont));
        add(frow, fcol, Value::Text(list->Keep(std::move(s))));
        break;
      }
      case kDimensions:
        // The size stated here is not used; collectSheets works out the grid from the cells
        // themselves.
        if (d.size() != 10 && d.size() != 14) return Fail(plain("dimensions record has the wrong length"));
        break;
      // Merged ranges are only checked for length, so a value stays in the one cell that holds it.
      case kMergedCells:
        if (d.size() < 2 || d.size() < 2 + 8 * static_cast<std::size_t>(le16(d, 0))) return Fail(damaged());
        break;
      default:
        break;
    }
    // Checked after each record, so the list can pass the limit by no more than the cells of one
    // record before reading stops.
    if (cells_kept_ + cells.size() > kMaxCellsKept) return Fail(TooManyCellsError());
  }
  cells_kept_ += cells.size();
  return CellsPtr(std::move(list));
}

}  // namespace

Result<Workbook> parseXls(ByteView bytes) {
  // Runs before the real parse, so a file with a FILEPASS record gets its own sentence before
  // cells are read.
  ELV_ASSIGN(Protection prot, prescanXls(bytes));
  auto f = cfb::File::Open(bytes);
  if (!f) return Fail(SheetError(kErrDamaged, f.error().message()));
  auto stream = f->ReadFirstNamed("Workbook");
  if (!stream) stream = f->ReadFirstNamed("Book");
  if (!stream) return Fail(SheetError(kErrDamaged, "cannot find workbook stream: " + stream.error().message()));
  XlsBook book;
  auto st = book.parseStream(stream->span());
  if (!st) {
    const Error& e = st.error();
    // An error that already has a sheet number goes out unchanged. Of the rest, the password error
    // gets the encryption sentence and the others are reported as damage with their own text.
    if (ErrorNumberOf(e) >= 0) return Fail(e);
    if (Is(e, ErrXlsPassword)) return Fail(SheetError(kErrUnsupportedEncryption, kXlsEncryption));
    return Fail(SheetError(kErrDamaged, e.message()));
  }
  ELV_ASSIGN(auto sheets, collectSheets(book));
  Workbook wb;
  wb.sheets = std::move(sheets);
  wb.protection = prot;
  wb.was_encrypted = false;
  return wb;
}

// Walks the stream once for protection records, without joining CONTINUE records or decoding
// texts.
Result<Protection> prescanXls(ByteView bytes) {
  auto f = cfb::File::Open(bytes);
  if (!f) return Fail(SheetError(kErrDamaged, "container: " + f.error().message()));
  auto stream = f->IsStream("Workbook") ? f->ReadStream("Workbook") : f->ReadStream("Book");
  if (!stream) return Fail(SheetError(kErrDamaged, "workbook stream: " + stream.error().message()));
  ByteView s = stream->span().first(std::min<std::size_t>(stream->size(), kMaxFileBytes));
  Protection p;
  std::vector<std::uint16_t> types;
  std::size_t pos = 0;
  // Up to 3 bytes after the last record are ignored here, while RecordIter treats them as an
  // error.
  while (s.size() - pos >= 4) {
    std::uint16_t typ = le16(s, pos);
    std::size_t size = le16(s, pos + 2);
    if (s.size() - pos - 4 < size) return Fail(SheetError(kErrDamaged, "truncated record"));
    ByteView d = s.subspan(pos + 4, size);
    pos += 4 + size;
    std::uint16_t value = d.size() >= 2 ? le16(d, 0) : 0;
    // The stack holds the types of the open substreams. A chart nested in a sheet pushes its own
    // type, and its EOF brings the sheet's type back, so a PROTECT record is credited to the part
    // it stands in.
    std::uint16_t current = types.empty() ? 0 : types.back();
    switch (typ) {
      case kBOF:
        types.push_back(d.size() >= 4 ? le16(d, 2) : 0);
        break;
      case kEOF:
        if (!types.empty()) types.pop_back();
        break;
      case kFilePass:
        // The presence of the record is enough here; its value is not looked at, unlike in
        // parseStream.
        return Fail(SheetError(kErrUnsupportedEncryption, kXlsEncryption));
      case kProtect:
        if (value != 0 && current == 0x0005) p.workbook_structure = true;
        // Only PROTECT adds to this count, so a sheet that also has a PASSWORD record is not
        // counted twice.
        if (value != 0 && current == 0x0010) ++p.protected_sheet_parts;
        break;
      case kPassword:
      case kWindowProtect:
        if (value != 0 && current == 0x0005) p.workbook_structure = true;
        break;
      case kWriteProt:
        p.modify_password = true;
        break;
      case kFileSharing:
        // Either of the first two 16-bit fields being nonzero is enough; a record of 2 or 3 bytes
        // is judged by the first alone.
        if (value != 0 || (d.size() >= 4 && le16(d, 2) != 0)) p.modify_password = true;
        break;
      default:
        break;
    }
  }
  return p;
}

}  // namespace elvarin::sheet
