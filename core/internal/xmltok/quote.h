// Quoted forms of texts for error details: double quotes with backslash escapes, the way the
// readers' messages show a name or value ("%q").
#pragma once

#include <string>
#include <string_view>

namespace elvarin::xmltok {

// A text in double quotes: backslash and quote escaped, control and non-printable characters
// as \n, \t, \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);
// One character (the code point of the given value) in single quotes, escaped the same way.
std::string QuoteRune(char32_t c);

}  // namespace elvarin::xmltok
