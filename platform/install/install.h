// Putting a new version of the program in place of the running one. On Linux the program runs
// from a versioned folder inside an install folder the user owns:
//
//   <install folder>/current -> elvarin-0.11.1     (a relative symbolic link)
//   <install folder>/elvarin-0.11.1/elvarin        (the program and the files beside it)
//
// An update is a ZIP archive of such a versioned folder's contents. It is unpacked into a new
// private folder beside the running one, the link "current" is switched to it in one step,
// and the new program is started once the running one has ended. A copy that a system package
// installed is left to the package manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::platform::install {

// Every failure of an installer; the message is a clause that fits into the sentence "The
// update couldn’t be installed (…)".
inline constexpr ErrorKind ErrInstall{"install"};

// The name of the link that names the version in use, and the start of each version's folder.
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kVersionPrefix = "elvarin-";

class Installer {
 public:
  virtual ~Installer() = default;
  // No error when this copy of the program can put a new version in its own place; otherwise
  // the reason (a copy from a system package, a program outside an install folder).
  virtual Status CanInstall() = 0;
  // Puts the version held by the verified archive in place of the running one, and has the new
  // program started once this process has ended. Nothing of the running version changes when
  // it fails.
  virtual Status Install(ByteView archive, std::string_view version) = 0;
};

// A restart waiting for this process to end. Cancel() calls it off; letting it go without
// Cancel() leaves it armed until the process ends.
class PendingRestart {
 public:
  PendingRestart() = default;
  explicit PendingRestart(int fd) : fd_(fd) {}
  PendingRestart(PendingRestart&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PendingRestart& operator=(PendingRestart&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  void Cancel();

 private:
  int fd_ = -1;
};

// Starts program (without arguments, detached, standard streams on the null device) once
// every process holding this process's end of a private pipe has ended, that is once this
// process has ended. A waiter process holds the other end and no other descriptor of this
// process; it gives up after bound.
Result<PendingRestart> RestartAfterExit(const std::filesystem::path& program,
                                        std::chrono::milliseconds bound = std::chrono::minutes(10));

// The installer of the folder form above.
class FolderInstaller : public Installer {
 public:
  struct Options {
    // The running program; empty: the file of this process (/proc/self/exe).
    std::filesystem::path program;
    // Where dpkg keeps the file lists of installed packages.
    std::filesystem::path package_lists = "/var/lib/dpkg/info";
    // Arms the restart of the new program; empty: RestartAfterExit.
    std::function<Result<PendingRestart>(const std::filesystem::path& program)> arm_restart;
  };

  FolderInstaller() : FolderInstaller(Options{}) {}
  explicit FolderInstaller(Options options);

  Status CanInstall() override;
  Status Install(ByteView archive, std::string_view version) override;

 private:
  struct Place {
    std::filesystem::path program;  // the running program, all links resolved
    std::filesystem::path folder;   // its versioned folder
    std::filesystem::path root;     // the install folder
  };
  Result<Place> place();

  Options options_;
};

}  // namespace elvarin::platform::install
