// The desktop window: one GtkApplication window holding a WebKitGTK web view. The page's
// built-in files are answered from the custom scheme elvarin://app/ through the asset handler;
// the page reaches the program only through window.elvarin.invoke(name, args), a promise, and
// hears the program's events through window.elvarin.on(event, fn). Each call runs on a thread of
// its own; replies and events reach the page on the main thread.
//
// The application id makes the program a single instance per id: a second start passes its
// launch to the running instance, which shows and raises its window, and ends with status 0.
// Without a session bus the program runs as a non-unique instance and says so on stderr.
// Whichever instance gets the window also holds the lock file named in the options (when one
// is named), so that two instances never run on one data folder, with a session bus or
// without: a start that finds the lock held says so on stderr and ends with status 0.
//
// The page's print dialog (window.print) starts from the last print's settings, its "Print to
// File" offering "Elvarin Emergency Kit.pdf" in the folder last printed to, else the home folder;
// like the file dialogs, never in the working folder.
//
// The view may not leave the scheme, open windows or load a dropped file; camera access is
// granted to the app's own origin only; developer tools are off unless asked for. Its data and
// caches go to the XDG data and cache folders, in a folder named after the application id.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "platform/webview/csp.h"
#include "platform/webview/shell.h"

namespace elvarin::platform::webview {

inline constexpr std::string_view kScheme = "elvarin";
inline constexpr std::string_view kStartURL = "elvarin://app/index.html";

struct WindowOptions {
  std::string app_id;  // reverse-domain application id, also names the data folders
  std::string title = "Elvarin";
  int width = 1120, height = 800;
  int min_width = 820, min_height = 620;
  Handler assets;  // answers paths of elvarin://app/ (with the policy already applied)
  // The command bridge: the result's JSON text, or the error whose text the page sees.
  std::function<Result<SecretBytes>(std::string_view name, std::string_view args)> invoke;
  // The single-instance lock file (created 0600 when missing); empty: none. Held from before
  // the window is built until the process ends.
  std::string instance_lock;
  // Called once on the main thread when the window exists, with the window's shell, after the
  // single-instance lock is held.
  std::function<void(Shell&)> on_startup;
  // Called once on the main thread when the window closes or the program quits.
  std::function<void()> on_shutdown;
  bool developer_tools = false;
  // Lets WebKit's WebDriver drive the window (the program's test flag).
  bool automation = false;
  // For measurements: a script injected at document start, and what its posts to
  // window.webkit.messageHandlers.elvarinProbe deliver (on the main thread).
  std::string probe_script;
  std::function<void(std::string)> on_probe;
};

struct RunResult {
  int status = 0;          // 0 after a normal close
  std::string error;       // why the window could not run (status 1)
  bool calls_done = true;  // every bridge call had ended when the window was gone
};

// Runs the window until it closes. argv is handed to GTK. After the window is gone it waits a
// bounded time for bridge calls still running; replies to them are dropped.
RunResult RunWindow(WindowOptions options, int argc, char** argv);

}  // namespace elvarin::platform::webview
