// The window of the desktop program as the rest of the program sees it: events to the page,
// showing the window, quitting, the three file dialogs, plain text on the clipboard and opening
// a web address in the default browser. The GTK and WebKitGTK window (gtk_shell.h) is the real
// one; FakeShell (fake_shell.h) stands in for tests. Nothing outside platform/ sees a GUI type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace elvarin::platform::webview {

// One filter of a file dialog: its label and its patterns ("*.elvarin").
struct FileFilter {
  std::string label;
  std::vector<std::string> patterns;
};

struct FileDialog {
  std::string title;
  std::string default_name;  // save dialogs only
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to the page; payload is JSON text (empty: the event carries no data).
  // Callable from any thread; never blocks and never waits for the page.
  virtual void Emit(std::string_view event, std::string_view payload) = 0;
  // Shows the window and restores it from the minimised state.
  virtual void ShowMain() = 0;
  // Asks the window to close, which ends the program.
  virtual void Quit() = 0;
  // The dialogs answer the chosen path, or nothing when cancelled or when they failed. They
  // may be called from any thread and wait for the user. Each opens in the folder last chosen in
  // a dialog of the same title while the program runs, else in the home folder.
  virtual std::optional<std::string> OpenFile(const FileDialog& dialog) = 0;
  virtual std::optional<std::string> ChooseFolder(const FileDialog& dialog) = 0;
  virtual std::optional<std::string> SaveFile(const FileDialog& dialog) = 0;
  // Plain text on the clipboard (no clearing, no history exclusion).
  virtual Status SetClipboardText(std::string_view text) = 0;
  // Opens an http or https address in the default browser; anything else is refused.
  virtual Status OpenURL(std::string_view url) = 0;
};

// Whether a web address may be handed to the default browser: http or https with a host, no
// control characters or spaces.
bool OpenableURL(std::string_view url);

}  // namespace elvarin::platform::webview
