// Where a backup folder makes sense, and what kind of place a chosen folder is: inside a
// cloud-synchronised folder ("cloud"), on a removable drive ("external"), or on the computer
// itself ("computer"). A vault without a Secret Key is never backed up into a cloud folder,
// and the page warns about a folder on the computer. The places themselves are found by the
// platform (platform/drives); this is the portable part over them. Nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvarin::backup {

inline constexpr std::string_view kCloud = "cloud";
inline constexpr std::string_view kExternal = "external";
inline constexpr std::string_view kComputer = "computer";

// One candidate location.
struct Place {
  std::string name;   // shown in the list, e.g. "Dropbox" or "External drive (USBSTICK)"
  std::string short_name;  // used in labels: the service's name or the drive's name
  std::string path;   // the folder on disk
  std::string kind;   // "cloud" or "external"
};

// One entry of the suggestions for the page (JSON keys name, path, kind, shows).
struct FolderSuggestion {
  std::string name;
  std::string path;
  std::string kind;
  std::string shows;  // the label the backup folder will have once chosen
};

struct FolderDescription {
  std::string label;
  std::string kind;
};

// The suggestions for places: cloud places first, each group in its own order.
std::vector<FolderSuggestion> BackupFolderSuggestions(const std::vector<Place>& places);
// The label and kind of any folder, given the home folder (empty when unknown) and places.
FolderDescription DescribeIn(std::string_view path, std::string_view home, const std::vector<Place>& places);
// The first place of each distinct folder (after following links), order kept.
std::vector<Place> DedupePlaces(const std::vector<Place>& places);

// The path of target relative to base when target is base itself (".") or lies under it.
// Path elements are compared exactly, as this system's file names are case-sensitive.
std::optional<std::string> Within(std::string_view base, std::string_view target);
// The path with every link followed; unchanged when that fails (it does not exist).
std::string Resolved(std::string_view path);
// Joins a label's parts with the path separator.
std::string JoinLabel(std::string_view first, std::string_view rest);

}  // namespace elvarin::backup
