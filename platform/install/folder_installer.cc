/*
 * Installs a zipped new version beside the running one and makes the "current" link lead to it.
 * Both public calls go through place(), which works out the install folder from the running
 * program's resolved path or gives the reason for refusing. Install() then unpacks into a
 * temporary folder, renames it to its versioned name, arms the restart and switches the link, in
 * that order. The link moves last, so an earlier failure is undone by deleting the new folder and
 * leaves the running version in use. Old versions are cleared after the switch.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/bytes.h"
#include "core/fsutil/fsutil.h"
#include "platform/install/install.h"

namespace elvarin::platform::install {

namespace fs = std::filesystem;

namespace {

Error installError(std::string message) { return Error(ErrInstall, std::move(message)); }

// Takes the error number as an argument because callers save errno before cleanup calls that may
// overwrite it.
Error sysError(const std::string& what, const fs::path& p, int e) {
  return Error(ErrInstall, what + " " + p.string() + ": " + std::strerror(e)).WithCode(e);
}

// True when the dpkg file lists of a package named "elvarin" hold the path.
bool listedByPackage(const fs::path& lists, const fs::path& program) {
  // With the error code given, a missing list folder yields an empty loop instead of an exception,
  // so a system without dpkg gets false.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lists, ec)) {
    std::string name = entry.path().filename().string();
    // Matches "elvarin.list" and names with an architecture such as "elvarin:amd64.list", but not
    // "elvarin-extra.list".
    if (name != "elvarin.list" && !(name.starts_with("elvarin:") && name.ends_with(".list"))) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Whole lines are compared as text, so the program path has to be resolved before it gets
      // here.
      if (line == program.string()) return true;
    }
  }
  return false;
}

// An archive member's name as a relative path of plain parts: no leading "/", no empty, "."
// or ".." part, no backslash or control character. A trailing "/" marks a folder.
bool safeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // One slash is taken off: "share/" becomes "share", while "a//" becomes "a/", whose empty last
  // part is refused below.
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return false;
  // The unsigned type keeps UTF-8 bytes from 0x80 up from turning negative and passing for control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  // Takes one part per turn: "share/doc" checks "share", then "doc", finds no further slash and
  // returns true; "a/../b" stops at its second part.
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// Lets unique_ptr close both libzip handle types. zip_discard closes the archive without writing
// anything back.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Folders made while unpacking, each flushed once at the end.
struct Unpacker {
  fs::path dest;
  // Full paths already known to be folders. This spares repeated mkdir calls and is also the list
  // syncAll() flushes; dest itself is not in it.
  std::set<fs::path> folders;

  // Makes the path part by part, so "share/doc" makes "share" first and the archive needs no
  // entries of its own for parent folders.
  Status folder(const fs::path& rel) {
    fs::path p = dest;
    for (const auto& part : rel) {
      p /= part;
      if (folders.contains(p)) continue;
      // EEXIST alone does not decide: lstat below tells a folder from a file, as when "x" was
      // unpacked before "x/y". It also occurs for "share/", whose empty last part makes a path
      // distinct from "share" in the set.
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", p, errno));
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(installError("the update package holds \"" + rel.string() + "\" both as a file and a folder"));
      }
      folders.insert(p);
    }
    return Ok();
  }

  // Copies one member to disk and flushes it. The permissions are 0700 or 0600 whatever the
  // archive says, with exec choosing between them.
  Status file(zip_t* za, zip_uint64_t index, const fs::path& rel, bool exec) {
    if (rel.has_parent_path()) ELV_TRY(folder(rel.parent_path()));
    fs::path p = dest / rel;
    std::unique_ptr<zip_file_t, ZipCloser> in(zip_fopen_index(za, index, 0));
    if (!in) return Fail(installError("the update package cannot be read: " + std::string(zip_strerror(za))));
    // O_EXCL makes a second member of the same name fail instead of overwriting the first.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exec ? 0700 : 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Fail(installError("the update package holds \"" + rel.string() + "\" twice"));
      return Fail(sysError("create", p, errno));
    }
    auto closeFd = [&] { ::close(fd); };
    std::vector<char> buf(65536);
    while (true) {
      zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) {
        std::string why = zip_file_strerror(in.get());
        closeFd();
        return Fail(installError("the update package cannot be read: " + why));
      }
      if (n == 0) break;
      const char* at = buf.data();
      std::size_t left = static_cast<std::size_t>(n);
      // write may take fewer bytes than offered, so the rest is offered again; after EINTR the
      // same bytes are retried.
      while (left > 0) {
        ssize_t w = ::write(fd, at, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          int e = errno;
          closeFd();
          return Fail(sysError("write", p, e));
        }
        at += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // The contents must reach the disk before the link can lead to them, or a crash could leave
    // "current" on a version with incomplete files.
    if (::fsync(fd) != 0) {
      int e = errno;
      closeFd();
      return Fail(sysError("flush", p, e));
    }
    if (::close(fd) != 0) return Fail(sysError("close", p, errno));
    // The checksum of the member is checked when its end is read; closing reports it too.
    if (zip_fclose(in.release()) != 0) {
      return Fail(installError("the update package cannot be read: \"" + rel.string() + "\" is damaged"));
    }
    return Ok();
  }

  // file() has flushed the contents; the folder entries that name the files need their own flush.
  // Call it after the last member.
  void syncAll() {
    fsutil::SyncDir(dest.string());
    for (const auto& f : folders) fsutil::SyncDir(f.string());
  }
};

// Unpacks the archive into dest; the program file must be among its top-level files.
Status unpack(ByteView archive, const fs::path& dest, const std::string& programName) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads the caller's bytes in place, so archive
  // must outlive za.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (src == nullptr) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(installError("the update package cannot be read: " + why));
  }
  // On success the archive handle owns src; on failure it stays with the caller, hence
  // zip_source_free in the branch below.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    std::string why = zip_error_strerror(&err);
    zip_source_free(src);
    zip_error_fini(&err);
    return Fail(installError("the update package cannot be read: " + why));
  }
  zip_error_fini(&err);

  Unpacker u{dest, {}};
  bool haveProgram = false;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    // The valid bits tell which fields libzip filled in, so the name is used after its bit is
    // checked.
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return Fail(installError("the update package cannot be read: " + std::string(zip_strerror(za.get()))));
    }
    std::string name = st.name;
    if (!safeName(name)) return Fail(installError("the update package holds the unsafe name \"" + name + "\""));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return Fail(installError("the update package holds the encrypted file \"" + name + "\""));
    }
    bool isFolder = name.back() == '/';
    bool exec = false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For archives made on Unix the upper 16 bits hold the file mode: 0x81ED0000 >> 16 is 0100755,
    // a regular file with execute bits. Other systems' attributes are ignored, leaving the
    // trailing slash to mark folders.
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      mode_t mode = static_cast<mode_t>(attributes >> 16);
      mode_t type = mode & S_IFMT;
      if (type == S_IFDIR) {
        // A type of 0 means that just permission bits were recorded, and it passes as a file;
        // links, devices and the like are refused.
        isFolder = true;
      } else if (type != 0 && type != S_IFREG) {
        return Fail(installError("the update package holds \"" + name + "\", which is neither a file nor a folder"));
      }
      exec = (mode & 0111) != 0;
    }
    if (!isFolder && name.back() == '/') {
      return Fail(installError("the update package holds the unsafe name \"" + name + "\""));
    }
    fs::path rel = fs::path(name).lexically_normal();
    if (isFolder) {
      ELV_TRY(u.folder(rel));
      continue;
    }
    // Compares the whole relative path, so "elvarin" counts but "bin/elvarin" does not. The
    // program is made executable even if the archive records no execute bit.
    bool program = rel == fs::path(programName);
    haveProgram = haveProgram || program;
    ELV_TRY(u.file(za.get(), index, rel, exec || program));
  }
  if (!haveProgram) return Fail(installError("the update package holds no program file \"" + programName + "\""));
  u.syncAll();
  return Ok();
}

// A random suffix for temporary names.
std::string randomSuffix() {
  auto b = RandomBytes(8);
  return b ? HexEncode(*b) : std::to_string(::getpid());
}

// Points the link at target (a name inside the link's folder) in one step.
Status switchLink(const fs::path& root, const std::string& target) {
  // symlink cannot replace an existing link but rename can, so the new link is made under a
  // temporary name and renamed over the old one. "current" thus exists throughout.
  fs::path link = root / std::string(kCurrentLink);
  fs::path temp;
  while (true) {
    temp = root / ("." + std::string(kCurrentLink) + ".tmp-" + randomSuffix());
    if (::symlink(target.c_str(), temp.c_str()) == 0) break;
    if (errno != EEXIST) return Fail(sysError("link", temp, errno));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(sysError("switch", link, e));
  }
  fsutil::SyncDir(root.string());
  return Ok();
}

}  // namespace

FolderInstaller::FolderInstaller(Options options) : options_(std::move(options)) {
  if (options_.program.empty()) options_.program = "/proc/self/exe";
  if (!options_.arm_restart) {
    // The wrapper is needed because RestartAfterExit takes a second parameter; its default bound
    // applies here.
    options_.arm_restart = [](const fs::path& program) { return RestartAfterExit(program); };
  }
}

Result<FolderInstaller::Place> FolderInstaller::place() {
  std::error_code ec;
  // Resolving links turns ".../current/elvarin" into ".../elvarin-0.11.1/elvarin"; from that come
  // the versioned folder and, one level up, the install folder.
  fs::path program = fs::canonical(options_.program, ec);
  if (ec) return Fail(installError("the program's own file cannot be found: " + ec.message()));
  if (program.string().starts_with("/usr/") || listedByPackage(options_.package_lists, program)) {
    return Fail(installError("this copy of Elvarin came with a system package, so its updates come from the "
                             "package manager"));
  }
  Place p{program, program.parent_path(), program.parent_path().parent_path()};
  fs::path link = p.root / std::string(kCurrentLink);
  fs::path current = fs::canonical(link, ec);
  // "current" must itself be a symbolic link and lead to the running version's folder. A process
  // found through /proc/self/exe is therefore refused once a newer version has been switched in.
  if (ec || !fs::is_symlink(fs::symlink_status(link)) || current != p.folder) {
    return Fail(installError("this copy of Elvarin does not run from an install folder (" +
                             (p.root / std::string(kCurrentLink)).string() + " must lead to " + p.folder.string() +
                             ")"));
  }
  if (::access(p.root.c_str(), W_OK | X_OK) != 0) return Fail(sysError("write into", p.root, errno));
  return p;
}

Status FolderInstaller::CanInstall() {
  ELV_TRY(place());
  return Ok();
}

Status FolderInstaller::Install(ByteView archive, std::string_view version) {
  ELV_ASSIGN(Place p, place());
  std::string name = std::string(kVersionPrefix) + std::string(version);
  // The empty version needs its own test because "elvarin-" is a valid name. So does the slash:
  // "../x" gives "elvarin-../x", whose parts "elvarin-.." and "x" both pass safeName.
  if (version.empty() || !safeName(name) || name.find('/') != std::string::npos) {
    return Fail(installError("the version \"" + std::string(version) + "\" cannot name a folder"));
  }
  fs::path final = p.root / name;
  // Without this check, the remove_all(final) below would delete the running version.
  if (final == p.folder) return Fail(installError("version " + std::string(version) + " is the one running"));

  // A private folder with a name nobody can guess, beside the running version.
  std::string tmpl = (p.root / ("." + name + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in tmpl and makes the folder with mode 0700. Being
  // inside root, it can later be renamed without copying.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(sysError("make a folder in", p.root, errno));
  fs::path temp = tmpl;
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };
  if (auto st = unpack(archive, temp, p.program.filename().string()); !st) {
    discard();
    return st;
  }

  // An earlier, unfinished try at the same version is replaced.
  std::error_code ec;
  // rename cannot replace a folder that has contents. If clearing fails, the rename below reports
  // it.
  fs::remove_all(final, ec);
  if (::rename(temp.c_str(), final.c_str()) != 0) {
    int e = errno;
    discard();
    return Fail(sysError("move into place", final, e));
  }
  fsutil::SyncDir(p.root.string());

  // Armed while the link still leads to the old version, so a refusal needs just the new folder
  // removed. The path goes through "current" and leads to the new version after the switch.
  auto restart = options_.arm_restart(p.root / std::string(kCurrentLink) / p.program.filename());
  if (!restart) {
    fs::remove_all(final, ec);
    return Fail(std::move(restart).error());
  }
  if (auto st = switchLink(p.root, name); !st) {
    // A dropped PendingRestart stays armed, so it must be cancelled here; on success it is left to
    // go out of scope still armed.
    restart->Cancel();
    fs::remove_all(final, ec);
    return st;
  }

  // Versions before the one running now, and leftovers of interrupted tries, are no longer
  // needed; the running one stays until the next update.
  for (const auto& entry : fs::directory_iterator(p.root, ec)) {
    std::string n = entry.path().filename().string();
    bool ours = n.starts_with(kVersionPrefix) || n.starts_with("." + std::string(kVersionPrefix));
    // With 0.11.1 running and 0.12.0 just installed, both stay and 0.10.0 goes. Failures here are
    // ignored because the update has already taken effect.
    if (!ours || n == name || entry.path() == p.folder) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) fs::remove_all(entry.path(), ignored);
  }
  return Ok();
}

}  // namespace elvarin::platform::install
