// WaitGroup and Once, as in Go's sync package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace nv::rt {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs its function at most once; later callers wait until the first call has finished. If the
// function throws, the next caller runs it again. Not std::call_once: glibc's ends every first
// call with a futex wake-up for waiters that are almost never there, a system call for each
// connection that closes; an uncontended mutex costs none.
class Once {
 public:
  template <typename F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace nv::rt
