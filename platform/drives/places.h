// The places on this computer where a backup folder makes sense: the folders that Linux
// cloud clients keep in step (OneDrive, Dropbox, Nextcloud, ownCloud, Google Drive) and
// mounted removable drives. Computed afresh on every call.
#pragma once

#include <string>
#include <vector>

#include "core/backup/folders.h"

namespace elvarin::platform::drives {

// What the search looks at; every part can be pointed elsewhere for tests.
struct Environment {
  std::string home;        // the user's home folder; empty when unknown
  std::string user;        // the user's login name, for the removable-media folders
  std::string runtimeDir;  // XDG_RUNTIME_DIR, where GVfs mounts network drives
  std::string mountinfo = "/proc/self/mountinfo";
  // Folders under which the desktop mounts removable drives, one folder per drive.
  std::vector<std::string> mediaRoots;  // default: /run/media/<user>, /media/<user>
};

// This process's environment: HOME (else the password database), the login name,
// XDG_RUNTIME_DIR.
Environment CurrentEnvironment();

// The candidate places, in this order, each only when it is a folder: OneDrive, Dropbox
// (the client's info.json, then ~/Dropbox), Nextcloud and ownCloud (the clients' configured
// folders, then the default one), Google Drive, then removable drives by name. Not yet
// de-duplicated.
std::vector<backup::Place> PlatformPlaces(const Environment& env);

// The Dropbox folders that the client's info.json names: "personal", then "business".
std::vector<std::string> DropboxPaths(const std::string& home);

// The current places, de-duplicated.
std::vector<backup::Place> CurrentPlaces();

// What the page offers when the user chooses a backup folder: the current places, cloud ones
// first.
std::vector<backup::FolderSuggestion> BackupFolderSuggestions();
// The label and kind of a folder the user chose, against the current places and home folder.
backup::FolderDescription DescribeFolder(std::string_view path);

}  // namespace elvarin::platform::drives
