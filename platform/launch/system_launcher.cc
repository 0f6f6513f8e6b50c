#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/launch/launch.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace elvarin::platform::launch {

namespace {

// Reports errno e of the child to the starter and ends the child. Only async-signal-safe calls.
[[noreturn]] void childFail(int fd, int e) {
  (void)!::write(fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::optional<std::filesystem::path> SystemLauncher::ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

Status SystemLauncher::StartDetached(const std::filesystem::path& program) {
  // Everything the children need is made before fork: after it only async-signal-safe calls.
  std::string file = program.string();
  char* argv[] = {file.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    return Fail(Error(ErrLaunch, std::string("pipe: ") + std::strerror(e)).WithCode(e));
  }
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(Error(ErrLaunch, std::string("fork: ") + std::strerror(e)).WithCode(e));
  }
  if (child == 0) {
    ::close(report[0]);
    if (::setsid() < 0) childFail(report[1], errno);
    pid_t grandchild = ::fork();
    if (grandchild < 0) childFail(report[1], errno);
    if (grandchild > 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) childFail(report[1], errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null, fd) < 0) childFail(report[1], errno);
    }
    if (null > 2) ::close(null);
    // No descriptor of the starter survives the exec but the report pipe's, which is
    // close-on-exec already.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // An ignored signal stays ignored across exec; the program starts with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, environ);
    childFail(report[1], errno);
  }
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
  if (n == static_cast<ssize_t>(sizeof e)) {
    return Fail(Error(ErrLaunch, "start " + file + ": " + std::strerror(e)).WithCode(e));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(ErrLaunch, "start " + file + ": the starting process failed");
  }
  return Ok();
}

}  // namespace elvarin::platform::launch
