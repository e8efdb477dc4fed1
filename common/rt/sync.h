// WaitGroup and Once, as in Go's sync package.
#pragma once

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

// Runs its function at most once; later callers wait until the first call has finished.
class Once {
 public:
  template <typename F>
  void Do(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace nv::rt
