// Small text helpers of the vault store: UTF-8 walking, Unicode white space, NFC.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/base/secret.h"

namespace elvarin::vault::text {

// Decodes the character at pos; an invalid byte reads as U+FFFD of width 1.
std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t& out);
using ::elvarin::AppendUTF8;
// The White_Space property (the characters Go's unicode.IsSpace accepts).
bool IsSpace(char32_t c);
// s without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Number of characters (invalid bytes count one each).
std::size_t CountRunes(std::string_view s);
// The password in Unicode normalisation form NFC, as UTF-8 in a zeroing buffer; every
// intermediate buffer is zeroed too.
Result<SecretBytes> NormalizeNFC(std::string_view password);
// Go-style %q: double quotes, backslash escapes for quotes, backslashes and unprintables.
std::string Quote(std::string_view s);

}  // namespace elvarin::vault::text
