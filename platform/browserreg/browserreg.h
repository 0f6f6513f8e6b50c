// Where each browser looks for native-messaging hosts, and the few system calls around it:
// writing a manifest where the browser finds it, finding the browsers' programs and starting
// one with an address. The manifests' content and the checks on it are the caller's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace elvarin::platform::browserreg {

// One browser's registration place.
struct BrowserEntry {
  std::string browser;         // display name: "Chrome", "Chromium", "Edge", "Firefox"
  std::string location;        // where the registration lives, as shown to the user
  std::filesystem::path file;  // the manifest
  bool chromeStyle = false;    // Chromium manifest form ("allowed_origins")
  bool detected = false;       // the browser is on this computer
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Every browser this system knows how to register with, in a fixed order, for the native host
  // of that name.
  virtual std::vector<BrowserEntry> Entries(std::string_view hostName) = 0;
  // Replaces the manifest file in one step. A browser runs the program that a manifest names,
  // so the file is never writable by other users, whatever the process's file-creation mask.
  virtual Status WriteManifest(const std::filesystem::path& file, std::string_view content) = 0;
  // Makes the browser find entry.file, where the system needs more than the file's place.
  virtual Status Point(const BrowserEntry& entry) = 0;
  // Whether the browser is pointed at entry.file.
  virtual bool PointsAt(const BrowserEntry& entry) = 0;
  // Undoes Point; failures are ignored.
  virtual void Unpoint(const BrowserEntry& entry) = 0;

  // The running program's own file.
  virtual std::optional<std::filesystem::path> ExecutablePath() = 0;
  // The program of a browser ("chrome", "edge" or "firefox"), when it is on this computer.
  virtual std::optional<std::filesystem::path> LocateBrowser(std::string_view id) = 0;
  // What the browser of that id is called on this computer when another browser stands in for
  // it (Chromium for Chrome); nothing otherwise.
  virtual std::optional<std::string> StandInName(std::string_view /*id*/) { return std::nullopt; }
  // Starts the program with the address as its only argument; does not wait for it.
  virtual Status OpenWith(const std::filesystem::path& program, std::string_view address) = 0;
};

}  // namespace elvarin::platform::browserreg
