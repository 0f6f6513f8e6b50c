// The one safe way to replace a file: write a temporary file beside it, flush it, move it over
// the target in one step, flush the folder. A reader sees the whole old file or the whole new
// one, and the new name is durable once the call returns.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace elvarin::fsutil {

// A failed file-system call. The message reads "<operation> <path>: <reason>"; code() is the
// errno value.
inline constexpr ErrorKind ErrFileSystem{"file system"};
// An atomic write to a path without a file name (empty, or only separators).
inline constexpr ErrorKind ErrNoFileName{"no file name"};

// Something other than a regular file at a name that is read (a link, a pipe, a device, a
// folder, a socket).
inline constexpr ErrorKind ErrNotRegularFile{"not a regular file"};
// A file larger than its reader takes.
inline constexpr ErrorKind ErrFileTooLarge{"file too large"};

// Permissions of files that hold vault data, keys or settings, and of the folders made for them.
inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kPrivateFolder = 0700;

// Creates or truncates the file with the given permissions (before the file-creation mask),
// writes all bytes, flushes them to stable storage and closes it. A failed write or flush
// leaves the partly written file. Nothing is written through a link: a symbolic link at path,
// or anything there that is not a regular file of this user with one name, is an error and
// stays untouched; an existing file's permissions wider than mode are narrowed.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// The same for a file that must not exist yet (created exclusively).
Status CreateFileSynced(const std::string& path, std::string_view data, mode_t mode);

// Replaces path atomically: missing folders on the way are created 0700; the temporary file
// "." + base name + ".tmp-" + 16 hexadecimal digits sits in the target's folder and is created
// exclusively, and the move replaces whatever is at path (a link is replaced, not followed); on
// failure it is removed and the target is unchanged. Files are 0600 unless the caller asks otherwise
// (0644 for the browsers' native-host manifests).
Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode = kPrivateFile);
// The same, always owner-only.
Status AtomicWritePrivate(const std::string& path, std::string_view data);

// Makes path a second name of the file at source, replacing path in one step and without
// copying any bytes: a temporary name made as AtomicWrite makes it becomes a hard link to the
// file, the file is flushed, the temporary name is moved over path and the folder flushed.
// Where the link cannot be made (another file system, one without hard links, a folder as
// source) or source is not a regular file of this user (a symbolic link is not followed) the
// call fails with path unchanged and no temporary name left behind. Both names
// then share one file: only for files that are replaced by moves, never written in place.
Status AtomicLink(const std::string& source, const std::string& path);

// Reads a whole file of the data folder, as every reader of it does: the name is opened without
// following a link and without waiting (a pipe never blocks the reader), and only a regular file
// of at most limit bytes is read, never more than limit + 1 bytes of one that grows meanwhile.
// A missing file is ErrFileSystem with code ENOENT; a link, pipe, device, socket or folder at the
// name is ErrNotRegularFile (code EINVAL); a larger file ErrFileTooLarge (code EFBIG). The message
// names the path and what was found there.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);
// The same into memory that is wiped when it goes (keys).
Result<SecretBytes> ReadRegularSecret(const std::string& path, std::size_t limit);
// Whether the error of a read above says that the file does not exist.
bool IsMissing(const Error& err);

// Flushes the folder's entries to stable storage; every failure is ignored.
void SyncDir(const std::string& folder);

// Removes leftovers of interrupted atomic writes: every entry of the folder (not below it)
// whose name starts with "." and contains ".tmp-". Failures are ignored.
void CleanTempFiles(const std::string& folder);

// Creates the folder and its missing parents with the given permissions; existing folders
// are left as they are.
Status MakeFolders(const std::string& folder, mode_t mode = kPrivateFolder);

}  // namespace elvarin::fsutil
