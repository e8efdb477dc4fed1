#include "common/rt/workers.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/rt/memory.h"

// Workers outlive main: one may start a task, and clear its OpenSSL error queue, while exit()
// runs the atexit handlers, and OpenSSL's own handler frees the locks that call takes. OpenSSL
// is told, before anything in the process uses it, to leave its state for the system to take
// back, so an ending process never crashes in a worker.
__attribute__((constructor(101))) static void KeepOpenSSLThroughExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace nv::rt {

namespace {

// A stack the pool mapped: the lowest page is the guard, the rest the thread's.
struct Stack {
  uint8_t* base = nullptr;
  size_t len = 0;  // guard included
  explicit operator bool() const { return base != nullptr; }
};

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Maps a stack of `size` bytes with a guard page below it; errno-style code on failure.
int MapStack(size_t size, Stack* out) {
  const size_t page = PageSize();
  const size_t len = (size + page - 1) / page * page + page;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) return errno;
  if (::mprotect(p, page, PROT_NONE) != 0) {
    const int err = errno;
    ::munmap(p, len);
    return err;
  }
  *out = Stack{static_cast<uint8_t*>(p), len};
  return 0;
}

// Stacks mapped one after another mostly lie side by side: one munmap (and one TLB shootdown)
// per run of neighbours instead of one per stack.
void UnmapStacks(std::vector<Stack> stacks) {
  std::sort(stacks.begin(), stacks.end(),
            [](const Stack& a, const Stack& b) { return a.base < b.base; });
  for (size_t i = 0; i < stacks.size();) {
    uint8_t* const base = stacks[i].base;
    size_t len = stacks[i].len;
    for (i++; i < stacks.size() && stacks[i].base == base + len; i++) len += stacks[i].len;
    ::munmap(base, len);
  }
}

}  // namespace

struct WorkerPool::State {
  State(size_t stack, std::chrono::nanoseconds idle) : stack(stack), idle(idle) {}

  struct Worker {
    pthread_t tid{};
    bool started = false;        // tid is set (by Go, once the thread exists)
    std::condition_variable wake;
    std::function<void()> task;  // handed over by Go while the worker is idle
    Stack stack;                 // the pool's (none: the system's, when stack is 0)
  };
  // A worker that ended by itself on a stack of the pool: the stack is free once the thread has
  // been joined (until the kernel has let go of the thread it still runs there).
  struct Ended {
    pthread_t tid;
    Stack stack;
  };

  const size_t stack;
  const std::chrono::nanoseconds idle;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a worker went idle or ended
  // Most recently idle last: Go takes from the back, so under a steady load the same few
  // workers stay busy and the rest run out their wait and end.
  std::vector<Worker*> waiting;
  // Every worker that has not ended by itself. One that runs out its wait leaves: detached on a
  // stack of the system's, or to be joined when its stack is next taken or given back. The rest
  // are joined when the pool goes, so that none is still ending (and running the thread-exit
  // handlers of the libraries it used) once the destructor has returned.
  std::unordered_set<Worker*> all;
  bool closing = false;  // the pool is being destroyed
  // The process is exiting: idle workers wait on without end rather than end now, while the
  // libraries' exit handlers may be tearing down what their thread-exit handlers use.
  bool exiting = false;
  // The pool's stacks not in use, kept for the next workers: a thread that ends on a stack glibc
  // made unmaps it, or gives most of it back with madvise, and either sends a TLB shootdown to
  // every CPU the process runs on; a burst of short connections starts and ends hundreds.
  std::vector<Stack> free;
  std::deque<Ended> ended;  // oldest first
  // Workers that have left `all` and are giving back the stacks kept; counted as workers still.
  size_t ending = 0;

  // A stack for a new worker, from those kept (under mu): one free, else the oldest worker that
  // has ended by now.
  Stack TakeStack() {
    while (free.empty() && !ended.empty()) {
      if (::pthread_tryjoin_np(ended.front().tid, nullptr) != 0) break;  // still ending
      free.push_back(ended.front().stack);
      ended.pop_front();
    }
    if (free.empty()) return {};
    const Stack st = free.back();
    free.pop_back();
    return st;
  }

  // Unmaps the stacks kept beyond `keep` (the caller holds no lock): the workers that have ended
  // are joined first (each is past its last task: only its exit is left), then the free stacks
  // beyond `keep` go.
  void ReturnStacks(size_t keep) {
    std::vector<Stack> drop;
    std::deque<Ended> reap;
    {
      std::lock_guard<std::mutex> l(mu);
      reap.swap(ended);
    }
    for (const Ended& e : reap) ::pthread_join(e.tid, nullptr);
    {
      std::lock_guard<std::mutex> l(mu);
      for (const Ended& e : reap) free.push_back(e.stack);
      while (free.size() > keep) {
        drop.push_back(free.back());
        free.pop_back();
      }
    }
    UnmapStacks(std::move(drop));
  }

  void Run(Worker* self, std::function<void()> task) noexcept {
    for (bool first = true;; first = false) {
      // A task that failed in OpenSSL may leave errors queued, which the next task's first
      // failure would report as its own. Cleared as each later task starts, not as one ends:
      // after the last task the process may be exiting, and OpenSSL cleaning up.
      if (!first) ERR_clear_error();
      task();
      task = nullptr;  // what the task captured goes now, as a thread's would when it ends
      std::unique_lock<std::mutex> l(mu);
      if (closing) return;
      waiting.push_back(self);
      changed.notify_all();
      const auto until = std::chrono::steady_clock::now() + idle;
      while (!self->task && !closing) {
        // Until Go has recorded the thread, it cannot detach itself.
        if (exiting || !self->started) {
          self->wake.wait(l);
        } else if (self->wake.wait_until(l, until) == std::cv_status::timeout && !exiting) {
          break;
        }
      }
      if (self->task) {  // Go has taken this worker off the list
        task = std::move(self->task);
        self->task = nullptr;
        continue;
      }
      waiting.erase(std::find(waiting.begin(), waiting.end(), self));
      if (closing) return;  // joined by the destructor
      if (!self->stack) {
        all.erase(self);
        changed.notify_all();
        ::pthread_detach(self->tid);
        l.unlock();
        delete self;
        return;
      }
      // Its stack goes to the next worker once this thread is gone. The last worker to end gives
      // back every other one first, and the pages of its own below this frame: a pool with no
      // worker is idle, and keeps only the stack it cannot unmap while it runs on it.
      all.erase(self);
      if (all.empty()) {
        ending++;
        l.unlock();
        ReturnStacks(0);
        ReleaseUnusedStack();
        l.lock();
        ending--;
      }
      ended.push_back({self->tid, self->stack});
      changed.notify_all();
      l.unlock();
      delete self;
      return;
    }
  }
};

namespace {

// Every pool alive, for ReturnIdleStacks.
std::mutex& PoolsMu() {
  static auto* mu = new std::mutex();  // never destroyed: the shared pool outlives exit
  return *mu;
}
std::unordered_set<WorkerPool::State*>& Pools() {
  static auto* pools = new std::unordered_set<WorkerPool::State*>();
  return *pools;
}

struct Start {
  std::shared_ptr<WorkerPool::State> s;
  WorkerPool::State::Worker* self;
  std::function<void()> task;
};

void* WorkerMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  auto s = std::move(start->s);
  auto* self = start->self;
  auto task = std::move(start->task);
  start.reset();
  // Shown in top -H and the crash records: what the thread is for.
  (void)::pthread_setname_np(::pthread_self(), "nv-worker");
  s->Run(self, std::move(task));
  return nullptr;
}

}  // namespace

WorkerPool::WorkerPool(size_t stack, std::chrono::nanoseconds idle)
    : s_(std::make_shared<State>(stack, idle)) {
  std::lock_guard<std::mutex> l(PoolsMu());
  Pools().insert(s_.get());
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> l(PoolsMu());
    Pools().erase(s_.get());
  }
  std::unordered_set<State::Worker*> all;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closing = true;
    for (auto* w : s_->waiting) w->wake.notify_one();
    all.swap(s_->all);
  }
  std::vector<Stack> stacks;
  for (auto* w : all) {
    ::pthread_join(w->tid, nullptr);
    if (w->stack) stacks.push_back(w->stack);
    delete w;
  }
  UnmapStacks(std::move(stacks));
  {
    std::unique_lock<std::mutex> l(s_->mu);
    s_->changed.wait(l, [&] { return s_->ending == 0; });
  }
  s_->ReturnStacks(0);
}

void WorkerPool::Go(std::function<void()> task) {
  auto* w = new State::Worker();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (!s_->waiting.empty()) {
      delete w;
      State::Worker* idle = s_->waiting.back();
      s_->waiting.pop_back();
      idle->task = std::move(task);
      idle->wake.notify_one();
      return;
    }
    s_->all.insert(w);
    if (s_->stack > 0) w->stack = s_->TakeStack();
  }
  auto start = std::make_unique<Start>(Start{s_, w, std::move(task)});
  pthread_attr_t attr;
  pthread_t tid{};
  int rc = 0;
  if (s_->stack > 0 && !w->stack) rc = MapStack(s_->stack, &w->stack);
  if (rc == 0) rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    if (w->stack) {
      const size_t guard = PageSize();
      rc = ::pthread_attr_setstack(&attr, w->stack.base + guard, w->stack.len - guard);
    }
    if (rc == 0) rc = ::pthread_create(&tid, &attr, WorkerMain, start.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc == 0) {
    (void)start.release();  // the worker owns it now
    std::lock_guard<std::mutex> l(s_->mu);
    w->tid = tid;
    w->started = true;  // from now on it may end by itself
    w->wake.notify_one();
    return;
  }
  start.reset();  // the task is dropped here, before the worker is taken off the books
  {
    std::lock_guard<std::mutex> l(s_->mu);
    if (w->stack) s_->free.push_back(w->stack);
    s_->all.erase(w);
    s_->changed.notify_all();
  }
  delete w;
  throw std::system_error(rc, std::generic_category(), "worker thread");
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->all.size() + s_->ending;
}

size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->waiting.size();
}

size_t WorkerPool::Busy() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->all.size() + s_->ending - s_->waiting.size();
}

void WorkerPool::WaitUntil(const std::function<bool(size_t workers, size_t idle)>& done) const {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->changed.wait(l, [&] { return done(s_->all.size() + s_->ending, s_->waiting.size()); });
}

void WorkerPool::ReturnIdleStacks() {
  std::lock_guard<std::mutex> l(PoolsMu());
  for (State* s : Pools()) s->ReturnStacks(0);
}

void WorkerPool::ShrinkIdleStacks() {
  std::lock_guard<std::mutex> l(PoolsMu());
  for (State* s : Pools()) s->ReturnStacks(kStacksKept);
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: tasks may end during exit.
  static WorkerPool* p = [] {
    auto* pool = new WorkerPool(kWorkerStack, kWorkerIdle);
    // Registered after the libraries the first task's owner has set up (OpenSSL among them),
    // so it runs before their exit handlers.
    // Through Shared(): its guard orders this read after the thread that made the pool.
    std::atexit([] {
      WorkerPool& shared = Shared();
      std::lock_guard<std::mutex> l(shared.s_->mu);
      shared.s_->exiting = true;
    });
    return pool;
  }();
  return *p;
}

}  // namespace nv::rt
