// The file operations the store needs, on top of the shared atomic-write helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::vault::store_fs {

// Every vault file and copy is the owner's alone.
inline constexpr mode_t kFileMode = 0600;

// Creates the folder and missing parents, owner-only.
Status MakeFolders(const std::string& dir);
// Writes a file under a name of the store's own (the ".new" copy): whatever is there (a
// leftover copy, a link, a pipe) is removed first, never written through, and the file is
// created afresh, written, flushed and closed. A folder there is an error.
Status WriteNewCopy(const std::string& path, ByteView data, mode_t mode);
// The same without flushing (the crash-test fault point).
Status WriteNewCopyPlain(const std::string& path, ByteView data, mode_t mode);
// Temporary file beside the target, flushed, moved over it, folder flushed.
Status AtomicWrite(const std::string& path, ByteView data, mode_t mode);
// path becomes a second name of source's file, flushed and moved into place; false where no
// link can be made or source is not a regular file of this user (the caller then copies).
bool AtomicLink(const std::string& source, const std::string& path);
void SyncDir(const std::string& dir);

}  // namespace elvarin::vault::store_fs
