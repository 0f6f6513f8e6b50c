/*
 * Runs a step repeatedly on its own thread, waiting between runs on the wake-up queue if there is
 * one and otherwise on the condition variable, until Stop sets the flag and ends either wait.
 */
#include "app/tasks.h"

namespace elvarin::app {

LoopTask::LoopTask(std::chrono::milliseconds interval, std::function<void()> step, WakeQueue* wake, bool waitFirst)
    : wake_(wake) {
  thread_ = std::thread([this, interval, waitFirst, step = std::move(step)] {
    if (waitFirst) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, interval, [&] { return stop_; })) return;
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      // Runs without mu_, so Stop can set the flag meanwhile; its join then waits for the step to
      // return.
      step();
      if (wake_ != nullptr) {
        // The wake-up queue also ends the wait when it is closed by Stop().
        wake_->WaitFor(interval);
        std::lock_guard lock(mu_);
        if (stop_) return;
      } else {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, interval, [&] { return stop_; })) return;
      }
    }
  });
}

void LoopTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (wake_ != nullptr) wake_->Close();
  if (thread_.joinable()) thread_.join();
  // Only after the join: reopened sooner, the queue could let the thread sleep out its interval.
  if (wake_ != nullptr) wake_->Reopen();
}

}  // namespace elvarin::app
