// The name the program gives itself: to peers (identify's agent version) and to the sync web
// service (its User-Agent header).
#pragma once

#include <string_view>

namespace elvarin::syncnet {

inline constexpr std::string_view kUserAgent = "Elvarin";

}  // namespace elvarin::syncnet
