// A test's last step where the program under test started helper processes of its own (WebKit's
// web and network processes): those may still be writing in the test's folders for a moment after
// the window has closed, so the folders are removed once they have ended.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace elvarin::testing {

// The processes whose parent is this one and that have not yet ended (zombies have).
inline int LiveChildren() {
  int live = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const long self = static_cast<long>(getpid());
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(stat.c_str(), "r");
    if (f == nullptr) continue;  // ended since the listing
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read from the last ')'.
    const std::string s(buf);
    const size_t close = s.rfind(')');
    if (close == std::string::npos || close + 4 >= s.size()) continue;
    const char state = s[close + 2];
    const long ppid = std::strtol(s.c_str() + close + 4, nullptr, 10);
    if (ppid == self && state != 'Z' && state != 'X') ++live;
  }
  closedir(proc);
  return live;
}

// Waits up to `limit` for this process's children to end, then removes `folder`. False when
// children were still running or the folder could not be removed.
inline bool RemoveOnceChildrenEnd(const std::filesystem::path& folder,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool ended = LiveChildren() == 0;
  while (!ended && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = LiveChildren() == 0;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) std::fprintf(stderr, "could not remove %s: %s\n", folder.c_str(), ec.message().c_str());
  return ended && !ec;
}

}  // namespace elvarin::testing
