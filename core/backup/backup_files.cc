/*
 * Copies the bytes of a vault file into a folder under a dated name and later deletes the oldest
 * of such copies. Write checks the bytes, puts them in a hidden temporary file, reads that file
 * back and then moves it to a free name, so a backup name appears on a complete copy. Prune takes
 * the list of paths that earlier writes returned, oldest first, and gives back the list to keep
 * for next time. The file helpers report errno values, which Classify turns into problem codes
 * before a public function returns them. State kept between calls is the compiled name pattern and
 * the test hook.
 */
#include "core/backup/backup_files.h"

// Must come before pcre2.h is included: it selects the 8-bit functions, so names are matched as
// plain bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pcre2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>

#include "core/backup/vault_check.h"
#include "core/fsutil/fsutil.h"

namespace elvarin::backup {
namespace {

// The name pattern and CleanTemp spell this text out again; change all of them together, or
// backups and leftovers are no longer recognised.
constexpr std::string_view kPrefix = "Elvarin Backup ";
constexpr std::string_view kExtension = ".elvarin";
constexpr std::string_view kTempMark = ".tmp-";
// A younger temporary file may belong to a write still running in another process, so CleanTemp
// leaves it alone.
constexpr auto kTempAge = std::chrono::seconds(3600);

// ---- the name pattern --------------------------------------------------------------------

class NamePattern {
 public:
  // The pattern tests the shape alone: 0000-99-99 passes as a date. The number runs from 1 to 9999
  // without leading zeros, which covers what FileName produces up to kMaxPerDay. If compiling
  // fails, re_ is null and no name matches, so Prune deletes nothing.
  NamePattern() {
    int code = 0;
    PCRE2_SIZE offset = 0;
    static constexpr char kPattern[] =
        R"(^Elvarin Backup \d{4}-\d{2}-\d{2}(?: \([1-9][0-9]{0,3}\))?\.elvarin$)";
    // DOLLAR_ENDONLY: "$" is the very end, not also before a final line feed.
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY, &code,
                        &offset, nullptr);
  }
  ~NamePattern() { pcre2_code_free(re_); }
  bool Matches(std::string_view s) const {
    if (re_ == nullptr) return false;
    // The match data is made per call because the one shared pattern object may be used from
    // several threads; PCRE2 lets threads share compiled code but not match data.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (md == nullptr) return false;
    int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Negative values mean no match or a matching error; both count as not being a backup name.
    return rc >= 0;
  }

 private:
  pcre2_code* re_ = nullptr;
};

const NamePattern& namePattern() {
  static const NamePattern p;
  return p;
}

// ---- small file helpers ------------------------------------------------------------------

std::string join(const std::string& folder, std::string_view name) {
  std::string p = folder;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Expects a path from CleanPath: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". With a
// trailing separator it would return the path itself without that separator.
std::string dirName(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

// lstat sees a dangling link as an entry too, so its name counts as taken. An error of another
// sort, such as a denied lookup, also gives false.
bool entryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A relative path is refused because its meaning would change with the working directory. stat
// follows links, so a link to a folder is accepted.
Status folderOK(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return Fail(BackupError(kFolderMissing, "not an absolute path"));
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) return Fail(Classify(SystemError(errno, "stat", folder)));
  if (!S_ISDIR(st.st_mode)) return Fail(BackupError(kFolderMissing, "not a folder"));
  return Ok();
}

// For "Elvarin Backup 2026-12-14.elvarin" this gives ".Elvarin Backup 2026-12-14.elvarin.tmp-" and
// 16 hex digits. The prefix is cut off first so that it does not appear twice, and "check" gets it
// as well, which lets CleanTemp find a forgotten probe. The leading dot keeps the name from
// matching the backup pattern.
Result<std::string> tempName(std::string_view target) {
  std::array<std::uint8_t, 8> random{};
  if (auto r = RandomBytes(random); !r) return Fail(std::move(r).error());
  std::string rest(target);
  if (rest.starts_with(kPrefix)) rest.erase(0, kPrefix.size());
  return "." + std::string(kPrefix) + rest + std::string(kTempMark) + HexEncode(random);
}

// Creates path exclusively (0600, write only), writes all of data, flushes and closes it.
// The caller removes the file on failure.
Status writeNew(const std::string& path, ByteView data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError(errno, "open", path));
  auto failWith = [&](const char* op) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return Fail(SystemError(e, op, path));
  };
  // The mode does not depend on the umask.
  if (fchmod(fd, 0600) != 0) return failWith("chmod");
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than offered, so the loop goes on from done.
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write");
    }
    // A write of nothing sets no errno and would repeat for ever, so it is reported as an I/O
    // error.
    if (n == 0) {
      errno = EIO;
      return failWith("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the file gets its final name; otherwise a crash could
  // leave a backup name on missing contents.
  if (fsync(fd) != 0) return failWith("sync");
  // Some file systems report a delayed write error only here, so the result of close counts too.
  if (close(fd) != 0) return Fail(SystemError(errno, "close", path));
  return Ok();
}

// Reads a whole regular file of at most limit bytes (not following a final link).
Result<Bytes> readWhole(const std::string& path, std::uint64_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError(errno, "open", path));
  auto failWith = [&](int e) {
    close(fd);
    return Fail(SystemError(e, "read", path));
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return failWith(errno);
  // The size is just a first guess for the buffer, since the file can change while it is read.
  std::uint64_t expect = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // One byte more than expected, so that the end is seen without another grow.
  Bytes out(static_cast<std::size_t>(std::min(expect, limit) + 1));
  std::size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      // The buffer never exceeds limit + 1 bytes. With a limit of 10 it ends at 11, and filling
      // the eleventh byte proves the file is too long without reading the rest.
      if (len > limit) return failWith(EFBIG);
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{len} * 2 + 4096, limit + 1)));
    }
    ssize_t n = read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  close(fd);
  if (len > limit) return Fail(SystemError(EFBIG, "read", path));
  out.resize(len);
  return out;
}

// Reads the whole file at path back and tells whether it holds exactly data. Compares in
// pieces, so that no second buffer of the file's size is needed.
Result<bool> readsBackAs(const std::string& path, ByteView data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(SystemError(errno, "open", path));
  std::vector<std::uint8_t> chunk(1 << 20);
  std::size_t pos = 0;
  bool same = true;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(SystemError(e, "read", path));
    }
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    // The length is tested first so that the comparison cannot run past the end of data. A longer
    // or different file stops here; a shorter one matches so far and is caught by the test of pos
    // at the end.
    if (got > data.size() - pos || !std::equal(chunk.begin(), chunk.begin() + n, data.begin() + pos)) {
      same = false;
      break;
    }
    pos += got;
  }
  close(fd);
  return same && pos == data.size();
}

// The first free backup name of t's date in folder, as a full path.
Result<std::string> freeName(const std::string& folder, Clock::time_point t) {
  // Numbers are tried from 1 upwards, so a gap left by a deleted copy is used again. The answer
  // can be out of date at once, and the caller must still move without replacing.
  for (int n = 1; n <= kMaxPerDay; ++n) {
    std::string path = join(folder, FileName(t, n));
    struct stat st;
    // Only an entry that is certainly there counts as taken; the exclusive move decides.
    if (lstat(path.c_str(), &st) != 0) return path;
  }
  return Fail(BackupError(kFailed, "too many backups today"));
}

enum class MoveResult { kMoved, kTaken, kFailed };

// Moves tmp to target without ever replacing an entry of that name.
MoveResult moveNoReplace(const std::string& tmp, const std::string& target, int& err) {
  // Tests and moves in one step, so no other program can slip in between. err is meaningful only
  // when the result is kFailed.
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::kMoved;
  err = errno;
  if (err == EEXIST) return MoveResult::kTaken;
  // These values mean that the call or its flag is not supported; anything else is a real failure
  // and ends the attempt.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return MoveResult::kFailed;
  // The file system cannot move without replacing: a hard link also fails on an existing name.
  if (link(tmp.c_str(), target.c_str()) == 0) {
    (void)unlink(tmp.c_str());
    // The copy already has its final name, so a failed unlink does not matter: it leaves a second
    // name that CleanTemp can remove later.
    return MoveResult::kMoved;
  }
  err = errno;
  if (err == EEXIST) return MoveResult::kTaken;
  if (err != EPERM && err != ENOTSUP && err != ENOSYS && err != EXDEV) return MoveResult::kFailed;
  // Neither is offered (some removable-drive and network file systems): test the name
  // immediately before a plain move.
  if (entryExists(target)) return MoveResult::kTaken;
  if (rename(tmp.c_str(), target.c_str()) == 0) return MoveResult::kMoved;
  err = errno;
  return MoveResult::kFailed;
}

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& moveHook() {
  static std::function<void()> hook;
  return hook;
}
// The hook is copied under the lock but run outside it, so a hook may call SetBeforeMoveForTesting
// without deadlock.
void beforeMove() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMu());
    hook = moveHook();
  }
  if (hook) hook();
}

}  // namespace

void SetBeforeMoveForTesting(std::function<void()> hook) {
  std::lock_guard lock(hookMu());
  moveHook() = std::move(hook);
}

// ---- errors ------------------------------------------------------------------------------

Error BackupError(std::string_view problem, Error cause) {
  std::string message = "backup " + std::string(problem) + ": " + cause.message();
  // The message is complete before this line because cause is moved away here.
  return Error(ErrBackup, std::move(message)).WithDetail(std::string(problem)).WithCause(std::move(cause));
}

Error BackupError(std::string_view problem, std::string_view cause) { return BackupError(problem, Error(std::string(cause))); }

std::string ProblemOf(const Error& err) {
  const Error* b = Find(err, ErrBackup);
  return b == nullptr ? std::string() : b->detail();
}

Error SystemError(int e, std::string_view op, std::string_view path) {
  return Error(fsutil::ErrFileSystem, std::string(op) + " " + std::string(path) + ": " + strerror(e)).WithCode(e);
}

// A backup error found anywhere in the chain is returned as it is, so check_failed is not turned
// into failed by a second pass.
Error Classify(Error err) {
  if (const Error* b = Find(err, ErrBackup)) return *b;
  std::string_view problem = kFailed;
  if (const Error* s = Find(err, fsutil::ErrFileSystem)) {
    switch (s->code()) {
      // A removed drive can show up as a missing device or medium, which for a backup amounts to a
      // missing folder.
      case ENOENT:
      case ENOTDIR:
      case ENODEV:
      case ENXIO:
      case ENOMEDIUM:
        problem = kFolderMissing;
        break;
      case EACCES:
      case EPERM:
      case EROFS:
        problem = kNotAllowed;
        break;
      case ENOSPC:
      case EDQUOT:
        problem = kDiskFull;
        break;
      default:
        break;
    }
  }
  return BackupError(problem, std::move(err));
}

// ---- names -------------------------------------------------------------------------------

std::string FileName(Clock::time_point t, int n) {
  time_t secs = Clock::to_time_t(t);
  struct tm local;
  localtime_r(&secs, &local);
  char date[32];
  snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::string name = std::string(kPrefix) + date;
  // The first copy of a day has no number, so 0 and 1 give the same name and numbering starts at "
  // (2)".
  if (n >= 2) name += " (" + std::to_string(n) + ")";
  return name + std::string(kExtension);
}

bool IsBackupName(std::string_view base) { return namePattern().Matches(base); }

// ---- writing -----------------------------------------------------------------------------

Status CheckFolder(const std::string& folder) {
  ELV_TRY(folderOK(folder));
  auto name = tempName("check");
  if (!name) return Fail(Classify(std::move(name).error()));
  std::string probe = join(folder, *name);
  // The result is held back until the probe is deleted, because a failed write can leave a partly
  // filled file. Using writeNew means the folder is tested with the same steps as a real backup.
  Status written = writeNew(probe, AsBytes(kProbeText));
  (void)unlink(probe.c_str());
  if (!written) return Fail(Classify(std::move(written).error()));
  return Ok();
}

// The folder and the bytes are checked before anything is written or cleaned, so bad input leaves
// the folder as it was.
Result<std::string> Write(const std::string& folder, ByteView data, Clock::time_point now) {
  ELV_TRY(folderOK(folder));
  if (auto ok = CheckVaultBytes(data); !ok) return Fail(BackupError(kCheckFailed, std::move(ok).error()));
  // Done before writing, so that space held by old leftovers is free for the new copy.
  CleanTemp(folder, now);
  ELV_ASSIGN(std::string target, freeName(folder, now));
  auto name = tempName(baseName(target));
  if (!name) return Fail(Classify(std::move(name).error()));
  const std::string tmp = join(folder, *name);
  // Failures after this point return through here, so the temporary file does not outlive them.
  auto discard = [&tmp](Error err) {
    (void)unlink(tmp.c_str());
    return Fail(std::move(err));
  };

  if (auto w = writeNew(tmp, data); !w) return discard(Classify(std::move(w).error()));
  auto same = readsBackAs(tmp, data);
  if (!same) return discard(Classify(std::move(same).error()));
  if (!*same) return discard(BackupError(kCheckFailed, "the copy reads back differently"));
  // The copy is byte for byte the data that passed the vault check above, and that check
  // depends on the bytes alone, so the copy passes it as well: it is not run a second time
  // over up to 64 MiB.

  for (int attempt = 0; attempt <= kMaxPerDay; ++attempt) {
    // Writing and reading back take time, so the name chosen before them is tested again, as is a
    // name lost in the previous round.
    if (entryExists(target)) {
      auto again = freeName(folder, now);
      if (!again) return discard(std::move(again).error());
      target = *again;
    }
    if (attempt == 0) beforeMove();
    int err = 0;
    switch (moveNoReplace(tmp, target, err)) {
      case MoveResult::kMoved:
        // The file's contents were flushed earlier; this flushes the folder entry, so that the new
        // name survives a crash as well.
        fsutil::SyncDir(folder);
        return target;
      case MoveResult::kTaken:
        continue;  // another file took the name meanwhile: look for a new one
      case MoveResult::kFailed:
        return discard(Classify(SystemError(err, "rename", tmp)));
    }
  }
  // Reached when all 10000 rounds lost their name to another file; the bound keeps the loop from
  // running for ever.
  return discard(BackupError(kFailed, "too many backups today"));
}

void CleanTemp(const std::string& folder, Clock::time_point now) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are gathered first and deleted after closedir, because changing a folder while reading
  // it can make entries appear or vanish unpredictably.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.starts_with(".Elvarin Backup ") && name.find(kTempMark) != std::string_view::npos)
      names.emplace_back(name);
  }
  closedir(dir);
  for (const auto& name : names) {
    std::string path = join(folder, name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file dated in the future has a negative age and stays. Failures are ignored, since
    // cleaning must not stop a backup.
    if (now - mtime > kTempAge) (void)unlink(path.c_str());
  }
}

// ---- pruning -----------------------------------------------------------------------------

bool IsBackupFile(const std::string& path) {
  // The cheap tests come first, and the file is read whole only when they pass. The read has its
  // own limit because the file can grow after lstat.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxBackupSize) return false;
  if (!IsBackupName(baseName(path))) return false;
  auto bytes = readWhole(path, kMaxBackupSize);
  if (!bytes) return false;
  return static_cast<bool>(CheckVaultBytes(*bytes));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the last real part, is dropped at the root, and is kept at the start of a
      // relative path. "a/../../b" adds and removes "a", keeps the second "..", and ends as
      // "../b". Links are not looked up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

bool SamePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

PruneResult Prune(const std::string& folder, const std::vector<std::string>& created, int keep,
                  const std::string& protect) {
  PruneResult result;
  std::vector<std::string> others, candidates;
  std::set<std::string> seen;
  for (const auto& raw : created) {
    std::string p = CleanPath(raw);
    if (!seen.insert(p).second) continue;
    if (SamePath(dirName(p), folder)) {
      // A listed path in this folder that is gone or has another form of name is left out of both
      // lists, and so drops out of the result.
      if (IsBackupName(baseName(p)) && entryExists(p)) candidates.push_back(std::move(p));
    } else {
      others.push_back(std::move(p));
    }
  }
  // With 6 candidates and keep 3 the excess is 3. A keep of 0 or less counts as 1, since the
  // newest copy stays in any case.
  long excess = static_cast<long>(candidates.size()) - (keep <= 0 ? 1 : keep);
  std::vector<std::string> stayed;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    bool last = i + 1 == candidates.size();
    // A protected copy does not lower excess, so a newer one goes in its place: with 6 made, keep
    // 3 and the oldest protected, the second to fourth are deleted.
    if (excess <= 0 || last || (!protect.empty() && SamePath(c, protect))) {
      stayed.push_back(c);
      continue;
    }
    if (!IsBackupFile(c)) {
      // Replaced, grown past the limit or no longer a vault file: forgotten, not touched.
      --excess;
      continue;
    }
    int e = unlink(c.c_str()) == 0 ? 0 : errno;
    if (e == 0 || e == ENOENT) {
      --excess;
      continue;
    }
    // Only the first failure is reported. The path stays listed so that a later call tries again,
    // and excess stays as it was, so the next candidate is tried now.
    if (!result.failure) result.failure = Classify(SystemError(e, "remove", c));
    stayed.push_back(c);
  }
  fsutil::SyncDir(folder);
  result.created = std::move(others);
  result.created.insert(result.created.end(), stayed.begin(), stayed.end());
  return result;
}

}  // namespace elvarin::backup
