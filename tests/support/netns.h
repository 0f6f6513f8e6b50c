// A worker thread in a network namespace of its own with only a loopback interface (up), for
// tests that put programs where they cannot reach each other. Sockets belong to the namespace
// of the thread that makes them, and threads inherit their maker's: everything that should live
// in the namespace is run through Run().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace elvarin::testing {

class NetnsThread {
 public:
  NetnsThread();
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // Empty when the namespace was made; else why not (no permission, no kernel support).
  const std::string& Problem() const { return problem_; }
  // Runs fn on the thread and waits for it.
  void Run(const std::function<void()>& fn);

 private:
  void loop();
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool ready_ = false, stop_ = false;
  std::string problem_;
};

}  // namespace elvarin::testing
