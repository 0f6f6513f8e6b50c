// Dated backup copies of the vault file in a folder the user chose: their names, the checks
// before a copy counts, and the pruning of old copies. Stateless functions over a folder and
// the bytes of the vault file; the automatic backups decide when to call them and turn the
// problems into sentences for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::backup {

using Clock = std::chrono::system_clock;

// Why a backup failed, as stored in the settings.
inline constexpr std::string_view kFolderMissing = "folder_missing";
inline constexpr std::string_view kNotAllowed = "not_allowed";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCheckFailed = "check_failed";

// A backup failure: detail() is the problem code, cause() the underlying error. The message
// is "backup <problem>: <cause's text>".
inline constexpr ErrorKind ErrBackup{"backup failed"};

Error BackupError(std::string_view problem, Error cause);
Error BackupError(std::string_view problem, std::string_view cause);
// The problem code of the backup error in err's chain, or empty.
std::string ProblemOf(const Error& err);
// A file-system error (fsutil::ErrFileSystem) for errno value e: "<op> <path>: <reason>".
Error SystemError(int e, std::string_view op, std::string_view path);

// Any error as a backup error: a backup error unchanged; a file-system error by its errno
// value (missing folder, not allowed, disk full); anything else "failed".
Error Classify(Error err);

inline constexpr std::uint64_t kMaxBackupSize = 64ull * 1024 * 1024;
inline constexpr int kMaxPerDay = 9999;
inline constexpr std::string_view kProbeText = "Elvarin checks it can save backups here.\n";

// "Elvarin Backup 2026-12-14.elvarin", or "... (n).elvarin" for n of 2 or more; the date is
// t's local calendar date.
std::string FileName(Clock::time_point t, int n);
// Whether a base name has the form of a backup file's name.
bool IsBackupName(std::string_view base);

// Proves that folder takes backups by writing and deleting a probe file.
Status CheckFolder(const std::string& folder);
// Writes a verified copy of data (a vault file) under the first free name of now's date;
// returns the new file's full path.
Result<std::string> Write(const std::string& folder, ByteView data, Clock::time_point now);
// Removes leftover temporary backup files more than an hour older than now.
void CleanTemp(const std::string& folder, Clock::time_point now);

struct PruneResult {
  std::vector<std::string> created;  // the updated list, oldest first
  std::optional<Error> failure;      // the first deletion failure, for information
};
// Deletes the oldest backups this program made in folder until keep remain, never the
// newest nor protect.
PruneResult Prune(const std::string& folder, const std::vector<std::string>& created, int keep,
                  const std::string& protect);

// Whether path is a backup file that may be deleted: a regular file (not followed through a
// link) of at most 64 MiB, with a backup name, that reads whole and passes the vault check.
bool IsBackupFile(const std::string& path);
// Lexical cleaning of a path: repeated separators, "." and ".." resolved, no trailing
// separator; "" becomes ".".
std::string CleanPath(std::string_view path);
bool SamePath(std::string_view a, std::string_view b);

// Test hook: runs in Write after the copy is checked and its name tested, just before the
// first move to that name.
void SetBeforeMoveForTesting(std::function<void()> hook);

}  // namespace elvarin::backup
