#include "core/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/bytes.h"

namespace elvarin::fsutil {

namespace {

std::unexpected<Error> sysFail(std::string_view op, const std::string& path, int err) {
  return Fail(Error(ErrFileSystem, std::string(op) + " " + path + ": " + std::strerror(err)).WithCode(err));
}

// The folder and the last element of a path, as a slash-separated path reads them: trailing
// slashes are not part of the name; a path without a folder lies in ".".
struct SplitPath {
  std::string dir;
  std::string base;
};

SplitPath splitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return {std::string(1, '.'), std::string(1, '.')};
  if (path == "/") return {std::string(1, '/'), std::string(1, '/')};
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(1, '.'), std::string(path)};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  return {std::string(dir), std::string(path.substr(slash + 1))};
}

int closeKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
  return saved;
}

}  // namespace

Status MakeFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return Ok();
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return sysFail("mkdir", folder, ENOTDIR);
  }
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) ELV_TRY(MakeFolders(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return sysFail("mkdir", path, e);
  }
  return Ok();
}

namespace {

// Opens path for writing without ever following a link: a link there is an error, and so is
// anything that is not a regular file of this user with one name (a pipe, a device, a file of
// another user, a second name of some other file). With fresh the file must not exist yet.
// Never blocks on a pipe. An existing file is emptied only once it passed these checks, and
// permissions wider than mode are narrowed on the descriptor.
Result<int> openForWrite(const std::string& path, mode_t mode, bool fresh) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_EXCL : 0);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysFail("stat", path, closeKeepingErrno(fd));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return Fail(Error(ErrFileSystem, "open " + path + ": not a regular file of this user with one name")
                    .WithCode(EPERM));
  }
  const mode_t have = st.st_mode & 07777;
  if ((have & ~mode) != 0 && ::fchmod(fd, have & mode) != 0) return sysFail("chmod", path, closeKeepingErrno(fd));
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return sysFail("truncate", path, closeKeepingErrno(fd));
  if (::fcntl(fd, F_SETFL, 0) != 0) return sysFail("fcntl", path, closeKeepingErrno(fd));
  return fd;
}

Status writeSynced(const std::string& path, std::string_view data, mode_t mode, bool fresh) {
  ELV_ASSIGN(int fd, openForWrite(path, mode, fresh));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, closeKeepingErrno(fd));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return sysFail("sync", path, closeKeepingErrno(fd));
  if (::close(fd) != 0) return sysFail("close", path, errno);
  return Ok();
}

}  // namespace

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeSynced(path, data, mode, false);
}

Status CreateFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return writeSynced(path, data, mode, true);
}

void SyncDir(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

namespace {

// The folder of path (made when missing) and a temporary name beside path.
struct TempName {
  std::string dir;
  std::string tmp;
};

Result<TempName> temporaryName(const std::string& path) {
  auto [dir, base] = splitPath(path);
  ELV_TRY(MakeFolders(dir, kPrivateFolder));
  if (base == "." || base == "/") return Fail(ErrNoFileName, "no file name");
  std::array<std::uint8_t, 8> rnd{};
  ELV_TRY(RandomBytes(rnd));
  std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + base + ".tmp-" + HexEncode(rnd);
  return TempName{std::move(dir), std::move(tmp)};
}

Status atomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  ELV_ASSIGN(TempName names, temporaryName(path));
  const std::string& dir = names.dir;
  const std::string& tmp = names.tmp;

  Status st = CreateFileSynced(tmp, data, mode);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysFail("rename", tmp + " " + path, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  SyncDir(dir);
  return Ok();
}

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view data, mode_t mode) {
  return atomicWrite(path, data, mode);
}

Status AtomicWritePrivate(const std::string& path, std::string_view data) {
  return atomicWrite(path, data, kPrivateFile);
}

Status AtomicLink(const std::string& source, const std::string& path) {
  ELV_ASSIGN(TempName names, temporaryName(path));
  const std::string& dir = names.dir;
  const std::string& tmp = names.tmp;
  // The name's own file: a symbolic link at source is linked as a link, and then refused below.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, tmp.c_str(), 0) != 0) {
    return sysFail("link", source + " " + tmp, errno);
  }
  Status st = Ok();
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    st = sysFail("open", tmp, errno);
  } else {
    struct stat s {};
    if (::fstat(fd, &s) != 0) {
      st = sysFail("stat", tmp, errno);
    } else if (!S_ISREG(s.st_mode) || s.st_uid != ::geteuid()) {
      st = Fail(Error(ErrFileSystem, "link " + source + ": not a regular file of this user").WithCode(EPERM));
    } else if (::fsync(fd) != 0) {
      st = sysFail("sync", tmp, errno);
    }
    ::close(fd);
  }
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysFail("rename", tmp + " " + path, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // When path already was a name of the same file, the move leaves both names in place.
  (void)::unlink(tmp.c_str());
  SyncDir(dir);
  return Ok();
}

namespace {

// What is at a name, as a reader's refusal says it.
std::string_view shapeOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a link";
  return "not a regular file";
}

// Opens path for reading as ReadRegularFile describes; the descriptor and the file's size.
Result<std::pair<int, std::size_t>> openRegular(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) {
      return Fail(Error(ErrNotRegularFile, "open " + path + ": a link, not a regular file").WithCode(EINVAL));
    }
    return sysFail("open", path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysFail("stat", path, closeKeepingErrno(fd));
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(ErrNotRegularFile, "open " + path + ": " + std::string(shapeOf(st.st_mode)) +
                                             ", not a regular file")
                    .WithCode(EINVAL));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return Fail(Error(ErrFileTooLarge, "read " + path + ": larger than " + std::to_string(limit) + " bytes")
                    .WithCode(EFBIG));
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) return sysFail("fcntl", path, closeKeepingErrno(fd));
  return std::pair<int, std::size_t>(fd, static_cast<std::size_t>(st.st_size));
}

// Reads the open file into out (resized to what was read), at most limit bytes.
template <class Buffer>
Status readAll(int fd, const std::string& path, std::size_t size, std::size_t limit, Buffer& out) {
  // A buffer of the file's size and one byte more, so that the end is seen in the first pass; a
  // file that grew meanwhile is read on up to one byte past the limit.
  std::size_t cap = std::min(size, limit) + 1;
  out.resize(cap);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      out.resize(0);
      return sysFail("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (got > limit) {
    out.resize(0);
    return Fail(Error(ErrFileTooLarge, "read " + path + ": larger than " + std::to_string(limit) + " bytes")
                    .WithCode(EFBIG));
  }
  return Ok();
}

// SecretBytes with the names readAll uses.
struct SecretBuffer {
  SecretBytes& b;
  void resize(std::size_t n) { b.Resize(n); }
  std::size_t size() const { return b.size(); }
  std::uint8_t* data() { return b.data(); }
};

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  ELV_ASSIGN(auto opened, openRegular(path, limit));
  std::string out;
  ELV_TRY(readAll(opened.first, path, opened.second, limit, out));
  return out;
}

Result<SecretBytes> ReadRegularSecret(const std::string& path, std::size_t limit) {
  ELV_ASSIGN(auto opened, openRegular(path, limit));
  SecretBytes out;
  SecretBuffer buffer{out};
  ELV_TRY(readAll(opened.first, path, opened.second, limit, buffer));
  return out;
}

bool IsMissing(const Error& err) { return Is(err, ErrFileSystem) && (err.code() == ENOENT || err.code() == ENOTDIR); }

void CleanTempFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> doomed;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with('.') && name.find(".tmp-") != std::string_view::npos) doomed.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : doomed) {
    std::string p = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::unlink(p.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(p.c_str());
  }
}

}  // namespace elvarin::fsutil
