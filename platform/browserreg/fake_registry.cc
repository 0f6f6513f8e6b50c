/*
 * Keeps pointers, programs and failures in public maps and sets that a test fills and reads back,
 * while manifests are real files below folder_. Entries builds the rows a caller passes on to
 * WriteManifest, Point, PointsAt and Unpoint. Pointers, undetected and failPoints are keyed by
 * display name ("Chrome"), but programs and standIns by browser id ("chrome"), so a key of the
 * wrong kind just finds nothing.
 */
#include "platform/browserreg/fake_registry.h"

#include <fstream>

namespace elvarin::platform::browserreg {

namespace fs = std::filesystem;

FakeRegistry::FakeRegistry(fs::path folder) : folder_(std::move(folder)) {}

std::vector<BrowserEntry> FakeRegistry::Entries(std::string_view hostName) {
  struct Row {
    const char* browser;
    const char* vendor;
    const char* file;
    bool chromeStyle;
  };
  static constexpr Row kRows[] = {
      {"Chrome", "Google\\Chrome", "chrome.json", true},
      {"Edge", "Microsoft\\Edge", "edge.json", true},
      {"Firefox", "Mozilla", "firefox.json", false},
  };
  std::vector<BrowserEntry> out;
  for (const auto& r : kRows) {
    BrowserEntry e;
    e.browser = r.browser;
    std::string vendor = r.vendor;
    e.location = "HKCU\\Software\\" + vendor + "\\NativeMessagingHosts\\" +
                 std::string(hostName);
    // The host name goes into the location only: entries for two different hosts share the same
    // chrome.json.
    e.file = folder_ / "NativeMessagingHosts" / r.file;
    e.chromeStyle = r.chromeStyle;
    e.detected = !undetected.contains(r.browser);
    out.push_back(std::move(e));
  }
  return out;
}

Status FakeRegistry::WriteManifest(const fs::path& file, std::string_view content) {
  // Checked before the disk is touched, so an earlier manifest stays as it was and nothing is
  // added to written.
  if (failWrites.contains(file)) return Fail(Error("disk full"));
  std::error_code ec;
  // The error code keeps this from throwing; if the folder could not be made, the open fails and
  // the stream check below reports it.
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) return Fail(Error("write failed"));
  written.push_back(file);
  return Ok();
}

Status FakeRegistry::Point(const BrowserEntry& entry) {
  if (failPoints.contains(entry.browser)) return Fail(Error("Access is denied."));
  pointers[entry.browser] = entry.file.string();
  return Ok();
}

bool FakeRegistry::PointsAt(const BrowserEntry& entry) {
  auto it = pointers.find(entry.browser);
  // Compared as text without looking at the disk: "a/./b" equals "a/b", and the file need not
  // exist.
  return it != pointers.end() && fs::path(it->second).lexically_normal() == entry.file.lexically_normal();
}

void FakeRegistry::Unpoint(const BrowserEntry& entry) { pointers.erase(entry.browser); }

std::optional<fs::path> FakeRegistry::LocateBrowser(std::string_view id) {
  auto it = programs.find(std::string(id));
  if (it == programs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeRegistry::StandInName(std::string_view id) {
  auto it = standIns.find(std::string(id));
  if (it == standIns.end()) return std::nullopt;
  return it->second;
}

Status FakeRegistry::OpenWith(const fs::path& program, std::string_view address) {
  if (failOpen) {
    // Copied before the reset destroys it; the failure applies to one start, and the next is
    // recorded in opened.
    std::string text = *failOpen;
    failOpen.reset();
    return Fail(Error(text));
  }
  opened.emplace_back(program, std::string(address));
  return Ok();
}

}  // namespace elvarin::platform::browserreg
