// What the command bridge needs of import: the core's import operations behind the import
// screens. The import subsystem provides the real service; until then NullImport stands in: it
// reads the page's column mappings as the import flow does, keeps nothing pending and answers
// each step as the flow answers when no file was read.
//
// The records that the flow answers (InspectResult, PreviewResult, ImportCandidate,
// ExportInspectResult, ExportCommitResult) each have their own JSON form, which the flow
// writes; the service hands them over in that form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/internal/strictjson/value.h"

namespace elvarin::app {

class Core;

// One column of a sheet mapping: its 0-based index, its header text and the field it fills
// ("title", "website", "username", "email", "password", "notes", "extra" or "ignore").
struct ColumnMapping {
  std::int64_t column = 0;
  std::string header;
  std::string field;
};

struct SheetMapping {
  std::string sheet;
  std::int64_t header_row = 0;
  std::vector<ColumnMapping> columns;
};

struct ExportCommitInput {
  std::string vaultId;  // empty: "default"
  bool byGroup = false;
  bool skipDuplicates = false;
};

inline constexpr std::string_view kImportMissingText = "Elvarin can’t read import files in this version.";

class ImportService {
 public:
  virtual ~ImportService() = default;
  // The strict readers of the page's column list and sheet mapping.
  virtual Result<std::vector<ColumnMapping>> ParseColumns(std::string_view raw) = 0;
  virtual Result<SheetMapping> ParseSheetMapping(std::string_view raw) = 0;

  virtual Result<strictjson::Value> InspectFile(const std::string& path, const std::optional<std::string>& password) = 0;
  virtual Result<strictjson::Value> Preview(const std::string& sheet, std::optional<std::int64_t> headerRow,
                                            const std::vector<ColumnMapping>& columns) = 0;
  virtual Result<strictjson::Value> ImportReview(const SheetMapping& mapping) = 0;
  virtual Result<std::int64_t> ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes) = 0;
  virtual void CancelPending() = 0;
  virtual Result<strictjson::Value> InspectExport(const std::string& path) = 0;
  virtual Result<strictjson::Value> ImportExportCommit(const ExportCommitInput& input) = 0;
};

class NullImport : public ImportService {
 public:
  explicit NullImport(Core& core) : core_(core) {}
  Result<std::vector<ColumnMapping>> ParseColumns(std::string_view raw) override;
  Result<SheetMapping> ParseSheetMapping(std::string_view raw) override;
  Result<strictjson::Value> InspectFile(const std::string& path, const std::optional<std::string>& password) override;
  Result<strictjson::Value> Preview(const std::string& sheet, std::optional<std::int64_t> headerRow,
                                    const std::vector<ColumnMapping>& columns) override;
  Result<strictjson::Value> ImportReview(const SheetMapping& mapping) override;
  Result<std::int64_t> ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes) override;
  void CancelPending() override;
  Result<strictjson::Value> InspectExport(const std::string& path) override;
  Result<strictjson::Value> ImportExportCommit(const ExportCommitInput& input) override;

 private:
  Core& core_;
};

}  // namespace elvarin::app
