// The desktop program's start-up: the long-lived objects (the core, the updater, the command
// bridge), the window with the built-in page, the tasks started once the window exists, and the
// way out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace elvarin::desktop {

// The application identifier: the single-instance id's base and the web view's folder name.
inline constexpr std::string_view kAppID = "app.elvarin.Elvarin";

// The single-instance lock file in the data folder.
inline constexpr std::string_view kInstanceLock = "elvarin.lock";

// kAppID, or, when ELVARIN_DATA_DIR is set (also when empty), kAppID + "-" + the FNV-1a hash
// of its bytes as 8 lower-case hexadecimal digits.
std::string SingleInstanceID();

// The page's files (the ui folder), built into the program.
const std::vector<std::pair<std::string_view, std::string_view>>& PageFiles();

// What a measurement adds to the window (see platform/webview/gtk_shell.h).
struct Probe {
  std::string script;
  std::function<void(std::string)> on_message;
};

// The whole program: returns its exit status. It reads no options of its own from argv.
// automation lets WebKit's WebDriver drive the window: only the program's test build (the
// target elvarin-testext, see main.cc) asks for it.
int Run(int argc, char** argv, Probe probe = {}, bool automation = false);

}  // namespace elvarin::desktop
