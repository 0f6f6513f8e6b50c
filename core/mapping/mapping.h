// Turning one sheet of a spreadsheet into logins: the column mapping the page sends, the header
// row, a guessed field per column, the check of a mapping, the rows below the header as
// credentials, the preview, and the review against the logins already in the vault (duplicates
// and warnings). Also the conversion of a credential into a vault entry.
//
// Everything works on values passed in: no state, no task, no lock. Row and column indexes are
// absolute and count from 0, as Sheet gives them; row numbers shown to the user count from 1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/mapping/credential.h"
#include "core/sheet/sheet.h"
#include "core/vault/model.h"

namespace elvarin::mapping {

// ---- Fields ----------------------------------------------------------------------------------

// What a column holds.
inline constexpr std::string_view kFieldTitle = "title";
inline constexpr std::string_view kFieldWebsite = "website";
inline constexpr std::string_view kFieldUsername = "username";
inline constexpr std::string_view kFieldEmail = "email";
inline constexpr std::string_view kFieldPassword = "password";
inline constexpr std::string_view kFieldNotes = "notes";
inline constexpr std::string_view kFieldExtra = "extra";
inline constexpr std::string_view kFieldIgnore = "ignore";

struct FieldInfo {
  std::string_view name;
  std::string_view label;
  bool one_column;  // only one column of a mapping may carry it
};

// The eight fields in their order, with their labels.
std::span<const FieldInfo> Fields();
// The field of that name, or nullptr.
const FieldInfo* FindField(std::string_view name);

// ---- Mappings ----------------------------------------------------------------------------------

struct ColumnMapping {
  std::int64_t column = 0;  // absolute column index
  std::string header;       // the trimmed header cell
  std::string field;        // one of the eight fields
  bool operator==(const ColumnMapping&) const = default;
};

struct SheetMapping {
  std::string sheet;
  std::int64_t header_row = 0;  // absolute row index
  std::vector<ColumnMapping> columns;
  bool operator==(const SheetMapping&) const = default;
};

struct Header {
  std::int64_t column = 0;
  std::string text;  // trimmed
};

// The largest header row and column index the mapping JSON may name (2^40).
inline constexpr std::uint64_t kMaxMappingIndex = 1ull << 40;

// Errors of reading the mapping JSON besides the JSON decoder's own; the message is the text
// ("missing mapping field", "header row out of range", "unknown field \"x\"", ...). They never
// reach the user: the command bridge answers them with its generic error.
inline constexpr ErrorKind ErrMappingJSON{"mapping json"};

// The strict reader of the mapping the page sends for the review: {"sheet", "header_row",
// "columns": [{"column", "header", "field"}]}, every member required, no other member, no null
// anywhere, no name twice, indexes at most 2^40, fields among the eight.
Result<SheetMapping> ParseSheetMapping(std::string_view json);
// The same for a bare array of column objects.
Result<std::vector<ColumnMapping>> ParseColumns(std::string_view json);

// A check failure of a mapping: kind 0 no password, username or e-mail column; kind 1 no name
// or website column; kind 2 a one-column field (label) in two columns.
struct MappingError {
  int kind = 0;
  std::string label;
  std::string Text() const;
  // As an error value of kind ErrMapping whose message is Text() and code the kind.
  Error AsError() const;
};
inline constexpr ErrorKind ErrMapping{"mapping check"};

// The first of the first 20 stored rows with at least two non-blank cells; else OriginRow.
std::int64_t DetectHeaderRow(const sheet::Sheet& sheet);
// One header per column, from OriginCol to the end of the longest stored row.
std::vector<Header> Headers(const sheet::Sheet& sheet, std::int64_t headerRow);
// The field a header text suggests.
std::string_view GuessField(std::string_view header);
// One guessed column mapping per header; a one-column field met again becomes "extra".
SheetMapping GuessMapping(const sheet::Sheet& sheet, std::int64_t headerRow);
std::optional<MappingError> ValidateMapping(const SheetMapping& mapping);

// One credential per data row below the header that has a mapped value, in sheet order; ids
// are idPrefix + "r" + the 1-based row number.
std::vector<Credential> Apply(const sheet::Sheet& sheet, const SheetMapping& mapping, std::string_view idPrefix);
// How many credentials Apply would give, without making them.
std::int64_t CountApplied(const sheet::Sheet& sheet, const SheetMapping& mapping);
// Apply for the first n credentials only.
std::vector<Credential> ApplyFirst(const sheet::Sheet& sheet, const SheetMapping& mapping,
                                   std::string_view idPrefix, std::int64_t n);

// "A" for 0, "Z" for 25, "AA" for 26, "ZZ" for 701, "AAA" for 702.
std::string ColumnLetters(std::int64_t column);

// The text split at every run of white space, "," and ";", each part trimmed, empty parts
// dropped.
std::vector<std::string> SplitWebsites(std::string_view text);

// ---- Preview and review --------------------------------------------------------------------------

struct PreviewRow {
  std::int64_t row = 0;
  std::string title;
  std::string website;
  std::string username;
  std::string password;  // eight bullets when there is one
  std::string notes;     // the first 80 characters
};

std::vector<PreviewRow> Preview(std::span<const Credential> creds, std::int64_t n);

struct ImportCandidate {
  std::int64_t index = 0;
  std::int64_t row = 0;
  std::string title;
  std::string website;
  std::string username;
  bool has_password = false;
  std::optional<std::string> duplicate_of;  // the matching entry's stored title
  std::vector<std::string> warnings;
  bool selected = false;
};

// The duplicate key of a login: the host of its first accepted website without leading "www."
// (else its lower-cased trimmed title), and its lower-cased trimmed login name.
struct DupKey {
  std::string site;
  std::string user;
  bool operator==(const DupKey&) const = default;
};
struct DupKeyHash {
  std::size_t operator()(const DupKey& k) const noexcept;
};
DupKey MakeDupKey(std::string_view title, std::span<const std::string> websites, std::string_view login);

// The logins already in the vault, by duplicate key, each with the stored title of the first
// entry that has it.
class ExistingLogins {
 public:
  void Reserve(std::size_t n) { first_.reserve(n); }
  void Add(const vault::Entry& e);
  // The stored title of the first entry added with this key, or nullptr.
  const std::string* Find(const DupKey& key) const;
  std::size_t size() const { return first_.size(); }

 private:
  std::unordered_map<DupKey, std::string, DupKeyHash> first_;
};

// One candidate per credential, in order: display title, websites, login name, duplicate in
// the vault (such a candidate starts unselected) and warnings.
std::vector<ImportCandidate> ReviewImport(std::span<const Credential> creds, const ExistingLogins& existing);
std::vector<ImportCandidate> ReviewImport(std::span<const Credential> creds, std::span<const vault::Entry> existing);

// ---- Into the vault ------------------------------------------------------------------------------

// The vault entry of a credential: a fresh id, the display title, created and modified now
// (the given RFC 3339 time), the e-mail (beside a username) and each extra as lines of the
// notes. No size limit is applied here.
vault::Entry ToVaultEntry(const Credential& cred, std::string_view now);
vault::Entry ToVaultEntry(const Credential& cred);
// The length in bytes of the notes ToVaultEntry would write.
std::size_t VaultNotesSize(const Credential& cred);

// The full Unicode lower-case mapping without language-specific rules.
std::string Lower(std::string_view text);

}  // namespace elvarin::mapping
