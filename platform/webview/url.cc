/*
 * Judges a web address by its prefix, length, bytes and the first character after the scheme,
 * without parsing it any further.
 */
#include "platform/webview/shell.h"

namespace elvarin::platform::webview {

bool OpenableURL(std::string_view url) {
  std::string_view rest;
  if (url.size() > 7 && (url.substr(0, 7) == "http://" || url.substr(0, 7) == "HTTP://")) {
    rest = url.substr(7);
  } else if (url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (url.size() > 8192) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // A host must follow the scheme.
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

}  // namespace elvarin::platform::webview
