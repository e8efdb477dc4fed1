#include "common/rt/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace nv::rt {

void ReleaseUnusedStack() {
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  int rc = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = reinterpret_cast<uintptr_t>(addr);
  // The stack grows down: everything below this frame is free, except what madvise's own call
  // puts just below it; a margin well beyond that stays. (A signal handler that runs later
  // faults its pages in again, zeroed, which is all it needs.)
  constexpr uintptr_t kMargin = 1024;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t high = (sp - kMargin) & ~(page - 1);
  if (high <= low + page || sp > low + size) return;
  ::madvise(addr, high - low, MADV_DONTNEED);
}

void MemoryReturn::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  live_++;
  peak_ = std::max(peak_, live_);
}

bool MemoryReturn::Leave() {
  {
    std::lock_guard<std::mutex> l(mu_);
    live_--;
    if (peak_ - live_ < kMinDrop || live_ > peak_ / 2) return false;
    peak_ = live_;
  }
  ::malloc_trim(0);
  return true;
}

std::unique_ptr<uint8_t[]> BufferPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique_for_overwrite<uint8_t[]>(size_);
}

void BufferPool::Put(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard<std::mutex> l(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(b));
}

MemoryReturn& MemoryReturn::Connections() {
  static MemoryReturn* m = new MemoryReturn();  // never destroyed: relays may end during exit
  return *m;
}

}  // namespace nv::rt
