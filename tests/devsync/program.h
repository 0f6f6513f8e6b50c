// The device program (elvarin-test-device), started as a process of its own and driven over its
// standard input and output, for the tests that kill it. The file that includes this defines
// ELVARIN_TEST_DEVICE, the program's path.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/devsync/device.h"

namespace elvarin::devsync {

// The device program, driven over its standard input and output.
class Program {
 public:
  // With manual, its rounds come only when asked ("round"); else its sync loop runs them.
  Program(const std::filesystem::path& dir, const std::string& service, const std::string& name,
          bool manual = true) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (manual) {
        execl(ELVARIN_TEST_DEVICE, ELVARIN_TEST_DEVICE, dir.c_str(), service.c_str(), name.c_str(), "manual",
              nullptr);
      } else {
        execl(ELVARIN_TEST_DEVICE, ELVARIN_TEST_DEVICE, dir.c_str(), service.c_str(), name.c_str(), nullptr);
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    reader_ = std::thread([this] { read(); });
  }
  ~Program() {
    Kill();
    if (to_) fclose(to_);
    if (reader_.joinable()) reader_.join();
    if (from_) fclose(from_);
  }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), to_);
    fflush(to_);
  }
  // The next answer; empty when the program ended or said nothing in time. The lines that tell
  // where it holds are kept apart (WaitHeld).
  std::string Answer(std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return "";
    std::string s = std::move(lines_.front());
    lines_.pop_front();
    return s;
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Answer();
  }
  // Rounds one after another until the program holds at its fault point or ends; false when it
  // did neither.
  bool RoundsUntilStopped(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Send("round");
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, 30s, [&] { return !lines_.empty() || !held_.empty() || ended_; })) return false;
      if (!held_.empty() || ended_) return true;
      lines_.pop_front();
      // What comes from the other device arrives between rounds.
      cv_.wait_for(l, 100ms, [&] { return !held_.empty() || ended_; });
    }
    return false;
  }
  bool Held() {
    std::lock_guard l(mu_);
    return !held_.empty();
  }
  // Once it ended: whether the vault file was saved while it held.
  bool SavedWhileHeld() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return ended_; });
    return std::find(held_.begin(), held_.end(), "hold: saved") != held_.end();
  }
  Logins Snapshot() {
    Send("snapshot");
    Logins out;
    for (std::string l = Answer(); !l.empty() && l != "end"; l = Answer()) {
      std::istringstream in(l);
      std::string id, title, pw, trashed;
      std::getline(in, id, '\t');
      std::getline(in, title, '\t');
      std::getline(in, pw, '\t');
      std::getline(in, trashed, '\t');
      out[id] = Login{title, "", pw, "", "", trashed == "1"};
    }
    return out;
  }
  // Whether the program ended by itself within the limit.
  bool WaitEnded(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Once WaitEnded said it ended: whether it ended at its fault point (the exit code 9 of "fault
  // kill"), not by a crash or an error of its own.
  bool EndedAtFault() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 9; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void read() {
    char buf[4096];
    while (fgets(buf, sizeof buf, from_)) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard l(mu_);
      (s.starts_with("at ") || s.starts_with("hold: ") ? held_ : lines_).push_back(std::move(s));
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_, held_;
  bool ended_ = false;
};

}  // namespace elvarin::devsync
