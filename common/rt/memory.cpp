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
  bool trim = false, none = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    live_--;
    none = live_ <= 0;
    if (peak_ - live_ >= kMinDrop && live_ <= peak_ / 2) {
      trim = true;
      peak_ = live_;
    }
  }
  // What the pools kept for busy holders goes first, so that the trim can return it too.
  if (trim || none) BufferPool::ShrinkAll();
  if (!trim) return false;
  ::malloc_trim(0);
  return true;
}

namespace {

// The pools that keep more while busy than idle. Pools that are never destroyed stay listed.
std::mutex& ShrinkingMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::vector<BufferPool*>& Shrinking() {
  static auto* pools = new std::vector<BufferPool*>();
  return *pools;
}

}  // namespace

BufferPool::BufferPool(size_t size, size_t keep, size_t idle_keep)
    : size_(size), keep_(keep), idle_keep_(std::min(idle_keep, keep)) {
  if (idle_keep_ < keep_) {
    std::lock_guard<std::mutex> l(ShrinkingMu());
    Shrinking().push_back(this);
  }
}

BufferPool::~BufferPool() {
  if (idle_keep_ < keep_) {
    std::lock_guard<std::mutex> l(ShrinkingMu());
    auto& pools = Shrinking();
    pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
  }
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

size_t BufferPool::Kept() {
  std::lock_guard<std::mutex> l(mu_);
  return free_.size();
}

void BufferPool::Shrink() {
  std::vector<std::unique_ptr<uint8_t[]>> extra;
  {
    std::lock_guard<std::mutex> l(mu_);
    while (free_.size() > idle_keep_) {
      extra.push_back(std::move(free_.back()));
      free_.pop_back();
    }
  }
}

void BufferPool::ShrinkAll() {
  std::lock_guard<std::mutex> l(ShrinkingMu());
  for (BufferPool* p : Shrinking()) p->Shrink();
}

MemoryReturn& MemoryReturn::Connections() {
  static MemoryReturn* m = new MemoryReturn();  // never destroyed: relays may end during exit
  return *m;
}

}  // namespace nv::rt
