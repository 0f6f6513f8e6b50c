// Imports under review that the core holds between the import commands. The import flows
// define what they keep; the core only holds and drops them (on lock and when the vault is set
// aside).
#pragma once

namespace elvarin::app {

class PendingImport {
 public:
  virtual ~PendingImport() = default;
};

}  // namespace elvarin::app
