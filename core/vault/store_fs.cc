#include "core/vault/store_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace elvarin::vault::store_fs {

namespace {
Error errnoError(int e, const std::string& what) {
  return Error(what + ": " + std::strerror(e)).WithCode(e);
}

Status writeAll(int fd, ByteView data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno, "write " + path));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status writeFile(const std::string& path, ByteView data, mode_t mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(errnoError(errno, "open " + path));
  // An existing file keeps its mode under O_CREAT; narrow it.
  (void)::fchmod(fd, mode);
  auto st = writeAll(fd, data, path);
  if (st && sync && ::fsync(fd) != 0) st = Fail(errnoError(errno, "sync " + path));
  if (!st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(errnoError(errno, "close " + path));
  return Ok();
}
}  // namespace

Status MakeFolders(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(errnoError(ENOTDIR, "create folder " + dir));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) ELV_TRY(MakeFolders(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errnoError(errno, "create folder " + dir));
  return Ok();
}

Status WriteFileSynced(const std::string& path, ByteView data, mode_t mode) {
  return writeFile(path, data, mode, true);
}

Status WritePlain(const std::string& path, ByteView data, mode_t mode) { return writeFile(path, data, mode, false); }

Status AtomicWrite(const std::string& path, ByteView data, mode_t mode) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  ELV_TRY(MakeFolders(dir));
  if (base.empty() || base == "." || base == "..") return Fail(Error("no file name"));
  std::uint8_t r[8];
  ELV_TRY(RandomBytes(std::span<std::uint8_t>(r)));
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
                    ".tmp-" + HexEncode(ByteView(r, 8));
  auto st = writeFile(tmp, data, mode, true);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(errnoError(errno, "rename " + tmp));
  if (!st) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  SyncDir(dir);
  return Ok();
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace elvarin::vault::store_fs
