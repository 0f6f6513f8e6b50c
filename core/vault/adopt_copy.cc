/*
 * Keeps a byte-for-byte copy of the vault file before it is replaced by one resealed under adopted
 * unlock material, and finds and removes such copies later. Copies live in the vault's own folder
 * and are recognised by name alone, so the naming code and isAdoptCopy have to agree. Saving goes
 * ahead only after the copy has been written and read back.
 */
#include "core/vault/adopt_copy.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/vault/errors.h"
#include "core/vault/store_fs.h"

namespace elvarin::vault {

namespace {

using store_fs::kFileMode;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Uses lstat, so a dangling symbolic link also counts as taken.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The length test demands at least one character between prefix and suffix.
bool isAdoptCopy(std::string_view name) {
  return name.starts_with(kAdoptCopyPrefix) && name.ends_with(".elvarin") &&
         name.size() > kAdoptCopyPrefix.size() + std::string_view(".elvarin").size();
}

}  // namespace

Result<std::string> KeepCopyBeforeAdopting(const Store& store) {
  ELV_ASSIGN(auto current, store.ReadCurrent());
  if (!current) return FailWith(ErrNoVault);
  ELV_TRY(CheckContainer(*current));
  const std::string dir = folderOf(store.Path());
  const std::string stamp = store_internal::Stamp();
  std::string name = std::string(kAdoptCopyPrefix) + stamp + ".elvarin";
  // Stamps have a resolution of one second, so a second copy within it gets "-1" before the
  // extension, a third "-2".
  for (unsigned n = 1; exists(join(dir, name)); ++n) {
    name = std::string(kAdoptCopyPrefix) + stamp + "-" + std::to_string(n) + ".elvarin";
  }
  std::string path = join(dir, name);
  if (auto st = store_fs::AtomicWrite(path, *current, kFileMode); !st) return Fail(IOError(st.error()));
  // Read back: a copy that does not hold the same bytes protects nothing.
  ELV_ASSIGN(auto written, store_internal::ReadOpt(path));
  if (!written || *written != *current) return Fail(IOError(Error("the safety copy does not match the vault file")));
  return path;
}

Status SaveAdopted(Store& store, ByteView bytes) {
  auto copy = KeepCopyBeforeAdopting(store);
  if (!copy) return Fail(copy.error());
  return store.SaveBytesWithFault(bytes, FaultPoint::kNone);
}

Result<std::vector<std::string>> AdoptCopies(const Store& store) {
  const std::string dir = folderOf(store.Path());
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(IOErrorFromErrno(errno, "open folder " + dir));
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d.get())) {
    if (isAdoptCopy(e->d_name)) out.push_back(join(dir, e->d_name));
  }
  // Within one second "-1.elvarin" sorts before ".elvarin", as '-' precedes '.' in ASCII.
  std::sort(out.begin(), out.end());
  return out;
}

RemoveResult RemoveAdoptCopies(const Store& store) {
  RemoveResult r;
  auto copies = AdoptCopies(store);
  if (!copies) {
    r.status = Fail(copies.error());
    return r;
  }
  for (const std::string& path : *copies) {
    if (::unlink(path.c_str()) == 0) {
      ++r.removed;
    } else if (errno != ENOENT && r.status) {
      r.status = Fail(IOErrorFromErrno(errno, "remove " + path));
    }
  }
  if (r.removed > 0) store_fs::SyncDir(folderOf(store.Path()));
  return r;
}

}  // namespace elvarin::vault
