// What the Core's flows share: errors whose message is a sentence for the person, how long a
// login stays in the Trash, and whether a Secret Key was typed at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/vault/text.h"

namespace elvarin::app {

// An error with the text as its message, as the page shows it.
inline Error plain(std::string_view text) { return Error(std::string(text)); }
// The same, with the error that caused it.
inline Error plainErr(std::string_view text, Error cause) { return Error(std::string(text)).WithCause(std::move(cause)); }

// A login in the Trash is removed for good this long after it was deleted.
inline constexpr auto kTrashLife = std::chrono::hours(24 * 30);

// Whether a Secret Key was given: anything but spaces.
inline bool typedKey(const std::optional<std::string>& key) { return key && !vault::text::TrimSpace(*key).empty(); }

}  // namespace elvarin::app
