/*
 * Runs functions on one worker thread that has moved itself into a new network namespace and
 * brought its loopback up. The constructor waits until that set-up is over, so the problem text is
 * settled before a caller can read it. Run queues a function and blocks until it has returned; one
 * mutex guards the queue and the flags.
 */
#include "tests/support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace elvarin::testing {

namespace {

std::string enterNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + strerror(errno);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string problem;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    problem = std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) problem = std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
  }
  close(s);
  return problem;
}

}  // namespace

NetnsThread::NetnsThread() {
  thread_ = std::thread([this] { loop(); });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return ready_; });
}

NetnsThread::~NetnsThread() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NetnsThread::loop() {
  // After a failed set-up the loop still takes work, but without a working namespace of its own,
  // so callers must look at Problem() first.
  std::string problem = enterNamespace();
  {
    std::lock_guard l(mu_);
    problem_ = problem;
    ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !work_.empty(); });
      // Leaving on an empty queue, not on stop_ alone, lets work queued before the stop still run.
      if (work_.empty()) return;
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

void NetnsThread::Run(const std::function<void()>& fn) {
  std::mutex done;
  std::condition_variable cv;
  bool finished = false;
  {
    std::lock_guard l(mu_);
    work_.push_back([&] {
      fn();
      std::lock_guard d(done);
      finished = true;
      // Notified while done is held: Run cannot return, and so destroy done and cv on its stack,
      // until this call is over.
      cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock d(done);
  cv.wait(d, [&] { return finished; });
}

}  // namespace elvarin::testing
