/*
 * Joins the bridge to the core's import operations, the updater and the browser pipe. Import calls
 * copy the app records into those of the core, run one operation and turn its result into a JSON
 * value; a failure is passed on as it came. The browser pipe keeps the server it has started and
 * stops it on request.
 */
#include "app/bridge/services.h"

#include "app/browser/ipc_server.h"
#include "app/importflow/importflow.h"
#include "core/internal/strictjson/strictjson.h"
#include "core/mapping/mapping.h"

namespace elvarin::bridge {
namespace {

// A record in its own JSON form, as a value the bridge writes.
template <class T>
Result<strictjson::Value> asValue(const T& record) {
  // Goes through text: the record's own marshaller fixes the key names, and the parse makes a
  // value of them.
  return strictjson::ParseValue(importflow::MarshalJSON(record));
}

// Being the more specialised template, this one is chosen for a Result, so the error is dealt with
// before the record is read.
template <class T>
Result<strictjson::Value> asValue(Result<T> r) {
  if (!r) return Fail(std::move(r).error());
  return asValue(*r);
}

// Keeps order and duplicates. The braces fill by position, so the order column, header, field must
// match the record.
std::vector<mapping::ColumnMapping> toMapping(const std::vector<app::ColumnMapping>& cols) {
  std::vector<mapping::ColumnMapping> out;
  for (const auto& c : cols) out.push_back({c.column, c.header, c.field});
  return out;
}

std::vector<app::ColumnMapping> fromMapping(const std::vector<mapping::ColumnMapping>& cols) {
  std::vector<app::ColumnMapping> out;
  for (const auto& c : cols) out.push_back({c.column, c.header, c.field});
  return out;
}

}  // namespace

Result<std::vector<app::ColumnMapping>> CoreImport::ParseColumns(std::string_view raw) {
  ELV_ASSIGN(auto cols, mapping::ParseColumns(raw));
  return fromMapping(cols);
}

Result<app::SheetMapping> CoreImport::ParseSheetMapping(std::string_view raw) {
  ELV_ASSIGN(auto m, mapping::ParseSheetMapping(raw));
  return app::SheetMapping{m.sheet, m.header_row, fromMapping(m.columns)};
}

Result<strictjson::Value> CoreImport::InspectFile(const std::string& path, const std::optional<std::string>& password) {
  return asValue(core_.InspectFile(path, password));
}

Result<strictjson::Value> CoreImport::Preview(const std::string& sheet, std::optional<std::int64_t> headerRow,
                                              const std::vector<app::ColumnMapping>& columns) {
  return asValue(core_.Preview(sheet, headerRow, toMapping(columns)));
}

Result<strictjson::Value> CoreImport::ImportReview(const app::SheetMapping& m) {
  return asValue(core_.ImportReview(mapping::SheetMapping{m.sheet, m.header_row, toMapping(m.columns)}));
}

Result<std::int64_t> CoreImport::ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes) {
  return core_.ImportCommitInto(vaultID, indexes);
}

Result<strictjson::Value> CoreImport::InspectExport(const std::string& path) { return asValue(core_.InspectExport(path)); }

Result<strictjson::Value> CoreImport::ImportExportCommit(const app::ExportCommitInput& in) {
  // Filled by position: byGroup and skipDuplicates are easily swapped without a complaint from the
  // compiler.
  return asValue(core_.ImportExportCommit(importflow::ExportCommitInput{in.vaultId, in.byGroup, in.skipDuplicates}));
}

Result<std::optional<std::string>> UpdaterService::check(bool quiet) {
  ELV_ASSIGN(auto release, u_.check(quiet));
  // Three outcomes: an error, success with no version when there is no release, or the release's
  // version.
  if (!release) return std::optional<std::string>();
  return std::optional<std::string>(release->Version);
}

void BrowserPipe::Start(app::Core& core, clipboard::ClipboardSink& clipboard, std::function<void()> onChange) {
  // A second call does nothing, and its onChange is dropped. After a failed start server_ is still
  // empty, so a later call tries again.
  if (server_) return;
  auto s = app::browser::ServeIPC(core, clipboard, std::move(onChange));
  // Without its socket the program still runs; the browser extension then finds it closed.
  if (s) server_ = std::move(*s);
}

void BrowserPipe::Stop() {
  // Does nothing when no server was started.
  if (server_) server_->Stop();
}

}  // namespace elvarin::bridge
