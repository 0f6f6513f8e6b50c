/*
 * Puts the store's file operations on top of the shared file helpers, passing bytes on as text,
 * and adds an unflushed writer for the crash tests. Both writers of the ".new" copy unlink the
 * name first and then create it exclusively, so the bytes land in a file of their own, not in what
 * a link there points to.
 */
#include "core/vault/store_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fsutil/fsutil.h"

namespace elvarin::vault::store_fs {

Status MakeFolders(const std::string& dir) {
  // An empty folder part (a bare file name), "." and "/" leave nothing to create.
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  return fsutil::MakeFolders(dir, fsutil::kPrivateFolder);
}

namespace {

Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err)).WithCode(err);
}

// Removes what is at path, unless it is a folder (which the exclusive creation then reports).
void clearName(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

Status WriteNewCopy(const std::string& path, ByteView data, mode_t mode) {
  clearName(path);
  return fsutil::CreateFileSynced(path, AsText(data), mode);
}

Status WriteNewCopyPlain(const std::string& path, ByteView data, mode_t mode) {
  clearName(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fileError("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write's error is kept first.
      int e = errno;
      ::close(fd);
      return Fail(fileError("write", path, e));
    }
    // write may take fewer bytes than asked; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return Ok();
}

Status AtomicWrite(const std::string& path, ByteView data, mode_t mode) {
  return fsutil::AtomicWrite(path, AsText(data), mode);
}

bool AtomicLink(const std::string& source, const std::string& path) {
  return fsutil::AtomicLink(source, path).has_value();
}

void SyncDir(const std::string& dir) { fsutil::SyncDir(dir); }

}  // namespace elvarin::vault::store_fs
