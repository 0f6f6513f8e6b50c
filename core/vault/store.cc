/*
 * Keeps one vault file on disk together with a new copy and a previous copy beside it, so that a
 * save that stops halfway leaves something to open. A save writes the new copy in full, lets the
 * previous copy take the present contents, and then renames the new copy over the vault file.
 * Unlocking goes the other way: the vault file first, then the new copy, then the previous one,
 * and a copy that opens is written back as the vault file. Restores and format changes first put
 * the present file aside under a stamped name. Reads go through ReadOpt, which keeps an absent
 * file apart from a failed read.
 */
#include "core/vault/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/vault/adopt_copy.h"
#include "core/vault/errors.h"
#include "core/vault/format_internal.h"
#include "core/vault/store_fs.h"

namespace elvarin::vault {

namespace fsx = store_fs;

namespace {

// Files that hold vault data are owner-only, whatever the creation mask.
using store_fs::kFileMode;

// Follows links, and takes any failure of stat as absence, not only a missing file.
bool statExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Recovery stops at errors that another copy cannot cure.
bool stopsRecovery(const Error& err) {
  // Whatever is not listed here, damage for instance, lets UnlockWith go on to the copies.
  return Is(err, ErrWrongPassword) || Is(err, ErrNewerVersion) || Is(err, ErrSecretKeyNeeded) ||
         Is(err, ErrOtherVaultsKey) || Is(err, ErrIO);
}

// Bytes that Inspect cannot read count as not protected.
bool protectedBytes(ByteView bytes) {
  auto info = Inspect(bytes);
  return info && !info->account_id.empty();
}

}  // namespace

namespace store_internal {

// An absent file is a success with an empty optional, a file over the limit is a malformed-file
// error, and system failures are I/O errors. Callers rely on the difference: recovery stops at an
// I/O error.
Result<std::optional<elvarin::Bytes>> ReadOpt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<elvarin::Bytes>();
    return Fail(IOErrorFromErrno(errno, "stat " + path));
  }
  // Tested before the buffer is allocated, so an oversized file does not cost its size in memory.
  if (static_cast<std::uint64_t>(st.st_size) > internal::kMaxFileSize) {
    return Fail(MalformedError("file is too large"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file removed between the stat and the open is treated as absent as well.
    if (errno == ENOENT) return std::optional<elvarin::Bytes>();
    return Fail(IOErrorFromErrno(errno, "open " + path));
  }
  // Read straight into a buffer of the file's size; a file that grew meanwhile is read on
  // up to one byte past the limit.
  elvarin::Bytes out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer may mean more to come, so it doubles, but never past the limit plus one byte;
    // filling that last byte proves the file too large. A steady 100-byte file gets 101 bytes,
    // never fills them, and ends at the read that returns 0.
    if (got == out.size()) {
      if (out.size() > internal::kMaxFileSize) {
        ::close(fd);
        return Fail(MalformedError("file is too large"));
      }
      out.resize(std::min(out.size() * 2, internal::kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Fail(IOErrorFromErrno(e, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > internal::kMaxFileSize) {
    ::close(fd);
    return Fail(MalformedError("file is too large"));
  }
  out.resize(got);
  ::close(fd);
  return std::optional<elvarin::Bytes>(std::move(out));
}

// UTC to the second. Two calls within one second give the same text, which is why copyAside and
// SetAside add a number when a name is taken.
std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace store_internal

using store_internal::ReadOpt;
using store_internal::Stamp;

// A bare file name gives "." and a file directly under the root gives "/"; "/a/b" gives "/a".
std::string Store::folder() const {
  auto slash = path_.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path_.substr(0, slash);
}

std::string Store::withFileName(std::string_view name) const {
  auto slash = path_.find_last_of('/');
  if (slash == std::string::npos) return std::string(name);
  return path_.substr(0, slash + 1) + std::string(name);
}

// A copy alone is enough, since UnlockWith can rebuild the vault file from it.
bool Store::Exists() const {
  return statExists(path_) || statExists(NewCopyPath()) || statExists(PreviousCopyPath());
}

Result<std::optional<elvarin::Bytes>> Store::ReadCurrent() const { return ReadOpt(path_); }

// Answers from the first of the three files that can be inspected. If none can, the error is that
// of the earliest file that was there or could not be read; ErrNoVault means all three are absent.
Result<FileInfo> Store::Info() const {
  std::optional<Error> first;
  bool any = false;
  for (const std::string& p : {path_, NewCopyPath(), PreviousCopyPath()}) {
    auto bytes = ReadOpt(p);
    if (!bytes) {
      if (!first) first = bytes.error();
      any = true;
      continue;
    }
    if (!*bytes) continue;
    any = true;
    auto info = Inspect(**bytes);
    if (info) return info;
    if (!first) first = info.error();
  }
  if (!any) return FailWith(ErrNoVault);
  return Fail(*first);
}

Result<FileInfo> InspectFile(const std::string& path) {
  ELV_ASSIGN(auto bytes, ReadOpt(path));
  if (!bytes) return FailWith(ErrNoVault);
  return Inspect(*bytes);
}

// ---- Saving ----------------------------------------------------------------------------------

Status Store::Save(Unlocked& vault) {
  ELV_ASSIGN(std::string text, vault.FileText());
  // A file the reader would refuse is never written over one it opens.
  if (text.size() > internal::kMaxFileSize) return FailWith(ErrVaultTooLarge);
  return SaveBytesWithFault(AsBytes(text), FaultPoint::kNone);
}

// A fault value stops the save at a chosen step and leaves the files as they are at that point:
// kHalfNewCopy with half the bytes in the new copy, kBeforeMove with everything done but the final
// rename.
Status Store::SaveBytesWithFault(ByteView bytes, FaultPoint fault) {
  if (auto st = fsx::MakeFolders(folder()); !st) return Fail(IOError(st.error()));
  const std::string next = NewCopyPath();
  if (fault == FaultPoint::kHalfNewCopy) {
    if (auto st = fsx::WriteNewCopyPlain(next, bytes.first(bytes.size() / 2), kFileMode); !st) {
      return Fail(IOError(st.error()));
    }
    return Fail(IOError(Error("simulated crash")));
  }
  if (auto st = fsx::WriteNewCopy(next, bytes, kFileMode); !st) return Fail(IOError(st.error()));
  return putNewCopy(fault);
}

// The slow half of a save: the complete next file is written under a name of its own while the
// vault file and its two copies stay untouched. PutPrepared then has only moves to make, or
// DropPrepared abandons the change.
Status Store::Prepare(Unlocked& vault) {
  ELV_ASSIGN(std::string text, vault.FileText());
  if (text.size() > internal::kMaxFileSize) return FailWith(ErrVaultTooLarge);
  auto st = fsx::MakeFolders(folder());
  if (st) st = fsx::WriteNewCopy(PreparedCopyPath(), AsBytes(text), kFileMode);
  if (!st) {
    DropPrepared();
    return Fail(IOError(st.error()));
  }
  return Ok();
}

// Needs a successful Prepare before it. If the first rename fails, the prepared file is removed,
// so another attempt has to start from Prepare again.
Status Store::PutPrepared() {
  // ".new" is only ever written by a save, and saves are the caller's to keep one at a time, so
  // the prepared file can take its name and go on as a save's own new copy.
  if (::rename(PreparedCopyPath().c_str(), NewCopyPath().c_str()) != 0) {
    // DropPrepared calls unlink, which may overwrite errno.
    const int e = errno;
    DropPrepared();
    return Fail(IOErrorFromErrno(e, "rename " + PreparedCopyPath()));
  }
  return putNewCopy(FaultPoint::kNone);
}

void Store::DropPrepared() { (void)::unlink(PreparedCopyPath().c_str()); }

// Expects a complete new copy on disk. The previous copy is made before the move because the move
// takes the name away from the old contents. When there is no vault file yet, an existing previous
// copy is left as it is.
Status Store::putNewCopy(FaultPoint fault) {
  const std::string next = NewCopyPath();
  struct stat st;
  bool linked = false;
  if (::stat(path_.c_str(), &st) == 0) {
    // The vault file is only ever replaced by moves, never written in place, so ".previous"
    // can be a second name of it instead of a copy of its bytes: the same bytes, flushed and
    // moved into place as an atomic write would. The two names share one file only until the
    // move below gives the vault file its new bytes; a save that stops in between is mended by
    // the next unlock or save. Any file the link does not suit exactly (a link to a file
    // elsewhere, another user's file, too large to read, wider permissions, other names
    // already, another file system) is copied.
    struct stat own;
    // Unlike the stat above, lstat looks at a symbolic link itself, so S_ISREG turns one down. The
    // link is attempted last, once all the other conditions hold.
    linked = ::lstat(path_.c_str(), &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == ::geteuid() &&
             own.st_nlink == 1 && (own.st_mode & 07777) == kFileMode &&
             static_cast<std::uint64_t>(own.st_size) <= internal::kMaxFileSize &&
             fsx::AtomicLink(path_, PreviousCopyPath());
    if (!linked) {
      ELV_ASSIGN(auto current, ReadOpt(path_));
      if (current) {
        // A failure here ends the save before the move, with the vault file still holding its old
        // contents.
        if (auto w = fsx::AtomicWrite(PreviousCopyPath(), *current, kFileMode); !w) return Fail(IOError(w.error()));
      }
    }
  }
  if (fault == FaultPoint::kBeforeMove) return Fail(IOError(Error("simulated crash")));
  // A rename replaces its target in one step, so the path leads to either the old file or the new
  // one, never to a part of one.
  if (::rename(next.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    // The move did not happen, so both names still lead to one file; this gives the previous copy
    // its own bytes again.
    if (linked) (void)separatePreviousCopy(nullptr);
    return Fail(IOErrorFromErrno(e, "rename " + next));
  }
  fsx::SyncDir(folder());
  return Ok();
}

// True only if the two names shared a file and the previous copy was rewritten; false covers both
// nothing to do and a failure. Bytes the caller has already read can be passed in, and null makes
// it read the file itself.
bool Store::separatePreviousCopy(const elvarin::Bytes* current) {
  struct stat a, b;
  if (::stat(path_.c_str(), &a) != 0 || ::stat(PreviousCopyPath().c_str(), &b) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  if (current != nullptr) return fsx::AtomicWrite(PreviousCopyPath(), *current, kFileMode).has_value();
  auto read = ReadOpt(path_);
  return read && *read && fsx::AtomicWrite(PreviousCopyPath(), **read, kFileMode).has_value();
}

Status Store::SaveFresh(ByteView bytes) {
  ELV_TRY(SaveBytesWithFault(bytes, FaultPoint::kNone));
  // The save has just put the old contents into the previous copy; this replaces them, so that
  // both files hold the new bytes. If this write fails, the error is returned although the vault
  // file is already the new one.
  if (auto st = fsx::AtomicWrite(PreviousCopyPath(), bytes, kFileMode); !st) return Fail(IOError(st.error()));
  return Ok();
}

Status WriteBackup(Unlocked& vault, const std::string& path) {
  ELV_ASSIGN(std::string text, vault.FileText());
  if (auto st = fsx::AtomicWrite(path, AsBytes(text), kFileMode); !st) return Fail(IOError(st.error()));
  // The backup counts as made only after it has been read back from disk and its container
  // checked. A read error of another kind is wrapped, so the caller sees an I/O error for every
  // failed read.
  auto back = ReadOpt(path);
  if (!back) {
    if (Is(back.error(), ErrIO)) return Fail(back.error());
    return Fail(IOError(back.error()));
  }
  if (!*back) return Fail(IOError(Error("the backup file vanished after writing")));
  if (!CheckContainer(**back)) return FailWith(ErrDamaged);
  return Ok();
}

// ---- Unlocking -------------------------------------------------------------------------------

Result<UnlockResult> Store::Unlock(std::string_view password) { return UnlockWith(Credentials(password)); }

// Tries the vault file and falls back to the copies only for errors another copy may cure. Opening
// from the vault file also clears away what an interrupted save or change left behind; opening
// from a copy repairs the vault file first.
Result<UnlockResult> Store::UnlockWith(const Credentials& creds) {
  ELV_ASSIGN(auto current, ReadOpt(path_));
  // Stands as the answer if there is no vault file; otherwise the error from opening that file
  // replaces it.
  Error running = Fixed(ErrNoVault);
  bool protected_file = false;
  if (current) {
    // Noted even if the file then fails to open, since it decides which copies may be used.
    if (protectedBytes(*current)) protected_file = true;
    auto opened = Unlocked::OpenWith(*current, creds);
    if (opened) {
      (void)::unlink(NewCopyPath().c_str());
      DropPrepared();  // a change that stopped before its file was moved into place
      // A save stopped between making ".previous" a second name of the vault file and moving
      // ".new" into place: the copy becomes a file of its own again, so that damage to the
      // vault file cannot reach it (a failure leaves it to the next save).
      (void)separatePreviousCopy(&*current);
      // The vault file opens with what the user knows: safety copies kept before adopting
      // another device's unlock material have done their job.
      (void)RemoveAdoptCopies(*this);
      return UnlockResult{std::move(*opened), RecoveredFrom::kVaultFile};
    }
    if (stopsRecovery(opened.error())) return Fail(opened.error());
    running = opened.error();
  }

  struct Candidate {
    RecoveredFrom source;
    elvarin::Bytes bytes;
  };
  // Both copies are read before either is tried, because whether any of the files is protected
  // must be known first.
  std::vector<Candidate> candidates;
  // The new copy comes first, as it holds the later state.
  const std::pair<std::string, RecoveredFrom> copies[] = {{NewCopyPath(), RecoveredFrom::kNewCopy},
                                                          {PreviousCopyPath(), RecoveredFrom::kPreviousCopy}};
  for (const auto& [path, source] : copies) {
    ELV_ASSIGN(auto bytes, ReadOpt(path));
    if (!bytes) continue;
    if (protectedBytes(*bytes)) protected_file = true;
    candidates.push_back({source, std::move(*bytes)});
  }

  std::optional<Error> key_error;
  for (auto& c : candidates) {
    // Once one of the files is protected, recovery never falls back to an unprotected one. With a
    // protected new copy and an unprotected previous copy, only the new copy is tried.
    if (protected_file && !protectedBytes(c.bytes)) continue;
    auto opened = Unlocked::OpenWith(c.bytes, creds);
    if (opened) {
      // The vault file is repaired before the vault is handed out. If that fails, the opened vault
      // is wiped and the caller gets the error alone.
      if (auto st = fsx::AtomicWrite(path_, c.bytes, kFileMode); !st) {
        opened->Wipe();
        return Fail(IOError(st.error()));
      }
      (void)::unlink(NewCopyPath().c_str());
      return UnlockResult{std::move(*opened), c.source};
    }
    // Only the first key error is kept, and the loop goes on, since the other copy may still open.
    if (!key_error && (Is(opened.error(), ErrSecretKeyNeeded) || Is(opened.error(), ErrOtherVaultsKey))) {
      key_error = opened.error();
    }
  }
  if (key_error) return Fail(*key_error);
  // There was no vault file, yet copies existed and none opened: saying that there is no vault
  // would mislead, so the password is named instead.
  if (Is(running, ErrNoVault) && !candidates.empty()) return FailWith(ErrWrongPassword);
  return Fail(running);
}

// ---- Restoring -------------------------------------------------------------------------------

Result<std::string> Store::RestoreBytes(ByteView bytes) {
  // The present file, if there is one, is copied aside before anything is overwritten, and a
  // failure of that copy ends the restore. The result is the path of that copy, or an empty string
  // when there was nothing to keep.
  ELV_ASSIGN(auto current, ReadOpt(path_));
  std::string kept;
  if (current) {
    ELV_ASSIGN(kept, copyAside(*current, "vault.before-restore-"));
  }
  if (auto st = fsx::AtomicWrite(path_, bytes, kFileMode); !st) return Fail(IOError(st.error()));
  (void)::unlink(NewCopyPath().c_str());
  return kept;
}

Result<Store::Restored> Store::RestoreBackupWith(const std::string& backup, const Credentials& creds) {
  ELV_ASSIGN(auto bytes, ReadOpt(backup));
  if (!bytes) return FailWith(ErrNoVault);
  // The backup has to open with these credentials before the present vault file is touched.
  ELV_ASSIGN(Unlocked vault, Unlocked::OpenWith(*bytes, creds));
  auto kept = RestoreBytes(*bytes);
  if (!kept) {
    // The restore failed, so the opened contents are not left in memory.
    vault.Wipe();
    return Fail(kept.error());
  }
  return Restored{std::move(vault), std::move(*kept)};
}

Result<Store::Restored> Store::RestoreBackup(const std::string& backup, std::string_view password) {
  return RestoreBackupWith(backup, Credentials(password));
}

// ---- Safety copies -------------------------------------------------------------------------

Result<std::string> Store::copyAside(ByteView bytes, std::string_view prefix) {
  const std::string stamp = Stamp();
  std::string name = std::string(prefix) + stamp + ".elvarin";
  // Never overwrites an earlier copy: a taken name is followed by the same stamp with -1, then -2,
  // until one is free.
  for (unsigned long n = 1; statExists(withFileName(name)); ++n) {
    name = std::string(prefix);
    name += stamp;
    name += '-';
    name += std::to_string(n);
    name += ".elvarin";
  }
  std::string path = withFileName(name);
  if (auto st = fsx::AtomicWrite(path, bytes, kFileMode); !st) return Fail(IOError(st.error()));
  return path;
}

// An empty string means no copy was needed: there is no vault file, it cannot be inspected, or its
// version is not 1.
Result<std::string> Store::BackupBeforeUpgrade() {
  ELV_ASSIGN(auto current, ReadOpt(path_));
  if (!current) return std::string();
  auto info = Inspect(*current);
  if (!info || info->version != 1) return std::string();
  return copyAside(*current, "vault.before-multiple-vaults-");
}

Result<std::string> Store::BackupBeforeProtecting() {
  ELV_ASSIGN(auto current, ReadOpt(path_));
  if (!current) return FailWith(ErrNoVault);
  // Stops with the error when the file cannot be inspected, so no copy is made of something that
  // is not readable as a vault.
  ELV_TRY(Inspect(*current));
  ELV_ASSIGN(std::string path, copyAside(*current, "vault.before-secret-key-"));
  auto back = ReadOpt(path);
  // The copy is read back and compared byte for byte, so a returned path stands for a copy that
  // matches.
  if (!back || !*back || **back != *current) return Fail(IOError(Error("the copy could not be checked")));
  return path;
}

Result<std::vector<std::string>> Store::UnprotectedCopies() const {
  std::vector<std::string> out;
  const std::string dir = folder();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No folder means no copies, which is an empty list and not an error.
    if (errno == ENOENT) return out;
    return Fail(IOErrorFromErrno(errno, "list " + dir));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(IOErrorFromErrno(err, "list " + dir));
  // The directory gives names in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  auto ends = [](const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  auto starts = [](const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; };
  for (const auto& name : names) {
    if (!ends(name, ".elvarin")) continue;
    if (!starts(name, "vault.before-secret-key-") && !starts(name, "vault.before-multiple-vaults-")) continue;
    std::string path = withFileName(name);
    struct stat st;
    // lstat does not follow links, so only regular files lying in this folder are listed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto info = InspectFile(path);
    // The name alone is not enough: the file must be readable as a vault and carry no account id.
    // Files that cannot be inspected are left out, and so are not deleted by
    // RemoveUnprotectedCopies.
    if (info && info->account_id.empty()) out.push_back(path);
  }
  return out;
}

// Stops at the first file that cannot be removed and returns the count so far with the error. A
// file that has already gone counts as removed.
RemoveResult Store::RemoveUnprotectedCopies() {
  auto paths = UnprotectedCopies();
  if (!paths) return {0, Fail(paths.error())};
  int removed = 0;
  for (const auto& p : *paths) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return {removed, Fail(IOErrorFromErrno(errno, "remove " + p))};
    }
    ++removed;
  }
  fsx::SyncDir(folder());
  return {removed, Ok()};
}

Result<std::string> Store::SetAside() {
  const std::string stamp = Stamp();
  std::string stem;
  // Looks for one stem that is free for all three names, so that files set aside together stay
  // recognisable as a set; one taken name moves the whole set on to the next number.
  for (unsigned long i = 0;; ++i) {
    stem = "vault.set-aside-";
    stem += stamp;
    if (i > 0) {
      stem += '-';
      stem += std::to_string(i);
    }
    if (!statExists(withFileName(stem + ".elvarin")) && !statExists(withFileName(stem + ".previous.elvarin")) &&
        !statExists(withFileName(stem + ".new.elvarin"))) {
      break;
    }
  }
  std::string first;
  const std::pair<std::string, std::string> moves[] = {{path_, stem + ".elvarin"},
                                                       {PreviousCopyPath(), stem + ".previous.elvarin"},
                                                       {NewCopyPath(), stem + ".new.elvarin"}};
  // The vault file goes first, so the returned path is its new place if it existed, otherwise that
  // of the first copy moved. Nothing to move gives an empty string.
  for (const auto& [from, to_name] : moves) {
    if (!statExists(from)) continue;
    std::string to = withFileName(to_name);
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(IOErrorFromErrno(errno, "rename " + from));
    if (first.empty()) first = to;
  }
  fsx::SyncDir(folder());
  return first;
}

}  // namespace elvarin::vault
