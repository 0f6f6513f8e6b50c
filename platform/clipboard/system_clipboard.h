// The desktop's clipboard (GTK): the text targets plus the target
// "x-kde-passwordManagerHint" with the value "secret", which clipboard managers and
// clipboard histories honour by not keeping the text.
//
// GTK is used only on the thread that runs the default main context (the window's event
// loop); CopySecret may be called from any thread and hands its work to that loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/clipboard/clipboard.h"

namespace elvarin::clipboard {

class SystemClipboard : public ClipboardSink {
 public:
  // How the clearing task waits; tests may shorten it.
  using Sleep = std::function<void(std::chrono::seconds)>;

  SystemClipboard();
  explicit SystemClipboard(Sleep sleep);

  // Takes the clipboard with the text and starts a clearing task of its own that, after the
  // given seconds, empties the clipboard when it still holds exactly this text. The only
  // error is "Couldn't use the clipboard." (no display, the event loop did not answer, or
  // the text holds a NUL character).
  Status CopySecret(std::string_view text, std::uint32_t seconds) override;

 private:
  Sleep sleep_;
};

}  // namespace elvarin::clipboard
