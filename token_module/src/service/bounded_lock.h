// A lock whose waits can be bounded, for the threads of one process.
//
// Built on a mutex and a condition variable waited on with the system clock, which thread checkers
// follow; a timed standard mutex waits on the monotonic clock through a call they do not see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tovelin {

class BoundedLock {
 public:
  // Waits at most timeoutMs; a negative time-out waits for ever.
  bool lockFor(int timeoutMs) {
    std::unique_lock<std::mutex> l(mutex_);
    auto free = [this] { return !held_; };
    if (timeoutMs < 0)
      released_.wait(l, free);
    else if (!released_.wait_until(l, std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs),
                                   free))
      return false;
    held_ = true;
    return true;
  }
  void lock() { lockFor(-1); }
  void unlock() {
    {
      std::lock_guard<std::mutex> l(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

}  // namespace tovelin
