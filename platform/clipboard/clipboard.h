// The clipboard as the program uses it: a place to put one secret for a short time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error.h"

namespace elvarin::clipboard {

inline constexpr ErrorKind ErrClipboard{"clipboard"};
inline constexpr std::string_view kClipboardFailed = "Couldn't use the clipboard.";

// Puts a secret on the clipboard, marked so that clipboard managers and history keep it out,
// and removes it again after the given number of seconds when the clipboard still holds
// exactly that text.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  virtual Status CopySecret(std::string_view text, std::uint32_t seconds) = 0;
};

}  // namespace elvarin::clipboard
