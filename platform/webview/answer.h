// The text of an answer as the window hands it to the page.
#pragma once

#include <string_view>

#include "core/base/secret.h"

namespace elvarin::platform::webview {

// Appends JSON text with every character beyond ASCII written as its \u escape (a pair of them
// above U+FFFF): the same value for JSON.parse. The web view keeps an all-ASCII text in one byte
// per character; a single "ë" in a list of 10,000 logins would otherwise make the whole answer
// two bytes per character, to convert, copy to the page and read. A byte that starts no valid
// UTF-8 sequence becomes U+FFFD.
void AppendAsciiJSON(SecretBytes& out, std::string_view json);

}  // namespace elvarin::platform::webview
