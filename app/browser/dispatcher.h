// Pieces of the browser request dispatcher shared with the autofill operations and the tests.
// The dispatcher itself is Core::HandleBrowser (app/core.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/browser/types.h"
#include "core/internal/strictjson/value.h"
#include "core/matching/match.h"

namespace elvarin::app::browser {

// Titles and usernames offered for a page are cut to this many characters.
inline constexpr std::size_t kMaxListedChars = 200;
// What the reply around a result adds at most: {"id":<64 bytes>,"ok":true,"result":…,"v":1}.
inline constexpr std::size_t kReplyOverhead = 128;

// The answer to "get_fill" when the login's username and password together are too long to
// reach the browser in one reply.
inline constexpr std::string_view kFillTooLong =
    "This login is too long for the browser to fill in. Copy its username and password instead.";

// The text when it has at most 200 characters (code points), else its first 199 and "…".
std::string CutText(std::string_view text);
// The page's host in Unicode form; an IP address, or a host IDNA cannot convert, as parsed.
std::string HostUnicode(const matching::Site& page);
// The result that make(n) builds for the largest n up to count whose whole reply keeps within
// limit bytes (n = 0 when none does): a list of count items cut from the back until it fits.
// make(n) must not shrink as n grows.
strictjson::Value FitReply(std::size_t count, std::size_t limit,
                           const std::function<strictjson::Value(std::size_t)>& make);
// The reply itself when its encoding keeps within what the host takes from the program;
// otherwise (its texts wiped) the "internal" error with the request's id and the message.
strictjson::Value WithinHostLimit(strictjson::Value reply, const std::string& id, std::string_view message);
// The result of "list_matches": the page and its matches, as many of them (from the front) as
// keep the whole reply within limit bytes. "vault" names each match's vault when the listed
// ones come from more than one vault.
strictjson::Value ListMatchesResult(std::string_view origin, const matching::Site& page,
                                    const std::vector<BrowserMatch>& matches, std::size_t limit);

}  // namespace elvarin::app::browser
