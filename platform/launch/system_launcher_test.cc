/*
 * Runs SystemLauncher for real against small shell scripts written into a temporary directory. A
 * started script cannot answer through its streams, which should be the null device, so it
 * describes itself from /proc in a report file that the test polls for and searches. Failed starts
 * need no report: the error returned by StartDetached carries the errno. The last test compares
 * the launcher's own path with the resolved /proc/self/exe.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/launch/launch.h"
#include "tests/support/temp_dir.h"

namespace elvarin::platform::launch {
namespace {

using namespace std::chrono_literals;

// chmod sets the mode exactly, whatever the umask; 0600 makes a script that exists but cannot be
// executed.
void writeProgram(const std::filesystem::path& p, const std::string& body, mode_t mode = 0700) {
  testing::WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// Waits for the program to leave its report (a file moved into place when complete).
std::string waitFor(const std::filesystem::path& p) {
  // StartDetached returns once the program runs, not when it ends, so the report may come later.
  // After 1000 waits of 10 ms, at least 10 s, the result is empty and the caller's searches fail
  // instead of hanging.
  for (int i = 0; i < 1000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(p) ? testing::ReadFile(p) : std::string();
}

TEST(SystemLauncher, StartsDetachedWithNullStreams) {
  testing::TempDir dir;
  auto report = dir / "report";
  // An open descriptor that the program must not inherit, and SIGPIPE ignored as in the host.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // The fixed number 57 lets the script look for the descriptor by name. dup2 leaves the copy
  // without close-on-exec, so it would reach the program unless the launcher deals with it.
  ASSERT_GE(::dup2(leak, 57), 0);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // The streams are read before the braces, because inside them the shell's own output is the
  // report file.
  writeProgram(dir / "elvarin",
               "p=/proc/$$\n"
               "streams=\"in=$(readlink $p/fd/0) out=$(readlink $p/fd/1) err=$(readlink $p/fd/2)\"\n"
               "{\n"
               "  echo args=$#\n"
               "  echo $streams\n"
               "  [ -e $p/fd/57 ] && echo leaked\n"
               "  echo ppid=$(cut -d' ' -f4 $p/stat) sid=$(cut -d' ' -f6 $p/stat)\n"
               "  grep SigIgn $p/status\n"
               "} > " + report.string() + ".tmp\n"
               "mv " + report.string() + ".tmp " + report.string() + "\n");
  SystemLauncher launcher;
  auto st = launcher.StartDetached(dir / "elvarin");
  // Restored before the first assertion on st, since a failing ASSERT leaves the test at once.
  std::signal(SIGPIPE, old);
  ::close(57);
  ::close(leak);
  ASSERT_TRUE(st) << st.error().message();
  std::string got = waitFor(report);
  EXPECT_NE(got.find("args=0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("in=/dev/null out=/dev/null err=/dev/null\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("leaked"), std::string::npos) << got;
  // Not our child, and in a session of its own.
  EXPECT_EQ(got.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << got;
  auto ign = got.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos);
  // SigIgn is a hexadecimal mask with signal n at bit n-1: SIGPIPE, 13 on Linux, is 0x1000. The 7
  // skips "SigIgn:", and stoull skips the blank after it.
  unsigned long long mask = std::stoull(got.substr(ign + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << got;
}

TEST(SystemLauncher, StartFailures) {
  testing::TempDir dir;
  writeProgram(dir / "not-executable", "exit 0\n", 0600);
  struct Case {
    std::filesystem::path program;
    int code;
  };
  // A directory exists but cannot be executed, so it gives EACCES like the file without an execute
  // bit.
  const Case cases[] = {{dir / "missing", ENOENT}, {dir / "not-executable", EACCES}, {dir.path(), EACCES}};
  SystemLauncher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto st = launcher.StartDetached(c.program);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrLaunch));
    EXPECT_EQ(st.error().code(), c.code) << st.error().message();
  }
}

TEST(SystemLauncher, ExecutablePath) {
  SystemLauncher launcher;
  auto self = launcher.ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace elvarin::platform::launch
