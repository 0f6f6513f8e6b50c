/*
 * Carries a sheet of logins to vault entries in stages: a mapping is guessed from the headers or
 * parsed from JSON, then laid over the data rows to make credentials, which are previewed,
 * compared with known logins and converted. Row and column positions in a mapping are absolute and
 * zero-based, and the sheet's origin is subtracted when a stored cell is read; the row kept in a
 * credential is one-based. Applying a mapping does not validate it, so ValidateMapping must run
 * first wherever a repeated field has to be refused.
 */
#include "core/mapping/mapping.h"

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/internal/strictjson/decoder.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/matching/match.h"
#include "core/vault/text.h"

namespace elvarin::mapping {
namespace {

std::string_view TrimSpace(std::string_view s) { return Trim(s); }

// The order is part of the contract with RowFill::Code, which turns an index in this table
// straight into a code. A field added or moved here needs the same change there, or cells land in
// the wrong member. The boolean is one_column: whether at most one column may carry the field.
constexpr std::array<FieldInfo, 8> kFields{{
    {kFieldTitle, "Name", true},
    {kFieldWebsite, "Website", true},
    {kFieldUsername, "Username", true},
    {kFieldEmail, "Email", true},
    {kFieldPassword, "Password", true},
    {kFieldNotes, "Notes", false},
    {kFieldExtra, "Extra detail", false},
    {kFieldIgnore, "Ignore", false},
}};

Error jsonErr(std::string text) { return Error(ErrMappingJSON, std::move(text)); }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The wire form of a column, every member optional so that a missing one can be told apart.
struct WireColumn {
  std::optional<std::uint64_t> column;
  std::optional<std::string> header;
  std::optional<std::string> field;
};

Status decodeColumn(strictjson::Decoder& d, WireColumn& out) {
  return d.Object([&](std::string_view name) -> Status {
    if (name == "column") {
      std::uint64_t v = 0;
      // Any 64-bit value is read here; checkColumns applies the real bound, so a too large column
      // is reported as out of range.
      ELV_TRY(d.Uint(v, UINT64_MAX));
      out.column = v;
      return Ok();
    }
    if (name == "header") {
      std::string s;
      ELV_TRY(d.String(s));
      out.header = std::move(s);
      return Ok();
    }
    if (name == "field") {
      std::string s;
      ELV_TRY(d.String(s));
      out.field = std::move(s);
      return Ok();
    }
    return d.Unknown(name);
  });
}

Status decodeColumns(strictjson::Decoder& d, std::vector<WireColumn>& out) {
  return d.Array([&]() -> Status {
    WireColumn c;
    ELV_TRY(decodeColumn(d, c));
    out.push_back(std::move(c));
    return Ok();
  });
}

// The first bad column fails the whole list. The strings are moved out of the wire form, so the
// caller must not read it afterwards. A field used twice passes here; ValidateMapping is what
// reports that.
Result<std::vector<ColumnMapping>> checkColumns(std::vector<WireColumn>& wire) {
  std::vector<ColumnMapping> out;
  out.reserve(wire.size());
  for (auto& w : wire) {
    if (!w.column || !w.header || !w.field) return Fail(jsonErr("missing column field"));
    if (FindField(*w.field) == nullptr) return Fail(jsonErr("unknown field " + vault::text::Quote(*w.field)));
    if (*w.column > kMaxMappingIndex) return Fail(jsonErr("column out of range"));
    out.push_back({static_cast<std::int64_t>(*w.column), std::move(*w.header), std::move(*w.field)});
  }
  return out;
}

// The stored row at an absolute index, or nothing outside the grid.
std::optional<sheet::Rows::Row> rowAt(const sheet::Sheet& s, std::int64_t r) {
  // An index before the origin must be turned away before the subtraction, since a negative
  // difference would become a huge unsigned number. With origin_row 2, row 5 is stored at index 3.
  if (r < s.origin_row) return std::nullopt;
  const auto i = static_cast<std::uint64_t>(r - s.origin_row);
  if (i >= s.rows.size()) return std::nullopt;
  return s.rows[static_cast<std::size_t>(i)];
}

// Rows may differ in length, so a column past the end of this row, or before the origin, reads as
// an empty cell and not as an error.
std::string_view cellOf(const sheet::Sheet& s, const sheet::Rows::Row& row, std::int64_t col) {
  if (col < s.origin_col) return {};
  const auto i = static_cast<std::uint64_t>(col - s.origin_col);
  if (i >= row.size()) return {};
  return row[static_cast<std::size_t>(i)];
}

std::string joinSpace(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

// The first code points of a text (an invalid byte counts as one).
std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    char32_t c;
    pos += vault::text::DecodeRune(s, pos, c);
    ++count;
  }
  return std::string(s.substr(0, pos));
}

void appendLine(std::string& notes, std::string_view line) {
  if (!notes.empty()) notes.push_back('\n');
  notes += line;
}

// The fields of one row; false when no column added anything.
struct RowFill {
  // Both are held by reference: the sheet and the mapping must outlive the filler, and the
  // mapping's columns must not change, because codes and extraLabels run parallel to them by
  // index.
  const sheet::Sheet& sheet;
  const SheetMapping& mapping;
  // Per column, the field as a small code, worked out once for all rows.
  enum Code : std::uint8_t { kTitle, kWebsite, kUsername, kEmail, kPassword, kNotes, kExtra, kIgnore };
  std::vector<Code> codes;
  std::vector<std::string> extraLabels;

  RowFill(const sheet::Sheet& s, const SheetMapping& m) : sheet(s), mapping(m) {
    codes.reserve(m.columns.size());
    extraLabels.resize(m.columns.size());
    for (std::size_t i = 0; i < m.columns.size(); ++i) {
      const auto& c = m.columns[i];
      // A field name that is not in the table stays ignored, so an unchecked mapping loses that
      // column but does no other harm.
      Code code = kIgnore;
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        if (kFields[f].name == c.field) code = static_cast<Code>(f);
      }
      codes.push_back(code);
      // An extra detail needs some label in the notes, so a column without a header goes by its
      // letters, such as "C" for column 2.
      if (code == kExtra) extraLabels[i] = c.header.empty() ? ColumnLetters(c.column) : c.header;
    }
  }

  // Must skip the same columns and blanks as fill: CountApplied relies on this to reach the number
  // of credentials Apply would make, without building them.
  bool any(const sheet::Rows::Row& row) const {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == kIgnore) continue;
      if (!TrimSpace(cellOf(sheet, row, mapping.columns[i].column)).empty()) return true;
    }
    return false;
  }

  // When several columns share a field, a later filled cell replaces the title, username, e-mail,
  // password or websites, while notes and extras pile up in column order. A blank cell is passed
  // over before the switch, so it cannot erase an earlier value.
  bool fill(const sheet::Rows::Row& row, Credential& c) const {
    bool added = false;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == kIgnore) continue;
      std::string_view raw = cellOf(sheet, row, mapping.columns[i].column);
      std::string_view v = TrimSpace(raw);
      if (v.empty()) continue;
      added = true;
      switch (codes[i]) {
        case kTitle:
          c.title.assign(v);
          break;
        case kUsername:
          c.username.assign(v);
          break;
        case kEmail:
          c.email.assign(v);
          break;
        case kPassword:
          // The untrimmed cell is kept, since spaces at either end may belong to the password. A
          // cell of nothing but white space was already skipped as blank.
          c.password.assign(raw);
          break;
        case kWebsite:
          c.websites = SplitWebsites(v);
          break;
        case kNotes:
          appendLine(c.notes, v);
          break;
        case kExtra:
          c.extras.push_back({extraLabels[i], std::string(v)});
          break;
        case kIgnore:
          break;
      }
    }
    return added;
  }
};

std::int64_t firstDataRow(const sheet::Sheet& s, const SheetMapping& m) {
  // The header may lie above the stored grid: with header_row 0 and origin_row 3 the data starts
  // at 3, while header_row 3 gives 4.
  return std::max(m.header_row + 1, s.origin_row);
}

std::vector<Credential> applyUpTo(const sheet::Sheet& s, const SheetMapping& m, std::string_view idPrefix,
                                  std::int64_t limit) {
  std::vector<Credential> out;
  if (limit <= 0) return out;
  RowFill filler(s, m);
  const std::int64_t end = s.origin_row + static_cast<std::int64_t>(s.rows.size());
  // The limit counts credentials made, not rows visited, so blank rows do not use it up. A small
  // limit also ends the walk early on a long sheet.
  for (std::int64_t r = firstDataRow(s, m); r < end && static_cast<std::int64_t>(out.size()) < limit; ++r) {
    auto row = rowAt(s, r);
    if (!row) continue;
    Credential c;
    if (!filler.fill(*row, c)) continue;
    c.id.reserve(idPrefix.size() + 12);
    // Built from the row's place in the sheet, not from the position in the list: prefix "import"
    // and r=2 give "importr3". Skipped rows leave gaps, and within one sheet no two ids are equal.
    c.id.append(idPrefix).append("r").append(std::to_string(r + 1));
    c.row = r + 1;
    out.push_back(std::move(c));
  }
  return out;
}

bool isSplit(char32_t c) { return c == ',' || c == ';' || vault::text::IsSpace(c); }

// The first website the entry-website parser accepts, or nothing.
std::optional<matching::Site> firstSite(std::span<const std::string> websites) {
  for (const auto& w : websites) {
    if (auto site = matching::ParseEntryWebsite(w)) return site;
  }
  return std::nullopt;
}

DupKey keyFrom(const std::optional<matching::Site>& site, std::string_view title, std::string_view login) {
  DupKey k;
  if (site) {
    std::string_view host = site->host;
    while (host.starts_with("www.")) host.remove_prefix(4);
    k.site.assign(host);
  } else {
    k.site = Lower(TrimSpace(title));
  }
  k.user = Lower(TrimSpace(login));
  return k;
}

}  // namespace

// ---- Fields and mappings -----------------------------------------------------------------------

std::span<const FieldInfo> Fields() { return kFields; }

const FieldInfo* FindField(std::string_view name) {
  for (const auto& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<SheetMapping> ParseSheetMapping(std::string_view json) {
  ELV_TRY(strictjson::RejectNull(json));
  strictjson::Decoder d(json);
  std::optional<std::string> sheetName;
  std::optional<std::uint64_t> headerRow;
  std::optional<std::vector<WireColumn>> columns;
  // Members may come in any order, so presence is checked only after the whole object is read. An
  // empty "columns" list counts as present; a missing one is an error.
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "sheet") {
      std::string s;
      ELV_TRY(d.String(s));
      sheetName = std::move(s);
      return Ok();
    }
    if (name == "header_row") {
      std::uint64_t v = 0;
      ELV_TRY(d.Uint(v, UINT64_MAX));
      headerRow = v;
      return Ok();
    }
    if (name == "columns") {
      std::vector<WireColumn> list;
      ELV_TRY(decodeColumns(d, list));
      columns = std::move(list);
      return Ok();
    }
    return d.Unknown(name);
  }));
  ELV_TRY(d.End());
  if (!sheetName || !headerRow || !columns) return Fail(jsonErr("missing mapping field"));
  // Checked while still unsigned: after the cast a huge number could turn negative and pass for a
  // small row.
  if (*headerRow > kMaxMappingIndex) return Fail(jsonErr("header row out of range"));
  ELV_ASSIGN(auto cols, checkColumns(*columns));
  SheetMapping m;
  m.sheet = std::move(*sheetName);
  m.header_row = static_cast<std::int64_t>(*headerRow);
  m.columns = std::move(cols);
  return m;
}

Result<std::vector<ColumnMapping>> ParseColumns(std::string_view json) {
  ELV_TRY(strictjson::RejectNull(json));
  strictjson::Decoder d(json);
  if (d.Peek() != strictjson::TokenKind::kBeginArray) {
    // Anything well-formed that is no list; a syntax error keeps the reader's own text.
    auto skipped = d.Raw();
    if (!skipped) return Fail(std::move(skipped).error());
    return Fail(jsonErr("not an array"));
  }
  std::vector<WireColumn> wire;
  ELV_TRY(decodeColumns(d, wire));
  ELV_TRY(d.End());
  return checkColumns(wire);
}

std::string MappingError::Text() const {
  switch (kind) {
    case 0:
      return "Choose which column holds the password (or the username).";
    case 1:
      return "Choose which column holds the name of the account or the website.";
    default:
      return "Only one column can be used as " + vault::text::Quote(label) + ".";
  }
}

// The kind and the label travel beside the text, so a caller can tell the cases apart without
// parsing the sentence.
Error MappingError::AsError() const { return Error(ErrMapping, Text()).WithCode(kind).WithDetail(label); }

// Takes the first of at most 20 stored rows with two filled cells, so a lone caption above the
// table is passed over. With origin_row 0, a row holding just "My logins" followed by "Name",
// "Password" gives 1. When no row qualifies, or the sheet is empty, the answer is the first row of
// the grid.
std::int64_t DetectHeaderRow(const sheet::Sheet& s) {
  const std::size_t n = std::min<std::size_t>(s.rows.size(), 20);
  for (std::size_t i = 0; i < n; ++i) {
    int filled = 0;
    for (std::string_view cell : s.rows[i]) {
      if (!TrimSpace(cell).empty() && ++filled >= 2) return s.origin_row + static_cast<std::int64_t>(i);
    }
  }
  return s.origin_row;
}

// The width is that of the widest row, not of the header row, so a data column without a header
// still gets an entry, with empty text. A header row outside the grid yields empty text for every
// column.
std::vector<Header> Headers(const sheet::Sheet& s, std::int64_t headerRow) {
  std::size_t width = 0;
  for (const auto& row : s.rows) width = std::max(width, row.size());
  std::vector<Header> out;
  out.reserve(width);
  auto row = rowAt(s, headerRow);
  for (std::size_t i = 0; i < width; ++i) {
    const std::int64_t col = s.origin_col + static_cast<std::int64_t>(i);
    std::string_view text = row ? TrimSpace(cellOf(s, *row, col)) : std::string_view();
    out.push_back({col, std::string(text)});
  }
  return out;
}

// The order of the tests settles headers that match several lists. "Login URL" is a website before
// "login" is tried, "User email" an e-mail, and "Username" a username before "name" can make it a
// title. "pass" and "pw" must match whole, or "Passport number" would be taken for a password. Any
// other text becomes an extra detail, and only a blank header is ignored.
std::string_view GuessField(std::string_view header) {
  const std::string h = Lower(TrimSpace(header));
  if (containsAny(h, {"password", "passwd", "pwd", "passcode", "contrase\xC3\xB1" "a", "mot de passe", "passwort"}) ||
      h == "pass" || h == "pw") {
    return kFieldPassword;
  }
  if (containsAny(h, {"url", "website", "web site", "web address", "link", "domain", "site"})) return kFieldWebsite;
  if (containsAny(h, {"e-mail", "email", "mail"})) return kFieldEmail;
  if (containsAny(h, {"user", "login", "account id", "member", "customer number", "benutzer"})) return kFieldUsername;
  if (containsAny(h, {"note", "comment", "memo", "remark", "info"})) return kFieldNotes;
  if (containsAny(h, {"name", "title", "account", "service", "company", "what", "description", "bank", "store"})) {
    return kFieldTitle;
  }
  if (!h.empty()) return kFieldExtra;
  return kFieldIgnore;
}

SheetMapping GuessMapping(const sheet::Sheet& s, std::int64_t headerRow) {
  SheetMapping m;
  m.sheet = s.name;
  m.header_row = headerRow;
  std::vector<std::string_view> taken;
  for (auto& h : Headers(s, headerRow)) {
    std::string_view field = GuessField(h.text);
    // Not tested for null: every value GuessField returns has a row in kFields. A new return value
    // there needs a row as well.
    const FieldInfo* info = FindField(field);
    if (info->one_column) {
      // Columns are taken from left to right and the first claim wins. With "Password" and then
      // "Old password", the second becomes an extra detail, so its data is kept and the one-column
      // rule still holds.
      if (std::find(taken.begin(), taken.end(), field) != taken.end()) {
        field = kFieldExtra;
      } else {
        taken.push_back(field);
      }
    }
    m.columns.push_back({h.column, std::move(h.text), std::string(field)});
  }
  return m;
}

// One problem is reported at a time: a repeated one-column field first, then a mapping with
// neither password, username nor e-mail, then one with neither title nor website. Field names
// missing from the table are passed over. Notes, extra and ignored columns may repeat freely.
std::optional<MappingError> ValidateMapping(const SheetMapping& m) {
  std::vector<std::string_view> seen;
  for (const auto& c : m.columns) {
    const FieldInfo* info = FindField(c.field);
    if (info == nullptr || !info->one_column) continue;
    if (std::find(seen.begin(), seen.end(), info->name) != seen.end()) {
      return MappingError{2, std::string(info->label)};
    }
    seen.push_back(info->name);
  }
  auto has = [&](std::string_view f) {
    return std::any_of(m.columns.begin(), m.columns.end(), [&](const ColumnMapping& c) { return c.field == f; });
  };
  if (!has(kFieldPassword) && !has(kFieldUsername) && !has(kFieldEmail)) return MappingError{0, ""};
  if (!has(kFieldTitle) && !has(kFieldWebsite)) return MappingError{1, ""};
  return std::nullopt;
}

std::vector<Credential> Apply(const sheet::Sheet& s, const SheetMapping& m, std::string_view idPrefix) {
  return applyUpTo(s, m, idPrefix, INT64_MAX);
}

std::vector<Credential> ApplyFirst(const sheet::Sheet& s, const SheetMapping& m, std::string_view idPrefix,
                                   std::int64_t n) {
  return applyUpTo(s, m, idPrefix, n);
}

std::int64_t CountApplied(const sheet::Sheet& s, const SheetMapping& m) {
  RowFill filler(s, m);
  std::int64_t count = 0;
  const std::int64_t end = s.origin_row + static_cast<std::int64_t>(s.rows.size());
  for (std::int64_t r = firstDataRow(s, m); r < end; ++r) {
    auto row = rowAt(s, r);
    if (row && filler.any(*row)) ++count;
  }
  return count;
}

// Letters are found from the right, with no digit for zero, hence the minus one at each carry. For
// 27, 27 % 26 = 1 gives "B", then 27 / 26 - 1 = 0 gives "A": "AB". Likewise 25 is "Z" and 26 is
// "AA". A negative column has no letters.
std::string ColumnLetters(std::int64_t c) {
  if (c < 0) return "";
  std::string out;
  for (;;) {
    out.insert(out.begin(), static_cast<char>('A' + c % 26));
    if (c < 26) break;
    c = c / 26 - 1;
  }
  return out;
}

std::vector<std::string> SplitWebsites(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0, start = 0;
  // Cuts the piece from start up to a separator and drops it when empty, so the comma and space in
  // "a.com, b.com" make one cut and no empty website. The call after the loop picks up the last
  // piece, which has no separator behind it.
  auto flush = [&](std::size_t end) {
    std::string_view part = TrimSpace(text.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
  };
  while (pos < text.size()) {
    char32_t c;
    std::size_t n = vault::text::DecodeRune(text, pos, c);
    if (isSplit(c)) {
      flush(pos);
      start = pos + n;
    }
    pos += n;
  }
  flush(text.size());
  return out;
}

// ---- Preview and review ------------------------------------------------------------------------

std::vector<PreviewRow> Preview(std::span<const Credential> creds, std::int64_t n) {
  std::vector<PreviewRow> out;
  if (n <= 0) return out;
  // The cast relies on the early return above: a negative n would become a huge count and show
  // every credential.
  const std::size_t count = std::min<std::size_t>(creds.size(), static_cast<std::uint64_t>(n));
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Credential& c = creds[i];
    PreviewRow r;
    r.row = c.row;
    r.title = c.title;
    r.website = joinSpace(c.websites);
    r.username = c.LoginName();
    // The dots are eight whatever the password's length, so the preview tells that there is one
    // but not how long it is.
    if (!c.password.empty()) {
      for (int b = 0; b < 8; ++b) r.password += "\xE2\x80\xA2";
    }
    r.notes = firstChars(c.notes, 80);
    out.push_back(std::move(r));
  }
  return out;
}

// Keyed with a random key of this process (SipHash): the keys come from the file, and texts that
// share one value of the standard library's fixed-seed string hash can be computed in advance.
std::size_t DupKeyHash::operator()(const DupKey& k) const noexcept {
  // Drawn once, on the first call, and then shared by every hash. All tables must use the same
  // key: a fresh one per call would make stored logins impossible to find again.
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
  }();
  auto hash = [&](const std::string& s) {
    std::uint64_t h;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), reinterpret_cast<const unsigned char*>(s.data()), s.size(), key.data());
    return h;
  };
  const std::uint64_t h = hash(k.site);
  // The two halves enter the mix differently. With a plain XOR, any key whose site and user are
  // equal would hash to zero, and swapping them would change nothing.
  return static_cast<std::size_t>(h ^ (hash(k.user) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
}

DupKey MakeDupKey(std::string_view title, std::span<const std::string> websites, std::string_view login) {
  return keyFrom(firstSite(websites), title, login);
}

void ExistingLogins::Add(const vault::Entry& e) {
  // The first entry with a key keeps its title; a later one with the same key changes nothing. The
  // order of adding thus decides which title a duplicate is reported under.
  first_.try_emplace(MakeDupKey(e.title, e.websites, e.username), e.title);
}

const std::string* ExistingLogins::Find(const DupKey& key) const {
  auto it = first_.find(key);
  // Points at the title held by the index, so it must not be used after the index is gone.
  return it == first_.end() ? nullptr : &it->second;
}

std::vector<ImportCandidate> ReviewImport(std::span<const Credential> creds, const ExistingLogins& existing) {
  std::vector<ImportCandidate> out;
  out.reserve(creds.size());
  std::unordered_map<DupKey, std::size_t, DupKeyHash> inFile;
  inFile.reserve(creds.size());
  for (std::size_t i = 0; i < creds.size(); ++i) {
    const Credential& c = creds[i];
    // Parsed once and used for the key, the title and the warning; that is why this goes through
    // keyFrom and not MakeDupKey, which would keep the site to itself.
    auto site = firstSite(c.websites);
    const std::string login = c.LoginName();
    DupKey key = keyFrom(site, c.title, login);
    const std::string* dup = existing.Find(key);

    ImportCandidate cand;
    cand.index = static_cast<std::int64_t>(i);
    cand.row = c.row;
    std::string_view title = TrimSpace(c.title);
    // Follows the same rule as Credential::DisplayTitle with the site already at hand. The two
    // must stay in step, or the review shows another title than the vault entry gets.
    if (!title.empty()) {
      cand.title.assign(title);
    } else if (site) {
      cand.title = matching::ToUnicode(site->host);
    } else {
      cand.title = "(no name)";
    }
    cand.website = joinSpace(c.websites);
    cand.username = login;
    cand.has_password = !c.password.empty();
    if (dup) cand.duplicate_of = *dup;
    if (c.password.empty()) cand.warnings.emplace_back("No password in this row.");
    if (!c.websites.empty() && !site) {
      cand.warnings.emplace_back(
          "The website isn't a web address, so the browser extension won't offer this login.");
    }
    // Only the second and later rows with a key are warned about, not the first. The key may be
    // moved from here, so the lookup among existing logins has to come before.
    if (!inFile.try_emplace(std::move(key), i).second) {
      cand.warnings.emplace_back("Appears more than once in this file.");
    }
    if (dup) cand.warnings.emplace_back("Looks like a login already in your vault.");
    // A login already in the vault starts unselected. A repeat within the file only carries its
    // warning and stays selected.
    cand.selected = dup == nullptr;
    out.push_back(std::move(cand));
  }
  return out;
}

std::vector<ImportCandidate> ReviewImport(std::span<const Credential> creds, std::span<const vault::Entry> existing) {
  ExistingLogins index;
  index.Reserve(existing.size());
  for (const auto& e : existing) index.Add(e);
  return ReviewImport(creds, index);
}

// ---- Into the vault ----------------------------------------------------------------------------

vault::Entry ToVaultEntry(const Credential& cred, std::string_view now) {
  vault::Entry e;
  e.notes.reserve(VaultNotesSize(cred));
  e.notes = cred.notes;
  std::string_view user = TrimSpace(cred.username);
  std::string_view email = TrimSpace(cred.email);
  // An entry has one login name. With both texts filled, the username takes it and the e-mail is
  // kept as a line of the notes; with no username, the e-mail becomes the login name and no line
  // is added.
  if (!user.empty()) {
    e.username = cred.username;
    if (!email.empty()) {
      if (!e.notes.empty()) e.notes.push_back('\n');
      e.notes.append("Email: ").append(email);
    }
  } else {
    e.username = cred.email;
  }
  for (const auto& x : cred.extras) {
    if (!e.notes.empty()) e.notes.push_back('\n');
    e.notes.append(x.label).append(": ").append(x.value);
  }
  // The credential's own id, made from prefix and row, is not carried over: each call gives a
  // fresh one, so converting the same credential twice makes two distinct entries.
  e.id = NewUUID();
  e.title = cred.DisplayTitle();
  e.websites = cred.websites;
  e.password = cred.password;
  e.created.assign(now);
  e.modified.assign(now);
  return e;
}

vault::Entry ToVaultEntry(const Credential& cred) { return ToVaultEntry(cred, vault::NowRFC3339()); }

std::size_t VaultNotesSize(const Credential& cred) {
  std::size_t n = cred.notes.size();
  auto line = [&](std::size_t len) { n += (n > 0 ? 1 : 0) + len; };
  std::string_view email = TrimSpace(cred.email);
  if (!TrimSpace(cred.username).empty() && !email.empty()) line(7 + email.size());
  for (const auto& x : cred.extras) line(x.label.size() + 2 + x.value.size());
  return n;
}

std::string Lower(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII is lowered byte by byte and keeps its length. One byte of 0x80 or above sends the
  // whole text through ICU, where the length may change.
  if (ascii) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine. Under Turkish rules "I" would
  // become a dotless i, and equal logins would no longer share a key.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace elvarin::mapping
