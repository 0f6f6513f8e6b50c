// The real services behind the bridge's seams: the core's import flows, the updater and the
// browser pipe server.
#pragma once

#include <memory>

#include "app/core.h"
#include "app/import_service.h"
#include "app/pipe_server.h"
#include "app/browser/ipc_server.h"
#include "app/update/updater.h"
#include "app/updates.h"

namespace elvarin::bridge {

// The core's own import flows, their records in their JSON forms.
class CoreImport final : public app::ImportService {
 public:
  explicit CoreImport(app::Core& core) : core_(core) {}
  Result<std::vector<app::ColumnMapping>> ParseColumns(std::string_view raw) override;
  Result<app::SheetMapping> ParseSheetMapping(std::string_view raw) override;
  Result<strictjson::Value> InspectFile(const std::string& path, const std::optional<std::string>& password) override;
  Result<strictjson::Value> Preview(const std::string& sheet, std::optional<std::int64_t> headerRow,
                                    const std::vector<app::ColumnMapping>& columns) override;
  Result<strictjson::Value> ImportReview(const app::SheetMapping& mapping) override;
  Result<std::int64_t> ImportCommitInto(const std::string& vaultID, const std::vector<std::int64_t>& indexes) override;
  void CancelPending() override { core_.CancelPending(); }
  Result<strictjson::Value> InspectExport(const std::string& path) override;
  Result<strictjson::Value> ImportExportCommit(const app::ExportCommitInput& input) override;

 private:
  app::Core& core_;
};

// The updater behind the bridge's update commands and the start-up's update task.
class UpdaterService final : public app::Updates {
 public:
  explicit UpdaterService(app::update::Updater& u) : u_(u) {}
  Result<std::optional<std::string>> check(bool quiet) override;
  Status Install() override { return u_.Install(); }
  void StartLoop() override { u_.StartLoop(); }

 private:
  app::update::Updater& u_;
};

// The socket server that answers the native host.
class BrowserPipe final : public app::PipeServer {
 public:
  void Start(app::Core& core, clipboard::ClipboardSink& clipboard, std::function<void()> onChange) override;
  void Stop() override;
  ~BrowserPipe() override { Stop(); }

 private:
  std::unique_ptr<app::browser::IPCServer> server_;
};

}  // namespace elvarin::bridge
