/*
 * Runs a function as an ordinary user and brings back its text. Without root it is called
 * directly; as root it runs in a forked child that gives up its rights, and the text comes back
 * through a pipe. The child's exit status then decides whether the result is an answer, a reason
 * to skip or a failure. ReadLockedAndOpen does this twice, changing the file's mode in between.
 */
#include "tests/support/unprivileged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace elvarin::testing {
namespace {

// The child's exit status when it could not give up root.
constexpr int kCannotDrop = 97;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UnprivilegedRun RunUnprivileged(const std::function<std::string()>& code) {
  UnprivilegedRun out;
  if (::geteuid() != 0) {
    out.answer = code();
    return out;
  }
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) {
    out.skip = "running as root, and there is no user \"nobody\" to give up root for";
    return out;
  }
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.failure = errnoText("pipe");
    return out;
  }
  // Text still buffered at the fork would be in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    out.failure = errnoText("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // For good: the saved ids go too, so that root cannot be had back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::setuid(0) == 0 || ::geteuid() != uid)
      ::_exit(kCannotDrop);
    const std::string answer = code();
    // write may take less than asked, so the rest is sent in further rounds.
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no destructors or exit handlers of the parent's copy
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  // Read to the end before waitpid: a child with an answer larger than the pipe holds would
  // otherwise block in write while the parent waits for it.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDrop) {
    out.skip = "running as root, and this process cannot give up root for the user \"nobody\" here";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.answer = std::move(answer);
  } else if (WIFSIGNALED(status)) {
    out.failure = "the unprivileged child ended by signal " + std::to_string(WTERMSIG(status));
  } else {
    out.failure = "the unprivileged child ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return out;
}

LockedAndOpen ReadLockedAndOpen(const std::string& file, const std::function<std::string()>& read) {
  LockedAndOpen out;
  // The chmod happens in this process, not in the child that gave up root, so it needs the file's
  // owner or root.
  for (auto [mode, answer] : {std::pair<mode_t, std::string*>{0, &out.locked}, {0644, &out.open}}) {
    if (::chmod(file.c_str(), mode) != 0) {
      out.failure = errnoText("chmod");
      return out;
    }
    UnprivilegedRun run = RunUnprivileged(read);
    out.skip = std::move(run.skip);
    out.failure = std::move(run.failure);
    // A run without an answer ends the loop, and skip or failure says why.
    if (!run.answer) return out;
    *answer = std::move(*run.answer);
  }
  return out;
}

}  // namespace elvarin::testing
