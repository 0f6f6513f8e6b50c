// Imports under review that the core holds between the import commands: a spreadsheet and
// another manager's export, one slot each. The import flows (app/importflow) define what they
// keep and overwrite it when it goes away; the core holds the slots under its lock and empties
// both when it locks and when the vault is set aside.
#pragma once

namespace elvarin::app {

class PendingImport {
 public:
  virtual ~PendingImport() = default;
};

}  // namespace elvarin::app
