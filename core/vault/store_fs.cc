#include "core/vault/store_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fsutil/fsutil.h"

namespace elvarin::vault::store_fs {

Status MakeFolders(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  return fsutil::MakeFolders(dir, fsutil::kPrivateFolder);
}

Status WriteFileSynced(const std::string& path, ByteView data, mode_t mode) {
  ELV_TRY(fsutil::WriteFileSynced(path, AsText(data), mode));
  // A file left from earlier keeps its old mode under create-or-truncate; narrow it.
  (void)::chmod(path.c_str(), mode);
  return Ok();
}

Status WritePlain(const std::string& path, ByteView data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error(std::string("open ") + path + ": " + std::strerror(errno)).WithCode(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error(std::string("write ") + path + ": " + std::strerror(e)).WithCode(e));
    }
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
