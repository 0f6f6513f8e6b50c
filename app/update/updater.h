// The updater: finds out whether a newer version is published, shows it through the core's
// update status, and on request downloads it, proves it genuine with its minisign signature
// against the key built into the program, puts it in place and quits. A background task
// checks on its own at a slow pace while the person allows automatic checks.
//
// Threads: the update task and the bridge's calls (check_for_update, install_update) may run at
// the same time. One installation at a time (an atomic flag); the pending release sits under
// its own lock, never held during network work; status changes are serialised by a lock of
// their own, taken before the core's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/records.h"
#include "app/update/http.h"
#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/internal/strictjson/value.h"
#include "platform/install/install.h"

namespace elvarin::app {
class Core;
}

namespace elvarin::app::update {

// The update manifest of the maker's download server, the maker's web site, and the public
// key that signs releases (standard base64 of its two-line minisign file, final line feed
// included). Fixed: no setting changes them.
inline constexpr std::string_view kEndpoint = "https://updates.elvarin.app/latest.json";
inline constexpr std::string_view kUpdateHost = "updates.elvarin.app";
inline constexpr std::string_view kSite = "elvarin.app";
inline constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjZDQjI3OTVDN0Y4MzNEMQpSV1RSTS9qSGxTZkx0bWo0"
    "OXhhK0FuM21vRWdZeExac2RrekNjSmtxWCs2cjhDL0l0Tk1SS3ViYwo=\n";

// The manifest is read up to this many bytes; a longer one is cut there.
inline constexpr std::size_t kManifestLimit = 1048576;
// The largest download accepted (256 MiB): the whole package is held in memory until its
// signature has been checked.
inline constexpr std::size_t kDownloadLimit = 256u << 20;

// A download failure the network caused; its text is the wrapped error's.
inline constexpr ErrorKind ErrNetwork{"update network"};
// The downloaded package failed the signature check.
inline constexpr ErrorKind ErrUpdateFailed{"update failed"};
// Every other sentence of the updater for the person (check failures, busy, nothing pending).
inline constexpr ErrorKind ErrUpdate{"update"};
// The causes inside ErrUpdateFailed; they never reach the person.
inline constexpr ErrorKind ErrNoSignedVersion{"no signed version"};
inline constexpr ErrorKind ErrSignedVersionMismatch{"signed version mismatch"};

inline constexpr std::string_view kAlreadyInstallingText = "Elvarin is already installing an update.";
inline constexpr std::string_view kNothingToInstallText = "There’s no update to install. Check for updates first.";
inline constexpr std::string_view kUpdateFailedText =
    "The downloaded update failed Elvarin’s security check, so it wasn’t installed. Please try again later.";
inline constexpr std::string_view kDownloadUnfinishedText =
    "The download didn’t finish. Check your internet connection and try again.";

// A newer release found by a check.
struct Release {
  std::string Version;  // normalised: no "v", no build metadata
  std::optional<std::string> Notes;
  std::string URL;
  std::string Signature;  // standard base64 of a minisign signature file
  bool operator==(const Release&) const = default;
};

// The processor word of this build ("x86_64", "aarch64", "i686").
std::string_view Processor();
// The manifest's platform keys for this build, in the order they are tried:
// "linux-" + processor, then "linux-" + processor + "-zip".
std::vector<std::string> PlatformKeys();

// Checks the signature over the data with the public key (both as base64 texts of minisign
// files) and that the signed trusted comment names the release's version.
Status verifyUpdate(ByteView data, std::string_view signature, std::string_view publicKey,
                    std::string_view version);

// The sentence the person sees after a failed installation.
std::string installError(const Error& err);

// Whole percentages of a download of known length, each sent once, when it changes.
class Progress {
 public:
  Progress(std::int64_t length, std::function<void(int)> send) : length_(length), send_(std::move(send)) {}
  void Add(std::size_t n);

 private:
  std::int64_t length_;
  std::int64_t received_ = 0;
  int last_ = -1;
  std::function<void(int)> send_;
};

class Updater {
 public:
  // Sends an event to the page: "state-changed" without payload, "update-progress" with an
  // integer. Must not wait for the page nor call back into the updater.
  using EmitFunc = std::function<void(const std::string& event, const std::optional<strictjson::Value>& payload)>;

  // Network limits. The defaults are the program's; tests shorten them and trust their own
  // certificate authority.
  struct Network {
    std::string ca_file;  // empty: the system's certificate authorities
    // The manifest: 30 seconds in all.
    http::Limits check{std::chrono::seconds(30), {}, {}, {}};
    // The package: 30 seconds to connect, 30 for the headers, then at most 30 without a byte;
    // no limit on the whole.
    http::Limits download{{}, std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)};
    std::size_t download_limit = kDownloadLimit;
  };
  // The update task's pace.
  struct Timing {
    std::chrono::milliseconds first_wait = std::chrono::seconds(60);
    std::chrono::milliseconds wake = std::chrono::seconds(600);
    std::int64_t after_success = 43200;  // seconds until the next check is due
    std::int64_t after_failure = 3600;
  };

  Updater();
  // Stops the update task and ends its network work.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Settings, filled once before StartLoop and the first call.
  app::Core* Core = nullptr;
  EmitFunc Emit;
  std::function<void()> Quit;
  std::string Endpoint{kEndpoint};
  std::string PublicKey{kPublicKey};
  std::shared_ptr<platform::install::Installer> Installer;  // default: the folder installer
  Network network;
  Timing timing;

  // Starts the update task and returns at once; later calls do nothing.
  void StartLoop();

  // Reads the manifest and updates the status: "checking" first unless quiet, then
  // "available" or "up_to_date"; a failed check puts back what was shown before. The found
  // release (or none) becomes the pending one.
  Result<std::optional<Release>> check(bool quiet);
  // check(false), answering the found release's version.
  Result<std::optional<std::string>> Check();
  // Downloads, verifies and installs the pending release, then locks the core and quits.
  Status Install();

  // The steps, reachable for tests.
  Result<std::optional<Release>> find();
  Result<Bytes> download(const Release& release);
  Status installUpdate(ByteView data, std::string_view version);
  // Stores the status and tells the page, when it differs from the stored one.
  void set(const UpdateStatus& status);
  std::optional<Release> pendingRelease();

 private:
  void setLocked(const UpdateStatus& status);  // statusMu_ held
  void loop();
  bool sleep(std::chrono::milliseconds d);  // false when stopping

  std::atomic<bool> installing_{false};
  std::mutex mu_;
  std::optional<Release> pending_;

  // Serialises status changes, and counts the checks started from the page that still run,
  // with the status shown before the first of them.
  std::mutex statusMu_;
  int userChecks_ = 0;
  UpdateStatus beforeChecks_;

  std::atomic<bool> stopping_{false};
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::thread loop_;
};

}  // namespace elvarin::app::update
