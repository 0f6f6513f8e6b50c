// The built-in allow lists: the published extension's two Chromium identifiers (the store build
// and the developer build) and its Firefox add-on identifier. A program built for the tests
// that drive a real browser (ELVARIN_TEST_EXTENSION) also admits the test extension of
// tests/browser/extension, whose identifier its public key fixes; release programs never do.
#include <array>
#include <span>
#include <string_view>

#include "core/protocol/protocol.h"

namespace elvarin::protocol {

namespace {

constexpr std::array kChromeIDs = {
    std::string_view("kcdjahkmimbgpfncdmgofeljopjaeiaj"),
    std::string_view("hgbmoefpomjgnjlbkpaipdfcjlcogfhn"),
#ifdef ELVARIN_TEST_EXTENSION
    std::string_view("nbemikfonhhdjehkelabooooegionogn"),
#endif
};
constexpr std::array kFirefoxIDs = {
    std::string_view("extension@elvarin.app"),
};

}  // namespace

std::span<const std::string_view> ChromeExtensionIDs() { return kChromeIDs; }
std::span<const std::string_view> FirefoxExtensionIDs() { return kFirefoxIDs; }

}  // namespace elvarin::protocol
