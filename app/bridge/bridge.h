// The command bridge: the one call through which the page reaches the program. Invoke takes a
// command name and the JSON text of its argument object, decodes the arguments strictly into
// the command's record, calls one operation of the core, the updater, the import service, the
// browser set-up or the window shell, and answers one JSON value or an error whose text the
// page shows unchanged. Anything that cannot be decoded, and any name outside the table,
// answers "Something went wrong.".
//
// The bridge keeps no state between calls and takes no lock; calls may overlap, each on a task
// of its own (the shell's choice). Results that carry secrets are built in zeroing buffers.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/core.h"
#include "app/import_service.h"
#include "app/updates.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "platform/browserreg/browserreg.h"
#include "platform/clipboard/clipboard.h"
#include "platform/sound/sound.h"
#include "platform/webview/shell.h"

namespace elvarin::bridge {

inline constexpr std::string_view kSomethingWrong = "Something went wrong.";

// What the bridge calls. Every reference outlives the bridge.
struct Services {
  app::Core& core;
  app::Updates& updates;
  app::ImportService& imports;
  platform::webview::Shell& shell;
  clipboard::ClipboardSink& clipboard;  // secrets, cleared after the user's time
  platform::sound::Sound& sound;
  platform::browserreg::Registry& registry;
};

class Bridge {
 public:
  explicit Bridge(Services services) : s_(services) {}

  // The result as JSON text (in a buffer that is zeroed when released), or the error.
  Result<SecretBytes> Invoke(std::string_view name, std::string_view args);

  // The command names, in table order.
  static std::vector<std::string_view> Commands();

  const Services& services() const { return s_; }

 private:
  Services s_;
};

}  // namespace elvarin::bridge
