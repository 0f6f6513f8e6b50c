// The import flows of the core: a spreadsheet through inspect, preview, review and commit, and
// another password manager's export through inspect and commit. The operations are members of
// Core (declared in app/core.h, defined in this library); this header holds the records they
// answer, the JSON form of each, and what the core keeps pending between the steps.
//
// Locks: a file is read and parsed without the core's lock; the lock is taken briefly to check
// that a vault is open, to take or store what is pending and to compare with the vault's logins,
// and inside the edit path for the one save of a commit. A commit takes the pending import out
// of its slot first, so a failed commit leaves the slot empty (an export is put back only while
// the slot is still empty and a vault is open).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/pending.h"
#include "core/base/error.h"
#include "core/internal/strictjson/writer.h"
#include "core/mapping/mapping.h"
#include "core/pmimport/pmimport.h"
#include "core/sheet/sheet.h"

namespace elvarin::importflow {

// ---- Texts ------------------------------------------------------------------------------------

inline constexpr std::string_view kUnlockFirstText = "Unlock your vault before importing.";
inline constexpr std::string_view kChooseFileText = "Choose a file first.";
inline constexpr std::string_view kHeaderPastEndText = "That header row is past the end of the sheet.";
inline constexpr std::string_view kNothingToImportText = "Nothing to import. Start again.";
inline constexpr std::string_view kListChangedText = "The import list changed. Start again.";
inline constexpr std::string_view kVaultGoneText = "That vault no longer exists.";
inline constexpr std::string_view kNothingToImportExportText = "Nothing to import. Please start again.";

// At most this many new vaults are made by one import by group; an export with more groups
// that no vault is named after is refused by group (and can be imported into one vault).
inline constexpr std::int64_t kMaxNewVaults = 100;
// "Importing each folder into a vault of its own would make 250 new vaults, but Elvarin makes
// at most 100 at once. …"
std::string TooManyGroupsText(std::string_view groupWord, std::int64_t newVaults);

// At most this many duplicates are described to the page; the count is exact.
inline constexpr std::size_t kMaxDuplicateViews = 200;
// Rows of the mapping preview.
inline constexpr std::int64_t kPreviewRows = 8;

// ---- Spreadsheet records ----------------------------------------------------------------------------

struct InspectResult {
  sheet::FileKind kind;
  bool needs_password = false;
  std::vector<std::string> sheets;
  std::optional<sheet::Protection> protection;  // null when the file was not opened
  bool encrypted = false;
  std::string file_name;
};

struct HeaderView {
  std::int64_t column = 0;
  std::string letter;
  std::string header;
};

struct PreviewResult {
  std::string sheet;
  std::int64_t header_row = 0;
  std::int64_t max_row = 0;
  std::vector<HeaderView> headers;
  mapping::SheetMapping mapping;
  std::vector<mapping::PreviewRow> rows;
  std::int64_t total = 0;
  std::optional<std::string> mapping_error;
};

// ---- Export records ---------------------------------------------------------------------------------

struct ExportGroupView {
  std::string name;
  std::int64_t count = 0;
  std::string vault_id;  // both empty when no vault has the group's name
  std::string vault;
};

struct ExportDuplicateView {
  std::string title;
  std::string website;
  std::string username;
  std::string existing;
  std::string vault;
  bool same_password = false;
};

struct ExportInspectResult {
  std::string file_name;
  std::string folder;
  std::string source;
  std::string format;
  std::int64_t logins = 0;
  std::int64_t notes = 0;
  std::int64_t with_totp = 0;
  std::int64_t skipped = 0;
  std::vector<std::string> skip_reasons;
  std::string group_word;
  std::vector<ExportGroupView> groups;
  std::int64_t ungrouped = 0;
  std::int64_t duplicate_count = 0;
  std::vector<ExportDuplicateView> duplicates;
};

// The arguments of "import_export_commit": "vaultId" (empty: the main vault), "byGroup",
// "skipDuplicates".
struct ExportCommitInput {
  std::string vault_id;
  bool by_group = false;
  bool skip_duplicates = false;
};

struct ExportVaultCount {
  std::string id;
  std::string name;
  std::int64_t count = 0;
  bool is_new = false;  // "new"
};

struct ExportCommitResult {
  std::int64_t imported = 0;
  std::int64_t skipped_duplicates = 0;
  std::vector<ExportVaultCount> vaults;
  std::string file_name;
  std::string folder;
};

// ---- JSON forms ------------------------------------------------------------------------------------
// Each writes one value into the writer (members in the order above; lists as arrays, [] when
// empty; missing optional values as null). File text reaches the page through these: give the
// writer InvalidUTF8::kReplace. MarshalJSON is the compact form with invalid UTF-8 replaced.

void WriteJSON(strictjson::Writer& w, const InspectResult& r);
void WriteJSON(strictjson::Writer& w, const PreviewResult& r);
void WriteJSON(strictjson::Writer& w, const mapping::SheetMapping& m);
void WriteJSON(strictjson::Writer& w, const std::vector<mapping::ImportCandidate>& list);
void WriteJSON(strictjson::Writer& w, const ExportInspectResult& r);
void WriteJSON(strictjson::Writer& w, const ExportCommitResult& r);

template <class T>
std::string MarshalJSON(const T& value) {
  strictjson::Writer w(strictjson::WriteOptions{.invalid_utf8 = strictjson::InvalidUTF8::kReplace});
  WriteJSON(w, value);
  auto out = w.Finish();
  return out ? std::move(*out) : std::string("null");
}

// ---- What is pending between the steps ----------------------------------------------------------------

// A spreadsheet under review: the workbook read from the inspected file (shared, read-only, with
// the steps that read it without the core's lock) and the logins of the last review. Its cells
// and logins are overwritten with zeros when it goes away.
class PendingSheet final : public app::PendingImport {
 public:
  explicit PendingSheet(sheet::Workbook workbook);
  ~PendingSheet() override;
  std::shared_ptr<const sheet::Workbook> workbook;
  std::vector<mapping::Credential> creds;
  // Tells this pending import apart from any later one.
  const std::uint64_t serial;
};

// Another manager's export under review.
class PendingExport final : public app::PendingImport {
 public:
  PendingExport(std::string path, pmimport::ExportResult res) : path(std::move(path)), res(std::move(res)) {}
  std::string path;
  pmimport::ExportResult res;  // wipes itself
};

// The folder part of a path: without its last element and separator; "." for a bare name.
std::string FolderOf(std::string_view path);

}  // namespace elvarin::importflow
