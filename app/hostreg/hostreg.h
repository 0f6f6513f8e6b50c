// Registering the native host with the installed browsers: the manifests that let a browser
// start elvarin-native-host for the Elvarin extension, whether each browser is set up, the
// supported browsers with the extension's store pages, and opening such a page.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/internal/strictjson/value.h"
#include "platform/browserreg/browserreg.h"

namespace elvarin::app {

using platform::browserreg::BrowserEntry;
using platform::browserreg::Registry;

// The name the extension connects to.
inline constexpr std::string_view kNativeHostName = "app.elvarin.nativehost";
// The host program, beside the desktop program's own file.
inline constexpr std::string_view kHostProgram = "elvarin-native-host";

inline constexpr std::string_view kChromeStoreURL =
    "https://chromewebstore.google.com/detail/elvarin/kcdjahkmimbgpfncdmgofeljopjaeiaj";
inline constexpr std::string_view kFirefoxStoreURL = "https://addons.mozilla.org/firefox/addon/elvarin/";

// One browser's registration, for the page.
struct BrowserStatus {
  std::string Browser;
  bool Detected = false;
  bool Installed = false;
  std::string Location;
  // {"browser", "detected", "installed", "location"}
  strictjson::Value JSON() const;
  friend bool operator==(const BrowserStatus&, const BrowserStatus&) = default;
};

// One supported browser, for the page.
struct BrowserApp {
  std::string ID;    // "chrome", "firefox", "edge"
  std::string Name;  // "Google Chrome", "Firefox", "Microsoft Edge"
  std::string Kind;  // "chrome" for the Chromium family, "firefox"
  bool Found = false;
  std::optional<std::string> StoreURL;
  // {"id", "name", "kind", "found", "store_url"}; store_url null when there is none
  strictjson::Value JSON() const;
};

// The host program's path: the running program's folder joined with kHostProgram, absolute.
std::optional<std::filesystem::path> ExpectedHostPath(Registry& reg);
// The same, when it exists as a regular file; otherwise the reason for the user.
Result<std::filesystem::path> hostPath(Registry& reg);
std::vector<BrowserEntry> browserEntries(Registry& reg);

// Writes each browser's manifest and points the browser at it; browsers not on this computer
// are left alone. The first failure is returned; browsers done before it stay done.
Result<std::vector<BrowserStatus>> BrowserInstall(Registry& reg);
// Removes every registration; never fails.
Status BrowserRemove(Registry& reg);
std::vector<BrowserStatus> BrowserStatuses(Registry& reg);
std::vector<BrowserApp> BrowserApps(Registry& reg);
// Opens the extension's store page in that browser ("chrome", "firefox" or "edge").
Status OpenStore(Registry& reg, std::string_view id);
// OpenStore over a given browser table.
Status openStoreIn(Registry& reg, std::string_view id, std::span<const BrowserApp> apps);

// The manifests, members in the browsers' documented order.
strictjson::Value chromeManifest(const std::string& hostPath);
strictjson::Value firefoxManifest(const std::string& hostPath);
// Two-space indentation and a final line break; "path: cause" on failure.
Status writeJSON(Registry& reg, const std::filesystem::path& path, const strictjson::Value& value);
// Whether the manifest's "path" is exactly hostPath (false when !hostKnown or unreadable).
bool manifestPointsAt(const std::filesystem::path& manifest, const std::string& hostPath, bool hostKnown);

bool isDir(const std::filesystem::path& p);
bool isFile(const std::filesystem::path& p);

}  // namespace elvarin::app
