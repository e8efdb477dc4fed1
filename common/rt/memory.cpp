#include "common/rt/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/rt/workers.h"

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

struct MemoryReturn::State {
  std::mutex mu;
  int64_t live = 0;
  int64_t peak = 0;  // the highest count since memory last went back after a burst
  // A connection has ended since memory last went back after a quiet spell.
  bool ended = false;
  Clock* clock = nullptr;
  int64_t ended_since_trim = 0;  // connections ended since the last trim
  Time last_trim;
  Duration quiet{};
  std::function<void()> quiet_return;
  BurstReturn burst_return;
  TimerPtr timer;      // re-armed each time the count reaches zero
  bool armed = false;  // the timer is running a quiet spell
  TimerPtr settle;     // runs the spell a halved count must stay down for
  bool settling = false;
  int64_t high_since_settle = 0;  // the highest count since the spell began
  bool started_since_settle = false;  // a connection has started since the spell began

  // The count is at or below half the peak, with enough ended for a trim, or none left. Needs mu.
  bool HalvedLocked() const {
    return peak > live && live <= peak / 2 && (peak - live >= kMinDrop || live == 0);
  }

  void Fired() {
    {
      std::lock_guard<std::mutex> l(mu);
      // A connection may have started between the timer firing and this lock: its own end
      // arms the timer again.
      if (!armed || live != 0 || !ended) return;
      armed = false;
      ended = false;
    }
    quiet_return();
  }

  void Settled() {
    bool heap = false;
    {
      std::lock_guard<std::mutex> l(mu);
      if (!settling) return;
      settling = false;
      // The burst went on: its own next halving starts the spell again.
      if (!HalvedLocked()) return;
      if (high_since_settle > peak / 2 || started_since_settle) {
        // Down again, or still taking new connections (a burst whose set-ups are still coming
        // in): a new spell from now.
        settling = true;
        high_since_settle = live;
        started_since_settle = false;
        settle->Reset(kSettle);
        return;
      }
      heap = peak - live >= kMinDrop;
      peak = live;
      if (heap) {
        ended_since_trim = 0;
        last_trim = clock->Now();
      }
    }
    burst_return(heap);
  }
};

namespace {

// Hands the return to a worker: the timer thread serves every timer of the process.
void ReturnOnWorker() {
  try {
    Go(ReturnIdleMemory);
  } catch (const std::system_error&) {
    // No thread to spare: the memory stays until the next quiet spell.
  }
}

// Every BufferPool alive, for ReturnIdleMemory.
std::mutex& PoolsMu() {
  static auto* mu = new std::mutex();  // never destroyed: pools live until the process exits
  return *mu;
}
std::unordered_set<BufferPool*>& Pools() {
  static auto* pools = new std::unordered_set<BufferPool*>();
  return *pools;
}

}  // namespace

MemoryReturn::MemoryReturn() : MemoryReturn(SystemClock(), kQuiet, ReturnOnWorker) {}

MemoryReturn::MemoryReturn(Clock& clock, Duration quiet, std::function<void()> quiet_return,
                           BurstReturn burst_return)
    : s_(std::make_shared<State>()) {
  s_->quiet = quiet;
  s_->quiet_return = std::move(quiet_return);
  s_->burst_return = std::move(burst_return);
  s_->clock = &clock;
  s_->last_trim = clock.Now();
  std::weak_ptr<State> w = s_;
  s_->timer = clock.AfterFunc(quiet, [w] {
    if (auto s = w.lock()) s->Fired();
  });
  s_->timer->Stop();
  s_->settle = clock.AfterFunc(kSettle, [w] {
    if (auto s = w.lock()) s->Settled();
  });
  s_->settle->Stop();
}

MemoryReturn::~MemoryReturn() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->armed = false;
  s_->timer->Stop();
  s_->settling = false;
  s_->settle->Stop();
}

void MemoryReturn::Enter() {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->live++;
  s_->peak = std::max(s_->peak, s_->live);
  // The spell, if one runs, learns at its end that the count rose: nothing to stop now.
  s_->high_since_settle = std::max(s_->high_since_settle, s_->live);
  s_->started_since_settle = true;
  if (s_->armed) {
    s_->armed = false;
    s_->timer->Stop();
  }
}

void MemoryReturn::Leave() {
  bool steady = false;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->live--;
    s_->ended = true;
    s_->ended_since_trim++;
    if (s_->live == 0) {
      s_->armed = true;
      s_->timer->Reset(s_->quiet);
    }
    if (!s_->settling && s_->HalvedLocked()) {
      s_->settling = true;
      s_->high_since_settle = s_->live;
      s_->started_since_settle = false;
      s_->settle->Reset(kSettle);
    }
    // Traffic that never halves (long transfers beside short requests) frees memory all the
    // same; a trim now and then keeps the freed pages from piling up.
    if (s_->ended_since_trim >= kMinDrop) {
      const Time now = s_->clock->Now();
      if (now - s_->last_trim >= kSteadyInterval) {
        steady = true;
        s_->peak = s_->live;
        s_->ended_since_trim = 0;
        s_->last_trim = now;
      }
    }
  }
  if (steady) s_->burst_return(true);
}

MemoryReturn& MemoryReturn::Connections() {
  static MemoryReturn* m = new MemoryReturn();  // never destroyed: relays may end during exit
  return *m;
}

void MemoryReturn::ReturnBurstOnWorker(bool heap) {
  try {
    Go([heap] { ReturnBurstMemory(heap); });
  } catch (const std::system_error&) {
    // No thread to spare: the memory goes back at the next return.
  }
}

void ReturnBurstMemory(bool heap) {
  // What the pools kept for busy holders goes first, so that the trim can return it too.
  BufferPool::ShrinkAll();
  WorkerPool::ShrinkIdleStacks();
  if (heap) ::malloc_trim(0);
}

void ReturnIdleMemory() {
  WorkerPool::ReturnIdleStacks();
  BufferPool::DropIdleEverywhere();
  ::malloc_trim(0);
}

void LimitHeapArenas() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  ::mallopt(M_ARENA_MAX, int(std::clamp<long>(cpus, 1, 1024)));
}

BufferPool::BufferPool(size_t size, size_t keep, size_t idle_keep)
    : size_(size), keep_(keep), idle_keep_(std::min(idle_keep, keep)) {
  std::lock_guard<std::mutex> l(PoolsMu());
  Pools().insert(this);
}

BufferPool::~BufferPool() {
  std::lock_guard<std::mutex> l(PoolsMu());
  Pools().erase(this);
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

size_t BufferPool::Idle() {
  std::lock_guard<std::mutex> l(mu_);
  return free_.size();
}

void BufferPool::Shrink() {
  std::vector<std::unique_ptr<uint8_t[]>> extra;  // freed after the lock
  std::lock_guard<std::mutex> l(mu_);
  while (free_.size() > idle_keep_) {
    extra.push_back(std::move(free_.back()));
    free_.pop_back();
  }
}

void BufferPool::ShrinkAll() {
  std::lock_guard<std::mutex> l(PoolsMu());
  for (BufferPool* p : Pools()) {
    if (p->idle_keep_ < p->keep_) p->Shrink();
  }
}

void BufferPool::DropIdleEverywhere() {
  std::lock_guard<std::mutex> l(PoolsMu());
  for (BufferPool* p : Pools()) {
    std::vector<std::unique_ptr<uint8_t[]>> drop;
    {
      std::lock_guard<std::mutex> pl(p->mu_);
      drop.swap(p->free_);
    }
  }
}

}  // namespace nv::rt
