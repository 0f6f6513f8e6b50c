/*
 * Reads the page's column mappings strictly and answers the remaining import steps with fixed
 * messages. ParseColumns and ParseSheetMapping share readColumns, which calls readColumn for each
 * element on the same decoder, and the first error ends the parse. The vault matters only to
 * ImportReview and InspectExport, where it decides which message is given.
 */
#include "app/import_service.h"

#include <array>

#include "app/core.h"
#include "app/flow_helpers.h"
#include "core/internal/strictjson/decoder.h"

namespace elvarin::app {
namespace {

// 2^40, or 1,099,511,627,776; with 0 as the lower bound, negative indexes are refused.
constexpr std::int64_t kMaxIndex = std::int64_t{1} << 40;
// Keep the array size equal to the number of names: a spare slot would be an empty text and let an
// empty field through. Matching is case-sensitive.
constexpr std::array<std::string_view, 8> kFields = {"title", "website", "username", "email",
                                                     "password", "notes", "extra", "ignore"};

// The lock is released on return, so the vault may close right after; callers use the answer only
// to pick a message.
bool vaultOpen(Core& core) {
  std::lock_guard lock(core.mu());
  return core.vaultLocked() != nullptr;
}

strictjson::DecodeOptions strict() {
  strictjson::DecodeOptions o;
  o.reject_unknown = true;
  o.null_as_absent = false;
  return o;
}

Status readColumn(strictjson::Decoder& d, ColumnMapping& out) {
  // These record that a key was seen, not its value, so column 0 and an empty header count as
  // given.
  bool column = false, header = false, field = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "column") {
      column = true;
      return d.Int(out.column, 0, kMaxIndex);
    }
    if (name == "header") {
      header = true;
      return d.String(out.header);
    }
    if (name == "field") {
      field = true;
      return d.String(out.field);
    }
    return d.Unknown(name);
  }));
  if (!column) return Fail(d.Missing("column"));
  if (!header) return Fail(d.Missing("header"));
  if (!field) return Fail(d.Missing("field"));
  for (auto f : kFields) {
    if (out.field == f) return Ok();
  }
  return Fail(Error(std::string("unknown import field")).WithDetail(out.field));
}

Status readColumns(strictjson::Decoder& d, std::vector<ColumnMapping>& out) {
  // Peeks first so that a value of another type gets this message. An empty list passes, and
  // repeated columns are kept.
  if (d.Peek() != strictjson::TokenKind::kBeginArray) return Fail(Error(std::string("columns must be a list")));
  return d.Array([&]() -> Status {
    ColumnMapping c;
    ELV_TRY(readColumn(d, c));
    out.push_back(std::move(c));
    return Ok();
  });
}

}  // namespace

Result<std::vector<ColumnMapping>> NullImport::ParseColumns(std::string_view raw) {
  strictjson::Decoder d(raw, strict());
  std::vector<ColumnMapping> out;
  ELV_TRY(readColumns(d, out));
  // Comes last so that text after the list is not overlooked.
  ELV_TRY(d.End());
  return out;
}

Result<SheetMapping> NullImport::ParseSheetMapping(std::string_view raw) {
  strictjson::Decoder d(raw, strict());
  SheetMapping m;
  bool sheet = false, row = false, columns = false;
  ELV_TRY(d.Object([&](std::string_view name) -> Status {
    if (name == "sheet") {
      sheet = true;
      return d.String(m.sheet);
    }
    if (name == "header_row") {
      row = true;
      return d.Int(m.header_row, 0, kMaxIndex);
    }
    if (name == "columns") {
      columns = true;
      return readColumns(d, m.columns);
    }
    return d.Unknown(name);
  }));
  if (!sheet) return Fail(d.Missing("sheet"));
  if (!row) return Fail(d.Missing("header_row"));
  if (!columns) return Fail(d.Missing("columns"));
  ELV_TRY(d.End());
  return m;
}

Result<strictjson::Value> NullImport::InspectFile(const std::string&, const std::optional<std::string>&) {
  return Fail(plain(kImportMissingText));
}

Result<strictjson::Value> NullImport::Preview(const std::string&, std::optional<std::int64_t>,
                                              const std::vector<ColumnMapping>&) {
  return Fail(plain("Choose a file first."));
}

Result<strictjson::Value> NullImport::ImportReview(const SheetMapping&) {
  // A locked vault is reported before the missing file.
  if (!vaultOpen(core_)) return Fail(plain("Unlock your vault before importing."));
  return Fail(plain("Choose a file first."));
}

Result<std::int64_t> NullImport::ImportCommitInto(const std::string&, const std::vector<std::int64_t>&) {
  return Fail(plain("Nothing to import. Start again."));
}

void NullImport::CancelPending() {
  // setPendingLocked is called with the core's mutex held.
  std::lock_guard lock(core_.mu());
  core_.setPendingLocked(nullptr, nullptr);
}

Result<strictjson::Value> NullImport::InspectExport(const std::string&) {
  if (!vaultOpen(core_)) return Fail(plain("Unlock your vault before importing."));
  return Fail(plain(kImportMissingText));
}

Result<strictjson::Value> NullImport::ImportExportCommit(const ExportCommitInput&) {
  return Fail(plain("Nothing to import. Please start again."));
}

}  // namespace elvarin::app
