// The core's long-running tasks (idle check, backups) and their wake-up queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace elvarin::app {

// A wake-up queue holding at most one signal; a sender never waits, and a signal sent while
// one is queued is dropped.
class WakeQueue {
 public:
  void Send() {
    {
      std::lock_guard lock(mu_);
      signal_ = true;
    }
    cv_.notify_all();
  }
  // Waits until a signal arrives, the time passes or the queue is closed; takes the signal.
  // True when woken by a signal.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return signal_ || closed_; });
    bool got = signal_;
    signal_ = false;
    return got;
  }
  bool Pending() {
    std::lock_guard lock(mu_);
    return signal_;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;
  bool closed_ = false;
};

// A task on its own thread that runs a step, then waits for the interval or a wake-up, and
// repeats until stopped. Stopping (or destroying the handle) ends the wait at once and joins.
class LoopTask {
 public:
  LoopTask() = default;
  // waitFirst: the first step comes after one interval instead of at once.
  LoopTask(std::chrono::milliseconds interval, std::function<void()> step, WakeQueue* wake = nullptr,
           bool waitFirst = false);
  LoopTask(LoopTask&&) = delete;
  ~LoopTask() { Stop(); }
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  WakeQueue* wake_ = nullptr;
  std::thread thread_;
};

}  // namespace elvarin::app
