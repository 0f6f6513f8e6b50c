// The file operations the store needs, on top of the shared atomic-write helpers.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace elvarin::vault::store_fs {

// Creates the folder and missing parents, owner-only.
Status MakeFolders(const std::string& dir);
// Create or truncate, write everything, flush, close.
Status WriteFileSynced(const std::string& path, ByteView data, mode_t mode);
// Create or truncate and write, without flushing (the crash-test fault point).
Status WritePlain(const std::string& path, ByteView data, mode_t mode);
// Temporary file beside the target, flushed, moved over it, folder flushed.
Status AtomicWrite(const std::string& path, ByteView data, mode_t mode);
// path becomes a second name of source's file, flushed and moved into place; false where no
// link can be made (the caller then copies).
bool AtomicLink(const std::string& source, const std::string& path);
void SyncDir(const std::string& dir);

}  // namespace elvarin::vault::store_fs
