// The vault file on disk with its two recovery copies (".new", ".previous") and the dated
// safety copies. Saving never overwrites the vault file in place; unlocking falls back to the
// copies and repairs the vault file from the one that opened. The store holds no keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/vault/model.h"
#include "core/vault/unlocked.h"

namespace elvarin::vault {

// Where an unlock found the vault: 0 the vault file, 1 the ".new" copy, 2 the ".previous" copy
// (the vault file was repaired from the copy).
enum class RecoveredFrom : int { kVaultFile = 0, kNewCopy = 1, kPreviousCopy = 2 };

// Where a save stops early, for crash tests.
enum class FaultPoint : int {
  kNone = 0,
  // After writing only the first half of the bytes to ".new", without flushing.
  kHalfNewCopy = 1,
  // After ".new" is complete and ".previous" written, before the move into place.
  kBeforeMove = 2,
};

struct UnlockResult {
  Unlocked vault;
  RecoveredFrom recovered_from = RecoveredFrom::kVaultFile;
};

struct RemoveResult {
  int removed = 0;
  Status status;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  std::string NewCopyPath() const { return path_ + ".new"; }
  std::string PreviousCopyPath() const { return path_ + ".previous"; }

  // True when any of the vault file and its two copies exists.
  bool Exists() const;

  // The vault file's bytes, nothing when it is missing.
  Result<std::optional<elvarin::Bytes>> ReadCurrent() const;
  // The FileInfo of the first of the vault file, ".new" and ".previous" that passes Inspect.
  Result<FileInfo> Info() const;

  // Bytes() of the vault, then SaveBytesWithFault(bytes, kNone).
  Status Save(Unlocked& vault);
  Status SaveBytesWithFault(ByteView bytes, FaultPoint fault);
  // Saves and writes the same bytes to ".previous", so no older copy remains.
  Status SaveFresh(ByteView bytes);

  // Saving in two steps, for a change made on a copy of the open vault without the caller's
  // lock: Prepare writes the copy's file, flushed, beside the vault file (".prepared"); then,
  // under the lock, PutPrepared moves it into place as Save would, or DropPrepared removes it.
  // One prepared file at a time: the caller keeps prepared saves apart.
  std::string PreparedCopyPath() const { return path_ + ".prepared"; }
  Status Prepare(Unlocked& vault);
  Status PutPrepared();
  void DropPrepared();

  Result<UnlockResult> Unlock(std::string_view password);
  Result<UnlockResult> UnlockWith(const Credentials& creds);

  // Replaces the vault file with already verified bytes; returns the path of the kept old file
  // (empty when there was none).
  Result<std::string> RestoreBytes(ByteView bytes);
  struct Restored {
    Unlocked vault;
    std::string kept;
  };
  Result<Restored> RestoreBackupWith(const std::string& backup, const Credentials& creds);
  Result<Restored> RestoreBackup(const std::string& backup, std::string_view password);

  // Copies a version-1 vault file aside before its first save in a newer version; empty path
  // when nothing was written.
  Result<std::string> BackupBeforeUpgrade();
  // Copies the vault file aside before it is protected and checks the copy.
  Result<std::string> BackupBeforeProtecting();
  // Safety copies that hold a vault without a Secret Key.
  Result<std::vector<std::string>> UnprotectedCopies() const;
  RemoveResult RemoveUnprotectedCopies();
  // Moves the vault file and its copies out of the way; returns the first new path.
  Result<std::string> SetAside();

 private:
  std::string sibling(std::string_view suffix) const { return path_ + std::string(suffix); }
  std::string withFileName(std::string_view name) const;
  std::string folder() const;
  Result<std::string> copyAside(ByteView bytes, std::string_view prefix);
  // When ".previous" is the vault file under a second name, replaces it with a copy of the
  // vault file's bytes (current when given, else read); true when it did.
  bool separatePreviousCopy(const elvarin::Bytes* current);
  // The rest of a save once ".new" holds the new bytes: ".previous", the move, the folder.
  Status putNewCopy(FaultPoint fault);

  std::string path_;
};

// A store on the vault file's full path; touches no file.
inline Store NewStore(std::string path) { return Store(std::move(path)); }

// The file's FileInfo; ErrNoVault when it is missing.
Result<FileInfo> InspectFile(const std::string& path);
// Writes the vault to a chosen file, reads it back and checks the container.
Status WriteBackup(Unlocked& vault, const std::string& path);

namespace store_internal {
// A missing file gives nothing; a file over 64 MiB "file is too large"; other failures IOError.
Result<std::optional<elvarin::Bytes>> ReadOpt(const std::string& path);
// The time stamp of dated copies: UTC "YYYYMMDD-HHMMSS".
std::string Stamp();
}  // namespace store_internal

}  // namespace elvarin::vault
