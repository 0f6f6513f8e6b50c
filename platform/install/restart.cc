#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/install/install.h"

extern char** environ;

namespace elvarin::platform::install {

namespace {

// Reports errno e of a child to the starter and ends the child. Only async-signal-safe calls.
[[noreturn]] void childFail(int fd, int e) {
  (void)!::write(fd, &e, sizeof e);
  ::_exit(127);
}

// Closes every descriptor from 3 on except keep1 and keep2.
void closeAllBut(int keep1, int keep2) {
  int lo = std::min(keep1, keep2);
  int hi = std::max(keep1, keep2);
  auto closeRange = [](int from, int to) {
    if (from <= to) ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0U);
  };
  closeRange(3, lo - 1);
  closeRange(lo + 1, hi - 1);
  closeRange(hi + 1, ~0U >> 1);
}

Error sysError(const std::string& what, int e) {
  return Error(ErrInstall, what + ": " + std::strerror(e)).WithCode(e);
}

}  // namespace

void PendingRestart::Cancel() {
  if (fd_ < 0) return;
  char stop = 'x';
  while (::write(fd_, &stop, 1) < 0 && errno == EINTR) {
  }
  ::close(fd_);
  fd_ = -1;
}

Result<PendingRestart> RestartAfterExit(const std::filesystem::path& program, std::chrono::milliseconds bound) {
  // Everything the children need is made before fork: after it only async-signal-safe calls.
  std::string file = program.string();
  char* argv[] = {file.data(), nullptr};
  int timeout = static_cast<int>(std::min<std::int64_t>(bound.count(), 0x7fffffff));

  // hold: this process keeps the write end, the waiter reads; the end of this process closes
  // the write end and the waiter's read sees the end of the pipe. One byte instead calls it off.
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return Fail(sysError("pipe", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(hold[0]);
    ::close(hold[1]);
    return Fail(sysError("pipe", e));
  }
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    for (int fd : {hold[0], hold[1], report[0], report[1]}) ::close(fd);
    return Fail(sysError("fork", e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);  // a waiter holding the write end would wait for itself
    if (::setsid() < 0) childFail(report[1], errno);
    pid_t grandchild = ::fork();
    if (grandchild < 0) childFail(report[1], errno);
    if (grandchild > 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) childFail(report[1], errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null, fd) < 0) childFail(report[1], errno);
    }
    // The waiter may wait for minutes: it must not keep any file, socket or bus connection of
    // the program open (the program's single-instance lock would outlive it).
    closeAllBut(hold[0], report[1]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(report[1]);  // ready: the starter's read sees the end

    struct pollfd p {};
    p.fd = hold[0];
    p.events = POLLIN;
    int r;
    do {
      r = ::poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) ::_exit(0);  // never ended: give up
    char b;
    ssize_t n;
    do {
      n = ::read(hold[0], &b, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) ::_exit(0);  // called off
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  ::close(hold[0]);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PendingRestart(hold[1]).Cancel();
    return Fail(sysError("start the restart of " + file, n == static_cast<ssize_t>(sizeof e) ? e : ECHILD));
  }
  return PendingRestart(hold[1]);
}

}  // namespace elvarin::platform::install
